#pragma once
// Random values from the operating system's cryptographic generator (through
// OpenSSL). There is no fallback to a weaker source: if the generator fails the
// process aborts, since a guessable session secret is worse than no browser.
// Any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/secret.h"

namespace tavelin::base {

// Fills `out` with cryptographically strong random bytes.
void random_bytes(std::span<std::uint8_t> out);

// Returns a fresh secret of 64 lower-case hexadecimal digits drawn from 32
// random bytes; the intermediate bytes are wiped.
Secret random_hex_secret();

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Returns the 32 lower-case hexadecimal digits, without hyphens.
    std::string simple() const;
    // Returns the 8-4-4-4-12 form in lower case.
    std::string hyphenated() const;
    // Accepts the simple or the hyphenated form, in either case, and nothing
    // else (no braces, no "urn:uuid:", no surrounding space); none otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Returns a random UUID: version 4, variant 10xx.
Uuid uuid_v4();

}  // namespace tavelin::base
