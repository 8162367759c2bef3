/*
 * Scans line by line and copies out the first with text in it; an invalid byte anywhere, even
 * after that line, gives none.
 */
#include "core/acp/version_line.h"

#include "core/base/text.h"

namespace tavelin::acp::detail {

std::optional<std::string> version_line(std::string_view output)
{
    if (!base::is_valid_utf8(output))
        return std::nullopt;
    while (!output.empty()) {
        std::string_view::size_type end = output.find('\n');
        // Without a further newline, substr takes the rest.
        std::string_view line = base::trim_white_space(output.substr(0, end));
        if (!line.empty())
            return std::string(line);
        if (end == std::string_view::npos)
            break;
        output.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace tavelin::acp::detail
