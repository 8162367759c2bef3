#include "core/mcp/audit.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tavelin::mcp {
namespace {

using nlohmann::ordered_json;

using test::TempDir;

std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// True for "YYYY-MM-DDTHH:MM:SS.mmmZ": 'd' in the pattern stands for a digit.
bool has_form(std::string_view text, std::string_view pattern)
{
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

std::vector<std::string> keys_of(const ordered_json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

TEST(AuditLog, CreatesFoldersAndAPrivateFileAndWritesOneCompactLinePerRecord)
{
    TempDir dir;
    auto path = dir.path() / "data" / "tavelin" / "mcp-audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log) << log.error().message;

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    ordered_json args = {{"tab", 3}, {"url", "https://example.com/"}};
    ordered_json detail = {{"session", "agent-1"}};
    ASSERT_TRUE(log->record_detail("claude-code", "navigate", args, "ok", &detail));
    ASSERT_TRUE(log->record("claude-code", "tabs_list", ordered_json::object(), "error: the browser did not answer"));

    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find(' '), std::string::npos) << lines[0];
    auto first = ordered_json::parse(lines[0]);
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"ts", "client", "tool", "args", "outcome", "detail"}));
    EXPECT_TRUE(has_form(first["ts"].get<std::string>(), "dddd-dd-ddTdd:dd:dd.dddZ")) << first["ts"];
    EXPECT_EQ(first["client"], "claude-code");
    EXPECT_EQ(first["tool"], "navigate");
    EXPECT_EQ(first["args"].dump(), R"({"tab":3,"url":"https://example.com/"})");
    EXPECT_EQ(first["outcome"], "ok");
    EXPECT_EQ(first["detail"], detail);

    auto second = ordered_json::parse(lines[1]);
    EXPECT_EQ(keys_of(second), (std::vector<std::string>{"ts", "client", "tool", "args", "outcome"}));
    EXPECT_EQ(second["outcome"], "error: the browser did not answer");
}

TEST(AuditLog, AppendsToAnExistingLogWithoutTouchingItsLines)
{
    TempDir dir;
    auto path = dir.path() / "mcp-audit.jsonl";
    std::ofstream(path) << "{\"earlier\":true}\n";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("c", "tabs_list", ordered_json::object(), "ok"));
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
}

TEST(AuditLog, RepairsBrokenUtf8InsteadOfLosingTheLine)
{
    TempDir dir;
    auto path = dir.path() / "mcp-audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("bad\xff", "tabs_list", ordered_json::object(), "ok"));
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ordered_json::parse(lines[0])["client"], "bad\xEF\xBF\xBD");
}

TEST(AuditLog, LinesOfConcurrentWritersNeverInterleave)
{
    TempDir dir;
    auto path = dir.path() / "mcp-audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);

    constexpr int writers = 8;
    constexpr int lines_each = 100;
    // Long lines make a torn write likely if lines were not written whole.
    const std::string long_text(4000, 'x');
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < lines_each; ++i) {
                ordered_json args = {{"writer", w}, {"line", i}, {"url", long_text}};
                ASSERT_TRUE(log->record("client", "navigate", args, "ok"));
            }
        });
    for (auto& thread : threads)
        thread.join();

    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), std::size_t{writers * lines_each});
    std::vector<int> next_line(writers, 0);
    for (const auto& line : lines) {
        auto entry = ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << line.substr(0, 80);
        int w = entry["args"]["writer"];
        // Each writer's lines arrive whole and in its own order.
        EXPECT_EQ(entry["args"]["line"], next_line[w]++);
    }
}

TEST(AuditLog, ReportsAWriteThatFails)
{
    auto log = AuditLog::open("/dev/full");
    ASSERT_TRUE(log) << log.error().message;
    auto written = log->record("client", "tabs_list", ordered_json::object(), "ok");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, base::ErrorCode::io);
    EXPECT_NE(written.error().message.find("audit log"), std::string::npos) << written.error().message;
}

TEST(AuditLog, OpeningBelowARegularFileFails)
{
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto log = AuditLog::open(dir.path() / "file" / "mcp-audit.jsonl");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().code, base::ErrorCode::io);
}

TEST(RedactArgs, ReplacesTypedTextAndSelectorsByTheirLength)
{
    struct Case {
        const char* name;
        const char* args;
        const char* redacted;
    };
    constexpr Case cases[] = {
        {.name = "text with a two-byte character counts characters",
         .args = R"({"tab":1,"ref":"e2","text":"h\u00e9llo","submit":false})",
         .redacted = R"({"tab":1,"ref":"e2","text":"<redacted: 5 chars>","submit":false})"},
        {.name = "selector and text both",
         .args = R"({"tab":1,"text":"","selector":"#pw","timeout_ms":null})",
         .redacted = R"({"tab":1,"text":"<redacted: 0 chars>","selector":"<redacted: 3 chars>","timeout_ms":null})"},
        {.name = "a number is left as it is",
         .args = R"({"text":12345})",
         .redacted = R"({"text":12345})"},
        {.name = "null and missing members stay",
         .args = R"({"tab":1,"text":null})",
         .redacted = R"({"tab":1,"text":null})"},
        {.name = "only top-level members",
         .args = R"({"nested":{"text":"secret"}})",
         .redacted = R"({"nested":{"text":"secret"}})"},
        {.name = "not an object", .args = R"("text")", .redacted = R"("text")"},
        {.name = "four-byte characters count once",
         .args = R"({"text":"\ud83d\ude00!"})",
         .redacted = R"({"text":"<redacted: 2 chars>"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_args(ordered_json::parse(c.args)).dump(), c.redacted);
    }
}

}  // namespace
}  // namespace tavelin::mcp
