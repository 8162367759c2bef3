#pragma once
// The core's side of the buffers that cross the core interface: allocation,
// release (always wiped first: DevTools parameters may hold a password) and
// the owner that makes every buffer an export receives released exactly once.
// Any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "tavelin_ffi.h"

namespace tavelin::ffi {

// A buffer that breaks the rules: len above capacity, or a null data pointer
// with a non-zero capacity or len.
[[nodiscard]] bool is_malformed(const CoreBuffer& buffer);

// Returns a new buffer holding a copy of `bytes`; never a null data pointer.
// Throws std::bad_alloc when the memory cannot be had.
[[nodiscard]] CoreBuffer allocate_buffer(std::span<const std::uint8_t> bytes);

// Wipes and frees a well-formed buffer; a null one owns nothing.
void release_buffer(CoreBuffer buffer);

// Takes over one buffer and releases it when it goes, unless released to
// someone else first. A malformed buffer is never freed: nobody can tell
// what it owns.
class OwnedBuffer {
public:
    OwnedBuffer() = default;
    explicit OwnedBuffer(CoreBuffer buffer) : buffer_(buffer) {}
    OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(other.release()) {}
    OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;
    ~OwnedBuffer() { reset(); }

    [[nodiscard]] bool malformed() const { return is_malformed(buffer_); }
    // The bytes in use; empty for a null or malformed buffer.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    // Gives the buffer away; this owner then holds nothing.
    [[nodiscard]] CoreBuffer release();
    void reset();

private:
    CoreBuffer buffer_{0, 0, nullptr};
};

// A status with code 0 and the empty error buffer, as every call starts.
[[nodiscard]] inline CoreCallStatus empty_status()
{
    return CoreCallStatus{0, CoreBuffer{0, 0, nullptr}};
}

// Code 2 with `message` as UTF-8 bytes in the error buffer.
void set_failure(CoreCallStatus* status, std::string_view message) noexcept;

// Code 1 with the serialised error in the error buffer.
void set_declared_error(CoreCallStatus* status, CoreBuffer error) noexcept;

}  // namespace tavelin::ffi
