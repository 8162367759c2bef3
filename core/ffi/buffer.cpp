/*
 * Allocates, checks, wipes and frees the malloc memory behind buffers that cross the core
 * interface, and fills in call statuses. Owners empty themselves before passing a buffer on, which
 * keeps each one from being freed twice.
 */
#include "core/ffi/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/secret.h"

namespace tavelin::ffi {

bool is_malformed(const CoreBuffer& buffer)
{
    if (buffer.data == nullptr)
        return buffer.capacity != 0 || buffer.len != 0;
    return buffer.len > buffer.capacity;
}

CoreBuffer allocate_buffer(std::span<const std::uint8_t> bytes)
{
    // One byte at least, so that a buffer the core hands out never has null data.
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (data == nullptr)
        throw std::bad_alloc();
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    // Empty input keeps capacity 0 although one byte was allocated; release_buffer then wipes
    // nothing but still frees it.
    return CoreBuffer{bytes.size(), bytes.size(), data};
}

void release_buffer(CoreBuffer buffer)
{
    if (buffer.data == nullptr || is_malformed(buffer))
        return;
    // The whole capacity is wiped, as bytes past len may hold earlier content.
    base::wipe(std::span<char>(reinterpret_cast<char*>(buffer.data), buffer.capacity));
    std::free(buffer.data);
}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept
{
    // Without this check a self-move would free the buffer it should keep.
    if (this != &other) {
        reset();
        buffer_ = other.release();
    }
    return *this;
}

std::span<const std::uint8_t> OwnedBuffer::bytes() const
{
    if (buffer_.data == nullptr || malformed())
        return {};
    return {buffer_.data, buffer_.len};
}

CoreBuffer OwnedBuffer::release()
{
    CoreBuffer out = buffer_;
    buffer_ = CoreBuffer{0, 0, nullptr};
    return out;
}

void OwnedBuffer::reset()
{
    // release() clears the member first, so a second reset finds null.
    release_buffer(release());
}

namespace {

void set_status(CoreCallStatus* status, std::int8_t code, CoreBuffer error) noexcept
{
    status->code = code;
    status->errorBuf = error;
}

}  // namespace

void set_failure(CoreCallStatus* status, std::string_view message) noexcept
{
    try {
        set_status(status, 2, allocate_buffer({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}));
    } catch (...) {
        // With no memory for the message the failure cannot be reported, and noexcept rules out
        // throwing.
        std::fputs("tavelin: cannot allocate the message of a failed core call\n", stderr);
        std::abort();
    }
}

void set_declared_error(CoreCallStatus* status, CoreBuffer error) noexcept
{
    set_status(status, 1, error);
}

}  // namespace tavelin::ffi
