/*
 * Draws bytes from the kernel and shapes them into hexadecimal secrets and UUIDs. random_bytes is
 * the single source for both, and it either fills the whole span or ends the process, so its
 * callers have no error to check. Uuid keeps 16 raw bytes; its text forms are produced and parsed
 * here.
 */
#include "core/base/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

#include "core/base/text.h"

namespace tavelin::base {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Writes the high half of each byte first, so 0x4f becomes "4f".
void append_hex(std::string& out, std::span<const std::uint8_t> bytes)
{
    for (const std::uint8_t byte : bytes) {
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0F]);
    }
}

}  // namespace

// The kernel's generator, not OpenSSL's: OpenSSL keeps a generator per
// thread, which a worker still running when the process exits leaves behind.
void random_bytes(std::span<std::uint8_t> out)
{
    // getrandom may deliver fewer bytes than asked, so each pass moves the span past those
    // received until none are left. An empty span makes no call.
    while (!out.empty()) {
        const ssize_t got = getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fputs("tavelin: the system's random number generator failed\n", stderr);
            std::abort();
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

Secret random_hex_secret()
{
    std::array<std::uint8_t, 32> bytes;
    random_bytes(bytes);
    std::array<char, 64> digits;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        digits[2 * i] = hex_digits[bytes[i] >> 4];
        digits[2 * i + 1] = hex_digits[bytes[i] & 0x0F];
    }
    Secret secret(std::string_view(digits.data(), digits.size()));
    // The wipes come after the Secret is built, since it is made from digits. Both buffers hold
    // the secret, one raw and one as text.
    wipe(std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
    wipe(digits);
    return secret;
}

std::string Uuid::simple() const
{
    std::string out;
    out.reserve(32);
    append_hex(out, bytes);
    return out;
}

// Groups of 4, 2, 2, 2 and 6 bytes give 32 digits, and 4 hyphens bring the length to 36.
std::string Uuid::hyphenated() const
{
    const std::span<const std::uint8_t> all(bytes);
    std::string out;
    out.reserve(36);
    append_hex(out, all.subspan(0, 4));
    out.push_back('-');
    append_hex(out, all.subspan(4, 2));
    out.push_back('-');
    append_hex(out, all.subspan(6, 2));
    out.push_back('-');
    append_hex(out, all.subspan(8, 2));
    out.push_back('-');
    append_hex(out, all.subspan(10, 6));
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    // The length alone selects the form, and it also keeps the loop in bounds: 16 pairs of digits,
    // plus 4 hyphens in the long form, use up exactly 32 or 36 characters.
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32)
        return std::nullopt;
    Uuid uuid;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        // The hyphens stand before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23.
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (text[pos] != '-')
                return std::nullopt;
            ++pos;
        }
        const int high = hex_digit_value(text[pos]);
        const int low = hex_digit_value(text[pos + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        pos += 2;
    }
    return uuid;
}

Uuid uuid_v4()
{
    Uuid uuid;
    random_bytes(uuid.bytes);
    // Overwrites 6 of the 128 random bits: in byte 6 the high half becomes 4, so 0xE7 turns into
    // 0x47, and in byte 8 the top two bits become 10, so 0xC5 turns into 0x85.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

}  // namespace tavelin::base
