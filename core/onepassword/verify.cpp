#include "core/onepassword/verify.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "core/onepassword/onepassword.h"

namespace tavelin::onepassword {

namespace detail {

bool trusted_node(mode_t mode, uid_t uid, NodeRole role, uid_t owner_uid)
{
    if (uid != owner_uid || (mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    if (role == NodeRole::folder)
        return S_ISDIR(mode);
    return S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool is_gone(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

}  // namespace detail

OpResult<void> verify_installation(const std::string& path, unsigned owner_uid)
{
    // The path is resolved again on every check: a folder on it may have been
    // replaced by a link since the runner was made.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return tl::unexpected(detail::is_gone(errno) ? OpError::NotInstalled() : OpError::NotSigned());
    std::string node = real.get();
    struct stat info {};
    // lstat, so a link swapped in after realpath fails as not a regular file.
    if (::lstat(node.c_str(), &info) != 0)
        return tl::unexpected(detail::is_gone(errno) ? OpError::NotInstalled() : OpError::NotSigned());
    if (!detail::trusted_node(info.st_mode, info.st_uid, detail::NodeRole::program, owner_uid))
        return tl::unexpected(OpError::NotSigned());
    while (node != "/") {
        std::size_t slash = node.rfind('/');
        node.resize(slash == 0 ? 1 : slash);
        if (::lstat(node.c_str(), &info) != 0 ||
            !detail::trusted_node(info.st_mode, info.st_uid, detail::NodeRole::folder, owner_uid))
            return tl::unexpected(OpError::NotSigned());
    }
    return {};
}

}  // namespace tavelin::onepassword
