// Tool-call round trips: `tools/call` of `tabs_list` on the fake browser,
// straight on the socket and through the tavelin-mcp bridge, with 1 and 16
// concurrent clients, printed beside the floor measured in the same run: the
// same request bytes echoed over a bare Unix socket.
//
// Targets, p50 as a ratio to the floor: one client 4x on the socket and 6x
// through the bridge; sixteen clients 8x and 10x.
//
// Beside the latencies, the processor time (user and kernel, microseconds)
// and the context switches per call of this process (server and clients) and
// of the bridges: on a loaded
// machine those say more of the cost of a call than its latency does.
//
// `mcp_roundtrip_bench [socket|bridge] [CLIENTS]` measures one path and one
// client count alone (still beside its floor), for profiling.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/audit.h"
#include "core/mcp/policy.h"
#include "core/mcp/server.h"
#include "core/mcp/service.h"
#include "tests/support/fake_browser_driver.h"

// Times request and answer pairs over byte streams: each client thread writes one line, waits for
// one line back and notes the time taken. main starts an MCP server inside this process on a
// socket in a temporary folder, with an EchoServer beside it. For each client count measure runs
// against the echo first, and print divides the p50 of the socket and bridge runs by that floor.
// Stream hides whether a client speaks over a socket or through a child's pipes, so one loop
// serves all paths. Processor time is read on both sides of the timed part, for this process and
// for the bridges.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavelin;
using Clock = std::chrono::steady_clock;

constexpr int warmup_calls = 200;
constexpr int total_calls = 20000;  // shared out among the clients of a run

// Prints the text for errno, so nothing that may change errno should come between the failed call
// and this one.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "mcp_roundtrip_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// The newline ends the message, and read_line waits for one in the answer. The echo runs send the
// same line, so the floor moves the same request bytes.
std::string call_line(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"tabs_list","arguments":{}}})"
           "\n";
}

// Two messages in one write. The first has an id and gets an answer; the second is a notification
// and gets none, so measure reads a single line after it.
const std::string handshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

sockaddr_un address_of(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy stops one byte short of the array, so the path stays
    // terminated. It has to fit in 107 bytes on Linux.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// One byte stream to the server: a socket, or the two pipes of a bridge.
class Stream {
public:
    // Takes over both descriptors and the child process. A socket passes the same descriptor
    // twice; -1 means that there is no child to wait for.
    Stream(int read_fd, int write_fd, pid_t child = -1) : read_fd_(read_fd), write_fd_(write_fd), child_(child) {}
    // A copy would close the same descriptors and wait for the same child a second time.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // The order matters for a bridge: closing the write end gives it the end of its input, on
    // which it can exit, and only then does waitpid collect it. Waiting first would block on a
    // child that still waits for requests.
    ~Stream()
    {
        // For a socket both members are one descriptor, which must be closed once.
        if (write_fd_ != read_fd_)
            ::close(write_fd_);
        ::close(read_fd_);
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }

    void write_all(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may take only part of the bytes, so the loop goes on from where it stopped.
            ssize_t n = ::write(write_fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                fail("write");
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits for one complete line and drops it unread. Bytes behind the newline stay in pending_
    // for the next call, and a line that arrives in pieces is gathered there until its newline
    // comes.
    void read_line()
    {
        for (;;) {
            if (auto newline = pending_.find('\n'); newline != std::string::npos) {
                pending_.erase(0, newline + 1);
                return;
            }
            char chunk[65536];
            ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
            if (n <= 0)
                fail("read");
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t child() const { return child_; }

private:
    int read_fd_;
    int write_fd_;
    pid_t child_;
    std::string pending_;
};

std::unique_ptr<Stream> connect_socket(const fs::path& path)
{
    // Close-on-exec keeps this descriptor out of bridges spawned later, where a copy would hold
    // the connection open after it is closed here.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    return std::make_unique<Stream>(fd, fd);
}

std::unique_ptr<Stream> spawn_bridge(const fs::path& socket)
{
    int to_child[2];
    int from_child[2];
    // Without close-on-exec a later bridge would inherit the write end of an earlier one's input.
    // Closing it here would then not end that input, and the wait in ~Stream would hang. The
    // copies made by dup2 don't carry the flag, so the child keeps just its standard streams.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string program = std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp";
    std::string socket_text = socket.string();
    // posix_spawn wants pointers to writable characters, so the texts live in local strings that
    // last until it has returned.
    char* argv[] = {program.data(), const_cast<char*>("--socket"), socket_text.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) != 0)
        fail("posix_spawn tavelin-mcp");
    // The two ends that the child uses are closed next in this process. If the write end of its
    // output stayed open here, read_line would never see the end of file when a bridge dies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    return std::make_unique<Stream>(from_child[0], to_child[1], child);
}

// Echoes every byte back on each connection: the floor of a round trip.
class EchoServer {
public:
    // The socket is bound and listening before the thread starts, so clients can connect as soon
    // as the constructor returns.
    explicit EchoServer(fs::path path) : path_(std::move(path))
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = address_of(path_);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            fail("echo listen");
        // Gives each connection a thread of its own and ends when accept4 fails, which the
        // shutdown in the destructor brings about.
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                // The thread owns its descriptor and echoes until the client closes its side and
                // read returns 0.
                connections_.emplace_back([fd] {
                    char chunk[65536];
                    ssize_t n;
                    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
                        if (::write(fd, chunk, static_cast<std::size_t>(n)) != n)
                            break;
                    ::close(fd);
                });
            }
        });
    }
    // The shutdown wakes a blocked accept4, which close alone would not do on Linux. The clients'
    // streams must be gone by now, as the connection threads end only when their peers close;
    // measure destroys its streams before it returns.
    ~EchoServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Joined first, so that no connection can be added while the list is walked.
        acceptor_.join();
        for (std::thread& connection : connections_)
            connection.join();
        fs::remove(path_);
    }

private:
    fs::path path_;
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor thread only, until joined
};

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double calls_per_second = 0;
    double user_us_per_call = 0;
    double system_us_per_call = 0;
    double switches_per_call = 0;
};

// Processor time, in user space and in the kernel, and context switches so far.
struct Usage {
    double user_us = 0;
    double system_us = 0;
    double switches = 0;

    Usage& operator+=(const Usage& other)
    {
        user_us += other.user_us;
        system_us += other.system_us;
        switches += other.switches;
        return *this;
    }
};

// RUSAGE_SELF adds up all threads of the process, so the server's work, the clients' and the
// echo's come as one figure.
Usage own_usage()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
    };
    return Usage{micros(usage.ru_utime), micros(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// Every thread of a child, from /proc/PID/task/TID/stat (times in clock
// ticks) and status (switches).
Usage child_usage(pid_t child)
{
    // With the usual 100 ticks a second, one tick is 10,000 microseconds.
    static const double micros_per_tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    Usage usage;
    std::error_code error;
    // The error code turns a folder that can't be opened, such as that of a child already gone,
    // into an empty loop in place of an exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(child) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        // Read whole and cut after the last closing parenthesis, because a thread's name may
        // itself contain blanks or parentheses and would shift the fields.
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the name in parentheses, the state first: utime and stime are the 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        // Skips the state and the ten fields after it, which leaves the stream at utime.
        for (int i = 0; i < 11 && fields >> field; ++i) {}
        double user_ticks = 0;
        double system_ticks = 0;
        fields >> user_ticks >> system_ticks;
        // Ticks are coarse, but the difference is spread over a whole run: one tick of 10,000
        // microseconds over 20,000 calls changes the figure by 0.5.
        usage.user_us += user_ticks * micros_per_tick;
        usage.system_us += system_ticks * micros_per_tick;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                usage.switches += std::stod(line.substr(line.find(':') + 1));
    }
    return usage;
}

Usage usage_of(const std::vector<std::unique_ptr<Stream>>& streams)
{
    Usage usage = own_usage();
    // Only bridges have a child; for sockets and the echo the sum is this process alone.
    for (const auto& stream : streams)
        if (stream->child() > 0)
            usage += child_usage(stream->child());
    return usage;
}

// Runs `clients` concurrent clients, each opening its stream with `open` and
// then calling one at a time; `mcp` says whether to shake hands first.
Figures measure(int clients, bool mcp, const std::function<std::unique_ptr<Stream>()>& open)
{
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < clients; ++i) {
        streams.push_back(open());
        // The echo must not get the handshake: it would send both lines back, and with one of them
        // left in pending_ each later read would return a line too early.
        if (mcp) {
            streams.back()->write_all(handshake);
            streams.back()->read_line();
        }
        // The warm-up is shared out and rounded up: a single client makes 201 calls, each of
        // sixteen makes 13. Its latencies are not kept.
        for (int call = 0; call < warmup_calls / clients + 1; ++call) {
            streams.back()->write_all(call_line(call + 1));
            streams.back()->read_line();
        }
    }

    // The remainder is dropped: three clients make 6,666 calls each, 19,998 in all. The figures
    // divide by the latencies actually collected, so they stay right.
    const int per_client = total_calls / clients;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // i is captured by value because it changes while the threads start. Each thread touches only
    // its own stream and its own slot of latencies, and neither outer vector is resized meanwhile.
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            Stream& stream = *streams[static_cast<std::size_t>(i)];
            std::vector<double>& mine = latencies[static_cast<std::size_t>(i)];
            mine.reserve(static_cast<std::size_t>(per_client));
            // Built beforehand, so that making the strings counts neither in the latencies nor in
            // the processor time.
            std::vector<std::string> lines;
            for (int call = 0; call < per_client; ++call)
                lines.push_back(call_line(1000 + call));
            // Reports in and spins until go, so that all clients begin together and none runs
            // alone while others are still being created.
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            for (const std::string& line : lines) {
                auto start = Clock::now();
                stream.write_all(line);
                stream.read_line();
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    while (ready.load() < clients)
        std::this_thread::yield();
    // Taken once every client is ready, which leaves thread creation and request building out of
    // the difference.
    Usage before = usage_of(streams);
    auto started = Clock::now();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    // Lasts until the slowest client is done, so calls per second is the rate of the whole group.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Usage after = usage_of(streams);

    std::vector<double> all;
    for (const auto& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    // The position is cut to a whole index: of 20,000 sorted latencies, p50 is number 9,999 and
    // p99 number 19,799, counted from 0.
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    const auto calls = static_cast<double>(all.size());
    return Figures{at(0.50),
                   at(0.99),
                   calls / seconds,
                   (after.user_us - before.user_us) / calls,
                   (after.system_us - before.system_us) / calls,
                   (after.switches - before.switches) / calls};
}

// A p50 of 60 over a floor of 15 prints 4.00x and meets a target of 4. The floor's own row passes
// 0 to leave the verdict out. A missed target changes only the text, not the exit status.
void print(const char* path, int clients, const Figures& figures, const Figures& floor, double target)
{
    double ratio = figures.p50_us / floor.p50_us;
    std::printf("%-8s %7d %10.1f %10.1f %12.0f %9.1f %9.1f %8.1f %9.2fx", path, clients, figures.p50_us, figures.p99_us,
                figures.calls_per_second, figures.user_us_per_call, figures.system_us_per_call,
                figures.switches_per_call, ratio);
    if (target > 0)
        std::printf("  (target %.0fx: %s)", target, ratio <= target ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string only_path = argc > 1 ? argv[1] : "";
    // 0 stands for both default counts. atoi also gives 0 for a word that is no number, which the
    // check below rejects when the argument was given.
    int only_clients = argc > 2 ? std::atoi(argv[2]) : 0;
    if ((!only_path.empty() && only_path != "socket" && only_path != "bridge") || (argc > 2 && only_clients <= 0) ||
        argc > 3) {
        std::fprintf(stderr, "usage: mcp_roundtrip_bench [socket|bridge] [CLIENTS]\n");
        return 2;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/tvl-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        fail("mkdtemp");
    fs::path dir = pattern;
    fs::path socket = dir / "mcp.sock";

    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    base::Log log(logger, "mcp");
    auto runtime = base::Runtime::create();
    auto audit = mcp::AuditLog::open(dir / "mcp-audit.jsonl");
    if (!runtime || !audit) {
        std::fprintf(stderr, "mcp_roundtrip_bench: cannot start the runtime or open the audit log\n");
        return 1;
    }
    auto driver = std::make_shared<test::FakeBrowserDriver>();
    driver->keep_call_log(false);
    for (int i = 0; i < 5; ++i)
        driver->add_tab("https://example.com/page/" + std::to_string(i), "Example page " + std::to_string(i));
    mcp::McpService service =
        mcp::McpService::create(driver, mcp::Policy{}, std::make_shared<mcp::AuditLog>(std::move(*audit)), log)
            .with_session_secrets(mcp::SessionSecrets(log));
    auto server = (*runtime)->block_on(mcp::serve_unix(service, socket, mcp::ServerOptions{.log = log}));
    if (!server) {
        std::fprintf(stderr, "mcp_roundtrip_bench: %s\n", server.error().message.c_str());
        return 1;
    }

    std::printf("tools/call tabs_list round trips, %d calls per run (latencies in microseconds)\n", total_calls);
    std::printf("%-8s %7s %10s %10s %12s %9s %9s %8s %10s\n", "path", "clients", "p50", "p99", "calls/s", "user/call",
                "sys/call", "cs/call", "p50/floor");
    std::fflush(stdout);
    {
        // In a block of its own, so the echo has stopped and removed its socket before the server
        // is taken down.
        EchoServer echo(dir / "echo.sock");
        std::vector<int> counts = only_clients > 0 ? std::vector<int>{only_clients} : std::vector<int>{1, 16};
        for (int clients : counts) {
            // Measured anew for each client count, so sixteen clients are compared with sixteen on
            // the bare socket, under the same contention.
            Figures floor = measure(clients, false, [&] { return connect_socket(dir / "echo.sock"); });
            print("floor", clients, floor, floor, 0);
            if (only_path.empty() || only_path == "socket")
                print("socket", clients, measure(clients, true, [&] { return connect_socket(socket); }), floor,
                      clients == 1 ? 4 : 8);
            if (only_path.empty() || only_path == "bridge")
                print("bridge", clients, measure(clients, true, [&] { return spawn_bridge(socket); }), floor,
                      clients == 1 ? 6 : 10);
        }
    }

    {
        // Moving the server into a local of this block destroys it here, before the runtime that
        // started it is reset and before the folder with its socket is removed.
        mcp::UnixServer released = std::move(*server);
    }
    runtime->reset();
    fs::remove_all(dir);
    return 0;
}
