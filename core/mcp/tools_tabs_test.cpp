/*
 * Runs tab_open, tab_close and tab_focus through McpService against a fake browser driver. Each
 * test sets up a policy, the tabs and the user's answer to questions, builds a service for an
 * unscoped caller, an agent session or a routine, and then calls a tool by name with JSON
 * arguments. The answer text alone would not show a side effect, so the tests also look at what
 * reached the driver, which approval questions were raised and, in places, the audit lines. The
 * exact wording of answers and questions is part of what is checked, so rewording a message in the
 * tools breaks tests here.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/tool_test_fixture.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using test_fixture::client;
using test_fixture::text_of;
using types::ApprovalKind;

class TabToolsTest : public test_fixture::ToolTest {};

// Answers every question and keeps what it was shown.
class RecordingApprover final : public RoutineApprover {
public:
    // Agreeing every time lets the tool run on to its end, so a test can check both the effect and
    // the wording of the question. Only the summary is copied out, because the request is merely
    // borrowed for the call.
    std::optional<bool> request_approval(const types::AgentSessionId&, const types::ApprovalRequest& request) override
    {
        std::lock_guard guard(lock_);
        summaries_.push_back(request.summary);
        return true;
    }
    std::vector<std::string> summaries() const
    {
        // Returns a copy made under the lock, so the caller can go through it while another thread
        // records a further question. The mutex is mutable because this method is const.
        std::lock_guard guard(lock_);
        return summaries_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> summaries_;
};

// Table test over who calls, which address and which focus. An opened tab must carry the caller's
// session as owner, and a refused address must leave the driver untouched.
TEST_F(TabToolsTest, TabOpenChecksTheTargetAndOpensItForTheSession)
{
    enum class Caller { unscoped, agent, routine };
    struct Case {
        const char* name;
        Caller caller;
        const char* url;
        bool focus;
        const char* answer;  // the text; an error when `opens` is false
        bool opens;
        // Expected only when the caller has a session and did not ask for focus: agent with focus
        // false gives true, agent with focus true gives false, unscoped gives false. Refused cases
        // never compare it.
        bool background;
        bool allowlist = false;  // only example.com and shop.test
    };
    constexpr Case cases[] = {
        {.name = "unscoped",
         .caller = Caller::unscoped,
         .url = "https://example.com/",
         .focus = false,
         .answer = R"({"tab":1})",
         .opens = true,
         .background = false},
        {.name = "agent, behind the user's tab",
         .caller = Caller::agent,
         .url = "https://example.com/",
         .focus = false,
         .answer = R"({"tab":1})",
         .opens = true,
         .background = true},
        {.name = "agent, to the front",
         .caller = Caller::agent,
         .url = "https://example.com/",
         .focus = true,
         .answer = R"({"tab":1})",
         .opens = true,
         .background = false},
        {.name = "spaces are trimmed by the checks only",
         .caller = Caller::agent,
         .url = "  https://example.com/ ",
         .focus = false,
         .answer = R"({"tab":1})",
         .opens = true,
         .background = true},
        {.name = "blank page",
         .caller = Caller::routine,
         .url = "about:blank",
         .focus = false,
         .answer = R"({"tab":1})",
         .opens = true,
         .background = true},
        {.name = "not openable",
         .caller = Caller::agent,
         .url = "file:///etc/passwd",
         .focus = false,
         .answer = "tavelin agents can only open http and https pages or about:blank",
         .opens = false,
         .background = false},
        {.name = "not allowed",
         .caller = Caller::agent,
         .url = "https://other.test/x",
         .focus = false,
         .answer = "https://other.test is not in tavelin's allowlist for agents; the user can add it in tavelin's "
                   "settings",
         .opens = false,
         .background = false,
         .allowlist = true},
        {.name = "outside the routine's sites",
         .caller = Caller::routine,
         .url = "https://example.com/",
         .focus = false,
         .answer = "https://example.com is not one of this routine's sites (shop.test). Stay on those sites; the "
                   "user can add more in the routine's settings.",
         .opens = false,
         .background = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driver for each case restarts the tab numbers, which is why every successful
        // case expects tab 1, and keeps tabs opened by earlier cases out of the count below.
        driver = std::make_shared<test::FakeBrowserDriver>();
        Policy policy;
        if (c.allowlist)
            policy.allowlist = {"example.com", "shop.test"};
        McpService service = c.caller == Caller::unscoped ? root(policy)
                             : c.caller == Caller::agent  ? root(policy).with_session("agent-1")
                                                          : routine({"shop.test"}, policy);

        ToolResult result = call(service, "tab_open", json{{"url", c.url}, {"focus", c.focus}});
        EXPECT_EQ(text_of(result), c.answer);
        EXPECT_EQ(result.is_error, !c.opens);
        auto opened = driver->opened_tabs();
        // Fatal on a mismatch, since opened[0] is read below. The count also shows that a refusal
        // came before the driver was called.
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u);
        if (!c.opens)
            continue;
        EXPECT_EQ(opened[0].url, c.url);
        EXPECT_EQ(opened[0].options.focus, c.focus);
        EXPECT_EQ(opened[0].options.background, c.background);
        // For the unscoped caller both sides are empty, so its tab belongs to the user.
        EXPECT_EQ(opened[0].options.owner, service.session());
    }
}

// The same address is asked for twice, first declined and then approved, so that both endings of
// the question and their audit lines are covered.
TEST_F(TabToolsTest, TabOpenAsksBeforeEveryNewTabWhenCrossSiteNavigationIsConfirmed)
{
    Policy policy;
    policy.confirm_cross_site_navigation = true;
    McpService service = root(policy).with_session("agent-1");

    driver->answer_approvals(false);
    // Focus is left out here on purpose or not, the arguments still parse; the audit line checked
    // below shows it filled in as false.
    ToolResult declined = call(service, "tab_open", json{{"url", "https://example.com/a"}});
    EXPECT_TRUE(declined.is_error);
    EXPECT_EQ(text_of(declined),
              "The user declined this action (Open https://example.com). Do not retry it unless the user asks.");
    EXPECT_TRUE(driver->opened_tabs().empty());

    driver->answer_approvals(true);
    ToolResult approved = call(service, "tab_open", json{{"url", "https://example.com/a"}});
    // Still tab 1, because the declined call never got as far as opening one.
    EXPECT_EQ(text_of(approved), R"({"tab":1})");

    auto requests = driver->approval_requests();
    // One question for each call: the earlier answer is not reused for the same address.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].kind, ApprovalKind::Navigate);
    // The question comes before the tab exists, so there is no tab to name.
    EXPECT_EQ(requests[1].tab, std::nullopt);
    EXPECT_EQ(requests[1].origin, "https://example.com");
    EXPECT_EQ(requests[1].summary, "Open https://example.com");

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["tool"], "tab_open");
    EXPECT_EQ(lines[0]["outcome"], "denied");
    // The audit keeps the parsed arguments, defaults included, with the full address, whereas the
    // question shows only the origin.
    EXPECT_EQ(lines[1]["args"].dump(), R"({"url":"https://example.com/a","focus":false})");
    EXPECT_EQ(lines[1]["outcome"], "ok");
}

// The question depends on two things: the caller has a session, and the tab has no owner. An
// unscoped caller and an agent closing its own tab must get through without one.
TEST_F(TabToolsTest, TabCloseAsksOnlyBeforeClosingTheUsersTab)
{
    struct Case {
        const char* name;
        const char* session;  // null: unscoped
        const char* owner;    // null: the user's tab
        // Set against the expected result where no question is due: the first two cases would fail
        // if they asked, and the other session's tab stays open although the user would have
        // agreed.
        bool approves;
        const char* answer;
        bool asks;
        bool closes;
    };
    constexpr Case cases[] = {
        {.name = "unscoped",
         .session = nullptr,
         .owner = nullptr,
         .approves = false,
         .answer = "closed tab 1",
         .asks = false,
         .closes = true},
        {.name = "own tab",
         .session = "agent-1",
         .owner = "agent-1",
         .approves = false,
         .answer = "closed tab 1",
         .asks = false,
         .closes = true},
        {.name = "user's tab, approved",
         .session = "agent-1",
         .owner = nullptr,
         .approves = true,
         .answer = "closed tab 1",
         .asks = true,
         .closes = true},
        {.name = "user's tab, declined",
         .session = "agent-1",
         .owner = nullptr,
         .approves = false,
         .answer = "The user declined this action (Close your tab \"Inbox (3)\" (https://mail.test)). Do not "
                   "retry it unless the user asks.",
         .asks = true,
         .closes = false},
        {.name = "another session's tab",
         .session = "agent-1",
         .owner = "agent-2",
         .approves = true,
         .answer = "tab 1 not found",
         .asks = false,
         .closes = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<test::FakeBrowserDriver>();
        // Direction overrides and line breaks in a title must not reach the question.
        types::TabId tab = driver->add_tab("https://mail.test/inbox", "\u202eInbox\n(3) ",
                                           c.owner ? std::optional<std::string>(c.owner) : std::nullopt);
        // Set before the call, since the fake answers the question while the tool is still
        // running.
        driver->answer_approvals(c.approves);
        McpService service = c.session ? root().with_session(c.session) : root();

        ToolResult result = call(service, "tab_close", json{{"tab", tab}});
        EXPECT_EQ(text_of(result), c.answer);
        // The tab must survive every refusal, so the driver's state is checked as well as the
        // answer text.
        EXPECT_EQ(driver->tab(tab).has_value(), !c.closes);
        auto requests = driver->approval_requests();
        ASSERT_EQ(requests.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(requests[0].kind, ApprovalKind::Other);
            EXPECT_EQ(requests[0].tab, tab);
            EXPECT_EQ(requests[0].origin, "https://mail.test");
            // Traced from the title set above: the direction override is dropped, the line break
            // becomes a space and the trailing space goes, leaving Inbox (3).
            EXPECT_EQ(requests[0].summary, "Close your tab \"Inbox (3)\" (https://mail.test)");
        }
    }
}

// tab_close hands over two wordings, one with the page's title and one with only the origin. A
// routine's approver must get the second, because a title can hold personal data.
TEST_F(TabToolsTest, ARoutineApproverIsAskedWithoutTheTabsTitle)
{
    auto approver = std::make_shared<RecordingApprover>();
    routine_approvals.set(approver);
    types::TabId tab = driver->add_tab("https://shop.test/cart", "Cart of Jane");
    McpService service = routine({"shop.test"});

    EXPECT_EQ(text_of(call(service, "tab_close", json{{"tab", tab}})), "closed tab 1");
    EXPECT_EQ(approver->summaries(), std::vector<std::string>{"Close your tab on https://shop.test"});
    // The approver's answer settles it, so the user is not asked as well.
    EXPECT_TRUE(driver->approval_requests().empty());
}

TEST_F(TabToolsTest, TabCloseHoldsOnlyOtherTabsToTheRoutinesSites)
{
    // A routine may close a tab of its own that strayed, never a user's tab
    // outside its sites, and neither outside the allowlist.
    Policy policy;
    // Both sites are on the allowlist, so only the routine's own limit can refuse elsewhere.test.
    // blocked.test is on neither list and fails for an owned tab too.
    policy.allowlist = {"shop.test", "elsewhere.test"};
    types::TabId own_strayed = driver->add_tab("https://elsewhere.test/", "", "routine-1");
    types::TabId users = driver->add_tab("https://elsewhere.test/", "");
    types::TabId own_disallowed = driver->add_tab("https://blocked.test/", "", "routine-1");
    McpService service = routine({"shop.test"}, policy);

    // The tab's owner equals the routine's session, so only the policy is checked and the
    // routine's site list is skipped.
    EXPECT_EQ(text_of(call(service, "tab_close", json{{"tab", own_strayed}})), "closed tab 1");
    ToolResult user_tab = call(service, "tab_close", json{{"tab", users}});
    EXPECT_TRUE(user_tab.is_error);
    EXPECT_EQ(text_of(user_tab), "https://elsewhere.test is not one of this routine's sites (shop.test). Stay on "
                                 "those sites; the user can add more in the routine's settings.");
    EXPECT_EQ(text_of(call(service, "tab_close", json{{"tab", own_disallowed}})),
              "https://blocked.test is not in tavelin's allowlist for agents; the user can add it in tavelin's "
              "settings");
    EXPECT_TRUE(driver->tab(users));
    EXPECT_TRUE(driver->tab(own_disallowed));
    // The site check comes before the question, so the user is never asked about a tab the routine
    // may not close.
    EXPECT_TRUE(driver->approval_requests().empty());
}

// Two tabs get identical records and one is closed, which shows that forgetting happens and that
// it is limited to the closed tab.
TEST_F(TabToolsTest, AClosedTabLosesItsReferencesAndFills)
{
    types::TabId closed = driver->add_tab("https://example.com/");
    types::TabId kept = driver->add_tab("https://example.com/");
    McpService service = root();
    for (types::TabId tab : {closed, kept}) {
        service.set_element_refs(tab, {{"e1", ElementRef{}}});
        service.remember_filled(tab, 7);
        service.remember_sign_in_document(tab, "L1");
    }

    EXPECT_EQ(text_of(call(service, "tab_close", json{{"tab", closed}})), "closed tab 1");
    EXPECT_EQ(service.element_ref(closed, "e1"), std::nullopt);
    // Compared with a whole empty record rather than just its list of filled fields.
    EXPECT_EQ(service.recorded_fills(closed), TabFills{});
    EXPECT_TRUE(service.element_ref(kept, "e1"));
    EXPECT_EQ(service.recorded_fills(kept).filled, std::vector<std::int64_t>{7});
}

TEST_F(TabToolsTest, TabFocusBringsAnAllowedVisibleTabToTheFront)
{
    Policy policy;
    policy.allowlist = {"example.com"};
    types::TabId own = driver->add_tab("https://example.com/", "", "agent-1");
    types::TabId blocked = driver->add_tab("https://blocked.test/", "", "agent-1");
    types::TabId others = driver->add_tab("https://example.com/", "", "agent-2");
    McpService service = root(policy).with_session("agent-1");

    // Tabs are numbered in the order they were added: 1 is the agent's, 2 is on a blocked site and
    // 3 belongs to another session.
    EXPECT_EQ(text_of(call(service, "tab_focus", json{{"tab", own}})), "focused tab 1");
    EXPECT_TRUE(driver->tab(own)->active);
    EXPECT_EQ(text_of(call(service, "tab_focus", json{{"tab", blocked}})),
              "https://blocked.test is not in tavelin's allowlist for agents; the user can add it in tavelin's "
              "settings");
    // Another session's tab gets the same wording as the nonexistent tab 99, so the agent cannot
    // learn that it is there.
    EXPECT_EQ(text_of(call(service, "tab_focus", json{{"tab", others}})), "tab 3 not found");
    EXPECT_EQ(text_of(call(service, "tab_focus", json{{"tab", 99}})), "tab 99 not found");
    // Four calls but one driver action: the three refusals stopped before the browser was told
    // anything.
    EXPECT_EQ(actions(), std::vector<std::string>{"focus_tab"});

    // The agent's tab showed the session acting in it for the call's length.
    auto changes = driver->activity_changes();
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0].tab, own);
    EXPECT_EQ(changes[0].session, std::optional<std::string>("agent-1"));
    // An empty session marks the end of the activity, so the tab does not go on showing the agent
    // at work.
    EXPECT_EQ(changes[1].session, std::nullopt);

    auto lines = audit_lines();
    // Refused calls are audited too, one line for each call in call order. A policy refusal is
    // recorded as denied, while a tab that is not found is recorded as an error with its message.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["tool"], "tab_focus");
    EXPECT_EQ(lines[0]["args"].dump(), R"({"tab":1})");
    EXPECT_EQ(lines[1]["outcome"], "denied");
    EXPECT_EQ(lines[2]["outcome"], "error: tab 3 not found");
}

}  // namespace
}  // namespace tavelin::mcp
