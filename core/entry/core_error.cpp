// The core interface's forms of the agent code's errors and records.

#include "core/entry/lib.h"

#include "core/acp/session_error.h"
#include "core/base/text.h"

namespace tavelin::entry {

ffi::CoreError core_error(const acp::AcpError& error)
{
    using Kind = acp::AcpError::Kind;
    // Taken before the switch because it is the text of every form but the plain Closed, which
    // carries none.
    std::string message = error.display();
    switch (error.kind) {
    case Kind::Start:
        return {ffi::CoreError::Start{std::move(message)}};
    case Kind::AuthRequired:
        return {ffi::CoreError::AuthRequired{std::move(message)}};
    case Kind::Agent:
        return {ffi::CoreError::Agent{std::move(message)}};
    case Kind::Unsupported:
        return {ffi::CoreError::Unsupported{std::move(message)}};
    case Kind::Closed:
        // An agent that quit during its start said why: a start failure that keeps the words.
        if (!error.text.empty())
            return {ffi::CoreError::Start{std::move(message)}};
        // Closed without a text falls through to the plain Closed below.
        break;
    }
    return {ffi::CoreError::Closed{}};
}

ffi::CoreError io_error(std::string message)
{
    return ffi::CoreError{ffi::CoreError::Io{std::move(message)}};
}

ffi::FfiAgentAvailability availability_record(const acp::AgentAvailability& found)
{
    ffi::FfiAgentAvailability record;
    // The interface counts its kinds from one and the agent code from zero, so 0 becomes 1;
    // start_agent subtracts the same one. Both enums must keep the same order.
    record.kind = static_cast<ffi::FfiAgentKind>(static_cast<int>(found.kind) + 1);
    record.available = found.path.has_value();
    // Command and version stay unset when nothing was found. A path may hold bytes that are not
    // UTF-8, so it is repaired before it becomes interface text.
    if (found.path)
        record.command = base::repair_utf8(found.path->native());
    if (found.version)
        record.version = base::repair_utf8(*found.version);
    record.note = base::repair_utf8(found.detail);
    record.install_hint = std::string(acp::install_hint(found.kind));
    return record;
}

}  // namespace tavelin::entry
