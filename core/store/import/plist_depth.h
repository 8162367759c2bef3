#pragma once
// A bound on the nesting of a property list, checked on its bytes before
// libplist decodes them: libplist's readers and its free recurse once per
// level, so a file nested deeply enough overflows the stack.
//
// Threads: pure functions, callable from any thread.

#include <cstddef>
#include <string_view>

#include "core/base/result.h"

namespace tavelin::store::import::safari {

// Fails (invalid_input) with "property list nested deeper than {limit}
// levels" when an array or dictionary lies more than `limit` containers
// deep. The compact encoding ("bplist00") is walked through its object
// table; its references must stay inside the file and form no cycle, or it
// fails with "not a valid binary property list". XML is scanned for its
// array and dict tags, outside comments, CDATA sections and declarations;
// the count errs on the deep side, never the shallow one.
[[nodiscard]] base::Result<void> check_plist_depth(std::string_view bytes, std::size_t limit);

}  // namespace tavelin::store::import::safari
