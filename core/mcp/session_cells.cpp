/*
 * Keeps small per-session state behind mutexes: one-use secrets, site lists, the current approver,
 * and the sessions whose confirmations are skipped. Each class holds its data in an `Inner` owned
 * through a shared_ptr and takes that `Inner`'s mutex for every access. A secret must be inserted
 * before `use_secret` can accept it or `wait_used` can wait for it, since both return false for an
 * unknown session. The first matching use marks the entry and wakes the waiters through
 * `generation` and `changed`. The other three classes are plain lookups with no waiting.
 */
#include "core/mcp/session_cells.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/base/log.h"
#include "core/base/runtime.h"

namespace tavelin::mcp {

namespace {

struct SessionSecret {
    base::Secret secret;
    // Set by the first matching presentation. Only a fresh `insert` for the session puts it back
    // to false.
    bool used = false;
    bool warned = false;  // the refusal of a second use has been logged
};

// now + timeout without overflowing for very long or negative time-outs.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero())
        return now;
    // The comparison is made in milliseconds because adding first could overflow the clock's finer
    // unit. With a 64-bit nanosecond clock, room is at most about 9.2e12 ms, while a time-out can
    // be as large as 9.2e18 ms. The cast rounds down, so a time-out below room still fits when
    // added to now.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + timeout;
}

}  // namespace

bool is_reserved_session(std::string_view id)
{
    // Case-sensitive prefixes: "agent-7" and a bare "agent-" are reserved, "my-agent-7" is not.
    return id.starts_with("agent-") || id.starts_with("routine-");
}

struct SessionSecrets::Inner {
    explicit Inner(base::Log log_) : log(std::move(log_)) {}

    const base::Log log;
    mutable std::mutex mutex;
    // Waiters sleep on this and re-check their own session whenever
    // `generation` moves: a use or a removal between a waiter's check and its
    // wait has already bumped it under the mutex, so no wake-up is lost.
    mutable std::condition_variable changed;
    std::uint64_t generation = 0;
    std::map<types::AgentSessionId, SessionSecret> secrets;

    bool is_used_locked(const types::AgentSessionId& session) const
    {
        auto it = secrets.find(session);
        return it != secrets.end() && it->second.used;
    }
};

SessionSecrets::SessionSecrets() : SessionSecrets(base::Log{}) {}

SessionSecrets::SessionSecrets(base::Log log) : inner_(std::make_shared<Inner>(std::move(log))) {}

// Replacing an entry also clears `used` and `warned`, so the new secret can be used once.
// `generation` stays as it is: the new entry is unused, so a woken waiter would only go back to
// sleep.
void SessionSecrets::insert(const types::AgentSessionId& session, base::Secret secret)
{
    std::lock_guard lock(inner_->mutex);
    // Assigning destroys the previous Secret, which wipes it.
    inner_->secrets.insert_or_assign(session, SessionSecret{.secret = std::move(secret)});
}

void SessionSecrets::remove(const types::AgentSessionId& session)
{
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->secrets.erase(session) == 0)
            return;
        // Lets a waiter for this session find the entry gone and return false before its time-out.
        ++inner_->generation;
    }
    inner_->changed.notify_all();
}

// Returns true once per inserted secret. The check and the marking share one lock, so of two
// connections presenting the same secret at once, only one gets true. The second match is refused
// and logged, and later ones are refused silently.
bool SessionSecrets::use_secret(const types::AgentSessionId& session, std::string_view presented)
{
    bool warn = false;
    {
        std::lock_guard lock(inner_->mutex);
        auto it = inner_->secrets.find(session);
        if (it == inner_->secrets.end())
            return false;
        SessionSecret& entry = it->second;
        // A wrong secret changes nothing, so it neither spends the entry nor uses up the single
        // warning.
        if (!entry.secret.equals(presented))
            return false;
        if (!entry.used) {
            entry.used = true;
            ++inner_->generation;
        } else if (!entry.warned) {
            entry.warned = true;
            warn = true;
        } else {
            return false;
        }
    }
    // Logged after the mutex is released, so a slow log doesn't hold up other sessions.
    if (warn) {
        inner_->log.warning("tavelin-mcp: refused a second connection with an agent session's secret");
        return false;
    }
    // Waiters for all sessions share this condition variable, so waking just one could pick a
    // waiter for another session and leave the right one asleep.
    inner_->changed.notify_all();
    return true;
}

bool SessionSecrets::is_used(const types::AgentSessionId& session) const
{
    std::lock_guard lock(inner_->mutex);
    return inner_->is_used_locked(session);
}

bool SessionSecrets::contains(const types::AgentSessionId& session) const
{
    std::lock_guard lock(inner_->mutex);
    return inner_->secrets.contains(session);
}

// Blocks until the session's secret is used, its entry is removed or the time-out passes; only a
// use gives true. A zero or negative time-out gives the current state without sleeping for a
// change.
bool SessionSecrets::wait_used(const types::AgentSessionId& session, std::chrono::milliseconds timeout) const
{
    // A runtime thread held here for up to the whole time-out would starve
    // the very connection that is supposed to use the secret.
    if (base::Runtime::on_runtime_thread()) {
        std::fputs("SessionSecrets::wait_used called on a runtime thread\n", stderr);
        std::abort();
    }
    // Fixed once before the loop, so wake-ups caused by other sessions don't extend the total
    // wait.
    const auto deadline = deadline_after(timeout);
    std::unique_lock lock(inner_->mutex);
    for (;;) {
        auto it = inner_->secrets.find(session);
        if (it == inner_->secrets.end())
            return false;
        if (it->second.used)
            return true;
        // Read under the same lock as the check above; the wait releases that lock only as it goes
        // to sleep.
        const std::uint64_t seen = inner_->generation;
        const bool woken = inner_->changed.wait_until(lock, deadline, [&] { return inner_->generation != seen; });
        if (!woken)
            return inner_->is_used_locked(session);
    }
}

// Lists session ids in map order and leaves the secrets out, as in "SessionSecrets{a, b}".
std::string SessionSecrets::debug_string() const
{
    std::string out = "SessionSecrets{";
    std::lock_guard lock(inner_->mutex);
    const char* separator = "";
    for (const auto& [session, entry] : inner_->secrets) {
        out += separator;
        out += session;
        separator = ", ";
    }
    out += "}";
    return out;
}

struct RoutineSites::Inner {
    mutable std::mutex mutex;
    std::map<types::AgentSessionId, std::vector<std::string>> sites;
};

RoutineSites::RoutineSites() : inner_(std::make_shared<Inner>()) {}

void RoutineSites::insert(const types::AgentSessionId& session, std::vector<std::string> sites)
{
    std::lock_guard lock(inner_->mutex);
    inner_->sites.insert_or_assign(session, std::move(sites));
}

void RoutineSites::remove(const types::AgentSessionId& session)
{
    std::lock_guard lock(inner_->mutex);
    inner_->sites.erase(session);
}

// Returns a copy, which stays valid after a later `insert` or `remove`. An empty list was stored
// as such, while nullopt means the session has no entry.
std::optional<std::vector<std::string>> RoutineSites::get(const types::AgentSessionId& session) const
{
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->sites.find(session);
    if (it == inner_->sites.end())
        return std::nullopt;
    return it->second;
}

struct RoutineApprovals::Inner {
    mutable std::mutex mutex;
    std::shared_ptr<RoutineApprover> approver;
};

RoutineApprovals::RoutineApprovals() : inner_(std::make_shared<Inner>()) {}

void RoutineApprovals::set(std::shared_ptr<RoutineApprover> approver)
{
    // The old approver is released after the lock, in case its destructor
    // calls back into this cell.
    {
        std::lock_guard lock(inner_->mutex);
        inner_->approver.swap(approver);
    }
}

// The returned shared_ptr keeps the approver alive even if `set` replaces it meanwhile, and lets
// the caller use it without holding this mutex. It is null until one is set.
std::shared_ptr<RoutineApprover> RoutineApprovals::get() const
{
    std::lock_guard lock(inner_->mutex);
    return inner_->approver;
}

struct SkipConfirmation::Inner {
    mutable std::mutex mutex;
    std::set<types::AgentSessionId> sessions;
};

SkipConfirmation::SkipConfirmation() : inner_(std::make_shared<Inner>()) {}

void SkipConfirmation::set(const types::AgentSessionId& session, bool on)
{
    std::lock_guard lock(inner_->mutex);
    // A routine run must never answer its own confirmations.
    if (on && !session.starts_with("routine-"))
        inner_->sessions.insert(session);
    else
        inner_->sessions.erase(session);
}

bool SkipConfirmation::is_on(const types::AgentSessionId& session) const
{
    std::lock_guard lock(inner_->mutex);
    return inner_->sessions.contains(session);
}

bool SkipConfirmation::skips(const types::AgentSessionId& session, types::ApprovalKind kind) const
{
    // These two kinds still need a confirmation even when the session has skipping turned on.
    if (kind == types::ApprovalKind::Purchase || kind == types::ApprovalKind::Login)
        return false;
    return is_on(session);
}

}  // namespace tavelin::mcp
