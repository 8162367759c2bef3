/*
 * Exercises both shapes of CO_TRY by running small coroutines to completion, each on an io_context
 * of its own. The awaitable steps log their numbers and fail on request, so a test can check the
 * error that comes out as well as which steps ran before it. The run helper bridges the two
 * worlds: it spawns a coroutine, drives the context until no work is left and hands the outcome
 * back to the plain test body.
 */
#include "core/base/result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/runtime.h"

namespace tavelin::base {
namespace {

// Each step suspends before answering, so the error crosses a real co_await.
struct Steps {
    std::optional<int> failing;  // the step that fails, if any
    std::vector<int> ran;

    Task<Result<std::unique_ptr<int>>> value(int step)
    {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        // Logged before the failure check, so the failing step is listed too: failing = 2 leaves
        // {1, 2}.
        ran.push_back(step);
        if (failing == step)
            co_return make_error(ErrorCode::io, "step " + std::to_string(step) + " failed");
        co_return std::make_unique<int>(step * 10);
    }
    Task<Result<void>> nothing(int step)
    {
        // Unpacked by hand, so this helper does not depend on the macro under test.
        auto produced = co_await value(step);
        if (!produced)
            co_return tl::unexpected(std::move(produced).error());
        co_return Result<void>();
    }
};

Task<Result<int>> three_steps(Steps& steps)
{
    CO_TRY(std::unique_ptr<int> first, co_await steps.value(1));
    CO_TRY(co_await steps.nothing(2));
    // The value is released as a temporary, and binding it to a const reference keeps it alive
    // until the coroutine's scope ends. Steps 1 and 3 hold 10 and 30, hence the 40 expected on
    // success.
    CO_TRY(const auto& third, co_await steps.value(3));
    co_return *first + *third;
}

template <class T>
T run(Task<T> task)
{
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        ASSERT_FALSE(error);
        out.emplace(std::move(value));
    });
    // Returns once the coroutine has finished and its completion handler has run, so the locals
    // captured by reference are still alive when used.
    io.run();
    return std::move(*out);
}

TEST(CoTry, StopsAtTheFirstFailingStepWithItsError)
{
    struct Case {
        std::optional<int> failing;
        std::vector<int> ran;
        Result<int> result;
    };
    const Case cases[] = {
        {.failing = std::nullopt, .ran = {1, 2, 3}, .result = 40},
        {.failing = 1, .ran = {1}, .result = make_error(ErrorCode::io, "step 1 failed")},
        {.failing = 2, .ran = {1, 2}, .result = make_error(ErrorCode::io, "step 2 failed")},
        {.failing = 3, .ran = {1, 2, 3}, .result = make_error(ErrorCode::io, "step 3 failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing.value_or(0));
        Steps steps{.failing = c.failing, .ran = {}};
        // The coroutine holds steps by reference, which is sound because run does not return
        // before the coroutine is done.
        EXPECT_EQ(run(three_steps(steps)), c.result);
        EXPECT_EQ(steps.ran, c.ran);
    }
}

// An error type of another layer passes through unchanged when it converts.
struct Refusal {
    std::string text;
    Refusal(const Error& error) : text("refused: " + error.message) {}  // implicit: converts on purpose
};

Task<tl::expected<std::string, Refusal>> refuse(bool fail)
{
    // The commas inside parentheses do not split macro arguments, so the macro counts two and
    // picks the declaring shape. The expression need not contain a co_await.
    CO_TRY(std::string text,
           fail ? Result<std::string>(make_error(ErrorCode::invalid_input, "no")) : Result<std::string>("yes"));
    co_return text;
}

TEST(CoTry, ConvertsTheErrorToTheCoroutinesOwn)
{
    EXPECT_EQ(run(refuse(false)).value(), "yes");
    EXPECT_EQ(run(refuse(true)).error().text, "refused: no");
}

// The checking shape is one statement, so an else after it still pairs with
// the caller's if.
Task<Result<int>> branch(bool check, Steps& steps)
{
    // Keep this if without braces: with them, a macro that expands to several statements would
    // compile here as well, and the test would prove nothing.
    if (check)
        CO_TRY(co_await steps.nothing(1));
    else
        co_return 2;
    co_return 1;
}

TEST(CoTry, CheckingShapeIsOneStatement)
{
    Steps fine;
    // The results tell the paths apart: 1 means the check passed and control went on past the if,
    // 2 means the else was taken.
    EXPECT_EQ(run(branch(true, fine)), 1);
    EXPECT_EQ(run(branch(false, fine)), 2);
    Steps failing{.failing = 1, .ran = {}};
    EXPECT_EQ(run(branch(true, failing)), Result<int>(make_error(ErrorCode::io, "step 1 failed")));
}

}  // namespace
}  // namespace tavelin::base
