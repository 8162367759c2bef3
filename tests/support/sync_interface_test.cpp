// The phone sync service through the core interface: a core on a temporary
// folder over the in-memory browser, its routine service, and the service's
// server reached with curl and raw sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/fake_browser_driver.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/sync_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavelin {
namespace {

using namespace tavelin::bindings;
using namespace std::chrono_literals;

std::string message_of(const SyncError& error)
{
    return error.message();
}

// Looks at the kind of failure alone, so a test can check it apart from the wording:
// holds<SyncError::Io>(e) is false for a Conflict, whatever its text.
template <class Variant>
bool holds(const SyncError& error)
{
    return std::holds_alternative<Variant>(error.value());
}

// Gives each test its own folder and a fresh chain of core, routine service and sync service, each
// made from the one before. A test may call close() and open() itself to play a relaunch: dir
// belongs to the fixture, so the second core finds the files of the first.
class SyncInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void TearDown() override { close(); }

    void open()
    {
        core = TavelinCore::create(std::make_shared<test::FfiTestDriver>(std::make_shared<test::FakeBrowserDriver>()),
                                   FfiCoreConfig{data().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
        routines = RoutineService::create(core);
        service = SyncService::create(routines, "1.2.3");
    }

    // Takes the chain down from the sync service back to the core. The null checks let TearDown
    // run it after a test that released the service itself or never got one made.
    void close()
    {
        // Goes first, while the routine service and the core it was made over still work;
        // releasing it can still write the device list, as
        // AnUnsavedRevocationIsSavedWhenTheServiceGoes shows.
        service.reset();
        if (core)
            core->shutdown();
        if (routines)
            routines->stop();
        routines.reset();
        core.reset();
    }

    std::filesystem::path data() const { return dir.path() / "data"; }

    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port picked is read back from the status's address.
    FfiSyncStatus start_loopback() { return service->start(FfiSyncOptions{0, "127.0.0.1"}); }

    // Declared first and so destroyed last: the folder outlives whatever still uses it.
    test::TempDir dir;
    std::shared_ptr<TavelinCore> core;
    std::shared_ptr<RoutineService> routines;
    std::shared_ptr<SyncService> service;
};

// Follows one device through its whole life. The same token reads health with 200 before the
// revocation and gets 401 after it, with no restart of the server between.
TEST_F(SyncInterfaceTest, TheLinkPairsCurlWhoseTokenReadsHealthUntilRevoked)
{
    const FfiSyncStatus started = start_loopback();
    ASSERT_TRUE(started.running);
    // Asserted, not just expected, because the address is dereferenced below.
    ASSERT_TRUE(started.address);
    EXPECT_FALSE(started.tailscale);
    const std::string address = *started.address;
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << address;

    const auto before = std::chrono::system_clock::now();
    const FfiPairingInfo info = service->beginPairing();
    EXPECT_EQ(info.address, address);
    EXPECT_TRUE(std::regex_match(info.code, std::regex("[0-9]{6}"))) << info.code;
    EXPECT_EQ(info.url, "tavelin://pair?host=" + address + "&code=" + info.code);
    // The range leaves a second on either side of 300 because `before` is cut to whole seconds.
    // Taken at 10.9 s it counts as 10; a code made at 11.0 s ends at 311, and the difference is
    // 301.
    const auto in = info.expiresAt.seconds - std::chrono::system_clock::to_time_t(before);
    EXPECT_GE(in, 299);
    EXPECT_LE(in, 301);

    // Pairing goes by what the link says, not by info.address and info.code, which shows that the
    // link alone is enough for a phone.
    const test::LinkParts link = test::read_pairing_link(info.url);
    const std::string token = test::pair_with_curl(link.host, link.code, "curl");
    ASSERT_FALSE(token.empty());

    const std::vector<FfiPairedDevice> devices = service->listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "curl");
    ASSERT_TRUE(devices[0].pairedAt);
    EXPECT_EQ(service->status().pairedDevices, 1u);

    const test::CurlReply health = test::curl_health(address, token);
    EXPECT_EQ(health.status, 200);
    // Compared as text, so the order of the fields and the spacing count too. The version is the
    // string open() gave to the service.
    EXPECT_EQ(health.body, R"({"version":"1.2.3","paired_devices":1})");

    service->revokeDevice(devices[0].id);
    EXPECT_EQ(test::curl_health(address, token).status, 401);
    EXPECT_TRUE(service->listDevices().empty());
    EXPECT_EQ(service->status().pairedDevices, 0u);
    // The list taken earlier is a local copy, so its id can still be used after the device is
    // gone. The failure is recorded inside the try, on the path where nothing was thrown; without
    // it a silent success would pass.
    try {
        service->revokeDevice(devices[0].id);
        ADD_FAILURE() << "a second revoke succeeded";
    } catch (const SyncError& e) {
        EXPECT_TRUE(holds<SyncError::NotFound>(e));
        EXPECT_EQ(message_of(e), "Unknown device");
    }
}

// Each case either starts a server, whose host, port and link are then checked, or is refused with
// an Invalid error whose whole text is compared.
TEST_F(SyncInterfaceTest, BindAddressesAsTheyAreReadOrRefused)
{
    // The common end of the refusal for texts that are valid addresses but belong to neither
    // permitted kind; the case puts the address in front.
    const std::string neither =
        " is neither this computer's loopback nor its Tailscale address; the sync server only listens on those";
    // An empty error means the start must succeed. If the host is empty too, the start is still
    // required but its host is not compared.
    struct Case {
        std::optional<std::string> bind;
        std::string host;   // the address's host part when it starts
        std::string error;  // the Invalid message when it does not
    };
    // What an absent or blank address leads to depends on the machine: loopback without a
    // Tailscale address, otherwise an address this test cannot know beforehand, so the fallback is
    // then left empty.
    const bool tailscale_up = test::has_tailscale_address();
    const std::string fallback = tailscale_up ? std::string() : "127.0.0.1";
    const std::vector<Case> cases = {
        {" 127.0.0.1 ", "127.0.0.1", ""},
        {std::nullopt, fallback, ""},
        {"", fallback, ""},
        {" \t ", fallback, ""},
        {"127.0.0.2", "127.0.0.2", ""},
        {"::1", "[::1]", ""},
        {"localhost", "", "localhost is not an IP address"},
        {" 10.0.0.1x ", "", "10.0.0.1x is not an IP address"},
        {"0.0.0.0", "", "0.0.0.0" + neither},
        {"::", "", "::" + neither},
        {"192.168.1.1", "", "192.168.1.1" + neither},
    };
    for (const Case& c : cases) {
        const std::string name = c.bind.value_or("(none)");
        if (c.error.empty()) {
            const FfiSyncStatus status = service->start(FfiSyncOptions{0, c.bind});
            ASSERT_TRUE(status.running) << name;
            if (!c.host.empty()) {
                // Split at the last colon, since an IPv6 host has colons of its own: "[::1]:4711"
                // gives "[::1]" and "4711".
                EXPECT_EQ(status.address->substr(0, status.address->rfind(':')), c.host) << name;
            }
            const std::string port = status.address->substr(status.address->rfind(':') + 1);
            EXPECT_NE(port, "0") << name;
            EXPECT_NE(service->beginPairing().url.find(port), std::string::npos) << name;
            // The next case needs a stopped service, as a start on a running one is a Conflict.
            service->stop();
            continue;
        }
        try {
            (void)service->start(FfiSyncOptions{0, c.bind});
            ADD_FAILURE() << name << " started";
            // Only reached after a wrong start; stopping keeps that one failure from spreading to
            // the cases that follow.
            service->stop();
        } catch (const SyncError& e) {
            EXPECT_TRUE(holds<SyncError::Invalid>(e)) << name << ": " << e.what();
            EXPECT_EQ(message_of(e), c.error) << name;
        }
        // A refused start must leave no server behind.
        EXPECT_FALSE(service->status().running) << name;
    }
}

// Walks the service through stopped, running, stopped and running again, with a call that does not
// fit the state tried along the way.
TEST_F(SyncInterfaceTest, StartsStopsAndPairingFollowTheServersState)
{
    // Turns the outcome of a call into one text to compare: the message of a Conflict, "no error"
    // when nothing was thrown, or what() for an error of another kind.
    auto conflict = [&](auto call) {
        try {
            call();
            return std::string("no error");
        } catch (const SyncError& e) {
            return holds<SyncError::Conflict>(e) ? message_of(e) : std::string(e.what());
        }
    };
    EXPECT_EQ(conflict([&] { (void)service->beginPairing(); }), "start the sync server before pairing");
    const FfiSyncStatus stopped = service->status();
    // Running, address, tailscale and the number of paired devices, in that order.
    EXPECT_EQ(stopped, (FfiSyncStatus{false, std::nullopt, false, 0}));

    const FfiSyncStatus first = start_loopback();
    EXPECT_EQ(conflict([&] { (void)start_loopback(); }), "the sync server is already running");
    // The refused second start must not have disturbed the server already listening.
    EXPECT_EQ(service->status().address, first.address);

    // Only the second of two codes pairs.
    const std::string old_code = service->beginPairing().code;
    const FfiPairingInfo second = service->beginPairing();
    // Six digits can come up twice in a row. The old code would then be the valid one, and there
    // would be no refusal to test.
    if (old_code != second.code) {
        const test::CurlReply refused = test::curl_pair(second.address, old_code, "old");
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body,
                  R"({"error":{"code":"invalid_pairing_code","message":"Pairing code is invalid or expired"}})");
    }
    // The failed try with the old code must not have used up the new one.
    EXPECT_EQ(test::curl_pair(second.address, second.code, "new").status, 200);

    service->stop();
    // The second call finds nothing running; it must neither throw nor change the status.
    service->stop();
    // The address goes with the server, but the pairing stays: the count is 1 now.
    EXPECT_EQ(service->status(), (FfiSyncStatus{false, std::nullopt, false, 1}));
    EXPECT_EQ(conflict([&] { (void)service->beginPairing(); }), "start the sync server before pairing");
    // A server still up would answer 401 to the token "x". With no connection the helper gives
    // status 0.
    EXPECT_NE(test::curl_health(*first.address, "x").status, 401);  // nothing listens

    const FfiSyncStatus again = start_loopback();
    EXPECT_TRUE(again.running);
    EXPECT_EQ(again.pairedDevices, 1u);
}

TEST_F(SyncInterfaceTest, APortHeldElsewhereIsAnIoErrorAndLeavesItStopped)
{
    // Keeps its listener until the test ends, so the port stays taken throughout. The last start
    // therefore asks for port 0.
    test::HeldPort held;
    try {
        (void)service->start(FfiSyncOptions{held.port(), "127.0.0.1"});
        ADD_FAILURE() << "started on a held port";
    } catch (const SyncError& e) {
        EXPECT_TRUE(holds<SyncError::Io>(e)) << e.what();
        EXPECT_EQ(message_of(e),
                  "cannot listen on 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use");
    }
    EXPECT_FALSE(service->status().running);
    // The failed start must not leave the service unusable: one on a free port still works.
    EXPECT_TRUE(start_loopback().running);
}

// The device file is read when the service is made, so the error comes from create() and not from
// a later start or listing.
TEST_F(SyncInterfaceTest, AMalformedDevicesFileIsAStorageError)
{
    // The service made by SetUp has to be gone before the broken file is written, so that its
    // release cannot write over it.
    close();
    std::filesystem::create_directories(data());
    // The unnamed stream closes at the end of this statement, so the text, an array cut off after
    // a key, is in the file before a service reads it.
    std::ofstream(data() / "devices.json") << "[{\"id\":";
    // The steps of open() are written out so that only the making of the service lies inside the
    // try.
    core = TavelinCore::create(std::make_shared<test::FfiTestDriver>(std::make_shared<test::FakeBrowserDriver>()),
                               FfiCoreConfig{data().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
    routines = RoutineService::create(core);
    try {
        // When this throws, `service` stays null, which close() accepts in TearDown.
        service = SyncService::create(routines, "1.2.3");
        ADD_FAILURE() << "made over a malformed file";
    } catch (const SyncError& e) {
        EXPECT_TRUE(holds<SyncError::Storage>(e)) << e.what();
        EXPECT_TRUE(message_of(e).starts_with("Could not read or save the paired devices: ")) << message_of(e);
    }
}

TEST_F(SyncInterfaceTest, DevicesStayPairedAcrossLaunches)
{
    const FfiSyncStatus started = start_loopback();
    const FfiPairingInfo info = service->beginPairing();
    ASSERT_FALSE(test::pair_with_curl(info.address, info.code, "Phone").empty());
    // Plays a relaunch over the same folder: all three objects are new, and only the files carry
    // over.
    close();
    open();
    const std::vector<FfiPairedDevice> devices = service->listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Phone");
    // Pairings survive a relaunch but a running server does not; it has to be started again.
    EXPECT_FALSE(service->status().running);
    (void)started;
}

TEST_F(SyncInterfaceTest, AnUnsavedRevocationIsSavedWhenTheServiceGoes)
{
    (void)start_loopback();
    const FfiPairingInfo info = service->beginPairing();
    const std::string token = test::pair_with_curl(info.address, info.code, "Phone");
    ASSERT_FALSE(token.empty());
    const std::string id = service->listDevices().at(0).id;

    // A folder where the file was: the save fails, the device is revoked in memory all the same.
    const std::filesystem::path file = data() / "devices.json";
    std::filesystem::remove(file);
    // A folder with something in it cannot be replaced by a file, whether by opening the path for
    // writing or by renaming a new file onto it.
    std::filesystem::create_directories(file / "inside");
    try {
        service->revokeDevice(id);
        ADD_FAILURE() << "the save went through";
    } catch (const SyncError& e) {
        EXPECT_TRUE(holds<SyncError::Storage>(e)) << e.what();
        EXPECT_TRUE(message_of(e).starts_with("Could not read or save the paired devices: ")) << message_of(e);
    }
    // The token is refused although the save failed, so a storage error does not keep a revoked
    // phone connected.
    EXPECT_EQ(test::curl_health(info.address, token).status, 401);

    // Once saving works again, releasing the service saves the list without the phone.
    std::filesystem::remove_all(file);
    // Only the sync service is released here; the core and the routines are left to TearDown.
    service.reset();
    std::ifstream saved(file);
    ASSERT_TRUE(saved) << "nothing was saved at release";
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // An empty array, so the file is written even when no device is left.
    EXPECT_EQ(text, "[]");
}

// Makes stop() meet a request that cannot finish. The order matters: lock the database, send the
// change, see it read, call stop(), then release the lock and look at the answer.
TEST_F(SyncInterfaceTest, StopReturnsOnceAHeldRequestIsAnswered)
{
    // Gives the phone something to change; its id goes into the path of the request.
    const FfiRoutine routine = routines->saveRoutine(
        {std::nullopt, "Look", "Look around", FfiAgentKind::Claude, std::nullopt, {}, false, true, FfiCatchUp::Skip});
    const FfiSyncStatus started = start_loopback();
    const FfiPairingInfo info = service->beginPairing();
    const std::string token = test::pair_with_curl(info.address, info.code, "Phone");
    ASSERT_FALSE(token.empty());

    // Another program holds the routine database's write lock, so the
    // phone's change waits in the server.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "routines.sqlite").c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until the first write,
    // and the phone's change would go through.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(info.address.substr(info.address.rfind(':') + 1)));
    // A raw socket and not curl, because the test has to go on while its request is still
    // unanswered.
    test::RawConnection phone(port);
    const std::string body = R"({"enabled":false})";
    // Sent whole, with a Content-Length of 17 for this body, so the server waits for the database
    // and not for more bytes from the phone.
    phone.send("PATCH /v1/routines/" + routine.id + " HTTP/1.1\r\nHost: " + info.address +
               "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    // Without this wait stop() could come before the server has taken in the request, and there
    // would be no held request to test.
    ASSERT_TRUE(test::wait_until_read_by_server(port, phone.local_port()));

    // Runs on a thread of its own because it blocks until the lock below is released.
    auto stopped = std::async(std::launch::async, [&] { service->stop(); });
    // stop() is waiting now, as long as the database is held.
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);

    // The answer was on the wire before stop() returned, and the connection closed after it.
    const std::string answer = phone.read_available();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("enabled":false)"), std::string::npos) << answer;
    // Checked after the answer has been read, since a byte still waiting would be taken for an
    // open connection.
    EXPECT_TRUE(phone.closed_by_peer());
    EXPECT_FALSE(service->status().running);
    EXPECT_FALSE(test::RawConnection::can_connect(port));
    (void)started;
}

// Inside a network namespace of the test's own with a "tailscale0" carrying
// a Tailscale IPv4 and IPv6 address; skipped where none can be made.
TEST(SyncNamespaceTest, TheTailscaleAddressIsTheDefaultAndIPv6IsBracketed)
{
    // The test runs in two processes. The outer one makes the namespace and starts this same
    // program in it with the variable set; the inner one skips this block and does the checks.
    if (std::getenv("TAVELIN_IN_NETNS") == nullptr) {
        // Resolved here because /proc/self/exe read by the shell would name the shell.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // A new namespace has its loopback interface down, so that is brought up as well. "nodad"
        // makes the IPv6 address usable at once, without the check for duplicates.
        const std::string setup =
            "ip link set lo up && ip tuntap add dev tailscale0 mode tun && "
            "ip addr add 100.101.102.103/32 dev tailscale0 && "
            "ip -6 addr add fd7a:115c:a1e0::1/128 dev tailscale0 nodad && ip link set tailscale0 up";
        // A trial of the setup alone tells a machine that cannot do this from a failing test. Its
        // namespace ends with the shell, so the real run repeats the setup.
        int made = -1;
        (void)test::run_program({"unshare", "--net", "sh", "-c", setup}, &made);
        if (made != 0)
            GTEST_SKIP() << "no network namespace with a tun interface can be made here";
        int exit = -1;
        // The argument after the script becomes $0, the path of this program. exec puts it in the
        // shell's place, so the exit status is the test program's own.
        const std::string out =
            test::run_program({"unshare", "--net", "sh", "-c",
                               setup + " && TAVELIN_IN_NETNS=1 exec \"$0\" --gtest_filter=SyncNamespaceTest.*", self},
                              &exit);
        EXPECT_EQ(exit, 0) << out;
        // Exit status 0 alone is not enough: a filter that matches no test also gives it.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    test::TempDir dir;
    auto core = TavelinCore::create(
        std::make_shared<test::FfiTestDriver>(std::make_shared<test::FakeBrowserDriver>()),
        FfiCoreConfig{(dir.path() / "data").string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
    auto routines = RoutineService::create(core);
    auto service = SyncService::create(routines, "1.2.3");

    // With no address given, the Tailscale one must win over loopback, and IPv4 over IPv6,
    // although the interface carries both.
    const FfiSyncStatus v4 = service->start(FfiSyncOptions{0, std::nullopt});
    ASSERT_TRUE(v4.address);
    EXPECT_TRUE(v4.address->starts_with("100.101.102.103:")) << *v4.address;
    EXPECT_TRUE(v4.tailscale);
    const FfiPairingInfo offer = service->beginPairing();
    EXPECT_EQ(offer.url, "tavelin://pair?host=" + *v4.address + "&code=" + offer.code);
    EXPECT_FALSE(test::pair_with_curl(offer.address, offer.code, "Phone").empty());
    service->stop();

    const FfiSyncStatus v6 = service->start(FfiSyncOptions{0, "fd7a:115c:a1e0::1"});
    ASSERT_TRUE(v6.address);
    const std::string port = v6.address->substr(v6.address->rfind(':') + 1);
    EXPECT_EQ(*v6.address, "[fd7a:115c:a1e0::1]:" + port);
    EXPECT_TRUE(v6.tailscale);
    const FfiPairingInfo bracketed = service->beginPairing();
    EXPECT_EQ(bracketed.address, *v6.address);
    // The link writes the brackets as %5B and %5D and leaves the colons as they are, while the
    // address field keeps plain brackets.
    EXPECT_EQ(bracketed.url, "tavelin://pair?host=%5Bfd7a:115c:a1e0::1%5D:" + port + "&code=" + bracketed.code);
    // Any HTTP status shows that the bracketed address can be reached; 401 also shows that the
    // token was looked at.
    EXPECT_EQ(test::curl_health(*v6.address, "wrong").status, 401);
    service->stop();

    service.reset();
    core->shutdown();
    routines->stop();
    routines.reset();
    core.reset();
    // The core's runtime ends on threads of its own; this process exits
    // right after, so wait for them to be gone first.
    EXPECT_TRUE(test::wait_for_threads_named("tavelin-core", 0));
}

// Every test releases a core, whose runtime ends on threads of its own; the
// leak check at exit must not run before they are gone, or it reports what
// their thread-local state holds (OpenSSL's).
class CoreThreadsEnded final : public ::testing::Environment {
public:
    // Runs once, after the last test; a count of 0 asks for all of these threads to be gone.
    void TearDown() override { EXPECT_TRUE(test::wait_for_threads_named("tavelin-core", 0)); }
};

// Registered while globals are set up, before main() runs the tests. GoogleTest owns and deletes
// the object, and the variable only gives the call a place to stand.
[[maybe_unused]] ::testing::Environment* const coreThreadsEnded =
    ::testing::AddGlobalTestEnvironment(new CoreThreadsEnded);

}  // namespace
}  // namespace tavelin
