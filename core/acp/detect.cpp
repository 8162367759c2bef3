// The pure half of agent detection: the kinds, the search folders and the
// launch command. The version probe, which starts processes, is in probe.cpp.
#include "core/acp/acp.h"

#include <cstddef>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/acp/paths.h"

namespace tavelin::acp {

namespace {

// Views and a span, not owners: they refer to literals and to the constant arrays below, so what
// the accessors hand out stays valid for the whole program.
struct KindInfo {
    std::string_view display_name;
    std::string_view program;
    std::span<const std::string_view> args;
    std::string_view install_hint;
};

constexpr std::array<std::string_view, 2> copilot_args = {"--acp", "--stdio"};
constexpr std::array<std::string_view, 3> grok_args = {"--no-auto-update", "agent", "stdio"};

// Indexed by the numeric value of AgentKind, so the rows must stand in the order of its
// enumerators; a swapped pair would launch one agent under the other's name.
constexpr std::array<KindInfo, 4> kinds = {{
    {"Claude Code",
     "claude-agent-acp",
     {},
     "npm install -g @agentclientprotocol/claude-agent-acp (uses your Claude Code login)"},
    {"Codex", "codex-acp", {}, "npm install -g @agentclientprotocol/codex-acp (uses your Codex/ChatGPT login)"},
    {"GitHub Copilot", "copilot", copilot_args, "npm install -g @github/copilot, then run `copilot` once to sign in"},
    // The address the vendor's own installer gives for itself.
    {"Grok Build", "grok", grok_args, "curl -fsSL https://x.ai/cli/install.sh | bash, then run `grok login`"},
}};

const KindInfo& info(AgentKind kind)
{
    // `at` throws std::out_of_range for a value cast from outside the four rows.
    return kinds.at(static_cast<std::size_t>(kind));
}

// Appended to HOME in this order, which is also the order in which they are searched.
constexpr std::array<std::string_view, 5> home_folders = {".local/bin", ".bun/bin", ".grok/bin", ".npm-global/bin",
                                                          ".volta/bin"};

// stat follows links, so a link to a folder counts; a missing or unreachable path is simply no
// folder.
bool is_folder(const std::filesystem::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string_view display_name(AgentKind kind)
{
    return info(kind).display_name;
}

std::string_view program_name(AgentKind kind)
{
    return info(kind).program;
}

std::string_view install_hint(AgentKind kind)
{
    return info(kind).install_hint;
}

// The first match wins. The '=' check keeps "PATH" from matching "PATHX=1", and a set but empty
// variable is told from a missing one: "PATH=" gives "", not nullopt. The view points into
// `variables` and must not outlive them.
std::optional<std::string_view> Environment::get(std::string_view name) const
{
    for (const std::string& entry : variables) {
        std::string_view text = entry;
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
            return text.substr(name.size() + 1);
    }
    return std::nullopt;
}

Environment Environment::of_process()
{
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        environment.variables.emplace_back(*entry);
    std::error_code error;
    // The error_code form does not throw when the current folder has been removed. An empty path
    // then makes search_dirs leave out relative entries.
    environment.current_dir = std::filesystem::current_path(error);
    if (error)
        environment.current_dir.clear();
    return environment;
}

std::vector<std::filesystem::path> search_dirs()
{
    return search_dirs(Environment::of_process());
}

// Gathers candidates in order of priority, PATH first, then the fixed folders, HOME's and npm's,
// and filters them in a second pass. The order matters twice: find_in takes the first hit, and of
// repeated folders the earliest spelling is kept.
std::vector<std::filesystem::path> search_dirs(const Environment& environment)
{
    std::vector<std::filesystem::path> candidates;
    if (std::optional<std::string_view> path = environment.get("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            // Splits at each colon, so "a::b" gives "a", "" and "b", and an empty PATH gives one
            // empty entry. The last piece has npos as its end, which substr takes as the rest.
            std::string_view::size_type colon = rest.find(':');
            candidates.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    candidates.emplace_back("/opt/homebrew/bin");
    candidates.emplace_back("/usr/local/bin");
    if (std::optional<std::string_view> home = environment.get("HOME")) {
        for (std::string_view folder : home_folders)
            candidates.push_back(std::filesystem::path(*home) / folder);
    }
    if (std::optional<std::string_view> prefix = environment.get("NPM_CONFIG_PREFIX"))
        candidates.push_back(std::filesystem::path(*prefix) / "bin");

    std::vector<std::filesystem::path> kept;
    for (std::filesystem::path& candidate : candidates) {
        // An empty PATH entry traditionally means the current folder; here it is left out.
        if (candidate.empty())
            continue;
        if (candidate.is_relative()) {
            if (!environment.current_dir.is_absolute())
                continue;
            candidate = environment.current_dir / candidate;
        }
        if (!is_folder(candidate))
            continue;
        bool repeated = false;
        // Compares with each kept folder, so the cost grows with the square of a list that is
        // short.
        for (const std::filesystem::path& earlier : kept)
            repeated = repeated || detail::same_path(earlier, candidate);
        if (!repeated)
            kept.push_back(std::move(candidate));
    }
    return kept;
}

// Joins the native bytes unchanged, so names that are not UTF-8 survive. No folders give an empty
// string.
std::string search_path(std::span<const std::filesystem::path> folders)
{
    std::string joined;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0)
            joined += ':';
        joined += folders[i].native();
    }
    return joined;
}

// The first folder with a regular file that has an execute bit wins; a folder or plain file of
// that name does not stop the search. stat looks through a link, but the link's own path is
// returned.
std::optional<std::filesystem::path> find_in(std::span<const std::filesystem::path> folders, std::string_view name)
{
    for (const std::filesystem::path& folder : folders) {
        std::filesystem::path candidate = folder / name;
        // The mode's bits, not access(X_OK), which answers for the caller (root may run anything).
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
            continue;
        std::error_code error;
        // Makes the path absolute without resolving links. If the current folder cannot be read,
        // the search goes on.
        std::filesystem::path absolute = std::filesystem::absolute(candidate, error);
        if (!error)
            return absolute;
    }
    return std::nullopt;
}

// Does not fail when the program is missing: the bare name is left for the lookup at start. PATH
// is set to the same folders, so the agent searches where it was itself searched for.
LaunchCommand launch_spec_in(AgentKind kind, std::span<const std::filesystem::path> folders)
{
    const KindInfo& kind_info = info(kind);
    LaunchCommand command;
    std::optional<std::filesystem::path> found = find_in(folders, kind_info.program);
    command.program = found ? std::move(*found) : std::filesystem::path(kind_info.program);
    command.args.assign(kind_info.args.begin(), kind_info.args.end());
    command.env.push_back({"PATH", search_path(folders)});
    return command;
}

LaunchCommand launch_spec(AgentKind kind)
{
    return launch_spec(kind, Environment::of_process());
}

LaunchCommand launch_spec(AgentKind kind, const Environment& environment)
{
    return launch_spec_in(kind, search_dirs(environment));
}

}  // namespace tavelin::acp
