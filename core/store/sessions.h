#pragma once
// Session snapshots: the user's windows and tabs saved as compact JSON, the
// newest five kept. The Store methods are in store.h; these are the pure
// reader and writer of the stored text.
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace tavelin::store {

struct SessionTab {
    std::string url;
    std::string title;
    bool pinned = false;
    // The shell's agent-tab metadata (itself JSON), kept as it is.
    std::optional<std::string> agent;

    friend bool operator==(const SessionTab&, const SessionTab&) = default;
};

struct SessionWindow {
    std::vector<SessionTab> tabs;  // in tab-strip order
    std::optional<std::uint32_t> selected;

    friend bool operator==(const SessionWindow&, const SessionWindow&) = default;
};

struct Session {
    std::vector<SessionWindow> windows;

    friend bool operator==(const Session&, const Session&) = default;
};

struct SessionSnapshot {
    std::int64_t id = 0;
    std::int64_t saved_at = 0;
    Session session;

    friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

namespace sessions {

// Compact JSON, keys in the order windows; tabs, selected; url, title, pinned,
// agent; absent values as null.
std::string write_session(const Session& session);
// Reads what write_session writes. Unknown keys are ignored; "selected" and
// "agent" may be missing; a key repeated in one object, a wrong type or a
// missing required key fails with Json.
[[nodiscard]] Result<Session> read_session(std::string_view text);

}  // namespace sessions
}  // namespace tavelin::store
