// The socket server's first-line reader and the service's admission, on the
// real socket with the real service over the fake browser. The first line of
// the input is sent as a connection's first line, followed by a ping of our
// own. A refused header closes the connection without a word; an admitted one
// never reaches MCP (only the ping is answered); a first line that is no
// header is served as MCP. A presented secret is used up only when it is the
// session's own, and no secret ever reaches the log.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_rpc.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/audit.h"
#include "core/mcp/server.h"
#include "core/mcp/service.h"
#include "core/mcp/session_cells.h"
#include "core/mcp/session_header.h"
#include "fuzz/check.h"
#include "fuzz/mcp_client.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tavelin;
using nlohmann::json;

// A session the app launched, a routine run that has ended (its secret
// lingers, its sites are gone) and one that is running.
struct Registered {
    std::string_view session;
    std::string_view secret;
    bool admitted;
};
constexpr Registered registered[] = {
    {"agent-fuzz", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
    {"routine-ended", "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210", false},
    {"routine-live", "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF", true},
};

constexpr std::string_view probe = R"({"jsonrpc":"2.0","id":"probe","method":"ping"})"
                                   "\n";

struct Setup {
    Setup()
    {
        auto audit = mcp::AuditLog::open(dir.path() / "mcp-audit.jsonl");
        FUZZ_CHECK(audit.has_value(), "the audit log opens");
        auto created = base::Runtime::create({.worker_threads = 2});
        FUZZ_CHECK(created.has_value(), "the runtime starts");
        runtime = std::move(*created);
        routine_sites.insert("routine-live", {"https://example.com"});
        const mcp::McpService root =
            mcp::McpService::create(driver, {}, std::make_shared<mcp::AuditLog>(std::move(*audit)), log)
                .with_routine_sites(routine_sites)
                .with_session_secrets(secrets);
        auto serving =
            runtime->block_on(mcp::serve_unix(root, dir.path() / "mcp.sock", mcp::ServerOptions{.log = log}));
        FUZZ_CHECK(serving.has_value(), "the server starts");
        server.emplace(std::move(*serving));
    }

    int connect() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = server->path().string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        FUZZ_CHECK(fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
                   "the server accepts a connection");
        return fd;
    }

    test::TempDir dir;
    std::shared_ptr<base::CaptureSink> capture = std::make_shared<base::CaptureSink>();
    base::Log log{std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{capture}), "mcp"};
    std::shared_ptr<test::FakeBrowserDriver> driver = std::make_shared<test::FakeBrowserDriver>();
    mcp::SessionSecrets secrets{log};
    mcp::RoutineSites routine_sites;
    std::unique_ptr<base::Runtime> runtime;
    // Last, so that it goes before the runtime that serves it.
    std::optional<mcp::UnixServer> server;
};

enum class Outcome { refused, admitted, not_a_header };

// What the server must make of `line`, and whether it uses up the secret of
// the registered session at `used`.
Outcome expected_outcome(std::string_view line, std::optional<std::size_t>& used)
{
    const json header = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!header.is_object() || !header.contains("tavelin_session") || header.contains("jsonrpc"))
        return Outcome::not_a_header;
    const json& session = header["tavelin_session"];
    if (!session.is_string() || !mcp::valid_session(session.get<std::string>()))
        return Outcome::refused;
    const std::string id = session.get<std::string>();
    if (header.contains("tavelin_secret")) {
        const json& secret = header["tavelin_secret"];
        if (!secret.is_string() || !mcp::valid_secret(secret.get<std::string>()))
            return Outcome::refused;
        for (std::size_t i = 0; i < std::size(registered); ++i) {
            if (registered[i].session == id && registered[i].secret == secret.get<std::string>()) {
                used = i;
                return registered[i].admitted ? Outcome::admitted : Outcome::refused;
            }
        }
    }
    return mcp::is_reserved_session(id) ? Outcome::refused : Outcome::admitted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup s;
    for (const Registered& r : registered)
        s.secrets.insert(std::string(r.session), base::Secret(r.secret));

    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    std::string first(input.substr(0, end == std::string_view::npos ? input.size() : end + 1));
    if (!first.ends_with('\n'))
        first += '\n';
    std::optional<std::size_t> used;
    const Outcome outcome = expected_outcome(first, used);

    std::vector<json> answers;
    {
        tavelin::fuzz::StreamClient client(s.connect());
        client.send(first + std::string(probe));
        client.shutdown_write();
        for (const std::string& line : client.read_to_end())
            answers.push_back(tavelin::fuzz::checked_answer(line));
    }
    std::size_t probes = 0;
    for (const json& answer : answers)
        probes += answer["id"] == "probe" ? 1 : 0;
    FUZZ_CHECK(probes <= 1, "the ping is answered at most once");

    switch (outcome) {
    case Outcome::refused:
        FUZZ_CHECK(answers.empty(), "a refused header closes the connection without an answer");
        break;
    case Outcome::admitted:
        FUZZ_CHECK(answers.size() == 1 && probes == 1, "an admitted header's line never reaches MCP");
        break;
    case Outcome::not_a_header: {
        FUZZ_CHECK(!answers.empty(), "a first line that is no header is served as MCP");
        auto message = base::json_rpc::parse_message(std::string_view(first).substr(0, first.size() - 1));
        if (message && message->kind != base::json_rpc::Message::Kind::request)
            FUZZ_CHECK(answers.size() == 1 && probes == 1, "a first notification or response gets no answer");
        break;
    }
    }

    for (std::size_t i = 0; i < std::size(registered); ++i)
        FUZZ_CHECK(s.secrets.is_used(std::string(registered[i].session)) == (used == i),
                   "only the session's own secret is used up");
    for (const base::LogRecord& record : s.capture->records())
        for (const Registered& r : registered)
            FUZZ_CHECK(record.message.find(r.secret) == std::string::npos, "no secret reaches the log");
    s.capture->clear();
    return 0;
}
