// The listening-address rules on a real interface that looks like
// Tailscale's, in a network namespace of the test's own.

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/child_process.h"
#include "core/sync/sync.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace tavelin::sync {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Runs `ip` with `args`; the error text, empty when it went.
std::string ip(base::Runtime& runtime, std::vector<std::string> args)
{
    // Joined before `args` is moved into run_child(), for the error texts: {"link", "set", "lo",
    // "up"} gives "ip link set lo up".
    auto shown = "ip " + [&] {
        std::string joined;
        for (const auto& arg : args)
            joined += (joined.empty() ? "" : " ") + arg;
        return joined;
    }();
    auto run = runtime.block_on(base::run_child("/usr/sbin/ip", std::move(args), {}, 30s));
    if (run.ending != base::ChildRun::Ending::finished)
        return shown + " did not run (iproute2)";
    // A wait status of 0 means a normal exit with code 0, so an error code and a death by signal
    // both land here.
    if (run.wait_status != 0)
        return shown + ": " + std::string(run.errors.view());
    return {};
}

bool listed(const InterfaceList& interfaces, const char* name, const char* address)
{
    // Compares parsed addresses, so the spelling of an IPv6 address doesn't matter.
    for (const auto& [listed_name, listed_ip] : interfaces)
        if (listed_name == name && listed_ip == make_address(address))
            return true;
    return false;
}

// The whole check runs on a thread that moved into a new network namespace:
// what it starts (the runtime's threads, the ip commands, the client's
// sockets) is in that namespace too, and the rest of the process is not.
void in_namespace(std::string& skip)
{
    // Moves only the calling thread, and needs a privilege many test machines don't grant, hence
    // the skip. It has to come before the runtime is made, since new threads inherit the namespace
    // of their creator.
    if (::unshare(CLONE_NEWNET) != 0) {
        skip = std::string("no network namespace can be made here: unshare: ") + std::strerror(errno);
        return;
    }
    auto runtime = std::move(*base::Runtime::create({.worker_threads = 2}));
    // The order matters: the device must exist before it gets addresses. A new namespace starts
    // with its loopback down, and connections to the machine's own addresses pass through it.
    // "nodad" leaves out duplicate address detection, which would hold the IPv6 address back as
    // tentative.
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"tuntap", "add", "dev", "tailscale0", "mode", "tun"},
             {"addr", "add", "100.101.102.103/32", "dev", "tailscale0"},
             {"-6", "addr", "add", "fd7a:115c:a1e0::1/128", "dev", "tailscale0", "nodad"},
             {"link", "set", "tailscale0", "up"}}) {
        // A machine without tun support skips the test instead of failing it.
        if (auto failed = ip(*runtime, args); !failed.empty()) {
            skip = "no tun interface can be made here: " + failed;
            return;
        }
    }

    auto interfaces = local_interfaces();
    EXPECT_TRUE(listed(interfaces, "tailscale0", "100.101.102.103"));
    EXPECT_TRUE(listed(interfaces, "tailscale0", "fd7a:115c:a1e0::1"));
    EXPECT_TRUE(is_tailscale(make_address("fd7a:115c:a1e0::1")));
    // With both blocks on the interface the IPv4 address is chosen, and the port is passed
    // through.
    EXPECT_EQ(bind_address(0), boost::asio::ip::tcp::endpoint(make_address("100.101.102.103"), 0));

    ::tavelin::test::TempDir dir;
    auto listener = bind_listener(*runtime, bind_address(0));
    // ASSERT_* returns from the function, which must therefore be void; that is why the skip
    // reason travels through a reference.
    ASSERT_TRUE(listener) << listener.error().message;
    // Read before the listener is moved into serve(): the bind asked for port 0, and the requests
    // below need the real one.
    auto bound = listener->local_endpoint();
    auto devices = *JsonDeviceStore::open(dir.path() / "devices.json", *runtime, {});
    auto backend = std::make_shared<SchedulerBackend>(*scheduler::Store::open_in_memory(), nullptr, "1.0", *runtime);
    auto pairing = std::make_shared<Pairing>();
    base::CancellationToken stop;
    // Fulfilled when the serving task ends, which the last check waits for.
    auto done = std::make_shared<std::promise<void>>();
    auto served = done->get_future();
    runtime->spawn(serve(std::move(*listener), App{backend, pairing, devices}, base::Log{}, stop),
                   [done](std::exception_ptr) { done->set_value(); });

    const std::string port = std::to_string(bound.port());
    const std::string url = "http://100.101.102.103:" + port;
    test::HttpClient client;
    test::HttpCall pair;
    pair.method = "POST";
    pair.url = url + "/v1/pair";
    pair.headers = {"Content-Type: application/json"};
    // The code must come from the same Pairing object the App was given.
    pair.body = R"({"code":")" + pairing->new_code().first + R"(","device_name":"Phone"})";
    pair.send_body = true;
    auto paired = client.send(pair);
    ASSERT_EQ(paired.status, 200) << paired.body << paired.error;
    const std::string token = nlohmann::json::parse(paired.body)["token"];
    for (const auto& [host, status] : std::vector<std::pair<std::string, long>>{
             {"100.101.102.103:" + port, 200}, {"localhost:" + port, 421}, {"127.0.0.1:" + port, 421}}) {
        test::HttpCall health;
        health.url = url + "/v1/health";
        health.headers = {"Authorization: Bearer " + token, "Host: " + host};
        EXPECT_EQ(client.send(health).status, status) << host;
    }
    // The task is stopped and waited for while the runtime and the objects it serves from still
    // exist.
    stop.cancel();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

TEST(TailscaleNamespace, ATunInterfaceWithBothBlocksIsWhereTheServerListens)
{
    std::string skip;
    std::thread worker([&] { in_namespace(skip); });
    // `skip` is written by the worker, so it is read only after the join; GTEST_SKIP returns from
    // the function it stands in, so it belongs in the test body.
    worker.join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace tavelin::sync
