#pragma once
// UTF-8 and Unicode helpers. Text from pages, agents and child processes is
// untrusted bytes: these functions accept any byte sequence and never fail.
// Invalid UTF-8 is read as the WHATWG decoder reads it: every maximal subpart
// of an ill-formed sequence counts as one U+FFFD. All functions are pure and
// may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavelin::base {

// Returns `bytes` with every maximal invalid subpart replaced by U+FFFD; valid
// input comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// Returns true when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// Returns the scalar values of `bytes`, invalid subparts as U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`; a surrogate or a value above U+10FFFF
// is appended as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Returns the number of Unicode scalar values in `utf8`, each invalid subpart
// counting as one (the count of repair_utf8(utf8)).
std::size_t count_scalar_values(std::string_view utf8);

// Returns true for characters with the Unicode White_Space property (which
// U+200B ZERO WIDTH SPACE does not have).
bool is_white_space(char32_t c);

// Returns true for letters of any script (the Alphabetic property) and numeric
// characters of any kind (general categories Nd, Nl and No, so "²" and "Ⅻ").
bool is_alphanumeric(char32_t c);

// Returns `utf8` without the White_Space characters at either end. Invalid
// bytes are not white space and stay.
std::string_view trim_white_space(std::string_view utf8);

// Whether every byte of `text` is below 0x80. Eight bytes at a time: the
// address field's filter asks it of every page it reads.
bool is_ascii(std::string_view text);

// Returns `text` with A-Z mapped to a-z; every other byte is kept as it is.
std::string ascii_lowercase(std::string_view text);

// Returns `utf8` lower-cased by the full Unicode mapping of the root locale,
// the same on every machine: one character may become several ("İ" becomes
// "i" and U+0307) and a capital sigma at the end of a word becomes "ς".
// Invalid subparts come back as U+FFFD.
std::string lowercase(std::string_view utf8);
// The value of one hexadecimal digit (either case), -1 for any other byte.
int hex_digit_value(char c);

// Returns the longest prefix of `utf8` of at most `max_bytes` bytes that does not
// end inside a well-formed UTF-8 sequence. Output caps are in bytes; this keeps a
// capped valid text valid.
std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes);

}  // namespace tavelin::base
