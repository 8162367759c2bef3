/*
 * Carries a message from a Log to the sinks. The level methods of Log go through Log::write to
 * Logger::write, which builds one LogRecord and hands it to the sinks in turn while holding the
 * logger's mutex. The sinks here format it onto a file descriptor, pass it to syslog or store it
 * for tests. Because that mutex is not recursive and stays held throughout, a sink must not log to
 * its own logger, and a slow sink delays every thread that logs there.
 */
#include "core/base/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavelin::base {

std::string_view log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

Logger::Logger(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}

void Logger::add_sink(std::shared_ptr<LogSink> sink)
{
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void Logger::write(LogLevel level, std::string_view category, std::string_view message)
{
    // The strings are copied before the lock is taken, so the copying does not hold up other
    // threads, and all sinks read the same record.
    LogRecord record{level, std::string(category), std::string(message)};
    std::lock_guard lock(mutex_);
    for (const auto& sink : sinks_) {
        try {
            sink->write(record);
        } catch (...) {
            // A failing sink must not take the caller or the other sinks down.
        }
    }
}

Log::Log(std::shared_ptr<Logger> logger, std::string category)
    : logger_(std::move(logger)), category_(std::move(category))
{
}

void Log::write(LogLevel level, std::string_view message) const
{
    // A default-constructed Log has no logger, so its messages end here.
    if (logger_)
        logger_->write(level, category_, message);
}

void Log::debug(std::string_view message) const
{
    write(LogLevel::debug, message);
}
void Log::info(std::string_view message) const
{
    write(LogLevel::info, message);
}
void Log::warning(std::string_view message) const
{
    write(LogLevel::warning, message);
}
void Log::error(std::string_view message) const
{
    write(LogLevel::error, message);
}

Log Log::with_category(std::string category) const
{
    return Log(logger_, std::move(category));
}

namespace {

class FileDescriptorSink final : public LogSink {
public:
    FileDescriptorSink(int fd, LogLevel minimum) : fd_(fd), minimum_(minimum) {}

    void write(const LogRecord& record) override
    {
        // Relies on the enumerators being declared in rising severity: with a minimum of warning,
        // debug and info are dropped.
        if (record.level < minimum_)
            return;
        std::string line;
        // Besides the category and message a line needs at most 11 bytes: 7 for "warning", 1 for
        // the space, 2 for ": " and 1 for the newline. Reserving 12 therefore avoids a
        // reallocation.
        line.reserve(record.category.size() + record.message.size() + 12);
        line.append(log_level_name(record.level));
        line.push_back(' ');
        line.append(record.category);
        line.append(": ");
        line.append(record.message);
        line.push_back('\n');
        // One write for the whole line, so that other writers to the same
        // descriptor (another process sharing stderr) do not split it.
        std::size_t written = 0;
        while (written < line.size()) {
            ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (n < 0 && errno == EINTR)
                continue;
            // Zero also ends the loop, which would otherwise spin without progress.
            if (n <= 0)
                return;  // Nowhere to report a failing log.
            // After a short write the next pass sends just the remainder; in that case another
            // writer can get in between.
            written += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    LogLevel minimum_;
};

int syslog_priority(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::warning:
        return LOG_WARNING;
    case LogLevel::error:
        return LOG_ERR;
    }
    return LOG_NOTICE;
}

class SyslogSink final : public LogSink {
public:
    // openlog keeps the ident pointer, so it must point at storage that lives
    // as long as the process: the literal behind Logger::subsystem does.
    SyslogSink() { openlog(Logger::subsystem.data(), LOG_PID, LOG_USER); }

    void write(const LogRecord& record) override
    {
        std::string text = record.category + ": " + record.message;
        // The fixed "%s" keeps percent signs in the message from being read as directives. Text
        // after an embedded NUL is lost, since syslog takes a C string.
        syslog(syslog_priority(record.level), "%s", text.c_str());
    }
};

}  // namespace

std::shared_ptr<LogSink> make_file_descriptor_sink(int fd, LogLevel minimum)
{
    return std::make_shared<FileDescriptorSink>(fd, minimum);
}

std::shared_ptr<LogSink> make_stderr_sink(LogLevel minimum)
{
    return make_file_descriptor_sink(STDERR_FILENO, minimum);
}

std::shared_ptr<LogSink> make_syslog_sink()
{
    return std::make_shared<SyslogSink>();
}

void CaptureSink::write(const LogRecord& record)
{
    {
        // The inner scope releases the mutex before the notification, so a woken waiter need not
        // block on it again.
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    arrived_.notify_all();
}

std::vector<LogRecord> CaptureSink::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t CaptureSink::count(std::string_view substring) const
{
    std::lock_guard lock(mutex_);
    return count_locked(substring);
}

// The caller must hold mutex_. The predicate in wait_for runs with it held, so calling count()
// there would lock it twice. An empty substring matches every record.
std::size_t CaptureSink::count_locked(std::string_view substring) const
{
    std::size_t n = 0;
    for (const auto& record : records_)
        if (record.message.find(substring) != std::string::npos)
            ++n;
    return n;
}

bool CaptureSink::wait_for(std::string_view substring, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep and looks at all stored records, so one that
    // arrived earlier satisfies the wait at once unless clear() removed it. The mutex is released
    // during the sleep, which lets write() add records.
    return arrived_.wait_for(lock, timeout, [&] { return count_locked(substring) > 0; });
}

void CaptureSink::clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace tavelin::base
