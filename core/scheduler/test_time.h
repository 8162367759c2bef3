#pragma once
// Internal to the tests: instants written as RFC 3339 text.

#include <string_view>

#include <gtest/gtest.h>

#include "core/scheduler/records.h"

namespace tavelin::scheduler {

inline Instant at(std::string_view text)
{
    auto t = base::parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(Instant{});
}

}  // namespace tavelin::scheduler
