#pragma once
// The service tests' fixture: the tool fixture with calls that may be refused
// before any tool runs, a gate that holds approvals and a scripted approver.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/base/text.h"
#include "core/mcp/audit.h"
#include "core/mcp/json_text_test_texts.h"
#include "core/mcp/server.h"
#include "core/mcp/service.h"
#include "core/mcp/tool_test_fixture.h"
#include "tests/support/fake_browser_driver.h"

namespace tavelin::mcp::service_test {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test_fixture::client;
using test_fixture::text_of;
using types::ApprovalKind;

inline constexpr auto deadline = 20s;

inline const std::string agent_secret(64, 'a');
inline const std::string routine_secret(64, 'b');

// Holds blocked approvals until released; never longer than the deadline, so
// a failing test cannot hang the runtime's shutdown.
class Gate {
public:
    void release()
    {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait()
    {
        std::unique_lock guard(lock_);
        return opened_.wait_for(guard, deadline, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

class ScriptedApprover final : public RoutineApprover {
public:
    explicit ScriptedApprover(std::optional<bool> answer) : answer_(answer) {}

    std::optional<bool> request_approval(const types::AgentSessionId& session,
                                         const types::ApprovalRequest& request) override
    {
        std::lock_guard guard(lock_);
        sessions_.push_back(session);
        requests_.push_back(request);
        return answer_;
    }
    std::vector<types::ApprovalRequest> requests() const
    {
        std::lock_guard guard(lock_);
        return requests_;
    }
    std::vector<types::AgentSessionId> sessions() const
    {
        std::lock_guard guard(lock_);
        return sessions_;
    }

private:
    std::optional<bool> answer_;
    mutable std::mutex lock_;
    std::vector<types::AgentSessionId> sessions_;
    std::vector<types::ApprovalRequest> requests_;
};

inline Policy allowing(std::vector<std::string> sites)
{
    Policy policy;
    policy.allowlist = std::move(sites);
    return policy;
}

inline Policy without_user_tabs()
{
    Policy policy;
    policy.share_user_tabs = false;
    return policy;
}

// The tool fixture, with calls that may be refused before any tool runs and
// a gate that holds approvals.
class ServiceTest : public test_fixture::ToolTest {
protected:
    ~ServiceTest() override
    {
        gate.release();
        runtime.reset();
    }

    // A connection of `session` that presented `secret`, its registered secret.
    McpService verified(const types::AgentSessionId& session, const std::string& secret, Policy policy = {})
    {
        secrets.insert(session, base::Secret(secret));
        auto admitted = root(std::move(policy)).admit(SessionClaim{session, base::Secret(secret)});
        if (!admitted)
            std::abort();
        return *admitted;
    }

    tl::expected<ToolResult, RpcError> call(McpService service, std::string tool,
                                            std::optional<json> arguments = std::nullopt,
                                            RequestContext context = client())
    {
        return await(service.call_tool(std::move(context), std::move(tool), std::move(arguments)));
    }

    Gate gate;
};
}  // namespace tavelin::mcp::service_test
