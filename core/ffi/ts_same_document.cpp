// The one TypeScript-page function built so far: whether two addresses name
// the same document.

#include "ffi_generated.h"

#include "core/base/url.h"

namespace tavelin::ffi::impl {

bool ts_same_document(std::string a, std::string b)
{
    auto left = base::parse_url(a);
    auto right = base::parse_url(b);
    if (!left || !right)
        return false;
    left->fragment.reset();
    right->fragment.reset();
    return *left == *right;
}

}  // namespace tavelin::ffi::impl
