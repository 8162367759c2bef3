#include "core/ts/edits.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "core/base/base64.h"
#include "core/base/text.h"
#include "core/ts/js_string_body.h"
#include "core/ts/ts.h"

namespace tavelin::ts::detail {
namespace {

using base::base64_digits;

char* append_vlq(char* out, std::int64_t value)
{
    // Most deltas are small: one digit.
    if (value > -16 && value < 16) {
        *out++ = base64_digits[value < 0 ? (-value << 1) | 1 : value << 1];
        return out;
    }
    std::uint64_t v = value < 0 ? ((static_cast<std::uint64_t>(-value)) << 1) | 1
                                : static_cast<std::uint64_t>(value) << 1;
    do {
        std::uint64_t digit = v & 31;
        v >>= 5;
        if (v)
            digit |= 32;
        *out++ = base64_digits[digit];
    } while (v);
    return out;
}

// The bytes of the 8 at `p` that are control characters or non-ASCII, as
// their high bits; the lowest one set is exact (a borrow only runs upwards).
inline std::uint64_t special8(const char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return ((w - 0x2020202020202020u) | w) & 0x8080808080808080u;
}

// How many of the `left` bytes at `p` (of a text with 8 bytes readable there)
// are plain ASCII, one column each, before the first that is not: at most 8.
inline std::size_t plain_run(const char* p, std::size_t left)
{
    std::uint64_t special = special8(p);
    if (left < 8)
        special &= (std::uint64_t{1} << (left * 8)) - 1;
    return special ? static_cast<std::size_t>(__builtin_ctzll(special)) / 8 : std::min<std::size_t>(left, 8);
}

inline bool plain8(const char* p)
{
    return special8(p) == 0;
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

constexpr std::string_view map_head = "{\"version\":3,\"sources\":[";
constexpr std::string_view map_content = "],\"sourcesContent\":[";
constexpr std::string_view map_mappings = "],\"names\":[],\"mappings\":\"";
constexpr std::string_view map_tail = "\"}";
constexpr std::string_view map_comment = "//# sourceMappingURL=data:application/json;charset=utf-8;base64,";

// Base64 bytes of the map's JSON around a source of `source_size` bytes (with
// the escapes most text needs) and `mappings` bytes of mappings, for a file
// name of up to 200 bytes.
std::size_t map_json_room(std::size_t source_size, std::size_t mappings)
{
    const std::size_t json = map_head.size() + 200 + map_content.size() + source_size + source_size / 16 + 2 +
                             map_mappings.size() + mappings + map_tail.size();
    return (json + 2) / 3 * 4;
}

// The output is written into room sized once (`code_bound` holds it all) and
// cut to length at the end; positions are kept in locals in the loops.
class Writer {
public:
    Writer(std::string_view source, const std::vector<std::uint32_t>& token_starts, std::size_t code_bound,
           std::string mappings_room)
        : source_(source), token_starts_(token_starts)
    {
        out_.mappings = std::move(mappings_room);
        out_.mappings.resize(token_starts.size() * 6 + 64);
        // With room for the map trailer too, so appending it moves nothing.
        out_.code.reserve(code_bound + 8 + 2 + map_comment.size() + map_json_room(source.size(), out_.mappings.size()));
        out_.code.resize(code_bound + 8);
        code_ = out_.code.data();
    }

    // Copies the source up to `end`, with a segment at each token start.
    void copy_to(std::size_t end)
    {
        if (end <= pos_)
            return;
        std::memcpy(code_ + len_, source_.data() + pos_, end - pos_);
        len_ += end - pos_;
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

    // Moves both positions over copied source up to `to`. Between one special
    // byte (a control character or non-ASCII) and the next, both columns just
    // grow by the bytes passed, so most tokens cost a comparison.
    void advance(std::size_t to)
    {
        while (pos_ < to) {
            if (pos_ > special_)
                special_ = next_special(pos_);
            if (to <= special_) {
                const auto run = static_cast<std::uint32_t>(to - pos_);
                src_.column += run;
                out_col_ += run;
                pos_ = to;
                return;
            }
            const auto run = static_cast<std::uint32_t>(special_ - pos_);
            src_.column += run;
            out_col_ += run;
            pos_ = special_;
            if (const std::size_t n = line_break_at(source_, pos_)) {
                pos_ += n;
                new_line();
                continue;
            }
            const auto c = static_cast<unsigned char>(source_[pos_]);
            const std::uint32_t units = c < 0x80 ? 1 : utf16_units(c);
            src_.column += units;
            out_col_ += units;
            ++pos_;
        }
    }

    void blank_to(std::size_t end, bool semicolon)
    {
        const char* s = source_.data();
        std::size_t p = pos_;
        std::uint32_t col = src_.column, out_col = out_col_;
        bool first = true;
        while (p < end) {
            if (p + 8 <= source_.size()) {
                // Eight spaces written, as many kept (the room has 8 to spare).
                const std::size_t run = plain_run(s + p, end - p);
                if (run > 0) {
                    std::memcpy(code_ + len_, "        ", 8);
                    if (first && semicolon)
                        code_[len_] = ';';
                    len_ += run;
                    p += run;
                    col += static_cast<std::uint32_t>(run);
                    out_col += static_cast<std::uint32_t>(run);
                    first = false;
                    continue;
                }
            }
            const std::size_t n = line_break_at(source_, p);
            if (n) {
                std::memcpy(code_ + len_, s + p, n);
                len_ += n;
                p += n;
                new_line();
                col = 0;
                out_col = 0;
                first = false;
                continue;
            }
            const auto byte = static_cast<unsigned char>(s[p]);
            col += utf16_units(byte);
            if (utf16_units(byte) != 0 || byte >= 0xC0) {
                code_[len_++] = first && semicolon ? ';' : ' ';
                ++out_col;
                first = false;
            }
            ++p;
        }
        pos_ = p;
        src_.column = col;
        out_col_ = out_col;
    }

    void text(const Edit& e, std::string_view replacement, std::span<const Mark> marks)
    {
        std::size_t done = 0;
        std::uint32_t col = out_col_;
        for (const auto& [offset, source_offset] : marks) {
            for (; done < offset && done < replacement.size(); ++done)
                col += utf16_units(static_cast<unsigned char>(replacement[done]));
            segment_at(col, position_of(source_offset));
        }
        for (; done < replacement.size(); ++done)
            col += utf16_units(static_cast<unsigned char>(replacement[done]));
        std::memcpy(code_ + len_, replacement.data(), replacement.size());
        len_ += replacement.size();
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
    Output take()
    {
        out_.code.resize(len_);
        out_.mappings.resize(map_len_);
        return std::move(out_);
    }

private:
    // The first byte at or after `at` that is a control character or
    // non-ASCII, or the source's size.
    std::size_t next_special(std::size_t at) const
    {
        const char* s = source_.data();
        const std::size_t n = source_.size();
        for (; at + 8 <= n; at += 8) {
            if (const std::uint64_t special = special8(s + at))
                return at + static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
        }
        while (at < n && static_cast<unsigned char>(s[at]) >= 0x20 && static_cast<unsigned char>(s[at]) < 0x80)
            ++at;
        return at;
    }

    void skip_tokens_before(std::size_t at)
    {
        while (next_token_ < token_starts_.size() && token_starts_[next_token_] < at)
            ++next_token_;
    }

    // Room for `n` more characters of the mappings.
    char* map_room(std::size_t n)
    {
        if (map_len_ + n > out_.mappings.size())
            out_.mappings.resize(std::max(out_.mappings.size() * 2, map_len_ + n));
        return out_.mappings.data() + map_len_;
    }

    void new_line()
    {
        ++src_.line;
        src_.column = 0;
        out_col_ = 0;
        *map_room(1) = ';';
        ++map_len_;
        last_out_col_ = 0;
        first_in_line_ = true;
    }

    // Line starts are found on the first need: only generated text asks.
    Cursor position_of(std::uint32_t offset)
    {
        if (line_starts_.empty()) {
            line_starts_.push_back(0);
            const char* s = source_.data();
            for (std::size_t i = 0; i < source_.size();) {
                if (i + 8 <= source_.size() && plain8(s + i)) {
                    i += 8;
                    continue;
                }
                const std::size_t n = line_break_at(source_, i);
                if (n) {
                    i += n;
                    line_starts_.push_back(static_cast<std::uint32_t>(i));
                } else {
                    ++i;
                }
            }
        }
        // Names come from near the last one asked about: look there first.
        auto holds = [&](std::size_t line) {
            return line + 1 < line_starts_.size() && line_starts_[line] <= offset && offset < line_starts_[line + 1];
        };
        std::size_t line = mark_line_;
        if (!holds(line)) {
            line = holds(line + 1)
                       ? line + 1
                       : static_cast<std::size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) -
                                                  line_starts_.begin() - 1);
        }
        mark_line_ = line;
        const auto it = line_starts_.begin() + static_cast<std::ptrdiff_t>(line);
        Cursor c{static_cast<std::uint32_t>(line), 0};
        const std::size_t stop = std::min<std::size_t>(offset, source_.size());
        std::size_t i = *it;
        for (; i + 8 <= stop; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, source_.data() + i, sizeof w);
            if (w & 0x8080808080808080u)
                break;
            c.column += 8;
        }
        for (; i < stop; ++i)
            c.column += utf16_units(static_cast<unsigned char>(source_[i]));
        return c;
    }

    void segment(Cursor src) { segment_at(out_col_, src); }

    void segment_at(std::uint32_t out_col, Cursor src)
    {
        char* const begin = map_room(64);
        char* at = begin;
        if (!first_in_line_)
            *at++ = ',';
        at = append_vlq(at, static_cast<std::int64_t>(out_col) - last_out_col_);
        *at++ = 'A';
        at = append_vlq(at, static_cast<std::int64_t>(src.line) - last_src_.line);
        at = append_vlq(at, static_cast<std::int64_t>(src.column) - last_src_.column);
        map_len_ += static_cast<std::size_t>(at - begin);
        last_out_col_ = out_col;
        last_src_ = src;
        first_in_line_ = false;
    }

    std::string_view source_;
    const std::vector<std::uint32_t>& token_starts_;
    std::vector<std::uint32_t> line_starts_;
    std::size_t mark_line_ = 0;  // the line of the last mark
    Output out_;
    char* code_ = nullptr;
    std::size_t len_ = 0;
    std::size_t map_len_ = 0;
    std::size_t pos_ = 0;
    // A special byte at or after pos_ with none between (when not behind pos_).
    std::size_t special_ = 0;
    std::size_t next_token_ = 0;
    Cursor src_;
    std::uint32_t out_col_ = 0;
    std::uint32_t last_out_col_ = 0;
    Cursor last_src_;
    bool first_in_line_ = true;
};

}  // namespace

Output write_output(std::string_view source, const Edits& all, const std::vector<std::uint32_t>& token_starts,
                    std::string mappings_room)
{
    const std::vector<Edit>& edits = all.list;
    // Insertions before ranges at one place, and of two ranges the longer first,
    // so that what a range covers is dropped with it; equal edits keep their order.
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
    auto in_order = [&](std::uint32_t x, std::uint32_t y) { return before(x, y) || (!before(y, x) && x < y); };
    // The edits come nearly in order: the few recorded late (class fields,
    // unused imports) are sorted alone and merged in.
    std::vector<std::uint32_t> order, late;
    order.reserve(edits.size());
    for (std::uint32_t i = 0; i < edits.size(); ++i) {
        if (order.empty() || !before(i, order.back()))
            order.push_back(i);
        else
            late.push_back(i);
    }
    if (!late.empty()) {
        std::sort(late.begin(), late.end(), in_order);
        std::vector<std::uint32_t> merged(order.size() + late.size());
        std::merge(order.begin(), order.end(), late.begin(), late.end(), merged.begin(), in_order);
        order = std::move(merged);
    }
    // Every text written, even of edits a speculative read took back, bounds the output.
    Writer writer(source, token_starts, source.size() + all.texts.size(), std::move(mappings_room));
    std::size_t covered = 0;  // end of the last range applied
    for (const std::uint32_t index : order) {
        const Edit& e = edits[index];
        if (e.start < covered || (e.end > e.start && e.start < writer.pos()))
            continue;
        writer.copy_to(e.start);
        switch (e.kind) {
        case Edit::Kind::blank:
            writer.blank_to(e.end, false);
            break;
        case Edit::Kind::blank_statement:
            writer.blank_to(e.end, true);
            break;
        case Edit::Kind::text:
            writer.text(e, all.text(e), std::span(all.marks).subspan(e.marks_at, e.marks_size));
            break;
        }
        covered = std::max<std::size_t>(covered, e.end);
    }
    writer.copy_to(source.size());
    return writer.take();
}

namespace {

// Base64 of the bytes put in, written after what `out` holds, in chunks
// through a small buffer.
class Base64Out {
public:
    explicit Base64Out(std::string& out) : out_(out) {}
    void put(const char* bytes, std::size_t size)
    {
        while (size > 0) {
            const std::size_t n = std::min(size, sizeof buffer_ - fill_);
            std::memcpy(buffer_ + fill_, bytes, n);
            fill_ += n;
            bytes += n;
            size -= n;
            if (fill_ == sizeof buffer_) {
                base::append_base64(out_, {buffer_, fill_});
                fill_ = 0;
            }
        }
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void finish()
    {
        base::append_base64(out_, {buffer_, fill_});
        fill_ = 0;
    }

private:
    std::string& out_;
    char buffer_[3 * 1024];  // a multiple of 3, so only the last chunk pads
    std::size_t fill_ = 0;
};

}  // namespace

void append_map_trailer(std::string& code, std::string_view file, std::string_view source, std::string_view mappings)
{
    const std::string file_literal = js_string(file);
    // Invalid UTF-8 is repaired by js_string; valid text, nearly always, is
    // escaped straight into the base64 without the literal in between.
    const bool valid = base::is_valid_utf8(source);
    std::string content_literal;
    std::size_t content_size = 0;
    if (valid) {
        content_size = source.size() + source.size() / 16 + 2;  // room for the usual escapes
    } else {
        content_literal = js_string(source);
        content_size = content_literal.size();
    }
    const std::size_t json_size = map_head.size() + file_literal.size() + map_content.size() + content_size +
                                  map_mappings.size() + mappings.size() + map_tail.size();
    code.reserve(code.size() + 1 + map_comment.size() + (json_size + 2) / 3 * 4 + 1);
    if (code.empty() || code.back() != '\n')
        code += '\n';
    code += map_comment;
    Base64Out out(code);
    out.put(map_head);
    out.put(file_literal);
    out.put(map_content);
    if (valid) {
        out.put("\"", 1);
        js_string_body(source, [&](const char* piece, std::size_t size) { out.put(piece, size); });
        out.put("\"", 1);
    } else {
        out.put(content_literal);
    }
    out.put(map_mappings);
    out.put(mappings);
    out.put(map_tail);
    out.finish();
    code += '\n';
}

std::string source_map_json(std::string_view file, std::string_view source, std::string_view mappings)
{
    std::string json;
    json.reserve(64 + file.size() + source.size() + source.size() / 8 + mappings.size());
    json += map_head;
    json += js_string(file);
    json += map_content;
    json += js_string(source);
    json += map_mappings;
    json += mappings;
    json += map_tail;
    return json;
}

}  // namespace tavelin::ts::detail
