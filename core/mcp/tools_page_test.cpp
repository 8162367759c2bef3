/*
 * Runs `evaluate` and the `read_page`, `screenshot` and `wait_for` tools against a fake browser
 * driver. A test adds a tab and sets the answer of a DevTools method, then calls through a service
 * from `root()` and compares the reply text. Most tests also look at the commands that reached the
 * driver, which shows whether a check stopped a tool before it touched the page. No page script
 * runs here, so expressions are compared as strings. Answers must be set before the call that
 * needs them, and marks about credentials belong on the same service instance that is then called.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/mcp/tool_test_fixture.h"

namespace tavelin::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_fixture::SentCommand;
using test_fixture::text_of;

class PageToolsTest : public test_fixture::ToolTest {};

// Repeats the constant of tools_page.cpp, which sits in an unnamed namespace there and can't be
// reached from here. The two must be changed together.
constexpr std::string_view read_page_expression =
    "({title: document.title, url: location.href, text: document.body ? document.body.innerText : ''})";

// The words "taking a screenshot" are what `screenshot` hands to the guard; a selector wait gets
// the same sentence with its own phrase in that place.
const std::string guard_refusal_screenshot =
    "This page holds credentials tavelin filled, so taking a screenshot is off. Submit the sign-in form or "
    "navigate away first.";

// The answer of "Runtime.evaluate" for a page value.
std::string evaluated(const json& value)
{
    // The type stays "object" even when the value is a string, because `evaluate` looks only at
    // `/result/value`.
    return json{{"result", {{"type", "object"}, {"value", value}}}}.dump();
}

// Calls `evaluate` directly, without a tool around it, so that the raw value or failure can be
// compared.
TEST_F(PageToolsTest, EvaluateAwaitsTheValueAndReadsExceptions)
{
    // A null `failure` marks a case that must succeed; only then is `value` compared.
    struct Case {
        const char* name;
        const char* answer;
        json value;           // when it succeeds
        const char* failure;  // else
    };
    // An exception's description wins over its text, and the choice is made by presence, not by
    // type. A description of 5 is therefore taken, found to be no string, and ends as "script
    // error" although the text "Uncaught" was there. A missing value is no failure: it gives JSON
    // null.
    const Case cases[] = {
        {"a value", R"({"result":{"type":"number","value":42}})", json(42), nullptr},
        {"undefined", R"({"result":{"type":"undefined"}})", json(nullptr), nullptr},
        {"no result", R"({})", json(nullptr), nullptr},
        {"thrown error",
         R"({"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"description":"TypeError: x is not a function"}}})",
         {},
         "page script failed: TypeError: x is not a function"},
        {"only a text",
         R"j({"exceptionDetails":{"text":"Uncaught (in promise)"}})j",
         {},
         "page script failed: Uncaught (in promise)"},
        {"a description that is no text",
         R"({"exceptionDetails":{"text":"Uncaught","exception":{"description":5}}})",
         {},
         "page script failed: script error"},
        {"nothing said", R"({"exceptionDetails":{}})", {}, "page script failed: script error"},
        {"details that are no object", R"({"exceptionDetails":true})", {}, "page script failed: script error"},
    };
    types::TabId tab = driver->add_tab("https://example.com/");
    McpService service = root();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->answer_cdp("Runtime.evaluate", c.answer);
        auto value = await(service.evaluate(tab, "Promise.resolve(42)"));
        if (c.failure) {
            // Ends the test here if a value came back, since the next line may read the error only
            // when there is one.
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), Failure::Error(c.failure));
        } else {
            ASSERT_TRUE(value) << value.error().text;
            EXPECT_EQ(*value, c.value);
        }
    }
    // The answers are canned, so waiting for the promise shows only in the parameters sent. The
    // expression must arrive unchanged.
    EXPECT_EQ(sent().at(0), (SentCommand{"Runtime.evaluate", json{{"expression", "Promise.resolve(42)"},
                                                                  {"returnByValue", true},
                                                                  {"awaitPromise", true}}}));
    // Here the DevTools command itself fails rather than the script. `evaluate` passes such a
    // failure on as it is, and `wait_for` relies on the "cdp error: " prefix to recognise a
    // navigation.
    driver->fail_cdp("Runtime.evaluate", "Execution context was destroyed.");
    EXPECT_EQ(await(service.evaluate(tab, "1")).error(), Failure::Error("cdp error: Execution context was destroyed."));
}

TEST_F(PageToolsTest, ReadPageCutsTheTextByCharacters)
{
    struct Case {
        const char* name;
        json page;
        // Without a value the argument is left out of the call, so the default of 20000 applies.
        std::optional<std::uint64_t> max_chars;
        std::string answer;
    };
    // The text has 13 characters but takes 18 bytes in UTF-8: two letters take 2 bytes each and
    // the last character 4. Counting bytes would give other results in the cases below.
    const json page = {
        {"title", "Caf\u00e9"}, {"url", "https://example.com/"}, {"text", "h\u00e9llo w\u00f6rld \U0001F600"}};
    const Case cases[] = {
        {"whole text", page, std::nullopt,
         "Title: Caf\u00e9\nURL: https://example.com/\n\nh\u00e9llo w\u00f6rld \U0001F600"},
        {"exactly the limit", page, 13,
         "Title: Caf\u00e9\nURL: https://example.com/\n\nh\u00e9llo w\u00f6rld \U0001F600"},
        {"cut inside multi-byte text", page, 2,
         "Title: Caf\u00e9\nURL: https://example.com/\n\nh\u00e9\n[truncated: 11 more characters]"},
        {"cut before the last character", page, 12,
         "Title: Caf\u00e9\nURL: https://example.com/\n\nh\u00e9llo w\u00f6rld \n[truncated: 1 more characters]"},
        {"nothing kept", page, 0, "Title: Caf\u00e9\nURL: https://example.com/\n\n\n[truncated: 13 more characters]"},
        {"no body", {{"title", "T"}, {"url", "about:blank"}, {"text", ""}}, 0, "Title: T\nURL: about:blank\n\n"},
        {"values that are no text",
         {{"title", 1}, {"url", nullptr}, {"text", json::array()}},
         std::nullopt,
         "Title: \nURL: \n\n"},
        {"no object", json("text"), std::nullopt, "Title: \nURL: \n\n"},
        {"over the default",
         {{"title", ""}, {"url", ""}, {"text", std::string(20001, 'x')}},
         std::nullopt,
         "Title: \nURL: \n\n" + std::string(20000, 'x') + "\n[truncated: 1 more characters]"},
    };
    types::TabId tab = driver->add_tab("https://example.com/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->answer_cdp("Runtime.evaluate", evaluated(c.page));
        json arguments = {{"tab", tab}};
        if (c.max_chars)
            arguments["max_chars"] = *c.max_chars;
        ToolResult result = call(root(), "read_page", arguments);
        EXPECT_FALSE(result.is_error);
        EXPECT_EQ(text_of(result), c.answer);
    }
    EXPECT_EQ(sent().at(0).params["expression"], read_page_expression);
    // Pins the length of the copy above, so an edit that changes its length fails here too.
    EXPECT_EQ(read_page_expression.size(), 97u);
}

// Both refusals must come before any command reaches the page, which the empty list of sent
// commands proves.
TEST_F(PageToolsTest, ReadPageChecksTheTabBeforeReading)
{
    Policy policy;
    policy.allowlist = {"example.com"};
    types::TabId blocked = driver->add_tab("https://blocked.test/");
    // Belongs to another session than the service below, which is bound to "agent-1".
    types::TabId others = driver->add_tab("https://example.com/", "", "agent-2");
    McpService service = root(policy).with_session("agent-1");
    EXPECT_EQ(text_of(call(service, "read_page", json{{"tab", blocked}})),
              "https://blocked.test is not in tavelin's allowlist for agents; the user can add it in tavelin's "
              "settings");
    // A tab of another session gets the same wording as a tab that does not exist, so the reply
    // does not tell the two apart.
    EXPECT_EQ(text_of(call(service, "read_page", json{{"tab", others}})), "tab 2 not found");
    EXPECT_TRUE(sent().empty());

    // The same service now accepts the same tab: the address is looked at on each call, not
    // remembered from the refusal.
    driver->set_url(blocked, "https://example.com/");
    driver->answer_cdp("Runtime.evaluate", R"({"exceptionDetails":{"text":"Uncaught"}})");
    ToolResult thrown = call(service, "read_page", json{{"tab", blocked}});
    EXPECT_TRUE(thrown.is_error);
    EXPECT_EQ(text_of(thrown), "page script failed: Uncaught");
}

TEST_F(PageToolsTest, ScreenshotReturnsThePngAsDevToolsSentIt)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Page.captureScreenshot", R"({"data":"iVBORw0KGgo="})");
    ToolResult result = call(root(), "screenshot", json{{"tab", tab}});
    EXPECT_FALSE(result.is_error);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0].kind, ContentItem::Kind::image);
    EXPECT_EQ(result.content[0].data_base64, "iVBORw0KGgo=");
    EXPECT_EQ(result.content[0].mime_type, "image/png");
    // A tab without a sign-in costs the guard no DevTools command.
    EXPECT_EQ(sent(), (std::vector<SentCommand>{{"Page.captureScreenshot", json{{"format", "png"}}}}));

    // The three ways to have no picture: no member, a member that is no string, and an answer that
    // is no object at all.
    for (const char* answer : {R"({})", R"({"data":null})", R"([])"}) {
        SCOPED_TRACE(answer);
        driver->answer_cdp("Page.captureScreenshot", answer);
        ToolResult empty = call(root(), "screenshot", json{{"tab", tab}});
        EXPECT_TRUE(empty.is_error);
        EXPECT_EQ(text_of(empty), "screenshot returned no data");
    }
}

TEST_F(PageToolsTest, ATabWithFilledCredentialsIsNotCaptured)
{
    types::TabId tab = driver->add_tab("https://example.com/login");
    // With a picture ready, only the guard can be the reason for the refusal.
    driver->answer_cdp("Page.captureScreenshot", R"({"data":"iVBORw0KGgo="})");
    McpService service = root();
    // The mark is made on this instance, so the call below has to use it and not a new `root()`.
    service.remember_filled(tab, 31);

    ToolResult result = call(service, "screenshot", json{{"tab", tab}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), guard_refusal_screenshot);
    EXPECT_EQ(std::ranges::count(actions(), "Page.captureScreenshot"), 0);
    // A refusal by the guard is logged as "denied", unlike the "error: " outcomes of other
    // failures.
    EXPECT_EQ(audit_lines().at(0)["outcome"], "denied");
}

TEST_F(PageToolsTest, WaitForNeedsExactlyOneOfTextOrSelector)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    // Neither and both are refused by one comparison of presence. An empty string counts as given,
    // so the second case has both.
    for (const json& arguments : {json{{"tab", tab}}, json{{"tab", tab}, {"text", ""}, {"selector", ""}}}) {
        SCOPED_TRACE(arguments.dump());
        ToolResult result = call(root(), "wait_for", arguments);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result), "pass exactly one of text or selector");
    }
    EXPECT_TRUE(sent().empty());
    // The tab is checked first.
    EXPECT_EQ(text_of(call(root(), "wait_for", json{{"tab", 9}})), "tab 9 not found");
}

TEST_F(PageToolsTest, WaitForChecksOnceAndNamesWhatItWaitedFor)
{
    // `key` names the argument under test, so one table serves text and selector waits alike.
    struct Case {
        const char* name;
        const char* key;
        const char* argument;
        const char* answer;  // the answer of Runtime.evaluate; null: it fails
        const char* expression;
        const char* result;
        const char* outcome;  // of the audit line
    };
    // Quotes, backslashes and line breaks must arrive escaped inside the expression, still as one
    // string constant. An answer of 1 is not a match, because only the boolean true counts. Text
    // waits pass a script failure on, while selector waits replace every evaluation failure with a
    // fixed sentence. The time-out repeats the text to the agent, but the audit line has only its
    // length: "line\nbreak" is 4 + 1 + 5 = 10 characters.
    constexpr Case cases[] = {
        {.name = "text found",
         .key = "text",
         .argument = "say \"hi\" \\ now",
         .answer = R"({"result":{"value":true}})",
         .expression = R"(!!(document.body && document.body.innerText.includes("say \"hi\" \\ now")))",
         .result = R"(found text "say \"hi\" \\ now")",
         .outcome = "ok"},
        {.name = "text not found",
         .key = "text",
         .argument = "line\nbreak",
         .answer = R"({"result":{"value":false}})",
         .expression = R"(!!(document.body && document.body.innerText.includes("line\nbreak")))",
         .result = R"(timed out after 0 ms waiting for text "line\nbreak")",
         .outcome = "error: timed out after 0 ms waiting for text <redacted: 10 chars>"},
        {.name = "text with a script failure",
         .key = "text",
         .argument = "x",
         .answer = R"({"exceptionDetails":{"text":"Uncaught"}})",
         .expression = R"(!!(document.body && document.body.innerText.includes("x")))",
         .result = "page script failed: Uncaught",
         .outcome = "error: page script failed: Uncaught"},
        {.name = "selector found",
         .key = "selector",
         .argument = "#go",
         .answer = R"({"result":{"value":true}})",
         .expression = R"(!!document.querySelector("#go"))",
         .result = R"(found selector "#go")",
         .outcome = "ok"},
        {.name = "selector not found",
         .key = "selector",
         .argument = "a[href='x']",
         .answer = R"({"result":{"value":1}})",
         .expression = R"(!!document.querySelector("a[href='x']"))",
         .result = "timed out after 0 ms waiting for the selector",
         .outcome = "error: timed out after 0 ms waiting for the selector"},
        {.name = "selector the page rejects",
         .key = "selector",
         .argument = "",
         .answer =
             R"({"exceptionDetails":{"text":"Uncaught","exception":{"description":"SyntaxError: '' is not a valid selector"}}})",
         .expression = R"(!!document.querySelector(""))",
         .result = "the page could not evaluate the selector",
         .outcome = "error: the page could not evaluate the selector"},
        {.name = "selector with a DevTools failure",
         .key = "selector",
         .argument = "p",
         .answer = nullptr,
         .expression = R"(!!document.querySelector("p"))",
         .result = "the page could not evaluate the selector",
         .outcome = "error: the page could not evaluate the selector"},
    };
    types::TabId tab = driver->add_tab("https://example.com/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver per case keeps the count of sent commands to this case. Its tab is the
        // first one added, as on the driver before, so the id in `tab` still fits.
        driver = std::make_shared<test::FakeBrowserDriver>();
        driver->add_tab("https://example.com/");
        if (c.answer)
            driver->answer_cdp("Runtime.evaluate", c.answer);
        else
            driver->fail_cdp("Runtime.evaluate", "Target closed");
        // A time-out of 0 puts the deadline at the start, yet the page is evaluated once before
        // the deadline is tested. Each case thus ends after exactly one look.
        ToolResult result = call(root(), "wait_for", json{{"tab", tab}, {c.key, c.argument}, {"timeout_ms", 0}});
        EXPECT_EQ(text_of(result), c.result);
        EXPECT_EQ(result.is_error, !std::string_view(c.result).starts_with("found"));
        auto commands = sent();
        // Also shows that the guard sends no command of its own for a selector wait on a tab
        // without a sign-in.
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].params["expression"], c.expression);
        // What the agent waited for never reaches the audit log.
        EXPECT_EQ(audit_lines().back()["args"][c.key],
                  "<redacted: " + std::to_string(base::count_scalar_values(c.argument)) + " chars>");
        EXPECT_EQ(audit_lines().back()["outcome"], c.outcome);
    }
}

TEST_F(PageToolsTest, WaitForPollsUntilThePageShowsTheText)
{
    types::TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Runtime.evaluate", R"({"result":{"value":false}})");
    // The page gets the text once the wait has looked at least twice.
    std::atomic<bool> stop = false;
    // Plays the page from a second thread, since `call` blocks until the wait is over. The limit
    // of 20 s lets the thread end even if the wait never looks twice.
    std::thread page([&] {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            if (std::ranges::count(actions(), "Runtime.evaluate") >= 2) {
                driver->answer_cdp("Runtime.evaluate", R"({"result":{"value":true}})");
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    ToolResult result = call(root(), "wait_for", json{{"tab", tab}, {"text", "ready"}, {"timeout_ms", 20000}});
    // Must come before the join; if the wait ended early, the join would otherwise last until the
    // thread's own limit.
    stop = true;
    page.join();
    EXPECT_EQ(text_of(result), "found text \"ready\"");
    // The answer changes only after two evaluations were counted, so success takes a third.
    EXPECT_GE(std::ranges::count(actions(), "Runtime.evaluate"), 3);
}

TEST_F(PageToolsTest, WaitForGoesOnThroughANavigationAndStopsAtOtherErrors)
{
    struct Case {
        const char* error;
        const char* expected;
    };
    // The navigation messages are matched as parts of the error, so one wrapped in JSON and one
    // with a full stop both count. Other errors end the wait and are passed on for a text wait.
    const Case cases[] = {
        {R"({"code":-32000,"message":"Inspected target navigated or closed"})", "found text \"ready\""},
        {"Execution context was destroyed.", "found text \"ready\""},
        {"Cannot find context with specified id", "found text \"ready\""},
        {"Internal error", "cdp error: Internal error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        types::TabId tab = driver->add_tab("https://example.com/");
        int calls = 0;
        // Only the first evaluation fails, so finding the text proves that the wait looked again.
        // The handler refers to `calls` and `c` of this round and must not be called after it; the
        // next round sets its own.
        driver->answer_cdp_with("Runtime.evaluate", [&](std::string_view) -> types::DriverResult<std::string> {
            if (++calls == 1)
                return tl::unexpected(types::DriverError::cdp(c.error));
            return R"({"result":{"value":true}})";
        });
        ToolResult result = call(root(), "wait_for", json{{"tab", tab}, {"text", "ready"}, {"timeout_ms", 20000}});
        EXPECT_EQ(text_of(result), c.expected);
    }
}

TEST_F(PageToolsTest, ASelectorWaitStopsAtFilledCredentials)
{
    types::TabId tab = driver->add_tab("https://example.com/login");
    // The page would match at once, so a refusal can't be mistaken for a selector that was not
    // found.
    driver->answer_cdp("Runtime.evaluate", R"({"result":{"value":true}})");
    McpService service = root();
    // Marks the document rather than a filled field as in the screenshot test; the guard must
    // refuse on this as well.
    service.remember_sign_in_document(tab, "L1");

    ToolResult selector = call(service, "wait_for", json{{"tab", tab}, {"selector", "#done"}});
    EXPECT_EQ(text_of(selector),
              "This page holds credentials tavelin filled, so waiting for a selector is off. Submit the sign-in "
              "form or navigate away first.");
    // The guard runs ahead of the evaluation in each round of the wait, so the selector never
    // reaches the page.
    EXPECT_EQ(std::ranges::count(actions(), "Runtime.evaluate"), 0);
    // A text wait reads only rendered text and is not held back.
    EXPECT_EQ(text_of(call(service, "wait_for", json{{"tab", tab}, {"text", "Welcome"}})), "found text \"Welcome\"");
}

}  // namespace
}  // namespace tavelin::mcp
