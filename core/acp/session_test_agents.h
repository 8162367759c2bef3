#pragma once
// For the session tests: the two test agents of tests/e2e/agents started with
// `node`, their transcripts, and AgentEvents that record every call.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acp/acp.h"
#include "core/acp/connection.h"

namespace tavelin::acp::test {

inline constexpr auto deadline = std::chrono::seconds(30);

// One line of a transcript: "recv" (the agent read it) or "send", and the
// line read as JSON (null for a line that is not JSON).
struct TranscriptLine {
    std::string direction;
    nlohmann::json message;
};

inline std::vector<TranscriptLine> read_transcript(const std::filesystem::path& path)
{
    std::vector<TranscriptLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::string::size_type space = line.find(' ');
        lines.push_back({line.substr(0, space),
                         nlohmann::json::parse(line.substr(space + 1), nullptr, /*allow_exceptions=*/false)});
    }
    return lines;
}

// The messages the agent read whose method is `method`.
inline std::vector<nlohmann::json> received(const std::filesystem::path& transcript, const std::string& method)
{
    std::vector<nlohmann::json> found;
    for (auto& line : read_transcript(transcript))
        if (line.direction == "recv" && line.message.is_object() && line.message.value("method", "") == method)
            found.push_back(line.message);
    return found;
}

inline AgentConfig node_agent(const std::string& script, const nlohmann::json& scenario,
                              const std::filesystem::path& transcript)
{
    AgentConfig command;
    command.program = "node";
    command.args = {std::string(TAVELIN_SOURCE_DIR) + "/tests/e2e/agents/" + script, scenario.dump(),
                    transcript.string()};
    return command;
}

inline AgentConfig scripted_agent(const nlohmann::json& scenario, const std::filesystem::path& transcript)
{
    return node_agent("scripted-agent.mjs", scenario, transcript);
}

inline AgentConfig raw_agent(const nlohmann::json& script, const std::filesystem::path& transcript)
{
    return node_agent("raw-agent.mjs", script, transcript);
}

// Records every call as one JSON value in arrival order; permission questions
// take their answers from `decide`, which may block.
class RecordingEvents final : public AgentEvents {
public:
    std::function<PermissionDecision(const PermissionPrompt&)> decide = [](const PermissionPrompt&) {
        return PermissionDecision{PermissionDecision::Cancelled{}};
    };

    void on_message_chunk(const std::string& text) override { add({{"event", "message_chunk"}, {"text", text}}); }
    void on_thought_chunk(const std::string& text) override { add({{"event", "thought_chunk"}, {"text", text}}); }
    void on_tool_call(const ToolCallEvent& event) override
    {
        enter();
        nlohmann::json value = {{"event", "tool_call"},
                                {"phase", event.phase == ToolCallPhase::Start ? "start" : "update"},
                                {"id", event.id}};
        if (event.title)
            value["title"] = *event.title;
        if (event.kind)
            value["kind"] = *event.kind;
        if (event.status)
            value["status"] = *event.status;
        leave(std::move(value));
    }
    PermissionDecision on_permission_request(const PermissionPrompt& prompt) override
    {
        record({{"event", "permission_request"}, {"tool_call_id", prompt.tool_call_id}});
        return decide(prompt);
    }
    void on_turn_end(StopReason reason) override
    {
        record({{"event", "turn_end"}, {"reason", std::string(debug_name(reason))}});
    }
    void on_error(const std::string& message) override { record({{"event", "error"}, {"message", message}}); }
    void on_tool_call_image(const std::string& id, const std::string& png) override
    {
        add({{"event", "tool_call_image"}, {"id", id}, {"data", png}});
    }
    void on_file_written(const std::filesystem::path& path) override
    {
        add({{"event", "file_written"}, {"path", path.string()}});
    }

    std::vector<nlohmann::json> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The events named `name`, in order.
    std::vector<nlohmann::json> named(const std::string& name) const
    {
        std::vector<nlohmann::json> found;
        for (auto& event : events())
            if (event["event"] == name)
                found.push_back(event);
        return found;
    }

    // Waits until an event named `name` has arrived `count` times.
    bool wait_for(const std::string& name, std::size_t count = 1) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            std::size_t seen = 0;
            for (auto& event : events_)
                seen += event["event"] == name ? 1 : 0;
            return seen >= count;
        });
    }

    // True when two streamed calls ever ran at once.
    bool overlapped() const { return overlapped_; }

private:
    void enter()
    {
        std::lock_guard lock(mutex_);
        if (inside_++ > 0)
            overlapped_ = true;
    }
    void leave(nlohmann::json value)
    {
        std::lock_guard lock(mutex_);
        --inside_;
        events_.push_back(std::move(value));
        changed_.notify_all();
    }
    // A streamed call: these must never overlap.
    void add(nlohmann::json value)
    {
        enter();
        leave(std::move(value));
    }
    void record(nlohmann::json value)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(value));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    int inside_ = 0;
    bool overlapped_ = false;
};

}  // namespace tavelin::acp::test
