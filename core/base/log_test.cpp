/*
 * Drives loggers with real sinks and compares what comes out: records held by a CaptureSink, or
 * the bytes that a descriptor sink leaves in a temporary file. LogFile supplies that file and its
 * descriptor. The table in line_cases covers formatting and level filtering, and the later tests
 * cover redirected stderr, concurrent writers, sink order with a throwing sink, and syslog. Where
 * a sink uses a LogFile, the file must outlive the logger, because the sink does not own the
 * descriptor.
 */
#include "core/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavelin::base {
namespace {

using namespace std::chrono_literals;

// A file in a fresh temp directory, opened for appending, removed afterwards.
class LogFile {
public:
    LogFile()
    {
        // mkdtemp replaces the X characters in place, so the path has to be in a writable string,
        // not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavelin-log-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        path_ = dir_ / "log.txt";
        // With O_APPEND each write lands at the current end of the file, so several sinks on this
        // descriptor add to the file and do not overwrite each other.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    ~LogFile()
    {
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }
    int fd() const { return fd_; }
    std::string contents() const
    {
        // Opens the path afresh, so reading starts at the first byte whatever the position of fd_.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST(LogTest, CaptureSinkKeepsLevelCategoryAndMessage)
{
    auto capture = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<Logger>(std::vector<std::shared_ptr<LogSink>>{capture});
    Log chat(logger, "chat");
    chat.debug("one");
    chat.with_category("routines").warning("two");
    chat.error("tavelin-mcp: accept failed: three");
    Log().error("a default Log discards this");

    auto records = capture->records();
    // Four messages were logged, but the default Log has no logger, which leaves three.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, LogLevel::debug);
    EXPECT_EQ(records[0].category, "chat");
    EXPECT_EQ(records[0].message, "one");
    EXPECT_EQ(records[1].level, LogLevel::warning);
    EXPECT_EQ(records[1].category, "routines");
    EXPECT_EQ(records[2].message, "tavelin-mcp: accept failed: three");

    chat.info("three again");
    // The match is by substring: the earlier "accept failed: three" and the new "three again" make
    // two.
    EXPECT_EQ(capture->count("three"), 2u);
    EXPECT_EQ(capture->count("absent"), 0u);
    capture->clear();
    EXPECT_TRUE(capture->records().empty());
}

TEST(LogTest, CaptureSinkWaitsForARecordFromAnotherThread)
{
    auto capture = std::make_shared<CaptureSink>();
    Log log(std::make_shared<Logger>(std::vector<std::shared_ptr<LogSink>>{capture}), "sync");
    // The lambda copies log and with it a share of the logger. The jthread joins when the test's
    // scope ends.
    std::jthread writer([log] {
        std::this_thread::sleep_for(5ms);
        log.info("phone paired");
    });
    // The 30 seconds are an upper bound that a passing run does not use up, since the wait ends
    // when the record arrives. The second wait has to run out, so it is kept to 1 ms.
    EXPECT_TRUE(capture->wait_for("paired", 30s));
    EXPECT_FALSE(capture->wait_for("never written", 1ms));
}

// One record and the sink's minimum level, with the exact bytes expected in the file.
struct LineCase {
    const char* name;
    LogLevel level;
    LogLevel minimum;
    const char* category;
    const char* message;
    const char* line;  // what the sink writes, "" for nothing
};

constexpr LineCase line_cases[] = {
    {.name = "info",
     .level = LogLevel::info,
     .minimum = LogLevel::info,
     .category = "chat",
     .message = "turn ended",
     .line = "info chat: turn ended\n"},
    {.name = "error",
     .level = LogLevel::error,
     .minimum = LogLevel::info,
     .category = "updates",
     .message = "tavelin-mcp: accept failed: x",
     .line = "error updates: tavelin-mcp: accept failed: x\n"},
    {.name = "warning",
     .level = LogLevel::warning,
     .minimum = LogLevel::debug,
     .category = "adblock",
     .message = "list stale",
     .line = "warning adblock: list stale\n"},
    {.name = "debug kept",
     .level = LogLevel::debug,
     .minimum = LogLevel::debug,
     .category = "devtools",
     .message = "attached",
     .line = "debug devtools: attached\n"},
    {.name = "debug below minimum",
     .level = LogLevel::debug,
     .minimum = LogLevel::info,
     .category = "devtools",
     .message = "attached",
     .line = ""},
    {.name = "warning below minimum",
     .level = LogLevel::warning,
     .minimum = LogLevel::error,
     .category = "sync",
     .message = "slow",
     .line = ""},
    // Printf directives are text like any other; read as a format they would crash.
    {.name = "format directives",
     .level = LogLevel::info,
     .minimum = LogLevel::info,
     .category = "profile",
     .message = "%s%n%x %%",
     .line = "info profile: %s%n%x %%\n"},
};

TEST(LogTest, FileDescriptorSinkWritesOneLinePerRecord)
{
    for (const auto& c : line_cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case, so contents() holds this record alone. It is declared before
        // the logger and so destroyed after it, which keeps the descriptor open while the sink
        // exists.
        LogFile file;
        Logger logger({make_file_descriptor_sink(file.fd(), c.minimum)});
        logger.write(c.level, c.category, c.message);
        EXPECT_EQ(file.contents(), c.line);
    }
}

TEST(LogTest, StderrSinkWritesToStandardError)
{
    LogFile file;
    // Keeps a second descriptor for the real stderr so that it can be put back. No ASSERT may
    // stand between the two dup2 calls, since its early return would leave stderr pointing at the
    // file.
    int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(file.fd(), STDERR_FILENO);
    Logger logger({make_stderr_sink()});
    logger.write(LogLevel::info, "downloads", "finished");
    // make_stderr_sink defaults to a minimum of info, so this record must leave no trace in the
    // file.
    logger.write(LogLevel::debug, "downloads", "hidden below info");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(file.contents(), "info downloads: finished\n");
}

// Two loggers share one descriptor, as two processes share stderr; only
// writing each line in one piece keeps the lines whole.
TEST(LogTest, ConcurrentWritersNeverInterleaveLines)
{
    constexpr int threads = 8;
    constexpr int lines = 300;
    const std::string padding(1500, 'x');
    LogFile file;
    // Each logger has a mutex of its own, so nothing in the process orders a write of one against
    // a write of the other.
    auto first = std::make_shared<Logger>(std::vector{make_file_descriptor_sink(file.fd())});
    auto second = std::make_shared<Logger>(std::vector{make_file_descriptor_sink(file.fd())});
    {
        // Leaving this scope joins the threads, so all lines are written before the file is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                // Odd threads use the first logger and even ones the second, four on each.
                Log log(t % 2 ? first : second, "t" + std::to_string(t));
                for (int i = 0; i < lines; ++i)
                    log.info(std::to_string(i) + " " + padding);
            });
        }
    }
    std::istringstream text(file.contents());
    // A missing key starts at 0, which is the first number each writer logs.
    std::map<std::string, int> next;  // per writer, the number its next line must carry
    std::string line;
    int total = 0;
    while (std::getline(text, line)) {
        ++total;
        std::istringstream fields(line);
        std::string level, category, number, rest;
        // A line such as "info t3: 17 xxx" splits into "info", "t3:", "17" and the padding. The
        // colon stays in the category, which does no harm because it is just the map key.
        fields >> level >> category >> number >> rest;
        ASSERT_EQ(level, "info") << line.substr(0, 80);
        ASSERT_EQ(rest, padding) << line.substr(0, 80);
        // Checks order as well as wholeness: a lost, repeated or swapped line of a writer breaks
        // its count.
        ASSERT_EQ(std::stoi(number), next[category]++) << line.substr(0, 80);
    }
    // 8 threads with 300 lines each give 2400.
    EXPECT_EQ(total, threads * lines);
}

TEST(LogTest, SinksRunInOrderAndAThrowingSinkHurtsNoOne)
{
    // Appends its tag on each record, so the string shows which sinks ran and in what order.
    struct Recording : LogSink {
        Recording(std::string* out, char tag) : out(out), tag(tag) {}
        void write(const LogRecord&) override { out->push_back(tag); }
        std::string* out;
        char tag;
    };
    struct Throwing : LogSink {
        void write(const LogRecord&) override { throw std::runtime_error("sink broke"); }
    };
    std::string order;
    Logger logger({std::make_shared<Recording>(&order, 'a'), std::make_shared<Throwing>()});
    logger.add_sink(std::make_shared<Recording>(&order, 'b'));
    EXPECT_NO_THROW(logger.write(LogLevel::info, "chat", "one"));
    logger.write(LogLevel::info, "chat", "two");
    // Each of the two writes runs 'a', then the throwing sink, then 'b', which add_sink placed
    // last. Had the throw stopped the loop, the result would be "aa".
    EXPECT_EQ(order, "abab");
}

// Nothing reads the system log back; the test passes if directives in the text do not crash the
// call at any level.
TEST(LogTest, SyslogSinkAcceptsAnyText)
{
    Logger logger({make_syslog_sink()});
    for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
        logger.write(level, "typescript", "log_test %s%n%s");
}

}  // namespace
}  // namespace tavelin::base
