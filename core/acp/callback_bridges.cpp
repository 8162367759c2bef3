/*
 * Carries calls from the core to the user interface's two callback proxies and turns the answers
 * back into the core's own types. Requests go out through the to_ffi overloads or as positional
 * aggregates, and driver outcomes come back through from_ffi, so callers of Driver get core
 * errors. Events mostly passes its calls on; the exceptions are a permission prompt it may answer
 * by itself and an atomic flag that on_error sets.
 */
#include "core/acp/callback_bridges.h"

#include "core/base/text.h"
#include "core/ffi/ffi.h"

namespace tavelin::acp {

namespace {

types::DriverError from_ffi(const ffi::FfiDriverError& error)
{
    using E = ffi::FfiDriverError;
    if (const auto* e = std::get_if<E::TabNotFound>(&error.value))
        return types::DriverError::tab_not_found(e->tab);
    if (const auto* e = std::get_if<E::Cdp>(&error.value))
        return types::DriverError::cdp(e->message);
    if (std::holds_alternative<E::Timeout>(error.value))
        return types::DriverError::timeout();
    // Other comes last and is taken without a test, so a further variant needs its own branch
    // above, or std::get throws std::bad_variant_access.
    return types::DriverError::other(std::get<E::Other>(error.value).message);
}

template <class T>
types::DriverResult<T> from_ffi(tl::expected<T, ffi::FfiDriverError> outcome)
{
    if (!outcome)
        return tl::unexpected(from_ffi(outcome.error()));
    // A void outcome holds no value to move out, so success becomes an empty result.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

// The two enumerations share their order; the interface numbers from 1.
ffi::FfiApprovalKind to_ffi(types::ApprovalKind kind)
{
    return static_cast<ffi::FfiApprovalKind>(static_cast<int>(kind) + 1);
}

ffi::FfiPermissionKind to_ffi(PermissionKind kind)
{
    return static_cast<ffi::FfiPermissionKind>(static_cast<int>(kind) + 1);
}

ffi::FfiStopReason to_ffi(StopReason reason)
{
    // Cancelled, 4 on this side, goes out as 5. A value inserted in one enumeration alone would
    // mislabel the reasons after it without a compile error.
    return static_cast<ffi::FfiStopReason>(static_cast<int>(reason) + 1);
}

}  // namespace

Driver::Driver(std::shared_ptr<ffi::FfiBrowserDriver> ui) : ui_(std::move(ui)) {}

std::vector<types::TabInfo> Driver::list_tabs()
{
    std::vector<types::TabInfo> tabs;
    // The loop keeps the returned list alive and nobody else reads it, so its strings can be moved
    // out. Fields match by position, and swapped flags would still compile.
    for (auto& t : ui_->list_tabs())
        tabs.push_back({t.id, std::move(t.url), std::move(t.title), t.active, t.loading, std::move(t.owner),
                        t.agent_active, t.certificate_valid});
    return tabs;
}

types::DriverResult<types::TabId> Driver::open_tab(std::string_view url, const types::OpenTabOptions& options)
{
    return from_ffi(ui_->open_tab(std::string(url), {options.focus, options.owner, options.background}));
}

types::DriverResult<void> Driver::close_tab(types::TabId tab)
{
    return from_ffi(ui_->close_tab(tab));
}

types::DriverResult<void> Driver::focus_tab(types::TabId tab)
{
    return from_ffi(ui_->focus_tab(tab));
}

types::DriverResult<std::string> Driver::cdp(types::TabId tab, std::string_view method, std::string_view params)
{
    return from_ffi(ui_->cdp(tab, std::string(method), std::string(params)));
}

bool Driver::request_approval(const types::ApprovalRequest& request)
{
    return ui_->request_approval(
        {request.id, to_ffi(request.kind), request.tab, request.origin, request.summary, request.requested_by});
}

void Driver::withdraw_approval(const std::string& id)
{
    ui_->withdraw_approval(id);
}

void Driver::set_agent_activity(types::TabId tab, const std::optional<types::AgentSessionId>& session)
{
    ui_->set_agent_activity(tab, session);
}

Events::Events(std::shared_ptr<ffi::FfiAgentEvents> ui) : ui_(std::move(ui)) {}

void Events::on_message_chunk(const std::string& text)
{
    ui_->on_message_chunk(text);
}

void Events::on_thought_chunk(const std::string& text)
{
    ui_->on_thought_chunk(text);
}

void Events::on_tool_call(const ToolCallEvent& event)
{
    auto phase = event.phase == ToolCallPhase::Start ? ffi::FfiToolCallPhase::Start : ffi::FfiToolCallPhase::Update;
    ui_->on_tool_call({phase, event.id, event.title, event.kind, event.status});
}

PermissionDecision Events::on_permission_request(const PermissionPrompt& prompt)
{
    auto allows = [](PermissionKind k) { return k == PermissionKind::AllowOnce || k == PermissionKind::AllowAlways; };
    // The emptiness check must precede front(). The first option decides whether an automatic
    // answer is possible, but the scan takes the first AllowOnce wherever it stands: AllowAlways
    // followed by AllowOnce answers with the second. AllowAlways alone finds no match and falls
    // through to the user interface, so a lasting permission is not granted automatically.
    if (auto_allow_.load() && !prompt.options.empty() && allows(prompt.options.front().kind)) {
        for (const auto& option : prompt.options)
            if (option.kind == PermissionKind::AllowOnce)
                return {PermissionDecision::Selected{option.id}};
    }
    ffi::FfiPermissionPrompt asked{prompt.tool_call_id, prompt.title, {}};
    for (const auto& option : prompt.options)
        asked.options.push_back({option.id, option.name, to_ffi(option.kind)});
    auto decision = ui_->on_permission_request(std::move(asked));
    // An answer that is not a selection counts as cancelled.
    if (auto* selected = std::get_if<ffi::FfiPermissionDecision::Selected>(&decision.value))
        return {PermissionDecision::Selected{std::move(selected->option_id)}};
    return {PermissionDecision::Cancelled{}};
}

void Events::on_turn_end(StopReason reason)
{
    ui_->on_turn_end(to_ffi(reason));
}

void Events::on_error(const std::string& message)
{
    // Set before forwarding, so the flag already stands while the user interface handles the
    // message and stays set if that call throws.
    error_reported_.store(true);
    ui_->on_error(message);
}

void Events::on_tool_call_image(const std::string& tool_call_id, const std::string& png_base64)
{
    ui_->on_tool_call_image(tool_call_id, png_base64);
}

void Events::on_file_written(const std::filesystem::path& path)
{
    ui_->on_output_file(base::repair_utf8(path.native()));
}

}  // namespace tavelin::acp
