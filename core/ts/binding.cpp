/*
 * Answers one transform request that arrives as JSON text. read_binding_request() checks the
 * payload, and handle_binding_payload() runs it through transform() and writes a JavaScript call
 * that carries the request's id with the code or the error text. An unreadable payload yields no
 * call at all, while a failed transform still gets its answer.
 */
#include "core/ts/ts.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::ts {

std::optional<ScriptKind> script_kind_from_text(std::string_view text)
{
    // The match is exact: "Module" gives nullopt, and the whole request is then refused.
    if (text == "module")
        return ScriptKind::module;
    if (text == "classic")
        return ScriptKind::classic;
    if (text == "detect")
        return ScriptKind::detect;
    return std::nullopt;
}

std::optional<BindingRequest> read_binding_request(std::string_view payload)
{
    // Duplicate keys are refused at every depth, the four keys' included.
    auto json = base::parse_json(payload);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto id = json->find("id");
    const auto url = json->find("url");
    const auto kind = json->find("kind");
    const auto source = json->find("source");
    if (id == json->end() || url == json->end() || kind == json->end() || source == json->end())
        return std::nullopt;
    // A negative id reads as number_integer and 2^64 or a fraction as a float.
    if (!id->is_number_unsigned() || !url->is_string() || !kind->is_string() || !source->is_string())
        return std::nullopt;
    const auto script_kind = script_kind_from_text(kind->get_ref<const std::string&>());
    if (!script_kind)
        return std::nullopt;
    return BindingRequest{.id = id->get<std::uint64_t>(),
                          .url = url->get<std::string>(),
                          .kind = *script_kind,
                          .source = source->get<std::string>()};
}

std::optional<std::string> handle_binding_payload(std::string_view payload)
{
    auto request = read_binding_request(payload);
    if (!request)
        return std::nullopt;
    auto result = transform(request->source, request->url, request->kind);
    // For id 7 the answer is __tavelinTsResolve(7, "code", null) or __tavelinTsResolve(7, null,
    // "error"); js_string() makes the quoted literal.
    std::string answer = "__tavelinTsResolve(" + std::to_string(request->id) + ", ";
    if (result) {
        answer += js_string(*result);
        answer += ", null)";
    } else {
        answer += "null, ";
        answer += js_string(display(result.error()));
        answer += ')';
    }
    return answer;
}

}  // namespace tavelin::ts
