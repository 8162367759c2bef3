/*
 * Turns raw chunks into single lines and keeps the newest one with something to show. feed()
 * gathers a line in partial_ across calls, and keep() cleans it and stores it in last_.
 */
#include "core/acp/last_line.h"

#include "core/base/text.h"

namespace tavelin::acp::detail {

namespace {

constexpr std::size_t collected_bytes = 4096;

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

void LastLine::feed(std::string_view chunk)
{
    for (std::string_view::size_type end; (end = chunk.find('\n')) != std::string_view::npos;) {
        // partial_ never grows past the limit, so the subtraction cannot wrap; with 4090 bytes
        // held, only 6 more are taken.
        if (partial_.size() < collected_bytes)
            partial_.append(chunk.substr(0, std::min(end, collected_bytes - partial_.size())));
        keep(partial_);
        partial_.clear();
        chunk.remove_prefix(end + 1);
    }
    if (partial_.size() < collected_bytes)
        partial_.append(chunk.substr(0, collected_bytes - partial_.size()));
}

void LastLine::finish()
{
    keep(partial_);
    partial_.clear();
}

void LastLine::keep(std::string_view line)
{
    std::string shown;
    const std::u32string text = base::decode_utf8(base::repair_utf8(line));
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A terminal's colour or cursor sequence goes whole, not just its escape.
        if (text[i] == U'\x1b' && i + 1 < text.size() && text[i + 1] == U'[') {
            // Stops on the final byte, which the outer ++i then skips; an unfinished sequence
            // takes the rest of the line.
            for (i += 2; i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e); ++i) {}
            continue;
        }
        if (!is_control(text[i]))
            base::append_utf8(shown, text[i]);
    }
    const std::string_view trimmed = base::trim_white_space(shown);
    // A blank line leaves last_ alone. The cut can expose white space at the end, hence the second
    // trim.
    if (!trimmed.empty())
        last_ = std::string(base::trim_white_space(base::truncate_utf8(trimmed, max_bytes)));
}

}  // namespace tavelin::acp::detail
