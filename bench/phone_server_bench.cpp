// The phone server's authenticated GET /v1/health on one keep-alive loopback
// connection, with 1 and 100 paired devices, beside a bare Beast server that
// answers a fixed 200 on the same runtime, driven by the same libcurl client
// in the same run; p50 and p99, and the bearer check's share of the p50.
// Then 100 clients at once (h2load) at 100 devices: over HTTP/1.1 beside the
// bare Beast server, over HTTP/2 beside nghttpd serving a fixed file.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/base/child_process.h"
#include "core/sync/sync.h"
#include "tests/support/http_client.h"
#include "tests/support/sync_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace tavelin;
using namespace std::chrono_literals;
using asio::ip::tcp;

// The first 300 calls of measure() are sent but not recorded, so opening the connection on the
// first call stays out of the figures.
constexpr int warm_up = 300;
constexpr int requests = 5000;
constexpr int checks = 5000;
constexpr int clients = 100;
constexpr int concurrent_requests = 50000;
// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, so the server loops below end by a plain check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Figures {
    double p50 = 0;  // microseconds
    double p99 = 0;
};

// Takes its own copy to sort and picks by index without interpolating: 5000 values give indices
// 2500 and 4950, 50000 give 25000 and 49500. Needs at least one value.
Figures figures(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100]};
}

// Sends the same call one after another through one client, so each time is a full round trip with
// nothing else in flight from here. Any failure ends the program rather than skewing a percentile.
Figures measure(const std::string& url, const std::string& token)
{
    test::HttpClient client;
    test::HttpCall call;
    call.url = url + "/v1/health";
    call.headers = {"Authorization: Bearer " + token};
    std::vector<double> times;
    for (int i = 0; i < warm_up + requests; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto reply = client.send(call);
        auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (reply.status != 200) {
            std::fprintf(stderr, "phone_server_bench: %s answered %ld %s\n", url.c_str(), reply.status,
                         reply.error.c_str());
            std::exit(1);
        }
        if (i >= warm_up)
            times.push_back(took);
    }
    // A second connection would mean that some recorded time includes a connect, and the figures
    // are meant for one kept-alive connection.
    if (client.connections_opened() != 1) {
        std::fprintf(stderr, "phone_server_bench: the client opened %ld connections\n", client.connections_opened());
        std::exit(1);
    }
    return figures(std::move(times));
}

// `clients` connections at once, one request in flight on each, through
// h2load; the time of every request from its log.
Figures load(const std::string& url, const std::string& token, bool http2, const std::filesystem::path& log)
{
    // The 50000 requests are shared by 100 connections, about 500 each; "-m 1" keeps HTTP/2 from
    // sending several streams at once, so both protocols run under the same load.
    std::vector<std::string> argv = {"h2load",
                                     "-c",
                                     std::to_string(clients),
                                     "-n",
                                     std::to_string(concurrent_requests),
                                     "-m",
                                     "1",
                                     "-H",
                                     "authorization: Bearer " + token,
                                     "--log-file=" + log.string()};
    if (!http2)
        argv.push_back("--h1");
    argv.push_back(url + "/v1/health");
    int exit_code = 0;
    auto out = ::tavelin::test::run_program(argv, &exit_code);
    // The exit code alone does not tell how the requests were answered, so the summary must also
    // count all 50000 as 2xx.
    if (exit_code != 0 || out.find(std::to_string(concurrent_requests) + " 2xx") == std::string::npos) {
        std::fprintf(stderr, "phone_server_bench: h2load on %s: %s\n", url.c_str(), out.c_str());
        std::exit(1);
    }
    std::ifstream in(log);
    std::vector<double> times;
    long long start = 0;
    int status = 0;
    double micros = 0;
    // Each log row holds a start time, a status and the duration in microseconds; only the
    // duration is kept. Reading ends at the first row that does not parse as three numbers.
    while (in >> start >> status >> micros)
        times.push_back(micros);
    // main uses the same log name again for the HTTP/2 round, which must not read rows left by the
    // HTTP/1.1 round.
    std::filesystem::remove(log);
    return figures(std::move(times));
}

// The HTTP/2 floor: nghttpd answering a small file, on a port it is given.
class Nghttpd {
public:
    // Writes the file under v1/health, so load() can ask for the same path as on the other
    // servers, with the same body as bare_connection. Then makes up to five attempts to start
    // nghttpd; url stays empty until one accepts a connection, and so serves as the success flag
    // for both loops.
    explicit Nghttpd(const std::filesystem::path& dir)
    {
        std::filesystem::create_directories(dir / "v1");
        std::ofstream(dir / "v1" / "health") << R"({"version":"bench","paired_devices":1})";
        for (int attempt = 0; attempt < 5 && url.empty(); ++attempt) {
            // Ends the child of an attempt that never answered; does nothing on the first round.
            stop();
            // The temporary HeldPort is gone at the end of this statement, before nghttpd starts.
            // Another process can take the port in between, which is one reason for a new attempt
            // with a new port.
            const std::uint16_t port = ::tavelin::test::HeldPort().port();
            auto spawned = base::ChildProcess::spawn(
                "/usr/sbin/nghttpd", {"--no-tls", "--htdocs=" + dir.string(), std::to_string(port)}, {},
                {base::ChildStream::null, base::ChildStream::null, base::ChildStream::null});
            if (!spawned)
                break;
            child_.emplace(std::move(*spawned));
            // 200 waits of 10 ms give one attempt about 2 s to begin listening.
            for (int wait = 0; wait < 200 && url.empty(); ++wait) {
                if (::tavelin::test::RawConnection::can_connect(port))
                    url = "http://127.0.0.1:" + std::to_string(port);
                else
                    std::this_thread::sleep_for(10ms);
            }
        }
        if (url.empty()) {
            std::fprintf(stderr, "phone_server_bench: nghttpd did not start\n");
            std::exit(1);
        }
    }
    ~Nghttpd() { stop(); }

    std::string url;

private:
    void stop()
    {
        if (!child_)
            return;
        child_->kill_group(SIGTERM);
        child_->reap();
        // Emptying child_ lets stop() be called again without effect, as the constructor and the
        // destructor both do.
        child_.reset();
    }
    std::optional<base::ChildProcess> child_;
};

// The floor: Beast reading each request and answering a fixed 200.
base::Task<void> bare_connection(tcp::socket socket)
{
    // Lives across requests because a read may take in bytes beyond the current message, and those
    // belong to the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, read] = co_await http::async_read(socket, buffer, request, use_tuple);
        // Also the normal end: a client closing its connection shows up here as an error.
        if (read_error)
            break;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"version":"bench","paired_devices":1})";
        response.keep_alive(request.keep_alive());
        // Must come after the body is set, as it derives Content-Length from it. Without the
        // length the client could not tell where the reply ends on a connection that stays open.
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(socket, response, use_tuple);
        if (write_error || !request.keep_alive())
            break;
    }
}

// Holds the acceptor by reference, so the caller must keep it alive until the coroutine ends,
// which happens at the first accept error, such as the one main causes by closing it.
base::Task<void> bare_server(tcp::acceptor& acceptor)
{
    for (;;) {
        // Each connection gets its own strand, so its handlers never overlap although the runtime
        // has several worker threads.
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (error)
            co_return;
        socket.set_option(tcp::no_delay(true));
        // Taken before the call below, since the order in which arguments are evaluated is not
        // fixed and the socket is moved there.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, bare_connection(std::move(socket)), asio::detached);
    }
}

std::string url_of(const tcp::endpoint& endpoint)
{
    return "http://127.0.0.1:" + std::to_string(endpoint.port());
}

// Pairs `count` devices through the pairing exchange; the token of the middle one.
std::string pair_devices(base::Runtime& runtime, sync::Pairing& pairing, sync::DeviceStore& devices, int count)
{
    std::string middle;
    for (int i = 0; i < count; ++i) {
        auto code = pairing.new_code().first;
        auto paired = runtime.block_on(pairing.exchange(devices, code, "Phone " + std::to_string(i)));
        if (!paired) {
            std::fprintf(stderr, "phone_server_bench: pairing failed: %s\n", paired.error().display().c_str());
            std::exit(1);
        }
        // For 1 device this is index 0. For the 99 added later it is index 49, which is the 51st
        // of the 100 paired in all.
        if (i == count / 2)
            middle = paired->token;
    }
    return middle;
}

// The bearer check alone (hash, device list, comparison with every device), per call.
double check_micros(base::Runtime& runtime, sync::DeviceStore& devices, const std::string& token)
{
    // The clock runs inside the coroutine, so the hand-over between this thread and the runtime is
    // not counted. The result is a mean over 5000 calls, not a median.
    return runtime.block_on([](sync::DeviceStore& devices, std::string token) -> base::Task<double> {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < checks; ++i) {
            auto found = co_await sync::authenticate(devices, token);
            // Covers both a failed lookup and one that matched no device; either would time the
            // wrong path.
            if (!found || !*found)
                std::exit(1);
        }
        co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / checks;
    }(devices, token));
}

}  // namespace

int main()
{
    auto runtime = std::move(*base::Runtime::create({.worker_threads = 4}));
    ::tavelin::test::TempDir dir;

    // Port 0 lets the system choose a free port, which local_endpoint() then reports.
    tcp::acceptor bare(runtime->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    runtime->spawn(bare_server(bare));
    const std::string bare_url = url_of(bare.local_endpoint());

    auto devices = *sync::JsonDeviceStore::open(dir.path() / "devices.json", *runtime, {});
    auto pairing = std::make_shared<sync::Pairing>();
    auto backend =
        std::make_shared<sync::SchedulerBackend>(*scheduler::Store::open_in_memory(), nullptr, "bench", *runtime);
    auto listener = *sync::bind_listener(*runtime, {asio::ip::make_address("127.0.0.1"), 0});
    // Read now because the listener is moved into serve() below.
    auto bound = listener.local_endpoint();
    base::CancellationToken stop;
    std::promise<void> served;
    auto ended = served.get_future();
    runtime->spawn(sync::serve(std::move(listener), sync::App{backend, pairing, devices}, base::Log{}, stop),
                   [&served](std::exception_ptr) { served.set_value(); });

    std::printf("%-28s %10s %10s %12s %12s %14s\n", "GET /v1/health (µs)", "p50", "p99", "p50 / bare", "p99 / bare",
                "bearer check");
    int paired = 0;
    std::string middle_token;
    for (int count : {1, 100}) {
        // The device store keeps what earlier rounds paired, so only the difference is added: 1
        // device first, then 99.
        auto token = pair_devices(*runtime, *pairing, *devices, count - paired);
        middle_token = token;
        paired = count;
        // Both servers measured back to back, so the machine's load is alike.
        auto floor = measure(bare_url, "unused");
        auto ours = measure(url_of(bound), token);
        // Set against the p50 as a share below: a check of 5 µs at a p50 of 100 µs prints as 5%.
        auto check = check_micros(*runtime, *devices, token);
        std::printf("%-28s %10.1f %10.1f\n", "bare Beast 200", floor.p50, floor.p99);
        std::printf("%-28s %10.1f %10.1f %12.2f %12.2f %8.1f (%.0f%%)\n",
                    (std::to_string(count) + " paired device" + (count == 1 ? "" : "s")).c_str(), ours.p50, ours.p99,
                    ours.p50 / floor.p50, ours.p99 / floor.p99, check, 100 * check / ours.p50);
        if (count == 100)
            std::printf("target at 100 devices: p50 within 1.5x (%s), p99 within 2x (%s)\n",
                        ours.p50 <= 1.5 * floor.p50 ? "met" : "NOT met", ours.p99 <= 2 * floor.p99 ? "met" : "NOT met");
    }
    {
        // The enclosing block ends nghttpd before the shutdown below and before the temporary
        // directory with its files goes away.
        Nghttpd bare_h2(dir.path() / "htdocs");
        std::printf("\n%-28s %10s %10s %12s %12s\n", "100 clients at once (µs)", "p50", "p99", "p50 / bare",
                    "p99 / bare");
        for (bool http2 : {false, true}) {
            // The token measured above, at 100 devices.
            auto floor = load(http2 ? bare_h2.url : bare_url, "unused", http2, dir.path() / "floor.log");
            // Both rounds use the same address, so the phone server answers HTTP/1.1 and HTTP/2 on
            // one port; only the floor changes server.
            auto ours = load(url_of(bound), middle_token, http2, dir.path() / "ours.log");
            std::printf("%-28s %10.1f %10.1f\n", http2 ? "bare nghttpd, HTTP/2" : "bare Beast, HTTP/1.1", floor.p50,
                        floor.p99);
            std::printf("%-28s %10.1f %10.1f %12.2f %12.2f\n", http2 ? "100 devices, HTTP/2" : "100 devices, HTTP/1.1",
                        ours.p50, ours.p99, ours.p50 / floor.p50, ours.p99 / floor.p99);
            std::printf("target: p50 within 1.5x (%s), p99 within 2x (%s)\n",
                        ours.p50 <= 1.5 * floor.p50 ? "met" : "NOT met", ours.p99 <= 2 * floor.p99 ? "met" : "NOT met");
        }
    }
    stop.cancel();
    // Closing makes the pending accept complete with an error, which ends bare_server.
    asio::post(bare.get_executor(), [&bare] { bare.close(); });
    // Waits for serve() to finish after the cancel, but no longer than 10 s; the shutdown follows
    // either way.
    ended.wait_for(10s);
    runtime->shutdown();
    return 0;
}
