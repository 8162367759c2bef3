/*
 * Checks the driver against a real Chromium that loads local pages: tab listing, command answers,
 * errors, approvals, start-up and shutdown. The fixture tests borrow one shared browser, so a
 * setting left on it can reach a later test; the page server and the list of opened tabs belong to
 * a single test. The lifecycle tests launch browsers of their own, because they change the
 * time-out, destroy the driver or make the launch fail. Page state arrives asynchronously, so
 * tests poll list_tabs for the state they need before asserting on it.
 */
#include "tests/support/chromium_driver.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_server.h"
#include "tests/support/shared_browser.h"

namespace tavelin::test {
namespace {

using types::DriverError;
using types::TabId;
using types::TabInfo;

// Built from the source folder given at compile time, so the pages are found whatever directory
// the tests run in.
const std::filesystem::path pages_dir = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages";
// An upper bound for each polling loop, not a fixed wait: the loops leave as soon as their
// condition holds.
constexpr auto deadline = std::chrono::seconds(20);

// Returns a copy, so the result stays valid after the vector is gone; callers pass the temporary
// from list_tabs() directly.
std::optional<TabInfo> find_tab(const std::vector<TabInfo>& tabs, TabId id)
{
    const auto it = std::find_if(tabs.begin(), tabs.end(), [id](const TabInfo& tab) { return tab.id == id; });
    return it == tabs.end() ? std::nullopt : std::optional<TabInfo>(*it);
}

// Polls list_tabs until the tab satisfies `wanted`; the last state seen when the deadline passes.
template <class Wanted>
std::optional<TabInfo> wait_for_tab(ChromiumDriver& driver, TabId id, Wanted wanted)
{
    // The steady clock keeps the limit correct when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::optional<TabInfo> tab;
    while (std::chrono::steady_clock::now() < end) {
        // Overwritten on each round, so after a time-out the result is the last snapshot, or empty
        // if the tab was missing from it. A returned tab therefore does not prove that `wanted`
        // held, and callers check the fields again.
        tab = find_tab(driver.list_tabs(), id);
        if (tab && wanted(*tab))
            return tab;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return tab;
}

// The value of a page expression, through Runtime.evaluate.
nlohmann::json evaluate(ChromiumDriver& driver, TabId tab, const std::string& expression)
{
    // Building the parameters with dump() escapes quotes and backslashes in the expression.
    // returnByValue makes arrays and objects come back as plain JSON instead of as a handle to a
    // remote object.
    const auto answer = driver.cdp(tab, "Runtime.evaluate",
                                   nlohmann::json({{"expression", expression}, {"returnByValue", true}}).dump());
    // The failure is returned as a JSON string, so a comparison with the expected value fails and
    // prints the reason.
    if (!answer)
        return "driver error: " + answer.error().display();
    // An expression that yields undefined has no "value" member in its result; it comes back as
    // null here instead of throwing.
    return nlohmann::json::parse(*answer).at("result").value("value", nlohmann::json());
}

// The browser pointer is borrowed and must not be deleted here, while the server lives and dies
// with one test. Tabs opened through open() are closed afterwards, which keeps them out of later
// tests' listings.
class ChromiumDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string failure;
        browser = shared_browser(failure);
        // A fatal failure in SetUp skips the test body, but TearDown still runs, so `browser` can
        // be null there.
        ASSERT_NE(browser, nullptr) << "cannot start the browser: " << failure;
        auto started = FixtureServer::start(pages_dir);
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
    }

    void TearDown() override
    {
        // The results are ignored because some tests close a tab themselves, and closing it a
        // second time answers TabNotFound.
        if (browser != nullptr)
            for (TabId tab : opened)
                (void)browser->close_tab(tab);
    }

    // GoogleTest's ASSERT macros need a function returning void, so a failure is recorded with
    // EXPECT and reported as 0. The driver treats 0 as an unknown tab, so later calls with it fail
    // with TabNotFound.
    TabId open(const std::string& url, types::OpenTabOptions options = {})
    {
        const auto tab = browser->open_tab(url, options);
        EXPECT_TRUE(tab) << tab.error().display();
        if (!tab)
            return 0;
        opened.push_back(*tab);
        return *tab;
    }

    ChromiumDriver* browser = nullptr;
    std::unique_ptr<FixtureServer> server;
    std::vector<TabId> opened;
};

TEST_F(ChromiumDriverTest, ListsAnOpenedTabWithItsUrlTitleAndOwner)
{
    const TabId id = open(server->url("/a.html"), {.focus = false, .owner = "agent-1", .background = true});
    // Title and load state are tested on the same snapshot, because the checks below need both to
    // be true of one TabInfo.
    const auto tab = wait_for_tab(*browser, id, [](const TabInfo& t) { return t.title == "Page A" && !t.loading; });
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->title, "Page A");
    EXPECT_FALSE(tab->loading);
    EXPECT_EQ(tab->url, server->url("/a.html"));
    EXPECT_EQ(tab->owner, "agent-1");
    EXPECT_FALSE(tab->active);  // opened in the background
    EXPECT_FALSE(tab->agent_active);
    EXPECT_FALSE(tab->certificate_valid);  // plain http
}

TEST_F(ChromiumDriverTest, ReportsAgentActivityAndCertificateOverrides)
{
    const TabId id = open(server->url("/a.html"));
    // Takes a fresh snapshot on each call. If the tab has vanished, a default TabInfo stands in,
    // so no empty optional is read.
    const auto current = [&] { return find_tab(browser->list_tabs(), id).value_or(TabInfo{}); };

    browser->set_agent_activity(id, "agent-1");
    EXPECT_TRUE(current().agent_active);
    browser->set_agent_activity(id, std::nullopt);
    EXPECT_FALSE(current().agent_active);

    ASSERT_TRUE(browser->set_certificate_valid(id, true));
    EXPECT_TRUE(current().certificate_valid);
    // Removing the override brings back the browser's own state, which is false for this plain
    // http page; the true seen just before came from the override alone.
    ASSERT_TRUE(browser->set_certificate_valid(id, std::nullopt));
    EXPECT_FALSE(current().certificate_valid);
}

TEST_F(ChromiumDriverTest, TheTabLastOpenedInFrontOrFocusedIsTheOnlyActiveOne)
{
    // Collects all active tabs instead of stopping at the first, so comparing with a one-element
    // vector checks both which tab is active and that no second one is.
    const auto active_tabs = [&] {
        std::vector<TabId> ids;
        for (const TabInfo& tab : browser->list_tabs())
            if (tab.active)
                ids.push_back(tab.id);
        return ids;
    };
    const TabId first = open("about:blank");
    const TabId second = open("about:blank");
    EXPECT_EQ(active_tabs(), std::vector<TabId>{second});
    ASSERT_TRUE(browser->focus_tab(first));
    EXPECT_EQ(active_tabs(), std::vector<TabId>{first});
    // In the background and without focus, a new tab must leave `first` active.
    open("about:blank", {.focus = false, .owner = std::nullopt, .background = true});
    EXPECT_EQ(active_tabs(), std::vector<TabId>{first});
    // Asking for focus outweighs `background`, so this tab takes the active place from `first`.
    open("about:blank", {.focus = true, .owner = std::nullopt, .background = true});
    EXPECT_NE(active_tabs(), std::vector<TabId>{first});
}

TEST_F(ChromiumDriverTest, LoadingFollowsTheMainFrame)
{
    // Ten minutes is far beyond the 20 second deadline, so this page cannot finish loading while
    // the test watches it.
    server->route("/slow", {.body = "<title>Slow</title>", .delay = std::chrono::minutes(10)});
    const TabId id = open(server->url("/slow"));
    EXPECT_TRUE(wait_for_tab(*browser, id, [](const TabInfo& t) { return t.loading; }).value_or(TabInfo{}).loading);

    // Navigating away replaces the load that is still hanging, and loading has to end with the new
    // page.
    ASSERT_TRUE(browser->cdp(id, "Page.navigate", nlohmann::json({{"url", server->url("/b.html")}}).dump()));
    // The title is part of the condition so that a moment of not loading before Page B is in does
    // not end the wait early.
    const auto tab = wait_for_tab(*browser, id, [](const TabInfo& t) { return t.title == "Page B" && !t.loading; });
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->title, "Page B");
    EXPECT_FALSE(tab->loading);
}

TEST_F(ChromiumDriverTest, CdpAnswersTheResultObject)
{
    const TabId id = open(server->url("/a.html"));
    ASSERT_TRUE(wait_for_tab(*browser, id, [](const TabInfo& t) { return !t.loading; }));
    const auto answer = browser->cdp(id, "Runtime.evaluate", R"({"expression":"document.title","returnByValue":true})");
    ASSERT_TRUE(answer) << answer.error().display();
    // Both sides are parsed, so the order of members and the spacing do not matter here.
    EXPECT_EQ(nlohmann::json::parse(*answer),
              nlohmann::json::parse(R"({"result":{"type":"string","value":"Page A"}})"));
}

TEST_F(ChromiumDriverTest, CdpPassesAnswersOnAsTheBrowserWroteThem)
{
    // Braces and quotes inside strings must not end the result early, and a
    // lone surrogate (which a strict parser refuses) must still get through.
    const TabId id = open("about:blank");
    // The expression is decoded twice. JSON turns \" into a quote and the four backslashes into
    // two; JavaScript then reads those two as one, giving }"\{] followed by the surrogate. The js
    // delimiter is needed because the text itself contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    const auto answer =
        browser->cdp(id, "Runtime.evaluate",
                     R"js({"expression":"'}\"\\\\{]' + String.fromCharCode(0xD800)","returnByValue":true})js");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, R"({"result":{"type":"string","value":"}\"\\{]\ud800"}})");
}

TEST_F(ChromiumDriverTest, DevToolsErrorsArriveAsCdpWithTheirErrorObjectUnchanged)
{
    struct Case {
        const char* method;
        const char* params;
        const char* message;
    };
    const TabId blank = open("about:blank");
    // The whole object, as the desktop browser's view passes it on.
    EXPECT_EQ(browser->cdp(blank, "Foo.bar", "{}"),
              tl::unexpected(DriverError::cdp(R"({"code":-32601,"message":"'Foo.bar' wasn't found"})")));
    // The cases cover an unknown method, ids that refer to nothing, and a required parameter left
    // out: Page.navigate without its url.
    static constexpr Case cases[] = {
        {.method = "Foo.bar", .params = "{}", .message = "'Foo.bar' wasn't found"},
        {.method = "DOM.resolveNode",
         .params = R"({"backendNodeId":999999})",
         .message = "No node with given id found"},
        {.method = "Runtime.callFunctionOn",
         .params = R"({"functionDeclaration":"function(){}","objectId":"nothing"})",
         .message = "Invalid remote object id"},
        {.method = "Page.navigate", .params = "{}", .message = "Invalid parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const auto answer = browser->cdp(blank, c.method, c.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, DriverError::Kind::Cdp);
        // With exceptions turned off, unreadable text becomes a discarded value that is not an
        // object, so the next assertion fails and shows the raw message.
        const auto error = nlohmann::json::parse(answer.error().message, nullptr, false);
        ASSERT_TRUE(error.is_object()) << answer.error().message;
        EXPECT_EQ(error.value("message", ""), c.message);
        EXPECT_TRUE(error["code"].is_number_integer());
    }
}

TEST_F(ChromiumDriverTest, NavigationAnswersAreTheBrowsersResultObjects)
{
    const TabId id = open(server->url("/a.html"));
    // a.html has to be in the tab's history before it moves on, as the entry count below relies on
    // both pages.
    ASSERT_TRUE(wait_for_tab(*browser, id, [](const TabInfo& t) { return !t.loading; }));

    ASSERT_TRUE(browser->cdp(id, "Page.navigate", nlohmann::json({{"url", server->url("/b.html")}}).dump()));
    const auto tab = wait_for_tab(*browser, id, [&](const TabInfo& t) { return t.title == "Page B" && !t.loading; });
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->url, server->url("/b.html"));

    // The tab was opened on its page directly: no blank entry before it.
    const auto history = browser->cdp(id, "Page.getNavigationHistory", "");
    ASSERT_TRUE(history) << history.error().display();
    const auto entries = nlohmann::json::parse(*history);
    // a.html is entry 0 and b.html entry 1, hence the current index of 1. A blank entry in front
    // would make three and move both up by one. The assertion also guards the indexing that
    // follows.
    ASSERT_EQ(entries["entries"].size(), 2u) << *history;
    EXPECT_EQ(entries["currentIndex"], 1);
    EXPECT_EQ(entries["entries"][0]["url"], server->url("/a.html"));

    // A navigation the browser refuses is still an answer, not a DevTools error.
    const auto refused = browser->cdp(id, "Page.navigate", R"({"url":"http://127.0.0.1:1/"})");
    ASSERT_TRUE(refused) << refused.error().display();
    // Chromium refuses to load from port 1 and says so in errorText inside a successful result, so
    // callers have to look there for a failed navigation.
    EXPECT_EQ(nlohmann::json::parse(*refused).value("errorText", ""), "net::ERR_UNSAFE_PORT");
}

TEST_F(ChromiumDriverTest, ParametersThatAreNotOneObjectNeverReachTheBrowser)
{
    const TabId id = open("about:blank");
    // In order: plain text, an array, a string, an object cut short, two objects in a row, and an
    // object holding a byte that is not valid UTF-8. The fifth shows that a valid object at the
    // start is not enough.
    for (const char* params : {"not json", "[1,2]", "\"text\"", "{\"expression\":", "{} {}", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(params);
        const auto answer = browser->cdp(id, "Runtime.evaluate", params);
        ASSERT_FALSE(answer);
        // The kind is Other, whereas an error from the browser itself would arrive as Cdp.
        EXPECT_EQ(answer.error(), DriverError::other("the DevTools parameters are not a JSON object"));
    }
    EXPECT_EQ(evaluate(*browser, id, "6 * 7"), 42);  // the pipe is still in step
}

TEST_F(ChromiumDriverTest, ClosedAndUnknownTabsAreNotFound)
{
    const TabId closed = open("about:blank");
    ASSERT_TRUE(browser->close_tab(closed));
    EXPECT_FALSE(find_tab(browser->list_tabs(), closed));

    struct Operation {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing, and it lets the
        // table be constexpr.
        types::DriverResult<void> (*run)(ChromiumDriver&, TabId);
    };
    static constexpr Operation operations[] = {
        {"close_tab", [](ChromiumDriver& d, TabId t) { return d.close_tab(t); }},
        {"focus_tab", [](ChromiumDriver& d, TabId t) { return d.focus_tab(t); }},
        {"cdp",
         [](ChromiumDriver& d, TabId t) -> types::DriverResult<void> {
             // The result text is dropped so that cdp fits the common signature; its error is
             // passed on unchanged.
             auto answer = d.cdp(t, "Runtime.evaluate", R"({"expression":"1"})");
             if (!answer)
                 return tl::unexpected(answer.error());
             return {};
         }},
        {"set_certificate_valid", [](ChromiumDriver& d, TabId t) { return d.set_certificate_valid(t, true); }},
    };
    // A tab that did exist, the id 0, and an id far above those handed out here. The shift is done
    // on a TabId because 1 << 60 would overflow an int.
    for (const TabId tab : {closed, TabId{0}, TabId{1} << 60}) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " on tab " + std::to_string(tab));
            const auto outcome = operation.run(*browser, tab);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), DriverError::tab_not_found(tab));
        }
    }
    browser->set_agent_activity(closed, "agent-1");  // quietly nothing
}

TEST_F(ChromiumDriverTest, TabIdsAreNeverReused)
{
    std::vector<TabId> ids;
    // Starts with the tabs already listed in the shared browser, so the new ids are checked
    // against those as well.
    for (const TabInfo& tab : browser->list_tabs())
        ids.push_back(tab.id);
    const TabId a = open("about:blank");
    const TabId b = open("about:blank");
    ASSERT_TRUE(browser->close_tab(b));
    // Opened after `b` was closed, the moment at which a freed id could be handed out again.
    const TabId c = open("about:blank");
    ids.insert(ids.end(), {a, b, c});
    std::sort(ids.begin(), ids.end());
    // Sorting puts equal ids side by side, so adjacent_find reaching the end means there are no
    // duplicates. Had `c` been given the id of `b`, the two would be neighbours.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // Rising ids matter beyond uniqueness: the driver keeps its tabs in a map ordered by id and
    // relies on that for discovery order.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(ChromiumDriverTest, ConcurrentCommandsOnSeveralTabsAreEachAnsweredTheirOwn)
{
    // The third tab is one the page opened, so the driver first attaches to it
    // while all eight threads ask at once. Each tab is told apart by its title.
    const TabId opener = open(server->url("/a.html"));
    const TabId other = open(server->url("/b.html"));
    // Until a.html is in, the tab holds about:blank, where the relative
    // address of window.open resolves to nothing.
    ASSERT_TRUE(wait_for_tab(*browser, opener, [](const TabInfo& t) { return t.title == "Page A" && !t.loading; }));
    // userGesture makes the call count as a user action, without which the popup blocker may
    // refuse the window. The comparison with null shows whether it was opened.
    const auto opened_window = browser->cdp(
        opener, "Runtime.evaluate",
        R"js({"expression":"window.open('sample.html', '_blank') !== null","userGesture":true,"returnByValue":true})js");
    ASSERT_TRUE(opened_window) << opened_window.error().display();
    ASSERT_EQ(nlohmann::json::parse(*opened_window).at("result").value("value", nlohmann::json()), true)
        << *opened_window;
    TabId popup = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (popup == 0 && std::chrono::steady_clock::now() < end) {
        // Ids rise, so requiring one above `other` skips older tabs in the shared browser that may
        // have the same title.
        for (const TabInfo& tab : browser->list_tabs())
            if (tab.id > other && tab.title == "Sample form")
                popup = tab.id;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(popup, 0u) << "the page's window never showed up as a tab";
    opened.push_back(popup);
    EXPECT_EQ(find_tab(browser->list_tabs(), popup).value_or(TabInfo{}).owner, std::nullopt);
    // The workers compare document.title, so Page B has to be in before they start.
    ASSERT_TRUE(wait_for_tab(*browser, other, [](const TabInfo& t) { return t.title == "Page B"; }));

    const std::pair<TabId, const char*> tabs[] = {{opener, "Page A"}, {other, "Page B"}, {popup, "Sample form"}};
    constexpr int threads = 8;
    constexpr int calls = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // Neighbouring threads start on different tabs and each thread moves on with every
                // call: thread 0 begins with the opener, thread 1 with `other`, thread 2 with the
                // popup, and thread 3 with the opener again.
                const auto& [tab, title] = tabs[(t + i) % 3];
                // Unique per call, since i stays below 1000: thread 7 ends with 7024. Two answers
                // swapped on the same tab share a title but still differ in this number.
                const int n = t * 1000 + i;
                const auto value = evaluate(*browser, tab, "[document.title, " + std::to_string(n) + "]");
                // A driver error counts as wrong too, because evaluate returns it as a string and
                // not as the expected array.
                if (value != nlohmann::json::array({title, n}))
                    ++wrong;
            }
        });
    }
    // The workers hold references to `tabs` and `wrong`, so they must be joined before this scope
    // ends and before the count is read.
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ChromiumDriverTest, ApprovalsFollowTheAnswerOrTheHandler)
{
    types::ApprovalRequest request;
    request.id = "r1";
    request.kind = types::ApprovalKind::Navigate;
    request.origin = "http://a.test";
    const std::size_t asked_before = browser->approval_requests().size();  // the browser is shared
    // Relies on the default refusal, so a test that changes the approval answer on the shared
    // browser has to put it back.
    EXPECT_FALSE(browser->request_approval(request));
    browser->answer_approvals(true);
    EXPECT_TRUE(browser->request_approval(request));
    browser->set_approval_handler([](const types::ApprovalRequest& r) { return r.kind == types::ApprovalKind::Login; });
    // The fixed answer is still true at this point, so the refusal comes from the handler.
    EXPECT_FALSE(browser->request_approval(request));
    request.kind = types::ApprovalKind::Login;
    EXPECT_TRUE(browser->request_approval(request));
    browser->answer_approvals(false);
    // The handler would accept a Login, so this refusal shows that answer_approvals also replaces
    // a handler. It leaves the shared browser refusing again, as it started.
    EXPECT_FALSE(browser->request_approval(request));
    // Five requests were made above, and refused ones are recorded like approved ones.
    EXPECT_EQ(browser->approval_requests().size(), asked_before + 5);
    EXPECT_EQ(browser->approval_requests().back(), request);
}

TEST(ChromiumDriverLifecycle, TimesOutDropsLateAnswersAndLeavesNothingBehind)
{
    auto launched = ChromiumDriver::launch();
    ASSERT_TRUE(launched) << launched.error().message;
    auto driver = std::move(*launched);

    // A fresh browser shows its start page as the user's one tab.
    const auto start = driver->list_tabs();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].url, "about:blank");
    EXPECT_EQ(start[0].owner, std::nullopt);
    EXPECT_TRUE(start[0].active);

    auto tab = driver->open_tab("about:blank", {});
    ASSERT_TRUE(tab) << tab.error().display();
    // The answer comes a second after the page starts on it, so always after
    // the short time-out; every other command has the generous one.
    driver->set_command_timeout(std::chrono::milliseconds(500));
    // awaitPromise holds the answer back until the timer fires after 1000 ms, while the driver
    // gives up at 500 ms. The page sets window.settled just before it resolves the promise, which
    // lets the loop below see when that has happened.
    const auto stuck = driver->cdp(*tab, "Runtime.evaluate",
                                   R"js({"expression":"new Promise(r => setTimeout(() => { window.settled = true; )js"
                                   R"js(r('late'); }, 1000))","awaitPromise":true})js");
    // Back to the default before anything else is sent, so the polling below is not cut off at 500
    // ms.
    driver->set_command_timeout(ChromiumOptions{}.command_timeout);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), DriverError::timeout());
    // Once the page has settled, the late answer has come and gone; what
    // follows must still be matched to its own call.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (evaluate(*driver, *tab, "window.settled === true") != true && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(evaluate(*driver, *tab, "'next'"), "next");

    // The process id and the path are copied now, because the driver they come from is gone after
    // reset().
    const pid_t pid = driver->pid();
    const std::filesystem::path profile = driver->profile_dir();
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    driver.reset();
    // Checked without polling: the destructor removes the folder before it returns.
    EXPECT_FALSE(std::filesystem::exists(profile));
    // Killed helpers linger as zombies until init reaps them.
    const auto gone_by = std::chrono::steady_clock::now() + deadline;
    // A negative id addresses the whole process group, and signal 0 sends nothing but reports
    // whether a member exists. This works because the browser's process id is also its group id.
    while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::kill(-pid, 0), -1) << "a process of the browser's group is still alive";
    // ESRCH means the group has no members left; a failure with EPERM would mean that some still
    // exist.
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChromiumDriverLifecycle, ABrowserThatCannotStartIsAnError)
{
    struct Case {
        const char* executable;
        base::ErrorCode code;
    };
    // The first path cannot be executed at all; the second starts but exits at once without
    // answering. Both must be reported as unavailable, not as timed_out.
    static constexpr Case cases[] = {
        {.executable = "/nonexistent/chromium", .code = base::ErrorCode::unavailable},
        {.executable = "/bin/true", .code = base::ErrorCode::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto launched = ChromiumDriver::launch({.executable = c.executable});
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().code, c.code);
        EXPECT_FALSE(launched.error().message.empty());
    }
}

}  // namespace
}  // namespace tavelin::test
