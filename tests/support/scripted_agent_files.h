#pragma once
// The files of one start of the scripted agent as `claude-agent-acp`: the
// scenario, which a test hands over as the chat's model, and what the agent
// writes beside it (its transcript, and its pid, working folder and
// environment). For tests only.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavelin::test {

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

    // Every message the agent read, in order (null for a line that is not JSON).
    std::vector<nlohmann::json> read() const
    {
        std::vector<nlohmann::json> found;
        std::ifstream in(transcript());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("recv "))
                found.push_back(nlohmann::json::parse(line.substr(5), nullptr, /*allow_exceptions=*/false));
        return found;
    }

    // The messages the agent read whose method is `method`.
    std::vector<nlohmann::json> received(const std::string& method) const
    {
        std::vector<nlohmann::json> found;
        for (auto& message : read())
            if (message.is_object() && message.value("method", "") == method)
                found.push_back(std::move(message));
        return found;
    }
};

}  // namespace tavelin::test
