/*
 * Checks the text CoreFailure::of picks for core errors and for errors of other types.
 */
#include "ui/app/core_link/core_failure.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "ui/bindings/bindings.h"

namespace tavelin::core_link {
namespace {

using bindings::CoreError;

TEST(CoreFailure, ACoreErrorGivesItsMessageAndAClosedSessionItsSentence)
{
    // The empty Io message must stay empty: only Closed gets a sentence of its own, not every
    // error that lacks a text.
    const struct {
        CoreError::Value error;
        const char* message;
    } cases[] = {
        {CoreError::NotInstalled{"Codex is not installed. Install it with: npm i -g @openai/codex"},
         "Codex is not installed. Install it with: npm i -g @openai/codex"},
        {CoreError::AuthRequired{"sign in first"}, "sign in first"},
        {CoreError::Start{"the agent did not start within 180 seconds"}, "the agent did not start within 180 seconds"},
        {CoreError::Agent{"agent error: boom"}, "agent error: boom"},
        {CoreError::Unsupported{"no models"}, "no models"},
        {CoreError::Busy{"the agent is still working on the previous message"},
         "the agent is still working on the previous message"},
        {CoreError::Io{"another process is serving /tmp/d/mcp.sock"}, "another process is serving /tmp/d/mcp.sock"},
        {CoreError::Io{""}, ""},
        {CoreError::Closed{}, "The agent session has ended."},
    };
    for (const auto& row : cases) {
        // The error is passed on as a std::exception, so the result depends on its real type being
        // recognised.
        CoreError error(row.error);
        SCOPED_TRACE(error.what());
        EXPECT_EQ(CoreFailure::of(error), CoreFailure{row.message});
    }
}

TEST(CoreFailure, AnyOtherErrorGivesItsDescription)
{
    EXPECT_EQ(CoreFailure::of(std::runtime_error("the core library is missing")).message,
              "the core library is missing");
    // A driver error comes from the bindings too but is not a CoreError, so it takes the path of
    // any other exception. The second check rules out that both texts agree merely by being empty.
    bindings::FfiDriverError driver(bindings::FfiDriverError::Timeout{});
    EXPECT_EQ(CoreFailure::of(driver).message, driver.what());
    EXPECT_FALSE(CoreFailure::of(driver).message.empty());
}

}  // namespace
}  // namespace tavelin::core_link
