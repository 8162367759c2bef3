/*
 * Checks the session's building blocks as plain values, without running an agent: the rendering of
 * errors, the last line kept from standard error, the reading of config options, the tab's context
 * block and the preparation of a start. Several tests run a table of cases through one function.
 * Text is compared exactly, so a change of wording in the code has to be made here as well.
 */
#include "core/acp/rpc_error.h"

#include <gtest/gtest.h>

#include "core/acp/config_options.h"
#include "core/acp/last_line.h"
#include "core/acp/permissions.h"
#include "core/acp/session.h"
#include "core/acp/session_error.h"
#include "core/acp/updates.h"

namespace tavelin::acp {
namespace {

using nlohmann::json;

TEST(DebugQuoted, EscapesLikeADebugRendering)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    // The explicit length 3 keeps the zero byte, at which a plain literal would end the string.
    // U+0085 is escaped as a control character though it takes two bytes, the printable "é✓" stays
    // as it is, and the stray byte 0xff becomes U+FFFD.
    const Case cases[] = {
        {"plain", "\"plain\""},        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},   {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""}, {"\x7f", "\"\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},   {"é✓", "\"é✓\""},
        {"\xff", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(debug_quoted(c.text), c.quoted);
    }
}

TEST(DisplayText, MessageOrCodeNameThenData)
{
    // A message wins over the code's name; an empty one falls back to that name, or to "Unknown
    // error" for a code such as -1. Data follows as compact JSON, so the string x keeps its
    // quotes.
    EXPECT_EQ(display_text({-32603, "boom", std::nullopt}), "boom");
    EXPECT_EQ(display_text({-32601, "", std::nullopt}), "Method not found");
    EXPECT_EQ(display_text({-32000, "", json{{"hint", "login"}}}), "Authentication required: {\"hint\":\"login\"}");
    EXPECT_EQ(display_text({-1, "", json("x")}), "Unknown error: \"x\"");
    EXPECT_TRUE(is_connection_terminated(connection_terminated()));
    // This error carries data, so it does not count as the connection's end, whatever its message
    // says.
    EXPECT_FALSE(is_connection_terminated({-32603, "Connection terminated", json(1)}));
}

TEST(ClassifyError, SignInSentencesPerKind)
{
    RpcError auth{-32000, "Authentication required", std::nullopt};
    struct Case {
        std::optional<AgentKind> kind;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, "Sign in to the agent first: sign in with the agent's own command-line tool."},
        {AgentKind::Claude, "Sign in to Claude Code first: run `claude` in Terminal and sign in with /login."},
        {AgentKind::Codex, "Sign in to Codex first: run `codex login` in Terminal."},
        {AgentKind::Copilot, "Sign in to GitHub Copilot first: run `copilot` in Terminal and sign in with /login."},
        {AgentKind::Grok, "Sign in to Grok Build first: run `grok login` in Terminal."},
    };
    // Equality covers kind and text, so a Start error with the right sentence would fail too.
    for (const Case& c : cases)
        EXPECT_EQ(classify_error(auth, c.kind), AcpError::auth_required(c.text));
    // Any other code is a Start error, and the agent's kind plays no part; the empty message gives
    // way to the name of -32602.
    EXPECT_EQ(classify_error({-32602, "", std::nullopt}, AgentKind::Codex).display(),
              "could not start the agent: Invalid params");
    EXPECT_EQ(AcpError::closed().display(), "the agent session has ended");
    EXPECT_EQ(AcpError::closed("error: unknown option").display(),
              "the agent session has ended: error: unknown option");
}

TEST(LastLine, TheLastLineThatSaysSomethingCleanedAndCut)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string kept;
    };
    // 299 bytes and two letters of two bytes each, 303 in all: a cut at 300 would split the first
    // "é", so both go and 299 bytes remain.
    const std::string long_line = std::string(299, 'a') + "éé";
    const Case cases[] = {
        {"nothing", {}, ""},
        {"blank lines only", {"\n  \n\t\n"}, ""},
        {"the last line, no newline at the end", {"one\ntwo"}, "two"},
        {"a blank tail keeps the line before", {"error: bad\n\n \r\n"}, "error: bad"},
        {"split across chunks", {"err", "or: b", "ad\nnext"}, "next"},
        {"colours and controls go", {"\x1b[1;31merror:\x1b[0m bad\x07 flag\r\n"}, "error: bad flag"},
        {"bytes that are not UTF-8", {"bad \xff byte\n"}, "bad \xef\xbf\xbd byte"},
        {"cut at whole characters", {long_line + "\n"}, std::string(299, 'a')},
        {"a line past 4 KiB keeps its start", {std::string(5000, 'x') + "tail\n"}, std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::LastLine last;
        for (const std::string& chunk : c.chunks)
            last.feed(chunk);
        // Ends the input; "two" and "next" have no newline to show that they are complete.
        last.finish();
        EXPECT_EQ(last.text(), c.kept);
    }
}

TEST(ConfigOptions, SelectorsFindTheirOptionByCategoryThenId)
{
    json grouped = {
        {"id", "brain"},
        {"name", "Brain"},
        {"type", "select"},
        {"category", "model"},
        {"currentValue", "x"},
        {"options",
         {{{"group", "g1"}, {"name", "G1"}, {"options", {{{"value", "x"}, {"name", "X"}}}}},
          {{"group", "g2"}, {"name", "G2"}, {"options", {{{"value", "y"}, {"name", "Y"}, {"description", "why"}}}}}}}};
    json effort_bool = {{"id", "effort"}, {"name", "Effort"}, {"type", "boolean"}, {"currentValue", false}};
    // Its id fits the model selector, but it has no name, current value or choices, so reading
    // drops it, as it drops the number 3; two options remain.
    json unfit = {{"id", "model"}, {"type", "select"}};
    auto options = read_config_options(json{unfit, grouped, effort_bool, 3});
    ASSERT_TRUE(options);
    ASSERT_EQ(options->size(), 2u);
    EXPECT_EQ(current_value(Selector::Model, *options), "x");
    auto models = available_models(*options);
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[1], (ModelChoice{"y", "Y", "why"}));
    // The boolean option is among the two that were read, yet it has no values to choose from, so
    // effort has neither a current value nor a choice.
    EXPECT_EQ(current_value(Selector::Effort, *options), std::nullopt);
    // The result is the option's own id, "brain", not the category that found it.
    EXPECT_EQ(option_for(Selector::Model, *options, "y"), "brain");
    EXPECT_EQ(option_for(Selector::Model, *options, "z\n").error().display(),
              "model \"z\\n\" is not offered; choose one of: x, y");
    EXPECT_EQ(option_for(Selector::Effort, *options, "high").error().display(),
              "this agent does not offer a effort choice");
    EXPECT_FALSE(read_config_options(json::object()));
}

TEST(ContextBlock, LinesInOrderAndEmbeddedAsAResource)
{
    // The empty excerpt and the absent tab id leave no heading or line behind.
    TabContext tab{"https://a.test/", "T", std::string("sel"), std::string(""), std::nullopt};
    json text = context_block(tab, false);
    EXPECT_EQ(text, (json{{"type", "text"},
                          {"text", "The user is looking at this browser tab.\nTitle: T\nURL: https://a.test/\n"
                                   "\nSelected text:\nsel\n"}}));
    tab.page_excerpt = "ex";
    tab.tab_id = 9;
    json embedded = context_block(tab, true);
    EXPECT_EQ(embedded["resource"]["text"], "The user is looking at this browser tab.\nTitle: T\nURL: https://a.test/\n"
                                            "tavelin tab id: 9\n\nSelected text:\nsel\n\nPage excerpt:\nex\n");
    EXPECT_EQ(embedded["resource"]["uri"], "https://a.test/");
    EXPECT_EQ(embedded["resource"]["mimeType"], "text/plain");
}

TEST(SessionStart, BrowserToolsAreAllowedOnlyForClaudeWithTheBrowsersOwnEntry)
{
    McpServerSpec ours = McpServerSpec::tavelin("/opt/tavelin-mcp").with_socket("/s").with_session("agent-1");
    McpServerSpec altered = ours;
    // Keeps the name of the browser's entry but not its arguments; one such entry takes the
    // permission away even beside the genuine one.
    altered.args.push_back("--extra");
    McpServerSpec other = ours;
    other.name = "other";
    struct Case {
        const char* name;
        std::optional<AgentKind> kind;
        bool prompt_for_tools;
        std::vector<McpServerSpec> servers;
        bool allowed;
    };
    Case cases[] = {
        {"claude, ours", AgentKind::Claude, false, {ours, other}, true},
        {"prompting asked for", AgentKind::Claude, true, {ours}, false},
        {"codex", AgentKind::Codex, false, {ours}, false},
        {"no kind", std::nullopt, false, {ours}, false},
        {"altered", AgentKind::Claude, false, {ours, altered}, false},
        {"none named tavelin", AgentKind::Claude, false, {other}, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options;
        options.prompt_for_tools = c.prompt_for_tools;
        LaunchCommand command{"/bin/agent", {"--acp"}, {{"PATH", "/bin"}}};
        SessionStart start = session_start(command, c.kind, options, c.servers, "/work", nullptr);
        EXPECT_EQ(start.allow_tavelin_tools, c.allowed);
        // The entries are passed on whether or not the session answers the tool questions.
        EXPECT_EQ(start.mcp_servers.size(), c.servers.size());
    }
    LaunchOptions opus;
    opus.model = "opus";
    SessionStart claude =
        session_start(LaunchCommand{"/bin/agent", {}, {}}, AgentKind::Claude, opus, {}, "/w", nullptr);
    // The model goes two ways: as a variable of the launched program and as the choice the start
    // makes afterwards.
    EXPECT_EQ(claude.config.env.at("ANTHROPIC_MODEL"), "opus");
    EXPECT_EQ(claude.config.env.at("MCP_CONNECTION_NONBLOCKING"), "0");
    EXPECT_EQ(claude.model, "opus");
}

}  // namespace
}  // namespace tavelin::acp
