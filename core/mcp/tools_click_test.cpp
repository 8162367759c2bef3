/*
 * Runs the click tool against a fake driver with canned CDP answers and checks the mouse events,
 * approval questions, result texts and audit lines that come out. The fixture's constructor sets
 * up a page on which a click on node 12 goes through; a test then replaces single answers, before
 * the call or from inside the approval handler, to cover, move or break the target. A new answer
 * for a method takes the place of the earlier one, while the records of sent commands and approval
 * requests grow through a whole test, so loops count from where each case began.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/snapshot.h"
#include "core/mcp/tool_test_fixture.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using test_fixture::SentCommand;
using test_fixture::text_of;
using types::ApprovalKind;

// A page whose target (node 12) sits unobstructed with its centre at
// (20, 30) and whose page scripts all answer false.
class ClickToolTest : public test_fixture::ToolTest {
protected:
    ClickToolTest()
    {
        tab = driver->add_tab("https://shop.example/cart");
        driver->answer_cdp("DOM.scrollIntoViewIfNeeded", "{}");
        // Four corners as x, y pairs: (10,20), (31,20), (31,41), (10,41). Their mean is (20.5,
        // 30.5), and the tests expect the click at (20, 30), so the odd width and height show that
        // the half is dropped.
        driver->answer_cdp("DOM.getBoxModel", R"({"model":{"content":[10,20,31,20,31,41,10,41]}})");
        driver->answer_cdp("Page.getLayoutMetrics", R"({"cssVisualViewport":{"pageX":0,"pageY":0}})");
        driver->answer_cdp("DOM.getNodeForLocation", R"({"backendNodeId":12})");
        driver->answer_cdp("Page.getFrameTree", R"({"frameTree":{"frame":{"id":"F1","loaderId":"L1"}}})");
        driver->answer_cdp("Page.createIsolatedWorld", R"({"executionContextId":4})");
        driver->answer_cdp("DOM.resolveNode", R"({"object":{"objectId":"obj"}})");
        // Every page script gets this one answer, whatever it asks. For the submitter check false
        // means that the click submits nothing, so it raises no question; for the reach check it
        // means that the hit node does not count as the target.
        driver->answer_cdp("Runtime.callFunctionOn", R"({"result":{"type":"boolean","value":false}})");
        driver->answer_cdp("Runtime.releaseObjectGroup", "{}");
        driver->answer_cdp("Input.dispatchMouseEvent", "{}");
    }

    // The reference e12, backend node 12 and the canned hit test must agree, or the target looks
    // covered. `more` adds elements that can be hit instead; an e12 in it is overwritten.
    McpService with_target(std::string role, std::string name, std::map<std::string, ElementRef> more = {})
    {
        McpService service = root();
        more["e12"] = ElementRef{12, std::move(role), std::move(name)};
        service.set_element_refs(tab, std::move(more));
        return service;
    }

    std::vector<SentCommand> mouse_events() const
    {
        std::vector<SentCommand> events;
        for (SentCommand& command : sent())
            if (command.method == "Input.dispatchMouseEvent")
                events.push_back(std::move(command));
        return events;
    }

    TabId tab = 0;
};

TEST_F(ClickToolTest, AnUnobstructedLinkIsClickedAtItsCentreWithoutAsking)
{
    ToolResult result = call(with_target("link", "Home"), "click", json{{"tab", tab}, {"ref", "e12"}});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(text_of(result), "clicked link \"Home\"");
    // An approval would be declined here, as no handler is set, so the click going through also
    // shows that none was needed.
    EXPECT_TRUE(driver->approval_requests().empty());
    // A browser makes one click of a press and a release, so both carry the same point, button and
    // click count; the move before them carries neither button nor count.
    const json press{{"type", "mousePressed"}, {"x", 20.0}, {"y", 30.0}, {"button", "left"}, {"clickCount", 1}};
    const json release{{"type", "mouseReleased"}, {"x", 20.0}, {"y", 30.0}, {"button", "left"}, {"clickCount", 1}};
    EXPECT_EQ(mouse_events(), (std::vector<SentCommand>{
                                  {"Input.dispatchMouseEvent", json{{"type", "mouseMoved"}, {"x", 20.0}, {"y", 30.0}}},
                                  {"Input.dispatchMouseEvent", press},
                                  {"Input.dispatchMouseEvent", release},
                              }));
    // The hit node is the target, so no reach check ran.
    std::size_t scripts = 0;
    for (const SentCommand& command : sent())
        scripts += command.method == "Runtime.callFunctionOn";
    EXPECT_EQ(scripts, 1u);  // the submitter check
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tool"], "click");
}

TEST_F(ClickToolTest, ADeclinedPurchaseSendsNoMouseEvent)
{
    // No approval handler is set, and the driver then declines. The name "Buy now" is enough to
    // make this a purchase, as the submitter check still answers false.
    ToolResult result = call(with_target("button", "Buy now"), "click", json{{"tab", tab}, {"ref", "e12"}});
    EXPECT_TRUE(result.is_error);
    auto requests = driver->approval_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, ApprovalKind::Purchase);
    EXPECT_EQ(requests[0].summary, "Click button \"Buy now\" on https://shop.example");
    EXPECT_EQ(text_of(result), "The user declined this action (Click button \"Buy now\" on https://shop.example). Do "
                               "not retry it unless the user asks.");
    EXPECT_TRUE(mouse_events().empty());
}

// Text inside a control, as a snapshot gives its reference, is described and
// asked about as the control.
TEST_F(ClickToolTest, TextInsideAControlIsClickedAsThatControl)
{
    struct Case {
        const char* what;
        const char* answer;
        const char* summary;
        ApprovalKind kind;
    };
    // In each tree e12 is a StaticText node, and the expected summary names its control. In the
    // second the way up goes from node 12 through the generic node 2 to link 1, so looking at the
    // direct parent alone would not do.
    const Case cases[] = {
        {"a button's label",
         R"({"nodes":[{"nodeId":"1","role":{"value":"button"},"name":{"value":"Buy now"},"childIds":["12"],
             "backendDOMNodeId":1},
            {"nodeId":"12","parentId":"1","role":{"value":"StaticText"},"name":{"value":"Buy"},"backendDOMNodeId":12}]})",
         "Click button \"Buy now\" on https://shop.example", ApprovalKind::Purchase},
        {"text deeper inside a link",
         R"({"nodes":[{"nodeId":"1","role":{"value":"link"},"name":{"value":"Delete account"},"childIds":["2"],
             "backendDOMNodeId":1},
            {"nodeId":"2","parentId":"1","role":{"value":"generic"},"childIds":["12"],"backendDOMNodeId":2},
            {"nodeId":"12","parentId":"2","role":{"value":"StaticText"},"name":{"value":"Remove"},
             "backendDOMNodeId":12}]})",
         "Click link \"Delete account\" on https://shop.example", ApprovalKind::Delete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        McpService service = root();
        // The references come from the real tree rendering, not by hand, since that is where text
        // gets tied to its control.
        service.set_element_refs(tab, render_ax_tree(json::parse(c.answer), snapshot_limit, {}).refs);
        const std::size_t asked = driver->approval_requests().size();
        call(service, "click", json{{"tab", tab}, {"ref", "e12"}});
        auto requests = driver->approval_requests();
        ASSERT_EQ(requests.size(), asked + 1);
        EXPECT_EQ(requests.back().summary, c.summary);
        EXPECT_EQ(requests.back().kind, c.kind);
    }
    // Text outside any control is its own target.
    McpService service = root();
    // Without a parent there is no control to stand for the text. The click is reported as done
    // although approvals are declined, so no question was asked.
    service.set_element_refs(tab, render_ax_tree(json::parse(R"({"nodes":[{"nodeId":"12","role":{"value":"StaticText"},
                                   "name":{"value":"Read more"},"backendDOMNodeId":12}]})"),
                                                 snapshot_limit, {})
                                      .refs);
    EXPECT_EQ(text_of(call(service, "click", json{{"tab", tab}, {"ref", "e12"}})), "clicked StaticText \"Read more\"");
}

TEST_F(ClickToolTest, WhatCoversTheTargetDecidesTheRemarkAndKind)
{
    struct Case {
        const char* name;
        const char* role;
        const char* label;
        const char* metrics;  // Page.getLayoutMetrics
        const char* hit;      // DOM.getNodeForLocation
        const char* summary;
        ApprovalKind kind;
    };
    // "Show" suggests no kind of its own, so a failed hit test or node 99, which has no reference,
    // gives Other, while node 40 lends it the Purchase of "Pay". "Submit" already counts as
    // SubmitForm and keeps that even when the covering node 41 is "Delete". In the first case the
    // viewport lacks pageX and pageY, so the hit test fails although its canned answer is node 12.
    constexpr Case cases[] = {
        {.name = "hit test failed",
         .role = "button",
         .label = "Show",
         .metrics = R"({"cssVisualViewport":{}})",
         .hit = R"({"backendNodeId":12})",
         .summary = "Click button \"Show\" on https://shop.example; tavelin could not tell what the click lands on",
         .kind = ApprovalKind::Other},
        {.name = "unlisted overlay",
         .role = "button",
         .label = "Show",
         .metrics = R"({"cssVisualViewport":{"pageX":0,"pageY":0}})",
         .hit = R"({"backendNodeId":99})",
         .summary = "Click button \"Show\" on https://shop.example; the click lands on another element that covers it",
         .kind = ApprovalKind::Other},
        {.name = "listed Pay button",
         .role = "button",
         .label = "Show",
         .metrics = R"({"cssVisualViewport":{"pageX":0,"pageY":0}})",
         .hit = R"({"backendNodeId":40})",
         .summary = "Click button \"Show\" on https://shop.example; the click lands on button \"Pay\", which covers it",
         .kind = ApprovalKind::Purchase},
        {.name = "own kind wins",
         .role = "button",
         .label = "Submit",
         .metrics = R"({"cssVisualViewport":{"pageX":0,"pageY":0}})",
         .hit = R"({"backendNodeId":41})",
         .summary =
             "Click button \"Submit\" on https://shop.example; the click lands on button \"Delete\", which covers it",
         .kind = ApprovalKind::SubmitForm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->answer_cdp("Page.getLayoutMetrics", c.metrics);
        driver->answer_cdp("DOM.getNodeForLocation", c.hit);
        McpService service = with_target(
            c.role, c.label, {{"e40", ElementRef{40, "button", "Pay"}}, {"e41", ElementRef{41, "button", "Delete"}}});
        const std::size_t asked = driver->approval_requests().size();
        ToolResult result = call(service, "click", json{{"tab", tab}, {"ref", "e12"}});
        EXPECT_TRUE(result.is_error);
        auto requests = driver->approval_requests();
        ASSERT_EQ(requests.size(), asked + 1);
        EXPECT_EQ(requests.back().summary, c.summary);
        EXPECT_EQ(requests.back().kind, c.kind);
    }
}

TEST_F(ClickToolTest, ANodeMovedOnTopWhileAskingStopsTheClick)
{
    // The handler runs while the tool waits for the user, so it stands for a page that changes
    // meanwhile. It grants the click, but the hit test made after consent meets node 77 instead of
    // 12, and the consent no longer fits.
    driver->set_approval_handler([this](const types::ApprovalRequest&) {
        driver->answer_cdp("DOM.getNodeForLocation", R"({"backendNodeId":77})");
        return true;
    });
    ToolResult result = call(with_target("button", "Buy now"), "click", json{{"tab", tab}, {"ref", "e12"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), "the page changed while the user was asked, so tavelin did not click; take a new "
                               "snapshot and try again");
    EXPECT_TRUE(mouse_events().empty());
}

TEST_F(ClickToolTest, AfterConsentTheNewPointIsClicked)
{
    // The hit test still answers node 12, so moving alone does not stop the click. The point is
    // measured again after consent: x is (100 + 110) / 2 = 105 and y is (200 + 210) / 2 = 205, not
    // the (20, 30) from before the question.
    driver->set_approval_handler([this](const types::ApprovalRequest&) {
        driver->answer_cdp("DOM.getBoxModel", R"({"model":{"content":[100,200,110,200,110,210,100,210]}})");
        return true;
    });
    ToolResult result = call(with_target("button", "Buy now"), "click", json{{"tab", tab}, {"ref", "e12"}});
    EXPECT_EQ(text_of(result), "clicked button \"Buy now\"");
    auto events = mouse_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].params, (json{{"type", "mouseMoved"}, {"x", 105.0}, {"y", 205.0}}));
}

TEST_F(ClickToolTest, AFailedMouseMoveIsTheResultAndNothingFollows)
{
    driver->fail_cdp("Input.dispatchMouseEvent", "Input dispatch failed");
    ToolResult result = call(with_target("link", "Home"), "click", json{{"tab", tab}, {"ref", "e12"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), "cdp error: Input dispatch failed");
    // Move, press and release share one CDP method, so a single recorded event, the failed move
    // itself, shows that no press was tried.
    EXPECT_EQ(mouse_events().size(), 1u);
}

TEST_F(ClickToolTest, ARoutineLimitedToSitesRefusesClicksThatLeaveThem)
{
    struct Case {
        const char* name;
        bool fails;
        const char* answer;
        const char* text;
    };
    // The page script reports where the click leads. An address outside the list is refused by
    // name; an answer that is no string, or a failed script, is refused too, because an unknown
    // destination cannot be held against the list.
    constexpr Case cases[] = {
        {.name = "link elsewhere",
         .fails = false,
         .answer = R"({"result":{"type":"string","value":"https://other.example/x"}})",
         .text = "https://other.example is not one of this routine's sites (shop.example)"},
        {.name = "no text",
         .fails = false,
         .answer = R"({"result":{"type":"number","value":3}})",
         .text = "tavelin could not check where this click leads, and this routine may only use some sites"},
        {.name = "script failed",
         .fails = true,
         .answer = "Execution context was destroyed.",
         .text = "tavelin could not check where this click leads, and this routine may only use some sites"},
    };
    McpService service = routine({"shop.example"});
    service.set_element_refs(tab, {{"e12", ElementRef{12, "link", "Elsewhere"}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails)
            driver->fail_cdp("Runtime.callFunctionOn", c.answer);
        else
            driver->answer_cdp("Runtime.callFunctionOn", c.answer);
        ToolResult result = call(service, "click", json{{"tab", tab}, {"ref", "e12"}});
        EXPECT_TRUE(result.is_error);
        EXPECT_TRUE(text_of(result).starts_with(c.text)) << text_of(result);
    }
    EXPECT_TRUE(mouse_events().empty());
}

}  // namespace
}  // namespace tavelin::mcp
