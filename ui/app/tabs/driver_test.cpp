// The driver's pieces without an engine: the answer slot, the main-thread
// hop, the DevTools call with its limit, and the driver operations over
// scripted page views, called from worker threads while the main loop runs.

#include <future>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/driver_reply.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/tab_chat.h"

namespace tavelin::tabs::test {
namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread of its own while the main loop keeps turning, so work that hops to the
// main thread can finish. If `runUntil` gives up, the expectation fails, but `get()` still blocks
// until the work returns.
template <class F>
auto onWorker(F work)
{
    // `launch::async` is needed: a deferred task would report itself as deferred and not ready,
    // and would then run inside `get()` on the main thread.
    auto future = std::async(std::launch::async, std::move(work));
    EXPECT_TRUE(runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get();
}

TEST(Reply, KeepsItsFirstAnswerAndSignalsOnce)
{
    Reply<std::string> reply;
    // With nothing stored the semaphore stands at 0, so a wait of no length fails at once instead
    // of blocking.
    EXPECT_EQ(reply.wait(0ms), std::nullopt);
    EXPECT_TRUE(reply.answer(std::string("first")));
    EXPECT_FALSE(reply.answer(tl::unexpected(DriverError::timeout())));
    // The one release was for the first answer, so this wait takes the count from 1 to 0. The next
    // wait finds nothing to acquire, although the slot still holds its value.
    EXPECT_EQ(reply.wait(0ms), std::optional<DriverResult<std::string>>(std::string("first")));
    EXPECT_EQ(reply.wait(0ms), std::nullopt) << "signalled once only";
}

TEST(Reply, WakesAWaiterOnAnotherThread)
{
    auto reply = std::make_shared<Reply<bool>>();
    // The answer may come before or after the wait begins. Either order works, because the
    // semaphore keeps a release that came early.
    std::thread answering([reply] { reply->answer(true); });
    EXPECT_EQ(reply->wait(30s), std::optional<DriverResult<bool>>(true));
    answering.join();
}

TEST(MainHop, RunsBodiesOnTheMainThreadForOtherThreads)
{
    auto hop = common::MainHop::create();
    EXPECT_EQ(hop->run([] { return common::isMainThread(); }), std::optional<bool>(true))
        << "in place on the main thread";
    // `onWorker` turns the loop meanwhile; without that the queued body would not run and the
    // worker would stay blocked in `run`.
    const auto ran = onWorker([&] { return hop->run([] { return common::isMainThread(); }); });
    EXPECT_EQ(ran, std::optional<bool>(true));
}

TEST(MainHop, OnceTheLoopEndedNothingWaits)
{
    auto hop = common::MainHop::create();
    std::atomic<bool> bodyRan = false;
    auto waiting = std::async(std::launch::async, [&] { return hop->run([&] { bodyRan = true; }); });
    // The main thread runs no events here, so the body stays queued.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The count shows that the worker has queued its body and is waiting. Ending the hop earlier
    // would only exercise a call made after the end, which the last lines of this test do
    // separately.
    while (hop->waitingCount() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(hop->waitingCount(), 1u);
    hop->end();
    // `get()` blocks the main thread, so the waiting call has to be released by `end()` itself and
    // not by an event.
    EXPECT_EQ(waiting.get(), std::nullopt);
    // Gives the queued event its chance to run; checking the flag without this would prove
    // nothing.
    settle();
    EXPECT_FALSE(bodyRan) << "a dropped body never runs";
    const auto after = std::async(std::launch::async, [&] { return hop->run([] { return 1; }); });
    EXPECT_EQ(after.wait_for(30s), std::future_status::ready);
}

TEST(MainHop, TheApplicationsLoopEndingEndsIt)
{
    auto hop = common::MainHop::create();
    // The timer fires only once `exec()` turns the loop, so the loop starts, ends straight away
    // and ends the hop without a call to `end()`.
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    auto after = std::async(std::launch::async, [&] { return hop->run([] { return 1; }); });
    // Waiting on the future runs no events, so only a call that needs no loop can be ready here.
    ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(after.get(), std::nullopt);
}

class DriverTest : public ModelTest {};

// Takes four commands through the four ways one can end: a result, an error, the time limit and a
// refusal to send. Only the first passes on text; the other three give an empty optional.
TEST_F(DriverTest, DevToolsCompletesExactlyOnce)
{
    Tab& tab = openPage("a");
    ScriptedPageView& page = view(tab);
    std::vector<std::optional<std::string>> answers;
    const auto record = [&](std::optional<std::string> answer) { answers.push_back(std::move(answer)); };

    manager().devTools(tab, "A.answered", "{}", record);
    ASSERT_TRUE(page.answer("A.answered", std::string(R"({"x":1})")));
    manager().devTools(tab, "A.failed", "{}", record);
    ASSERT_TRUE(page.answer("A.failed", tl::unexpected(engine::VXError{13, "{}"})));
    manager().devTools(tab, "A.unanswered", "{}", record);
    ASSERT_TRUE(runUntil([&] { return answers.size() == 3; })) << "the limit answers";
    // The view still accepts an answer to the command that ran out of time, but the callback must
    // not run again. The size check below shows it: three answers plus the refusal make 4, and a
    // second run would make 5.
    ASSERT_TRUE(page.answer("A.unanswered", std::string("{}")));
    page.refuseWith = engine::VXError{10, "The browser is not ready."};
    manager().devTools(tab, "A.refused", "{}", record);
    EXPECT_EQ(answers.size(), 4u) << "a refusal answers before the call returns";
    settle();
    idle(200ms);  // past every limit
    EXPECT_EQ(answers,
              (std::vector<std::optional<std::string>>{R"({"x":1})", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(DriverTest, CdpOnTheMainThreadFailsAndSendsNothing)
{
    Tab& tab = openPage("a");
    settle();
    // Counted after settling, so commands sent by opening the page are not mistaken for one sent
    // by `cdp`.
    const std::size_t before = view(tab).commands.size();
    EXPECT_EQ(manager().cdp(tab.id(), "Page.enable", "{}"),
              tl::unexpected(DriverError::other("cdp must not be called on the main thread")));
    EXPECT_EQ(view(tab).commands.size(), before);
}

TEST_F(DriverTest, CdpFromAWorkerPassesTheCommandAndAnswerUnchanged)
{
    Tab& tab = openPage("a");
    TabManager& driver = manager();
    const TabID id = tab.id();
    // The worker gets only the driver and the id, both taken beforehand on the main thread; the
    // tab and its view are touched from the main thread alone.
    auto answer = std::async(std::launch::async, [&] { return driver.cdp(id, "DOM.getDocument", R"({"depth":1})"); });
    // The command reaches the view only while the loop runs, and there must be a sent command
    // before the script can answer it.
    ASSERT_TRUE(runUntil([&] { return !view(tab).sent("DOM.getDocument").empty(); }));
    EXPECT_EQ(view(tab).sent("DOM.getDocument")[0]->params, std::optional<std::string>(R"({"depth":1})"));
    view(tab).answer("DOM.getDocument", std::string(R"({"root":{}})"));
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), DriverResult<std::string>(R"({"root":{}})"));

    auto failed = std::async(std::launch::async, [&] { return driver.cdp(id, "DOM.nope", "{}"); });
    ASSERT_TRUE(runUntil([&] { return !view(tab).sent("DOM.nope").empty(); }));
    view(tab).answer("DOM.nope", tl::unexpected(engine::VXError{13, R"({"code":-32601,"message":"x"})"}));
    ASSERT_TRUE(runUntil([&] { return failed.wait_for(0s) == std::future_status::ready; }));
    // The error's text comes back word for word, so a caller can read the protocol's own code and
    // message from it.
    EXPECT_EQ(failed.get(), tl::unexpected(DriverError::cdp(R"({"code":-32601,"message":"x"})")));
}

TEST_F(DriverTest, CdpWithoutAnAnswerTimesOutAndTheLateAnswerChangesNothing)
{
    Tab& tab = openPage("a");
    TabManager& driver = manager();
    const TabID id = tab.id();
    // Nothing answers, so the configured time-out ends the call. The view still holds the command
    // afterwards, which is why the late answer is accepted on the next line.
    EXPECT_EQ(onWorker([&] { return driver.cdp(id, "Slow.call", "{}"); }), tl::unexpected(DriverError::timeout()));
    EXPECT_TRUE(view(tab).answer("Slow.call", std::string("{}")));
}

TEST_F(DriverTest, CdpWaitsForAPageOnItsWayButNotForAViewInNoWindow)
{
    // Long enough that a time-out cannot pass for either outcome: the refusal and the release must
    // both come from the page's state.
    timings.cdpTimeout = 30s;
    Tab& coming = manager().open("coming", true, nullptr, std::nullopt, FirstVisit::record, false);
    // Set between the two opens, so that only the second view is made outside a window.
    views.inWindow = false;
    Tab& detached = manager().open("detached", true, nullptr, std::nullopt, FirstVisit::record, false);
    view(detached).refuseWith = engine::VXError{10, "The browser is not ready."};
    TabManager& driver = manager();

    EXPECT_EQ(onWorker([&, id = detached.id()] { return driver.cdp(id, "Page.enable", "{}"); }),
              tl::unexpected(DriverError::cdp("The browser is not ready.")));

    auto waiting =
        std::async(std::launch::async, [&, id = coming.id()] { return driver.cdp(id, "Page.enable", "{}"); });
    // Lets the worker's call reach the main thread first; otherwise the empty list below could
    // just mean that it had not arrived yet.
    idle(100ms);
    // Theme reads go straight to the view; the agent's command waits.
    EXPECT_TRUE(view(coming).sent("Page.enable").empty());
    int readies = 0;
    view(coming).delegate()->pagePrepareBeforeFirstNavigation([&] { ++readies; });
    // The page loads once the engine has answered after the TypeScript set-up.
    ASSERT_TRUE(view(coming).answer("Runtime.runIfWaitingForDebugger", std::string("{}")));
    EXPECT_EQ(readies, 1);
    // Exactly one: the parked command goes out when the page is ready, and is not sent twice.
    ASSERT_EQ(view(coming).sent("Page.enable").size(), 1u);
    view(coming).answer("Page.enable", std::string("{}"));
    ASSERT_TRUE(runUntil([&] { return waiting.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(waiting.get(), DriverResult<std::string>("{}"));
}

TEST_F(DriverTest, ACloseReleasesCommandsWaitingForThePage)
{
    timings.cdpTimeout = 30s;
    Tab& tab = manager().open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    ScriptedPageView& page = view(tab);
    TabManager& driver = manager();
    auto waiting = std::async(std::launch::async, [&, id = tab.id()] { return driver.cdp(id, "Page.enable", "{}"); });
    idle(100ms);
    // Set before the close, so the command that the close lets go is refused at once. With the
    // limit at 30 s, the error seen below comes from that refusal and not from a time-out.
    page.refuseWith = engine::VXError{10, "The browser is not ready."};
    manager().close(tab);
    ASSERT_TRUE(runUntil([&] { return waiting.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(waiting.get(), tl::unexpected(DriverError::cdp("The browser is not ready.")));
}

TEST_F(DriverTest, TabOperationsFindOnlyThisWindowsPageTabs)
{
    Tab& a = openPage("a");
    Tab& b = openPage("b", false, "s");
    // Loading is set on one tab and the certificate on the other, so fields that were swapped or
    // read from the wrong tab would show in the comparison.
    b.isLoading = true;
    view(a).certificate = true;
    Tab& chat = manager().openAgentTab(false);
    auto other = makeManager();
    const TabID elsewhere = other->open("c", true, nullptr, std::nullopt, FirstVisit::record, false).id();
    TabManager& driver = manager();

    const auto tabs = onWorker([&] { return driver.listTabs(); });
    const std::vector<TabInfo> expected = {
        {a.id(), "a", "", true, false, std::nullopt, false, true},
        {b.id(), "b", "", false, true, std::string("s"), false, false},
    };
    EXPECT_EQ(tabs, expected);

    // Three ids that must all look unknown: a chat tab of this window, a page tab of another
    // manager, and a number that belongs to no tab.
    for (const TabID id : {chat.id(), elsewhere, TabID{999'999}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(onWorker([&] { return driver.closeTab(id); }), tl::unexpected(DriverError::tabNotFound(id)));
        EXPECT_EQ(onWorker([&] { return driver.focusTab(id); }), tl::unexpected(DriverError::tabNotFound(id)));
        EXPECT_EQ(onWorker([&] { return driver.cdp(id, "Page.enable", "{}"); }),
                  tl::unexpected(DriverError::tabNotFound(id)));
    }
    EXPECT_EQ(manager().tab(chat.id()), &chat) << "the chat stays open";

    EXPECT_TRUE(onWorker([&, id = b.id()] { return driver.focusTab(id); }));
    EXPECT_EQ(manager().activeTab(), &b);
    EXPECT_TRUE(onWorker([&, id = a.id()] { return driver.closeTab(id); }));
    EXPECT_EQ(strip(), (std::vector<std::string>{"b", "chat"}));
}

TEST_F(DriverTest, OpenTabPlacesByOwnerAndActivatesByFocus)
{
    TabManager& driver = manager();
    const auto first = onWorker([&] { return driver.openTab("a", {false, std::nullopt, false}); });
    ASSERT_TRUE(first);
    EXPECT_EQ(manager().activeTab()->id(), *first) << "an empty window activates its first tab";
    const auto owned = onWorker([&] { return driver.openTab("s1", {false, std::string("s"), true}); });
    openPage("u", false);
    // Opened after `u`, yet it lands next to `s1`, which has the same owner: the strip reads a,
    // s1, s2, u instead of ending in s2. Its first option is true, so it also becomes the active
    // tab.
    const auto second = onWorker([&] { return driver.openTab("s2", {true, std::string("s"), false}); });
    ASSERT_TRUE(owned && second);
    EXPECT_EQ(strip(), (std::vector<std::string>{"a", "s1", "s2", "u"}));
    EXPECT_EQ(manager().activeTab()->id(), *second);
    EXPECT_EQ(manager().tab(*owned)->firstVisit, FirstVisit::record);
    EXPECT_EQ(manager().tab(*owned)->userURL, std::nullopt);
}

TEST_F(DriverTest, ALastReleaseOnAWorkerDeletesOnTheMainThread)
{
    auto window = makeManager();
    window->open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    std::optional<bool> deletedOnMain;
    views.last().destroyed = [&] { deletedOnMain = common::isMainThread(); };
    // Moving the pointer into the thread leaves the main thread without a reference, so the reset
    // on the worker is the last release.
    std::thread releasing([window = std::move(window)]() mutable { window.reset(); });
    // The join runs no events, so the release must return without waiting for the deletion, which
    // happens once the loop turns below.
    releasing.join();
    ASSERT_TRUE(runUntil([&] { return deletedOnMain.has_value(); }));
    EXPECT_TRUE(*deletedOnMain);
}

TEST_F(DriverTest, OnceTheMainLoopEndedDriverCallsAnswerAtOnce)
{
    Tab& tab = openPage("a");
    const TabID id = tab.id();
    TabManager& driver = manager();
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    // All six calls are made after the loop has ended, while the main thread sits in `wait_for`
    // and serves no events. Any call that still waited for the main thread would hold up the whole
    // tuple.
    auto calls = std::async(std::launch::async, [&] {
        const ApprovalRequest request{"r", ApprovalKind::other, std::nullopt, "", "s", "panel:codex"};
        return std::tuple(driver.listTabs(), driver.openTab("b", {}), driver.closeTab(id), driver.focusTab(id),
                          driver.cdp(id, "Page.enable", "{}"), driver.requestApproval(request));
    });
    ASSERT_EQ(calls.wait_for(30s), std::future_status::ready) << "nothing waits on the ended loop";
    const auto [tabs, opened, closed, focused, sent, approved] = calls.get();
    const auto quitting = tl::unexpected(DriverError::other("the browser is quitting"));
    // Listing tabs and asking for approval have no error to return here, so they answer with an
    // empty list and a refusal.
    EXPECT_TRUE(tabs.empty());
    EXPECT_EQ(opened, quitting);
    EXPECT_EQ(closed, quitting);
    EXPECT_EQ(focused, quitting);
    EXPECT_EQ(sent, quitting);
    EXPECT_FALSE(approved);
    driver.setAgentActivity(id, std::string("s"));
    // The strip is unchanged: `b` was not opened and `a` was not closed, so the calls failed
    // without a delayed effect.
    EXPECT_EQ(strip(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tavelin::tabs::test
