#pragma once
// Internal to the tests: records to store, direct looks into the database
// file, and forked children that act on the same file as another process.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/sqlite.h"
#include "core/scheduler/store.h"
#include "core/scheduler/test_time.h"
#include "tests/support/interrupted.h"

namespace tavelin::scheduler {

inline Routine routine_named(std::string id, std::optional<std::string> schedule = std::nullopt)
{
    Routine r;
    r.id = std::move(id);
    r.name = "Routine " + r.id;
    r.prompt = "Do it";
    r.agent = Agent::Claude;
    r.schedule = std::move(schedule);
    r.enabled = true;
    return r;
}

// An hourly routine due at 2025-03-01T08:00:00Z.
inline Routine hourly_due(std::string id)
{
    Routine r = routine_named(std::move(id), "@every 1h");
    r.next_run_at = at("2025-03-01T08:00:00Z");
    return r;
}

inline Store open_store(const std::filesystem::path& path)
{
    auto store = Store::open(path);
    EXPECT_TRUE(store) << store.error().message();
    if (!store)
        std::abort();
    return std::move(*store);
}

inline Store memory_store()
{
    auto store = Store::open_in_memory();
    EXPECT_TRUE(store) << store.error().message();
    if (!store)
        std::abort();
    return std::move(*store);
}

template <class T>
T value_of(Result<T> result)
{
    EXPECT_TRUE(result) << result.error().message();
    if (!result)
        std::abort();
    return std::move(*result);
}

// A second connection to the file, as another program would open it.
inline sqlite::Connection raw_connection(const std::filesystem::path& path)
{
    auto c = sqlite::Connection::open(path.string());
    EXPECT_TRUE(c) << c.error().message;
    if (!c)
        std::abort();
    return std::move(*c);
}

inline std::vector<std::string> column_texts(sqlite::Connection& c, const std::string& sql)
{
    std::vector<std::string> texts;
    auto s = c.prepare(sql);
    EXPECT_TRUE(s) << s.error().message;
    while (s && s->step().value_or(false))
        texts.push_back(s->column_text(0));
    return texts;
}

inline std::int64_t scalar(sqlite::Connection& c, const std::string& sql)
{
    auto s = c.prepare(sql);
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s && s->step().value_or(false)) << sql;
    return s ? s->column_int64(0) : -1;
}

// A forked child running `body`; it tells the parent it is ready by
// calling the function it is given, and its result is its exit status.
class Child {
public:
    explicit Child(std::function<int(const std::function<void()>& ready)> body)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int status = body([fd = fds[1]] {
                const char byte = 'r';
                (void)!::write(fd, &byte, 1);
            });
            ::_exit(status);
        }
        ::close(fds[1]);
        ready_ = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(ready_);
    }

    // Blocks until the child said it is ready; false if it ended first.
    bool wait_ready()
    {
        char byte = 0;
        return ::tavelin::test::retry_interrupted([&] { return ::read(ready_, &byte, 1); }) == 1;
    }

    void kill() { ::kill(pid_, SIGKILL); }

    // The exit status, or 128 + the signal that ended it.
    int wait()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    bool reaped_ = false;
};

}  // namespace tavelin::scheduler
