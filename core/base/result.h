#pragma once
// Errors as values for the whole core: every fallible operation returns
// Result<T>, an error code plus a message fit to show a user.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tavelin::base {

enum class ErrorCode {
    invalid_input,  // outside input that breaks a rule
    io,             // the operating system refused a read, write or call
    not_found,
    already_exists,  // also "address in use"
    timed_out,
    cancelled,
    protocol,     // a peer spoke out of turn
    unavailable,  // the thing asked for is not there to ask
    internal,
};

struct Error {
    ErrorCode code = ErrorCode::internal;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

[[nodiscard]] inline tl::unexpected<Error> make_error(ErrorCode code, std::string message)
{
    return tl::unexpected<Error>(Error{code, std::move(message)});
}

namespace detail {
template <class T, class E>
T release_value(tl::expected<T, E>&& r)
{
    return std::move(*r);
}
template <class E>
void release_value(tl::expected<void, E>&&)
{
}
}  // namespace detail

}  // namespace tavelin::base

// Propagates the error of a Result out of the enclosing function, else yields
// its value (nothing for Result<void>). Uses a GNU statement expression. Any
// expected works whose error converts to the function's own (a SQLite error
// into a store error).
#define TRY(expr)                                                        \
    ({                                                                   \
        auto _tavelin_try = (expr);                                      \
        if (!_tavelin_try)                                               \
            return ::tl::unexpected(std::move(_tavelin_try).error());    \
        ::tavelin::base::detail::release_value(std::move(_tavelin_try)); \
    })

// The coroutine form of TRY, a statement in two shapes:
//   CO_TRY(co_await step());                    propagates the error, drops the value
//   CO_TRY(auto value, co_await step());        propagates the error, else declares value
// The error is passed on with co_return as it is, so any expected whose error
// converts to the coroutine's own works (an OpError, a Failure). g++ 12 fails
// with an internal error on co_await and co_return in one statement expression,
// so unlike TRY this is not an expression; the declaring shape expands to more
// than one statement and stands only where a declaration may.
#define CO_TRY(...) TAVELIN_CO_TRY_PICK(__VA_ARGS__, TAVELIN_CO_TRY_DECLARE, TAVELIN_CO_TRY_CHECK, )(__VA_ARGS__)

#define TAVELIN_CO_TRY_PICK(_1, _2, name, ...) name
#define TAVELIN_CO_TRY_CHECK(expr)                                          \
    do {                                                                    \
        if (auto _tavelin_co_try = (expr); !_tavelin_co_try)                \
            co_return ::tl::unexpected(std::move(_tavelin_co_try).error()); \
    } while (false)
#define TAVELIN_CO_TRY_DECLARE(declaration, expr) \
    TAVELIN_CO_TRY_DECLARE_AS(declaration, expr, TAVELIN_CO_TRY_NAME(__COUNTER__))
#define TAVELIN_CO_TRY_NAME(n) TAVELIN_CO_TRY_JOIN(_tavelin_co_try_, n)
#define TAVELIN_CO_TRY_JOIN(a, b) a##b
#define TAVELIN_CO_TRY_DECLARE_AS(declaration, expr, name)   \
    auto name = (expr);                                      \
    if (!name)                                               \
        co_return ::tl::unexpected(std::move(name).error()); \
    declaration = ::tavelin::base::detail::release_value(std::move(name))
