/*
 * Parses JSON in one pass by recursive descent over a borrowed view of the text. The entry point
 * checks size and UTF-8 first, then a reader walks the bytes with a single position, choosing the
 * kind of value from its first byte and calling itself for nested objects and arrays. String
 * contents go straight into the result's secret buffers. The first error makes every level return
 * false, and the partly filled value is dropped.
 */
#include "core/onepassword/json_reader.h"

#include <cstdint>
#include <span>
#include <utility>

#include "core/base/json.h"
#include "core/base/text.h"

namespace tavelin::onepassword::detail {

const JsonValue* JsonValue::member(std::string_view key) const
{
    // Searched from the back, so the first hit is the last one written: {"k":1,"k":2} yields 2.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key)
            return &it->value;
    }
    return nullptr;
}

JsonValue* JsonValue::member(std::string_view key)
{
    // Casting const away is valid because this overload is called only on a non-const object.
    return const_cast<JsonValue*>(std::as_const(*this).member(key));
}

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The position may reach the end of the text but does not pass it, and the checks below rely on
// that. After a read function returns false, the position and the value are in no defined state,
// so callers must give up rather than try another form.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<JsonValue> document()
    {
        JsonValue value;
        skip_white_space();
        if (!read_value(value, 0))
            return std::nullopt;
        skip_white_space();
        // Anything left after the value is an error, so "[1] [2]" fails here.
        if (pos_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Call only when not at the end; there is no bounds check.
    char peek() const { return text_[pos_]; }

    void skip_white_space()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool consume(char c)
    {
        if (at_end() || peek() != c)
            return false;
        ++pos_;
        return true;
    }

    bool consume_word(std::string_view word)
    {
        // substr cuts the piece short near the end of the text, so "tru" compares unequal to
        // "true" and nothing is read past the end.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // Expects white space to be skipped already and `value` to be freshly made. `depth` counts the
    // objects and arrays around this value, so the outermost one is read with 0 and a container
    // passes its own, one higher.
    bool read_value(JsonValue& value, std::size_t depth)
    {
        if (at_end())
            return false;
        switch (peek()) {
        case '{':
            return read_object(value, depth + 1);
        case '[':
            return read_array(value, depth + 1);
        case '"':
            value.type = JsonValue::Type::string;
            return read_string(value.text);
        case 't':
            value.type = JsonValue::Type::boolean;
            value.boolean = true;
            return consume_word("true");
        case 'f':
            // The flag keeps its default, false.
            value.type = JsonValue::Type::boolean;
            return consume_word("false");
        case 'n':
            value.type = JsonValue::Type::null;
            return consume_word("null");
        default:
            // Any other byte is tried as a number, which fails unless a digit follows the optional
            // minus. That is how stray characters, and the "]" after the comma in "[1,]", are
            // refused.
            value.type = JsonValue::Type::number;
            return read_number();
        }
    }

    bool read_object(JsonValue& value, std::size_t depth)
    {
        // Checked before anything inside is read, which bounds the recursion and so the stack that
        // hostile nesting could use.
        if (depth > base::max_json_depth)
            return false;
        value.type = JsonValue::Type::object;
        ++pos_;
        skip_white_space();
        if (consume('}'))
            return true;
        for (;;) {
            skip_white_space();
            // A key is required on every turn, so a comma followed by "}" fails here.
            if (at_end() || peek() != '"')
                return false;
            base::Secret key;
            if (!read_string(key))
                return false;
            skip_white_space();
            if (!consume(':'))
                return false;
            skip_white_space();
            // The reference stays valid during the nested read, because that fills the new
            // member's own lists and does not grow this one.
            JsonMember& member = value.members.emplace_back();
            member.key = std::string(key.view());
            if (!read_value(member.value, depth))
                return false;
            skip_white_space();
            if (consume('}'))
                return true;
            if (!consume(','))
                return false;
        }
    }

    bool read_array(JsonValue& value, std::size_t depth)
    {
        if (depth > base::max_json_depth)
            return false;
        value.type = JsonValue::Type::array;
        ++pos_;
        skip_white_space();
        if (consume(']'))
            return true;
        for (;;) {
            skip_white_space();
            if (!read_value(value.items.emplace_back(), depth))
                return false;
            skip_white_space();
            if (consume(']'))
                return true;
            if (!consume(','))
                return false;
        }
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool read_number()
    {
        // The sign is optional, so the result is ignored.
        consume('-');
        // A leading zero stands alone; "01" fails at the digit after it.
        if (!consume('0') && !skip_digits())
            return false;
        // Without a point the digits are not asked for; with one, at least one must follow, so
        // "1." fails.
        if (consume('.') && !skip_digits())
            return false;
        if (consume('e') || consume('E')) {
            // At most one sign is taken: in "1e+-5" the minus is left over and the digit check
            // fails.
            if (!consume('+'))
                consume('-');
            if (!skip_digits())
                return false;
        }
        return true;
    }

    // Returns whether at least one digit was skipped.
    bool skip_digits()
    {
        std::size_t start = pos_;
        while (!at_end() && is_digit(peek()))
            ++pos_;
        return pos_ > start;
    }

    bool read_hex4(std::uint32_t& unit)
    {
        // The position is at most the size, so the subtraction cannot wrap around.
        if (text_.size() - pos_ < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            // Each digit pushes the earlier ones up four bits, so "20ac" becomes 0x20AC.
            unit <<= 4;
            if (is_digit(c))
                unit |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Appends the UTF-8 form of `code_point` through a small stack buffer
    // that is wiped, so the decoded character leaves no copy behind.
    static void append_code_point(base::Secret& out, char32_t code_point)
    {
        char bytes[4];
        std::size_t n = 0;
        // The value's size sets the number of bytes: 0x20AC falls in the three-byte range and
        // gives E2 82 AC. Surrogate halves must not be passed in, as they would be encoded as
        // invalid UTF-8; the caller has rejected or joined them.
        if (code_point < 0x80) {
            bytes[n++] = static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (code_point >> 6));
            bytes[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (code_point >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (code_point >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (code_point & 0x3F));
        }
        out.append(std::string_view(bytes, n));
        // Wipes the whole buffer, whatever number of bytes was used.
        base::wipe(std::span<char>(bytes, sizeof bytes));
    }

    // Called with the backslash already consumed. Only the escapes JSON defines are accepted.
    bool read_escape(base::Secret& out)
    {
        if (at_end())
            return false;
        char c = text_[pos_++];
        switch (c) {
        case '"':
            out.append("\"");
            return true;
        case '\\':
            out.append("\\");
            return true;
        case '/':
            out.append("/");
            return true;
        case 'b':
            out.append("\b");
            return true;
        case 'f':
            out.append("\f");
            return true;
        case 'n':
            out.append("\n");
            return true;
        case 'r':
            out.append("\r");
            return true;
        case 't':
            out.append("\t");
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t unit = 0;
        if (!read_hex4(unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;  // a low surrogate without its high half
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!consume_word("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(out, static_cast<char32_t>(unit));
        return true;
    }

    // Reads a string starting at its opening quote. Runs of plain bytes are
    // appended whole; the text was checked to be UTF-8 before reading.
    bool read_string(base::Secret& out)
    {
        ++pos_;
        // Marks the first byte not yet appended. For ab\ncd the loop appends "ab", then the
        // decoded newline, then "cd" at the closing quote; the mark has to move past the escape,
        // or its raw text would be appended as well.
        std::size_t run = pos_;
        for (;;) {
            if (at_end())
                return false;
            char c = peek();
            if (c == '"' || c == '\\') {
                out.append(text_.substr(run, pos_ - run));
                ++pos_;
                if (c == '"')
                    return true;
                if (!read_escape(out))
                    return false;
                run = pos_;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                // Raw control characters must be escaped in JSON. The cast keeps bytes of 0x80 and
                // above, which may be negative as char, from being taken for them.
                return false;
            } else {
                ++pos_;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> read_json(std::string_view text)
{
    // The size is tested first, so oversized text is turned away without scanning it.
    if (text.size() > base::max_json_bytes || !base::is_valid_utf8(text))
        return std::nullopt;
    return Reader(text).document();
}

}  // namespace tavelin::onepassword::detail
