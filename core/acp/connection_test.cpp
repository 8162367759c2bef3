/*
 * Runs connections against real child processes, with short `sh` scripts playing the agent, and
 * checks order, threading and lifetime. The fixture starts a script, spawns the reading task on a
 * runtime and shuts both down afterwards. Tests then send requests or notifications and judge the
 * answer, the lines a script saved to a file, or the process's list of threads. Handlers are tied
 * to promises, so a test learns when a line has been read and can keep the loop's thread inside a
 * handler while it tries something else.
 */
#include "core/acp/connection.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/acp/session_test_agents.h"
#include "tests/support/temp_dir.h"

namespace tavelin::acp {
namespace {

using nlohmann::json;
using Answer = tl::expected<json, RpcError>;

// Holds its own reference, so the connection outlives the caller's pointer until the stream ends;
// the last case of this suite depends on that. How run ended is dropped, since the tests judge by
// other signs.
base::Task<void> read_all(std::shared_ptr<Connection> connection)
{
    (void)co_await connection->run();
}

// A connection to `sh -c SCRIPT`, read until the test ends.
class ConnectionTest : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE leaves by a plain return. It may be called again within a
    // test: the members are replaced, and replacing `process` ends the earlier agent.
    void start(const std::string& script, ConnectionHandlers handlers = {})
    {
        auto started = Connection::start(AgentConfig{"/bin/sh", {"-c", script}, {}}, std::move(handlers));
        ASSERT_TRUE(started) << started.error();
        connection = started->connection;
        process.emplace(std::move(started->process));
        // Spawned rather than awaited, because run lasts as long as the stream. Without it nothing
        // would be read and a request would wait for its answer in vain.
        runtime->spawn(read_all(connection));
    }

    ~ConnectionTest() override
    {
        // Null when start was not called or failed. Closing comes first: once it returns, the
        // connection hands nothing more to the runtime, which is destroyed after this body.
        if (connection)
            connection->close();
        process.reset();  // ends the group
    }

    // Calls `on_notification` for the notification named `method` only.
    static ConnectionHandlers on(const std::string& method, std::function<void()> call)
    {
        ConnectionHandlers handlers;
        // Captures copies, because the handler is called long after this function has returned.
        handlers.on_notification = [method, call](const std::string& name, const json&) {
            if (name == method)
                call();
        };
        return handlers;
    }

    // Declared first, hence destroyed last, after the connection and the process.
    std::unique_ptr<base::Runtime> runtime = std::move(*base::Runtime::create());
    std::shared_ptr<Connection> connection;
    std::optional<base::ChildProcess> process;
};

// The single quotes are for the shell, so the JSON's double quotes reach printf untouched. Id 0
// fits only the first request of a connection, as ids count up from 0.
constexpr const char* answer_zero = R"('{"jsonrpc":"2.0","id":0,"result":{"ok":true}}')";

// The handler stays blocked until the answer has been taken, so the request has to resume while
// the loop may be stuck on the very next line. Were it resumed by the loop after the whole batch,
// the wait would run into the deadline.
TEST_F(ConnectionTest, AnAnswerIsNotHeldUpByASlowNotificationReadWithIt)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One write, so both lines are read together.
    start(std::string("read line; printf '%s\\n%s\\n' ") + answer_zero +
              R"( '{"jsonrpc":"2.0","method":"slow","params":{}}'; exec cat >/dev/null)",
          on("slow", [released] { released.wait_for(test::deadline); }));
    // Two layers: the optional is empty when the deadline passed, and the value inside is the
    // result or the agent's error.
    std::optional<Answer> answer =
        runtime->block_on(base::with_timeout(connection->request("ask", json::object()), test::deadline));
    release.set_value();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, (json{{"ok", true}}));
}

// Asks, then sends "go" and blocks its thread until the agent's answer to
// "go" has been read: true when it was.
base::Task<bool> ask_then_block(Connection& connection, std::shared_future<void> read_later)
{
    Answer answer = co_await connection.request("ask", json::object());
    if (!answer)
        co_return false;
    (void)connection.notify("go", json::object());
    // A real block, not a co_await: it occupies whichever thread resumed the request, which is
    // what the test is about.
    co_return read_later.wait_for(test::deadline) == std::future_status::ready;
}

// The agent prints "later" only after reading "go", thus after the request has resumed. If the
// loop's own thread had resumed it, that thread would now be blocked waiting for a line only it
// can read, and the result would be false at the deadline.
TEST_F(ConnectionTest, ARequestResumedByReadingDoesNotHoldUpReading)
{
    std::promise<void> later;
    start(std::string("read line; printf '%s\\n' ") + answer_zero +
              R"(; read line; printf '%s\n' '{"jsonrpc":"2.0","method":"later","params":{}}'; exec cat >/dev/null)",
          on("later", [&later] { later.set_value(); }));
    EXPECT_TRUE(runtime->block_on(ask_then_block(*connection, later.get_future().share())));
}

base::Task<Answer> send_big_then_ask(Connection& connection, const json& big)
{
    (void)connection.notify("big", big);
    co_return co_await connection.request("small", json::object());
}

// 4 MiB is far more than a pipe holds by default, so the first line cannot be written in one go
// and the request must wait behind its remainder. `head -n 2` ends after both lines and only then
// is the answer printed, so the file is complete when the answer arrives.
TEST_F(ConnectionTest, ALineLongerThanThePipeTakesIsWrittenWholeAndInOrder)
{
    tavelin::test::TempDir dir;
    std::string received = (dir.path() / "received").string();
    start("head -n 2 > '" + received + "'; printf '%s\\n' " + answer_zero + "; exec cat >/dev/null");
    json big = {{"text", std::string(4 * 1024 * 1024, 'x')}};
    Answer answer = runtime->block_on(send_big_then_ask(*connection, big));
    ASSERT_TRUE(answer) << answer.error().message;
    std::ifstream in(received);
    std::vector<json> lines;
    // A torn or interleaved line is not valid JSON; parse would throw and fail the test.
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (json{{"jsonrpc", "2.0"}, {"method", "big"}, {"params", big}}));
    EXPECT_EQ(lines[1], (json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "small"}, {"params", json::object()}}));
}

TEST_F(ConnectionTest, ANotificationFromOutsideTheRuntimeToAClosedInputDoesNotRaiseSigpipe)
{
    std::promise<void> closed;
    // The script closes its standard input before it prints, so the notification tells the test
    // that the agent no longer reads.
    start(R"(exec 0<&-; printf '%s\n' '{"jsonrpc":"2.0","method":"closed","params":{}}'; exec sleep 60)",
          on("closed", [&closed] { closed.set_value(); }));
    ASSERT_EQ(closed.get_future().wait_for(test::deadline), std::future_status::ready);
    // SIGPIPE is not blocked on this thread: writing here would end the test.
    EXPECT_TRUE(connection->notify("after", json::object()));
    // Still accepted even if the first write has failed by now: `sleep` keeps the agent's output
    // open, so the connection has not ended.
    EXPECT_TRUE(connection->notify("again", json::object()));
}

// A line sent from outside the runtime is written by the loop, here held up
// by a slow handler; a line sent after it from a runtime thread still goes
// out after it, as a cancel must reach the agent before the next prompt.
TEST_F(ConnectionTest, LinesFromOutsideAndInsideTheRuntimeGoOutInTheOrderSent)
{
    tavelin::test::TempDir dir;
    std::string received = (dir.path() / "received").string();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    start(R"(printf '%s\n' '{"jsonrpc":"2.0","method":"slow","params":{}}'; head -n 2 > ')" + received +
              "'; printf '%s\\n' " + answer_zero + "; exec cat >/dev/null",
          on("slow", [&entered, released] {
              entered.set_value();
              released.wait_for(test::deadline);
          }));
    ASSERT_EQ(entered.get_future().wait_for(test::deadline), std::future_status::ready);
    ASSERT_TRUE(connection->notify("first", json::object()));
    // On a thread of its own, because block_on waits for an answer that cannot come until this
    // thread releases the handler.
    auto asked = std::async(std::launch::async, [this] {
        return runtime->block_on(base::with_timeout(connection->request("second", json::object()), test::deadline));
    });
    // Time for a runtime thread that wrote at once to have written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Only now can the loop write "first", with "second" behind it. The script then has its two
    // lines and answers id 0, which is the request's, since a notification uses up no id.
    release.set_value();
    std::optional<Answer> answer = asked.get();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().message;
    std::ifstream in(received);
    std::vector<std::string> methods;
    for (std::string line; std::getline(in, line);)
        methods.push_back(json::parse(line).value("method", ""));
    EXPECT_EQ(methods, (std::vector<std::string>{"first", "second"}));
}

// Both pointers are held by value, so a late answer still finds the connection and the promise
// after the test body has given up waiting.
base::Task<void> ask_into(std::shared_ptr<Connection> connection, std::shared_ptr<std::promise<Answer>> answer)
{
    answer->set_value(co_await connection->request("ask", json::object()));
}

// The first agent's loop sits in its handler while a second connection asks on the only worker. A
// handler run on that worker, or one loop shared by both connections, would keep the answer away
// until the deadline.
TEST_F(ConnectionTest, ASlowHandlerHoldsUpNeitherTheRuntimeNorAnotherConnection)
{
    // One worker: a handler called on it would hold up every task.
    runtime = std::move(*base::Runtime::create({.worker_threads = 1}));
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    start(R"(printf '%s\n' '{"jsonrpc":"2.0","method":"slow","params":{}}'; exec cat >/dev/null)",
          on("slow", [&entered, released] {
              entered.set_value();
              released.wait_for(test::deadline);
          }));
    ASSERT_EQ(entered.get_future().wait_for(test::deadline), std::future_status::ready);

    std::string answers = std::string("read line; printf '%s\\n' ") + answer_zero + "; exec cat >/dev/null";
    auto other = Connection::start(AgentConfig{"/bin/sh", {"-c", answers}, {}}, {});
    ASSERT_TRUE(other) << other.error();
    runtime->spawn(read_all(other->connection));
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = answer->get_future();
    runtime->spawn(ask_into(other->connection, answer));
    bool in_time = answered.wait_for(test::deadline) == std::future_status::ready;
    release.set_value();
    // The fixture closes only its own connection, so this one is closed by hand, before an ASSERT
    // can return early.
    other->connection->close();
    ASSERT_TRUE(in_time);
    Answer got = answered.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (json{{"ok", true}}));
}

// Whether the request resumed on a thread of `runtime`, with the answer it got.
base::Task<bool> ask_on(Connection& connection, base::Runtime& runtime)
{
    Answer answer = co_await connection.request("ask", json::object());
    // Read after the co_await, so it names the runtime of the thread that resumed the coroutine.
    co_return answer&& base::Runtime::current() == &runtime;
}

TEST_F(ConnectionTest, ARequestResumesOnTheRuntimeThatAwaitsIt)
{
    const std::string after = R"('{"jsonrpc":"2.0","method":"after","params":{}}')";
    // The answer alone, then the answer with a notification in the same write, where the loop
    // still has a line to handle after it. Each round starts a new connection, so id 0 fits again.
    for (const std::string& reply : {std::string("printf '%s\\n' ") + answer_zero,
                                     std::string("printf '%s\\n%s\\n' ") + answer_zero + " " + after}) {
        SCOPED_TRACE(reply);
        start("read line; " + reply + "; exec cat >/dev/null");
        EXPECT_TRUE(runtime->block_on(ask_on(*connection, *runtime)));
        connection->close();
    }
}

// Asks `count` times in turn; true when each answer is its own request's.
base::Task<bool> ask_in_turn(Connection& connection, int count)
{
    for (int n = 0; n < count; ++n) {
        Answer answer = co_await connection.request("ask", json::object());
        // The script numbers its replies from 0 and one request is open at a time, so reply n
        // belongs to round n.
        if (!answer || *answer != json{{"n", n}})
            co_return false;
    }
    co_return true;
}

// Even replies come at once and may be caught by the request's 50 us poll; odd ones come after 10
// ms, when it has suspended. Forty rounds switch between the two: n=0 at once, n=1 late, n=2 at
// once.
TEST_F(ConnectionTest, EachAnswerReachesItsRequestWhetherItComesAtOnceOrLater)
{
    // Answers at once, then after the request has stopped polling for them.
    start(R"(n=0; while read line; do
                 [ $((n % 2)) = 1 ] && sleep 0.01
                 printf '{"jsonrpc":"2.0","id":%d,"result":{"n":%d}}\n' $n $n; n=$((n + 1))
             done)");
    EXPECT_TRUE(runtime->block_on(ask_in_turn(*connection, 40)));
}

// The threads of this process named `name`.
int threads_named(const std::string& name)
{
    // Linux lists each thread as a folder whose `comm` holds its name. A thread that ends during
    // the walk leaves nothing to read and is not counted.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Polls, because the end may come a little later: the reading task can hold the last reference,
// and a thread that drops its own connection is not joined.
bool no_threads_named(const std::string& name)
{
    auto until = std::chrono::steady_clock::now() + test::deadline;
    while (threads_named(name) != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ConnectionTest, TheLoopsThreadEndsWithItsConnectionHoweverItEnds)
{
    struct Case {
        const char* name;
        const char* script;
        bool run;
        bool close;
    };
    const Case cases[] = {
        {"closed while the agent runs, read", "exec cat >/dev/null", true, true},
        {"closed while the agent runs, never read", "exec cat >/dev/null", false, true},
        {"the agent exits, read", "exit 0", true, false},
        {"the agent exits, never read", "exit 0", false, false},
        {"let go while the agent runs, read", "exec cat >/dev/null", true, false},
        {"let go while the agent runs, never read", "exec cat >/dev/null", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Connection::start(AgentConfig{"/bin/sh", {"-c", c.script}, {}}, {});
        ASSERT_TRUE(started) << started.error();
        std::optional<base::ChildProcess> agent(std::move(started->process));
        // Exactly one: the fixture's own connection is not started here, and each earlier case
        // waited for its thread to go.
        EXPECT_EQ(threads_named("tavelin-acp"), 1);
        if (c.run)
            runtime->spawn(read_all(started->connection));
        if (c.close)
            started->connection->close();
        // When run was never spawned this drops the last reference. Otherwise the reading task
        // still holds one, and without a close it is the agent's end below that finishes the
        // stream.
        started->connection.reset();
        agent.reset();  // ends the group
        EXPECT_TRUE(no_threads_named("tavelin-acp"));
    }
}

}  // namespace
}  // namespace tavelin::acp
