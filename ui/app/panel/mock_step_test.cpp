/*
 * Checks the parser against a table of texts and expected millisecond counts, then the environment
 * wrapper with its variable set and unset.
 */
#include "ui/app/panel/mock_step.h"

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

TEST(MockStep, ParsesDecimalSecondsAndFallsBackOnAnythingElse)
{
    struct Row {
        const char* value;  // nullptr: unset
        long long milliseconds;
    };
    const Row rows[] = {
        {nullptr, 1500},
        {"0.2", 200},
        {"0", 0},
        {"1", 1000},
        {"+0.5", 500},
        {"0.0009", 0},  // cut towards zero
        {"2.5e-1", 250},
        {"-1", 0},  // a negative pause is no pause
        {"abc", 1500},
        {"", 1500},
        {" 0.2", 1500},
        {"0.2s", 1500},
        {"+-1", 1500},
        {"inf", 1500},
        {"-inf", 1500},
        {"nan", 1500},
        {"1e300", 1500},
        {"9223372036854775.807", 1500},  // its milliseconds round up to 2^63
        {"1e15", 1000000000000000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        std::optional<QByteArray> value;
        // A null row leaves the optional empty and takes the early return, while "" becomes an
        // engaged empty array that has to fail in parsing instead.
        if (row.value)
            value = QByteArray(row.value);
        EXPECT_EQ(mockStep(value).count(), row.milliseconds);
    }
}

TEST(MockStep, ReadsItsEnvironmentVariable)
{
    // This changes the environment of the whole process; the unset below both exercises the
    // default and leaves no value behind for later tests.
    qputenv("TAVELIN_MOCK_AGENT_STEP", "0.2");
    EXPECT_EQ(mockStepFromEnvironment().count(), 200);
    qunsetenv("TAVELIN_MOCK_AGENT_STEP");
    EXPECT_EQ(mockStepFromEnvironment().count(), 1500);
}

}  // namespace
}  // namespace tavelin::panel
