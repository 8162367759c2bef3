#pragma once
// Internal: the installation check that stands in for a code signature. A
// program and the folders above it that only their owner can change cannot
// have been swapped by anyone but that owner (root for a system package).

#include <sys/types.h>

namespace tavelin::onepassword::detail {

enum class NodeRole { program, folder };

// Returns whether one node on the path passes: owned by `owner_uid`, not
// writable by group or others, and a regular file with an execute bit
// (program) or a directory (folder). `mode` and `uid` are as stat reports them.
[[nodiscard]] bool trusted_node(mode_t mode, uid_t uid, NodeRole role, uid_t owner_uid);

// Whether an errno says a node on the path is not there: no program installed.
[[nodiscard]] bool is_gone(int error);

}  // namespace tavelin::onepassword::detail
