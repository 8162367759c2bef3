#pragma once
// Base64 with the standard alphabet and padding, as data: URLs, DevTools and
// signature files carry it. Plain functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::base {

// The 64 digits in value order (also the digits of source maps' VLQs).
inline constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The base64 of `bytes`, padded with "=" to a multiple of four digits.
std::string base64(std::string_view bytes);
// The same written after what `out` holds.
void append_base64(std::string& out, std::string_view bytes);

// The bytes of padded base64 text, white space around it ignored; none for any
// other digit, a length that is not a multiple of four, or bits after the end
// that are not zero (so each text has one meaning).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tavelin::base
