#pragma once
// For the core entry's tests: an FfiAgentEvents that records every call, the
// scripted agent's files for one chat, and a core over the fake driver.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ffi/lib.h"

namespace tavelin::ffi::test {

inline constexpr auto deadline = std::chrono::seconds(60);

// Every call as one line of text, in arrival order: "chunk TEXT", "thought
// TEXT", "tool Start|Update ID STATUS", "permission TOOL-CALL-ID", "end
// REASON-INDEX", "error MESSAGE", "image ID", "file PATH". Permission
// questions are answered by `decide`.
class Recorder final : public FfiAgentEvents {
public:
    std::function<FfiPermissionDecision(const FfiPermissionPrompt&)> decide = [](const FfiPermissionPrompt&) {
        return FfiPermissionDecision{FfiPermissionDecision::Cancelled{}};
    };

    void on_message_chunk(std::string text) override { add("chunk " + text); }
    void on_thought_chunk(std::string text) override { add("thought " + text); }
    void on_tool_call(FfiToolCallEvent event) override
    {
        add(std::string("tool ") + (event.phase == FfiToolCallPhase::Start ? "Start " : "Update ") + event.id + " " +
            event.status.value_or("-"));
    }
    FfiPermissionDecision on_permission_request(FfiPermissionPrompt prompt) override
    {
        add("permission " + prompt.tool_call_id);
        return decide(prompt);
    }
    void on_turn_end(FfiStopReason reason) override { add("end " + std::to_string(static_cast<int>(reason))); }
    void on_error(std::string message) override { add("error " + message); }
    void on_tool_call_image(std::string id, std::string) override { add("image " + id); }
    void on_output_file(std::string path) override { add("file " + path); }

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until a call starting with `prefix` has arrived.
    bool wait_for(const std::string& prefix) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& call : calls_)
                if (call.starts_with(prefix))
                    return true;
            return false;
        });
    }

private:
    void add(std::string call)
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The files of one start of the scripted agent: the scenario, which the
// test hands over as the model, and what the agent writes beside it.
struct AgentFiles {
    std::filesystem::path scenario;

    static AgentFiles write(const std::filesystem::path& dir, const std::string& name, const nlohmann::json& scenario)
    {
        AgentFiles files{dir / (name + ".json")};
        std::ofstream(files.scenario) << scenario.dump();
        return files;
    }

    std::filesystem::path transcript() const { return scenario.string() + ".transcript"; }

    // The agent's pid, working folder and environment; null before it started.
    nlohmann::json process() const
    {
        std::ifstream in(transcript().string() + ".process.json");
        return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    }

    // The messages the agent read whose method is `method`.
    std::vector<nlohmann::json> received(const std::string& method) const
    {
        std::vector<nlohmann::json> found;
        std::ifstream in(transcript());
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("recv "))
                continue;
            auto message = nlohmann::json::parse(line.substr(5), nullptr, /*allow_exceptions=*/false);
            if (message.is_object() && message.value("method", "") == method)
                found.push_back(std::move(message));
        }
        return found;
    }
};

}  // namespace tavelin::ffi::test
