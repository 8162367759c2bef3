/*
 * Prepares the start of an agent and the MCP server entries it is told about. An McpServerSpec
 * begins in tavelin(), grows through the with_ builders, which all end in rebuilt(), and becomes
 * JSON in to_acp_server(). Its tavelin_launch is a snapshot of command, args and env; is_tavelin()
 * compares it with the present fields, so a change made outside the builders shows. launch_env()
 * and agent_config() deal with the agent process itself.
 */
#include "core/acp/acp.h"

#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "core/acp/paths.h"
#include "core/base/random.h"
#include "core/base/text.h"

namespace tavelin::acp {

namespace {

// A text in double quotes with JSON's escapes, for the debug rendering.
std::string json_quoted(std::string_view text)
{
    // dump() throws on text that is not UTF-8, so the repair has to come first.
    return nlohmann::json(base::repair_utf8(text)).dump();
}

}  // namespace

LaunchOptions LaunchOptions::for_agent(AgentKind kind)
{
    LaunchOptions options;
    if (kind == AgentKind::Claude)
        options.model = "opus";
    return options;
}

McpServerSpec McpServerSpec::tavelin(std::filesystem::path bridge)
{
    McpServerSpec spec;
    spec.name = "tavelin";
    spec.command = std::move(bridge);
    // Taken once command is set, because launch() copies the fields as they stand.
    spec.tavelin_launch = spec.launch();
    return spec;
}

template <class Change>
McpServerSpec McpServerSpec::rebuilt(Change change) &&
{
    // Asked before the change, since the change itself makes the fields differ from the snapshot.
    // A spec that fails here loses its snapshot for good, so putting the edited field back later
    // cannot restore it.
    bool own = is_tavelin();
    change(*this);
    if (own)
        tavelin_launch = launch();
    else
        tavelin_launch.reset();
    return std::move(*this);
}

McpServerSpec McpServerSpec::with_args(std::initializer_list<std::string_view> more) &&
{
    return std::move(*this).rebuilt(
        [more](McpServerSpec& spec) { spec.args.insert(spec.args.end(), more.begin(), more.end()); });
}

McpServerSpec McpServerSpec::with_socket(const std::filesystem::path& socket) &&
{
    // args holds repaired text, while command keeps its raw bytes until it is written as JSON. The
    // views of this local are copied into args before it goes away.
    std::string text = base::repair_utf8(socket.native());
    return std::move(*this).with_args({"--socket", text});
}

McpServerSpec McpServerSpec::with_session(std::string_view session_id) &&
{
    return std::move(*this).with_args({"--session", session_id});
}

McpServerSpec McpServerSpec::with_env(std::string_view variable, std::string_view value) &&
{
    return std::move(*this).rebuilt([variable, value](McpServerSpec& spec) { spec.env.emplace_back(variable, value); });
}

McpServerSpec McpServerSpec::with_session_secret(std::string_view secret) &&
{
    return std::move(*this).with_env(session_secret_variable, secret);
}

bool McpServerSpec::is_tavelin() const
{
    // The snapshot has no name, so that is checked apart. Commands may differ in spelling, but
    // args and env must match exactly, order included.
    return name == "tavelin" && tavelin_launch && detail::same_path(tavelin_launch->command, command) &&
           tavelin_launch->args == args && tavelin_launch->env == env;
}

Launch McpServerSpec::launch() const
{
    return Launch{command, args, env};
}

std::ostream& operator<<(std::ostream& out, const McpServerSpec& spec)
{
    out << "McpServerSpec { name: " << json_quoted(spec.name) << ", command: " << json_quoted(spec.command.native())
        << ", args: [";
    for (std::size_t i = 0; i < spec.args.size(); ++i)
        out << (i > 0 ? ", " : "") << json_quoted(spec.args[i]);
    // Names only: a value may be a session secret.
    out << "], env: [";
    for (std::size_t i = 0; i < spec.env.size(); ++i)
        out << (i > 0 ? ", " : "") << json_quoted(spec.env[i].first);
    return out << "], tavelin_launch: " << (spec.tavelin_launch ? "true" : "false") << " }";
}

nlohmann::ordered_json to_acp_server(McpServerSpec spec)
{
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const std::string& arg : spec.args)
        args.push_back(base::repair_utf8(arg));
    nlohmann::ordered_json env = nlohmann::ordered_json::array();
    for (const auto& [variable, value] : spec.env)
        env.push_back({{"name", base::repair_utf8(variable)}, {"value", base::repair_utf8(value)}});
    return {{"name", base::repair_utf8(spec.name)},
            {"command", base::repair_utf8(spec.command.native())},
            {"args", std::move(args)},
            {"env", std::move(env)}};
}

std::vector<EnvPair> launch_env(const LaunchCommand& command, std::optional<AgentKind> kind,
                                std::optional<std::string_view> model)
{
    std::vector<EnvPair> pairs;
    if (kind != AgentKind::Claude)
        return pairs;
    // An entry without a value, which removes the variable, counts as well: the command's own
    // choice wins over `model` either way.
    bool names_model = std::any_of(command.env.begin(), command.env.end(),
                                   [](const EnvChange& change) { return change.name == "ANTHROPIC_MODEL"; });
    if (model && !names_model)
        pairs.emplace_back("ANTHROPIC_MODEL", *model);
    pairs.emplace_back("MCP_CONNECTION_NONBLOCKING", "0");
    return pairs;
}

AgentConfig agent_config(const LaunchCommand& command)
{
    AgentConfig config;
    config.program = command.program;
    for (const std::string& arg : command.args)
        config.args.push_back(base::repair_utf8(arg));
    // Changes apply in order, so the last one for a name decides: X=1, X=3 leaves 3, and X=1
    // followed by a removal leaves no X.
    for (const EnvChange& change : command.env) {
        std::string name = base::repair_utf8(change.name);
        if (change.value)
            config.env.insert_or_assign(std::move(name), base::repair_utf8(*change.value));
        else
            config.env.erase(name);
    }
    return config;
}

base::Secret new_session_secret()
{
    return base::random_hex_secret();
}

std::string new_chat_session_id()
{
    return "agent-" + base::uuid_v4().simple();
}

}  // namespace tavelin::acp
