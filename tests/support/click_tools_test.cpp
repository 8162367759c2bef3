// The click tool and its page probes against a real headless Chromium and
// loopback pages: what a click lands on, what it would submit or open, and
// whether a sign-in form would put the password into the page address.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/credential_guard.h"
#include "core/mcp/element.h"
#include "core/mcp/page_scripts_click.h"
#include "core/mcp/service.h"
#include "core/mcp/snapshot.h"
#include "tests/support/chromium_tool_test.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using types::ApprovalKind;

// Runs the click tool and its page probes on real pages, with the pages, browser and runtime of
// the base fixture. The tool tests go the way a client would: a snapshot gives the ref, the click
// takes it, and the approval handler stands for the user. The probe tests skip the snapshot and
// pass backend node ids from main-world expressions straight to the check. The browser and its
// list of approval requests are shared, so tests compare that list with a count taken just before
// the call.
class ClickToolsChromiumTest : public test::ChromiumToolTest {
protected:
    ClickToolsChromiumTest() : ChromiumToolTest("", "click-test") {}

    void SetUp() override
    {
        // A fatal failure in the base SetUp leaves only that function. Without this wrapper the
        // next line would use a null browser when Chromium did not start.
        ASSERT_NO_FATAL_FAILURE(ChromiumToolTest::SetUp());
        // The user says no unless a test installs its own handler. The base TearDown clears the
        // handler, so one test's answer does not reach the next.
        browser->answer_approvals(false);
    }

    // Takes a snapshot and returns the ref of the element it lists as
    // `role` "`name`"; empty (and a test failure) when it lists none.
    std::string ref_of(const std::string& role, const std::string& name)
    {
        // When the snapshot does not hold exactly one item, text_of gives a placeholder text. The
        // search below then finds nothing and reports it.
        ToolResult snapshot = call("snapshot", json::object());
        const std::string outline = text_of(snapshot);
        // The quotes and the spaces around them make the match exact: a search for button "Open"
        // does not stop at a button "Open all".
        const std::string line_start = "- " + role + " " + mcp::quoted(name) + " ";
        const auto at = outline.find(line_start);
        // When `at` is npos this search also gives npos, so the check below can follow both
        // searches.
        const auto ref = outline.find("[ref=", at);
        // The last condition keeps the ref on the element's own line; otherwise an element without
        // one would get the ref of a later line. On the last line the newline search may give
        // npos, which no found ref exceeds.
        if (at == std::string::npos || ref == std::string::npos || ref > outline.find('\n', at)) {
            ADD_FAILURE() << "no " << line_start << "in\n" << outline;
            return {};
        }
        // 5 is the length of "[ref=". With "[ref=e7]" at position 40, start is 45, the bracket is
        // at 47, and the two characters "e7" are returned.
        const auto start = ref + 5;
        return outline.substr(start, outline.find(']', start) - start);
    }

    // Takes a new snapshot for every click. Tests that change the page between the snapshot and
    // the click call ref_of and the tool separately instead.
    ToolResult click(const std::string& role, const std::string& name)
    {
        return call("click", json{{"ref", ref_of(role, name)}});
    }

    // Has no slash at the end: the tests append paths such as "/a.html" to it, and compare it as
    // it stands with the origin of an approval request.
    std::string origin() const { return server->base_url(); }
};

// Each row clicks one button of the same page. Rows that ask are declined, so they check the
// request and the refusal; the others must click without a request.
TEST_F(ClickToolsChromiumTest, WhatTheClickLandsOnDecidesWhetherToAsk)
{
    struct Case {
        const char* name;  // the button's name in the snapshot
        bool asks;
        // Read only when `asks` is true; the other rows leave it value-initialized.
        ApprovalKind kind;
        const char* remark;  // after "; " in the summary, or empty
    };
    constexpr Case cases[] = {
        {.name = "Plain", .asks = false, .kind = {}, .remark = ""},
        // The centre falls on a span inside the button.
        {.name = "Open", .asks = false, .kind = {}, .remark = ""},
        // The centre falls inside a shadow tree that the target hosts.
        {.name = "Expand", .asks = false, .kind = {}, .remark = ""},
        {.name = "Details",
         .asks = true,
         .kind = ApprovalKind::Purchase,
         .remark = "the click lands on button \"Pay\", which covers it"},
        // The target's own kind wins over the cover's.
        {.name = "Submit",
         .asks = true,
         .kind = ApprovalKind::SubmitForm,
         .remark = "the click lands on button \"Delete\", which covers it"},
        // A listed cover with a harmless name that submits its form.
        {.name = "Later",
         .asks = true,
         .kind = ApprovalKind::SubmitForm,
         .remark = "the click lands on button \"Continue\", which covers it"},
        // Below the fold: the hit test must add the scroll offset.
        {.name = "Bottom", .asks = false, .kind = {}, .remark = ""},
    };
    // The page is loaded once, so its counter runs on through the rows: Plain makes it 1, Open 2,
    // Expand 3. The three declined rows add nothing, so Bottom must make it 4; a declined click
    // that reached the counter would show there.
    open("/click/landing.html");
    int clicks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t asked = browser->approval_requests().size();
        ToolResult result = click("button", c.name);
        auto requests = browser->approval_requests();
        if (!c.asks) {
            EXPECT_FALSE(result.is_error);
            EXPECT_EQ(text_of(result), "clicked button \"" + std::string(c.name) + "\"");
            EXPECT_EQ(requests.size(), asked);
            ++clicks;
            // Polls, because the page may update its text after the tool has returned.
            EXPECT_TRUE(wait_until(
                "document.getElementById('count').textContent === 'clicks: " + std::to_string(clicks) + "'"));
            continue;
        }
        // Fatal, because the lines below read requests.back(), which needs a request from this
        // row.
        ASSERT_EQ(requests.size(), asked + 1);
        // The same text is expected in the approval request and, in brackets, in the tool's answer
        // to the client.
        const std::string summary = "Click button \"" + std::string(c.name) + "\" on " + origin() + "; " + c.remark;
        EXPECT_EQ(requests.back().kind, c.kind);
        EXPECT_EQ(requests.back().summary, summary);
        EXPECT_EQ(requests.back().origin, origin());
        EXPECT_EQ(requests.back().tab, tab);
        // A declined click is a tool result marked as an error, not a refused call; call() would
        // report the latter as a test failure.
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result),
                  "The user declined this action (" + summary + "). Do not retry it unless the user asks.");
    }
}

TEST_F(ClickToolsChromiumTest, AfterConsentTheClickUsesTheNewPoint)
{
    open("/click/landing.html");
    const std::string ref = ref_of("button", "Buy now");
    // Scrolling while the user is asked moves the button by more than half
    // its height, so a click at the first point would miss it.
    browser->set_approval_handler([this](const types::ApprovalRequest&) {
        // The comma expression scrolls first and then tells whether the page moved. The handler
        // consents only if it did, so a page that cannot scroll fails the test instead of passing
        // without a moved button. evaluate talks to the browser directly and needs no second
        // block_on while the tool call is running.
        return evaluate("window.scrollBy(0, 30), window.scrollY > 0") == json(true);
    });
    ToolResult result = call("click", json{{"ref", ref}});
    EXPECT_FALSE(result.is_error) << text_of(result);
    EXPECT_EQ(text_of(result), "clicked button \"Buy now\"");
    EXPECT_TRUE(wait_until("document.getElementById('count').textContent === 'clicks: 1'"));
}

TEST_F(ClickToolsChromiumTest, ANodeMovedOnTopWhileTheUserIsAskedStopsTheClick)
{
    open("/click/landing.html");
    const std::string ref = ref_of("button", "Buy now");
    // The user consents here, so only the tool's own second look at the page can stop the click.
    browser->set_approval_handler([this](const types::ApprovalRequest&) {
        (void)evaluate("window.coverBuy()");
        return true;
    });
    const std::size_t asked = browser->approval_requests().size();
    ToolResult result = call("click", json{{"ref", ref}});
    // One request in all: the tool gives up after the change and does not ask again about the new
    // cover.
    EXPECT_EQ(browser->approval_requests().size(), asked + 1);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), "the page changed while the user was asked, so tavelin did not click; take a new "
                               "snapshot and try again");
    EXPECT_EQ(evaluate("document.getElementById('count').textContent"), json("clicks: 0"));
}

TEST_F(ClickToolsChromiumTest, AnElementHiddenSinceTheSnapshotHasNoBox)
{
    open("/click/landing.html");
    // The ref is taken while the button is still visible. With display none the node stays in the
    // document but has no layout box, so the ref can be known and the click still has no point to
    // aim at.
    const std::string ref = ref_of("button", "Plain");
    (void)evaluate("document.getElementById('plain').style.display = 'none'");
    ToolResult result = call("click", json{{"ref", ref}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), "element has no box (hidden or detached)");
    EXPECT_EQ(evaluate("document.getElementById('count').textContent"), json("clicks: 0"));
}

// Calls the check directly on nodes, which also reaches ones no snapshot ref is needed for, such
// as the text node that is the first child of `inner`.
TEST_F(ClickToolsChromiumTest, TheSubmitterCheckFollowsTheFormRules)
{
    struct Case {
        const char* element;  // a main-world expression
        bool submits;
    };
    // Both outcomes matter in the shadow tree: `shadow-button` must not count as submitting while
    // `shadow-div` must. HTML looks for a control's form owner within its own tree. A closed root
    // is not available through shadowRoot, so the page hands it out as window.closedRoot.
    constexpr Case cases[] = {
        {.element = "document.getElementById('link')", .submits = false},
        {.element = "document.getElementById('text')", .submits = false},
        {.element = "document.getElementById('submit')", .submits = true},
        {.element = "document.getElementById('plain-button')", .submits = false},
        {.element = "document.getElementById('image')", .submits = true},
        {.element = "document.getElementById('inner')", .submits = true},
        {.element = "document.getElementById('inner').firstChild", .submits = true},
        {.element = "document.getElementById('label')", .submits = true},
        {.element = "document.getElementById('div-submit')", .submits = true},
        {.element = "document.getElementById('spoofed')", .submits = true},
        {.element = "document.getElementById('owned')", .submits = true},
        {.element = "document.getElementById('named-div')", .submits = true},
        {.element = "document.getElementById('orphan')", .submits = false},
        {.element = "document.getElementById('orphan-div')", .submits = false},
        {.element = "document.getElementById('form-host').shadowRoot.getElementById('shadow-button')",
         .submits = false},
        {.element = "document.getElementById('form-host').shadowRoot.getElementById('shadow-div')", .submits = true},
        {.element = "window.closedRoot.getElementById('own-form-button')", .submits = true},
    };
    open("/click/probes.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(await(click_submits_form(*service, tab, node(c.element))), c.submits);
    }
}

// Goes through the same steps as a probe: a world to run in, the node as an object of that world,
// then the script called on it.
TEST_F(ClickToolsChromiumTest, TheDestinationScriptFindsWhereAClickLeads)
{
    struct Case {
        const char* element;      // a main-world expression
        const char* destination;  // a path on the fixture server, a whole URL, or null
    };
    // For submitters the destination is the address the form would be sent to, and `formaction`
    // shows a button's own address taking precedence. Elements that lead nowhere give null, not an
    // empty string.
    constexpr Case cases[] = {
        {.element = "document.getElementById('link')", .destination = "/a.html"},
        {.element = "document.getElementById('in-link')", .destination = "/a.html"},
        {.element = "document.getElementById('in-link').firstChild", .destination = "/a.html"},
        {.element = "document.getElementById('script')", .destination = "javascript:void 0"},
        {.element = "document.getElementById('blank')", .destination = "about:blank"},
        {.element = "document.getElementById('no-href')", .destination = nullptr},
        {.element = "document.getElementById('area')", .destination = "/map.html"},
        {.element = "document.getElementById('svg-link')", .destination = "/svg.html"},
        {.element = "document.getElementById('svg-rect')", .destination = "/svg.html"},
        {.element = "document.getElementById('svg-xlink')", .destination = "https://other.example/svg"},
        {.element = "document.getElementById('svg-no-href')", .destination = nullptr},
        {.element = "document.getElementById('text')", .destination = nullptr},
        {.element = "document.getElementById('plain-button')", .destination = nullptr},
        {.element = "document.getElementById('submit')", .destination = "/done"},
        {.element = "document.getElementById('image')", .destination = "/done"},
        {.element = "document.getElementById('formaction')", .destination = "https://elsewhere.example/x"},
        {.element = "document.getElementById('inner')", .destination = "/done"},
        {.element = "document.getElementById('label')", .destination = "/done"},
        {.element = "document.getElementById('div-submit')", .destination = "/done"},
        {.element = "document.getElementById('spoofed')", .destination = "/done"},
        {.element = "document.getElementById('owned')", .destination = "https://other.example/pay"},
        {.element = "document.getElementById('named-div')", .destination = "https://other.example/pay"},
        {.element = "document.getElementById('orphan')", .destination = nullptr},
        {.element = "window.closedRoot.getElementById('own-form-button')", .destination = "/inner"},
    };
    open("/click/probes.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        // A backend node id does not belong to a script world, so the node found in the main world
        // can be resolved again in the context obtained below.
        const std::int64_t target = node(c.element);
        auto context = await(click_world(*service, tab));
        ASSERT_TRUE(context) << context.error().text;
        auto object = await(click_object(*service, tab, target, *context));
        ASSERT_TRUE(object) << object.error().text;
        auto value = await(call_on(*service, tab, *object, page_scripts::destination(), {}));
        // Released before the result is asserted, so a failed script call does not leave the
        // objects behind.
        await(release_click_objects(*service, tab));
        ASSERT_TRUE(value) << value.error().text;
        // Starts as JSON null, which is what a row without a destination expects. "/a.html"
        // becomes the origin followed by "/a.html", while "about:blank" is compared as it is.
        json wanted;
        if (c.destination != nullptr)
            wanted = c.destination[0] == '/' ? origin() + c.destination : std::string(c.destination);
        EXPECT_EQ(*value, wanted);
    }
}

TEST_F(ClickToolsChromiumTest, TheSubmissionCheckRefusesFormsThatPutThePasswordInTheAddress)
{
    struct Case {
        // Passed to the page in the query string; the page sets up its listener from it.
        const char* listen;  // where the page puts its "submit" listener
        const char* field;
        // A form that would put the password in the address passes only if a submit listener is
        // where the event can reach it, since such a listener may handle the submission itself.
        bool passes;
    };
    constexpr Case cases[] = {
        {.listen = "none", .field = "loose", .passes = true},
        {.listen = "none", .field = "post-pw", .passes = true},
        {.listen = "none", .field = "get-pw", .passes = false},
        {.listen = "form", .field = "get-pw", .passes = true},
        {.listen = "ancestor", .field = "get-pw", .passes = true},
        {.listen = "document", .field = "get-pw", .passes = true},
        {.listen = "window", .field = "get-pw", .passes = true},
        {.listen = "attribute", .field = "get-pw", .passes = true},
        {.listen = "property", .field = "get-pw", .passes = true},
        // A POST form whose submit button says formmethod="get".
        {.listen = "none", .field = "formmethod-pw", .passes = false},
        {.listen = "window", .field = "formmethod-pw", .passes = true},
        // The submit event of a form in a shadow root stays in the tree, so
        // the window and the document are not asked about it.
        {.listen = "window", .field = "shadow-pw", .passes = false},
        {.listen = "document", .field = "shadow-pw", .passes = false},
        {.listen = "shadow-root", .field = "shadow-pw", .passes = true},
    };
    // Compared as a whole Failure, so a refusal for another reason does not count as the expected
    // one.
    const Failure refused = Failure::Denied(
        "This sign-in form would send the password in the page address. Wait for the page to finish loading and "
        "try again, or sign in manually.");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " with a listener on " + c.listen);
        // Every row gets a new tab, so no listener of an earlier row is left. The wait compares
        // only the pathname, which is the same for all rows; closing the old tab keeps the old
        // page from answering for the new one.
        open("/click/signin.html?listen=" + std::string(c.listen));
        // document.getElementById does not look into shadow trees, so this field is reached
        // through its host.
        const std::string field = std::string("shadow-pw") == c.field
                                      ? "document.getElementById('host').shadowRoot.getElementById('shadow-pw')"
                                      : "document.getElementById('" + std::string(c.field) + "')";
        const std::int64_t password = node(field);
        auto frame = await(service->main_frame(tab));
        ASSERT_TRUE(frame) << frame.error().text;
        // The world belongs to this row's page and frame, so it is made again after each open.
        auto context = await(isolated_world(*service, tab, frame->id));
        ASSERT_TRUE(context) << context.error().text;
        auto checked = await(check_submission(*service, tab, *context, password));
        if (c.passes) {
            EXPECT_TRUE(checked.has_value()) << checked.error().text;
        } else {
            EXPECT_EQ(checked ? Failure::Error("passed") : checked.error(), refused);
        }
    }
}

}  // namespace
}  // namespace tavelin::mcp
