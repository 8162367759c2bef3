/*
 * Each byte is two digits, high half first, in both directions, and to_hex writes lower case, so
 * lower-case golden text survives a round trip unchanged.
 */
#pragma once
// Hex text to bytes and back, for the golden-bytes tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    // Setting bit 0x20 folds upper case to lower, so 'C' and 'c' both give 12. The input must hold
    // hex digits only.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace tavelin::test
