#pragma once
// The user interface's side of the core interface's rules, beneath the
// generated bindings: the bindings' own error, the reader and writer of the
// value encoding, UTF-8 repair, buffer release, the call routine and the
// callback handle maps. Qt-free and free of core code: the core is reached
// only through libtavelin_core.so's exports. Any thread.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavelin_ffi.h"

namespace tavelin::bindings {

// Stops the process with `message` on standard error: the orderly end of a
// broken contract.
[[noreturn]] void fatal(std::string_view message);

// The error the bindings raise themselves.
class BindingError : public std::exception {
public:
    enum class Case {
        bufferOverflow,
        incompleteData,
        unexpectedOptionalTag,
        unexpectedEnumCase,
        unexpectedCallStatusCode,
        unexpectedCallError,
        unexpectedStaleHandle,
        corePanic,
    };

    explicit BindingError(Case c, std::string panicMessage = {});

    [[nodiscard]] Case errorCase() const { return case_; }
    // The case's name, such as "incompleteData".
    [[nodiscard]] const char* caseName() const;
    // The description: a fixed text per case, the core's message for corePanic.
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string description_;
};

// Selects the constructor of an object class that has no core object.
struct NoHandle {};
// Selects the constructor that adopts a handle the core returned.
struct UnsafeFromHandle {};

// A point in time: `seconds` since the epoch rounded toward the past, and
// `nanoseconds` (below 1,000,000,000) after that.
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Valid UTF-8 unchanged; every ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string repairUtf8(std::string_view bytes);

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Throws bufferOverflow, without moving, when fewer than `n` are left.
    [[nodiscard]] std::span<const std::uint8_t> readBytes(std::size_t n);

    template <class Int>
    [[nodiscard]] Int readInt()
    {
        auto bytes = readBytes(sizeof(Int));
        std::make_unsigned_t<Int> value = 0;
        for (std::uint8_t b : bytes)
            value = static_cast<std::make_unsigned_t<Int>>((value << 8) | b);
        return static_cast<Int>(value);
    }

    // A signed 32-bit length or count; a negative one cannot be read on from.
    [[nodiscard]] std::size_t readLength();

    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Small values (an enumeration, a short record) are built on the stack; only
// a longer one takes the heap.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    template <class Int>
    void putInt(Int value)
    {
        auto v = static_cast<std::make_unsigned_t<Int>>(value);
        std::uint8_t* out = extend(sizeof(Int));
        for (std::size_t i = 0; i < sizeof(Int); ++i)
            out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(Int) - 1 - i)));
    }
    // Stops the process past 2,147,483,647 rather than cut the value.
    void putLength(std::size_t n);
    void putBytes(std::span<const std::uint8_t> bytes)
    {
        if (!bytes.empty())
            std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, len_}; }

private:
    std::uint8_t* extend(std::size_t n)
    {
        if (cap_ - len_ < n)
            grow(n);
        std::uint8_t* out = data_ + len_;
        len_ += n;
        return out;
    }
    void grow(std::size_t n);

    std::uint8_t inline_[128];
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* data_ = inline_;
    std::size_t len_ = 0;
    std::size_t cap_ = sizeof(inline_);
};

template <class T>
struct Codec;

template <class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) struct Codec<Int> {
    static Int read(Reader& r) { return r.readInt<Int>(); }
    static void write(Writer& w, Int v) { w.putInt(v); }
};

template <>
struct Codec<bool> {
    static bool read(Reader& r) { return r.readInt<std::uint8_t>() != 0; }
    static void write(Writer& w, bool v) { w.putInt<std::uint8_t>(v ? 1 : 0); }
};

template <>
struct Codec<std::string> {
    static std::string read(Reader& r);
    static void write(Writer& w, const std::string& v);
};

template <>
struct Codec<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> read(Reader& r);
    static void write(Writer& w, const std::vector<std::uint8_t>& v);
};

template <>
struct Codec<Timestamp> {
    static Timestamp read(Reader& r);
    static void write(Writer& w, const Timestamp& v);
};

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(Reader& r)
    {
        auto tag = r.readInt<std::int8_t>();
        if (tag == 0)
            return std::nullopt;
        if (tag != 1)
            throw BindingError(BindingError::Case::unexpectedOptionalTag);
        return Codec<T>::read(r);
    }
    static void write(Writer& w, const std::optional<T>& v)
    {
        w.putInt<std::int8_t>(v ? 1 : 0);
        if (v)
            Codec<T>::write(w, *v);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(Reader& r)
    {
        // No reserve: the count is outside input until its elements are read.
        auto count = r.readLength();
        std::vector<T> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(Codec<T>::read(r));
        return out;
    }
    static void write(Writer& w, const std::vector<T>& v)
    {
        w.putLength(v.size());
        for (const T& item : v)
            Codec<T>::write(w, item);
    }
};

// Hands a buffer back to the core; one with null data owns nothing and is
// not passed on. A refusal stops the process.
void releaseBuffer(CoreBuffer buffer);

// The bytes in use; none for null data.
[[nodiscard]] inline std::span<const std::uint8_t> bytesOf(const CoreBuffer& b)
{
    return b.data == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(b.data, b.len);
}

// Reads the one value a buffer holds and releases the buffer, also when the
// read fails; bytes left over are incompleteData.
template <class T>
[[nodiscard]] T liftBuffer(CoreBuffer buffer)
{
    struct Release {
        CoreBuffer b;
        ~Release() { releaseBuffer(b); }
    } release{buffer};
    Reader r(bytesOf(buffer));
    T value = Codec<T>::read(r);
    if (r.remaining() != 0)
        throw BindingError(BindingError::Case::incompleteData);
    return value;
}

// A text crossing on its own: the empty text for null data; released.
[[nodiscard]] std::string liftText(CoreBuffer buffer);

// A new core buffer holding a copy of `bytes`; a failure stops the process.
[[nodiscard]] CoreBuffer bufferFromBytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] CoreBuffer lowerText(std::string_view text);

template <class T>
[[nodiscard]] CoreBuffer lowerValue(const T& value)
{
    Writer w;
    Codec<T>::write(w, value);
    return bufferFromBytes(w.bytes());
}

// Lifts a declared error from a status-1 buffer and throws it.
using ErrorLifter = void (*)(CoreBuffer);

template <class E>
[[noreturn]] void liftAndThrow(CoreBuffer buffer)
{
    throw liftBuffer<E>(buffer);
}

// Runs the load-time check once per process (later calls only read its
// outcome) and stops the process when it failed.
void ensureTavelinFfiInitialized();

// Turns a call's status into its outcome: nothing for 0; the declared error,
// unexpectedCallError, corePanic or unexpectedCallStatusCode thrown; a stop
// for 3.
void checkCallStatus(CoreCallStatus& status, ErrorLifter lifter);

// The call routine: the load check, a fresh status, the export, the status.
template <class F>
auto makeCoreCall(F&& call, ErrorLifter lifter) -> std::invoke_result_t<F, CoreCallStatus*>
{
    ensureTavelinFfiInitialized();
    CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
    if constexpr (std::is_void_v<std::invoke_result_t<F, CoreCallStatus*>>) {
        call(&status);
        checkCallStatus(status, lifter);
    } else {
        auto result = call(&status);
        checkCallStatus(status, lifter);
        return result;
    }
}

// Runs a call that declares no error; whatever it raises stops the process
// with `what` and the error's description.
template <class F>
auto callOrStop(const char* what, F&& f) -> std::invoke_result_t<F>
{
    try {
        return f();
    } catch (const std::exception& e) {
        fatal(std::string(what) + " failed: " + e.what());
    } catch (...) {
        fatal(std::string(what) + " failed");
    }
}

// A table entry's argument buffer: handed back to the core exactly once,
// after it has been read or when the entry ends without reading it.
class ArgumentBuffer {
public:
    explicit ArgumentBuffer(CoreBuffer buffer) : buffer_(buffer) {}
    ArgumentBuffer(const ArgumentBuffer&) = delete;
    ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
    ~ArgumentBuffer() { release(); }

    [[nodiscard]] std::string text() { return liftText(take()); }
    template <class T>
    [[nodiscard]] T value()
    {
        return liftBuffer<T>(take());
    }

private:
    CoreBuffer take() { return std::exchange(buffer_, CoreBuffer{0, 0, nullptr}); }
    void release() { releaseBuffer(take()); }

    CoreBuffer buffer_;
};

// A table entry's outcomes: code 1 with the lowered declared error; code 2
// with the description of anything else (a BindingError's case name).
void setEntryError(CoreCallStatus* status, CoreBuffer error);
void setEntryFailure(CoreCallStatus* status, std::exception_ptr error);

// The handles the user interface mints for its objects of one callback
// interface: odd, from 1 in steps of 2. The lock is held for one operation
// only, never across a call into an object or the core.
template <class T>
class CallbackHandleMap {
public:
    std::uint64_t insert(std::shared_ptr<T> object)
    {
        std::lock_guard lock(mutex_);
        return insertLocked(std::move(object));
    }

    // The object under `handle`; unexpectedStaleHandle when there is none.
    [[nodiscard]] std::shared_ptr<T> get(std::uint64_t handle)
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(handle);
        if (it == map_.end())
            throw BindingError(BindingError::Case::unexpectedStaleHandle);
        return it->second;
    }

    // A new handle for the same object; unexpectedStaleHandle when absent.
    [[nodiscard]] std::uint64_t clone(std::uint64_t handle)
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(handle);
        if (it == map_.end())
            throw BindingError(BindingError::Case::unexpectedStaleHandle);
        return insertLocked(it->second);
    }

    // Takes the entry out; unexpectedStaleHandle when absent.
    std::shared_ptr<T> remove(std::uint64_t handle)
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(handle);
        if (it == map_.end())
            throw BindingError(BindingError::Case::unexpectedStaleHandle);
        auto object = std::move(it->second);
        map_.erase(it);
        return object;
    }

    // The free entry: an unknown handle is one line on standard output. The
    // object ends outside the lock, when nothing else holds it.
    void freeEntry(const char* interface, std::uint64_t handle) noexcept
    {
        std::shared_ptr<T> object;
        {
            std::lock_guard lock(mutex_);
            auto it = map_.find(handle);
            if (it != map_.end()) {
                object = std::move(it->second);
                map_.erase(it);
            }
        }
        if (!object) {
            std::printf("%s: handle %llu was missing at free\n", interface, static_cast<unsigned long long>(handle));
            std::fflush(stdout);
        }
    }

    // The clone entry: an unknown handle stops the process.
    std::uint64_t cloneEntry(const char* interface, std::uint64_t handle) noexcept
    {
        try {
            return clone(handle);
        } catch (const BindingError&) {
            fatal(std::string(interface) + ": handle " + std::to_string(handle) + " was missing at clone");
        }
    }

    [[nodiscard]] std::size_t size()
    {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    std::uint64_t insertLocked(std::shared_ptr<T> object)
    {
        if (currentHandle_ >= UINT64_MAX - 1)
            fatal("callback handle counter exhausted");
        std::uint64_t handle = currentHandle_;
        currentHandle_ += 2;
        map_.emplace(handle, std::move(object));
        return handle;
    }

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<T>> map_;
    std::uint64_t currentHandle_ = 1;
};

// Hashing for the generated records' defaulted hashes.
[[nodiscard]] inline std::size_t hashCombine(std::size_t seed, std::size_t value)
{
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) [[nodiscard]] std::size_t hashValue(T v)
{
    return std::hash<T>()(v);
}
[[nodiscard]] inline std::size_t hashValue(const std::string& v)
{
    return std::hash<std::string>()(v);
}
[[nodiscard]] inline std::size_t hashValue(const Timestamp& v)
{
    return hashCombine(std::hash<std::int64_t>()(v.seconds), v.nanoseconds);
}
template <class T>
[[nodiscard]] std::size_t hashValue(const std::optional<T>& v);
template <class T>
[[nodiscard]] std::size_t hashValue(const std::vector<T>& v)
{
    std::size_t h = v.size();
    for (const auto& item : v)
        h = hashCombine(h, hashValue(item));
    return h;
}
template <class T>
std::size_t hashValue(const std::optional<T>& v)
{
    return v ? hashCombine(1, hashValue(*v)) : 0;
}

// The debug rendering of an error's field.
[[nodiscard]] std::string describeField(const std::string& v);
[[nodiscard]] inline std::string describeField(std::uint64_t v)
{
    return std::to_string(v);
}

// Where tests put scripted exports; only before the first call.
struct CoreExports;
void replaceCoreExportsForTesting(const CoreExports& exports);

}  // namespace tavelin::bindings
