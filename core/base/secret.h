#pragma once
// Secrets in memory: session secrets, credential values and anything else that
// must not outlive its use. The bytes are overwritten with zeros whenever their
// storage is released, and they can only be read through an explicit view(), so
// a secret is never printed, logged or copied by accident.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavelin::base {

// Returns true when `a` and `b` hold the same bytes. Different lengths give
// false at once (the length of a secret is not hidden); equal lengths are
// compared over every byte without an early exit, so the time taken does not
// depend on where the first difference lies. Any thread.
bool constant_time_equals(std::string_view a, std::string_view b);

// Overwrites `text.data()` over its whole capacity with zeros (also the bytes
// past size() that an earlier, longer value left behind), then clears it. The
// capacity is kept, so the zeroed buffer is what `text` still owns.
void wipe(std::string& text);

// Overwrites `bytes` with zeros in a way the compiler cannot elide.
void wipe(std::span<char> bytes);

// A standard allocator whose deallocate() wipes the block before freeing it, so
// a container that reallocates or dies leaves no copy of its contents behind.
// Stateless: all instances compare equal.
template <class T>
struct WipingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }

    void deallocate(T* p, std::size_t n) noexcept
    {
        wipe(std::span<char>(reinterpret_cast<char*>(p), n * sizeof(T)));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept
    {
        return true;
    }
};

// A byte buffer holding one secret. Its storage is wiped on every release: when
// the secret is cleared, replaced, moved from, destroyed, or outgrows its
// buffer. It cannot be copied implicitly (clone() says so at the call site) and
// has no stream operator or formatter. Not synchronised: one thread at a time.
class Secret {
public:
    Secret() = default;
    // Copies `bytes`. The caller still owns, and should wipe, the original.
    explicit Secret(std::string_view bytes);
    // Copies `source`, then wipes its whole capacity and clears it.
    static Secret take(std::string& source);

    // The moved-from secret is empty.
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    // An independent copy with its own wiped storage.
    Secret clone() const;

    // The bytes, valid until the secret is next changed or released. The only
    // way to read a secret: never log, print or put the result in an error.
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // Adds `bytes` at the end, for secrets that arrive in pieces (a child's
    // output, a socket). A buffer outgrown on the way is wiped before release.
    void append(std::string_view bytes);

    // Wipes the bytes and releases the storage; the secret is empty afterwards.
    void clear();

    // constant_time_equals(view(), other).
    bool equals(std::string_view other) const { return constant_time_equals(view(), other); }

private:
    std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace tavelin::base
