/*
 * Tests the unknown count first, then zero, then the active match: a count of 3 gives "2 of 3"
 * with match 2 active and "3 matches" with 0.
 */
#include "ui/app/shell/find_status.h"

namespace tavelin::shell {

QString findStatus(const FindState& state)
{
    if (!state.matchCount)
        return {};
    const int count = *state.matchCount;
    if (count <= 0)
        return state.isFinal ? QStringLiteral("Not found") : QString();
    if (state.activeMatch < 1)
        return count == 1 ? QStringLiteral("1 match") : QString::number(count) + QStringLiteral(" matches");
    return QString::number(state.activeMatch) + QStringLiteral(" of ") + QString::number(count);
}

}  // namespace tavelin::shell
