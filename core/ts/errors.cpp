/*
 * Turns TypeScript errors into text, and parser findings into a Syntax error that points at a
 * place in the source. syntax_error() picks one finding, converts its byte offset to a line and
 * column, and cuts a short excerpt; display() later joins those parts into the message. Offsets
 * are in bytes, but columns and excerpt widths count Unicode scalar values, so cuts have to fall
 * between UTF-8 sequences.
 */
#include "core/ts/ts.h"

#include <algorithm>
#include <limits>

#include "core/base/text.h"

namespace tavelin::ts {
namespace {

// UTF-8 bytes after the first of a sequence have the form 10xxxxxx.
bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Clamps to the largest 32-bit value, where a plain cast would wrap to a small, misleading number.
std::uint32_t capped(std::size_t n)
{
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Byte offset of the `chars`-th scalar value of `text` (its end when shorter).
std::size_t offset_of_char(std::string_view text, std::size_t chars)
{
    // Each step passes a lead byte and its continuation bytes: 2 characters into "aéb" is byte 3.
    std::size_t i = 0;
    while (i < text.size() && chars > 0) {
        ++i;
        while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i])))
            ++i;
        --chars;
    }
    return i;
}

}  // namespace

std::string display(const TsError& error)
{
    // std::visit needs an overload for every alternative of TsError, so a new error kind does not
    // compile until it is handled here.
    struct Visitor {
        std::string operator()(const TooLarge& e) const
        {
            return "TypeScript source is " + std::to_string(e.size) + " bytes, over the " + std::to_string(e.limit) +
                   "-byte limit";
        }
        std::string operator()(const Syntax& e) const
        {
            std::string text = e.file;
            if (e.position) {
                text += ':';
                text += std::to_string(e.position->line);
                text += ':';
                text += std::to_string(e.position->column);
            }
            text += ": ";
            text += e.message;
            if (!e.excerpt.empty()) {
                text += "\n    ";
                text += e.excerpt;
            }
            return text;
        }
        std::string operator()(const Unsupported& e) const
        {
            return e.file + ": unsupported TypeScript feature: it needs the runtime helper `" + e.helper_name + "`";
        }
    };
    return std::visit(Visitor{}, error);
}

Syntax syntax_error(std::string_view file, std::string_view source, const std::vector<Finding>& findings)
{
    Syntax syntax{.file = std::string(file), .message = "", .excerpt = "", .position = std::nullopt};
    const Finding* first = nullptr;
    std::size_t errors = 0;
    // Only errors count; the first in list order supplies the message, and three errors end it
    // with "(and 2 more)".
    for (const Finding& f : findings) {
        if (f.severity != Severity::error)
            continue;
        if (!first)
            first = &f;
        ++errors;
    }
    if (!first) {
        syntax.message = "invalid TypeScript";
        return syntax;
    }
    syntax.message = first->message;
    if (errors > 1)
        syntax.message += " (and " + std::to_string(errors - 1) + " more)";
    if (first->labels.empty())
        return syntax;

    // Prefers the primary label and falls back to the first one.
    auto label = std::find_if(first->labels.begin(), first->labels.end(), [](const Label& l) { return l.primary; });
    if (label == first->labels.end())
        label = first->labels.begin();
    // Clamped because a label may start past the end; the loop then backs up to the start of a
    // character, so the column count never splits one.
    std::size_t offset = std::min(label->start, source.size());
    while (offset > 0 && offset < source.size() && is_continuation(static_cast<unsigned char>(source[offset])))
        --offset;

    // Searching from offset - 1 keeps an offset that sits on a line break in the line it ends.
    // Offset 0 is handled apart, as 0 - 1 would wrap.
    const std::size_t before = source.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
    const std::size_t line_start = (offset == 0 || before == std::string_view::npos) ? 0 : before + 1;
    std::size_t line_end = source.find('\n', offset);
    if (line_end == std::string_view::npos)
        line_end = source.size();
    std::string_view line = source.substr(line_start, line_end - line_start);
    // Drops the \r of a CRLF line end from the excerpt.
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    const std::size_t line_number =
        1 + static_cast<std::size_t>(
                std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    const std::size_t c = base::count_scalar_values(source.substr(line_start, offset - line_start));
    syntax.position = Position{capped(line_number), capped(1 + c)};

    const std::size_t length = base::count_scalar_values(line);
    // Shows at most 120 characters, about 60 before the error, moved left near the line's end to
    // stay full. With 300 characters, column index 200 starts at min(140, 180) = 140 and index 290
    // at min(230, 180) = 180.
    const std::size_t from = std::min(c >= 60 ? c - 60 : 0, length >= 120 ? length - 120 : 0);
    const std::size_t begin = offset_of_char(line, from);
    const std::size_t end = begin + offset_of_char(line.substr(begin), 120);
    // The position counts from the start of the line, not of this trimmed excerpt.
    syntax.excerpt = std::string(base::trim_white_space(line.substr(begin, end - begin)));
    return syntax;
}

}  // namespace tavelin::ts
