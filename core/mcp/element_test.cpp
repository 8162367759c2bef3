/*
 * Tests the ref lookup and the page probes of the click and sign-in checks against a scripted
 * DevTools driver, with no real page. A probe test sets an answer or a failure for each DevTools
 * method it cares about, awaits the coroutine, then compares the outcome and often the commands
 * recorded by sent(). A scripted answer stays in force until the same method is scripted again, so
 * later steps of a test change just the one reply that matters. The recorded commands also pile up
 * over a test, so a check at its end covers the earlier calls too.
 */
#include "core/mcp/element.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/tool_test_fixture.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using test_fixture::SentCommand;

class ElementTest : public test_fixture::ToolTest {};

// The second set_element_refs for tab 3 replaces the whole table instead of adding to it, which is
// why e12 is unknown afterwards although it was registered first.
TEST_F(ElementTest, UnknownRefsNameTheRefAsGivenAndTheTab)
{
    McpService service = root();
    service.set_element_refs(3, {{"e12", ElementRef{12, "button", "Go"}}});
    service.set_element_refs(3, {{"e14", ElementRef{14, "link", "Home"}}});

    struct Case {
        const char* name;
        TabId tab;
        const char* ref;
        const char* text;
    };
    // In the last case the ref is the four characters e, quote, 1, backslash. The message must
    // show it as a quoted string with the quote and the backslash each escaped, so odd input stays
    // readable as one ref.
    constexpr Case cases[] = {
        {.name = "case differs",
         .tab = 3,
         .ref = "E14",
         .text = "unknown element ref \"E14\" for tab 3; call snapshot first"},
        {.name = "never snapshotted",
         .tab = 9,
         .ref = "e14",
         .text = "unknown element ref \"e14\" for tab 9; call snapshot first"},
        {.name = "dropped by the newer snapshot",
         .tab = 3,
         .ref = "e12",
         .text = "unknown element ref \"e12\" for tab 3; call snapshot first"},
        {.name = "quotes escaped",
         .tab = 3,
         .ref = "e\"1\\",
         .text = "unknown element ref \"e\\\"1\\\\\" for tab 3; call snapshot first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = element(service, c.tab, c.ref);
        // Ends the test when the ref was found, because error() may only be read on an outcome
        // that holds no value.
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), Failure::Error(c.text));
    }
    // Shows that the table does answer for tab 3, so the failures above come from the refs and the
    // tab and not from an empty table.
    EXPECT_EQ(element(service, 3, "e14"), (ElementRef{14, "link", "Home"}));
}

// The first argument contains quotes on purpose: it must arrive as JSON data under "value", with
// the function text sent exactly as given. The comparison covers the whole command list, so an
// extra command would fail it as well.
TEST_F(ElementTest, CallOnPassesArgumentsByValueAndReadsTheValue)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Runtime.callFunctionOn", R"({"result":{"type":"string","value":"done"}})");
    std::vector<json> arguments{json("a \"b\""), json(2)};
    auto value = await(call_on(root(), tab, "obj-1", "function(a, b) { return 'done'; }", std::move(arguments)));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, json("done"));
    EXPECT_EQ(sent(),
              (std::vector<SentCommand>{
                  {"Runtime.callFunctionOn", json{{"objectId", "obj-1"},
                                                  {"functionDeclaration", "function(a, b) { return 'done'; }"},
                                                  {"arguments", json::array({{{"value", "a \"b\""}}, {{"value", 2}}})},
                                                  {"returnByValue", true},
                                                  {"awaitPromise", true}}}}));
}

TEST_F(ElementTest, CallOnAnswers)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    struct Case {
        const char* name;
        const char* answer;
        Outcome<json> expected;
    };
    // A reply without a "value" reads as null, while "exceptionDetails" makes the call a failure
    // even though a "result" is present beside it.
    const Case cases[] = {
        {"undefined is null", R"({"result":{"type":"undefined"}})", json(nullptr)},
        {"thrown", R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught"}})",
         tl::unexpected(Failure::Error("page script failed"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->answer_cdp("Runtime.callFunctionOn", c.answer);
        EXPECT_EQ(await(call_on(root(), tab, "obj", "function() {}", {})), c.expected);
    }
    // This replaces the reply left by the loop. The driver's text must come through behind "cdp
    // error: " and must not turn into "page script failed", which is kept for errors raised in the
    // page.
    driver->fail_cdp("Runtime.callFunctionOn", "Cannot find context with specified id");
    EXPECT_EQ(await(call_on(root(), tab, "obj", "function() {}", {})),
              Outcome<json>(tl::unexpected(Failure::Error("cdp error: Cannot find context with specified id"))));
}

// The quad has eight entries, but the last is a string, so it counts as no quad at all. The
// command list ends at the box model: without a centre there is nothing to hit test.
TEST_F(ElementTest, AnElementWithoutAContentQuadHasNoBox)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("DOM.scrollIntoViewIfNeeded", "{}");
    driver->answer_cdp("DOM.getBoxModel", R"({"model":{"content":[1,2,3,4,5,6,7,"x"]}})");
    auto point = await(click_point(root(), tab, 7));
    EXPECT_EQ(point, Outcome<ClickPoint>(tl::unexpected(Failure::Error("element has no box (hidden or detached)"))));
    EXPECT_EQ(sent(), (std::vector<SentCommand>{{"DOM.scrollIntoViewIfNeeded", json{{"backendNodeId", 7}}},
                                                {"DOM.getBoxModel", json{{"backendNodeId", 7}}}}));
}

TEST_F(ElementTest, ClickPointRoundsTheCentreDownAndHitTestsInPageCoordinates)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    // A failed scroll is ignored; the box still decides.
    driver->fail_cdp("DOM.scrollIntoViewIfNeeded", "Node is detached");
    // The corners are (10,20), (31,20), (31,41) and (10,41), so the centre is (20.5, 30.5) and the
    // click point (20, 30).
    driver->answer_cdp("DOM.getBoxModel", R"({"model":{"content":[10,20,31,20,31,41,10,41]}})");
    driver->answer_cdp("Page.getLayoutMetrics", R"({"cssVisualViewport":{"pageX":0.5,"pageY":100.75}})");
    driver->answer_cdp("DOM.getNodeForLocation", R"({"backendNodeId":55,"frameId":"F"})");
    auto point = await(click_point(root(), tab, 7));
    EXPECT_EQ(point, (ClickPoint{20, 30, 55}));
    // The page offset is added to the rounded centre and the sum is whole again: 20 + 0.5 gives 20
    // and 30 + 100.75 gives 130. Adding it to the unrounded centre would give 21 and 131.
    EXPECT_EQ(sent().back(), (SentCommand{"DOM.getNodeForLocation", json{{"x", 20}, {"y", 130}}}));

    // Without the viewport's offsets the hit stays unknown.
    driver->answer_cdp("Page.getLayoutMetrics", R"({"cssVisualViewport":{"pageX":0}})");
    // The hit test would still answer 55, so the empty hit comes from the missing pageY alone. The
    // point itself needs no offset and is unchanged.
    EXPECT_EQ(await(click_point(root(), tab, 7)), (ClickPoint{20, 30, std::nullopt}));
}

// The cautious answer differs by question: "submits a form" falls back to true, "reaches the
// target" to false.
TEST_F(ElementTest, ChecksThatCannotFindOutLeanTowardCaution)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    // No frame tree: no world can be made for any check.
    EXPECT_TRUE(await(click_submits_form(root(), tab, 7)));
    EXPECT_FALSE(await(click_reaches(root(), tab, 7, 8)));
    // Each check still releases its group.
    std::size_t releases = 0;
    for (const SentCommand& command : sent())
        releases += command.method == "Runtime.releaseObjectGroup";
    EXPECT_EQ(releases, 2u);

    driver->answer_cdp("Page.getFrameTree", R"({"frameTree":{"frame":{"id":"F1","loaderId":"L1"}}})");
    // The context id is a string here, and only a number is accepted.
    driver->answer_cdp("Page.createIsolatedWorld", R"({"executionContextId":"4"})");
    EXPECT_EQ(await(click_world(root(), tab)),
              Outcome<std::int64_t>(tl::unexpected(Failure::Error("no isolated world"))));
    // An object without an "objectId" gives no handle to work with, so it is reported as a node
    // that has gone.
    driver->answer_cdp("DOM.resolveNode", R"({"object":{"type":"object"}})");
    EXPECT_EQ(await(click_object(root(), tab, 7, 4)),
              Outcome<std::string>(tl::unexpected(Failure::Error("the element is no longer in the page"))));
}

// The order is forced by the data: the frame id feeds the world, the world's context id feeds the
// node lookup, and the resulting object is what the function runs on. The release comes last, once
// the handle is no longer needed.
TEST_F(ElementTest, SubmitterCheckSendsItsCommandsInOrder)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Page.getFrameTree", R"({"frameTree":{"frame":{"id":"F1","loaderId":"L1"}}})");
    driver->answer_cdp("Page.createIsolatedWorld", R"({"executionContextId":4})");
    driver->answer_cdp("DOM.resolveNode", R"({"object":{"type":"object","objectId":"n-7"}})");
    driver->answer_cdp("Runtime.callFunctionOn", R"({"result":{"type":"boolean","value":false}})");
    driver->answer_cdp("Runtime.releaseObjectGroup", "{}");
    EXPECT_FALSE(await(click_submits_form(root(), tab, 7)));
    std::vector<std::string> methods;
    for (const SentCommand& command : sent())
        methods.push_back(command.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"Page.getFrameTree", "Page.createIsolatedWorld", "DOM.resolveNode",
                                                 "Runtime.callFunctionOn", "Runtime.releaseObjectGroup"}));
    auto commands = sent();
    EXPECT_EQ(commands[1].params, (json{{"frameId", "F1"}, {"worldName", "tavelin-click"}}));
    // Context 4 is the id answered for the new world, and the group name must match the one
    // released at the end, or the handle would outlive the check.
    EXPECT_EQ(commands[2].params,
              (json{{"backendNodeId", 7}, {"executionContextId", 4}, {"objectGroup", "tavelin-click"}}));
    EXPECT_EQ(commands[4].params, (json{{"objectGroup", "tavelin-click"}}));

    // A value that is no boolean counts as a submission.
    driver->answer_cdp("Runtime.callFunctionOn", R"({"result":{"type":"string","value":"yes"}})");
    EXPECT_TRUE(await(click_submits_form(root(), tab, 7)));
}

TEST_F(ElementTest, SubmissionCheckFailuresAreWordedForTheSignInTool)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("DOM.resolveNode", R"({"object":{"objectId":"field"}})");
    driver->answer_cdp("Runtime.callFunctionOn", R"({"result":{"type":"object","objectId":"path"}})");
    // Describes an ancestor path of one entry: "length" is 1 and "0" is the form.
    driver->answer_cdp("Runtime.getProperties",
                       R"({"result":[{"name":"length","value":{"type":"number","value":1}},
                                     {"name":"0","value":{"type":"object","objectId":"form"}}]})");
    driver->answer_cdp("DOM.describeNode", R"({"node":{"backendNodeId":30,"nodeType":1}})");
    // Not knowing the listeners must give the inspection error, not the refusal, which is for a
    // form that was read and found unhandled.
    driver->fail_cdp("DOMDebugger.getEventListeners", "Could not find object with given id");
    auto uninspectable = await(check_submission(root(), tab, 5, 21));
    ASSERT_FALSE(uninspectable.has_value());
    EXPECT_EQ(uninspectable.error(), Failure::Error("could not inspect the sign-in form"));

    // The path ends below a document (a shadow root): the window is not asked.
    driver->answer_cdp("DOMDebugger.getEventListeners", R"({"listeners":[{"type":"click"}]})");
    auto refused = await(check_submission(root(), tab, 5, 21));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Failure::Denied("This sign-in form would send the password in the page address. "
                                               "Wait for the page to finish loading and try again, or sign in "
                                               "manually."));
    // Looks at the commands of both checks. The last node has nodeType 1, an element and not a
    // document, so the window's listeners must not be looked up.
    for (const SentCommand& command : sent())
        EXPECT_NE(command.method, "Runtime.evaluate");
}

}  // namespace
}  // namespace tavelin::mcp
