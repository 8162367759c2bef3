#pragma once
// How the interface's objects (the core entry, its chats, the features'
// services) hold and guard their runtime. In the lower layer, which the
// services link.

#include <memory>

#include "core/base/runtime.h"

namespace tavelin::ffi {

// Aborts with a message naming `operation` when called on a runtime thread:
// the blocking calls would otherwise deadlock waiting on their own runtime.
void check_off_runtime(const char* operation);

// The runtime shared by the core and its chats. Whoever lets go of it last,
// on whatever thread (a runtime thread included), it is shut down and
// destroyed on a thread of its own, without waiting.
[[nodiscard]] std::shared_ptr<base::Runtime> share_runtime(std::unique_ptr<base::Runtime> runtime);

}  // namespace tavelin::ffi
