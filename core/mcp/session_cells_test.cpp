/*
 * Checks the four session cells and the reserved-id rule through their public calls alone. The
 * secret tests share a fixture whose log goes to a capturing sink, so they can check both what a
 * call answers and what it logged. Tests of long waits run them on background threads with an
 * hour-long time-out; the test thread then uses or removes the secret and expects the future to be
 * ready within a far shorter deadline. The other cells are plain local objects, mostly changed
 * through one handle and read through a copy to show that the state is shared.
 */
#include "core/mcp/session_cells.h"

#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/base/runtime.h"

namespace tavelin::mcp {
namespace {

using namespace std::chrono_literals;
using types::ApprovalKind;

constexpr std::string_view secret_a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Differs from secret_a at each position: digit i stands against digit 15 - i, and those are never
// equal.
constexpr std::string_view secret_b = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Must match the logged text. With stale wording the checks that expect a count of one fail, but
// those that expect zero would still pass.
constexpr std::string_view second_use_warning =
    "tavelin-mcp: refused a second connection with an agent session's secret";

// Long enough never to pass on a loaded machine; a hang fails instead of
// stalling the suite.
constexpr auto cell_deadline = 20s;

class SessionSecretsTest : public ::testing::Test {
protected:
    // Declared before `secrets`, whose initializer uses it: members are initialized in order of
    // declaration.
    std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
    SessionSecrets secrets{
        base::Log(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}), "mcp")};

    std::future<bool> wait_in_background(std::string session, std::chrono::milliseconds timeout)
    {
        // The lambda owns copies of the handle and the id, since it runs on after this function
        // has returned. std::launch::async gives it a thread of its own; a deferred task would not
        // start until get() was called, and wait_for would never report it ready.
        return std::async(std::launch::async,
                          [cell = secrets, session, timeout] { return cell.wait_used(session, timeout); });
    }

    // Gives a waiter the chance to reach its wait; only a hint, since the
    // outcome must be the same whether it got there or not.
    static bool still_waiting(std::future<bool>& waiter)
    {
        return waiter.wait_for(50ms) == std::future_status::timeout;
    }
};

TEST_F(SessionSecretsTest, SecretIsSingleUseAndTheSecondUseWarnsOnce)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    EXPECT_FALSE(secrets.is_used("agent-1"));

    EXPECT_TRUE(secrets.use_secret("agent-1", secret_a));
    EXPECT_TRUE(secrets.is_used("agent-1"));
    EXPECT_EQ(sink->count(second_use_warning), 0u);

    EXPECT_FALSE(secrets.use_secret("agent-1", secret_a));
    EXPECT_EQ(sink->count(second_use_warning), 1u);

    // A third use is refused like the second but adds no warning: the limit is one per secret, not
    // one per attempt.
    EXPECT_FALSE(secrets.use_secret("agent-1", secret_a));
    EXPECT_EQ(sink->count(second_use_warning), 1u);
    // The refused calls were handed the secret itself, so this proves that the warning does not
    // repeat it.
    EXPECT_EQ(sink->count(secret_a), 0u);
}

TEST_F(SessionSecretsTest, WrongSecretsAreRefusedSilentlyAndChangeNothing)
{
    secrets.insert("routine-7", base::Secret(secret_a));
    std::string last_byte_differs(secret_a);
    // secret_a ends in 'f', so this changes the last byte alone; a comparison that stopped early
    // would accept it.
    last_byte_differs.back() = 'e';
    // Lengths 64, 64, 63, 65, 0 and 32 in this order, which is what the trace below prints. The
    // shorter ones are true prefixes of the secret, and the longer one begins with all of it, so
    // comparing only the common length would let them pass.
    const std::string presented[] = {
        std::string(secret_b),
        last_byte_differs,
        std::string(secret_a.substr(0, 63)),
        std::string(secret_a) + "0",
        "",
        std::string(secret_a.substr(0, 32)),
    };
    for (const auto& wrong : presented) {
        SCOPED_TRACE(wrong.size());
        EXPECT_FALSE(secrets.use_secret("routine-7", wrong));
        EXPECT_FALSE(secrets.is_used("routine-7"));
    }
    // The right secret under an id that was not registered is refused just as silently.
    EXPECT_FALSE(secrets.use_secret("routine-8", secret_a));
    EXPECT_EQ(sink->count("tavelin-mcp"), 0u);
    // After all those refusals the secret still has its one use left.
    EXPECT_TRUE(secrets.use_secret("routine-7", secret_a));
}

TEST_F(SessionSecretsTest, InsertingANewSecretMakesAUsedSessionUsableOnceMore)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    ASSERT_TRUE(secrets.use_secret("agent-1", secret_a));

    secrets.insert("agent-1", base::Secret(secret_b));
    EXPECT_FALSE(secrets.is_used("agent-1"));
    // secret_a was right and used before the replacement, but now it is simply a wrong secret and
    // is refused without a warning. The single warning counted at the end therefore comes from the
    // second use of secret_b.
    EXPECT_FALSE(secrets.use_secret("agent-1", secret_a));
    EXPECT_TRUE(secrets.use_secret("agent-1", secret_b));
    EXPECT_FALSE(secrets.use_secret("agent-1", secret_b));
    EXPECT_EQ(sink->count(second_use_warning), 1u);
}

TEST_F(SessionSecretsTest, RemovedSessionIsForgotten)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    secrets.remove("agent-1");
    secrets.remove("agent-unknown");
    EXPECT_FALSE(secrets.contains("agent-1"));
    // Even the right secret, still unused, is refused once its session is gone.
    EXPECT_FALSE(secrets.use_secret("agent-1", secret_a));
    EXPECT_FALSE(secrets.is_used("agent-1"));
}

TEST_F(SessionSecretsTest, CopiesShareTheirState)
{
    // Copied while the cell is still empty, so an entry inserted later through one handle can be
    // seen through the other only if they share their state.
    SessionSecrets copy = secrets;
    copy.insert("agent-1", base::Secret(secret_a));
    EXPECT_TRUE(secrets.contains("agent-1"));
    EXPECT_TRUE(secrets.use_secret("agent-1", secret_a));
    EXPECT_TRUE(copy.is_used("agent-1"));
}

TEST_F(SessionSecretsTest, DebugStringListsOnlyTheIds)
{
    EXPECT_EQ(secrets.debug_string(), "SessionSecrets{}");
    // Inserted in the reverse of the expected order: the text lists the ids sorted, not as they
    // came in.
    secrets.insert("routine-2", base::Secret(secret_b));
    secrets.insert("agent-1", base::Secret(secret_a));
    EXPECT_EQ(secrets.debug_string(), "SessionSecrets{agent-1, routine-2}");
}

TEST_F(SessionSecretsTest, WaitAnswersAtOnceForUsedAndUnknownSessions)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    ASSERT_TRUE(secrets.use_secret("agent-1", secret_a));
    // With an hour-long time-out, any wait here would hang until its deadline.
    auto used = wait_in_background("agent-1", 1h);
    auto unknown = wait_in_background("agent-2", 1h);
    // Readiness is checked before get(), which would block without any limit on a waiter that is
    // stuck.
    ASSERT_EQ(used.wait_for(cell_deadline), std::future_status::ready);
    ASSERT_EQ(unknown.wait_for(cell_deadline), std::future_status::ready);
    EXPECT_TRUE(used.get());
    EXPECT_FALSE(unknown.get());
}

TEST_F(SessionSecretsTest, WaitIsWokenByUseFromAnotherThread)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    auto waiter = wait_in_background("agent-1", 1h);
    EXPECT_TRUE(still_waiting(waiter));
    // If the waiter already sleeps, this must wake it; if it has yet to look, it finds the flag
    // set. Both ways give true.
    ASSERT_TRUE(secrets.use_secret("agent-1", secret_a));
    ASSERT_EQ(waiter.wait_for(cell_deadline), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(SessionSecretsTest, WaitReturnsFalseOnTimeOut)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    // These calls block the test's own thread, which is allowed because it is not a runtime
    // thread. Zero and negative time-outs mean a deadline that has already been reached, so they
    // must report the unused flag instead of waiting.
    EXPECT_FALSE(secrets.wait_used("agent-1", 20ms));
    EXPECT_FALSE(secrets.wait_used("agent-1", 0ms));
    EXPECT_FALSE(secrets.wait_used("agent-1", -5ms));
}

TEST_F(SessionSecretsTest, RemovalDuringAWaitEndsItWithFalse)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    auto waiter = wait_in_background("agent-1", 1h);
    EXPECT_TRUE(still_waiting(waiter));
    // The secret was never used, so the waiter must notice that its entry is gone; watching the
    // used flag alone would keep it asleep for the hour.
    secrets.remove("agent-1");
    ASSERT_EQ(waiter.wait_for(cell_deadline), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

TEST_F(SessionSecretsTest, EachWaiterRechecksItsOwnSession)
{
    secrets.insert("agent-1", base::Secret(secret_a));
    secrets.insert("agent-2", base::Secret(secret_b));
    auto first = wait_in_background("agent-1", 1h);
    auto second = wait_in_background("agent-2", 1h);
    EXPECT_TRUE(still_waiting(first));

    // Ends the first wait only. The second waiter, should it be woken too, must find its own
    // secret unused and go on waiting.
    ASSERT_TRUE(secrets.use_secret("agent-1", secret_a));
    ASSERT_EQ(first.wait_for(cell_deadline), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(still_waiting(second));

    // Ends the remaining wait with the other answer: false for a removal, where the first waiter
    // got true for a use.
    secrets.remove("agent-2");
    ASSERT_EQ(second.wait_for(cell_deadline), std::future_status::ready);
    EXPECT_FALSE(second.get());
}

// A use that lands between the waiter's check and its sleep must still wake
// it; without that the waiter would sleep through its whole time-out.
TEST_F(SessionSecretsTest, UseRacingWaitRegistrationIsNeverLost)
{
    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        const std::string session = "agent-" + std::to_string(round);
        secrets.insert(session, base::Secret(secret_a));
        // Releases both threads at about the same moment, so that over the rounds the use falls
        // before, during and after the waiter's check.
        std::latch start(2);
        // `session` and `start` are captured by reference. That holds because `waiter` is declared
        // after them and so is destroyed first, and its destructor joins the thread.
        auto waiter = std::async(std::launch::async, [&, cell = secrets] {
            start.arrive_and_wait();
            return cell.wait_used(session, 1h);
        });
        start.arrive_and_wait();
        ASSERT_TRUE(secrets.use_secret(session, secret_a));
        // The destructor of a future from std::async blocks until its task ends, so a stuck waiter
        // would hold up the failure for the rest of its hour.
        if (waiter.wait_for(cell_deadline) != std::future_status::ready) {
            secrets.remove(session);  // releases the stuck waiter before failing
            FAIL() << "lost wake-up in round " << round;
        }
        ASSERT_TRUE(waiter.get()) << "round " << round;
        secrets.remove(session);
    }
}

TEST(SessionSecretsDeathTest, WaitOnARuntimeThreadAborts)
{
    // Runs the statement in a freshly started copy of the test program instead of a bare fork,
    // which matters because threads are involved here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime is created inside the statement, so its threads exist only in the child process.
    // The secret is registered but unused; an unknown session would have its answer at once. The
    // coroutine's lambda is a temporary that lives until block_on returns, which keeps its
    // captures valid. The last argument is a pattern looked for in the child's error output.
    EXPECT_DEATH(
        {
            base::RuntimeOptions options;
            options.worker_threads = 1;
            auto runtime = base::Runtime::create(options);
            SessionSecrets secrets;
            secrets.insert("agent-1", base::Secret(secret_a));
            (void)(*runtime)->block_on([&]() -> base::Task<bool> { co_return secrets.wait_used("agent-1", 10ms); }());
        },
        "wait_used called on a runtime thread");
}

TEST(IsReservedSession, OnlyTheAgentAndRoutinePrefixes)
{
    struct Case {
        std::string_view id;
        bool reserved;
    };
    // The hyphen belongs to the prefix: "agent-" with nothing after it is reserved, while "agent"
    // and "agent_1" are not. The match is case-sensitive and made at the start only, which leaves
    // out "Agent-1" and "my-agent-1".
    constexpr Case cases[] = {
        {.id = "agent-", .reserved = true},      {.id = "agent-0123456789abcdef0123456789abcdef", .reserved = true},
        {.id = "routine-", .reserved = true},    {.id = "routine-42", .reserved = true},
        {.id = "agent", .reserved = false},      {.id = "routine", .reserved = false},
        {.id = "my-agent-1", .reserved = false}, {.id = "xroutine-1", .reserved = false},
        {.id = "Agent-1", .reserved = false},    {.id = "agent_1", .reserved = false},
        {.id = "", .reserved = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_reserved_session(c.id), c.reserved);
    }
}

TEST(RoutineSites, RegisteredListsAreCopiedReplacedAndRemoved)
{
    RoutineSites sites;
    RoutineSites copy = sites;
    EXPECT_EQ(sites.get("routine-1"), std::nullopt);

    sites.insert("routine-1", {"example.com"});
    sites.insert("routine-2", {});
    EXPECT_EQ(copy.get("routine-1"), std::vector<std::string>{"example.com"});
    // An empty list means "no limit", which is not the same as not running.
    EXPECT_EQ(copy.get("routine-2"), std::vector<std::string>{});

    // A second insert for the same run replaces the list and does not add to it: "example.com"
    // must be gone afterwards.
    sites.insert("routine-1", {"other.org", "https://shop.example"});
    EXPECT_EQ(copy.get("routine-1"), (std::vector<std::string>{"other.org", "https://shop.example"}));

    copy.remove("routine-1");
    copy.remove("routine-unknown");
    EXPECT_EQ(sites.get("routine-1"), std::nullopt);
    // Tests whether there is a list, not whether it has entries, so the empty list of routine-2
    // counts as true.
    EXPECT_TRUE(sites.get("routine-2"));
}

// Gives the same answer to every request and ignores its arguments, so a test can tell by the
// answer which approver is in the slot.
class FixedApprover : public RoutineApprover {
public:
    explicit FixedApprover(std::optional<bool> answer) : answer_(answer) {}
    std::optional<bool> request_approval(const types::AgentSessionId&, const types::ApprovalRequest&) override
    {
        return answer_;
    }

private:
    std::optional<bool> answer_;
};

TEST(RoutineApprovals, SlotHoldsAtMostOneApproverAndReleasesTheOld)
{
    RoutineApprovals approvals;
    RoutineApprovals copy = approvals;
    EXPECT_EQ(approvals.get(), nullptr);

    auto first = std::make_shared<FixedApprover>(true);
    // Watches the approver without owning it. As `first` is then moved into the slot, the slot
    // keeps the only lasting reference, and expired() shows the moment it lets go.
    std::weak_ptr<FixedApprover> first_alive = first;
    approvals.set(std::move(first));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(copy.get()->request_approval("routine-1", {}), true);

    copy.set(std::make_shared<FixedApprover>(std::nullopt));
    EXPECT_TRUE(first_alive.expired());
    // None comes from an approver that is present but cannot ask; an empty slot gives nullptr from
    // get() instead.
    EXPECT_EQ(approvals.get()->request_approval("routine-1", {}), std::nullopt);

    approvals.set(nullptr);
    EXPECT_EQ(copy.get(), nullptr);
}

TEST(SkipConfirmation, ChatsSkipEverythingButPurchasesAndSignIns)
{
    SkipConfirmation skip;
    SkipConfirmation copy = skip;
    skip.set("agent-1", true);
    EXPECT_TRUE(copy.is_on("agent-1"));
    EXPECT_FALSE(copy.is_on("agent-2"));

    struct Case {
        ApprovalKind kind;
        bool skipped;
    };
    constexpr Case cases[] = {
        {.kind = ApprovalKind::SubmitForm, .skipped = true},  {.kind = ApprovalKind::Purchase, .skipped = false},
        {.kind = ApprovalKind::SendMessage, .skipped = true}, {.kind = ApprovalKind::Navigate, .skipped = true},
        {.kind = ApprovalKind::Login, .skipped = false},      {.kind = ApprovalKind::Delete, .skipped = true},
        {.kind = ApprovalKind::Other, .skipped = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(types::to_string(c.kind));
        EXPECT_EQ(copy.skips("agent-1", c.kind), c.skipped);
        // agent-2 was not added to the set, so its confirmations are asked for whatever the kind.
        EXPECT_FALSE(copy.skips("agent-2", c.kind));
    }

    copy.set("agent-1", false);
    EXPECT_FALSE(skip.is_on("agent-1"));
    EXPECT_FALSE(skip.skips("agent-1", ApprovalKind::Other));
}

TEST(SkipConfirmation, RoutineRunsNeverSkip)
{
    SkipConfirmation skip;
    // For a routine id, `on` removes instead of adding, so the call leaves no entry behind.
    skip.set("routine-1", true);
    EXPECT_FALSE(skip.is_on("routine-1"));
    EXPECT_FALSE(skip.skips("routine-1", ApprovalKind::Other));
    // Only the routine prefix is refused, not ids that merely mention it.
    skip.set("my-routine-1", true);
    EXPECT_TRUE(skip.is_on("my-routine-1"));
}

}  // namespace
}  // namespace tavelin::mcp
