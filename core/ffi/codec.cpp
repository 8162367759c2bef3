/*
 * Converts values to and from the bytes of the core interface. Reader hands out bounds-checked
 * slices of a received buffer, Writer collects output in a growing buffer, and the codecs build on
 * these two. Unreadable input comes back as an error, a value too long to write throws, and a time
 * outside the writable range aborts.
 */
#include "core/ffi/codec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/text.h"

namespace tavelin::ffi {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// Lengths travel as signed 32-bit integers, which caps them at 2147483647.
constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max();

base::Error unreadable(std::string message)
{
    return base::Error{base::ErrorCode::invalid_input, std::move(message)};
}

// The length of the ASCII run `bytes` starts with, eight bytes at a time:
// DevTools answers are mostly ASCII and can be megabytes long.
std::size_t ascii_prefix(std::string_view bytes)
{
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // The mask picks the top bit of each byte, set only outside ASCII. With 10 ASCII bytes
        // before an accented letter, the first word passes and the byte loop below stops at 10.
        if (word & 0x8080808080808080ULL)
            break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

// Invalid UTF-8 is repaired, not refused, so a string never fails to read because of its content.
std::string text_of(std::span<const std::uint8_t> bytes)
{
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The rest after an ASCII run starts on a character boundary.
    return base::is_valid_utf8(view.substr(ascii_prefix(view))) ? std::string(view) : base::repair_utf8(view);
}

}  // namespace

base::Result<std::chrono::system_clock::time_point> to_system_time(Timestamp t)
{
    using namespace std::chrono;
    using Rep = system_clock::duration::rep;
    constexpr Rep per_second = duration_cast<system_clock::duration>(seconds(1)).count();
    Rep ticks = 0;
    // Both steps are checked, since either can overflow. Nanoseconds always count forward: (-2,
    // 500000000) is 1.5 s before the epoch.
    if (__builtin_mul_overflow(static_cast<Rep>(t.seconds), per_second, &ticks) ||
        __builtin_add_overflow(
            ticks, static_cast<Rep>(duration_cast<system_clock::duration>(nanoseconds(t.nanoseconds)).count()), &ticks))
        return tl::unexpected(unreadable("the time lies outside the system clock's range"));
    return system_clock::time_point(system_clock::duration(ticks));
}

Timestamp from_system_time(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    auto since = duration_cast<nanoseconds>(t.time_since_epoch());
    // Rounding down keeps the rest from going negative: -1.5 s gives -2 and 500000000, where
    // truncation would leave -0.5 s for an unsigned field.
    auto whole = floor<seconds>(since);
    return Timestamp{whole.count(), static_cast<std::uint32_t>((since - whole).count())};
}

base::Result<std::span<const std::uint8_t>> Reader::take(std::size_t n)
{
    // Comparing with what remains avoids a sum that could overflow. A failed take leaves the
    // offset alone; a good one returns a view that is valid only as long as the buffer.
    if (n > remaining())
        return tl::unexpected(unreadable("the buffer ends inside a value"));
    auto out = bytes_.subspan(offset_, n);
    offset_ += n;
    return out;
}

base::Result<std::size_t> Reader::read_length()
{
    auto n = TRY(read_int<std::int32_t>());
    if (n < 0)
        return tl::unexpected(unreadable("Invalid length: " + std::to_string(n)));
    return static_cast<std::size_t>(n);
}

Writer::~Writer()
{
    release_buffer(CoreBuffer{cap_, len_, data_});
}

void Writer::grow(std::size_t n)
{
    // Keeps the additions and the doubling below from overflowing. With 64 bytes full, 10 more
    // give a capacity of 128, and 200 more give 264.
    if (n > std::numeric_limits<std::size_t>::max() / 4 - len_)
        throw std::length_error("a value is too long for the core interface");
    // Most values are small: one allocation covers them.
    std::size_t capacity = std::max({std::size_t{64}, 2 * cap_, len_ + n});
    auto* data = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (data == nullptr)
        throw std::bad_alloc();
    if (len_ != 0)
        std::memcpy(data, data_, len_);
    // The old block is wiped before it is freed, which realloc would not do when it moves the
    // data.
    release_buffer(CoreBuffer{cap_, len_, data_});
    data_ = data;
    cap_ = capacity;
}

CoreBuffer Writer::take_buffer()
{
    if (data_ == nullptr)
        return allocate_buffer({});
    CoreBuffer out{cap_, len_, data_};
    // Ownership has moved to the caller, so the destructor must find nothing to free.
    data_ = nullptr;
    len_ = cap_ = 0;
    return out;
}

void Writer::put_length(std::size_t n)
{
    if (n > kMaxLength)
        throw std::length_error("a value is too long for the core interface");
    put_int<std::int32_t>(static_cast<std::int32_t>(n));
}

base::Result<bool> Codec<bool>::read(Reader& r)
{
    auto b = TRY(r.read_int<std::uint8_t>());
    if (b > 1)
        return tl::unexpected(unreadable("Invalid bool value: " + std::to_string(b)));
    return b == 1;
}

base::Result<std::string> Codec<std::string>::read(Reader& r)
{
    auto n = TRY(r.read_length());
    return text_of(TRY(r.take(n)));
}

void Codec<std::string>::write(Writer& w, const std::string& v)
{
    w.put_length(v.size());
    w.put_bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

base::Result<std::vector<std::uint8_t>> Codec<std::vector<std::uint8_t>>::read(Reader& r)
{
    auto n = TRY(r.read_length());
    auto bytes = TRY(r.take(n));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void Codec<std::vector<std::uint8_t>>::write(Writer& w, const std::vector<std::uint8_t>& v)
{
    w.put_length(v.size());
    w.put_bytes(v);
}

// On the wire the nanoseconds count away from the epoch: (-1, 500000000) is
// 1.5 s before it. A time between -1 s and the epoch has no such form with a
// whole part of 0 (that would read back after the epoch), so it is written as
// (-1, 0).
base::Result<Timestamp> Codec<Timestamp>::read(Reader& r)
{
    auto s = TRY(r.read_int<std::int64_t>());
    auto ns = TRY(r.read_int<std::uint32_t>());
    if (ns >= kNanosPerSecond)
        return tl::unexpected(unreadable("Invalid timestamp nanoseconds: " + std::to_string(ns)));
    if (s >= 0 || ns == 0)
        return Timestamp{s, ns};
    if (s == std::numeric_limits<std::int64_t>::min())
        return tl::unexpected(unreadable("the time lies outside the supported range"));
    // The wire's (-1, 500000000) becomes (-2, 500000000): the same instant, with the nanoseconds
    // counting forward. The check above keeps the subtraction from overflowing.
    return Timestamp{s - 1, kNanosPerSecond - ns};
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& v)
{
    if (v.seconds >= 0 || v.nanoseconds == 0) {
        if (v.seconds == std::numeric_limits<std::int64_t>::min()) {
            std::fputs("tavelin: the time exceeds the range the core interface supports\n", stderr);
            std::abort();
        }
        w.put_int(v.seconds);
        w.put_int(v.nanoseconds);
        return;
    }
    // Adding 1 before negating keeps even the smallest value in range. (-2, 500000000) gives 1
    // here and is written as (-1, 500000000).
    std::int64_t whole = -(v.seconds + 1);
    // For example, a quarter second before the epoch, (-1, 750000000), ends up here and reads back
    // as a full second before it.
    if (whole == 0) {
        w.put_int<std::int64_t>(-1);
        w.put_int<std::uint32_t>(0);
        return;
    }
    w.put_int<std::int64_t>(-whole);
    w.put_int<std::uint32_t>(kNanosPerSecond - v.nanoseconds);
}

std::string read_text(std::span<const std::uint8_t> bytes)
{
    return text_of(bytes);
}

CoreBuffer lower_text(std::string_view text)
{
    if (text.size() > kMaxLength)
        throw std::length_error("a text is too long for the core interface");
    // The bytes go out without a length in front, unlike a string inside a larger value; the
    // buffer's len carries it.
    return allocate_buffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace tavelin::ffi
