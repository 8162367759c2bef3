/*
 * Tests the error's dynamic type, then whether a core error is Closed, before it reads a message;
 * other errors give what().
 */
#include "ui/app/core_link/core_failure.h"

#include <variant>

#include "ui/bindings/bindings.h"

namespace tavelin::core_link {

CoreFailure CoreFailure::of(const std::exception& error)
{
    if (const auto* core = dynamic_cast<const bindings::CoreError*>(&error)) {
        if (std::holds_alternative<bindings::CoreError::Closed>(core->value()))
            return {"The agent session has ended."};
        return {core->message()};
    }
    return {error.what()};
}

}  // namespace tavelin::core_link
