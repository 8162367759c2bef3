/*
 * Checks how agents are found, asked for their version and turned into launch commands, with shell
 * scripts in a temporary folder as the programs. The tests lay out folders and fakes, pass a
 * hand-built environment or folder list, and compare the reported paths, versions and commands.
 * Scripts meant to hang write their process ids to files, through which a test sees that they were
 * ended. The last test runs the tavelin-acphost binary as a child and compares its printed output
 * with what the library functions give.
 */
#include "core/acp/acp.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/base/child_process.h"
#include "tests/support/process_end.h"
#include "tests/support/temp_dir.h"

namespace tavelin::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous, for a loaded machine: fakes that end by themselves never get near it.
constexpr auto finish_limit = 30s;

// Written out in full, so that comparing it with install_hint notices a changed text.
constexpr std::string_view claude_hint =
    "npm install -g @agentclientprotocol/claude-agent-acp (uses your Claude Code login)";

class DetectTest : public testing::Test {
protected:
    // An executable shell script `name` in `folder` (created when missing).
    fs::path fake(const fs::path& folder, const std::string& name, const std::string& body,
                  fs::perms perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read)
    {
        fs::create_directories(folder);
        fs::path file = folder / name;
        // Truncates an existing file, so a test can give the same program a new body. The
        // temporary stream closes at the end of the statement, which matters because Linux refuses
        // to execute a file still open for writing.
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        // Sets exactly these bits, whatever the umask made of the new file.
        fs::permissions(file, perms);
        return file;
    }

    fs::path folder(const std::string& name)
    {
        fs::path path = dir_.path() / name;
        fs::create_directories(path);
        return path;
    }

    // Only the given variables, so nothing of the machine's own PATH or HOME
    // is searched beyond the two fixed folders.
    Environment environment(std::vector<std::string> variables) const
    {
        // The temporary folder serves as the current one, so "PATH=a" means the `a` inside it.
        return Environment{std::move(variables), dir_.path()};
    }

    std::string file_text(const std::string& name) const
    {
        // A missing file reads as empty text, which pid_in relies on.
        std::ifstream in(dir_.path() / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Gives 0 when the script has not written its id yet. Callers must test for that before kill,
    // where 0 would address the test's own process group. stoi stops at the newline that echo
    // adds.
    pid_t pid_in(const std::string& name) const
    {
        std::string text = file_text(name);
        return text.empty() ? 0 : std::stoi(text);
    }

    test::TempDir dir_;
};

// Runs one program through many outcomes. A version counts only if the program exits with 0 within
// the limit and prints a usable line; whatever happens, the agent is still reported as found.
TEST_F(DetectTest, VersionProbeOutcomes)
{
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> version;  // "$PATH" stands for search_path(folders)
        std::chrono::steady_clock::duration limit = finish_limit;
    };
    const std::string d = dir_.path().string();
    // The byte \377 can occur nowhere in UTF-8. "1:--version" shows that exactly one argument was
    // passed. The hanging script prints a good version before it waits, so the missing version
    // proves that output from an unfinished run is not used.
    const Case cases[] = {
        {.name = "blank lines and spaces", .body = "printf '\\n\\n  1.2.3  \\n'", .version = "1.2.3"},
        {.name = "later lines ignored", .body = "printf 'grok 0.1.210\\nbuilt today\\n'", .version = "grok 0.1.210"},
        {.name = "exit status 1", .body = "echo 1.2.3; exit 1", .version = std::nullopt},
        {.name = "not UTF-8", .body = "printf '1.2\\377\\n'", .version = std::nullopt},
        {.name = "nothing printed", .body = "printf '\\n  \\n'", .version = std::nullopt},
        {.name = "killed by a signal", .body = "echo 1.2.3; kill -9 $$", .version = std::nullopt},
        {.name = "still running at the limit",
         .body = "echo $$ > '" + d + "/leader'\n/bin/sleep 60 &\necho $! > '" + d + "/child'\necho 1.2.3\nwait",
         .version = std::nullopt,
         .limit = 300ms},
        {.name = "search PATH", .body = "printf '%s\\n' \"$PATH\"", .version = "$PATH"},
        {.name = "argument", .body = "echo \"$#:$1\"", .version = "1:--version"},
    };
    fs::path bin = folder("bin");
    fs::path extra = folder("extra");
    std::vector<fs::path> folders = {bin, extra};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the same file each round, so each case is probed under one path.
        fake(bin, "grok", c.body);
        // PATH here names a folder unlike those passed in, so the "search PATH" case shows that
        // the probe runs with the given folders instead.
        AgentAvailability found =
            detect_kind_in(AgentKind::Grok, folders, environment({"PATH=/nowhere", "HOME=" + d}), c.limit);
        EXPECT_EQ(found.kind, AgentKind::Grok);
        EXPECT_EQ(found.path, bin / "grok");
        EXPECT_EQ(found.detail, "found at " + (bin / "grok").string());
        // Both sides are optional strings; a case without a version expects nullopt, which also
        // differs from "$PATH" in the test before the question mark.
        EXPECT_EQ(found.version, c.version == "$PATH" ? search_path(folders) : c.version);
    }
    // A program that cannot be started gives no version and stays available.
    std::ofstream(bin / "grok") << "#!/nonexistent/interpreter\n";
    // Rewriting the file kept its execute bits, so it is still found; only starting it fails, as
    // its interpreter does not exist.
    AgentAvailability unstartable = detect_kind_in(AgentKind::Grok, folders, environment({}), finish_limit);
    EXPECT_EQ(unstartable.path, bin / "grok");
    EXPECT_EQ(unstartable.version, std::nullopt);

    // The hung program was reaped and the child it started killed. On a loaded
    // machine the limit may pass before the script wrote the pids.
    if (pid_t leader = pid_in("leader"); leader > 0) {
        // Signal 0 is not delivered, it only asks whether the process exists. A dead process that
        // nobody has waited for still exists, so a failure here means the leader was reaped as
        // well as killed.
        EXPECT_NE(::kill(leader, 0), 0);
    }
    if (pid_t child = pid_in("child"); child > 0) {
        // The child belonged to the script, not to this process, so its end is waited for rather
        // than expected at once.
        EXPECT_TRUE(test::ended_within(child, finish_limit));
    }
}

// Calls detect without a limit of its own, so the default applies. One program hangs and another
// answers quickly; the hang must cost only its own version.
TEST_F(DetectTest, AHungProbeEndsAtTheRealLimit)
{
    const std::string d = dir_.path().string();
    fs::path bin = folder("bin");
    // The sleep is a second process started by the script, so ending the script alone would leave
    // it running. `wait` keeps the script itself alive with it.
    fake(bin, "codex-acp", "echo $$ > '" + d + "/leader'\n/bin/sleep 60 &\necho $! > '" + d + "/child'\nwait");
    fake(bin, "copilot", "echo 0.0.9");
    std::vector<AgentAvailability> found = detect(environment({"PATH=" + bin.string()}));
    // An ASSERT, because the lines below index into the result. Agents that are not installed are
    // listed too.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[1].path, bin / "codex-acp");
    EXPECT_EQ(found[1].version, std::nullopt);
    // Not its version: a loaded machine may keep even a quick probe past the real limit.
    EXPECT_EQ(found[2].path, bin / "copilot");
    if (pid_t leader = pid_in("leader"); leader > 0) {
        EXPECT_NE(::kill(leader, 0), 0);
    }
    if (pid_t child = pid_in("child"); child > 0) {
        EXPECT_TRUE(test::ended_within(child, finish_limit));
    }
}

// Fills the first folder with things that must be refused: a script without execute bits, a folder
// with a program's name and a link to nothing. A link to a real program is the one entry there to
// be accepted.
TEST_F(DetectTest, FindsOnlyExecutableFilesAndKeepsALinksPath)
{
    fs::path first = folder("first");
    fs::path second = folder("second");
    fs::path targets = folder("targets");
    std::vector<fs::path> folders = {first, second};

    fake(first, "copilot", "echo 1", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(first / "grok");
    fake(targets, "real-codex", "echo 1");
    fs::create_symlink(targets / "real-codex", first / "codex-acp");
    fs::create_symlink(targets / "missing", first / "claude-agent-acp");

    EXPECT_EQ(find_in(folders, "copilot"), std::nullopt);
    // Execute permission for others only. The file's owner could not run it, yet it is found,
    // since any one of the three bits is enough. The unusable file of the same name in the first
    // folder does not hide it.
    fake(second, "copilot", "echo 1", fs::perms::owner_read | fs::perms::others_exec);
    EXPECT_EQ(find_in(folders, "copilot"), second / "copilot");
    EXPECT_EQ(find_in(folders, "grok"), std::nullopt);
    // The link's path, not that of `real-codex` behind it.
    EXPECT_EQ(find_in(folders, "codex-acp"), first / "codex-acp");
    EXPECT_EQ(find_in(folders, "claude-agent-acp"), std::nullopt);

    AgentAvailability codex = detect_kind_in(AgentKind::Codex, folders, environment({}), finish_limit);
    EXPECT_EQ(codex.path, first / "codex-acp");
    EXPECT_EQ(codex.detail, "found at " + (first / "codex-acp").string());
    EXPECT_EQ(codex.version, "1");

    // Relative folders give an absolute path.
    std::vector<fs::path> relative = {fs::relative(second)};
    std::optional<fs::path> found = find_in(relative, "copilot");
    ASSERT_TRUE(found);
    // Checks only the form, as the completed path may still contain ".." parts.
    EXPECT_TRUE(found->is_absolute());
}

TEST_F(DetectTest, SearchFolders)
{
    // The expected lists below need both facts of the machine: /usr/local/bin turns up in each of
    // them, and the other fixed folder in none.
    ASSERT_TRUE(fs::is_directory("/usr/local/bin"));
    ASSERT_FALSE(fs::exists("/opt/homebrew/bin"));
    const std::string d = dir_.path().string();
    fs::path a = folder("a");
    fs::path b = folder("b");
    // The byte \xff makes a name that is not valid UTF-8, to show that it passes through
    // unchanged.
    fs::path odd = folder("caf\xff");
    fs::path home = dir_.path() / "home";
    // Three of the five folders looked for under HOME, made in another order than the search uses;
    // the missing two must not appear.
    for (const char* sub : {".volta/bin", ".local/bin", ".grok/bin"})
        fs::create_directories(home / sub);
    fs::create_directories(dir_.path() / "npm" / "bin");

    struct Case {
        const char* name;
        std::vector<std::string> variables;
        std::vector<fs::path> folders;
        bool current_dir_known = true;
    };
    // Spellings that differ by a trailing or doubled slash or a "." count as one folder, and the
    // first one stays. A ".." is not folded: a/../b is kept beside b although it leads to the same
    // place here.
    const Case cases[] = {
        {"relative entry made absolute", {"PATH=a"}, {a, "/usr/local/bin"}},
        {"relative entry without a current folder", {"PATH=a:" + b.string()}, {b, "/usr/local/bin"}, false},
        {"empty entry and missing folder dropped",
         {"PATH=:" + a.string() + "::" + d + "/missing:"},
         {a, "/usr/local/bin"}},
        {"/usr/local/bin once at its first position",
         {"PATH=" + a.string() + ":/usr/local/bin/:" + b.string() + ":/usr//local/./bin"},
         {a, "/usr/local/bin/", b}},
        {"a .. component stays visible",
         {"PATH=" + b.string() + ":" + a.string() + "/../b"},
         {b, a / ".." / "b", "/usr/local/bin"}},
        {"HOME and NPM_CONFIG_PREFIX in order",
         {"NPM_CONFIG_PREFIX=" + d + "/npm", "HOME=" + home.string()},
         {"/usr/local/bin", home / ".local/bin", home / ".grok/bin", home / ".volta/bin", dir_.path() / "npm/bin"}},
        {"non-UTF-8 bytes kept", {"PATH=" + odd.string()}, {odd, "/usr/local/bin"}},
        {"first of repeated variables", {"PATH=" + a.string(), "PATH=" + b.string()}, {a, "/usr/local/bin"}},
        {"nothing set", {}, {"/usr/local/bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = environment(c.variables);
        if (!c.current_dir_known)
            env.current_dir.clear();
        // Paths compare by their spelled components, not by the folder on disk, so an expected
        // "/usr/local/bin/" really demands the trailing slash.
        EXPECT_EQ(search_dirs(env), c.folders);
    }
    std::vector<fs::path> folders = {a, odd, "/usr/local/bin/"};
    // Joining does not tidy anything up: the odd byte and the last slash come out as they went in.
    EXPECT_EQ(search_path(folders), a.string() + ":" + odd.string() + ":/usr/local/bin/");
    EXPECT_EQ(search_path({}), "");
}

// Nothing is downloaded to stand in for a missing agent: npx is never looked
// for nor run.
TEST_F(DetectTest, AMissingAgentIsNotInstalledEvenWithNpx)
{
    const std::string d = dir_.path().string();
    fs::path bin = folder("bin");
    // Leaves a file behind when run, so the check at the end notices a call from any of the steps
    // between.
    fake(bin, "npx", "echo ran > '" + d + "/npx-ran'\necho 10.0.0");
    std::vector<fs::path> folders = {bin};
    Environment env = environment({"PATH=" + bin.string()});

    for (AgentKind kind : agent_kinds) {
        SCOPED_TRACE(display_name(kind));
        AgentAvailability missing = detect_kind_in(kind, folders, env, finish_limit);
        EXPECT_EQ(missing.detail, "not installed: " + std::string(install_hint(kind)));
        EXPECT_EQ(missing.path, std::nullopt);
        EXPECT_EQ(missing.version, std::nullopt);
        LaunchCommand command = launch_spec_in(kind, folders);
        // With nothing found, the command falls back to the bare program name.
        EXPECT_EQ(command.program, fs::path(program_name(kind)));
    }
    EXPECT_EQ(install_hint(AgentKind::Claude), claude_hint);
    EXPECT_FALSE(fs::exists(dir_.path() / "npx-ran"));
}

// The arguments are written out per kind, so a row moved in the table of kinds shows up here as a
// wrong program or wrong arguments.
TEST_F(DetectTest, LaunchCommands)
{
    fs::path bin = folder("bin");
    for (AgentKind kind : agent_kinds)
        fake(bin, std::string(program_name(kind)), "exit 0");
    std::vector<fs::path> folders = {bin, "/usr/local/bin"};
    const std::string path = bin.string() + ":/usr/local/bin";
    struct Case {
        AgentKind kind;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {AgentKind::Claude, {}},
        {AgentKind::Codex, {}},
        {AgentKind::Copilot, {"--acp", "--stdio"}},
        {AgentKind::Grok, {"--no-auto-update", "agent", "stdio"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(display_name(c.kind));
        EXPECT_EQ(launch_spec_in(c.kind, folders),
                  (LaunchCommand{bin / program_name(c.kind), c.args, {{"PATH", path}}}));
        // The same through an environment, which adds the step from PATH to folders. Only the
        // program is compared.
        EXPECT_EQ(launch_spec(c.kind, environment({"PATH=" + bin.string()})).program, bin / program_name(c.kind));
    }
}

TEST_F(DetectTest, DetectReportsEveryKindInOrder)
{
    fs::path bin = folder("bin");
    fake(bin, "grok", "echo 0.1.210");
    // Passes the generous limit in place of the default, so the version can be relied on below.
    std::vector<AgentAvailability> found = detect(environment({"PATH=" + bin.string()}), finish_limit);
    ASSERT_EQ(found.size(), 4u);
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i].kind, agent_kinds[i]);
    // Index 3 is Grok's place in agent_kinds.
    EXPECT_EQ(found[3].version, "0.1.210");
    EXPECT_EQ(found[0].detail, "not installed: " + std::string(claude_hint));
    EXPECT_EQ(install_hint(AgentKind::Grok), "curl -fsSL https://x.ai/cli/install.sh | bash, then run `grok login`");
}

// The test host prints what it finds with the process's own environment.
class AcphostTest : public DetectTest {
protected:
    // Runs the host with the given arguments and variables, expects a normal exit with status 0
    // and returns what it printed.
    std::string run_host(std::vector<std::string> args, std::vector<std::string> variables)
    {
        boost::asio::io_context context;
        // This only queues the coroutine. context.run() then drives the child on this thread until
        // it is done, so get() finds the result ready; asking for it earlier would wait without
        // end. An exception from the coroutine comes out of get().
        auto future = boost::asio::co_spawn(context,
                                            base::run_child(std::string(TAVELIN_BIN_DIR) + "/tavelin-acphost",
                                                            std::move(args), std::move(variables), finish_limit),
                                            boost::asio::use_future);
        context.run();
        base::ChildRun run = future.get();
        EXPECT_EQ(run.ending, base::ChildRun::Ending::finished);
        EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.errors.view();
        // Copied, because the view refers to `run`, which ends with this function.
        return std::string(run.output.view());
    }
};

// Checks the two commands as another program would see them, by the text on standard output. As
// above, the fake npx would leave a file if it were called.
TEST_F(AcphostTest, DetectAndLaunchLeaveNpxAlone)
{
    const std::string d = dir_.path().string();
    fs::path bin = folder("bin");
    fake(bin, "npx", "echo ran > '" + d + "/npx-ran'");
    fake(bin, "copilot", "echo '1.0.5'");
    std::vector<std::string> variables = {"PATH=" + bin.string(), "HOME=" + d};

    std::string detected = run_host({"detect"}, variables);
    std::vector<nlohmann::json> lines;
    std::istringstream in(detected);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    // Compact, fields in wire order, absent values null.
    EXPECT_EQ(detected.substr(0, detected.find('\n')),
              nlohmann::ordered_json({{"kind", "claude"},
                                      {"available", false},
                                      {"command", nullptr},
                                      {"version", nullptr},
                                      {"note", "not installed: " + std::string(claude_hint)},
                                      {"install_hint", claude_hint}})
                  .dump());
    EXPECT_EQ(lines[1]["kind"], "codex");
    EXPECT_EQ(lines[2]["kind"], "copilot");
    EXPECT_EQ(lines[2]["available"], true);
    EXPECT_EQ(lines[2]["command"], (bin / "copilot").string());
    // The host probes at the real limit, which a loaded machine may pass.
    EXPECT_TRUE(lines[2]["version"] == "1.0.5" || lines[2]["version"].is_null()) << lines[2]["version"];
    EXPECT_EQ(lines[2]["note"], "found at " + (bin / "copilot").string());
    EXPECT_EQ(lines[2]["install_hint"], install_hint(AgentKind::Copilot));
    EXPECT_EQ(lines[3]["kind"], "grok");

    // Computed from the same variables the host gets. PATH and HOME are absolute there, so it does
    // not matter that the host runs in another current folder.
    std::string path = search_path(search_dirs(environment(variables)));
    // Compares the raw text, which fixes the order of fields, the lack of spaces and the final
    // newline. The PATH is pasted in as it is, so it must hold no character that JSON escapes.
    EXPECT_EQ(run_host({"launch", "claude"}, variables),
              "{\"program\":\"claude-agent-acp\",\"args\":[],\"env\":[[\"PATH\",\"" + path + "\"]]}\n");
    nlohmann::json copilot = nlohmann::json::parse(run_host({"launch", "copilot"}, variables));
    EXPECT_EQ(copilot["program"], (bin / "copilot").string());
    // Two plain strings make a JSON array; nlohmann builds an object only if each item is itself a
    // pair that starts with a string.
    EXPECT_EQ(copilot["args"], nlohmann::json({"--acp", "--stdio"}));
    EXPECT_FALSE(fs::exists(dir_.path() / "npx-ran"));
}

}  // namespace
}  // namespace tavelin::acp
