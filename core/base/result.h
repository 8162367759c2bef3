#pragma once
// Errors as values for the whole core: every fallible operation returns
// Result<T>, an error code plus a message fit to show a user.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tavelin::base {

enum class ErrorCode {
    invalid_input,   // outside input that breaks a rule
    io,              // the operating system refused a read, write or call
    not_found,
    already_exists,  // also "address in use"
    timed_out,
    cancelled,
    protocol,        // a peer spoke out of turn
    unavailable,     // the thing asked for is not there to ask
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
template <class T>
T release_value(tl::expected<T, Error>&& r) { return std::move(*r); }
inline void release_value(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tavelin::base

// Propagates the error of a Result out of the enclosing function, else yields
// its value (nothing for Result<void>). Uses a GNU statement expression.
#define TRY(expr)                                                                 \
    ({                                                                            \
        auto _tavelin_try = (expr);                                               \
        if (!_tavelin_try)                                                        \
            return ::tl::unexpected<::tavelin::base::Error>(                      \
                std::move(_tavelin_try).error());                                 \
        ::tavelin::base::detail::release_value(std::move(_tavelin_try));          \
    })
