// The input tools against a real headless Chromium and a loopback page.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/service.h"
#include "tests/support/chromium_tool_test.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;

// A tool that takes a ref finds its element through an entry name_element() has registered first.
// The tests judge a call by the exact text of its answer and, where the page matters, by what
// evaluate() reads back from it.
class InputToolsChromiumTest : public test::ChromiumToolTest {
protected:
    InputToolsChromiumTest() : ChromiumToolTest("input", "input-test") {}

    void SetUp() override
    {
        // A fatal failure inside a called function returns only from that function. The macro
        // notices it and ends SetUp() too, before the steps below rely on a fixture that did not
        // come up.
        ASSERT_NO_FATAL_FAILURE(ChromiumToolTest::SetUp());
        browser->answer_approvals(true);
        ASSERT_NO_FATAL_FAILURE(open("/form.html"));
    }

    // Puts `selector`'s element into the tab's references as `ref`, as a
    // snapshot would: by its backend node id, which outlives the DOM domain's
    // node ids.
    void name_element(const std::string& ref, const std::string& selector, std::string role, std::string name)
    {
        // An id of 0 counts as no match, so a selector that misses fails here and never becomes a
        // reference.
        const std::int64_t id = element(selector);
        ASSERT_NE(id, 0) << selector;
        refs[ref] = ElementRef{.backend_node_id = id, .role = std::move(role), .name = std::move(name)};
        // The whole map is handed over each time, so names given earlier in the test go along with
        // the new one.
        service->set_element_refs(tab, refs);
    }

    std::map<std::string, ElementRef> refs;
};

TEST_F(InputToolsChromiumTest, TypeTextInsertsAtTheCaretAndCountsCodePoints)
{
    name_element("e1", "#name", "textbox", "Name");
    ToolResult result = call("type_text", json{{"ref", "e1"}, {"text", "ü😀"}});
    EXPECT_FALSE(result.is_error) << text_of(result);
    // The count is in code points: the emoji is one, though it takes two UTF-16 units in the page,
    // and the whole text takes six bytes in UTF-8.
    EXPECT_EQ(text_of(result), "typed 2 characters into textbox \"Name\"");
    // The text must land between "a" and "c"; replacing the value or appending to it would both
    // fail here.
    EXPECT_EQ(evaluate("document.getElementById('name').value"), json("aü😀c"));
}

TEST_F(InputToolsChromiumTest, PressKeyChecksTheKeyAndModifiers)
{
    // Key names are matched with their case: "enter" is refused, "Enter" is accepted below.
    ToolResult lower = call("press_key", json{{"key", "enter"}});
    EXPECT_TRUE(lower.is_error);
    EXPECT_EQ(text_of(lower),
              "unsupported key \"enter\"; use Enter, Tab, Escape, Backspace, ArrowUp, ArrowDown, ArrowLeft or "
              "ArrowRight");
    ToolResult unknown = call("press_key", json{{"key", "Enter"}, {"modifiers", {"hyper"}}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_EQ(text_of(unknown), "unknown modifier \"hyper\"; use Alt, Control, Meta or Shift");
    // Neither refused call may have reached the page. This also makes the next press the first
    // entry in window.keys.
    EXPECT_EQ(evaluate("window.keys.length"), json(0));

    // "cmd" is accepted as Meta, although the refusal above does not list it.
    ToolResult pressed = call("press_key", json{{"key", "Enter"}, {"modifiers", {"cmd"}}});
    EXPECT_FALSE(pressed.is_error) << text_of(pressed);
    EXPECT_EQ(text_of(pressed), "pressed Enter");
    ASSERT_TRUE(wait_until("window.keys.length === 1"));
    // The outer parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(evaluate("window.keys[0]"),
              (json{{"key", "Enter"}, {"meta", true}, {"ctrl", false}, {"alt", false}, {"shift", false}}));
}

TEST_F(InputToolsChromiumTest, SelectOptionByValueAndByLabel)
{
    name_element("e2", "#size", "combobox", "Size");
    ToolResult by_value = call("select_option", json{{"ref", "e2"}, {"value", "m"}});
    EXPECT_EQ(text_of(by_value), "selected \"Medium\" in combobox \"Size\"");
    // Asking for the document again renumbers the DOM domain's node ids; a
    // reference holds a backend node id, which stays.
    ASSERT_TRUE(browser->cdp(tab, "DOM.getDocument", "{}"));
    // The page's label has blanks around it; the wanted text has none.
    ToolResult by_label = call("select_option", json{{"ref", "e2"}, {"label", "Small"}});
    EXPECT_EQ(text_of(by_label), "selected \"  Small  \" in combobox \"Size\"");
    // Each selection must log input before change, in the order the two calls were made.
    EXPECT_EQ(evaluate("window.events"), (json{"input m", "change m", "input s", "change s"}));
    EXPECT_EQ(evaluate("document.activeElement.id"), json("size"));
    // Only the page's label is trimmed: "  Small  " becomes "Small", which the wanted " Small "
    // does not equal.
    ToolResult blank = call("select_option", json{{"ref", "e2"}, {"label", " Small "}});
    EXPECT_TRUE(blank.is_error);
    EXPECT_EQ(text_of(blank), R"(no option matches; options: [{"value":"","label":"none"},)"
                              R"({"value":"s","label":"  Small  "},{"value":"m","label":"Medium"}])");
}

TEST_F(InputToolsChromiumTest, SelectOptionFailuresNameTheElementOrTheOptions)
{
    name_element("e3", "#plain", "generic", "");
    ToolResult plain = call("select_option", json{{"ref", "e3"}, {"value", "x"}});
    EXPECT_TRUE(plain.is_error);
    EXPECT_EQ(text_of(plain), "the element is not a <select>; options: ");

    name_element("e4", "#many", "combobox", "Many");
    ToolResult many = call("select_option", json{{"ref", "e4"}, {"value", "v80"}});
    EXPECT_TRUE(many.is_error);
    // The expected list ends after 50 options, v0 to v49.
    std::string listed;
    for (int i = 0; i < 50; ++i)
        listed += std::string(i == 0 ? "" : ",") + R"({"value":"v)" + std::to_string(i) + R"(","label":"Option )" +
                  std::to_string(i) + "\"}";
    EXPECT_EQ(text_of(many), "no option matches; options: [" + listed + "]");
}

TEST_F(InputToolsChromiumTest, ScrollAnswersThePosition)
{
    // The height depends on the page's layout, so it is read from the page rather than written
    // down here.
    json height = evaluate("document.documentElement.scrollHeight");
    ToolResult down = call("scroll", json{{"dy", 300}});
    EXPECT_EQ(text_of(down), "scrolled; position {\"y\":300,\"height\":" + height.dump() + "}");
    ToolResult none = call("scroll", json{{"dy", 0}});
    EXPECT_EQ(text_of(none), "scrolled; position {\"y\":300,\"height\":" + height.dump() + "}");
    // From 300, a move of -1000 would end at -700. The page stops at its top, and the answer gives
    // the position reached, not the one asked for.
    ToolResult up = call("scroll", json{{"dy", -1000}});
    EXPECT_EQ(text_of(up), "scrolled; position {\"y\":0,\"height\":" + height.dump() + "}");
}

}  // namespace
}  // namespace tavelin::mcp
