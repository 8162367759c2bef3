#include "core/store/import/times.h"

#include <cmath>
#include <limits>

namespace tavelin::store::import {
namespace {

constexpr std::int64_t chromium_unix_epoch_us = 11644473600000000;
constexpr double safari_unix_offset_s = 978307200.0;

// Converting a double outside the target's range is undefined behaviour, so
// both ends are taken before the cast.
std::int64_t saturating_trunc(double value)
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exact as a double; everything below it converts.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (value < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> chromium_time_ms(std::int64_t microseconds)
{
    if (microseconds <= chromium_unix_epoch_us)
        return std::nullopt;
    return (microseconds - chromium_unix_epoch_us) / 1000;
}

std::optional<std::int64_t> safari_time_ms(double seconds)
{
    const std::int64_t ms = saturating_trunc((seconds + safari_unix_offset_s) * 1000.0);
    if (ms < 1)
        return std::nullopt;
    return ms;
}

}  // namespace tavelin::store::import
