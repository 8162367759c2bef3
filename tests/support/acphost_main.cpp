// tavelin-acphost: agent detection and launch commands as JSON, for tests and
// outside checks, over the process's own environment.
//
//   tavelin-acphost detect        one object per agent kind, in kind order
//   tavelin-acphost launch KIND   the launch command of "claude", "codex",
//                                 "copilot" or "grok"
//   tavelin-acphost session ...   one agent session driven by JSON lines
//                                 (acphost_session.cpp)

#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/acp/acp.h"
#include "core/base/text.h"
#include "tests/support/acphost_session.h"

namespace {

using tavelin::acp::AgentKind;
using tavelin::base::repair_utf8;
using Json = nlohmann::ordered_json;

// The kinds' names on the core interface.
constexpr std::array<std::string_view, 4> kind_names = {"claude", "codex", "copilot", "grok"};

std::string_view kind_name(AgentKind kind)
{
    return kind_names.at(static_cast<std::size_t>(kind));
}

std::optional<AgentKind> kind_named(std::string_view name)
{
    for (AgentKind kind : tavelin::acp::agent_kinds) {
        if (kind_name(kind) == name)
            return kind;
    }
    return std::nullopt;
}

Json optional_text(const std::optional<std::string>& text)
{
    return text ? Json(repair_utf8(*text)) : Json(nullptr);
}

int detect()
{
    for (const tavelin::acp::AgentAvailability& found : tavelin::acp::detect()) {
        std::optional<std::string> command;
        if (found.path)
            command = found.path->native();
        Json line = {{"kind", kind_name(found.kind)},     {"available", found.path.has_value()},
                     {"command", optional_text(command)}, {"version", optional_text(found.version)},
                     {"note", repair_utf8(found.detail)}, {"install_hint", tavelin::acp::install_hint(found.kind)}};
        std::cout << line.dump() << '\n';
    }
    return 0;
}

int launch(AgentKind kind)
{
    tavelin::acp::LaunchCommand command = tavelin::acp::launch_spec(kind);
    Json args = Json::array();
    for (const std::string& arg : command.args)
        args.push_back(repair_utf8(arg));
    Json env = Json::array();
    for (const tavelin::acp::EnvChange& change : command.env)
        env.push_back(Json::array({repair_utf8(change.name), optional_text(change.value)}));
    Json out = {{"program", repair_utf8(command.program.native())}, {"args", std::move(args)}, {"env", std::move(env)}};
    std::cout << out.dump() << '\n';
    return 0;
}

int usage()
{
    std::fputs("usage: tavelin-acphost detect | launch claude|codex|copilot|grok | session ...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "detect" && argc == 2)
        return detect();
    if (command == "session")
        return tavelin::test::acphost::run_session(argc - 2, argv + 2, kind_named);
    if (command == "launch" && argc == 3) {
        if (std::optional<AgentKind> kind = kind_named(argv[2]))
            return launch(*kind);
    }
    return usage();
}
