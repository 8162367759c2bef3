#include "core/ts/ts.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/ts/js_string_body.h"

namespace tavelin::ts {

std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string js_string(std::string_view text)
{
    // Invalid UTF-8 is written repaired, by the JSON writer itself.
    if (!base::is_valid_utf8(text))
        return base::to_json_text(nlohmann::json(std::string(text)));
    // The JSON writer's escapes, in one pass over runs that need none: a
    // transformed script's map carries its whole source in such a literal.
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    out += '"';
    detail::js_string_body(text, [&](const char* piece, std::size_t size) { out.append(piece, size); });
    out += '"';
    return out;
}

std::string script_safe_js_string(std::string_view text)
{
    const std::string literal = js_string(text);
    std::string out;
    out.reserve(literal.size());
    for (char c : literal) {
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace tavelin::ts
