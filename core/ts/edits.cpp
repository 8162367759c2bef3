#include "core/ts/edits.h"

#include <algorithm>

#include "core/ts/ts.h"

namespace tavelin::ts::detail {
namespace {

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char* append_vlq(char* out, std::int64_t value)
{
    std::uint64_t v = value < 0 ? ((static_cast<std::uint64_t>(-value)) << 1) | 1 : static_cast<std::uint64_t>(value) << 1;
    do {
        std::uint64_t digit = v & 31;
        v >>= 5;
        if (v)
            digit |= 32;
        *out++ = base64_digits[digit];
    } while (v);
    return out;
}

// Where a text position stands: line from 0, column in UTF-16 code units.
struct Cursor {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// UTF-16 units of the character starting with `byte` (0 for continuation bytes).
inline std::uint32_t utf16_units(unsigned char byte)
{
    if (byte < 0x80)
        return 1;
    if (byte < 0xC0)
        return 0;
    return byte >= 0xF0 ? 2 : 1;
}

// Length of a line terminator at `at` (\n, \r\n, \r, U+2028, U+2029), or 0.
inline std::size_t line_break_at(std::string_view s, std::size_t at)
{
    const char c = s[at];
    if (c == '\n')
        return 1;
    if (c == '\r')
        return at + 1 < s.size() && s[at + 1] == '\n' ? 2 : 1;
    if (c == '\xE2' && at + 2 < s.size() && s[at + 1] == '\x80' && (s[at + 2] == '\xA8' || s[at + 2] == '\xA9'))
        return 3;
    return 0;
}

class Writer {
public:
    Writer(std::string_view source, const std::vector<std::uint32_t>& token_starts)
        : source_(source), token_starts_(token_starts)
    {
        out_.code.reserve(source.size() + source.size() / 8 + 64);
        out_.mappings.reserve(source.size() / 2 + 16);
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < source.size();) {
            const std::size_t n = line_break_at(source, i);
            if (n) {
                i += n;
                line_starts_.push_back(static_cast<std::uint32_t>(i));
            } else {
                ++i;
            }
        }
    }

    // Copies the source up to `end`, with a segment at each token start.
    void copy_to(std::size_t end)
    {
        if (end <= pos_)
            return;
        out_.code.append(source_.data() + pos_, end - pos_);
        skip_tokens_before(pos_);
        while (pos_ < end) {
            std::size_t stop = end;
            if (next_token_ < token_starts_.size() && token_starts_[next_token_] < end)
                stop = token_starts_[next_token_];
            advance(stop);
            if (stop < end) {
                segment(src_);
                ++next_token_;
            }
        }
    }

    // Moves both positions over copied source up to `to`.
    void advance(std::size_t to)
    {
        const char* s = source_.data();
        while (pos_ < to) {
            const auto c = static_cast<unsigned char>(s[pos_]);
            if (c >= 0x20 && c < 0x80) {
                ++src_.column;
                ++out_col_;
                ++pos_;
                continue;
            }
            const std::size_t n = line_break_at(source_, pos_);
            if (n) {
                pos_ += n;
                new_line();
                continue;
            }
            const std::uint32_t units = utf16_units(c);
            src_.column += units;
            out_col_ += units;
            ++pos_;
        }
    }

    void blank_to(std::size_t end, bool semicolon)
    {
        bool first = true;
        while (pos_ < end) {
            const std::size_t n = line_break_at(source_, pos_);
            if (n) {
                out_.code.append(source_.substr(pos_, n));
                pos_ += n;
                new_line();
                first = false;
                continue;
            }
            const auto byte = static_cast<unsigned char>(source_[pos_]);
            src_.column += utf16_units(byte);
            if (utf16_units(byte) != 0 || byte >= 0xC0) {
                out_.code += first && semicolon ? ';' : ' ';
                ++out_col_;
                first = false;
            }
            ++pos_;
        }
    }

    void text(const Edit& e)
    {
        std::size_t done = 0;
        std::uint32_t col = out_col_;
        for (const auto& [offset, source_offset] : e.marks) {
            for (; done < offset && done < e.text.size(); ++done)
                col += utf16_units(static_cast<unsigned char>(e.text[done]));
            segment_at(col, position_of(source_offset));
        }
        for (; done < e.text.size(); ++done)
            col += utf16_units(static_cast<unsigned char>(e.text[done]));
        out_.code += e.text;
        out_col_ = col;
        // The replaced source is passed over without output.
        while (pos_ < e.end) {
            const std::size_t n = line_break_at(source_, pos_);
            if (n) {
                pos_ += n;
                ++src_.line;
                src_.column = 0;
                continue;
            }
            src_.column += utf16_units(static_cast<unsigned char>(source_[pos_]));
            ++pos_;
        }
    }

    std::size_t pos() const { return pos_; }
    Output take() { return std::move(out_); }

private:
    void skip_tokens_before(std::size_t at)
    {
        while (next_token_ < token_starts_.size() && token_starts_[next_token_] < at)
            ++next_token_;
    }

    void new_line()
    {
        ++src_.line;
        src_.column = 0;
        out_col_ = 0;
        out_.mappings += ';';
        last_out_col_ = 0;
        first_in_line_ = true;
    }

    Cursor position_of(std::uint32_t offset) const
    {
        const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - 1;
        Cursor c{static_cast<std::uint32_t>(it - line_starts_.begin()), 0};
        for (std::size_t i = *it; i < offset && i < source_.size(); ++i)
            c.column += utf16_units(static_cast<unsigned char>(source_[i]));
        return c;
    }

    void segment(Cursor src) { segment_at(out_col_, src); }

    void segment_at(std::uint32_t out_col, Cursor src)
    {
        char buffer[64];
        char* at = buffer;
        if (!first_in_line_)
            *at++ = ',';
        at = append_vlq(at, static_cast<std::int64_t>(out_col) - last_out_col_);
        *at++ = 'A';
        at = append_vlq(at, static_cast<std::int64_t>(src.line) - last_src_.line);
        at = append_vlq(at, static_cast<std::int64_t>(src.column) - last_src_.column);
        out_.mappings.append(buffer, at);
        last_out_col_ = out_col;
        last_src_ = src;
        first_in_line_ = false;
    }

    std::string_view source_;
    const std::vector<std::uint32_t>& token_starts_;
    std::vector<std::uint32_t> line_starts_;
    Output out_;
    std::size_t pos_ = 0;
    std::size_t next_token_ = 0;
    Cursor src_;
    std::uint32_t out_col_ = 0;
    std::uint32_t last_out_col_ = 0;
    Cursor last_src_;
    bool first_in_line_ = true;
};

}  // namespace

Output write_output(std::string_view source, std::vector<Edit> edits, const std::vector<std::uint32_t>& token_starts)
{
    // Insertions before ranges at one place, and of two ranges the longer first,
    // so that what a range covers is dropped with it. The edits come nearly in
    // order, and are large: their indices are sorted.
    std::vector<std::uint32_t> order(edits.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto before = [&](std::uint32_t x, std::uint32_t y) {
        const Edit& a = edits[x];
        const Edit& b = edits[y];
        if (a.start != b.start)
            return a.start < b.start;
        const bool a_insert = a.end == a.start;
        const bool b_insert = b.end == b.start;
        if (a_insert != b_insert)
            return a_insert;
        return a.end > b.end;
    };
    if (!std::is_sorted(order.begin(), order.end(), before))
        std::stable_sort(order.begin(), order.end(), before);
    Writer writer(source, token_starts);
    std::size_t covered = 0;  // end of the last range applied
    for (const std::uint32_t index : order) {
        const Edit& e = edits[index];
        if (e.start < covered || (e.end > e.start && e.start < writer.pos()))
            continue;
        writer.copy_to(e.start);
        switch (e.kind) {
        case Edit::Kind::blank: writer.blank_to(e.end, false); break;
        case Edit::Kind::blank_statement: writer.blank_to(e.end, true); break;
        case Edit::Kind::text: writer.text(e); break;
        }
        covered = std::max<std::size_t>(covered, e.end);
    }
    writer.copy_to(source.size());
    return writer.take();
}

std::string base64(std::string_view bytes)
{
    std::string out;
    append_base64(out, bytes);
    return out;
}

void append_base64(std::string& out, std::string_view bytes)
{
    const std::size_t at = out.size();
    out.resize(at + (bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        o[0] = base64_digits[v >> 18];
        o[1] = base64_digits[(v >> 12) & 63];
        o[2] = base64_digits[(v >> 6) & 63];
        o[3] = base64_digits[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        o[0] = base64_digits[v >> 18];
        o[1] = base64_digits[(v >> 12) & 63];
        if (rest == 2)
            o[2] = base64_digits[(v >> 6) & 63];
    }
}

std::string source_map_json(std::string_view file, std::string_view source, std::string_view mappings)
{
    std::string json;
    json.reserve(64 + file.size() + source.size() + source.size() / 8 + mappings.size());
    json += "{\"version\":3,\"sources\":[";
    json += js_string(file);
    json += "],\"sourcesContent\":[";
    json += js_string(source);
    json += "],\"names\":[],\"mappings\":\"";
    json += mappings;
    json += "\"}";
    return json;
}

}  // namespace tavelin::ts::detail
