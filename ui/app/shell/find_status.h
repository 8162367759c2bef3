#pragma once
// The state of find in page that a tab keeps, and the status text the find
// bar shows for it.
//
// Threads: pure; used on the main thread.

#include <optional>

#include <QString>

namespace tavelin::shell {

struct FindState {
    bool isVisible = false;
    QString query{};
    // Unknown until the engine answered for this query.
    std::optional<int> matchCount{};
    // 1-based; below 1 when no match is active.
    int activeMatch = 0;
    // The engine's answer for this query is complete.
    bool isFinal = false;

    friend bool operator==(const FindState&, const FindState&) = default;
};

// "" while the count is unknown or a search without matches is still running,
// "Not found" once it is final, "1 match" / "{n} matches" without an active
// match, else "{active} of {n}".
[[nodiscard]] QString findStatus(const FindState& state);

}  // namespace tavelin::shell
