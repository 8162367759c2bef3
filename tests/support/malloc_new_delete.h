#pragma once
// Replaces the global operator new and delete of the one binary that includes
// this header with versions that go through malloc and free and hand every
// block to `tavelin::test::before_free` just before it is freed, so that a
// test can look at a block's bytes at the moment it is given back: the only
// moment at which a wiped and an unwiped buffer can be told apart without
// reading freed memory. The including file defines before_free. Include it in
// one source file of a test binary, never in a library.

#include <cstdlib>
#include <new>

namespace tavelin::test {

// Called with every non-null block operator delete is about to free, on the
// freeing thread.
void before_free(void* block) noexcept;

namespace malloc_new_delete {

inline void* allocate_or_throw(std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

inline void release(void* block) noexcept
{
    if (block != nullptr)
        before_free(block);
    std::free(block);
}

}  // namespace malloc_new_delete
}  // namespace tavelin::test

void* operator new(std::size_t size)
{
    return tavelin::test::malloc_new_delete::allocate_or_throw(size);
}
void* operator new[](std::size_t size)
{
    return tavelin::test::malloc_new_delete::allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept
{
    tavelin::test::malloc_new_delete::release(block);
}
void operator delete[](void* block) noexcept
{
    tavelin::test::malloc_new_delete::release(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    tavelin::test::malloc_new_delete::release(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    tavelin::test::malloc_new_delete::release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    tavelin::test::malloc_new_delete::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    tavelin::test::malloc_new_delete::release(block);
}
