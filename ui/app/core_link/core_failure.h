#pragma once
// CoreFailure: why the core, or an agent session in it, is not available, as
// one text fit to show the user.
//
// Threads: a plain value.

#include <exception>
#include <string>

namespace tavelin::core_link {

struct CoreFailure {
    std::string message;

    // From any error: a core error with a message gives that message
    // unchanged, a closed session "The agent session has ended.", anything
    // else its own description.
    [[nodiscard]] static CoreFailure of(const std::exception& error);

    friend bool operator==(const CoreFailure&, const CoreFailure&) = default;
};

}  // namespace tavelin::core_link
