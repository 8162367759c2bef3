#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/tool_test_fixture.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using test_fixture::SentCommand;
using test_fixture::text_of;
using types::ApprovalKind;

class NavigationToolsTest : public test_fixture::ToolTest {};

constexpr const char* history_abc = R"({"currentIndex":1,"entries":[
    {"id":10,"url":"https://example.com/a","title":"A"},
    {"id":11,"url":"https://example.com/b","title":"B"},
    {"id":12,"url":"https://example.com/c","title":"C"}]})";

TEST_F(NavigationToolsTest, NavigateSendsTheUrlAsGivenAndAnswersAtOnce)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Page.navigate", R"({"frameId":"F1","loaderId":"L2"})");

    ToolResult result = call(root(), "navigate", json{{"tab", tab}, {"url", " https://example.com/next "}});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(text_of(result), "navigating tab 1 to  https://example.com/next ");
    EXPECT_EQ(sent(), (std::vector<SentCommand>{{"Page.navigate", json{{"url", " https://example.com/next "}}}}));
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tool"], "navigate");
    EXPECT_EQ(lines[0]["args"].dump(), R"({"tab":1,"url":" https://example.com/next "})");
}

TEST_F(NavigationToolsTest, RefusalsLeaveTheTabUntouched)
{
    struct Case {
        const char* name;
        const char* tab_url;
        const char* owner;
        const char* target;
        const char* answer;
    };
    constexpr Case cases[] = {
        {.name = "another session's tab",
         .tab_url = "https://example.com/",
         .owner = "agent-2",
         .target = "https://example.com/b",
         .answer = "tab 1 not found"},
        {.name = "current page not allowed",
         .tab_url = "https://blocked.test/",
         .owner = "agent-1",
         .target = "https://example.com/b",
         .answer = "https://blocked.test is not in tavelin's allowlist for agents; the user can add it in tavelin's "
                   "settings"},
        {.name = "script URL",
         .tab_url = "https://example.com/",
         .owner = "agent-1",
         .target = "javascript:alert(1)",
         .answer = "tavelin agents can only open http and https pages or about:blank"},
        {.name = "target not allowed",
         .tab_url = "https://example.com/",
         .owner = "agent-1",
         .target = "https://blocked.test/",
         .answer = "https://blocked.test is not in tavelin's allowlist for agents; the user can add it in tavelin's "
                   "settings"},
    };
    Policy policy;
    policy.allowlist = {"example.com"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<test::FakeBrowserDriver>();
        driver->answer_cdp("Page.navigate", "{}");
        types::TabId tab = driver->add_tab(c.tab_url, "", c.owner);
        ToolResult result =
            call(root(policy).with_session("agent-1"), "navigate", json{{"tab", tab}, {"url", c.target}});
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result), c.answer);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(NavigationToolsTest, ANavigationErrorTextFailsTheCall)
{
    struct Case {
        const char* answer;
        const char* text;
        bool is_error;
    };
    constexpr Case cases[] = {
        {R"({"frameId":"F1","errorText":"net::ERR_NAME_NOT_RESOLVED"})",
         "navigation failed: net::ERR_NAME_NOT_RESOLVED", true},
        {R"({"frameId":"F1","errorText":7})", "navigating tab 1 to https://example.com/b", false},
        {R"([])", "navigating tab 1 to https://example.com/b", false},
        {R"(not json)", "bad CDP response: ", true},
    };
    types::TabId tab = driver->add_tab("https://example.com/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        driver->answer_cdp("Page.navigate", c.answer);
        ToolResult result = call(root(), "navigate", json{{"tab", tab}, {"url", "https://example.com/b"}});
        EXPECT_EQ(result.is_error, c.is_error);
        EXPECT_TRUE(text_of(result).starts_with(c.text)) << text_of(result);
    }
    driver->fail_cdp("Page.navigate", "Cannot navigate to invalid URL");
    EXPECT_EQ(text_of(call(root(), "navigate", json{{"tab", tab}, {"url", "https://example.com/b"}})),
              "cdp error: Cannot navigate to invalid URL");
}

TEST_F(NavigationToolsTest, CrossSiteNavigationAsksWhenThePolicySaysSo)
{
    struct Case {
        const char* name;
        bool confirm;
        const char* from;
        const char* to;
        const char* asks;  // the summary, or null when nothing is asked
    };
    constexpr Case cases[] = {
        {.name = "same origin",
         .confirm = true,
         .from = "https://example.com/a",
         .to = "https://example.com/b",
         .asks = nullptr},
        {.name = "other origin",
         .confirm = true,
         .from = "https://example.com/a",
         .to = "https://other.test:8443/",
         .asks = "Open https://other.test:8443"},
        {.name = "other scheme",
         .confirm = true,
         .from = "http://example.com/",
         .to = "https://example.com/",
         .asks = "Open https://example.com"},
        {.name = "from a blank page",
         .confirm = true,
         .from = "about:blank",
         .to = "https://example.com/",
         .asks = "Open https://example.com"},
        {.name = "switch off",
         .confirm = false,
         .from = "https://example.com/a",
         .to = "https://other.test/",
         .asks = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<test::FakeBrowserDriver>();
        driver->answer_cdp("Page.navigate", "{}");
        driver->answer_approvals(true);
        types::TabId tab = driver->add_tab(c.from);
        Policy policy;
        policy.confirm_cross_site_navigation = c.confirm;

        ToolResult result = call(root(policy), "navigate", json{{"tab", tab}, {"url", c.to}});
        EXPECT_EQ(text_of(result), "navigating tab 1 to " + std::string(c.to));
        auto requests = driver->approval_requests();
        ASSERT_EQ(requests.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(requests[0].summary, c.asks);
            EXPECT_EQ(requests[0].kind, ApprovalKind::Navigate);
            EXPECT_EQ(requests[0].tab, tab);
        }
    }
}

TEST_F(NavigationToolsTest, ADeclinedNavigationSendsNothing)
{
    Policy policy;
    policy.confirm_cross_site_navigation = true;
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Page.navigate", "{}");

    ToolResult result = call(root(policy), "navigate", json{{"tab", tab}, {"url", "https://other.test/"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result),
              "The user declined this action (Open https://other.test). Do not retry it unless the user asks.");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(audit_lines().at(0)["outcome"], "denied");
}

TEST_F(NavigationToolsTest, ARoutinePageThatLandsElsewhereIsStopped)
{
    const std::string stray = "The page went on to another site and tavelin stopped there. ";
    struct Case {
        const char* name;
        const char* frame_tree;
        const char* answer;
        bool stops;
    };
    constexpr Case cases[] = {
        {.name = "stays",
         .frame_tree = R"({"frameTree":{"frame":{"id":"F","url":"https://shop.test/cart"}}})",
         .answer = "navigating tab 1 to https://shop.test/go",
         .stops = false},
        {.name = "blank page",
         .frame_tree = R"({"frameTree":{"frame":{"id":"F","url":"about:blank"}}})",
         .answer = "navigating tab 1 to https://shop.test/go",
         .stops = false},
        {.name = "redirected away",
         .frame_tree = R"({"frameTree":{"frame":{"id":"F","url":"https://elsewhere.test/landing"}}})",
         .answer = "The page went on to another site and tavelin stopped there. https://elsewhere.test is not one "
                   "of this routine's sites (shop.test). Stay on those sites; the user can add more in the "
                   "routine's settings.",
         .stops = true},
        {.name = "no URL", .frame_tree = R"({"frameTree":{"frame":{"id":"F"}}})", .answer = nullptr, .stops = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<test::FakeBrowserDriver>();
        driver->answer_cdp("Page.navigate", "{}");
        driver->answer_cdp("Page.getFrameTree", c.frame_tree);
        // "Page.stopLoading" is left unscripted: its failure must not matter.
        types::TabId tab = driver->add_tab("https://shop.test/", "", "routine-1");

        ToolResult result =
            call(routine({"shop.test"}), "navigate", json{{"tab", tab}, {"url", "https://shop.test/go"}});
        EXPECT_EQ(result.is_error, c.stops);
        if (c.answer)
            EXPECT_EQ(text_of(result), c.answer);
        else
            EXPECT_TRUE(text_of(result).starts_with(stray)) << text_of(result);
        std::vector<std::string> expected{"Page.navigate", "Page.getFrameTree"};
        if (c.stops)
            expected.push_back("Page.stopLoading");
        EXPECT_EQ(actions(), expected);
        if (c.stops) {
            EXPECT_EQ(audit_lines().back()["outcome"], "denied");
        }
    }
}

TEST_F(NavigationToolsTest, OnlyARoutineLimitedToSitesLooksWhereThePageLanded)
{
    driver->answer_cdp("Page.navigate", "{}");
    types::TabId tab = driver->add_tab("https://shop.test/", "", "routine-1");
    EXPECT_EQ(text_of(call(routine({}), "navigate", json{{"tab", tab}, {"url", "https://x.test/"}})),
              "navigating tab 1 to https://x.test/");
    EXPECT_EQ(actions(), std::vector<std::string>{"Page.navigate"});

    // A frame tree that cannot be read fails the call with its text.
    driver->fail_cdp("Page.getFrameTree", "Target closed");
    EXPECT_EQ(text_of(call(routine({"shop.test"}), "navigate", json{{"tab", tab}, {"url", "https://shop.test/b"}})),
              "cdp error: Target closed");
}

TEST_F(NavigationToolsTest, HistoryStepsMoveToTheNeighbouringEntry)
{
    struct Case {
        const char* name;
        const char* tool;
        const char* history;
        const char* answer;
        std::optional<json> entry_id;  // sent with Page.navigateToHistoryEntry
    };
    const Case cases[] = {
        {"back", "go_back", history_abc, "navigating tab 1 to https://example.com/a", json(10)},
        {"forward", "go_forward", history_abc, "navigating tab 1 to https://example.com/c", json(12)},
        {"back at the first entry", "go_back",
         R"({"currentIndex":0,"entries":[{"id":1,"url":"https://example.com/"}]})",
         "no previous page in this tab's history", std::nullopt},
        {"forward at the last entry", "go_forward", R"({"currentIndex":2,"entries":[{},{},{"id":3}]})",
         "no next page in this tab's history", std::nullopt},
        {"index missing reads as 0", "go_forward", R"({"entries":[{"id":1},{"id":"x","url":"https://example.com/2"}]})",
         "navigating tab 1 to https://example.com/2", json("x")},
        {"index not an integer reads as 0", "go_back", R"({"currentIndex":1.5,"entries":[{"id":1},{"id":2}]})",
         "no previous page in this tab's history", std::nullopt},
        {"index at the end of int64", "go_forward", R"({"currentIndex":9223372036854775807,"entries":[]})",
         "no next page in this tab's history", std::nullopt},
        {"entry with credentials", "go_back",
         R"({"currentIndex":1,"entries":[{"id":1,"url":"http://ada:secret@example.com/a"},{"id":2}]})",
         "navigating tab 1 to http://example.com/a", json(1)},
        {"entry without an id", "go_back", R"({"currentIndex":1,"entries":[{"url":"about:blank"},{}]})",
         "navigating tab 1 to about:blank", json(nullptr)},
        {"entry not openable", "go_back",
         R"({"currentIndex":1,"entries":[{"id":1,"url":"data:text/html,hi"},{"id":2}]})",
         "tavelin agents can only open http and https pages or about:blank", std::nullopt},
        {"entry without a URL", "go_back", R"({"currentIndex":1,"entries":[{"id":1},{"id":2}]})",
         "tavelin agents can only open http and https pages or about:blank", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<test::FakeBrowserDriver>();
        driver->answer_cdp("Page.getNavigationHistory", c.history);
        driver->answer_cdp("Page.navigateToHistoryEntry", "{}");
        types::TabId tab = driver->add_tab("https://example.com/b");

        ToolResult result = call(root(), c.tool, json{{"tab", tab}});
        EXPECT_EQ(text_of(result), c.answer);
        EXPECT_EQ(result.is_error, !c.entry_id.has_value());
        std::vector<SentCommand> expected{{"Page.getNavigationHistory", json::object()}};
        if (c.entry_id)
            expected.push_back({"Page.navigateToHistoryEntry", json{{"entryId", *c.entry_id}}});
        EXPECT_EQ(sent(), expected);
        EXPECT_EQ(audit_lines().back()["tool"], c.tool);
    }
}

TEST_F(NavigationToolsTest, HistoryStepsPassTheGatesAndTheConfirmation)
{
    Policy policy;
    policy.confirm_cross_site_navigation = true;
    types::TabId tab = driver->add_tab("https://shop.test/b", "", "routine-1");
    driver->answer_cdp("Page.getNavigationHistory", R"({"currentIndex":1,"entries":[
        {"id":1,"url":"https://example.com/a"},{"id":2,"url":"https://shop.test/b"},{"id":3,"url":"https://shop.test/c"}]})");
    driver->answer_cdp("Page.navigateToHistoryEntry", "{}");
    McpService service = routine({"shop.test"}, policy);

    // Back would leave the routine's sites; forward stays on the origin and
    // asks nobody.
    EXPECT_EQ(text_of(call(service, "go_back", json{{"tab", tab}})),
              "https://example.com is not one of this routine's sites (shop.test). Stay on those sites; the user "
              "can add more in the routine's settings.");
    EXPECT_EQ(text_of(call(service, "go_forward", json{{"tab", tab}})), "navigating tab 1 to https://shop.test/c");
    EXPECT_TRUE(driver->approval_requests().empty());

    // Stepping to another origin asks for that origin.
    driver->answer_approvals(false);
    driver->set_url(tab, "https://shop.test:8443/");
    EXPECT_EQ(text_of(call(service, "go_forward", json{{"tab", tab}})),
              "The user declined this action (Open https://shop.test). Do not retry it unless the user asks.");
    ASSERT_EQ(driver->approval_requests().size(), 1u);
    EXPECT_EQ(driver->approval_requests()[0].origin, "https://shop.test");

    driver->fail_cdp("Page.navigateToHistoryEntry", "No entry with passed id");
    driver->set_url(tab, "https://shop.test/b");
    EXPECT_EQ(text_of(call(service, "go_forward", json{{"tab", tab}})), "cdp error: No entry with passed id");
}

}  // namespace
}  // namespace tavelin::mcp
