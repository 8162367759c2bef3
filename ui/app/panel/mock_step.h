#pragma once
// The demonstration agent's pause unit, read from its environment variable.

#include <chrono>
#include <optional>

#include <QByteArray>

namespace tavelin::panel {

inline constexpr std::chrono::milliseconds defaultMockStep{1500};

// A decimal number of seconds ("0.2" is 200 ms), cut to whole milliseconds
// towards zero. Unset, unreadable, not finite or too large for a millisecond
// count: the default. A negative count pauses no time, like zero.
[[nodiscard]] std::chrono::milliseconds mockStep(const std::optional<QByteArray>& value);

// mockStep of TAVELIN_MOCK_AGENT_STEP.
[[nodiscard]] std::chrono::milliseconds mockStepFromEnvironment();

}  // namespace tavelin::panel
