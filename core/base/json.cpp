/*
 * Parses JSON text under stricter rules than nlohmann's own and writes values back as text even
 * when their strings hold broken UTF-8. Parsing first checks the raw text for size and NUL bytes,
 * then feeds nlohmann's parser events through a filter that limits depth and handles repeated keys
 * before a DOM builder sees them. The first handler to return false ends the parse, and its stored
 * message becomes the result's error. Both JSON types, sorted and ordered, go through the same
 * templates.
 */
#include "core/base/json.h"

#include <algorithm>

#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"

namespace tavelin::base {
namespace {

// nlohmann's messages begin with "[json.exception.parse_error.101] ", which
// says nothing to a reader, and quote the bytes last read as they were, which
// may break UTF-8 where the input did.
std::string without_exception_tag(std::string_view message)
{
    if (message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string_view::npos)
            message.remove_prefix(end + 2);
    }
    return repair_utf8(message);
}

// Builds the value with nlohmann's own DOM builder and watches the keys of
// every open object, so that a repeated key ends the parse where it stands.
template <class Json>
class StrictSax {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    // keep_last does no key tracking at all and leaves repeats to the builder, where the later
    // value replaces the earlier. The other modes track keys, and only mark lets a repeat through,
    // under a changed name.
    StrictSax(Json& root, DuplicateKeys duplicates)
        : builder_(root, /*allow_exceptions=*/false),
          check_keys_(duplicates != DuplicateKeys::keep_last),
          mark_keys_(duplicates == DuplicateKeys::mark)
    {
    }

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return builder_.number_float(value, text); }
    bool string(string_t& value) { return builder_.string(value); }
    bool binary(binary_t& value) { return builder_.binary(value); }
    // enter() comes first, so the builder never sees a container that is too deep.
    bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
    bool end_array()
    {
        --depth_;
        return builder_.end_array();
    }

    bool start_object(std::size_t size)
    {
        if (!enter())
            return false;
        // One set for each open object, pushed here and popped in end_object(). So {"a":{"a":1}}
        // has no repeat: the two keys land in different sets.
        if (check_keys_)
            open_objects_.emplace_back();
        return builder_.start_object(size);
    }

    bool key(string_t& name)
    {
        // The set stores the name as read, before any mark is added, so later repeats are still
        // recognised. In {"a":1,"a":2,"a":3} both the second and the third become the marked "a",
        // and the third value replaces the second.
        if (check_keys_ && !open_objects_.back().insert(name).second) {
            if (!mark_keys_) {
                // dump() puts the name in quotes and escapes it, so control characters in a key
                // don't reach the message raw.
                error_ = "duplicate key " + Json(name).dump();
                return false;
            }
            name.insert(name.begin(), duplicate_mark);
        }
        return builder_.key(name);
    }

    bool end_object()
    {
        --depth_;
        if (check_keys_)
            open_objects_.pop_back();
        return builder_.end_object();
    }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e)
    {
        // Kept here because the builder, with exceptions off, only returns false and the text
        // would be lost.
        error_ = without_exception_tag(e.what());
        return builder_.parse_error(position, token, e);
    }

    const std::string& error() const { return error_; }

private:
    bool enter()
    {
        // Counts arrays and objects together. Exactly max_json_depth open containers pass and the
        // next one fails; the end handlers count back down, so siblings don't add up.
        if (++depth_ <= max_json_depth)
            return true;
        error_ = "JSON nested deeper than " + std::to_string(max_json_depth) + " levels";
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    bool check_keys_;
    bool mark_keys_;
    std::size_t depth_ = 0;
    // The innermost open object is at the back. Stays empty when keys aren't checked, so back()
    // and pop_back() must stay behind check_keys_.
    std::vector<std::unordered_set<string_t>> open_objects_;
    std::string error_;
};

template <class Json>
Result<Json> parse_strict(std::string_view text, DuplicateKeys duplicates)
{
    // Has to run before the parser: nlohmann takes a NUL between tokens as the end of input, so
    // "1", a NUL and more text would pass as the number 1 even in strict mode.
    if (auto checked = check_json_text(text); !checked)
        return tl::unexpected(std::move(checked).error());
    // The builder writes into root through a reference, so root is declared before sax and
    // outlives it. A failed parse drops whatever was built so far.
    Json root;
    StrictSax<Json> sax(root, duplicates);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.data(), text.data() + text.size(), &sax, nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        // The DOM builder does not throw with exceptions off; this is a guard
        // so that nothing escapes.
        return make_error(ErrorCode::invalid_input, without_exception_tag(e.what()));
    }
    if (!parsed)
        return make_error(ErrorCode::invalid_input, sax.error().empty() ? "invalid JSON" : sax.error());
    return root;
}

// Rebuilds the value from the leaves up, as keys can't be changed in place. Two keys that become
// equal once repaired fall together, and the later value wins.
template <class Json>
Json repaired(const Json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return repair_utf8(value.template get_ref<const typename Json::string_t&>());
    case nlohmann::json::value_t::array: {
        Json out = Json::array();
        for (const Json& item : value)
            out.push_back(repaired(item));
        return out;
    }
    case nlohmann::json::value_t::object: {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[repair_utf8(it.key())] = repaired(it.value());
        return out;
    }
    default:
        return value;
    }
}

template <class Json>
std::string dump_repaired(const Json& value)
{
    try {
        return value.dump();
    } catch (const nlohmann::json::type_error&) {
        // Only invalid UTF-8 makes dump() throw; the repaired copy is made on
        // that rare path alone.
        return repaired(value).dump();
    }
}

}  // namespace

// An empty text passes here and is left for the parser to refuse.
Result<void> check_json_text(std::string_view text)
{
    if (text.size() > max_json_bytes)
        return make_error(ErrorCode::invalid_input,
                          "JSON text longer than " + std::to_string(max_json_bytes) + " bytes");
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos)
        return {};
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return make_error(ErrorCode::invalid_input, "parse error at line " + std::to_string(line) + ", column " +
                                                    std::to_string(column) + ": a NUL byte is not allowed");
}

// The object type sorts its keys, so the order in the text is lost; parse_ordered_json() keeps it.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    return parse_strict<nlohmann::json>(text, duplicates);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys duplicates)
{
    return parse_strict<nlohmann::ordered_json>(text, duplicates);
}

std::string to_json_text(const nlohmann::json& value)
{
    return dump_repaired(value);
}

std::string to_json_text(const nlohmann::ordered_json& value)
{
    return dump_repaired(value);
}

}  // namespace tavelin::base
