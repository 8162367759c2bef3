#pragma once
// Whether the tool service admits a bridge: runs the real tavelin-mcp on a
// socket, optionally for a session with its secret, sends "initialize" and
// one "tabs_list" call, and returns what the bridge wrote to standard output.
// For tests only; blocks until the bridge has ended.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tavelin::test {

struct BridgeClaim {
    std::string session;
    std::string secret;
};

inline std::string run_bridge(const std::filesystem::path& socket, const std::optional<BridgeClaim>& claim = {})
{
    // The messages hold no single quote, so they stay whole in the shell's quotes.
    const std::string messages =
        R"('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}}' )"
        R"('{"jsonrpc":"2.0","method":"notifications/initialized"}' )"
        R"('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tabs_list","arguments":{}}}')";
    std::string command = "printf '%s\\n' " + messages + " | ";
    if (claim)
        command += "TAVELIN_MCP_SESSION_SECRET=" + claim->secret + " ";
    command += "'" + std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp' --socket '" + socket.string() + "'";
    if (claim)
        command += " --session " + claim->session;
    command += " 2>/dev/null";
    std::string output;
    if (FILE* bridge = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, bridge)) > 0;)
            output.append(chunk, n);
        ::pclose(bridge);
    }
    return output;
}

// True when the bridge's connection was admitted and its call answered.
inline bool bridge_admitted(const std::filesystem::path& socket, const std::optional<BridgeClaim>& claim = {})
{
    std::istringstream lines(run_bridge(socket, claim));
    for (std::string line; std::getline(lines, line);) {
        auto answer = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (answer.is_object() && answer.value("id", 0) == 2 && answer.contains("result"))
            return true;
    }
    return false;
}

}  // namespace tavelin::test
