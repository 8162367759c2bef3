// The input tools against a real headless Chromium and a loopback page.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/audit.h"
#include "core/mcp/service.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using types::TabId;

const std::filesystem::path pages_dir = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages/input";
constexpr auto deadline = std::chrono::seconds(20);

// One browser for the whole binary: starting one costs far more than a test.
test::ChromiumDriver* shared_browser(std::string& failure)
{
    static std::string error;
    static std::unique_ptr<test::ChromiumDriver> driver = [] {
        auto launched = test::ChromiumDriver::launch();
        if (!launched) {
            error = launched.error().message;
            return std::unique_ptr<test::ChromiumDriver>();
        }
        return std::move(*launched);
    }();
    failure = error;
    return driver.get();
}

class InputToolsChromiumTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string failure;
        browser = shared_browser(failure);
        ASSERT_NE(browser, nullptr) << failure;
        browser->answer_approvals(true);
        auto started = test::FixtureServer::start(pages_dir);
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
        auto opened = AuditLog::open(dir.path() / "mcp-audit.jsonl");
        ASSERT_TRUE(opened);
        audit = std::make_shared<AuditLog>(std::move(*opened));
        auto created = base::Runtime::create();
        ASSERT_TRUE(created);
        runtime = std::move(*created);
        // The browser outlives every test; the service only borrows it.
        std::shared_ptr<types::BrowserDriver> borrowed(std::shared_ptr<void>(), browser);
        service.emplace(McpService::create(borrowed, Policy{}, audit, base::Log(logger, "mcp")));

        auto tab_id = browser->open_tab(server->url("/form.html"), types::OpenTabOptions{});
        ASSERT_TRUE(tab_id) << tab_id.error().display();
        tab = *tab_id;
        // A new tab shows about:blank, which is already complete, until the page commits.
        ASSERT_TRUE(wait_until("location.pathname === '/form.html' && document.readyState === 'complete'"));
    }

    void TearDown() override
    {
        if (browser != nullptr && tab != 0)
            (void)browser->close_tab(tab);
    }

    json evaluate(const std::string& expression)
    {
        json params = {{"expression", expression}, {"returnByValue", true}};
        auto answer = browser->cdp(tab, "Runtime.evaluate", params.dump());
        if (!answer)
            return json();
        json parsed = json::parse(*answer);
        return parsed.contains("result") && parsed["result"].contains("value") ? parsed["result"]["value"] : json();
    }

    bool wait_until(const std::string& expression)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (evaluate(expression) == json(true))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Puts `selector`'s element into the tab's references as `ref`, as a
    // snapshot would: by its backend node id, read from the page object the
    // selector finds. No DOM-domain node id is involved, since every
    // DOM.getDocument and every new document discards those.
    void name_element(const std::string& ref, const std::string& selector, std::string role, std::string name)
    {
        json query = {{"expression", "document.querySelector(" + json(selector).dump() + ")"}};
        auto found = browser->cdp(tab, "Runtime.evaluate", query.dump());
        ASSERT_TRUE(found) << found.error().display();
        json object = json::parse(*found).value("/result/objectId"_json_pointer, json());
        ASSERT_TRUE(object.is_string()) << selector << " matches nothing: " << *found;
        json describe = {{"objectId", object}};
        auto described = browser->cdp(tab, "DOM.describeNode", describe.dump());
        json release = {{"objectId", object}};
        (void)browser->cdp(tab, "Runtime.releaseObject", release.dump());
        ASSERT_TRUE(described) << described.error().display();
        refs[ref] = ElementRef{.backend_node_id = json::parse(*described)["node"]["backendNodeId"].get<std::int64_t>(),
                               .role = std::move(role),
                               .name = std::move(name)};
        service->set_element_refs(tab, refs);
    }

    ToolResult call(const std::string& tool, json arguments)
    {
        arguments["tab"] = tab;
        auto result = runtime->block_on(
            service->call_tool(RequestContext{ClientInfo{"input-test", "1.0"}}, tool, std::move(arguments)));
        if (!result) {
            ADD_FAILURE() << "refused: " << result.error().message;
            return ToolResult{};
        }
        return std::move(*result);
    }

    static std::string text_of(const ToolResult& result)
    {
        return result.content.size() == 1 ? result.content[0].text : "<not one item>";
    }

    test::ChromiumDriver* browser = nullptr;
    std::unique_ptr<test::FixtureServer> server;
    test::TempDir dir;
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{});
    std::optional<McpService> service;
    std::map<std::string, ElementRef> refs;
    TabId tab = 0;
    // Last, so that it stops before anything its threads use goes away.
    std::unique_ptr<base::Runtime> runtime;
};

TEST_F(InputToolsChromiumTest, TypeTextInsertsAtTheCaretAndCountsCodePoints)
{
    name_element("e1", "#name", "textbox", "Name");
    ToolResult result = call("type_text", json{{"ref", "e1"}, {"text", "ü😀"}});
    EXPECT_FALSE(result.is_error) << text_of(result);
    EXPECT_EQ(text_of(result), "typed 2 characters into textbox \"Name\"");
    EXPECT_EQ(evaluate("document.getElementById('name').value"), json("aü😀c"));
}

TEST_F(InputToolsChromiumTest, PressKeyChecksTheKeyAndModifiers)
{
    ToolResult lower = call("press_key", json{{"key", "enter"}});
    EXPECT_TRUE(lower.is_error);
    EXPECT_EQ(text_of(lower),
              "unsupported key \"enter\"; use Enter, Tab, Escape, Backspace, ArrowUp, ArrowDown, ArrowLeft or "
              "ArrowRight");
    ToolResult unknown = call("press_key", json{{"key", "Enter"}, {"modifiers", {"hyper"}}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_EQ(text_of(unknown), "unknown modifier \"hyper\"; use Alt, Control, Meta or Shift");
    EXPECT_EQ(evaluate("window.keys.length"), json(0));

    ToolResult pressed = call("press_key", json{{"key", "Enter"}, {"modifiers", {"cmd"}}});
    EXPECT_FALSE(pressed.is_error) << text_of(pressed);
    EXPECT_EQ(text_of(pressed), "pressed Enter");
    ASSERT_TRUE(wait_until("window.keys.length === 1"));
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
    EXPECT_EQ(evaluate("window.events"), (json{"input m", "change m", "input s", "change s"}));
    EXPECT_EQ(evaluate("document.activeElement.id"), json("size"));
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
    std::string listed;
    for (int i = 0; i < 50; ++i)
        listed += std::string(i == 0 ? "" : ",") + R"({"value":"v)" + std::to_string(i) + R"(","label":"Option )" +
                  std::to_string(i) + "\"}";
    EXPECT_EQ(text_of(many), "no option matches; options: [" + listed + "]");
}

TEST_F(InputToolsChromiumTest, ScrollAnswersThePosition)
{
    json height = evaluate("document.documentElement.scrollHeight");
    ToolResult down = call("scroll", json{{"dy", 300}});
    EXPECT_EQ(text_of(down), "scrolled; position {\"y\":300,\"height\":" + height.dump() + "}");
    ToolResult none = call("scroll", json{{"dy", 0}});
    EXPECT_EQ(text_of(none), "scrolled; position {\"y\":300,\"height\":" + height.dump() + "}");
    ToolResult up = call("scroll", json{{"dy", -1000}});
    EXPECT_EQ(text_of(up), "scrolled; position {\"y\":0,\"height\":" + height.dump() + "}");
}

}  // namespace
}  // namespace tavelin::mcp
