#pragma once
// The fixture of the tool tests: a root service over the fake browser with a
// real audit file in a temp dir, the session cells, and a runtime that runs
// each call to its end.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/audit.h"
#include "core/mcp/service.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/temp_dir.h"

namespace tavelin::mcp::test_fixture {

inline RequestContext client(std::string name = "claude-code")
{
    return RequestContext{ClientInfo{std::move(name), "1.0"}};
}

// Returns the only text of a result, or a marker naming how many items it had.
inline std::string text_of(const ToolResult& result)
{
    if (result.content.size() != 1)
        return "<" + std::to_string(result.content.size()) + " items>";
    return result.content[0].text;
}

// One cdp call the fake saw: its method and its parameters parsed.
struct SentCommand {
    std::string method;
    nlohmann::json params;

    friend bool operator==(const SentCommand&, const SentCommand&) = default;
    friend void PrintTo(const SentCommand& c, std::ostream* out) { *out << c.method << " " << c.params.dump(); }
};

class ToolTest : public ::testing::Test {
protected:
    ToolTest()
    {
        auto opened = AuditLog::open(dir.path() / "mcp-audit.jsonl");
        if (!opened)
            std::abort();
        audit = std::make_shared<AuditLog>(std::move(*opened));
        logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{capture});
        auto created = base::Runtime::create();
        if (!created)
            std::abort();
        runtime = std::move(*created);
    }

    McpService root(Policy policy = {}) const
    {
        return McpService::create(driver, std::move(policy), audit, base::Log(logger, "mcp"))
            .with_routine_sites(routine_sites)
            .with_routine_approvals(routine_approvals)
            .with_skip_confirmation(skip_confirmation)
            .with_session_secrets(secrets);
    }

    // A connection of `session` that presented its registered secret.
    McpService verified(const types::AgentSessionId& session, Policy policy = {})
    {
        const std::string secret(64, 'a');
        secrets.insert(session, base::Secret(secret));
        auto admitted = root(std::move(policy)).admit(SessionClaim{session, base::Secret(secret)});
        if (!admitted)
            std::abort();
        return *admitted;
    }

    // A verified routine run limited to `sites`.
    McpService routine(std::vector<std::string> sites, Policy policy = {})
    {
        routine_sites.insert("routine-1", std::move(sites));
        return verified("routine-1", std::move(policy));
    }

    template <class T>
    T await(base::Task<T> task)
    {
        return runtime->block_on(std::move(task));
    }

    // Calls a tool; arguments that do not fit it fail the test.
    ToolResult call(McpService service, std::string tool, nlohmann::json arguments, RequestContext context = client())
    {
        auto result = await(service.call_tool(std::move(context), std::move(tool), std::move(arguments)));
        if (!result) {
            ADD_FAILURE() << "refused: " << result.error().message;
            return ToolResult{};
        }
        return std::move(*result);
    }

    // The cdp calls the fake saw, in order.
    std::vector<SentCommand> sent() const
    {
        std::vector<SentCommand> commands;
        for (const auto& call : driver->calls())
            if (call.operation == "cdp")
                commands.push_back({call.detail, nlohmann::json::parse(call.params)});
        return commands;
    }

    // The driver operations the fake saw, without the reads and marks every call makes.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> names;
        for (const auto& call : driver->calls())
            if (call.operation != "list_tabs" && call.operation != "set_agent_activity")
                names.push_back(call.operation == "cdp" ? call.detail : call.operation);
        return names;
    }

    std::vector<nlohmann::ordered_json> audit_lines() const
    {
        std::ifstream in(audit->path());
        std::vector<nlohmann::ordered_json> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::ordered_json::parse(line));
        return lines;
    }

    test::TempDir dir;
    std::shared_ptr<test::FakeBrowserDriver> driver = std::make_shared<test::FakeBrowserDriver>();
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<base::CaptureSink> capture = std::make_shared<base::CaptureSink>();
    std::shared_ptr<base::Logger> logger;
    SessionSecrets secrets;
    RoutineSites routine_sites;
    RoutineApprovals routine_approvals;
    SkipConfirmation skip_confirmation;
    // Last, so that it stops before anything its threads use goes away.
    std::unique_ptr<base::Runtime> runtime;
};

}  // namespace tavelin::mcp::test_fixture
