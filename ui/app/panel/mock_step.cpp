/*
 * Turns the text of an environment variable into a pause length, with the parsing kept apart from
 * the environment read so that it can run on plain values.
 */
#include "ui/app/panel/mock_step.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <QtGlobal>

namespace tavelin::panel {

std::chrono::milliseconds mockStep(const std::optional<QByteArray>& value)
{
    if (!value)
        return defaultMockStep;
    const char* begin = value->constData();
    const char* end = begin + value->size();
    // std::from_chars takes no leading plus, so it is skipped here; the second check keeps "+-1"
    // from then parsing as -1 and giving 0.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-')
            return defaultMockStep;
    }
    double seconds = 0;
    auto [rest, error] = std::from_chars(begin, end, seconds);
    // "0.2s" leaves rest short of end, and from_chars itself accepts "inf" and "nan", hence the
    // finite check.
    if (error != std::errc{} || rest != end || begin == end || !std::isfinite(seconds))
        return defaultMockStep;
    const double milliseconds = std::trunc(seconds * 1000);
    // 2^63 itself does not fit, so compare against it with >=.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9223372036854775808.0)
        return defaultMockStep;
    if (milliseconds <= 0)
        return std::chrono::milliseconds{0};
    return std::chrono::milliseconds{static_cast<long long>(milliseconds)};
}

std::chrono::milliseconds mockStepFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("TAVELIN_MOCK_AGENT_STEP"))
        return mockStep(std::nullopt);
    return mockStep(qgetenv("TAVELIN_MOCK_AGENT_STEP"));
}

}  // namespace tavelin::panel
