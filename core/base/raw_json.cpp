/*
 * Splits one JSON object into its top-level members in a single forward pass, keeping each key and
 * value as a view into the caller's text. The parser moves by index: each skip helper takes a
 * position and returns the one just past what it skipped, with npos standing for a string or value
 * that does not end properly. Lookups then search the recorded pairs, and decoding a string value
 * is a separate step that needs the JSON library only when the text holds a backslash.
 */
#include "core/base/raw_json.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace tavelin::base {

namespace {
constexpr std::size_t npos = std::string_view::npos;
}  // namespace

bool RawJsonObject::parse(std::string_view text)
{
    text_ = text;
    members_.clear();
    std::size_t at = skip_space(0);
    if (at >= text_.size() || text_[at] != '{')
        return false;
    at = skip_space(at + 1);
    if (at < text_.size() && text_[at] == '}')
        return true;
    while (at < text_.size()) {
        if (text_[at] != '"')
            return false;
        const std::size_t key_end = skip_string(at);
        if (key_end == npos)
            return false;
        // key_end lies one past the closing quote, so both quotes are taken off: in {"ab":1}, at
        // is 1 and key_end is 5, which gives two characters from index 2. Escapes in a key stay as
        // written, and get compares against that raw form.
        const std::string_view key = text_.substr(at + 1, key_end - at - 2);
        at = skip_space(key_end);
        if (at >= text_.size() || text_[at] != ':')
            return false;
        at = skip_space(at + 1);
        const std::size_t value_end = skip_value(at);
        if (value_end == npos)
            return false;
        members_.emplace_back(key, text_.substr(at, value_end - at));
        at = skip_space(value_end);
        if (at < text_.size() && text_[at] == '}')
            return true;
        if (at >= text_.size() || text_[at] != ',')
            return false;
        at = skip_space(at + 1);
    }
    return false;
}

std::string_view RawJsonObject::get(std::string_view key) const
{
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->first == key)
            return it->second;
    return {};
}

std::size_t RawJsonObject::skip_space(std::size_t at) const
{
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
        ++at;
    return at;
}

// `at` is on the opening quote; returns the index after the closing one.
std::size_t RawJsonObject::skip_string(std::size_t at) const
{
    for (std::size_t i = at + 1; i < text_.size(); ++i) {
        // Steps over the escaped character too, so \" does not end the string. A backslash as the
        // last character moves i past the end and gives npos.
        if (text_[i] == '\\')
            ++i;
        else if (text_[i] == '"')
            return i + 1;
    }
    return npos;
}

std::size_t RawJsonObject::skip_value(std::size_t at) const
{
    if (at >= text_.size())
        return npos;
    const char first = text_[at];
    if (first == '"')
        return skip_string(at);
    if (first == '{' || first == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text_.size();) {
            const char c = text_[i];
            // Strings are skipped whole so that a bracket inside one, as in ["]"], does not change
            // the depth.
            if (c == '"') {
                i = skip_string(i);
                if (i == npos)
                    return npos;
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return npos;
    }
    std::size_t i = at;
    while (i < text_.size() && std::strchr(",}] \t\r\n", text_[i]) == nullptr)
        ++i;
    // Nothing before the delimiter means the value is absent, as in {"a":,}, and the parse fails.
    return i == at ? npos : i;
}

std::string decode_raw_json_string(std::string_view raw)
{
    if (raw.size() < 2 || raw.front() != '"')
        return {};
    if (raw.find('\\') == std::string_view::npos)
        return std::string(raw.substr(1, raw.size() - 2));
    // With exceptions turned off, a failed parse yields a discarded value, which is not a string
    // and so reaches the fallback below.
    const auto value = nlohmann::json::parse(raw, nullptr, false);
    if (value.is_string())
        return value.get<std::string>();
    return std::string(raw.substr(1, raw.size() - 2));
}

}  // namespace tavelin::base
