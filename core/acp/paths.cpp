#include "core/acp/paths.h"

#include <string_view>

namespace tavelin::acp::detail {

namespace {

// The next component of `rest` that is neither empty nor ".", consumed from it;
// empty at the end.
std::string_view next_component(std::string_view& rest)
{
    while (!rest.empty()) {
        std::string_view::size_type slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!component.empty() && component != ".")
            return component;
    }
    return {};
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::string_view left = a.native();
    std::string_view right = b.native();
    if (left.starts_with('/') != right.starts_with('/'))
        return false;
    for (;;) {
        std::string_view x = next_component(left);
        std::string_view y = next_component(right);
        if (x != y)
            return false;
        if (x.empty())
            return true;
    }
}

}  // namespace tavelin::acp::detail
