// One agent chat end to end, reaching the core only through its interface: a
// core over a headless Chromium, the scripted agent as Claude Code, and one
// prompt in which the agent opens a page, reads it, clicks its button and
// takes a screenshot through the bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings_generated.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/ffi_events_recorder.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/fixture_server.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace tavelin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavelin::bindings;
using namespace std::chrono_literals;

// Pressing the button does nothing but request /clicked, so the fixture server's list of requests
// shows whether the click reached the page. The button's text is repeated in has_button_ref and in
// the scenario's $ref step, and all three must change together.
constexpr const char* page = R"html(<!doctype html><title>Fixture</title>
<button onclick="fetch('/clicked')">Press me</button>)html";

// Wraps a tool's name and arguments as one step of a scenario: tool_step("snapshot", {{"tab",
// "$tab"}}) gives {"tool":{"name":"snapshot","arguments":{"tab":"$tab"}}}.
json tool_step(const std::string& name, json arguments)
{
    return {{"tool", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// The chat's currentModel and availableModels are checked against the values here: "a" is current,
// and "a" and "b" are on offer.
json model_option()
{
    return {{"id", "model"},       {"name", "Model"},
            {"type", "select"},    {"category", "model"},
            {"currentValue", "a"}, {"options", {{{"value", "a"}, {"name", "A"}}, {{"value", "b"}, {"name", "B"}}}}};
}

// Reads one JSON value per line. A file that can't be opened gives an empty list, because the
// first getline fails; a blank or broken line makes json::parse throw, which fails the test.
std::vector<json> audit_lines(const fs::path& file)
{
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    return lines;
}

// Collects six bits per character and writes a byte whenever at least eight are held. "iVBO" has
// the values 34, 21, 1 and 14: after V twelve bits are held, 0x89 goes out and four stay; B brings
// ten, giving 0x50; O brings eight, giving 0x4e. Decoding stops at the first character outside the
// alphabet, such as the '=' padding, and leftover bits are dropped.
std::vector<std::uint8_t> from_base64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        auto at = alphabet.find(c);
        if (at == std::string::npos)
            break;
        // Bits already written are not cleared: they shift out of the top of the unsigned value,
        // and the cast to eight bits below cuts them off.
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        if ((count += 6) >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return bytes;
}

// Whether `text` is `prefix` followed by exactly `digits` lowercase hex digits.
bool is_hex_id(const std::string& text, const std::string& prefix, std::size_t digits)
{
    // The size is compared first, so the digit count is exact and the iterator past the prefix
    // stays inside the text. With an empty prefix the whole text must be digits, as for the
    // 64-digit value checked at the end of the test.
    return text.size() == prefix.size() + digits && text.starts_with(prefix) &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the snapshot text gives the button "Press me" a ref like e12.
bool has_button_ref(const std::string& text)
{
    // The marker ends with the ref's letter e, so the scan starts at the number: in "Press me"
    // [ref=e12] it passes 1 and 2 and stops at the bracket.
    const std::string marker = "\"Press me\" [ref=e";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        return false;
    std::size_t end = at + marker.size();
    const std::size_t first_digit = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    // At least one digit and the closing bracket are required; "[ref=e]" and a text cut off after
    // its digits both fail.
    return end > first_digit && end < text.size() && text[end] == ']';
}

// Polls every 20 ms for 30 seconds, then asks once more, so a condition that became true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& condition)
{
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(CoreEndToEnd, AnAgentChatBrowsesThroughTheBridge)
{
    auto fixtures = FixtureServer::start();
    ASSERT_TRUE(fixtures) << fixtures.error().message;
    (*fixtures)->route("/page", {.body = page});
    (*fixtures)->route("/clicked", {.body = "ok"});
    auto driver = FfiChromiumDriver::launch();
    ASSERT_TRUE(driver) << driver.error().message;

    // Declared before the core and the chat, so it is destroyed after them; the socket, the audit
    // log and the agent's folder lie under its path.
    TempDir dir;
    const fs::path bridge = fs::path(TAVELIN_BIN_DIR) / "tavelin-mcp";
    auto core = TavelinCore::create(*driver, FfiCoreConfig{dir.path().string(), bridge.string()});

    // The question stands between the snapshot and the click, and the expected calls below hold it
    // to that place. Its first option has the id "yes", which the permission rule picks and the
    // check on the agent's messages looks for.
    json permission = {{"permission",
                        {{"toolCall", {{"toolCallId", "ask-1"}, {"title", "Press the button"}}},
                         {"options",
                          {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                           {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}},
                       {"await", true}};
    // One prompt of five steps. The tab id and the button's ref exist only once the page is open
    // and read, so later steps name them as $tab and $ref:Press me instead of fixed values.
    json scenario = {
        {"bridge", true},
        {"newSession", {{"result", {{"configOptions", {model_option()}}}}}},
        {"prompts",
         {{tool_step("tab_open", {{"url", (*fixtures)->url("/page")}}), tool_step("snapshot", {{"tab", "$tab"}}),
           permission, tool_step("click", {{"tab", "$tab"}, {"ref", "$ref:Press me"}}),
           tool_step("screenshot", {{"tab", "$tab"}})}}}};
    AgentFiles files = AgentFiles::write(dir.path(), "browse", scenario);

    auto events = std::make_shared<FfiEventsRecorder>();
    events->set_permission_rule([](const FfiPermissionPrompt& prompt) {
        return FfiPermissionDecision{FfiPermissionDecision::Selected{prompt.options.front().id}};
    });
    std::shared_ptr<AgentHandle> chat;
    // startAgent reports failure by throwing CoreError. FAIL leaves the test with the error's
    // message, so the lines below run only with a started chat.
    try {
        chat = core->startAgent(FfiAgentKind::Claude, files.scenario.string(), std::nullopt, events);
    } catch (const CoreError& e) {
        FAIL() << e.message();
    }
    // The same id must come back as the owner of the opened tab, in each audit line and in the
    // bridge's --session argument.
    const std::string session = chat->sessionId();
    EXPECT_TRUE(is_hex_id(session, "agent-", 32)) << session;
    EXPECT_EQ(chat->currentModel(), "a");
    EXPECT_EQ(chat->availableModels(),
              (std::vector<FfiModelChoice>{{"a", "A", std::nullopt}, {"b", "B", std::nullopt}}));

    chat->prompt("Press the button on the page", std::nullopt);
    // The turn runs on after prompt returns, so its end is awaited, whatever its reason, before
    // the calls are read.
    ASSERT_TRUE(events->log.wait_for("end ")) << ::testing::PrintToString(events->log.calls());

    std::vector<std::string> calls = events->log.calls();
    std::vector<types::TabInfo> tabs = (*driver)->chromium().list_tabs();
    // The browser chooses the tab id, so the tab is found by its address and its id is put into
    // the expected chunk.
    auto opened = std::find_if(tabs.begin(), tabs.end(),
                               [&](const types::TabInfo& t) { return t.url == (*fixtures)->url("/page"); });
    ASSERT_NE(opened, tabs.end());
    const std::string tab = std::to_string(opened->id);
    EXPECT_EQ(opened->owner, session);
    ASSERT_GE(calls.size(), 8u);
    ASSERT_TRUE(has_button_ref(calls[5])) << calls[5];
    // Four tools give a start and an update each, the first three a chunk and the screenshot an
    // image; with the permission question and the end that makes 14 calls. The snapshot and click
    // texts can't be predicted, so they are inserted as received and checked separately for their
    // prefix.
    std::vector<std::string> expected = {"tool Start tool-1 in_progress",
                                         "tool Update tool-1 completed",
                                         "chunk {\"tab\":" + tab + "}",
                                         "tool Start tool-2 in_progress",
                                         "tool Update tool-2 completed",
                                         calls[5],
                                         "permission ask-1",
                                         "tool Start tool-3 in_progress",
                                         "tool Update tool-3 completed",
                                         calls[9],
                                         "tool Start tool-4 in_progress",
                                         "tool Update tool-4 completed",
                                         "image tool-4",
                                         "end EndTurn"};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(calls[5].starts_with("chunk ")) << calls[5];
    EXPECT_TRUE(calls[9].starts_with("chunk ")) << calls[9];

    std::vector<std::string> images = events->images();
    ASSERT_EQ(images.size(), 1u);
    std::vector<std::uint8_t> png = from_base64(images.front());
    // The eight bytes every PNG file starts with. The size is checked before std::equal, which
    // would otherwise read past the end of a shorter image.
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_GE(png.size(), signature.size());
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));

    // The permission answer reached the agent.
    bool answered = false;
    // The shape of the answer is left open: a message counts if its result holds the option id in
    // quotes, so "yes" inside a longer word does not match.
    for (const json& message : files.read())
        answered = answered ||
                   (message.contains("result") && message["result"].dump().find("\"yes\"") != std::string::npos);
    EXPECT_TRUE(answered);

    // The page's fetch is asynchronous and may reach the server after the click tool, or even the
    // turn, has finished, so the request is polled for.
    EXPECT_TRUE(eventually([&] {
        for (const FixtureRequest& request : (*fixtures)->requests())
            if (request.path == "/clicked")
                return true;
        return false;
    }));

    std::vector<json> audit = audit_lines(dir.path() / "mcp-audit.jsonl");
    std::vector<std::string> tools;
    for (const json& line : audit) {
        tools.push_back(line["tool"]);
        EXPECT_EQ(line["outcome"], "ok") << line.dump();
        EXPECT_EQ(line["detail"]["session"], session) << line.dump();
    }
    // The log holds one line per tool call in the order of the steps; the permission question
    // leaves none.
    EXPECT_EQ(tools, (std::vector<std::string>{"tab_open", "snapshot", "click", "screenshot"}));

    EXPECT_EQ(files.process()["env"]["MCP_CONNECTION_NONBLOCKING"], "0");
    std::vector<json> started = files.received("session/new");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started.front()["params"]["cwd"], (dir.path() / "agent").string());
    json servers = started.front()["params"]["mcpServers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["name"], "tavelin");
    EXPECT_EQ(servers[0]["command"], bridge.string());
    // The order matters to whoever reads the arguments by index: the session id is the fourth, at
    // index 3.
    EXPECT_EQ(servers[0]["args"], json({"--socket", (dir.path() / "mcp.sock").string(), "--session", session}));
    ASSERT_EQ(servers[0]["env"].size(), 1u);
    EXPECT_EQ(servers[0]["env"][0]["name"], "TAVELIN_MCP_SESSION_SECRET");
    // With the empty prefix this asks for exactly 64 hex digits, the length of 32 bytes. The value
    // comes in the server's environment and is not among the arguments compared above.
    EXPECT_TRUE(is_hex_id(servers[0]["env"][0]["value"].get<std::string>(), "", 64));

    chat->shutdown();
}

}  // namespace
}  // namespace tavelin::test
