/*
 * Checks the typing, key, option and scrolling tools by the CDP commands they send to a fake
 * driver, and by their result texts, approvals and audit lines. Element references are put into
 * the service's table by hand, since the tools look them up there before touching the page.
 * Commands and approval requests add up over a test, so cases in a loop compare only what came
 * after their start. Approvals are declined unless a test grants them, which makes the order of
 * check, question and command visible.
 */
#include <algorithm>
#include <cstddef>
#include <map>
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

// Builds the expected parameters by hand instead of calling the tool's own builder, so that a
// change there shows up. Commands are compared whole: `text` has to be missing, not empty or null,
// where the key inserts nothing.
json key_event(const char* type, const char* key, int modifiers, int code, const char* text = nullptr)
{
    json event = {{"type", type},
                  {"key", key},
                  {"code", key},
                  {"modifiers", modifiers},
                  {"windowsVirtualKeyCode", code},
                  {"nativeVirtualKeyCode", code}};
    if (text != nullptr)
        event["text"] = text;
    return event;
}

class InputToolsTest : public test_fixture::ToolTest {
protected:
    InputToolsTest()
    {
        tab = driver->add_tab("https://example.com/form");
        driver->answer_cdp("Input.dispatchKeyEvent", "{}");
        driver->answer_cdp("DOM.focus", "{}");
        driver->answer_cdp("Input.insertText", "{}");
    }

    // A service whose element table holds the refs of one snapshot.
    McpService with_refs(std::map<std::string, ElementRef> refs)
    {
        McpService service = root();
        service.set_element_refs(tab, std::move(refs));
        return service;
    }

    // The cdp calls after the first `skipped`.
    std::vector<SentCommand> sent_after(std::size_t skipped) const
    {
        // One copy supplies both iterators, which must belong to the same vector. The min keeps a
        // `skipped` beyond the end from leaving the range; the result is then empty.
        auto all = sent();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, all.size())), all.end()};
    }

    types::TabId tab = 0;
};

TEST_F(InputToolsTest, PressKeySendsKeyDownThenKeyUpWithModifierBits)
{
    struct Case {
        const char* key;
        std::vector<std::string> modifiers;
        std::vector<SentCommand> commands;
        bool asks;
    };
    // Modifiers are matched in any letter case and joined as bits: ctrl and Control give 2 | 2 =
    // 2, not 4, and Option, shift and meta give 1 | 8 | 4 = 13. The down event is a keyDown with
    // text only where the key has text and no Alt, Control or Meta is held. So Shift with Enter
    // keeps its carriage return, while ArrowLeft and Tab, which have no text, send rawKeyDown.
    const Case cases[] = {
        {.key = "Enter",
         .modifiers = {},
         .commands = {{"Input.dispatchKeyEvent", key_event("keyDown", "Enter", 0, 13, "\r")},
                      {"Input.dispatchKeyEvent", key_event("keyUp", "Enter", 0, 13)}},
         .asks = true},
        // A shortcut types nothing, so the carriage return is dropped.
        {.key = "Enter",
         .modifiers = {"cmd"},
         .commands = {{"Input.dispatchKeyEvent", key_event("rawKeyDown", "Enter", 4, 13)},
                      {"Input.dispatchKeyEvent", key_event("keyUp", "Enter", 4, 13)}},
         .asks = true},
        {.key = "Enter",
         .modifiers = {"SHIFT"},
         .commands = {{"Input.dispatchKeyEvent", key_event("keyDown", "Enter", 8, 13, "\r")},
                      {"Input.dispatchKeyEvent", key_event("keyUp", "Enter", 8, 13)}},
         .asks = true},
        {.key = "ArrowLeft",
         .modifiers = {"ctrl", "Control"},
         .commands = {{"Input.dispatchKeyEvent", key_event("rawKeyDown", "ArrowLeft", 2, 37)},
                      {"Input.dispatchKeyEvent", key_event("keyUp", "ArrowLeft", 2, 37)}},
         .asks = false},
        {.key = "Tab",
         .modifiers = {"Option", "shift", "meta"},
         .commands = {{"Input.dispatchKeyEvent", key_event("rawKeyDown", "Tab", 13, 9)},
                      {"Input.dispatchKeyEvent", key_event("keyUp", "Tab", 13, 9)}},
         .asks = false},
    };
    driver->answer_approvals(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + json(c.modifiers).dump());
        std::size_t sent_before = sent().size();
        std::size_t asked_before = driver->approval_requests().size();
        ToolResult result = call(root(), "press_key", json{{"tab", tab}, {"key", c.key}, {"modifiers", c.modifiers}});
        EXPECT_FALSE(result.is_error);
        EXPECT_EQ(text_of(result), std::string("pressed ") + c.key);
        EXPECT_EQ(sent_after(sent_before), c.commands);
        auto requests = driver->approval_requests();
        ASSERT_EQ(requests.size() - asked_before, c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(requests.back().kind, ApprovalKind::SubmitForm);
            EXPECT_EQ(requests.back().summary, "Press Enter on https://example.com");
        }
    }
}

TEST_F(InputToolsTest, PressKeyRefusesBadArgumentsBeforeAsking)
{
    struct Case {
        const char* key;
        std::vector<std::string> modifiers;
        const char* answer;
    };
    // Key names are matched exactly, so "enter" fails, whereas modifiers are lowercased first. The
    // first unknown word is the one reported: "shift" passes, "Hyper" fails and "super" is not
    // looked at.
    const Case cases[] = {
        {.key = "enter",
         .modifiers = {},
         .answer = "unsupported key \"enter\"; use Enter, Tab, Escape, Backspace, ArrowUp, ArrowDown, ArrowLeft or "
                   "ArrowRight"},
        {.key = "Enter", .modifiers = {""}, .answer = "unknown modifier \"\"; use Alt, Control, Meta or Shift"},
        {.key = "Enter",
         .modifiers = {"shift", "Hyper", "super"},
         .answer = "unknown modifier \"Hyper\"; use Alt, Control, Meta or Shift"},
        // The key is checked first.
        {.key = "F5",
         .modifiers = {"bogus"},
         .answer = "unsupported key \"F5\"; use Enter, Tab, Escape, Backspace, ArrowUp, ArrowDown, ArrowLeft or "
                   "ArrowRight"},
    };
    // Consent is on, so a question asked too early would not end the call as declined; it would
    // show in the request list checked below.
    driver->answer_approvals(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ToolResult result = call(root(), "press_key", json{{"tab", tab}, {"key", c.key}, {"modifiers", c.modifiers}});
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result), c.answer);
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(driver->approval_requests().empty());
}

TEST_F(InputToolsTest, DeclinedEnterReachesNothing)
{
    ElementRef field{.backend_node_id = 5, .role = "textbox", .name = "Email"};
    McpService service = with_refs({{"e5", field}});
    // Nothing grants approval, so both calls are declined. With `submit` the question comes before
    // DOM.focus, and so the field gets neither focus nor text.
    ToolResult pressed = call(service, "press_key", json{{"tab", tab}, {"key", "Enter"}});
    ToolResult typed = call(service, "type_text", json{{"tab", tab}, {"ref", "e5"}, {"text", "x"}, {"submit", true}});
    EXPECT_TRUE(pressed.is_error);
    EXPECT_TRUE(typed.is_error);
    EXPECT_EQ(driver->approval_requests().size(), 2u);
    EXPECT_TRUE(sent().empty());
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "denied");
    EXPECT_EQ(lines[1]["outcome"], "denied");
}

TEST_F(InputToolsTest, FailedKeyDownStopsBeforeKeyUp)
{
    driver->fail_cdp("Input.dispatchKeyEvent", "Input.dispatchKeyEvent failed");
    ToolResult result = call(root(), "press_key", json{{"tab", tab}, {"key", "Escape"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_NE(text_of(result).find("Input.dispatchKeyEvent failed"), std::string::npos) << text_of(result);
    // The failed key down counts as sent; a second entry would be the key up.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(InputToolsTest, TypeTextFocusesInsertsAndCountsCharacters)
{
    // The whole name goes into the result; the question shows it cleaned.
    ElementRef field{.backend_node_id = 42, .role = "textbox", .name = "Search\nthe \"site\""};
    McpService service = with_refs({{"e42", field}});
    driver->answer_approvals(true);

    // "żółw" is four characters but seven bytes in UTF-8, so the 4 shows that characters are
    // counted.
    ToolResult plain = call(service, "type_text", json{{"tab", tab}, {"ref", "e42"}, {"text", "żółw"}});
    EXPECT_FALSE(plain.is_error);
    EXPECT_EQ(text_of(plain), "typed 4 characters into textbox \"Search\nthe \"site\"\"");
    EXPECT_EQ(sent(), (std::vector<SentCommand>{{"DOM.focus", json{{"backendNodeId", 42}}},
                                                {"Input.insertText", json{{"text", "żółw"}}}}));
    EXPECT_TRUE(driver->approval_requests().empty());
    // The typed text never reaches the audit log; only its length does.
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compared as text, which also fixes the order of the members. `submit` is logged as false
    // although the call left it out.
    EXPECT_EQ(lines[0]["args"].dump(), R"({"tab":1,"ref":"e42","text":"<redacted: 4 chars>","submit":false})");

    std::size_t sent_before = sent().size();
    ToolResult submitted =
        call(service, "type_text", json{{"tab", tab}, {"ref", "e42"}, {"text", ""}, {"submit", true}});
    EXPECT_FALSE(submitted.is_error);
    EXPECT_EQ(text_of(submitted), "typed 0 characters into textbox \"Search\nthe \"site\"\" and pressed Enter");
    EXPECT_EQ(sent_after(sent_before), (std::vector<SentCommand>{
                                           {"DOM.focus", json{{"backendNodeId", 42}}},
                                           {"Input.insertText", json{{"text", ""}}},
                                           {"Input.dispatchKeyEvent", key_event("keyDown", "Enter", 0, 13, "\r")},
                                           {"Input.dispatchKeyEvent", key_event("keyUp", "Enter", 0, 13)},
                                       }));
    auto requests = driver->approval_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, ApprovalKind::SubmitForm);
    // The line break in the name becomes a space here, while the inner quotes stay; the result
    // text above keeps the break.
    EXPECT_EQ(requests[0].summary, "Fill textbox \"Search the \"site\"\" and submit on https://example.com");
}

TEST_F(InputToolsTest, TypeTextKeepsInsertedTextWhenEnterFails)
{
    ElementRef field{.backend_node_id = 3, .role = "textbox", .name = "Q"};
    McpService service = with_refs({{"e3", field}});
    driver->answer_approvals(true);
    // Only the key event fails, after the text is already in the field. The tool does not take the
    // text back; it reports the error.
    driver->fail_cdp("Input.dispatchKeyEvent", "Input.dispatchKeyEvent failed");
    ToolResult result = call(service, "type_text", json{{"tab", tab}, {"ref", "e3"}, {"text", "a"}, {"submit", true}});
    EXPECT_TRUE(result.is_error);
    // The approval stands first in this joint list, before anything touches the page. A single key
    // event shows that the key up was not tried.
    EXPECT_EQ(actions(), (std::vector<std::string>{"request_approval", "DOM.focus", "Input.insertText",
                                                   "Input.dispatchKeyEvent"}));
}

TEST_F(InputToolsTest, UnknownRefFailsBeforeAnyCommand)
{
    McpService service = with_refs({{"e1", ElementRef{.backend_node_id = 1, .role = "textbox", .name = "A"}}});
    // `submit` is set so that a question would be asked if the reference were not looked up first.
    // In select_option the lookup likewise precedes DOM.resolveNode, for which no answer is set
    // here.
    ToolResult typed = call(service, "type_text", json{{"tab", tab}, {"ref", "e2"}, {"text", "x"}, {"submit", true}});
    ToolResult picked = call(service, "select_option", json{{"tab", tab}, {"ref", "e2"}, {"value", "x"}});
    EXPECT_EQ(text_of(typed), "unknown element ref \"e2\" for tab 1; call snapshot first");
    EXPECT_EQ(text_of(picked), "unknown element ref \"e2\" for tab 1; call snapshot first");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(driver->approval_requests().empty());
}

class SelectOptionTest : public InputToolsTest {
protected:
    // The base constructor has made the driver and the tab before the member `service` is built
    // from root(), and only then does this body fill its table; that order has to hold.
    SelectOptionTest()
    {
        service.set_element_refs(tab, {{"e7", ElementRef{.backend_node_id = 7, .role = "combobox", .name = "Size"}}});
        driver->answer_cdp("DOM.resolveNode", R"({"object":{"type":"object","objectId":"obj-7"}})");
    }

    // Adds the tab and reference that the cases share, so a case lists just `value` and `label`.
    ToolResult pick(json arguments)
    {
        arguments["tab"] = tab;
        arguments["ref"] = "e7";
        return call(service, "select_option", std::move(arguments));
    }

    McpService service = root();
};

TEST_F(SelectOptionTest, PassesTheWantedTextAsAnArgument)
{
    // The page function does not run here: the driver answers the same option whatever was wanted.
    // The test therefore checks what is sent, and that the result names the label the page
    // returned, not the wanted text.
    driver->answer_cdp("Runtime.callFunctionOn",
                       R"({"result":{"type":"object","value":{"value":"m","label":"Mé \"x\""}}})");
    struct Case {
        json arguments;
        json passed;
    };
    // The first argument is the wanted text exactly as given, spaces included; the second tells
    // the page function whether to compare labels. CDP wraps each one in an object with a `value`
    // member.
    const Case cases[] = {
        {.arguments = {{"value", "m"}}, .passed = json::array({{{"value", "m"}}, {{"value", false}}})},
        {.arguments = {{"label", " Medium "}}, .passed = json::array({{{"value", " Medium "}}, {{"value", true}}})},
        // An empty value is given, and picks an option whose value is empty.
        {.arguments = {{"value", ""}}, .passed = json::array({{{"value", ""}}, {{"value", false}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        std::size_t sent_before = sent().size();
        ToolResult result = pick(c.arguments);
        EXPECT_FALSE(result.is_error);
        // The label is written as JSON, so its quotes are escaped and é stays as it is; the
        // element name is put between plain quotes.
        EXPECT_EQ(text_of(result), R"(selected "Mé \"x\"" in combobox "Size")");
        auto commands = sent_after(sent_before);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0], (SentCommand{"DOM.resolveNode", json{{"backendNodeId", 7}}}));
        EXPECT_EQ(commands[1].method, "Runtime.callFunctionOn");
        EXPECT_EQ(commands[1].params["objectId"], "obj-7");
        EXPECT_EQ(commands[1].params["arguments"], c.passed);
    }
}

TEST_F(SelectOptionTest, Failures)
{
    struct Case {
        const char* name;
        json arguments;
        const char* resolved;
        const char* answer;
        const char* text;
    };
    // With neither or both given, has_value() is the same on both sides and the call ends before
    // any command. An object without objectId means the node is gone. When the page reports an
    // error without a list, the message still ends in "options: ". The last case pins value before
    // label, which parsed JSON would sort the other way round.
    const Case cases[] = {
        {.name = "neither",
         .arguments = json::object(),
         .resolved = nullptr,
         .answer = nullptr,
         .text = "pass exactly one of value or label"},
        {.name = "both",
         .arguments = {{"value", "a"}, {"label", "A"}},
         .resolved = nullptr,
         .answer = nullptr,
         .text = "pass exactly one of value or label"},
        {.name = "node gone",
         .arguments = {{"value", "a"}},
         .resolved = R"({"object":{"type":"undefined"}})",
         .answer = nullptr,
         .text = "the element is no longer in the page"},
        {.name = "not a select",
         .arguments = {{"value", "a"}},
         .resolved = nullptr,
         .answer = R"({"result":{"type":"object","value":{"error":"the element is not a <select>"}}})",
         .text = "the element is not a <select>; options: "},
        {.name = "no match lists value before label",
         .arguments = {{"label", "XL"}},
         .resolved = nullptr,
         .answer = R"({"result":{"type":"object","value":{"error":"no option matches",
                      "options":[{"value":"s","label":"Small"},{"value":"","label":"—"}]}}})",
         .text = R"(no option matches; options: [{"value":"s","label":"Small"},{"value":"","label":"—"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers last across cases, so both are set anew each time. A null `resolved` stands for
        // an element that resolves, a null `answer` for a script the case does not reach.
        driver->answer_cdp("DOM.resolveNode",
                           c.resolved != nullptr ? c.resolved : R"({"object":{"type":"object","objectId":"obj-7"}})");
        driver->answer_cdp("Runtime.callFunctionOn", c.answer != nullptr ? c.answer : "{}");
        ToolResult result = pick(c.arguments);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result), c.text);
    }
}

TEST_F(InputToolsTest, ScrollAnswersThePositionInItsOwnOrder)
{
    driver->answer_cdp("Runtime.evaluate", R"({"result":{"type":"object","value":{"y":0,"height":2400}}})");
    ToolResult result = call(root(), "scroll", json{{"tab", tab}, {"dy", -250}});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(text_of(result), R"(scrolled; position {"y":0,"height":2400})");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    // The offset is written into the script as a decimal number; the script scrolls first and then
    // reads the position, rounded because scrollY can be fractional.
    EXPECT_EQ(commands[0].params["expression"], "(window.scrollBy(0, -250), {y: Math.round(window.scrollY), height: "
                                                "document.documentElement.scrollHeight})");

    // A script that throws comes back as a successful command carrying exceptionDetails; the tool
    // has to turn it into an error.
    driver->answer_cdp("Runtime.evaluate", R"({"exceptionDetails":{"text":"Uncaught"}})");
    ToolResult failed = call(root(), "scroll", json{{"tab", tab}, {"dy", 0}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(text_of(failed), "page script failed: Uncaught");
}

TEST_F(InputToolsTest, TabGateComesFirst)
{
    // Tab 99 was never added. The reference e1 is unknown too, and Enter would need approval, so
    // getting just the tab error shows that the tab is checked before either.
    const json calls[] = {
        {{"tool", "press_key"}, {"args", {{"tab", 99}, {"key", "Enter"}}}},
        {{"tool", "type_text"}, {"args", {{"tab", 99}, {"ref", "e1"}, {"text", "x"}}}},
        {{"tool", "select_option"}, {"args", {{"tab", 99}, {"ref", "e1"}, {"value", "x"}}}},
        {{"tool", "scroll"}, {"args", {{"tab", 99}, {"dy", 10}}}},
    };
    for (const json& c : calls) {
        SCOPED_TRACE(c.dump());
        ToolResult result = call(root(), c["tool"].get<std::string>(), c["args"]);
        EXPECT_EQ(text_of(result), "tab 99 not found");
    }
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tavelin::mcp
