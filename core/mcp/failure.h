#pragma once
// The failure of one tool step, and the value every step of a tool returns.

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/types/types.h"

namespace tavelin::mcp {

// A refusal (the site policy, a routine's limits, an ended run, the user) is
// Denied; anything else that went wrong is Error. The text is addressed to
// the agent and becomes the only content of the tool's error result.
struct Failure {
    enum class Kind { denied, error };

    Kind kind = Kind::error;
    std::string text;

    [[nodiscard]] static Failure Denied(std::string text) { return {Kind::denied, std::move(text)}; }
    [[nodiscard]] static Failure Error(std::string text) { return {Kind::error, std::move(text)}; }

    // A driver error keeps its display text, so DevTools error texts reach the
    // agent unchanged.
    [[nodiscard]] static Failure from(const types::DriverError& error) { return Error(error.display()); }

    // Returns the audit outcome: "denied", or "error: " and the text.
    [[nodiscard]] std::string outcome() const
    {
        return kind == Kind::denied ? std::string("denied") : "error: " + text;
    }

    friend bool operator==(const Failure&, const Failure&) = default;
};

// The value of a tool step: the step's result, or the failure that ends the call.
template <class T>
using Outcome = tl::expected<T, Failure>;

}  // namespace tavelin::mcp
