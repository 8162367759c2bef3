#include "core/ts/ts.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::ts {

std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string js_string(std::string_view text) { return base::to_json_text(nlohmann::json(std::string(text))); }

std::string script_safe_js_string(std::string_view text)
{
    const std::string literal = js_string(text);
    std::string out;
    out.reserve(literal.size());
    for (char c : literal) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace tavelin::ts
