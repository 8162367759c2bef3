/*
 * Counts the references to core objects and turns the numeric handles that cross the interface
 * back into object pointers.
 */
#include "core/ffi/object.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tavelin::ffi {

void Object::retain() const
{
    // `fetch_add` returns the old count, so the largest value means it has just wrapped to 0.
    if (references_.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::uint64_t>::max()) {
        std::fputs("tavelin: a core object's reference count overflowed\n", stderr);
        std::abort();
    }
}

void Object::release() const
{
    // An old count of 1 was the last reference; acquire-release ordering makes other threads'
    // earlier writes visible before the delete.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

Object* object_of(std::uint64_t handle)
{
    // A handle is the object's address, which is even; zero and odd numbers name no object.
    if (handle == 0 || handle % 2 != 0)
        return nullptr;
    return reinterpret_cast<Object*>(static_cast<std::uintptr_t>(handle));
}

HandleArg::~HandleArg()
{
    if (auto* object = object_of(handle_))
        object->release();
}

}  // namespace tavelin::ffi
