/*
 * Runs the audit log against real files in temporary folders and reads them back, then checks the
 * two masking functions with tables of cases. Lines are checked for form, for equality with the
 * general JSON writer and for staying whole under concurrent writers. Failing writes are provoked
 * in three ways: a device that takes nothing, a file size limit on the process, and a small file
 * system that is really full. The size limit and the signal setting that goes with it hold for the
 * whole process, so a test that changes them has to put them back before the next one runs.
 */
#include "core/mcp/audit.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/mcp/json_text_test_texts.h"
#include "tests/support/temp_dir.h"

namespace tavelin::mcp {
namespace {

using nlohmann::ordered_json;

using test::TempDir;

// Line feeds are dropped, and a last line without one is returned like the others. A file that
// cannot be opened gives an empty list, which the callers notice through their checks of the
// count.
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
    // Equal lengths also keep pattern[i] in range in the loop below.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' accepts one digit and other pattern characters must match exactly, so "dd:dd"
        // takes "07:45" but neither "7:45" nor "07-45".
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

// An ordered_json keeps the members in the order of the text it was parsed from, so comparing this
// list checks the order of the keys as well as their presence.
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
    // Two folder levels are missing here, so open has to create more than the direct parent.
    auto path = dir.path() / "data" / "tavelin" / "mcp-audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log) << log.error().message;

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    ordered_json args = {{"tab", 3}, {"url", "https://example.com/"}};
    ordered_json detail = {{"session", "agent-1"}};
    ASSERT_TRUE(log->record_detail("claude-code", "navigate", args, "ok", &detail));
    ASSERT_TRUE(log->record("claude-code", "tabs_list", ordered_json::object(), "error: the browser did not answer"));

    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    // A search for any space works only because no value of the first record contains one. The
    // outcome of the second record does, so that line is not checked this way.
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
    // A record without a detail has no such key at all, rather than one holding null.
    EXPECT_EQ(keys_of(second), (std::vector<std::string>{"ts", "client", "tool", "args", "outcome"}));
    EXPECT_EQ(second["outcome"], "error: the browser did not answer");
}

TEST(AuditLog, AppendsToAnExistingLogWithoutTouchingItsLines)
{
    TempDir dir;
    auto path = dir.path() / "mcp-audit.jsonl";
    // The stream is a temporary that closes at the end of the statement, so its line is on file
    // before the log opens it.
    std::ofstream(path) << "{\"earlier\":true}\n";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("c", "tabs_list", ordered_json::object(), "ok"));
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    // The old line is compared as text, so even a mere reformatting of it would be noticed.
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
}

TEST(AuditLog, RepairsBrokenUtf8InsteadOfLosingTheLine)
{
    TempDir dir;
    auto path = dir.path() / "mcp-audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    // The byte FF cannot occur in valid UTF-8.
    ASSERT_TRUE(log->record("bad\xff", "tabs_list", ordered_json::object(), "ok"));
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    // EF BF BD is U+FFFD, the replacement character. The parser refuses broken UTF-8, so getting a
    // value out of the line at all already shows that it was repaired.
    EXPECT_EQ(ordered_json::parse(lines[0])["client"], "bad\xEF\xBF\xBD");
}

// The log writes its lines itself; each must be byte for byte what the
// general JSON writer makes of the same entry (its time stamp aside).
TEST(AuditLog, LinesAreWhatTheJsonWriterWritesOfTheEntry)
{
    ordered_json detail;
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, \xff1 would be a single escape out of range for a char.
    detail["ref"] = "e\xff"
                    "1";
    detail["session"] = "agent-1";
    ordered_json args;
    args["tab"] = 3;
    // C3 starts a two-byte character whose second byte is missing, so the text breaks off in the
    // middle of a character at its very end.
    args["url"] = "https://example.com/\xC3";
    args["nested"] = {{"list", {1, 2.5, nullptr, true}}};

    TempDir dir;
    auto path = dir.path() / "mcp-audit.jsonl";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    std::vector<std::string> expected;
    // Each text goes through the client, the tool and the outcome, once without and once with a
    // detail, so every text gives two lines in the file and two in `expected`.
    for (const std::string& text : test_texts::tricky_texts) {
        for (const ordered_json* extra : std::array<const ordered_json*, 2>{nullptr, &detail}) {
            ASSERT_TRUE(log->record_detail(text, "tool " + text, args, "error: " + text, extra));
            ordered_json entry = ordered_json::object();
            // The time of the call is not known here, so the stamp stays empty and is cut out of
            // the real line before comparing. The key still has to be added first, because
            // ordered_json writes members in the order of insertion.
            entry["ts"] = "";
            entry["client"] = text;
            entry["tool"] = "tool " + text;
            entry["args"] = args;
            entry["outcome"] = "error: " + text;
            if (extra != nullptr)
                entry["detail"] = *extra;
            expected.push_back(base::to_json_text(entry));
        }
    }
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // "ts":"2026-01-02T03:04:05.678Z" is 24 bytes more than "ts":"".
        ASSERT_GT(lines[i].size(), 31u);
        // The opening {"ts":" takes 7 bytes, so the stamp fills positions 7 to 30 and the rest of
        // the line starts at 31.
        EXPECT_TRUE(has_form(lines[i].substr(7, 24), "dddd-dd-ddTdd:dd:dd.dddZ")) << lines[i];
        // Joining the parts around the stamp gives the line with an empty "ts", the form that
        // `expected` holds.
        EXPECT_EQ(lines[i].substr(0, 7) + lines[i].substr(31), expected[i]);
    }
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
                // ASSERT in a thread's lambda ends only that thread's work; the missing lines then
                // show up in the count below.
                ASSERT_TRUE(log->record("client", "navigate", args, "ok"));
            }
        });
    for (auto& thread : threads)
        thread.join();

    auto lines = read_lines(path);
    // 8 writers with 100 lines each make 800.
    ASSERT_EQ(lines.size(), std::size_t{writers * lines_each});
    std::vector<int> next_line(writers, 0);
    for (const auto& line : lines) {
        // With exceptions turned off, a damaged line gives a discarded value instead of a throw,
        // so the test can print its beginning.
        auto entry = ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << line.substr(0, 80);
        // Lines of different writers may come in any order, so each writer has a counter of its
        // own in next_line. The line number found must equal the counter, which then moves on by
        // one.
        int w = entry["args"]["writer"];
        // Each writer's lines arrive whole and in its own order.
        EXPECT_EQ(entry["args"]["line"], next_line[w]++);
    }
}

TEST(AuditLog, ReportsAWriteThatFails)
{
    // Linux lets this device be opened for writing but refuses each write with ENOSPC. Not one
    // byte is taken, so there is no cut line to remove.
    auto log = AuditLog::open("/dev/full");
    ASSERT_TRUE(log) << log.error().message;
    auto written = log->record("client", "tabs_list", ordered_json::object(), "ok");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, base::ErrorCode::io);
    EXPECT_NE(written.error().message.find("audit log"), std::string::npos) << written.error().message;
}

// Lets writes grow files of this process by at most `room` more bytes than
// `path` holds now, as a nearly full disk would, while it lives. Writes past
// the limit are cut short and then fail with EFBIG instead of a signal.
class FileSizeLimit {
public:
    // The limit is an absolute size, so it is worked out from what the file holds at this moment.
    // Lines added while the object lives use up the room.
    FileSizeLimit(const std::filesystem::path& path, std::uintmax_t room)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process, so it has to be ignored before the limit is set.
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        // Starts from the saved values so that the hard limit stays as it was. Only the soft limit
        // is lowered, and an unprivileged process may raise that again.
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path) + room);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A copy would restore the saved limit a second time, possibly while another limit is meant to
    // hold.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Comes after the limit is lifted, so there is no moment in which the limit holds and the
        // signal could still end the process.
        std::signal(SIGXFSZ, saved_signal_);
    }

private:
    rlimit saved_{};
    void (*saved_signal_)(int) = SIG_DFL;
};

// True when every line of the file is a whole JSON object.
void expect_whole_lines(const std::filesystem::path& path, std::size_t count)
{
    std::vector<std::string> lines = read_lines(path);
    EXPECT_EQ(lines.size(), count);
    // accept() checks the syntax without throwing, so each broken line is reported and not just
    // the first.
    for (const std::string& line : lines)
        EXPECT_TRUE(ordered_json::accept(line)) << line;
}

TEST(AuditLog, AWriteCutShortLeavesNoPartOfItsLine)
{
    // The long address makes the line well over 200 bytes, so half of it ends inside the
    // arguments.
    const ordered_json args = {{"tab", 1}, {"url", "https://example.com/" + std::string(200, 'x')}};
    TempDir dir;
    auto log = AuditLog::open(dir.path() / "mcp-audit.jsonl");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("client", "tab_open", args, "ok"));
    // Serves as the length of each later line too: the arguments are the same and the time stamp
    // has a fixed width.
    const std::uintmax_t one_line = std::filesystem::file_size(log->path());

    // Room for nothing, one byte, half a line and all but its line feed.
    for (std::uintmax_t room : {std::uintmax_t{0}, std::uintmax_t{1}, one_line / 2, one_line - 1}) {
        SCOPED_TRACE(room);
        const std::uintmax_t before = std::filesystem::file_size(log->path());
        {
            // Lives only to the end of this block, so the limit is gone before the record that has
            // to succeed.
            FileSizeLimit limit(log->path(), room);
            auto written = log->record("client", "tab_open", args, "ok");
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().code, base::ErrorCode::io);
            EXPECT_NE(written.error().message.find("cannot write the audit log"), std::string::npos)
                << written.error().message;
        }
        // An unchanged size means that the part already written was taken off again, also in the
        // last case, where the whole object but no line feed had fitted.
        EXPECT_EQ(std::filesystem::file_size(log->path()), before);
        // Once there is room again, the next line starts a line of its own.
        ASSERT_TRUE(log->record("client", "tab_open", args, "ok"));
    }
    // One line from the start plus one after each of the four failures makes 5.
    expect_whole_lines(log->path(), 5);
}

// Eight writers append while the room on the "disk" comes and goes: every
// line in the file is whole, and exactly the lines reported written are there.
TEST(AuditLog, CutLinesLeaveOnlyWholeLinesWhileOthersWrite)
{
    TempDir dir;
    auto log = AuditLog::open(dir.path() / "mcp-audit.jsonl");
    ASSERT_TRUE(log);
    // Written before any limit is set and without writer or line numbers; the check at the end
    // skips it for that reason.
    ASSERT_TRUE(log->record("client", "tabs_list", ordered_json::object(), "ok"));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Done once before the threads start and undone after they have ended, because signal settings
    // are shared by the whole process.
    auto* saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    constexpr int writers = 8;
    constexpr int lines_each = 300;
    // Each thread writes only to the inner vector of its own number. A vector<bool> packs several
    // flags into one byte, so threads sharing one would race even on different indexes.
    std::vector<std::vector<bool>> written(writers, std::vector<bool>(lines_each));
    std::atomic<int> running{writers};
    std::atomic<int> failures{0};
    std::thread disk([&] {
        // Full at first, until a line has failed, then room that comes and goes.
        rlimit full = saved;
        // Setting the limit to the present size leaves no room at all, so the next append fails.
        full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(log->path()));
        ::setrlimit(RLIMIT_FSIZE, &full);
        // Holding the limit until a write has failed makes the last check of the test independent
        // of thread timing. The second condition ends the wait should the writers finish without a
        // failure.
        while (failures.load() == 0 && running.load() > 0)
            std::this_thread::yield();
        for (unsigned turn = 0; running.load() > 0; ++turn) {
            rlimit limit = saved;
            // The room runs through 0, 300, 600 and so on to 1800 bytes. It is measured from the
            // present size, so some turns allow no line, some a part of one and some one or more
            // whole lines.
            limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(log->path()) + turn % 7 * 300);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::this_thread::yield();
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < lines_each; ++i) {
                // Lines of many lengths, so that cuts fall anywhere in them.
                const std::string url(50 + (w * 131 + i * 37) % 900, 'x');
                ordered_json args = {{"writer", w}, {"line", i}, {"url", url}};
                // Notes what the log claimed about this line; the file is held against it at the
                // end.
                written[w][i] = log->record("client", "navigate", args, "ok").has_value();
                if (!written[w][i])
                    ++failures;
            }
            // Tells the disk thread that this writer is done. At zero its loop ends, so it can be
            // joined after the writers.
            --running;
        });
    for (auto& thread : threads)
        thread.join();
    // Has to come before the limit is restored, because this thread sets limits of its own until
    // it ends.
    disk.join();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_signal);

    // Exactly the lines that were reported written are there, each whole.
    std::vector<std::vector<int>> seen(writers, std::vector<int>(lines_each));
    const std::vector<std::string> lines = read_lines(log->path());
    ASSERT_FALSE(lines.empty());
    // Starts at 1 to pass over the opening line, whose arguments have neither writer nor line.
    for (std::size_t n = 1; n < lines.size(); ++n) {
        auto entry = ordered_json::parse(lines[n], nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << "line " << n << ": " << lines[n].substr(0, 120);
        // Counts instead of setting a flag, so a line that got into the file twice is noticed as
        // well.
        ++seen[entry["args"]["writer"].get<int>()][entry["args"]["line"].get<int>()];
    }
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < lines_each; ++i)
            EXPECT_EQ(seen[w][i], written[w][i] ? 1 : 0) << "writer " << w << ", line " << i;
    // Shows that the limit really took effect; without a failure the comparison above would prove
    // nothing about cut lines.
    EXPECT_GT(failures.load(), 0);
}

// The same on a real full file system: a small tmpfs in a mount namespace of
// this thread's own, so nothing of it is seen outside the test.
TEST(AuditLog, AFullDiskLeavesOnlyWholeLines)
{
    TempDir dir;
    const std::filesystem::path mount_point = dir.path() / "small";
    std::filesystem::create_directory(mount_point);
    // Needs a privilege that ordinary users lack, hence a skip and not a failure. It moves the
    // calling thread into the new namespace, where it stays after the test.
    if (::unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
    // A new namespace starts as a copy whose mounts may still pass changes on to the original.
    // Making the whole tree private stops that before anything is mounted.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    if (::mount("tavelin-test", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Declared after the temporary folder and therefore destroyed before it, so the mount is gone
    // when the folder is deleted. MNT_DETACH lets the unmount succeed even if a file on it is
    // still open.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    auto log = AuditLog::open(mount_point / "mcp-audit.jsonl");
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->record("client", "tabs_list", ordered_json::object(), "ok"));
    const std::uintmax_t one_line = std::filesystem::file_size(log->path());

    // Fill the rest of the disk; the log's last page keeps some room, so a
    // long line is cut part-way rather than refused at once.
    const std::filesystem::path filler = mount_point / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        // The flush after each block brings the refusal of the full disk to light at once; the
        // stream then turns false and the loop ends.
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {}
    }
    // 16 KiB is more than the rest of a 4 KiB page can take, so the write begins and then runs out
    // of space.
    const std::string long_client(16 * 1024, 'c');
    auto written = log->record(long_client, "tabs_list", ordered_json::object(), "ok");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("cannot write the audit log"), std::string::npos) << written.error().message;
    // Back to the size after the first record, although the disk was still full: truncating needs
    // no free space.
    EXPECT_EQ(std::filesystem::file_size(log->path()), one_line);

    // Frees the pages for the next record, which must then start on a line of its own.
    std::filesystem::remove(filler);
    ASSERT_TRUE(log->record("client", "tabs_list", ordered_json::object(), "ok"));
    expect_whole_lines(log->path(), 2);
}

TEST(AuditLog, OpeningBelowARegularFileFails)
{
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // The parent of the log is a regular file here, so it can neither serve as a folder nor be
    // made into one.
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
        {.name = "a number is left as it is", .args = R"({"text":12345})", .redacted = R"({"text":12345})"},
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
        // Comparing the dumps also checks that a masked member keeps its place among the others.
        EXPECT_EQ(redact_args(ordered_json::parse(c.args)).dump(), c.redacted);
    }
}

TEST(RedactOutcome, WritesQuotedRedactedMembersAsTheirRedaction)
{
    struct Case {
        const char* name;
        const char* outcome;
        const char* args;
        const char* redacted;
    };
    // The counts are of the plain value, not of its quoted form: say "hi" with a line feed has 9
    // characters, although its escaped form in the outcome is longer. That case also holds the
    // value twice, so both places must be replaced.
    constexpr Case cases[] = {
        {.name = "a time-out quoting the text",
         .outcome = R"(error: timed out after 300 ms waiting for text "Order #12 confirmed")",
         .args = R"({"tab":1,"text":"Order #12 confirmed","timeout_ms":300})",
         .redacted = "error: timed out after 300 ms waiting for text <redacted: 19 chars>"},
        {.name = "the quoted form, escapes included",
         .outcome = R"(error: waiting for text "say \"hi\"\n" failed twice: "say \"hi\"\n")",
         .args = R"({"text":"say \"hi\"\n"})",
         .redacted = "error: waiting for text <redacted: 9 chars> failed twice: <redacted: 9 chars>"},
        {.name = "the text unquoted is another word",
         .outcome = "error: timed out after 300 ms waiting for the selector",
         .args = R"({"selector":"the"})",
         .redacted = "error: timed out after 300 ms waiting for the selector"},
        {.name = "members that are not redacted stay",
         .outcome = R"(error: no element "e5")",
         .args = R"({"ref":"e5","text":5})",
         .redacted = R"(error: no element "e5")"},
        {.name = "not an object", .outcome = R"(error: "x")", .args = R"("x")", .redacted = R"(error: "x")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome is matched against the arguments before masking; once masked, they no longer
        // hold the value to look for.
        EXPECT_EQ(redact_outcome(c.outcome, ordered_json::parse(c.args)), c.redacted);
    }
}

}  // namespace
}  // namespace tavelin::mcp
