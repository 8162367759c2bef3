#pragma once
// The status text the find bar shows for a tab's find state.
//
// Threads: pure; used on the main thread.

#include <QString>

#include "ui/app/tabs/tab.h"

namespace tavelin::shell {

// A tab's record: unknown count until the engine answered for the query, a
// 1-based active match (below 1 when none is active), final once the
// engine's answer for the query is complete.
using FindState = tabs::FindState;

// "" while the count is unknown or a search without matches is still running,
// "Not found" once it is final, "1 match" / "{n} matches" without an active
// match, else "{active} of {n}".
[[nodiscard]] QString findStatus(const FindState& state);

}  // namespace tavelin::shell
