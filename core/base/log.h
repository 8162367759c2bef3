#pragma once
// Logging without global state: main (or a test) creates one Logger with its
// sinks and hands out Log values, one per category ("chat", "routines", ...).
// Messages are written byte for byte as given and are never read as a format
// string. Callers keep secrets out of messages; the logger cannot tell.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::base {

enum class LogLevel { debug, info, warning, error };

// "debug", "info", "warning" or "error".
std::string_view log_level_name(LogLevel level);

struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string category;
    std::string message;
};

// Receives every record of a Logger, under the logger's lock, so a sink that
// belongs to one logger needs no lock of its own. write() should not throw; a
// throw is swallowed.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Thread-safe: write() may be called from any thread; each record reaches the
// sinks in the order they were added, under one lock, so records never
// interleave.
class Logger {
public:
    static constexpr std::string_view subsystem = "com.mirethal.tavelin";

    explicit Logger(std::vector<std::shared_ptr<LogSink>> sinks = {});

    void add_sink(std::shared_ptr<LogSink> sink);
    void write(LogLevel level, std::string_view category, std::string_view message);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<LogSink>> sinks_;
};

// One category of one logger: a cheap value to copy into whatever logs. A
// default-constructed Log discards everything.
class Log {
public:
    Log() = default;
    Log(std::shared_ptr<Logger> logger, std::string category);

    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;
    void write(LogLevel level, std::string_view message) const;

    // The same logger under another category.
    Log with_category(std::string category) const;

    const std::string& category() const { return category_; }

private:
    std::shared_ptr<Logger> logger_;
    std::string category_;
};

// Writes "<level> <category>: <message>\n" to stderr, one write() per
// record, for records at `minimum` or above.
std::shared_ptr<LogSink> make_stderr_sink(LogLevel minimum = LogLevel::info);

// The same onto any file descriptor, which the caller keeps open for as long
// as the sink lives (the sink does not close it).
std::shared_ptr<LogSink> make_file_descriptor_sink(int fd, LogLevel minimum = LogLevel::info);

// Sends records to syslog (journald picks them up) with the ident
// Logger::subsystem, facility LOG_USER, priorities LOG_DEBUG, LOG_INFO,
// LOG_WARNING and LOG_ERR, and the text "<category>: <message>".
std::shared_ptr<LogSink> make_syslog_sink();

// For tests: keeps every record and lets a test wait for one to arrive.
// Thread-safe, so it may also be shared by several loggers.
class CaptureSink : public LogSink {
public:
    void write(const LogRecord& record) override;

    std::vector<LogRecord> records() const;
    // How many records have a message containing `substring`.
    std::size_t count(std::string_view substring) const;
    // Waits until some message contains `substring`; false after `timeout`.
    bool wait_for(std::string_view substring, std::chrono::milliseconds timeout) const;
    void clear();

private:
    std::size_t count_locked(std::string_view substring) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<LogRecord> records_;
};

}  // namespace tavelin::base
