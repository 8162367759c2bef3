// The page binding: the loader's inline scripts come in as Runtime.bindingCalled
// and are answered with a Runtime.evaluate in the loader's own context.

#include "core/ts/pages/ts_pages.h"

#include "core/base/json.h"

namespace tavelin::ts_pages {

namespace {

// What an answer needs: the execution context the call came from, the id to answer under and the
// parsed payload.
struct LoaderCall {
    std::int64_t context_id = 0;
    std::uint64_t id = 0;
    Json payload;
};

// Nothing for a call that is not the loader's or carries no usable id.
std::optional<LoaderCall> read_loader_call(const Json& event)
{
    auto call = read_binding_call(event);
    if (!call || call->name != binding_name)
        return std::nullopt;
    auto payload = base::parse_ordered_json(call->payload);
    if (!payload || !payload->is_object())
        return std::nullopt;
    auto id = payload->find("id");
    if (id == payload->end() || !id->is_number_integer())
        return std::nullopt;
    // A negative id would wrap when read as unsigned, -1 becoming 18446744073709551615.
    if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)
        return std::nullopt;
    // Braced members are initialised left to right, so the id is read before the payload it points
    // into is moved.
    return LoaderCall{call->execution_context_id, id->get<std::uint64_t>(), std::move(*payload)};
}

// Three outcomes: an error when the event does not parse, an empty value when it is not a usable
// loader call, otherwise the call. Both entry points below depend on the difference: they pass the
// error on, but answer the empty value with no command.
TsResult<std::optional<LoaderCall>> read_loader_event(std::string_view params_json)
{
    auto event = parse_event(params_json);
    if (!event)
        return tl::unexpected(std::move(event.error()));
    return read_loader_call(*event);
}

std::string text_member(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ffi::FfiCdpCommand evaluate(std::string expression, std::int64_t context_id)
{
    return command("Runtime.evaluate", Json{{"expression", std::move(expression)}, {"contextId", context_id}});
}

}  // namespace

TsResult<std::optional<ffi::FfiCdpCommand>> ts_binding_called(std::string_view params_json)
{
    auto read = read_loader_event(params_json);
    if (!read || !*read)
        return read ? TsResult<std::optional<ffi::FfiCdpCommand>>() : tl::unexpected(std::move(read.error()));
    auto& call = *read;
    Json& payload = call->payload;
    // Rewritten in place, so the handler and the nesting refusal below see the display form; a URL
    // that does not parse stays as sent.
    if (auto url = payload.find("url"); url != payload.end() && url->is_string())
        if (auto parsed = base::parse_url(url->get<std::string>()))
            *url = display_url(*parsed);
    auto source = payload.find("source");
    // Checked before a thread is started. The loader gets this refusal as an ordinary answer under
    // its id; a source of exactly the limit passes.
    if (source != payload.end() && source->is_string() &&
        source->get_ref<const std::string&>().size() > max_inline_source_bytes)
        return evaluate(
            resolve_error(call->id, "inline TypeScript is over " + std::to_string(max_inline_source_bytes) + " bytes"),
            call->context_id);
    // Capturing by reference works because run_on_big_stack joins the thread before it returns.
    auto answer = run_on_big_stack([&]() -> std::optional<std::string> {
        if (auto refusal = check_nesting(text_member(payload, "source")))
            return resolve_error(call->id, text_member(payload, "url") + ": " + *refusal);
        return tavelin::ts::handle_binding_payload(base::to_json_text(payload));
    });
    if (!answer)
        return tl::unexpected(std::move(answer.error()));
    // The handler may have no answer, and then no command is sent.
    if (!*answer)
        return std::nullopt;
    return evaluate(std::move(**answer), call->context_id);
}

TsResult<std::optional<ffi::FfiCdpCommand>> ts_binding_refused(std::string_view params_json, std::string_view message)
{
    auto read = read_loader_event(params_json);
    if (!read || !*read)
        return read ? TsResult<std::optional<ffi::FfiCdpCommand>>() : tl::unexpected(std::move(read.error()));
    auto& call = *read;
    // The caller's message goes back under the call's own id, without a transform.
    return evaluate(resolve_error(call->id, message), call->context_id);
}

}  // namespace tavelin::ts_pages
