#pragma once
// The fixture of the tool tests against a real headless Chromium: one browser
// for the whole test binary, a loopback fixture server over one folder of
// pages, a root service that borrows the browser, and the tab under test.
// Everything runs on the test's thread; tool calls run to their end on the
// fixture's runtime.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "tests/support/shared_browser.h"
#include "tests/support/temp_dir.h"

namespace tavelin::test {

class ChromiumToolTest : public ::testing::Test {
protected:
    // Serves the pages under tests/support/pages/`pages`; tool calls come from
    // the client named `client`.
    explicit ChromiumToolTest(std::string pages, std::string client)
        : pages_(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages" / std::move(pages)),
          client_(std::move(client))
    {
    }

    void SetUp() override
    {
        std::string failure;
        browser = shared_browser(failure);
        ASSERT_NE(browser, nullptr) << failure;
        auto started = FixtureServer::start(pages_);
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
        auto opened = mcp::AuditLog::open(dir.path() / "mcp-audit.jsonl");
        ASSERT_TRUE(opened);
        audit = std::make_shared<mcp::AuditLog>(std::move(*opened));
        auto created = base::Runtime::create();
        ASSERT_TRUE(created);
        runtime = std::move(*created);
        // The browser outlives every test; the service only borrows it.
        std::shared_ptr<types::BrowserDriver> borrowed(std::shared_ptr<void>(), browser);
        service.emplace(mcp::McpService::create(borrowed, mcp::Policy{}, audit, base::Log(logger, "mcp")));
    }

    void TearDown() override
    {
        if (browser == nullptr)
            return;
        browser->set_approval_handler(nullptr);
        if (tab != 0)
            (void)browser->close_tab(tab);
    }

    // Opens `path` of the fixture server in a new tab, closing the earlier
    // one, and waits until the page has loaded.
    void open(const std::string& path, types::OpenTabOptions options = {})
    {
        if (tab != 0)
            (void)browser->close_tab(tab);
        auto opened = browser->open_tab(server->url(path), options);
        ASSERT_TRUE(opened) << opened.error().display();
        tab = *opened;
        // A new tab shows about:blank, which is already complete, until the page commits.
        wait_for_page(path);
    }

    // Navigates the tab to `path` of the fixture server and waits until the
    // page has loaded.
    void load(const std::string& path)
    {
        nlohmann::json params = {{"url", server->url(path)}};
        auto navigated = browser->cdp(tab, "Page.navigate", params.dump());
        ASSERT_TRUE(navigated) << navigated.error().display();
        // Until the new document commits, the old one still answers.
        wait_for_page(path);
    }

    // Returns the value of `expression` in the page's own world, as the
    // page's scripts or the user would see it; null when it has none or fails.
    nlohmann::json evaluate(const std::string& expression)
    {
        nlohmann::json params = {{"expression", expression}, {"returnByValue", true}};
        auto answer = browser->cdp(tab, "Runtime.evaluate", params.dump());
        if (!answer)
            return nlohmann::json();
        const nlohmann::json parsed = nlohmann::json::parse(*answer);
        return parsed.value(nlohmann::json::json_pointer("/result/value"), nlohmann::json());
    }

    // Returns true once `expression` is true in the page, false after 20 s.
    bool wait_until(const std::string& expression)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (evaluate(expression) == nlohmann::json(true))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Returns the backend node id of the node a main-world expression gives,
    // or 0 (and a test failure) when it gives none. Backend ids survive every
    // DOM.getDocument, which discards the DOM domain's own node ids.
    std::int64_t node(const std::string& expression)
    {
        nlohmann::json params = {{"expression", expression}, {"returnByValue", false}};
        auto answer = browser->cdp(tab, "Runtime.evaluate", params.dump());
        if (!answer) {
            ADD_FAILURE() << expression << ": " << answer.error().display();
            return 0;
        }
        const nlohmann::json object =
            nlohmann::json::parse(*answer).value(nlohmann::json::json_pointer("/result/objectId"), nlohmann::json());
        if (!object.is_string()) {
            ADD_FAILURE() << expression << " gives no node: " << *answer;
            return 0;
        }
        nlohmann::json describe = {{"objectId", object}};
        auto described = browser->cdp(tab, "DOM.describeNode", describe.dump());
        nlohmann::json release = {{"objectId", object}};
        (void)browser->cdp(tab, "Runtime.releaseObject", release.dump());
        if (!described) {
            ADD_FAILURE() << expression << ": " << described.error().display();
            return 0;
        }
        return nlohmann::json::parse(*described)["node"]["backendNodeId"].get<std::int64_t>();
    }

    // The backend node id of the document's first element matching `selector`.
    std::int64_t element(const std::string& selector)
    {
        return node("document.querySelector(" + nlohmann::json(selector).dump() + ")");
    }

    // Calls `tool` on the tab (arguments["tab"] is set here) and returns its result.
    mcp::ToolResult call(const std::string& tool, nlohmann::json arguments = nlohmann::json::object())
    {
        arguments["tab"] = tab;
        auto result = runtime->block_on(
            service->call_tool(mcp::RequestContext{mcp::ClientInfo{client_, "1.0"}}, tool, std::move(arguments)));
        if (!result) {
            ADD_FAILURE() << "refused: " << result.error().message;
            return mcp::ToolResult{};
        }
        return std::move(*result);
    }

    template <class T>
    T await(base::Task<T> task)
    {
        return runtime->block_on(std::move(task));
    }

    static std::string text_of(const mcp::ToolResult& result)
    {
        return result.content.size() == 1 ? result.content[0].text : "<not one item>";
    }

    ChromiumDriver* browser = nullptr;
    std::unique_ptr<FixtureServer> server;
    TempDir dir;
    std::shared_ptr<mcp::AuditLog> audit;
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{});
    std::optional<mcp::McpService> service;
    types::TabId tab = 0;
    // Last, so that it stops before anything its threads use goes away.
    std::unique_ptr<base::Runtime> runtime;

private:
    void wait_for_page(const std::string& path)
    {
        const std::string pathname = path.substr(0, path.find_first_of("?#"));
        ASSERT_TRUE(wait_until("location.pathname === " + nlohmann::json(pathname).dump() +
                               " && document.readyState === 'complete'"))
            << path << " did not load";
    }

    std::filesystem::path pages_;
    std::string client_;
};

}  // namespace tavelin::test
