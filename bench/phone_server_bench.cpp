// The phone server's authenticated GET /v1/health on one keep-alive loopback
// connection, with 1 and 100 paired devices, beside a bare Beast server that
// answers a fixed 200 on the same runtime, driven by the same libcurl client
// in the same run; p50 and p99, and the bearer check's share of the p50.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/sync/sync.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace tavelin;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr int warm_up = 300;
constexpr int requests = 5000;
constexpr int checks = 5000;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Figures {
    double p50 = 0;  // microseconds
    double p99 = 0;
};

Figures figures(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100]};
}

Figures measure(const std::string& url, const std::string& token)
{
    testing::HttpClient client;
    testing::HttpCall call;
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
    if (client.connections_opened() != 1) {
        std::fprintf(stderr, "phone_server_bench: the client opened %ld connections\n", client.connections_opened());
        std::exit(1);
    }
    return figures(std::move(times));
}

// The floor: Beast reading each request and answering a fixed 200.
base::Task<void> bare_connection(tcp::socket socket)
{
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, read] = co_await http::async_read(socket, buffer, request, use_tuple);
        if (read_error)
            break;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"version":"bench","paired_devices":1})";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(socket, response, use_tuple);
        if (write_error || !request.keep_alive())
            break;
    }
}

base::Task<void> bare_server(tcp::acceptor& acceptor)
{
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (error)
            co_return;
        socket.set_option(tcp::no_delay(true));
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
        if (i == count / 2)
            middle = paired->token;
    }
    return middle;
}

// The bearer check alone (hash, device list, comparison with every device), per call.
double check_micros(base::Runtime& runtime, sync::DeviceStore& devices, const std::string& token)
{
    return runtime.block_on([](sync::DeviceStore& devices, std::string token) -> base::Task<double> {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < checks; ++i) {
            auto found = co_await sync::authenticate(devices, token);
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

    tcp::acceptor bare(runtime->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    runtime->spawn(bare_server(bare));
    const std::string bare_url = url_of(bare.local_endpoint());

    auto devices = *sync::JsonDeviceStore::open(dir.path() / "devices.json", *runtime, {});
    auto pairing = std::make_shared<sync::Pairing>();
    auto backend = std::make_shared<sync::SchedulerBackend>(*scheduler::Store::open_in_memory(), nullptr, "bench",
                                                            *runtime);
    auto listener = *sync::bind_listener(*runtime, {asio::ip::make_address("127.0.0.1"), 0});
    auto bound = listener.local_endpoint();
    base::CancellationToken stop;
    std::promise<void> served;
    auto ended = served.get_future();
    runtime->spawn(sync::serve(std::move(listener), sync::App{backend, pairing, devices}, base::Log{}, stop),
                   [&served](std::exception_ptr) { served.set_value(); });

    std::printf("%-28s %10s %10s %12s %12s %14s\n", "GET /v1/health (µs)", "p50", "p99", "p50 / bare", "p99 / bare",
                "bearer check");
    int paired = 0;
    for (int count : {1, 100}) {
        auto token = pair_devices(*runtime, *pairing, *devices, count - paired);
        paired = count;
        // Both servers measured back to back, so the machine's load is alike.
        auto floor = measure(bare_url, "unused");
        auto ours = measure(url_of(bound), token);
        auto check = check_micros(*runtime, *devices, token);
        std::printf("%-28s %10.1f %10.1f\n", "bare Beast 200", floor.p50, floor.p99);
        std::printf("%-28s %10.1f %10.1f %12.2f %12.2f %8.1f (%.0f%%)\n",
                    (std::to_string(count) + " paired device" + (count == 1 ? "" : "s")).c_str(), ours.p50, ours.p99,
                    ours.p50 / floor.p50, ours.p99 / floor.p99, check, 100 * check / ours.p50);
        if (count == 100)
            std::printf("target at 100 devices: p50 within 1.5x (%s), p99 within 2x (%s)\n",
                        ours.p50 <= 1.5 * floor.p50 ? "met" : "NOT met", ours.p99 <= 2 * floor.p99 ? "met" : "NOT met");
    }
    stop.cancel();
    asio::post(bare.get_executor(), [&bare] { bare.close(); });
    ended.wait_for(10s);
    runtime->shutdown();
    return 0;
}
