// The DevTools messages of TypeScript pages and the set-up commands.

#include "core/ts/pages/ts_pages.h"

#include <atomic>

#include "core/base/json.h"

namespace tavelin::ts_pages {

namespace {

// Kept apart from the engine's own ids, which stay below 2^30.
std::atomic<std::int64_t> next_message_id{first_message_id};

// Works on ASCII letters only and ignores the locale: 'R' becomes 'r', while bytes from 0x80 up
// stay as they are.
char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Equal lengths are also what makes b[i] valid in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

}  // namespace

ffi::FfiTsError invalid(std::string message)
{
    return ffi::FfiTsError{ffi::FfiTsError::Invalid{std::move(message)}};
}

ffi::FfiTsError internal(std::string message)
{
    return ffi::FfiTsError{ffi::FfiTsError::Internal{std::move(message)}};
}

// Compiles only while each alternative of the error has a message member. The explicit return type
// keeps the lambda from returning a copy; the reference is valid as long as the error is.
const std::string& message_of(const ffi::FfiTsError& error)
{
    return std::visit([](const auto& v) -> const std::string& { return v.message; }, error.value);
}

// The id is drawn atomically, so commands built on several threads never share one; relaxed order
// is enough because nothing but uniqueness depends on it. The tests compare the text with the keys
// in the order id, method, params.
ffi::FfiCdpCommand command(std::string_view method, Json params)
{
    Json message = Json::object();
    message["id"] = next_message_id.fetch_add(1, std::memory_order_relaxed);
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return ffi::FfiCdpCommand{std::string(method), base::to_json_text(message)};
}

TsResult<Json> parse_event(std::string_view params_json)
{
    // Checked before parsing, so that the parser never sees an oversized text. Exactly
    // max_event_bytes is still accepted.
    if (params_json.size() > max_event_bytes)
        return tl::unexpected(invalid("DevTools event over the size limit"));
    auto value = base::parse_ordered_json(params_json);
    if (!value)
        return tl::unexpected(invalid("bad DevTools event: " + value.error().message));
    return std::move(*value);
}

ffi::FfiHeader header(std::string_view name, std::string_view value)
{
    return ffi::FfiHeader{std::string(name), std::string(value)};
}

bool is_named(const ffi::FfiHeader& header, const std::vector<std::string_view>& names)
{
    for (auto name : names)
        if (equal_ignoring_ascii_case(header.name, name))
            return true;
    return false;
}

// Gives nothing unless all three fields are present with the right types; further fields are
// ignored.
std::optional<BindingCall> read_binding_call(const Json& event)
{
    if (!event.is_object())
        return std::nullopt;
    auto name = event.find("name");
    auto payload = event.find("payload");
    auto context = event.find("executionContextId");
    if (name == event.end() || !name->is_string() || payload == event.end() || !payload->is_string() ||
        context == event.end() || !context->is_number_integer())
        return std::nullopt;
    // Such a number would turn negative in the conversion below: 9223372036854775808 would become
    // the lowest 64-bit value.
    if (context->is_number_unsigned() && context->get<std::uint64_t>() > INT64_MAX)
        return std::nullopt;
    return BindingCall{name->get<std::string>(), payload->get<std::string>(), context->get<std::int64_t>()};
}

TsResult<std::vector<ffi::FfiCdpCommand>> ts_setup_commands()
{
    std::vector<ffi::FfiCdpCommand> commands;
    commands.push_back(command("Runtime.enable", Json::object()));
    // The binding is limited to the world that the loader script below is given. The two names
    // must agree, or the loader would not find its binding.
    commands.push_back(
        command("Runtime.addBinding", Json{{"name", binding_name}, {"executionContextName", world_name}}));
    commands.push_back(command("Page.enable", Json::object()));
    commands.push_back(command("Page.addScriptToEvaluateOnNewDocument",
                               Json{{"source", loader_source()}, {"worldName", world_name}, {"runImmediately", true}}));
    // Four URL patterns times two resource types give eight entries, each pausing a request before
    // it is sent.
    Json patterns = Json::array();
    for (std::string_view pattern : {"*.ts", "*.ts?*", "*.mts", "*.mts?*"})
        for (std::string_view type : {"Script", "Document"})
            patterns.push_back(Json{{"urlPattern", pattern}, {"resourceType", type}, {"requestStage", "Request"}});
    commands.push_back(command("Fetch.enable", Json{{"patterns", std::move(patterns)}}));
    return commands;
}

// Only the message is escaped. error_class is pasted in as code, so it must be a plain class name,
// as with the fixed ones passed below.
std::string throw_script(std::string_view error_class, std::string_view message)
{
    return "throw new " + std::string(error_class) + "(" + tavelin::ts::js_string(message) + ");\n";
}

std::string response_error_script(const tavelin::ts::TsError& error)
{
    if (const auto* syntax = std::get_if<tavelin::ts::Syntax>(&error)) {
        std::string text = syntax->file + ":";
        if (syntax->position)
            text += std::to_string(syntax->position->line) + ":" + std::to_string(syntax->position->column) + ":";
        return throw_script("SyntaxError", text + " " + syntax->message);
    }
    return throw_script("Error", tavelin::ts::display(error));
}

// The null takes the place of the code, which is how the loader is told that the transform failed.
std::string resolve_error(std::uint64_t id, std::string_view message)
{
    return std::string(resolve_function) + "(" + std::to_string(id) + ", null, " + tavelin::ts::js_string(message) +
           ")";
}

}  // namespace tavelin::ts_pages
