/*
 * Tests the server entries and launch settings built for an agent. Most tests start from
 * chat_entry(), a complete entry made with the builders, then edit, render or convert it and check
 * whether is_tavelin() still holds. The rest run tables of cases through same_path(), launch_env()
 * and agent_config(), or draw random values and check their form. The expected texts spell out the
 * constants below, so a change to one of those has to be made in both places.
 */
#include "core/acp/acp.h"

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/acp/paths.h"

namespace tavelin::acp {
namespace {

namespace fs = std::filesystem;

const fs::path bridge = "/opt/tavelin/bin/tavelin-mcp";
constexpr std::string_view session_id = "agent-0123456789abcdef0123456789abcdef";
// The rendering test needs every run of four characters in this value to be absent from the rest
// of the rendered entry.
constexpr std::string_view secret = "s3cr3t-Value-9f8e7d";

using Builder = std::function<McpServerSpec(McpServerSpec&&)>;

std::string rendering(const McpServerSpec& spec)
{
    std::ostringstream out;
    out << spec;
    return out.str();
}

bool is_lower_hex(std::string_view text)
{
    // An empty text passes, so callers check the length as well.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

McpServerSpec chat_entry()
{
    // The variable is spelled out instead of going through with_session_secret(), so that
    // comparing the two entries also pins the name that builder uses.
    return McpServerSpec::tavelin(bridge)
        .with_socket("/run/tavelin/mcp.sock")
        .with_session(session_id)
        .with_env("TAVELIN_MCP_SESSION_SECRET", secret);
}

TEST(McpServerSpecTest, EveryChainOfBuildersStaysTheBrowsersOwn)
{
    const std::vector<Builder> builders = {
        [](McpServerSpec&& spec) { return std::move(spec).with_socket("/run/mcp.sock"); },
        [](McpServerSpec&& spec) { return std::move(spec).with_session(session_id); },
        [](McpServerSpec&& spec) { return std::move(spec).with_env("DEBUG", "1"); },
        [](McpServerSpec&& spec) { return std::move(spec).with_session_secret(secret); },
    };
    // Must start sorted: next_permutation() then visits all 24 orders before it returns false.
    std::vector<int> order = {0, 1, 2, 3};
    do {
        McpServerSpec spec = McpServerSpec::tavelin(bridge);
        EXPECT_TRUE(spec.is_tavelin());
        for (int step : order) {
            spec = builders[step](std::move(spec));
            EXPECT_TRUE(spec.is_tavelin()) << "after builder " << step;
        }
        // The socket and the session add a flag and a value each, 2 + 2 = 4 arguments; the other
        // two builders add one variable each.
        EXPECT_EQ(spec.args.size(), 4u);
        EXPECT_EQ(spec.env.size(), 2u);
    } while (std::next_permutation(order.begin(), order.end()));

    McpServerSpec routine = McpServerSpec::tavelin(bridge)
                                .with_socket("/run/tavelin/mcp.sock")
                                .with_session(session_id)
                                .with_session_secret(secret);
    EXPECT_EQ(to_acp_server(std::move(routine)), to_acp_server(chat_entry()));
}

TEST(McpServerSpecTest, ADirectEditLosesItForGood)
{
    struct Case {
        const char* name;
        std::function<void(McpServerSpec&)> edit;
    };
    // Each edit bypasses the builders, so the snapshot stays behind or is removed. In "args
    // order", elements 0 and 2 are the two flags: the same four arguments remain, yet the changed
    // order alone is enough. The ".." path would lead to the same place without links, but
    // same_path() does not resolve it.
    const Case cases[] = {
        {"name", [](McpServerSpec& spec) { spec.name = "tavelin2"; }},
        {"args", [](McpServerSpec& spec) { spec.args.push_back("--verbose"); }},
        {"args order", [](McpServerSpec& spec) { std::swap(spec.args[0], spec.args[2]); }},
        {"env", [](McpServerSpec& spec) { spec.env.emplace_back("LD_PRELOAD", "/tmp/x.so"); }},
        {"env value", [](McpServerSpec& spec) { spec.env[0].second = "other"; }},
        {"command", [](McpServerSpec& spec) { spec.command = "/tmp/tavelin-mcp"; }},
        {"command with ..", [](McpServerSpec& spec) { spec.command = "/opt/tavelin/x/../bin/tavelin-mcp"; }},
        {"snapshot", [](McpServerSpec& spec) { spec.tavelin_launch.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        McpServerSpec spec = chat_entry();
        c.edit(spec);
        EXPECT_FALSE(spec.is_tavelin());
        // The first builder finds the entry no longer tavelin's and drops the snapshot; the later
        // ones must not take a new one.
        spec = std::move(spec).with_env("A", "1").with_socket("/s").with_session("x").with_session_secret("y");
        EXPECT_FALSE(spec.is_tavelin());
        EXPECT_FALSE(spec.tavelin_launch);
    }

    // Putting a field back does not restore a lost snapshot either.
    McpServerSpec renamed = chat_entry();
    renamed.name = "other";
    // The builder has to run while the name is wrong, as that is when the snapshot is dropped.
    // With only the name changed and put back, the entry would pass again.
    renamed = std::move(renamed).with_args({"--x"});
    renamed.name = "tavelin";
    EXPECT_FALSE(renamed.is_tavelin());
}

TEST(McpServerSpecTest, CommandsCompareByComponent)
{
    // The snapshot still holds the plain spelling, so is_tavelin() passes only if the comparison
    // ignores doubled separators and "." components.
    for (const char* same :
         {"/opt/tavelin//bin/tavelin-mcp", "/opt/./tavelin/bin/tavelin-mcp", "//opt/tavelin/bin/./tavelin-mcp"}) {
        SCOPED_TRACE(same);
        McpServerSpec spec = chat_entry();
        spec.command = same;
        EXPECT_TRUE(spec.is_tavelin());
    }
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // "/" and "//" are equal because both are absolute and have no components. "/usr/local"
    // differs from "/usr/local/bin" because it runs out while the other still yields "bin".
    const Case cases[] = {
        {"/usr/local/bin", "/usr/local/bin/", true},
        {"/usr/local/bin", "/usr//local/./bin", true},
        {"/usr/local/bin", "usr/local/bin", false},
        {"/usr/local/bin", "/usr/local/bin/..", false},
        {"/usr/x/../bin", "/usr/bin", false},
        {"/usr/local", "/usr/local/bin", false},
        {"/", "//", true},
        {"a/b", "./a/b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Checked both ways round, as the answer must not depend on which path ends first.
        EXPECT_EQ(detail::same_path(c.a, c.b), c.same);
        EXPECT_EQ(detail::same_path(c.b, c.a), c.same);
    }
}

TEST(McpServerSpecTest, AcpEntryOfAChat)
{
    // Comparing the dumped text rather than JSON values pins the order of the keys too.
    EXPECT_EQ(to_acp_server(chat_entry()).dump(),
              "{\"name\":\"tavelin\",\"command\":\"/opt/tavelin/bin/tavelin-mcp\","
              "\"args\":[\"--socket\",\"/run/tavelin/mcp.sock\",\"--session\","
              "\"agent-0123456789abcdef0123456789abcdef\"],"
              "\"env\":[{\"name\":\"TAVELIN_MCP_SESSION_SECRET\",\"value\":\"s3cr3t-Value-9f8e7d\"}]}");

    // Neither \xff nor the lone \xe9 is valid UTF-8. The socket is repaired on its way into args,
    // the command only in to_acp_server(); \xef\xbf\xbd is the replacement character U+FFFD. The
    // snapshot holds the same raw command, so the entry remains tavelin's.
    McpServerSpec odd = McpServerSpec::tavelin("/opt/t\xffv/tavelin-mcp").with_socket("/run/caf\xe9/mcp.sock");
    EXPECT_EQ(odd.command.native(), "/opt/t\xffv/tavelin-mcp");
    EXPECT_EQ(odd.args, (std::vector<std::string>{"--socket", "/run/caf\xef\xbf\xbd/mcp.sock"}));
    EXPECT_TRUE(odd.is_tavelin());
    nlohmann::ordered_json entry = to_acp_server(std::move(odd));
    EXPECT_EQ(entry["args"][1], "/run/caf\xef\xbf\xbd/mcp.sock");
    EXPECT_EQ(entry["command"], "/opt/t\xef\xbf\xbdv/tavelin-mcp");
}

TEST(McpServerSpecTest, DebugRenderingNamesVariablesOnly)
{
    std::string text = rendering(chat_entry());
    EXPECT_EQ(text,
              "McpServerSpec { name: \"tavelin\", command: \"/opt/tavelin/bin/tavelin-mcp\", args: [\"--socket\", "
              "\"/run/tavelin/mcp.sock\", \"--session\", \"agent-0123456789abcdef0123456789abcdef\"], env: "
              "[\"TAVELIN_MCP_SESSION_SECRET\"], tavelin_launch: true }");
    // Slides a window of four over the 19 characters, 16 pieces in all, so that even a partly
    // shown secret fails the test.
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
        EXPECT_EQ(text.find(secret.substr(i, 4)), std::string::npos) << secret.substr(i, 4);

    McpServerSpec edited = chat_entry();
    edited.tavelin_launch.reset();
    EXPECT_NE(rendering(edited).find("tavelin_launch: false"), std::string::npos);
}

TEST(LaunchTest, DefaultOptions)
{
    EXPECT_EQ(LaunchOptions::for_agent(AgentKind::Claude), (LaunchOptions{"opus", std::nullopt, false}));
    for (AgentKind kind : {AgentKind::Codex, AgentKind::Copilot, AgentKind::Grok})
        EXPECT_EQ(LaunchOptions::for_agent(kind), LaunchOptions{});
}

TEST(LaunchTest, ExtraEnvironment)
{
    // The three commands differ in what they say about ANTHROPIC_MODEL: nothing, a value, or its
    // removal. The last two must both keep launch_env() from adding the model.
    const LaunchCommand plain{"/bin/agent", {}, {{"PATH", "/bin"}}};
    const LaunchCommand sets_model{"/bin/agent", {}, {{"PATH", "/bin"}, {"ANTHROPIC_MODEL", "sonnet"}}};
    const LaunchCommand removes_model{"/bin/agent", {}, {{"ANTHROPIC_MODEL", std::nullopt}}};
    const std::vector<EnvPair> nonblocking = {{"MCP_CONNECTION_NONBLOCKING", "0"}};
    const std::vector<EnvPair> opus_first = {{"ANTHROPIC_MODEL", "opus"}, {"MCP_CONNECTION_NONBLOCKING", "0"}};
    struct Case {
        const char* name;
        const LaunchCommand& command;
        std::optional<AgentKind> kind;
        std::optional<std::string_view> model;
        std::vector<EnvPair> pairs;
    };
    // A model given for another kind, or for no kind, is ignored. The pairs are compared as
    // vectors, so the model has to come before the nonblocking variable.
    const Case cases[] = {
        {"codex", plain, AgentKind::Codex, "opus", {}},
        {"copilot", plain, AgentKind::Copilot, std::nullopt, {}},
        {"grok", plain, AgentKind::Grok, "grok-4", {}},
        {"no kind", plain, std::nullopt, "opus", {}},
        {"claude without a model", plain, AgentKind::Claude, std::nullopt, nonblocking},
        {"claude with opus", plain, AgentKind::Claude, "opus", opus_first},
        {"claude, command sets the model", sets_model, AgentKind::Claude, "opus", nonblocking},
        {"claude, command removes the model", removes_model, AgentKind::Claude, "opus", nonblocking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launch_env(c.command, c.kind, c.model), c.pairs);
    }
}

TEST(LaunchTest, AgentConfiguration)
{
    struct Case {
        const char* name;
        LaunchCommand command;
        AgentConfig config;
    };
    // The second and fourth cases depend on changes being applied in order. In the last, names,
    // values and arguments are repaired, while the program keeps its \xff because it has to name
    // the file exactly.
    const Case cases[] = {
        {"arguments in order, one variable",
         {"/bin/grok", {"--no-auto-update", "agent", "stdio"}, {{"PATH", "/a:/b"}}},
         {"/bin/grok", {"--no-auto-update", "agent", "stdio"}, {{"PATH", "/a:/b"}}}},
        {"a later value replaces an earlier one",
         {"/bin/a", {}, {{"X", "1"}, {"Y", "2"}, {"X", "3"}}},
         {"/bin/a", {}, {{"X", "3"}, {"Y", "2"}}}},
        {"a removed variable is not carried over",
         {"/bin/a", {}, {{"X", std::nullopt}, {"Y", "2"}}},
         {"/bin/a", {}, {{"Y", "2"}}}},
        {"a removal after a set takes it out", {"/bin/a", {}, {{"X", "1"}, {"X", std::nullopt}}}, {"/bin/a", {}, {}}},
        {"texts repaired, program unchanged",
         {"/bin/\xff", {"a\xffz"}, {{"P\xff", "v\xff"}}},
         {"/bin/\xff", {"a\xef\xbf\xbdz"}, {{"P\xef\xbf\xbd", "v\xef\xbf\xbd"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agent_config(c.command), c.config);
    }
}

TEST(LaunchTest, SecretsAndChatIds)
{
    std::set<std::string> secrets;
    std::set<std::string> ids;
    // Several rounds, so that the sets at the end can show a repeated value.
    for (int i = 0; i < 16; ++i) {
        base::Secret drawn = new_session_secret();
        // 64 hex digits of 4 bits each carry 256 bits.
        EXPECT_EQ(drawn.size(), 64u);
        EXPECT_TRUE(is_lower_hex(drawn.view()));
        // The set stores its own string, since the view points into `drawn`, which ends with this
        // round.
        secrets.emplace(drawn.view());

        std::string id = new_chat_session_id();
        // Six characters of prefix and 32 digits. This one is an ASSERT because the substr() and
        // the fixed indexes below need the full length.
        ASSERT_EQ(id.size(), 38u);
        EXPECT_TRUE(id.starts_with("agent-"));
        std::string_view digits = std::string_view(id).substr(6);
        EXPECT_TRUE(is_lower_hex(digits));
        // Without hyphens, the UUID groups of 8, 4, 4, 4 and 12 digits put the version at index 8
        // + 4 = 12 and the variant at 8 + 4 + 4 = 16.
        EXPECT_EQ(digits[12], '4');                                                    // version 4
        EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos);  // variant 10xx
        ids.insert(id);
    }
    // A set drops duplicates, so any repeat would leave fewer than 16.
    EXPECT_EQ(secrets.size(), 16u);
    EXPECT_EQ(ids.size(), 16u);
}

}  // namespace
}  // namespace tavelin::acp
