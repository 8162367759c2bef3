#pragma once
// Internal: paths compared the way the file system reads them.

#include <filesystem>

namespace tavelin::acp::detail {

// True when `a` and `b` name the same path component by component: doubled
// separators, a trailing separator and "." components make no difference;
// ".." components count, since they depend on links. Whether each is absolute
// counts too. Pure; any thread.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tavelin::acp::detail
