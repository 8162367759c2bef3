// The snapshot tool against a real headless Chromium and a loopback page.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/audit.h"
#include "core/mcp/service.h"
#include "core/mcp/tool_test_fixture.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using test_fixture::text_of;

std::string golden_text(std::string_view name)
{
    std::ifstream in(std::string(TAVELIN_SOURCE_DIR) + "/core/mcp/testdata/ax/" + std::string(name));
    if (!in) {
        ADD_FAILURE() << "missing golden file " << name;
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns `outline` with each reference renamed for the order in which it
// first appears ("[ref=#1]", "[ref=#2]", ...). The browser hands out backend
// node ids as nodes are first asked for, and whether its own scan of the
// page's form (after the load) or the first accessibility tree comes first
// depends on timing, so the numbers differ from run to run; which lines
// carry a reference, and which carry the same one, does not.
std::string with_refs_in_order(const std::string& outline)
{
    constexpr std::string_view opening = "[ref=";
    std::map<std::string, std::size_t> order;
    std::string renamed;
    std::size_t from = 0;
    for (std::size_t at = outline.find(opening); at != std::string::npos; at = outline.find(opening, from)) {
        std::size_t begin = at + opening.size();
        std::size_t end = outline.find(']', begin);
        if (end == std::string::npos)
            break;
        auto [entry, added] = order.emplace(outline.substr(begin, end - begin), order.size() + 1);
        renamed += outline.substr(from, begin - from) + "#" + std::to_string(entry->second);
        from = end;
    }
    return renamed + outline.substr(from);
}

// The outline of a real page in headless Chromium, against a golden file: a
// change in what the browser reports or in how it is rendered shows here.
TEST(SnapshotInChromium, MatchesTheGoldenOutlineOfTheSamplePage)
{
    auto launched = test::ChromiumDriver::launch();
    ASSERT_TRUE(launched) << "cannot start the browser: " << launched.error().message;
    std::shared_ptr<test::ChromiumDriver> browser = std::move(*launched);
    auto started = test::FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
    ASSERT_TRUE(started) << started.error().message;
    auto server = std::move(*started);

    test::TempDir dir;
    auto opened = AuditLog::open(dir.path() / "mcp-audit.jsonl");
    ASSERT_TRUE(opened);
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{});
    auto runtime = base::Runtime::create();
    ASSERT_TRUE(runtime);
    McpService service =
        McpService::create(browser, Policy{}, std::make_shared<AuditLog>(std::move(*opened)), base::Log(logger, "mcp"));

    auto tab = browser->open_tab(server->url("/sample.html"), types::OpenTabOptions{});
    ASSERT_TRUE(tab) << tab.error().display();
    bool loaded = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !loaded && std::chrono::steady_clock::now() < end;) {
        for (const types::TabInfo& info : browser->list_tabs())
            loaded = loaded || (info.id == *tab && !info.loading && info.title == "Sample form");
        if (!loaded)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(loaded);

    auto result = (*runtime)->block_on(service.call_tool(test_fixture::client(), "snapshot", json{{"tab", *tab}}));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->is_error) << text_of(*result);
    std::string outline = text_of(*result);
    EXPECT_EQ(with_refs_in_order(outline), with_refs_in_order(golden_text("sample.outline"))) << outline;
    // Every reference shown is in the tab's table under the name shown.
    for (std::size_t at = outline.find("[ref="); at != std::string::npos; at = outline.find("[ref=", at + 1)) {
        std::string ref = outline.substr(at + 5, outline.find(']', at) - at - 5);
        EXPECT_TRUE(service.element_ref(*tab, ref)) << ref;
    }
    // And the references of the page's controls stand for those elements.
    struct Control {
        std::string line;  // the line's text after its indent, up to the reference
        std::string id;    // the element's id attribute in the page
    };
    const Control controls[] = {
        {"- form [ref=", "signup"},
        {"- textbox \"Name\" [ref=", "name"},
        {"- textbox \"Password\" [ref=", "password"},
        {"- combobox \"Colour\" value=\"Red\" [ref=", "colour"},
        {"- checkbox \"I agree\" [ref=", "terms"},
        {"- button \"Sign up\" [ref=", "submit"},
        {"- button \"0\" [ref=", "counter"},
    };
    for (const Control& control : controls) {
        SCOPED_TRACE(control.id);
        std::size_t at = outline.find(control.line);
        ASSERT_NE(at, std::string::npos);
        std::size_t begin = at + control.line.size();
        auto ref = service.element_ref(*tab, outline.substr(begin, outline.find(']', begin) - begin));
        ASSERT_TRUE(ref);
        json describe = {{"backendNodeId", ref->backend_node_id}};
        auto described = browser->cdp(*tab, "DOM.describeNode", describe.dump());
        ASSERT_TRUE(described) << described.error().display();
        json attributes = json::parse(*described).value("/node/attributes"_json_pointer, json::array());
        bool named = false;
        for (std::size_t i = 0; i + 1 < attributes.size(); i += 2)
            named = named || (attributes[i] == "id" && attributes[i + 1] == control.id);
        EXPECT_TRUE(named) << *described;
    }
    (*runtime).reset();
}

}  // namespace
}  // namespace tavelin::mcp
