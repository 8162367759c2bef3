/*
 * Drives the sync server over real loopback sockets and checks status codes, headers and, in many
 * cases, exact response bodies. The fixture builds a runtime, a SQLite store, a device file and a
 * scheduler in a temporary directory, then seeds them with known rows. A typical test starts the
 * server on a free port, pairs a phone to get a bearer token, sends requests, and compares the
 * replies with the state in the store or scheduler. Shutdown goes through a shared cancellation
 * token, and a future tells when serving has ended. Two backend wrappers keep requests in flight,
 * so that shutdown and concurrency can be observed at a known moment.
 */
#include "core/sync/server.h"

#include <algorithm>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/scheduler/manual_clock.h"
#include "core/scheduler/scheduler_test_support.h"
#include "core/sync/http2.h"
#include "core/sync/test_log.h"

#include "core/base/child_process.h"
#include "core/base/random.h"
#include "core/base/sqlite.h"
#include "tests/support/http_client.h"
#include <nlohmann/json.hpp>

namespace tavelin::sync {
namespace {

using namespace std::chrono_literals;
using scheduler::Error;
using scheduler::RunStatus;
using scheduler::RunSummary;
using scheduler::Store;
using test::HttpCall;
using test::HttpClient;
using test::HttpReply;

// Holds list_routines until released, to keep one request in flight.
class HoldingBackend : public SyncBackend {
public:
    // The constructor takes just the wrapped backend. The test must also set `runtime` and
    // `release` before the first list_routines call, which uses both.
    explicit HoldingBackend(std::shared_ptr<SyncBackend> inner) : inner_(std::move(inner)) {}

    // Announces its arrival through `entered`, waits for `release`, then asks the inner backend. A
    // promise can be set once, so one instance serves a single list_routines call; a second would
    // throw.
    base::Task<ApiResult<std::vector<scheduler::Routine>>> list_routines() override
    {
        entered.set_value();
        // The wait blocks a thread, so it goes through spawn_blocking and the coroutine suspends
        // meanwhile. Waiting here directly would tie up one of the runtime's few worker threads.
        auto wait = runtime->spawn_blocking([this] { release.wait(); });
        co_await std::move(wait);
        // The inner call is made after the release, so the answer reflects the store as it is
        // then, not as it was when the request came in.
        co_return co_await inner_->list_routines();
    }
    // This and the remaining overrides forward without waiting, so pairing checks and other routes
    // still answer while list_routines is held.
    base::Task<ApiResult<RunSummary>> run_routine(std::string id) override { return inner_->run_routine(id); }
    base::Task<ApiResult<scheduler::Routine>> set_routine_enabled(std::string id, bool enabled) override
    {
        return inner_->set_routine_enabled(id, enabled);
    }
    base::Task<ApiResult<std::vector<RunSummary>>> list_runs(RunsQuery query) override
    {
        return inner_->list_runs(query);
    }
    base::Task<ApiResult<scheduler::Run>> get_run(std::string id) override { return inner_->get_run(id); }
    base::Task<ApiResult<RunSummary>> cancel_run(std::string id) override { return inner_->cancel_run(id); }
    base::Task<ApiResult<std::vector<std::uint8_t>>> screenshot_png(std::string id, std::uint32_t index) override
    {
        return inner_->screenshot_png(id, index);
    }
    base::Task<ApiResult<std::vector<scheduler::Approval>>> list_approvals() override
    {
        return inner_->list_approvals();
    }
    base::Task<ApiResult<void>> answer_approval(std::string id, bool approve) override
    {
        return inner_->answer_approval(id, approve);
    }
    base::Task<ApiResult<Health>> health() override { return inner_->health(); }

    // Not owned: the tests point it at the fixture's runtime, which outlives serving.
    base::Runtime* runtime = nullptr;
    std::promise<void> entered;
    // Must hold a valid future before list_routines runs, because waiting on a default-constructed
    // shared_future is undefined.
    std::shared_future<void> release;

private:
    std::shared_ptr<SyncBackend> inner_;
};

// Eleven bytes with a zero near the end and a final 0xFF, so a path that treated the image as a C
// string or as UTF-8 text would not return the same body.
const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 'x', 0xFF};

// Owns everything the server needs. SetUp builds it without starting a server, because tests
// differ in the address and backend they serve; TearDown stops whatever server is still running.
class ServerTest : public ::testing::Test {
protected:
    // Builds in dependency order: the runtime first, then the store and logger, then the device
    // store and scheduler that are given them, and the backend last because it needs the
    // scheduler.
    void SetUp() override
    {
        runtime = std::move(*base::Runtime::create({.worker_threads = 4}));
        // A fresh UUID in the name gives each test its own database and device file, even when
        // several test processes run at once.
        dir = std::filesystem::temp_directory_path() / ("tavelin-server-" + base::uuid_v4().hyphenated());
        std::filesystem::create_directory(dir);
        store = *Store::open(dir / "routines.sqlite");
        logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink});
        devices = *JsonDeviceStore::open(dir / "devices.json", *runtime, base::Log(logger, "sync"));
        scheduler.emplace(*store, runner, clock, *runtime);
        // The seeded run is this launch's: recovered first, it stays active.
        ASSERT_TRUE(scheduler->recover());
        seed();
        // The version string given here is what the health checks in the tests expect back.
        backend = std::make_shared<SchedulerBackend>(*store, run_control(*scheduler), "1.2.3", *runtime);
    }

    // Takes things down from user to used. The server ends first so that no request is being
    // served while the scheduler, backend and runtime go away, and the store is released before
    // its directory is deleted.
    void TearDown() override
    {
        stop_server();
        scheduler->shutdown();
        scheduler.reset();
        devices.reset();
        backend.reset();
        runtime.reset();
        store.reset();
        std::filesystem::remove_all(dir);
    }

    // Writes the rows that the tests count on: two routines, one unfinished run of `manual`, one
    // screenshot and two pending approvals. Changing any of these changes the expected sizes
    // further down.
    void seed()
    {
        scheduler::Routine daily;
        daily.id = "daily";
        daily.name = "Daily";
        daily.prompt = "Look";
        daily.schedule = "@every 1h";
        daily.enabled = false;
        ASSERT_TRUE(store->save_routine(daily));
        // A copy of `daily`, so it is disabled too and has the same prompt; just the id, name and
        // schedule differ.
        auto manual = daily;
        manual.id = "manual";
        manual.name = "Manual";
        manual.schedule = std::nullopt;
        ASSERT_TRUE(store->save_routine(manual));
        // The run is claimed straight from the store, not through the scheduler, so it counts as
        // active there while no runner works on it. The result holds an optional, hence the two
        // checks on the next line.
        auto claim = store->claim_run("manual", std::chrono::system_clock::now(), false);
        ASSERT_TRUE(claim && *claim);
        run_id = (*claim)->run.id;
        scheduler::Screenshot shot;
        // Index 1 is the one that exists, which is why the route test expects /screenshots/1 to
        // succeed and /screenshots/2 to be unknown.
        shot.index = 1;
        shot.caption = "page";
        ASSERT_TRUE(store->add_screenshot(run_id, shot, png));
        scheduler::Approval login;
        login.id = "approval-login";
        // The kind matters: a Login approval is refused when answered over HTTP, while the
        // SubmitForm one below can be answered.
        login.kind = types::ApprovalKind::Login;
        login.summary = "Sign in";
        login.requested_by = "routine:Manual via agent";
        login.run_id = run_id;
        ASSERT_TRUE(store->create_approval(login));
        // Copies the run id as well, so both approvals belong to the seeded run and cancelling
        // that run concerns both.
        auto other = login;
        other.id = "approval-other";
        other.kind = types::ApprovalKind::SubmitForm;
        other.summary = "Send form";
        ASSERT_TRUE(store->create_approval(other));
    }

    // Binds, then serves in the background until `stop` is cancelled. Without a `serving` argument
    // the fixture's own backend is used; tests that hold requests pass a wrapper around it.
    void start_server(const char* address = "127.0.0.1", std::shared_ptr<SyncBackend> serving = nullptr)
    {
        // Port 0 lets the system choose a free port, so tests do not collide on a fixed one.
        auto listener = bind_listener(*runtime, {boost::asio::ip::make_address(address), 0});
        ASSERT_TRUE(listener) << listener.error().message;
        // The chosen port has to be read before the listener is moved into serve; base_url and the
        // Host rows depend on it.
        bound = listener->local_endpoint();
        stop = base::CancellationToken();
        // The completion callback runs after this function has returned, so it shares ownership of
        // the promise. It ignores the exception pointer: `served` becomes ready whether serving
        // ended normally or with an exception.
        auto done = std::make_shared<std::promise<void>>();
        served = done->get_future();
        runtime->spawn(serve(std::move(*listener), App{serving ? serving : backend, pairing, devices},
                             base::Log(logger, "sync"), stop),
                       [done](std::exception_ptr) { done->set_value(); });
    }

    void stop_server()
    {
        // The future is invalid when no server was started, or when the test already waited for
        // the end and assigned `served = {}`. TearDown can therefore call this in every case.
        if (!served.valid())
            return;
        stop.cancel();
        ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
        served = {};
    }

    std::string base_url() const
    {
        auto ip = bound.address();
        return "http://" + (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" +
               std::to_string(bound.port());
    }

    // Builds one call on the given client, which decides the HTTP version and the connection.
    // Headers are whole "Name: value" lines.
    HttpReply send(HttpClient& client, std::string method, const std::string& path,
                   std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt)
    {
        HttpCall call;
        call.method = std::move(method);
        call.url = base_url() + path;
        call.headers = std::move(headers);
        // An empty string still counts as a body to send; leaving the argument out means no body.
        if (body) {
            call.body = *body;
            call.send_body = true;
        }
        return client.send(call);
    }

    // Pairs one phone over HTTP and returns its token.
    std::string pair_phone(HttpClient& client)
    {
        // Each call asks for a new code, so calling this twice pairs two devices with separate
        // tokens.
        auto code = pairing->new_code().first;
        auto reply = send(client, "POST", "/v1/pair", {"Content-Type: application/json"},
                          R"({"code":")" + code + R"(","device_name":"Phone"})");
        // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
        // used in a function that returns a string.
        EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
        auto json = nlohmann::json::parse(reply.body);
        return json["token"];
    }

public:
    // Public because the free function that the two table tests share calls it from outside the
    // class.
    void rows(test::HttpVersion version);

protected:
    std::unique_ptr<base::Runtime> runtime;
    std::filesystem::path dir;
    // Optional because the store can be opened only after SetUp has made the directory.
    std::optional<Store> store;
    std::string run_id;
    // Collects what the server and device store log, so a test can check records after a failed
    // request.
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<JsonDeviceStore> devices;
    // Shared with the server through App. Tests make codes on it directly, and the server checks
    // them when a phone pairs.
    std::shared_ptr<Pairing> pairing = std::make_shared<Pairing>();
    std::shared_ptr<scheduler::ManualClock> clock =
        std::make_shared<scheduler::ManualClock>(std::chrono::system_clock::now());
    // Runs started through the scheduler stay active until a test releases or cancels them, which
    // makes "already running" a state that tests can rely on.
    std::shared_ptr<scheduler::test::GatedRunner> runner = std::make_shared<scheduler::test::GatedRunner>();
    std::optional<scheduler::Scheduler> scheduler;
    std::shared_ptr<SyncBackend> backend;
    boost::asio::ip::tcp::endpoint bound;
    base::CancellationToken stop;
    // Valid from start_server until someone has waited for the end of serving and cleared it;
    // stop_server uses that as its sign that a server is running.
    std::future<void> served;
};

// The Host, bearer and route rows, over one connection of `version`.
void host_bearer_and_route_rows(ServerTest& test, test::HttpVersion version)
{
    test.rows(version);
}

TEST_F(ServerTest, HostBearerAndRouteTable)
{
    host_bearer_and_route_rows(*this, test::HttpVersion::http1);
}

TEST_F(ServerTest, HostBearerAndRouteTableOverHttp2)
{
    host_bearer_and_route_rows(*this, test::HttpVersion::http2);
}

// Sends a table of requests over one client. The /nowhere rows pin the order of the checks: a
// foreign Host gives 421 even without a token, a good Host without a token gives 401, and with a
// token the unknown path gives 404.
void ServerTest::rows(test::HttpVersion version)
{
    start_server();
    HttpClient client(version);
    auto token = pair_phone(client);
    auto port = std::to_string(bound.port());
    const std::string bearer = "Authorization: Bearer " + token;
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        long status;
        std::string body;  // exact; "*" for anything
        // Left empty when the row does not check the Allow header.
        std::string allow = "";
    };
    const std::string wrong_host =
        R"({"error":{"code":"wrong_host","message":"The Host header does not name this server"}})";
    const std::string missing = R"({"error":{"code":"unauthorized","message":"Missing bearer token"}})";
    const std::string invalid = R"({"error":{"code":"unauthorized","message":"Missing or invalid bearer token"}})";
    const std::string unknown = R"({"error":{"code":"not_found","message":"Unknown endpoint"}})";
    // A Host must match in name and port, ignoring case: "LocalHost" with the port passes,
    // "localhost" alone does not, and [::1] fails as the server is bound to IPv4. The scheme is
    // case-sensitive, so "bearer" counts as a missing token, while two spaces after "Bearer" give
    // an invalid one. A trailing slash makes a different path, but a query string does not:
    // /v1/pair?x=1 reaches the pairing handler and fails on its code.
    const Case cases[] = {
        {"GET", "/v1/health", {bearer, "Host: localhost:" + port}, 200, R"({"version":"1.2.3","paired_devices":1})"},
        {"GET", "/v1/health", {bearer, "Host: LocalHost:" + port}, 200, "*"},
        {"GET", "/v1/health", {bearer, "Host: localhost"}, 421, wrong_host},
        {"GET", "/v1/health", {bearer, "Host: 127.0.0.2:" + port}, 421, wrong_host},
        {"GET", "/v1/health", {bearer, "Host: [::1]:" + port}, 421, wrong_host},
        {"GET", "/v1/health", {bearer, "Host: localhost:" + port + "\x80"}, 421, wrong_host},
        {"GET", "/nowhere", {"Host: evil:" + port}, 421, wrong_host},
        {"GET", "/nowhere", {}, 401, missing},
        {"GET", "/nowhere", {bearer}, 404, unknown},
        {"GET", "/v1/health", {"Authorization: bearer " + token}, 401, missing},
        {"GET", "/v1/health", {"Authorization: Bearer  " + token}, 401, invalid},
        {"GET", "/v1/pair", {}, 401, missing},
        {"GET", "/v1/pair", {bearer}, 405, "", "POST"},
        {"POST", "/v1/pair/", {}, 401, missing},
        {"POST", "/v1/pair/", {bearer}, 404, unknown},
        {"POST",
         "/v1/pair?x=1",
         {"Content-Type: application/json"},
         400,
         R"({"error":{"code":"invalid_pairing_code","message":"Pairing code is invalid or expired"}})"},
        {"DELETE", "/v1/health", {bearer}, 405, "", "GET,HEAD"},
        {"HEAD", "/v1/health", {bearer}, 200, ""},
        {"GET", "/v1/runs/%FF", {bearer}, 400, std::string(invalid_segment_text)},
        {"GET", "/v1/runs/x/screenshots/%FF", {bearer}, 400, "*"},
    };
    const bool http2 = version == test::HttpVersion::http2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers.back()));
        // The POST rows share one body. Its code "1" is not a valid pairing code, so the row that
        // gets as far as the handler is refused there.
        auto reply =
            send(client, c.method, c.path, c.headers,
                 c.method == "POST" ? std::optional<std::string>(R"({"code":"1","device_name":"x"})") : std::nullopt);
        // Over HTTP/2 curl sends its Host as :authority, which nghttp2
        // refuses with a stream reset when it is not a valid authority.
        if (http2 && !c.headers.empty() && c.headers.back().find('\x80') != std::string::npos) {
            // Status 0 means that no HTTP response arrived, since the stream was reset before the
            // server's own Host check could answer.
            EXPECT_EQ(reply.status, 0);
            EXPECT_EQ(reply.error, "Stream error in the HTTP/2 framing layer");
            continue;
        }
        EXPECT_EQ(reply.status, c.status) << reply.error;
        if (c.body != "*") {
            EXPECT_EQ(reply.body, c.body);
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(reply.headers["allow"], c.allow);
        }
    }
    // Every request above went over one connection.
    if (version == test::HttpVersion::http1) {
        EXPECT_EQ(client.connections_opened(), 1);
    }
    // A path segment that does not decode to UTF-8 is answered in plain text, unlike the JSON
    // errors of the other rows.
    EXPECT_EQ(send(client, "GET", "/v1/runs/%FF", {bearer}).headers["content-type"], "text/plain; charset=utf-8");
    // HEAD returns no body but must announce the length that GET would send. Health gives the same
    // text both times because the number of paired devices does not change in between.
    auto length = std::to_string(send(client, "GET", "/v1/health", {bearer}).body.size());
    EXPECT_EQ(send(client, "HEAD", "/v1/health", {bearer}).headers["content-length"], length);
}

TEST_F(ServerTest, WithoutHostTheTargetsAuthorityIsChecked)
{
    start_server();
    HttpClient client;
    auto token = pair_phone(client);
    auto port = std::to_string(bound.port());
    struct Case {
        std::string target;
        long status;
    };
    const Case cases[] = {
        {"/v1/health", 421},
        {"http://127.0.0.1:" + port + "/v1/health", 200},
        {"http://localhost:" + port + "/v1/health", 200},
        {"http://127.0.0.2:" + port + "/v1/health", 421},
    };
    for (const auto& c : cases) {
        HttpCall call;
        call.url = base_url() + "/v1/health";
        call.request_target = c.target;
        // "Host:" with nothing after it makes curl leave the header out altogether.
        call.headers = {"Authorization: Bearer " + token, "Host:"};
        EXPECT_EQ(client.send(call).status, c.status) << c.target;
    }
}

TEST_F(ServerTest, BoundToIpv6Loopback)
{
    start_server("::1");
    HttpClient client;
    auto token = pair_phone(client);
    auto port = std::to_string(bound.port());
    for (const auto& [host, status] : std::vector<std::pair<std::string, long>>{
             {"[::1]:" + port, 200}, {"localhost:" + port, 200}, {"127.0.0.1:" + port, 421}})
        EXPECT_EQ(send(client, "GET", "/v1/health", {"Authorization: Bearer " + token, "Host: " + host}).status, status)
            << host;
}

TEST_F(ServerTest, PairRegisterAndUnpair)
{
    start_server();
    HttpClient client;
    // Both phones pair over the same client, so what tells them apart is the token and not the
    // connection.
    auto first = pair_phone(client);
    auto second = pair_phone(client);
    auto with = [](const std::string& token) {
        return std::vector<std::string>{"Authorization: Bearer " + token, "Content-Type: application/json"};
    };
    EXPECT_EQ(send(client, "GET", "/v1/health", with(first)).body, R"({"version":"1.2.3","paired_devices":2})");
    struct Registration {
        std::string body;
        long status;
        std::string message;
    };
    // 512 hex digits is the longest token shown to pass; the next row adds two more, keeping the
    // count even so that length is the sole reason for refusal.
    const std::string hex512(512, 'A');
    // The bad tokens fail in different ways: too long, an odd number of digits, empty, and not
    // hex. The last row has a well-formed token, so its error can come only from the environment
    // name.
    const Registration registrations[] = {
        {R"({"token":")" + hex512 + R"(","environment":"sandbox"})", 204, ""},
        {R"({"token":")" + hex512 + "AB" + R"(","environment":"sandbox"})", 400, "Invalid APNs token"},
        {R"({"token":"ABC","environment":"sandbox"})", 400, "Invalid APNs token"},
        {R"({"token":"","environment":"sandbox"})", 400, "Invalid APNs token"},
        {R"({"token":"zz","environment":"sandbox"})", 400, "Invalid APNs token"},
        {R"({"token":"ab","environment":"beta"})", 400,
         "Failed to deserialize the JSON body into the target type: unknown variant `beta` for `environment`, "
         "expected `sandbox` or `production`"},
    };
    for (const auto& r : registrations) {
        auto reply = send(client, "POST", "/v1/devices/apns", with(first), r.body);
        EXPECT_EQ(reply.status, r.status) << r.body;
        // The 204 row has no message, so its body is left unchecked.
        if (!r.message.empty()) {
            EXPECT_EQ(reply.body, R"({"error":{"code":"bad_input","message":")" + r.message + R"("}})");
        }
    }
    // Reads the device store directly. The first phone still has the registration from the first
    // row, which shows that the five refused ones did not overwrite it.
    auto listed = *runtime->block_on(devices->list());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].apns, (ApnsRegistration{hex512, Environment::sandbox}));

    // "self" is resolved from the bearer token. Afterwards that token gets 401, while the second
    // phone keeps working and sees a count of one.
    EXPECT_EQ(send(client, "DELETE", "/v1/devices/self", with(first)).status, 204);
    EXPECT_EQ(send(client, "GET", "/v1/routines", with(first)).status, 401);
    EXPECT_EQ(send(client, "GET", "/v1/health", with(second)).body, R"({"version":"1.2.3","paired_devices":1})");
}

// Walks through the routes in one long sequence, where later steps depend on earlier ones: the run
// started here is counted in the run list, and the approval answered here is gone when the pending
// ones are listed again.
TEST_F(ServerTest, RoutineRunAndApprovalRoutes)
{
    start_server();
    HttpClient client;
    auto token = pair_phone(client);
    const std::vector<std::string> json = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    const std::vector<std::string> auth = {"Authorization: Bearer " + token};
    auto body_of = [](const std::string& text) { return nlohmann::json::parse(text); };

    auto routines = send(client, "GET", "/v1/routines", auth);
    ASSERT_EQ(routines.status, 200);
    EXPECT_EQ(body_of(routines.body).size(), 2u);
    EXPECT_EQ(body_of(routines.body)[0]["id"], "daily");

    struct Enable {
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string message;
    };
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    // The body may be an object or an array in field order, so [true] works like {"enabled":true}.
    // Unknown fields are ignored, a string does not pass as a boolean, and the content type must
    // be JSON even if the text is valid.
    const Enable enables[] = {
        {json, R"({"enabled":true,"x":1})", 200, ""},
        {json, R"({"enabled":false})", 200, ""},
        {json, "[true]", 200, ""},
        {json, "[]", 400, shape + "invalid length 0, expected struct Enabled with 1 element"},
        {json, R"({"enabled":"yes"})", 400, shape + "invalid type for `enabled`: expected a boolean, found a string"},
        {json, "{}", 400, shape + "missing field `enabled`"},
        {{auth[0], "Content-Type: text/plain"},
         R"({"enabled":true})",
         400,
         "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& e : enables) {
        auto reply = send(client, "PATCH", "/v1/routines/daily", e.headers, e.body);
        EXPECT_EQ(reply.status, e.status) << e.body;
        // Accepted rows return the updated routine as JSON; the others must match the error text
        // exactly. The expected messages hold no character that JSON would escape, so they can be
        // pasted into the body as they are.
        if (e.status == 200)
            EXPECT_EQ(body_of(reply.body)["id"], "daily");
        else
            EXPECT_EQ(reply.body, R"({"error":{"code":"bad_input","message":")" +
                                      nlohmann::json(e.message).get<std::string>() + R"("}})")
                << e.body;
    }
    EXPECT_EQ(send(client, "PATCH", "/v1/routines/nothing", json, R"({"enabled":true})").body,
              R"({"error":{"code":"not_found","message":"Unknown nothing"}})");

    // Run now: a new run, then the same active run.
    auto started = send(client, "POST", "/v1/routines/daily/run", auth);
    ASSERT_EQ(started.status, 202) << started.body;
    // The runner has not been released, so the first run is still active and the second request
    // gets its id back instead of a new run.
    auto again = send(client, "POST", "/v1/routines/daily/run", auth);
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(body_of(again.body)["id"], body_of(started.body)["id"]);
    // Shut down in mid-test to reach the refusal below. The steps after it still read and change
    // stored data, and TearDown calls shutdown again, so a repeated call has to be harmless.
    scheduler->shutdown();
    EXPECT_EQ(send(client, "POST", "/v1/routines/daily/run", auth).body,
              R"({"error":{"code":"shutting_down","message":"Routines are shutting down"}})");

    // Runs and their query.
    EXPECT_EQ(body_of(send(client, "GET", "/v1/runs", auth).body).size(), 2u);
    // A limit of 0 means no rows, not "no limit".
    EXPECT_EQ(body_of(send(client, "GET", "/v1/runs?limit=0", auth).body).size(), 0u);
    EXPECT_EQ(body_of(send(client, "GET", "/v1/runs?routine_id=manual", auth).body).size(), 1u);
    // An empty routine_id is still a filter and matches no routine, unlike leaving the parameter
    // out, which returned both runs.
    EXPECT_EQ(body_of(send(client, "GET", "/v1/runs?routine_id=", auth).body).size(), 0u);
    EXPECT_EQ(
        send(client, "GET", "/v1/runs?limit=1&limit=2", auth).body,
        R"({"error":{"code":"bad_input","message":"Failed to deserialize query string: duplicate field `limit`"}})");
    auto run = send(client, "GET", "/v1/runs/" + run_id, auth);
    EXPECT_EQ(body_of(run.body)["screenshots"].size(), 1u);
    EXPECT_EQ(send(client, "GET", "/v1/runs/none", auth).body,
              R"({"error":{"code":"not_found","message":"Unknown none"}})");

    // Screenshots.
    auto shot = send(client, "GET", "/v1/runs/" + run_id + "/screenshots/1", auth);
    EXPECT_EQ(shot.status, 200);
    EXPECT_EQ(shot.headers["content-type"], "image/png");
    // Built from iterators, so the zero byte inside the image does not cut the expected string
    // short.
    EXPECT_EQ(shot.body, std::string(png.begin(), png.end()));
    EXPECT_EQ(send(client, "GET", "/v1/runs/" + run_id + "/screenshots/2", auth).body,
              R"({"error":{"code":"not_found","message":"Unknown )" + run_id + R"(/2"}})");
    // 4294967296 is 2^32, one more than a 32-bit index can hold. Like the text and the negative
    // number, it is refused as a bad index with 400 rather than looked up and reported as unknown.
    for (const char* index : {"4294967296", "x", "-1"})
        EXPECT_EQ(send(client, "GET", "/v1/runs/" + run_id + "/screenshots/" + index, auth).status, 400) << index;

    // Approvals: the sign-in stays, the other is answered once.
    EXPECT_EQ(body_of(send(client, "GET", "/v1/approvals", auth).body).size(), 2u);
    EXPECT_EQ(
        send(client, "POST", "/v1/approvals/approval-login", json, R"({"approve":false})").body,
        R"({"error":{"code":"answer_on_mac","message":"Sign-in approvals can only be answered on the computer"}})");
    EXPECT_EQ(send(client, "POST", "/v1/approvals/approval-other", json, R"({"approve":true})").status, 204);
    // Repeating the same answer is refused too: an approval takes one answer, whatever the second
    // one says.
    EXPECT_EQ(send(client, "POST", "/v1/approvals/approval-other", json, R"({"approve":true})").body,
              R"({"error":{"code":"already_answered","message":"Approval already answered"}})");
    EXPECT_EQ(send(client, "POST", "/v1/approvals/none", json, R"({"approve":true})").body,
              R"({"error":{"code":"not_found","message":"Unknown none"}})");
    auto pending = body_of(send(client, "GET", "/v1/approvals", auth).body);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["id"], "approval-login");

    // Cancel denies the run's approval; a second cancel finds it finished.
    auto cancelled = send(client, "POST", "/v1/runs/" + run_id + "/cancel", auth);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(body_of(cancelled.body)["status"], "cancelled");
    EXPECT_EQ(body_of(cancelled.body)["summary"], "Cancelled");
    // The outer dereference unwraps the result and leaves an optional answer. It was still pending
    // above, so the false stored here comes from the cancel.
    EXPECT_EQ(*store->approval_answer("approval-login"), std::optional<bool>(false));
    EXPECT_EQ(send(client, "POST", "/v1/runs/" + run_id + "/cancel", auth).body,
              R"({"error":{"code":"already_finished","message":"Run already finished"}})");
    EXPECT_EQ(send(client, "POST", "/v1/runs/none/cancel", auth).body,
              R"({"error":{"code":"not_found","message":"Unknown none"}})");
}

TEST_F(ServerTest, CancelDeniesTheRunsApprovalAndWakesItsWaiter)
{
    start_server();
    HttpClient client;
    auto token = pair_phone(client);
    // Blocks in the store on a thread of its own while the test cancels the run. Its 30 s limit is
    // well above the 10 s wait below, so an answer in time comes from the cancel and not from the
    // waiter giving up.
    auto waiter = std::async(std::launch::async, [this] { return store->wait_for_approval("approval-other", 30s); });
    // The waiter is parked before the cancel comes; an answer before it would also be seen, so this only paces.
    std::this_thread::sleep_for(100ms);
    auto cancelled = send(client, "POST", "/v1/runs/" + run_id + "/cancel", {"Authorization: Bearer " + token});
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    auto answer = waiter.get();
    ASSERT_TRUE(answer);
    // False means denied. The cancel request named the run, not the approval, so the denial
    // reached it through the run id.
    EXPECT_EQ(*answer, std::optional<bool>(false));
}

TEST_F(ServerTest, RunAndCancelFromThePhoneDriveTheScheduler)
{
    start_server();
    HttpClient client;
    const std::vector<std::string> auth = {"Authorization: Bearer " + pair_phone(client)};
    auto started = send(client, "POST", "/v1/routines/daily/run", auth);
    ASSERT_EQ(started.status, 202) << started.body;
    std::string id = nlohmann::json::parse(started.body)["id"];
    // The reply can arrive before the runner has been called, so the test polls instead of
    // checking once.
    ASSERT_TRUE(scheduler::test::eventually([&] { return runner->calls().size() == 1; }));
    EXPECT_EQ(runner->calls()[0].run_id, id);
    // The seeded run of `manual` is missing from this list because it was claimed in the store and
    // never started by the scheduler.
    EXPECT_EQ(*scheduler->active_runs(), (std::vector<scheduler::ActiveRun>{{"daily", id}}));

    auto cancelled = send(client, "POST", "/v1/runs/" + id + "/cancel", auth);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    // Checked without polling: the runner's token must already be cancelled when the reply
    // arrives. The run leaves the active list a little later, so that is polled.
    EXPECT_TRUE(runner->calls()[0].token.is_cancelled());
    ASSERT_TRUE(scheduler::test::eventually([&] { return scheduler->active_runs()->empty(); }));
    EXPECT_EQ(store->get_run(id)->summary.status, RunStatus::Cancelled);
    EXPECT_EQ(store->get_run(id)->summary.summary, std::optional<std::string>("Cancelled"));

    // The routine is free again: the next run is a new one.
    auto again = send(client, "POST", "/v1/routines/daily/run", auth);
    ASSERT_EQ(again.status, 202);
    EXPECT_NE(nlohmann::json::parse(again.body)["id"], id);
    // Lets the second run finish by itself with the result "done", so the cancel below meets a
    // finished run and not a cancelled one.
    runner->release_all(std::string("done"));
    ASSERT_TRUE(scheduler::test::eventually([&] { return scheduler->active_runs()->empty(); }));
    EXPECT_EQ(
        send(client, "POST", "/v1/runs/" + std::string(nlohmann::json::parse(again.body)["id"]) + "/cancel", auth).body,
        R"({"error":{"code":"already_finished","message":"Run already finished"}})");
}

TEST_F(ServerTest, BodyLimit)
{
    start_server();
    // Each version gets its own client and pairing, so both limits are tested on a fresh
    // connection.
    for (auto version : {test::HttpVersion::http1, test::HttpVersion::http2}) {
        SCOPED_TRACE(version == test::HttpVersion::http1 ? "HTTP/1.1" : "HTTP/2");
        HttpClient client(version);
        auto token = pair_phone(client);
        const std::vector<std::string> json = {"Authorization: Bearer " + token, "Content-Type: application/json"};
        std::string prefix = R"({"enabled":true,"pad":")";
        // Pads the body to exactly the limit. The prefix is 23 bytes and the closing quote and
        // brace are 2, so the padding is the limit minus 25. The "pad" field is unknown and
        // ignored, so the request itself is valid.
        std::string body = prefix + std::string(max_body_bytes - prefix.size() - 2, 'x') + "\"}";
        ASSERT_EQ(body.size(), max_body_bytes);
        EXPECT_EQ(send(client, "PATCH", "/v1/routines/daily", json, body).status, 200);
        // One more "x" inside the padding makes the body one byte too long but still valid JSON,
        // so the size is the only thing that can be refused.
        body.insert(prefix.size(), "x");
        auto refused = send(client, "PATCH", "/v1/routines/daily", json, body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(
            refused.body,
            R"({"error":{"code":"bad_input","message":"Failed to buffer the request body: length limit exceeded"}})");
    }
}

// Debian's nghttp client, a real HTTP/2 peer, run with `args` (verbose):
// what it printed.
std::string nghttp(base::Runtime& runtime, std::vector<std::string> args)
{
    // Verbose mode prints the frames and headers, which is what the tests search for.
    args.insert(args.begin(), "-v");
    auto run = runtime.block_on(base::run_child("/usr/bin/nghttp", std::move(args), {}, 60s));
    EXPECT_EQ(run.ending, base::ChildRun::Ending::finished) << "nghttp (Debian's nghttp2-client) did not run";
    // Copies the text out, because the view refers to output owned by the local `run`.
    return std::string(run.output.view());
}

// The status lines nghttp printed, in order.
std::vector<std::string> statuses(const std::string& output)
{
    std::vector<std::string> found;
    // The searched text is 9 characters long, so the code starts at `at + 9`: ":status: 404"
    // yields "404". The next search begins one character further on, which keeps the loop moving.
    for (std::size_t at = output.find(":status: "); at != std::string::npos; at = output.find(":status: ", at + 1))
        found.push_back(output.substr(at + 9, 3));
    return found;
}

TEST_F(ServerTest, HostAuthorityBearerAndRoutesWithNghttp)
{
    start_server();
    HttpClient client;
    auto token = pair_phone(client);
    const std::string port = std::to_string(bound.port());
    const std::string bearer = "authorization: Bearer " + token;
    struct Case {
        std::string path;
        std::vector<std::string> headers;
        std::string status;
        std::string text;  // in the output
    };
    // The URL supplies the authority when a row gives none. The row with a bad :authority and a
    // good host passes, which shows that Host wins. The last column may match a header as well as
    // a body, as the 405 row does with its Allow line.
    const Case cases[] = {
        {"/v1/health", {bearer}, "200", R"({"version":"1.2.3","paired_devices":1})"},
        // Host first, else :authority.
        {"/v1/health", {bearer, "host: evil:" + port}, "421", "wrong_host"},
        {"/v1/health", {bearer, ":authority: evil:" + port}, "421", "wrong_host"},
        {"/v1/health", {bearer, ":authority: evil:" + port, "host: localhost:" + port}, "200", "paired_devices"},
        {"/v1/health", {bearer, ":authority: localhost"}, "421", "wrong_host"},
        {"/nowhere", {}, "401", "Missing bearer token"},
        {"/nowhere", {"authorization: Bearer x"}, "401", "Missing or invalid bearer token"},
        {"/nowhere", {bearer}, "404", "Unknown endpoint"},
        {"/v1/pair", {bearer}, "405", "allow: POST"},
        {"/v1/runs/%FF", {bearer}, "400", std::string(invalid_segment_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.back()));
        std::vector<std::string> args;
        for (const auto& header : c.headers) {
            args.push_back("-H");
            args.push_back(header);
        }
        args.push_back(base_url() + c.path);
        auto output = nghttp(*runtime, args);
        // Compares the whole list, so a second response in the output would fail the row as well
        // as a wrong code.
        EXPECT_EQ(statuses(output), std::vector<std::string>{c.status}) << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
    }
}

// Answers get_run once `expected` calls are in flight at once (or after 20 s).
class GatheringBackend : public HoldingBackend {
public:
    using HoldingBackend::HoldingBackend;

    // Counts itself in, waits until enough calls have overlapped, counts itself out, then
    // forwards. Each lock is confined to its own block, so the mutex is never held across a
    // co_await.
    base::Task<ApiResult<scheduler::Run>> get_run(std::string id) override
    {
        {
            std::lock_guard lock(mutex);
            // The count goes up before the wait is handed over, so a call counts as in flight even
            // if its blocking wait has not begun.
            most = std::max(most, ++in_flight);
            changed.notify_all();
        }
        auto gathered = runtime->spawn_blocking([this] {
            std::unique_lock lock(mutex);
            // Waits on the peak, not the current count. The peak never falls, so once 100 calls
            // have met, a slow waiter still sees the condition hold although faster ones have
            // already left. The timeout turns a shortfall into a failed check instead of a hang.
            changed.wait_for(lock, 20s, [this] { return most >= expected; });
        });
        co_await std::move(gathered);
        {
            std::lock_guard lock(mutex);
            --in_flight;
        }
        co_return co_await HoldingBackend::get_run(std::move(id));
    }

    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    // The highest number of calls seen at once; the test reads it after the client has finished.
    int most = 0;
    // Must match the number of URLs the test requests: with fewer, every call would sit out the
    // full timeout.
    int expected = 100;
};

TEST_F(ServerTest, HundredConcurrentStreamsOnOneConnectionEachGetTheirOwnAnswer)
{
    auto gathering = std::make_shared<GatheringBackend>(backend);
    gathering->runtime = runtime.get();
    start_server("127.0.0.1", gathering);
    HttpClient client;
    std::vector<std::string> args = {"-H", "authorization: Bearer " + pair_phone(client)};
    // Each id is different and unknown, so the error text of each answer names the request it
    // belongs to.
    for (int i = 0; i < 100; ++i)
        args.push_back(base_url() + "/v1/runs/missing-" + std::to_string(i));
    auto output = nghttp(*runtime, args);
    EXPECT_EQ(gathering->most, 100);
    EXPECT_EQ(statuses(output), std::vector<std::string>(100, "404"));
    for (int i = 0; i < 100; ++i) {
        // The closing quote after the number is part of the search, so "missing-1" does not also
        // match "missing-10". Finding each body exactly once shows that no answer was lost or sent
        // to two streams.
        auto body = R"({"error":{"code":"not_found","message":"Unknown missing-)" + std::to_string(i) + "\"}}";
        auto at = output.find(body);
        EXPECT_NE(at, std::string::npos) << i;
        EXPECT_EQ(output.find(body, at + 1), std::string::npos) << i;
    }
    // nghttp opens one connection for them all: one SETTINGS of ours.
    auto settings = output.find("recv SETTINGS frame <length=6, flags=0x00");
    EXPECT_NE(settings, std::string::npos);
    EXPECT_EQ(output.find("recv SETTINGS frame <length=6, flags=0x00", settings + 1), std::string::npos);
}

TEST_F(ServerTest, ShutDownSendsGoawayAndTheStreamInFlightFinishes)
{
    auto holding = std::make_shared<HoldingBackend>(backend);
    holding->runtime = runtime.get();
    std::promise<void> release;
    holding->release = release.get_future().share();
    start_server("127.0.0.1", holding);
    HttpClient client;
    auto token = pair_phone(client);
    // The client blocks until its answer arrives, so it runs on another thread while this one
    // cancels and releases.
    auto held = std::async(std::launch::async, [&] {
        return nghttp(*runtime, {"-H", "authorization: Bearer " + token, base_url() + "/v1/routines"});
    });
    // The stop must come after the request has reached the backend; otherwise there might be no
    // stream in flight for the server to finish.
    ASSERT_EQ(holding->entered.get_future().wait_for(20s), std::future_status::ready);
    stop.cancel();
    // With the request still held, serving must not have ended: the server waits for the open
    // stream.
    EXPECT_NE(served.wait_for(200ms), std::future_status::ready);
    release.set_value();
    auto output = held.get();
    EXPECT_EQ(statuses(output), std::vector<std::string>{"200"});
    EXPECT_NE(output.find("recv GOAWAY frame"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("id":"daily")"), std::string::npos);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    // Marks the server as already ended, so stop_server in TearDown returns at once.
    served = {};
}

TEST_F(ServerTest, InternalErrorsAreLoggedNotSent)
{
    start_server();
    HttpClient client;
    auto token = pair_phone(client);
    {
        // A second connection to the same file drops the tables under the running server, so its
        // next query fails inside SQLite. The block closes this connection before the request is
        // sent.
        auto db = sqlite::Connection::open((dir / "routines.sqlite").string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DROP TABLE screenshots; DROP TABLE approvals; DROP TABLE runs"));
    }
    auto reply = send(client, "GET", "/v1/runs", {"Authorization: Bearer " + token});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":{"code":"internal","message":"Internal error"}})");
    // Exactly one record: neither setup nor pairing logged anything, and the failure is logged
    // once.
    auto records = sink->taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::LogLevel::error);
    // Finding the prefix at position 0 is a starts-with check. The SQLite detail belongs in the
    // log, while the client's body above says nothing but "Internal error".
    EXPECT_EQ(records[0].message.rfind("tavelin-sync: sqlite: ", 0), 0u) << records[0].message;
    EXPECT_NE(records[0].message.find("runs"), std::string::npos);
    EXPECT_TRUE(records[0].message.ends_with("\tcode=internal"));
}

TEST_F(ServerTest, AnIdleHttp2ConnectionGetsGoawayAtShutDownAndCloses)
{
    start_server();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket peer(io);
    peer.connect(bound);
    // The preface and an empty SETTINGS frame, then nothing.
    std::string hello(http2_preface);
    // The explicit length of 9 is needed because the frame header contains zero bytes, and a plain
    // C string would stop at the first one.
    hello += std::string("\0\0\0\x04\0\0\0\0\0", 9);
    boost::asio::write(peer, boost::asio::buffer(hello));
    // The server's SETTINGS first: the connection is HTTP/2 by then.
    std::string received(9, '\0');
    boost::asio::read(peer, boost::asio::buffer(received));
    ASSERT_EQ(received[3], '\x04');
    stop.cancel();
    boost::system::error_code ended;
    char chunk[4096];
    // Reads until the peer closes. At the end the count is 0 and the error is set, which stops the
    // loop; data is appended before the next read.
    for (std::size_t n; (n = peer.read_some(boost::asio::buffer(chunk), ended)) > 0 || !ended;)
        received.append(chunk, n);
    EXPECT_EQ(ended, boost::asio::error::eof);
    // The frames the server sent: a GOAWAY among them, naming no stream.
    std::vector<int> types;
    for (std::size_t at = 0; at + 9 <= received.size();) {
        // The frame length is 24 bits, high byte first: 00 00 08 gives 8, so the next frame starts
        // 17 bytes on. The cast to an unsigned byte comes first because a signed char above 0x7F
        // would spread its sign into the sum.
        auto length = (std::size_t(std::uint8_t(received[at])) << 16) |
                      (std::size_t(std::uint8_t(received[at + 1])) << 8) | std::uint8_t(received[at + 2]);
        types.push_back(std::uint8_t(received[at + 3]));
        // Type 7 is GOAWAY. Its payload starts with the last stream id, hence 9 + 4 = 13 bytes; it
        // is zero here because this peer never opened a stream.
        if (types.back() == 7 && at + 13 <= received.size()) {
            EXPECT_EQ(received.substr(at + 9, 4), std::string(4, '\0'));
        }
        at += 9 + length;
    }
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    served = {};
}

TEST_F(ServerTest, ShutDownAnswersTheRequestInFlightAndClosesIdleConnections)
{
    auto holding = std::make_shared<HoldingBackend>(backend);
    holding->runtime = runtime.get();
    std::promise<void> release;
    holding->release = release.get_future().share();
    start_server("127.0.0.1", holding);
    // After its health request this client's connection stays open with nothing pending, which is
    // the idle case the server must not wait for.
    HttpClient idle;
    auto token = pair_phone(idle);
    const std::vector<std::string> auth = {"Authorization: Bearer " + token};
    EXPECT_EQ(send(idle, "GET", "/v1/health", auth).status, 200);

    // Uses a client and thread of its own, as the call does not return until the backend is
    // released.
    std::future<HttpReply> held = std::async(std::launch::async, [&] {
        HttpClient client;
        return send(client, "GET", "/v1/routines", auth);
    });
    // A connection that has sent nothing yet is closed too.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket silent(io);
    silent.connect(bound);
    // Waits until the request is inside the backend, so the stop is certain to find it in flight.
    holding->entered.get_future().wait();
    stop.cancel();
    // Nothing new is accepted once the listener is closed.
    const auto refused = [&] {
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code error;
        probe.connect(bound, error);
        return static_cast<bool>(error);
    };
    // The listener closes some time after the token is cancelled, so the test probes until a
    // connect fails, for at most 30 s.
    for (auto until = std::chrono::steady_clock::now() + 30s; !refused() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    HttpClient late;
    // Status 0 means that no response was received at all.
    EXPECT_EQ(send(late, "GET", "/v1/health", auth).status, 0);
    EXPECT_NE(served.wait_for(100ms), std::future_status::ready);
    release.set_value();
    auto answer = held.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body).size(), 2u);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    served = {};
    char byte = 0;
    boost::system::error_code ended;
    // A read of zero bytes with eof shows an orderly close by the server on a connection that
    // never sent a request.
    EXPECT_EQ(silent.read_some(boost::asio::buffer(&byte, 1), ended), 0u);
    EXPECT_EQ(ended, boost::asio::error::eof);
}

// Forces an awkward order: serving ends by noticing the cancelled token itself, and the server's
// own cancel callback runs afterwards. It does not use start_server, because a callback has to be
// registered before serve registers its own. `served` stays invalid, so TearDown does not try to
// stop this server.
TEST_F(ServerTest, AStopWhoseCallbacksRunAfterServingEndedTouchesNothing)
{
    auto listener = bind_listener(*runtime, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener) << listener.error().message;
    bound = listener->local_endpoint();
    base::CancellationToken stopping;
    std::promise<void> done;
    std::shared_future<void> ended = done.get_future().share();
    // Callbacks run in the order they were registered, once the token reads
    // cancelled: this one holds back the server's own until serving has ended.
    auto hold = stopping.on_cancel([ended] { (void)ended.wait_for(10s); });
    runtime->spawn(serve(std::move(*listener), App{backend, pairing, devices}, base::Log(logger, "sync"), stopping),
                   [&done](std::exception_ptr) { done.set_value(); });
    HttpClient client;
    // Any HTTP answer will do; without a token it is 401.
    ASSERT_EQ(send(client, "GET", "/v1/health").status, 401);  // serving, its stop registered

    // cancel() runs on its own thread because its first callback blocks until serving has ended,
    // and this thread has to bring that about.
    std::thread canceller([&] { stopping.cancel(); });
    // The connection below must not come before the token reads cancelled, or the accept loop
    // would take it as an ordinary client.
    while (!stopping.is_cancelled())
        std::this_thread::yield();
    // A new connection wakes the accept, which sees the stop and ends serving.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket poke(io);
    poke.connect(bound);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    // Once joined, cancel() has returned and the server's late callback has had its turn.
    canceller.join();
    // Queued behind the server's late cancel on the same workers.
    for (int i = 0; i < 8; ++i) {
        std::promise<void> flushed;
        // Each empty task is awaited before the next is spawned, so the workers get several turns
        // for leftover work before TearDown. The lambda captures nothing, so its coroutine does
        // not depend on the temporary closure.
        runtime->spawn([]() -> base::Task<void> { co_return; }(),
                       [&flushed](std::exception_ptr) { flushed.set_value(); });
        ASSERT_EQ(flushed.get_future().wait_for(10s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace tavelin::sync
