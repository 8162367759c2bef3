// The buffer operations and the contract version of the core interface.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/ffi/buffer.h"
#include "core/ffi/thunk.h"
#include "ffi_generated.h"

namespace ffi = tavelin::ffi;

extern "C" TAVELIN_FFI_EXPORT uint32_t ffi_tavelin_ffi_contract_version(void)
{
    return ffi::kContractVersion;
}

extern "C" TAVELIN_FFI_EXPORT CoreBuffer ffi_tavelin_ffi_corebuffer_from_bytes(BorrowedBytes bytes,
                                                                               CoreCallStatus* status)
{
    return ffi::guard<CoreBuffer>(status, [&] {
        // The length is signed, so it is checked before the cast below, which would turn -1 into
        // the largest size_t. Null data is accepted only with length 0.
        if (bytes.len < 0)
            throw std::invalid_argument("bytes: a negative length");
        if (bytes.data == nullptr && bytes.len != 0)
            throw std::invalid_argument("bytes: no data for a non-zero length");
        return ffi::allocate_buffer({bytes.data, static_cast<std::size_t>(bytes.len)});
    });
}

extern "C" TAVELIN_FFI_EXPORT void ffi_tavelin_ffi_corebuffer_free(CoreBuffer buffer, CoreCallStatus* status)
{
    // The rules are checked before the memory is touched: a refused buffer is reported through the
    // status and not freed.
    if (ffi::is_malformed(buffer)) {
        ffi::set_failure(status, "buffer: refused to free a buffer that breaks the buffer rules");
        return;
    }
    ffi::release_buffer(buffer);
}

extern "C" TAVELIN_FFI_EXPORT CoreBuffer ffi_tavelin_ffi_corebuffer_alloc(uint64_t size, CoreCallStatus* status)
{
    return ffi::guard<CoreBuffer>(status, [&] {
        if (size > std::numeric_limits<std::size_t>::max() - 1)
            throw std::bad_alloc();
        // The whole size is reported as length, so the bytes must be readable at once, hence
        // calloc and its zeroes. Size 0 still takes one byte, which keeps the data pointer
        // non-null.
        auto* data = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
        if (data == nullptr)
            throw std::bad_alloc();
        return CoreBuffer{size, size, data};
    });
}

extern "C" TAVELIN_FFI_EXPORT CoreBuffer ffi_tavelin_ffi_corebuffer_reserve(CoreBuffer buffer, uint64_t additional,
                                                                            CoreCallStatus* status)
{
    if (ffi::is_malformed(buffer)) {
        ffi::set_failure(status, "buffer: refused to grow a buffer that breaks the buffer rules");
        return CoreBuffer{0, 0, nullptr};
    }
    // With capacity 64 and length 40, 24 more bytes fit and the same buffer goes back; 25 do not.
    // A buffer with null data goes on to the allocation even when nothing more is asked for.
    if (buffer.data != nullptr && buffer.capacity - buffer.len >= additional)
        return buffer;
    // The old buffer is consumed: copied into the grown one, or lost with a
    // failure the caller cannot recover from anyway.
    ffi::OwnedBuffer old(buffer);
    return ffi::guard<CoreBuffer>(status, [&] {
        // The new capacity is exactly length plus `additional`, 65 in that example, with no spare
        // room. Both the 64-bit sum and its fit in size_t are checked before malloc sees it.
        std::uint64_t capacity = 0;
        if (__builtin_add_overflow(buffer.len, additional, &capacity) ||
            capacity >= std::numeric_limits<std::size_t>::max())
            throw std::bad_alloc();
        auto* data = static_cast<std::uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity));
        if (data == nullptr)
            throw std::bad_alloc();
        // An empty buffer may have null data, which must not reach memcpy.
        if (buffer.len != 0)
            std::memcpy(data, buffer.data, buffer.len);
        return CoreBuffer{capacity, buffer.len, data};
    });
}
