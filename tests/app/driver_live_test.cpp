// The browser driver live in the engine: tabs of a browser window whose pages
// come from the loopback fixture server, DevTools commands from worker threads.

#include <future>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_server.h"
#include "tests/support/live_test_support.h"
#include "ui/app/shell/main_window_controller.h"

namespace tavelin::tabs::test {
namespace {

using tavelin::test::LiveTabsTest;

using engine::test::secretMarker;
using engine::test::waitUntil;

// Sends DevTools commands to real tabs through the tab manager and checks the answers and the
// refusals. Tests route a fixture page and open a tab, then call cdp off the main thread, mostly
// through onWorker. This helper builds the request text, and valueOf reduces an answer to a short
// string that can be compared. Failures arrive as DriverError values in the result, so tests
// compare them whole. Tests that need a ready page wait for its load first; the last one leaves
// that wait out on purpose.
std::string evaluateParams(const std::string& expression, bool awaitPromise = false)
{
    nlohmann::json params = {{"expression", expression}, {"returnByValue", true}};
    if (awaitPromise)
        params["awaitPromise"] = true;
    return params.dump();
}

// The script's value in a Runtime.evaluate answer, as JSON text.
std::string valueOf(const DriverResult<std::string>& answer)
{
    // The bare word cannot be mistaken for a script's result, because a string value is dumped
    // with its quotes.
    if (!answer)
        return "error";
    // With exceptions turned off, bad text parses to a discarded value, which is not an object and
    // so ends as "unreadable".
    const auto parsed = nlohmann::json::parse(*answer, nullptr, false);
    // A number comes out as 42 and a string as "ready" with its quotes. A result without a value,
    // such as undefined, falls back to null.
    return parsed.is_object() ? parsed["result"].value("value", nlohmann::json()).dump() : "unreadable";
}

TEST_F(LiveTabsTest, CdpFromAWorkerAnswersWithTheEngineResult)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/page", {.body = "<title>Page</title><p>hello</p>"});
    Tab& tab = manager().open(url("/page"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));

    const auto answer = onWorker([&] { return manager().cdp(tab.id(), "Runtime.evaluate", evaluateParams("6 * 7")); });
    EXPECT_EQ(valueOf(answer), "42");

    const auto tabs = onWorker([&] { return manager().listTabs(); });
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].id, tab.id());
    EXPECT_EQ(tabs[0].title, "Page");
    EXPECT_TRUE(tabs[0].active);
    EXPECT_FALSE(tabs[0].loading);
    EXPECT_FALSE(tabs[0].certificateValid) << "plain HTTP";
}

TEST_F(LiveTabsTest, CdpRefusesTheMainThreadAndTabsItCannotReach)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/page", {.body = "<p>page</p>"});
    Tab& tab = manager().open(url("/page"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));
    // Only the id outlives this tab: it is closed on the next line, which gives an id that was
    // once valid and no longer names a tab.
    const TabID closedID = manager().open(url("/page"), false, nullptr, std::nullopt, FirstVisit::record, false).id();
    manager().close(*manager().pageTab(closedID));
    const TabID chatID = manager().openAgentTab(false).id();

    // A second window with a tab manager of its own. Its tab is open, yet the first manager must
    // not find it.
    shell::MainWindowController other(false, shell::WindowServices{.tabs = services()});
    other.show();
    const TabID otherID =
        other.tabManager().open(url("/page"), true, nullptr, std::nullopt, FirstVisit::record, false).id();

    // The tab is open and loaded here, so the calling thread is the only reason left for the
    // refusal.
    const auto onMainThread = manager().cdp(tab.id(), "Runtime.evaluate", evaluateParams("1"));
    EXPECT_EQ(onMainThread, tl::unexpected(DriverError::other("cdp must not be called on the main thread")));

    // A chat, a closed tab and another window's tab all give the same error, which carries the id
    // that was asked for.
    for (const TabID id : {chatID, closedID, otherID}) {
        SCOPED_TRACE(id);
        const auto answer = onWorker([&] { return manager().cdp(id, "Runtime.evaluate", evaluateParams("1")); });
        EXPECT_EQ(answer, tl::unexpected(DriverError::tabNotFound(id)));
    }
}

TEST_F(LiveTabsTest, CdpErrorsCarryTheViewTextUnchanged)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/page", {.body = "<p>page</p>"});
    Tab& tab = manager().open(url("/page"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));

    struct Case {
        const char* name;
        std::string method;
        std::string params;
        DriverError expected;
    };
    // Each bad request carries the marker: here inside a valid object, below in an array, and in
    // text cut off before its closing quote. The log check at the end therefore covers all three
    // error paths.
    const std::string marked = std::string(R"({"text":")") + secretMarker + "\"}";
    const Case cases[] = {
        {"unknown method", "Nope.nothing", marked,
         DriverError::cdp(R"({"code":-32601,"message":"'Nope.nothing' wasn't found"})")},
        {"array", "Runtime.evaluate", "[\"" + std::string(secretMarker) + "\"]",
         DriverError::cdp("paramsJSON must be a JSON object.")},
        {"broken", "Runtime.evaluate", std::string("{\"") + secretMarker,
         DriverError::cdp("paramsJSON must be a JSON object.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = onWorker([&] { return manager().cdp(tab.id(), c.method, c.params); });
        EXPECT_EQ(answer, tl::unexpected(c.expected));
    }
    // A command that succeeds carries the marker too. The script returns only its length, which
    // proves it ran.
    const auto marker = onWorker([&] {
        return manager().cdp(tab.id(), "Runtime.evaluate",
                             evaluateParams(std::string("'") + secretMarker + "'.length"));
    });
    EXPECT_EQ(valueOf(marker), std::to_string(std::string(secretMarker).size()));
    EXPECT_EQ(log().count(secretMarker), 0u);
}

TEST_F(LiveTabsTest, ACommandThatNeverAnswersTimesOutAtTheLimit)
{
    ENGINE_TEST_IN_CHILD();
    // Keeps the wait for a promise that never settles down to a second and a half.
    timings.cdpTimeout = std::chrono::milliseconds(1500);
    server().route("/page", {.body = "<p>page</p>"});
    Tab& tab = manager().open(url("/page"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));

    // Awaiting the promise is what holds the answer back. Without that flag the engine would
    // answer at once with the pending promise, and nothing would time out.
    const auto answer = onWorker(
        [&] { return manager().cdp(tab.id(), "Runtime.evaluate", evaluateParams("new Promise(() => {})", true)); });
    EXPECT_EQ(answer, tl::unexpected(DriverError::timeout()));
    // The late answer, if any, lands in a slot nobody reads; the tab still answers.
    const auto next = onWorker([&] { return manager().cdp(tab.id(), "Runtime.evaluate", evaluateParams("2")); });
    EXPECT_EQ(valueOf(next), "2");
}

TEST_F(LiveTabsTest, ManyWorkersEachGetTheirOwnAnswer)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/page", {.body = "<p>page</p>"});
    Tab& tab = manager().open(url("/page"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));
    // The id is copied on the main thread, so the workers need not touch the Tab.
    const TabID id = tab.id();

    constexpr int workers = 12;
    std::vector<std::future<DriverResult<std::string>>> answers;
    // The async policy gives each call its own thread. A deferred call would run inside get() on
    // the main thread, where cdp refuses, and would never be reported as ready below.
    for (int i = 0; i < workers; ++i)
        answers.push_back(std::async(std::launch::async, [this, id, i] {
            return manager().cdp(id, "Runtime.evaluate", evaluateParams(std::to_string(i) + " * 10"));
        }));
    // A zero wait only asks for the state, so the main thread keeps polling instead of blocking in
    // get() on the first worker.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& answer : answers)
            if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return false;
        return true;
    }));
    // Worker 3 asks for 3 * 10 and must read 30; an answer handed to the wrong worker would show
    // another multiple of ten.
    for (int i = 0; i < workers; ++i)
        EXPECT_EQ(valueOf(answers[static_cast<std::size_t>(i)].get()), std::to_string(i * 10)) << i;
}

TEST_F(LiveTabsTest, ACommandRightAfterOpenTabWaitsForThePage)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/page", {.body = "<p>page</p>"});
    TabManager& driver = manager();
    const auto answers = onWorker([&] {
        std::vector<DriverResult<std::string>> results;
        // Only the first tab takes the focus, so the command must also wait for pages opened
        // without it.
        for (int i = 0; i < 3; ++i) {
            const auto opened =
                driver.openTab(url("/page").toStdString(),
                               OpenTabOptions{.focus = i == 0, .owner = std::nullopt, .background = false});
            // Stopping early leaves fewer than three results, which the size check after the
            // worker reports.
            if (!opened)
                return results;
            results.push_back(driver.cdp(*opened, "Runtime.evaluate", evaluateParams("'ready'")));
        }
        return results;
    });
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers)
        EXPECT_EQ(valueOf(answer), "\"ready\"") << (answer ? *answer : answer.error().message);
}

}  // namespace
}  // namespace tavelin::tabs::test
