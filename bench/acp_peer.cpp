// A tiny ACP agent for the session benchmarks: answers "initialize",
// "session/new" and "session/prompt" at once. With the argument "echo" it
// writes every line back unchanged instead, for the bare floor.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv)
{
    bool echo = argc > 1 && std::string(argv[1]) == "echo";
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        if (echo) {
            std::cout << line << '\n' << std::flush;
            continue;
        }
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message.contains("method"))
            continue;
        std::string method = message["method"];
        nlohmann::json result = nlohmann::json::object();
        if (method == "initialize")
            result = {{"protocolVersion", 1}};
        else if (method == "session/new")
            result = {{"sessionId", "bench"}};
        else if (method == "session/prompt")
            result = {{"stopReason", "end_turn"}};
        nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
        std::cout << answer.dump() << '\n' << std::flush;
    }
}
