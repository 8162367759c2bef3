#pragma once
// The core's side of the value encoding: a reader over a buffer's bytes, a
// writer that builds them, and one Codec<T> per type (the generated records,
// enumerations and errors add theirs). Reading never trusts the bytes: every
// length is checked against what is left before anything is taken, and
// nothing is reserved for a count before its elements have been read. Any
// thread; a Reader or Writer belongs to one call.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/result.h"
#include "core/ffi/buffer.h"

namespace tavelin::ffi {

// The fatal error of a core task that called the user interface: an
// exception, so that it unwinds only the task that made the call. The tool
// service's blocking runner turns it into "the browser did not answer".
class CallbackFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A point in time: `seconds` since the epoch rounded toward the past, and
// `nanoseconds` (below 1,000,000,000) after that.
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Exact conversions; a time outside the system clock's range (about 1678 to
// 2261) fails with invalid_input.
[[nodiscard]] base::Result<std::chrono::system_clock::time_point> to_system_time(Timestamp t);
[[nodiscard]] Timestamp from_system_time(std::chrono::system_clock::time_point t);

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Takes `n` bytes, or fails without moving when fewer are left.
    [[nodiscard]] base::Result<std::span<const std::uint8_t>> take(std::size_t n);

    template <class Int>
    [[nodiscard]] base::Result<Int> read_int()
    {
        auto bytes = TRY(take(sizeof(Int)));
        std::make_unsigned_t<Int> value = 0;
        for (std::uint8_t b : bytes)
            value = static_cast<std::make_unsigned_t<Int>>((value << 8) | b);
        return static_cast<Int>(value);
    }

    // A signed 32-bit length or count; a negative one is unreadable.
    [[nodiscard]] base::Result<std::size_t> read_length();

    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Builds straight into the buffer the value crosses in, so lowering costs one
// allocation and no copy; bytes left behind on growth or at the end are wiped.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    template <class Int>
    void put_int(Int value)
    {
        auto v = static_cast<std::make_unsigned_t<Int>>(value);
        std::uint8_t* out = extend(sizeof(Int));
        for (std::size_t i = 0; i < sizeof(Int); ++i)
            out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(Int) - 1 - i)));
    }
    // A length or count as a signed 32-bit number; throws std::length_error
    // past 2,147,483,647 rather than cut it.
    void put_length(std::size_t n);
    void put_bytes(std::span<const std::uint8_t> bytes)
    {
        if (!bytes.empty())
            std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, len_}; }
    // Hands the bytes over as a core buffer (never null data); the writer is
    // then empty.
    [[nodiscard]] CoreBuffer take_buffer();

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

    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

template <class T>
struct Codec;

template <class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) struct Codec<Int> {
    static base::Result<Int> read(Reader& r) { return r.read_int<Int>(); }
    static void write(Writer& w, Int v) { w.put_int(v); }
};

template <>
struct Codec<bool> {
    static base::Result<bool> read(Reader& r);
    static void write(Writer& w, bool v) { w.put_int<std::uint8_t>(v ? 1 : 0); }
};

template <>
struct Codec<std::string> {
    static base::Result<std::string> read(Reader& r);
    static void write(Writer& w, const std::string& v);
};

template <>
struct Codec<std::vector<std::uint8_t>> {
    static base::Result<std::vector<std::uint8_t>> read(Reader& r);
    static void write(Writer& w, const std::vector<std::uint8_t>& v);
};

template <>
struct Codec<Timestamp> {
    static base::Result<Timestamp> read(Reader& r);
    static void write(Writer& w, const Timestamp& v);
};

template <class T>
struct Codec<std::optional<T>> {
    static base::Result<std::optional<T>> read(Reader& r)
    {
        auto tag = TRY(r.read_int<std::int8_t>());
        if (tag == 0)
            return std::optional<T>();
        if (tag != 1)
            return base::make_error(base::ErrorCode::invalid_input, "Invalid optional tag: " + std::to_string(tag));
        return std::optional<T>(TRY(Codec<T>::read(r)));
    }
    static void write(Writer& w, const std::optional<T>& v)
    {
        w.put_int<std::int8_t>(v ? 1 : 0);
        if (v)
            Codec<T>::write(w, *v);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static base::Result<std::vector<T>> read(Reader& r)
    {
        auto count = TRY(r.read_length());
        std::vector<T> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(TRY(Codec<T>::read(r)));
        return out;
    }
    static void write(Writer& w, const std::vector<T>& v)
    {
        w.put_length(v.size());
        for (const T& item : v)
            Codec<T>::write(w, item);
    }
};

// Reads the one value a whole buffer holds; bytes left over are unreadable.
template <class T>
[[nodiscard]] base::Result<T> read_whole(std::span<const std::uint8_t> bytes)
{
    Reader r(bytes);
    T value = TRY(Codec<T>::read(r));
    if (r.remaining() != 0)
        return base::make_error(base::ErrorCode::invalid_input,
                                std::to_string(r.remaining()) + " bytes left over after the value");
    return value;
}

// A text crossing on its own: the bytes alone, invalid UTF-8 repaired.
[[nodiscard]] std::string read_text(std::span<const std::uint8_t> bytes);

// A new buffer holding `value` serialised.
template <class T>
[[nodiscard]] CoreBuffer lower_value(const T& value)
{
    Writer w;
    Codec<T>::write(w, value);
    return w.take_buffer();
}

// A new buffer holding the text's bytes alone; throws std::length_error past
// what a 32-bit length can say.
[[nodiscard]] CoreBuffer lower_text(std::string_view text);

}  // namespace tavelin::ffi
