#pragma once
// The time bases of other browsers' files, converted to Unix milliseconds.
//
// Threads: pure functions, callable from any thread.

#include <cstdint>
#include <optional>

namespace tavelin::store::import {

// Chromium's microseconds since 1601-01-01 UTC, as "History" and "Bookmarks"
// hold them. Returns nothing for times at or before 1970-01-01, which
// Chromium writes for "unknown".
[[nodiscard]] std::optional<std::int64_t> chromium_time_ms(std::int64_t microseconds);

// Safari's seconds since 2001-01-01 UTC as a double, truncated toward zero to
// whole milliseconds. NaN counts as 0 and values beyond the 64-bit range
// saturate. Returns nothing when the result is below 1 (the Unix epoch and
// before).
[[nodiscard]] std::optional<std::int64_t> safari_time_ms(double seconds);

}  // namespace tavelin::store::import
