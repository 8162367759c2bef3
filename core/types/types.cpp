/*
 * Converts tab, approval and driver error values to and from JSON, and names the enum kinds by
 * fixed texts. A read enters through read_json, which runs the matching from_json; that one
 * reports bad input by throwing a JSON library exception, and read_json turns it into an
 * invalid_input result. Each kind table serves both writing and reading, so the two directions
 * cannot drift apart. The from_json functions fill their target member by member, so a throw can
 * leave it half written; read_json never hands out such a value.
 */
#include "core/types/types.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavelin::types {

namespace {

using Json = nlohmann::ordered_json;

struct KindName {
    ApprovalKind kind;
    std::string_view name;
};

// A new kind needs a row here: without one, to_string gives "other", which reads back as
// ApprovalKind::Other.
constexpr std::array<KindName, 7> approval_kind_names{{
    {ApprovalKind::SubmitForm, "submit_form"},
    {ApprovalKind::Purchase, "purchase"},
    {ApprovalKind::SendMessage, "send_message"},
    {ApprovalKind::Navigate, "navigate"},
    {ApprovalKind::Login, "login"},
    {ApprovalKind::Delete, "delete"},
    {ApprovalKind::Other, "other"},
}};

struct DriverKindName {
    DriverError::Kind kind;
    std::string_view name;
};

// A kind without a row would be written without its "kind" key, and from_json refuses such an
// object.
constexpr std::array<DriverKindName, 4> driver_kind_names{{
    {DriverError::Kind::TabNotFound, "tab_not_found"},
    {DriverError::Kind::Cdp, "cdp"},
    {DriverError::Kind::Timeout, "timeout"},
    {DriverError::Kind::Other, "other"},
}};

// Throws a type derived from the library's own exception, so the single catch in read_json covers
// these refusals too.
[[noreturn]] void throw_invalid(const Json& j, const std::string& message)
{
    throw nlohmann::ordered_json::other_error::create(501, message, &j);
}

// nlohmann converts a negative or fractional number to an unsigned id without
// complaint, so a tab id is checked here first.
TabId read_tab_id(const Json& j)
{
    // The unsigned test must come before the signed read: 9223372036854775808 would turn negative
    // as an int64 and be refused wrongly. -1 fails the sign test, and 1.0 is a floating-point
    // number, so it fails the first one.
    if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<std::int64_t>() < 0))
        throw_invalid(j, "a tab id must be a non-negative integer");
    return j.get<TabId>();
}

// A missing key and an explicit null both give nullopt, while a present value of the wrong type
// still throws. Tab ids take the checked path, chosen at compile time.
template <class T>
std::optional<T> read_optional(const Json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if constexpr (std::is_same_v<T, TabId>)
        return read_tab_id(*it);
    else
        return it->template get<T>();
}

// Empty becomes null rather than a missing key, so the written object always has the same keys.
template <class T>
Json optional_to_json(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

void require_object(const Json& j, const char* what)
{
    if (!j.is_object())
        throw_invalid(j, std::string(what) + " must be a JSON object");
}

}  // namespace

std::string_view to_string(ApprovalKind kind)
{
    for (const auto& entry : approval_kind_names)
        if (entry.kind == kind)
            return entry.name;
    return "other";
}

// The match is exact, so "Login" is an error, and an unknown text is refused rather than read as
// Other.
base::Result<ApprovalKind> parse_approval_kind(std::string_view text)
{
    for (const auto& entry : approval_kind_names)
        if (entry.name == text)
            return entry.kind;
    return base::make_error(base::ErrorCode::invalid_input, "unknown approval kind \"" + std::string(text) + "\"");
}

DriverError DriverError::tab_not_found(TabId tab)
{
    return DriverError{.kind = Kind::TabNotFound, .tab = tab, .message = {}};
}

DriverError DriverError::cdp(std::string message)
{
    return DriverError{.kind = Kind::Cdp, .tab = 0, .message = std::move(message)};
}

DriverError DriverError::timeout()
{
    return DriverError{.kind = Kind::Timeout, .tab = 0, .message = {}};
}

DriverError DriverError::other(std::string message)
{
    return DriverError{.kind = Kind::Other, .tab = 0, .message = std::move(message)};
}

std::string DriverError::display() const
{
    switch (kind) {
    case Kind::TabNotFound:
        return "tab " + std::to_string(tab) + " not found";
    case Kind::Cdp:
        return "cdp error: " + message;
    case Kind::Timeout:
        return "timed out";
    // Leaves the switch so that the final return also covers a value outside the enum.
    case Kind::Other:
        break;
    }
    return message;
}

void to_json(Json& j, const TabInfo& value)
{
    j = Json::object();
    j["id"] = value.id;
    j["url"] = value.url;
    j["title"] = value.title;
    j["active"] = value.active;
    j["loading"] = value.loading;
    j["owner"] = optional_to_json(value.owner);
    j["agent_active"] = value.agent_active;
    j["certificate_valid"] = value.certificate_valid;
}

// Keys not read here are ignored. Apart from "owner", a missing key throws from at().
void from_json(const Json& j, TabInfo& value)
{
    require_object(j, "a tab");
    value.id = read_tab_id(j.at("id"));
    j.at("url").get_to(value.url);
    j.at("title").get_to(value.title);
    j.at("active").get_to(value.active);
    j.at("loading").get_to(value.loading);
    value.owner = read_optional<AgentSessionId>(j, "owner");
    j.at("agent_active").get_to(value.agent_active);
    j.at("certificate_valid").get_to(value.certificate_valid);
}

void to_json(Json& j, const OpenTabOptions& value)
{
    j = Json::object();
    j["focus"] = value.focus;
    j["owner"] = optional_to_json(value.owner);
    j["background"] = value.background;
}

void from_json(const Json& j, OpenTabOptions& value)
{
    require_object(j, "tab options");
    j.at("focus").get_to(value.focus);
    value.owner = read_optional<AgentSessionId>(j, "owner");
    j.at("background").get_to(value.background);
}

void to_json(Json& j, ApprovalKind value)
{
    j = std::string(to_string(value));
}

// get_ref throws when the value is not a string; an unknown name is rethrown as a JSON exception,
// so both failures reach the caller the same way.
void from_json(const Json& j, ApprovalKind& value)
{
    auto kind = parse_approval_kind(j.get_ref<const std::string&>());
    if (!kind)
        throw_invalid(j, kind.error().message);
    value = *kind;
}

void to_json(Json& j, const ApprovalRequest& value)
{
    j = Json::object();
    j["id"] = value.id;
    j["kind"] = value.kind;
    j["tab"] = optional_to_json(value.tab);
    j["origin"] = value.origin;
    j["summary"] = value.summary;
    j["requested_by"] = value.requested_by;
}

void from_json(const Json& j, ApprovalRequest& value)
{
    require_object(j, "an approval request");
    j.at("id").get_to(value.id);
    j.at("kind").get_to(value.kind);
    value.tab = read_optional<TabId>(j, "tab");
    j.at("origin").get_to(value.origin);
    j.at("summary").get_to(value.summary);
    j.at("requested_by").get_to(value.requested_by);
}

// Only the members that matter for the kind are written: a timeout gives {"kind":"timeout"}, a
// missing tab 7 gives {"kind":"tab_not_found","tab":7}.
void to_json(Json& j, const DriverError& value)
{
    j = Json::object();
    for (const auto& entry : driver_kind_names)
        if (entry.kind == value.kind)
            j["kind"] = entry.name;
    if (value.kind == DriverError::Kind::TabNotFound)
        j["tab"] = value.tab;
    if (value.kind == DriverError::Kind::Cdp || value.kind == DriverError::Kind::Other)
        j["message"] = value.message;
}

void from_json(const Json& j, DriverError& value)
{
    require_object(j, "a driver error");
    const auto& name = j.at("kind").get_ref<const std::string&>();
    const DriverKindName* found = nullptr;
    for (const auto& entry : driver_kind_names)
        if (entry.name == name)
            found = &entry;
    if (!found)
        throw_invalid(j, "unknown driver error kind \"" + name + "\"");
    // Replaces the whole value first, so no tab or message from the target's earlier content
    // survives. A "message" sent with a timeout is ignored.
    value = DriverError{.kind = found->kind, .tab = 0, .message = {}};
    if (value.kind == DriverError::Kind::TabNotFound)
        value.tab = read_tab_id(j.at("tab"));
    if (value.kind == DriverError::Kind::Cdp || value.kind == DriverError::Kind::Other)
        j.at("message").get_to(value.message);
}

// Only the library's exceptions become a result; others, such as std::bad_alloc, pass through.
template <class T>
base::Result<T> read_json(const Json& j)
{
    try {
        return j.get<T>();
    } catch (const nlohmann::ordered_json::exception& e) {
        // The library's texts begin with "[json.exception.<kind>.<id>] ".
        std::string_view what = e.what();
        // "[json.exception.out_of_range.403] key 'url' not found" becomes "key 'url' not found"; a
        // text without the prefix stays whole.
        if (auto end = what.find("] "); what.starts_with('[') && end != what.npos)
            what.remove_prefix(end + 2);
        return base::make_error(base::ErrorCode::invalid_input, std::string(what));
    }
}

// The template's body is visible only in this source file, so each type that other files read
// needs its instantiation here, or linking fails.
template base::Result<TabInfo> read_json<TabInfo>(const Json&);
template base::Result<OpenTabOptions> read_json<OpenTabOptions>(const Json&);
template base::Result<ApprovalKind> read_json<ApprovalKind>(const Json&);
template base::Result<ApprovalRequest> read_json<ApprovalRequest>(const Json&);
template base::Result<DriverError> read_json<DriverError>(const Json&);

}  // namespace tavelin::types
