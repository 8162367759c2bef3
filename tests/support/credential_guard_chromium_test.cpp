// The filled-credential guard's field collector against a real headless
// Chromium: fills are recorded as the sign-in tool records them, and the
// snapshot and screenshot tools show what an agent would see.

#include "core/mcp/credential_guard.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

const std::filesystem::path pages_dir = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages/guard";
constexpr auto deadline = std::chrono::seconds(20);
constexpr std::string_view screenshot_refusal =
    "This page holds credentials tavelin filled, so taking a screenshot is off. Submit the sign-in form or "
    "navigate away first.";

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

class CredentialGuardChromiumTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string failure;
        browser = shared_browser(failure);
        ASSERT_NE(browser, nullptr) << failure;
        auto started = test::FixtureServer::start(pages_dir);
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
        auto opened = AuditLog::open(dir.path() / "mcp-audit.jsonl");
        ASSERT_TRUE(opened);
        auto created = base::Runtime::create();
        ASSERT_TRUE(created);
        runtime = std::move(*created);
        // The browser outlives every test; the service only borrows it.
        std::shared_ptr<types::BrowserDriver> borrowed(std::shared_ptr<void>(), browser);
        service.emplace(McpService::create(borrowed, Policy{}, std::make_shared<AuditLog>(std::move(*opened)),
                                           base::Log(logger, "mcp")));

        types::OpenTabOptions options;
        options.focus = true;
        auto tab_id = browser->open_tab("about:blank", options);
        ASSERT_TRUE(tab_id) << tab_id.error().display();
        tab = *tab_id;
    }

    void TearDown() override
    {
        if (browser != nullptr && tab != 0)
            (void)browser->close_tab(tab);
    }

    // Loads one of the pages and waits until it is complete.
    void load(const std::string& page)
    {
        json params = {{"url", server->url("/" + page)}};
        auto navigated = browser->cdp(tab, "Page.navigate", params.dump());
        ASSERT_TRUE(navigated) << navigated.error().display();
        // Until the new document commits, the old one still answers.
        ASSERT_TRUE(wait_until("location.pathname === '/" + page + "' && document.readyState === 'complete'"));
    }

    // Runs `expression` in the page's own world, as the user's typing or the
    // page's scripts would change it.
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

    // Returns the backend node id of the main document's element matching
    // `selector`, or 0 (failing the test) when there is none.
    std::int64_t backend_id(const std::string& selector)
    {
        auto document = browser->cdp(tab, "DOM.getDocument", "{}");
        EXPECT_TRUE(document) << document.error().display();
        if (!document)
            return 0;
        json query = {{"nodeId", json::parse(*document)["root"]["nodeId"]}, {"selector", selector}};
        auto found = browser->cdp(tab, "DOM.querySelector", query.dump());
        EXPECT_TRUE(found) << selector << ": " << found.error().display();
        if (!found || json::parse(*found)["nodeId"] == 0)
            return 0;
        json describe = {{"nodeId", json::parse(*found)["nodeId"]}};
        auto described = browser->cdp(tab, "DOM.describeNode", describe.dump());
        EXPECT_TRUE(described) << described.error().display();
        return described ? json::parse(*described)["node"]["backendNodeId"].get<std::int64_t>() : 0;
    }

    std::string loader_id()
    {
        auto tree = browser->cdp(tab, "Page.getFrameTree", "{}");
        EXPECT_TRUE(tree) << tree.error().display();
        return tree ? json::parse(*tree)["frameTree"]["frame"]["loaderId"].get<std::string>() : std::string();
    }

    // Records a sign-in on the current page as the sign-in tool does: the
    // inputs it filled, then their form, then the document.
    void record_sign_in(const std::vector<std::string>& filled, const std::string& form)
    {
        for (const std::string& selector : filled)
            service->remember_filled(tab, backend_id(selector));
        service->remember_filled(tab, backend_id(form));
        service->remember_sign_in_document(tab, loader_id());
    }

    CredentialScan scan()
    {
        WorldCache cache;
        return runtime->block_on(scan_credentials(*service, tab, cache));
    }

    ToolResult call(const std::string& tool)
    {
        auto result = runtime->block_on(
            service->call_tool(RequestContext{ClientInfo{"guard-test", "1.0"}}, tool, json{{"tab", tab}}));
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

    static bool is_image(const ToolResult& result)
    {
        return !result.is_error && result.content.size() == 1 &&
               result.content[0].kind == ContentItem::Kind::image && !result.content[0].data_base64.empty();
    }

    // Returns the outline's line of the `role` named `name`, or "" when there is none.
    static std::string line_of(const std::string& outline, const std::string& role, const std::string& name)
    {
        const std::string start = "- " + role + " \"" + name + "\"";
        std::istringstream lines(outline);
        for (std::string line; std::getline(lines, line);)
            if (line.find(start) != std::string::npos)
                return line;
        return {};
    }

    test::ChromiumDriver* browser = nullptr;
    std::unique_ptr<test::FixtureServer> server;
    test::TempDir dir;
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{});
    std::optional<McpService> service;
    TabId tab = 0;
    // Last, so that it stops before anything its threads use goes away.
    std::unique_ptr<base::Runtime> runtime;
};

TEST_F(CredentialGuardChromiumTest, ASignInDocumentHidesEveryTextFieldAndEveryInputOfTheFilledForm)
{
    ASSERT_NO_FATAL_FAILURE(load("signin.html"));
    record_sign_in({"#email", "#password"}, "#login");
    ASSERT_EQ(evaluate("document.getElementById('email').value = 'ada@example.com';"
                       "document.getElementById('password').value = 'hunter2-secret';"
                       "document.getElementById('nickname').value = 'Nick';"
                       "document.getElementById('remember').checked = true;"
                       "document.getElementById('newsletter').checked = true"),
              json(true));

    // The filled inputs in record order, the rest of their form, then the
    // document's other text fields; the unrelated checkbox is not listed.
    EXPECT_EQ(scan(), CredentialScan::Fields({backend_id("#email"), backend_id("#password"), backend_id("#remember"),
                                              backend_id("#token"), backend_id("#nickname")},
                                             true));

    ToolResult result = call("snapshot");
    ASSERT_FALSE(result.is_error) << text_of(result);
    const std::string outline = text_of(result);
    const std::pair<const char*, const char*> hidden[] = {
        {"textbox", "Email"}, {"textbox", "Password"}, {"checkbox", "Remember me"}, {"textbox", "Nickname"}};
    for (const auto& [role, name] : hidden) {
        SCOPED_TRACE(name);
        EXPECT_NE(line_of(outline, role, name).find(" value=<redacted> [ref=e"), std::string::npos) << outline;
    }
    const std::string newsletter = line_of(outline, "checkbox", "Newsletter");
    EXPECT_FALSE(newsletter.empty()) << outline;
    EXPECT_EQ(newsletter.find("<redacted>"), std::string::npos) << outline;
    for (const char* value : {"ada@example.com", "hunter2", "Nick\""})
        EXPECT_EQ(outline.find(value), std::string::npos) << value << " in\n" << outline;
}

TEST_F(CredentialGuardChromiumTest, AFilledInputStillInThePageRefusesAScreenshotEvenWhenCleared)
{
    ASSERT_NO_FATAL_FAILURE(load("signin.html"));
    // Only the input is recorded, so nothing but its presence can hold.
    service->remember_filled(tab, backend_id("#password"));
    ASSERT_EQ(evaluate("document.getElementById('password').value"), json(""));

    ToolResult refused = call("screenshot");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(text_of(refused), screenshot_refusal);

    // Taken out of the page, it can show nothing.
    evaluate("document.getElementById('password').remove()");
    ToolResult taken = call("screenshot");
    EXPECT_TRUE(is_image(taken)) << text_of(taken);
}

TEST_F(CredentialGuardChromiumTest, ScreenshotsWorkAgainOnAPageWithoutPasswordInputs)
{
    ASSERT_NO_FATAL_FAILURE(load("signin.html"));
    record_sign_in({"#email", "#password"}, "#login");
    evaluate("document.getElementById('password').value = 'hunter2-secret'");
    EXPECT_EQ(text_of(call("screenshot")), screenshot_refusal);

    // DevTools reports the recorded nodes gone, and the new document is no
    // sign-in document, so its filled text field is not listed.
    ASSERT_NO_FATAL_FAILURE(load("plain.html"));
    EXPECT_EQ(scan(), CredentialScan::Fields({}, false));
    ToolResult taken = call("screenshot");
    EXPECT_TRUE(is_image(taken)) << text_of(taken);
}

TEST_F(CredentialGuardChromiumTest, APasswordTheUserTypesOnALaterPageIsHidden)
{
    ASSERT_NO_FATAL_FAILURE(load("signin.html"));
    record_sign_in({"#email", "#password"}, "#login");
    ASSERT_NO_FATAL_FAILURE(load("account.html"));
    ToolResult empty = call("screenshot");
    EXPECT_TRUE(is_image(empty)) << text_of(empty) << " " << empty.content.size();

    evaluate("document.getElementById('new-password').value = 'typed-by-user'");
    EXPECT_EQ(scan(), CredentialScan::Fields({backend_id("#new-password")}, true));
    ToolResult refused = call("screenshot");
    EXPECT_EQ(text_of(refused), screenshot_refusal);
    ToolResult outline = call("snapshot");
    ASSERT_FALSE(outline.is_error) << text_of(outline);
    EXPECT_NE(line_of(text_of(outline), "textbox", "New password").find(" value=<redacted>"), std::string::npos)
        << text_of(outline);
}

TEST_F(CredentialGuardChromiumTest, InputsInFramesAndShadowTreesAreNotSearched)
{
    ASSERT_NO_FATAL_FAILURE(load("later.html"));
    ASSERT_TRUE(wait_until("document.getElementById('frame').contentDocument?.readyState === 'complete'"));
    ASSERT_EQ(evaluate("document.getElementById('host').shadowRoot.getElementById('shadowed').value"),
              json("shadow-secret"));
    service->remember_sign_in_document(tab, loader_id());

    // The document's own search field is found; the framed and shadowed
    // password inputs, both filled, are not.
    EXPECT_EQ(scan(), CredentialScan::Fields({backend_id("#search")}, true));
    evaluate("document.getElementById('search').value = ''");
    EXPECT_EQ(scan(), CredentialScan::Fields({backend_id("#search")}, false));
}

}  // namespace
}  // namespace tavelin::mcp
