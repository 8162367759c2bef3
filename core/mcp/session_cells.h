#pragma once
// Four small shared cells that tie the tool service to the code that starts
// agent sessions: the single-use secret of each chat and routine run, the
// sites each running routine may use, who answers a routine run's approvals,
// and the chats whose confirmations answer themselves.
//
// Each cell is a cheap copyable handle: copies refer to the same state, which
// is guarded by the cell's own mutex, held for one map operation and never
// across a wait. Every operation may be called from any thread and none
// fails: unknown ids give false or none.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"
#include "core/types/types.h"

namespace tavelin::base {
class Log;
}

namespace tavelin::mcp {

// Returns true for ids that begin with "agent-" or "routine-": those are
// admitted only with their registered secret. "agent" alone, or an id that
// contains a prefix later on, is not reserved.
[[nodiscard]] bool is_reserved_session(std::string_view id);

// The single-use secret of each agent chat and routine run. The starter of a
// session makes the secret; this cell only stores and compares it. Secrets
// live in wiped buffers and never appear in any printed or logged form.
class SessionSecrets {
public:
    // Without a log, the warning of a refused second use is dropped.
    SessionSecrets();
    // `log` receives the one warning of a refused second use.
    explicit SessionSecrets(base::Log log);

    // Registers `secret` for `session`, unused. An earlier secret of the same
    // id is replaced (and wiped), so the id can be used once more.
    void insert(const types::AgentSessionId& session, base::Secret secret);

    // Forgets `session` and wipes its secret; an unknown id does nothing.
    // Ends the waits on that session with false.
    void remove(const types::AgentSessionId& session);

    // Returns true exactly once per registered secret: when `presented`
    // equals it (compared in constant time) and it was not used yet. A second
    // use of the right secret is refused with one warning per secret; an
    // unknown session or a wrong secret is refused silently and changes
    // nothing. The caller wipes `presented`.
    [[nodiscard]] bool use_secret(const types::AgentSessionId& session, std::string_view presented);

    // Returns whether the session's secret has been used; false when unknown.
    [[nodiscard]] bool is_used(const types::AgentSessionId& session) const;

    // Returns whether a secret is registered for the session.
    [[nodiscard]] bool contains(const types::AgentSessionId& session) const;

    // Blocks the calling thread until the session's secret is used (true),
    // the session is removed or unknown (false at once), or `timeout` passes
    // (the used flag at that moment). Never call it on a runtime thread: it
    // would hold a worker for the whole wait; that aborts.
    [[nodiscard]] bool wait_used(const types::AgentSessionId& session, std::chrono::milliseconds timeout) const;

    // Returns the registered session ids as a set, e.g.
    // "SessionSecrets{agent-1, routine-2}"; never a secret.
    [[nodiscard]] std::string debug_string() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// The site patterns each running routine may use, keyed by the run's session
// id ("routine-" and the run's id). Entries exist while the run is active.
class RoutineSites {
public:
    RoutineSites();

    // Registers or replaces the run's list of site patterns.
    void insert(const types::AgentSessionId& session, std::vector<std::string> sites);

    // Forgets the run; an unknown id does nothing.
    void remove(const types::AgentSessionId& session);

    // Returns a copy of the run's list, or none when the run is not registered.
    [[nodiscard]] std::optional<std::vector<std::string>> get(const types::AgentSessionId& session) const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// Answers approvals for routine runs. Calls block for a long time (up to
// 1800 seconds while the user or the phone decides), so the tool service
// makes them only on the runtime's blocking pool. Implementations must be
// callable from several threads at once.
class RoutineApprover {
public:
    virtual ~RoutineApprover() = default;

    // Returns true when approved, false when declined or the wait expired,
    // none when this approver cannot ask for `session`.
    virtual std::optional<bool> request_approval(const types::AgentSessionId& session,
                                                 const types::ApprovalRequest& request) = 0;
};

// The slot holding the current routine approver, if any.
class RoutineApprovals {
public:
    RoutineApprovals();

    // Replaces the approver (nullptr clears the slot), releasing the old one.
    void set(std::shared_ptr<RoutineApprover> approver);

    // Returns the current approver, or nullptr.
    [[nodiscard]] std::shared_ptr<RoutineApprover> get() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// The agent chats whose confirmations answer themselves, at the user's
// request. Routine runs never skip, and purchases and sign-ins always ask.
class SkipConfirmation {
public:
    SkipConfirmation();

    // With `on`, adds the chat, except that an id beginning with "routine-"
    // is removed instead; without, removes it.
    void set(const types::AgentSessionId& session, bool on);

    // Returns whether the session is in the set.
    [[nodiscard]] bool is_on(const types::AgentSessionId& session) const;

    // Returns false for Purchase and Login whatever the set says; otherwise
    // is_on(session).
    [[nodiscard]] bool skips(const types::AgentSessionId& session, types::ApprovalKind kind) const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace tavelin::mcp
