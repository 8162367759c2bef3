#include "ui/app/core_link/core_launcher.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "tests/support/interrupted.h"
#include "tests/support/temp_dir.h"
#include "ui/app/core_link/scripted_browser_driving.h"

namespace tavelin::core_link {
namespace {

namespace fs = std::filesystem;

extern "C" char** environ;

// A child process with its standard output on a pipe; ended with SIGTERM
// and reaped when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv)
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        output_ = pipe[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            ::close(output_);
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] int output() const { return output_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// The first line `fd` gives within `deadline`; empty when it ends or times out first.
std::string readLine(int fd, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || ::tavelin::test::poll_within(&ready, 1, left) != 1)
            return {};
        char byte = 0;
        if (::tavelin::test::retry_interrupted([&] { return ::read(fd, &byte, 1); }) != 1)
            return {};
        if (byte == '\n')
            return line;
        line += byte;
    }
}

TEST(CoreLauncher, HandsTheCorePlainPathsWithSpacesAndNonAsciiLetters)
{
    ::tavelin::test::TempDir home;
    const fs::path data = home.path() / "Dätä Files" / "tavelin";
    const fs::path bin = home.path() / "bïn dir";
    const CoreLocations locations =
        CoreLocations::of(QString::fromStdString(data.string()), QString::fromStdString(bin.string()));
    EXPECT_EQ(locations.dataDirectory, data.string());
    EXPECT_EQ(locations.bridge, (bin / "tavelin-mcp").string());

    auto driver = std::make_shared<test::ScriptedDriving>();
    std::weak_ptr<bindings::FfiBrowserDriver> adapter;
    CoreStart core = CoreLauncher::start(driver, std::make_shared<AgentSinks>(), locations, {}, &adapter);
    ASSERT_TRUE(core) << core.error().message;
    EXPECT_EQ((*core)->socketPath(), (data / "mcp.sock").string());
    EXPECT_TRUE(fs::exists(data / "mcp.sock"));
    EXPECT_FALSE(adapter.expired());

    core->reset();
    EXPECT_FALSE(fs::exists(data / "mcp.sock"));
    // The core lets go of the adapter once its runtime has stopped; the caller keeps the driver.
    // The adapter counts as expired before its destructor, on the core's
    // thread, has let go of the driver, so both are waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!adapter.expired() || driver.use_count() != 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(adapter.expired());
    EXPECT_EQ(driver.use_count(), 1);
}

TEST(CoreLauncher, ADirectoryAnotherProcessServesGivesTheCoresFailure)
{
    ::tavelin::test::TempDir data;
    Child other({std::string(TAVELIN_BIN_DIR) + "/tavelin-testhost", "--data-dir", data.path().string()});
    ASSERT_TRUE(other.started());
    const fs::path socket = data.path() / "mcp.sock";
    ASSERT_EQ(readLine(other.output(), std::chrono::seconds(60)), "ready " + socket.string());

    auto driver = std::make_shared<test::ScriptedDriving>();
    std::weak_ptr<test::ScriptedDriving> watch = driver;
    std::weak_ptr<bindings::FfiBrowserDriver> adapter;
    CoreStart core = CoreLauncher::start(std::move(driver), std::make_shared<AgentSinks>(),
                                         CoreLocations{.dataDirectory = data.path().string(), .bridge = "/nowhere"}, {},
                                         &adapter);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().message, "another process is serving " + socket.string());
    // The core released the adapter, and the adapter the driver.
    EXPECT_TRUE(adapter.expired());
    EXPECT_TRUE(watch.expired());
    // The other process still serves.
    EXPECT_TRUE(fs::exists(socket));
}

}  // namespace
}  // namespace tavelin::core_link
