/*
 * Feeds tables of inputs to the two time conversions and to the url scheme check. Each row carries
 * its own label or url, which SCOPED_TRACE adds to a failure, so one loop can serve a whole table.
 * The rows gather around the edges: the Unix epoch, truncation, the ends of the 64-bit range and
 * incomplete schemes.
 */
#include "core/store/import/times.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/store/import/types.h"

namespace tavelin::store::import {
namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

TEST(ImportTimes, ChromiumMicrosecondsSince1601)
{
    struct Case {
        const char* rule;
        std::int64_t microseconds;
        std::optional<std::int64_t> expected;
    };
    // The 2023 row works out as 13327603200000000 - 11644473600000000 = 1683129600000000
    // microseconds, or 1683129600000 ms. The cutoff applies before the division, so one
    // microsecond after 1970 gives 0, not nothing.
    const Case cases[] = {
        {"zero is unknown", 0, std::nullopt},
        {"negative is unknown", -5, std::nullopt},
        {"exactly 1970 is unknown", 11644473600000000, std::nullopt},
        {"one microsecond after 1970 truncates to 0", 11644473600000001, 0},
        {"1000 microseconds after 1970", 11644473600001000, 1},
        {"a day in 2023", 13327603200000000, 1683129600000},
        {"truncates toward zero", 13327603200001999, 1683129600001},
        {"the largest value", int64_max, (int64_max - 11644473600000000) / 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(chromium_time_ms(c.microseconds), c.expected);
    }
}

TEST(ImportTimes, SafariSecondsSince2001)
{
    struct Case {
        const char* rule;
        double seconds;
        std::optional<std::int64_t> expected;
    };
    // Here the cutoff applies after truncation, unlike Chromium's: 0.0005 s past the epoch is 0.5
    // ms, becomes 0 and is dropped, while 0.5 s gives 500.
    const Case cases[] = {
        {"the Unix epoch is dropped", -978307200.0, std::nullopt},
        {"half a second after the epoch", -978307199.5, 500},
        {"below a millisecond after the epoch truncates to 0", -978307200.0 + 0.0005, std::nullopt},
        {"2001 itself", 0.0, 978307200000},
        {"fractions truncate", 700000000.1234, 1678307200123},
        {"before 1970", -2e9, std::nullopt},
        {"NaN counts as 0", std::nan(""), std::nullopt},
        {"infinity saturates", std::numeric_limits<double>::infinity(), int64_max},
        {"beyond the range saturates", 1e300, int64_max},
        {"minus infinity is dropped", -std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(safari_time_ms(c.seconds), c.expected);
    }
}

TEST(ImportTypes, ImportableSchemes)
{
    struct Case {
        const char* url;
        bool expected;
    };
    // Case is ignored, but the whole prefix with both slashes has to be there, and a leading space
    // is not trimmed.
    const Case cases[] = {
        {"http://example.com/", true},    {"HTTPS://example.com/", true},
        {"FiLe:///etc/hosts", true},      {"https:", false},
        {"https:/example.com", false},    {"chrome://settings", false},
        {"about:blank", false},           {"javascript:alert(1)", false},
        {" https://example.com/", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(importable(c.url), c.expected);
    }
}

}  // namespace
}  // namespace tavelin::store::import
