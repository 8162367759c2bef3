// tavelin-mcp: the MCP server an agent starts. Presents the session header on
// the app's socket and copies bytes between stdio and the socket.

#include <csignal>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

#include "core/mcp/bin/bridge.h"

namespace bridge = tavelin::mcp::bridge;

namespace {

void say(int fd, std::string_view text)
{
    // Nothing is left to report to if stderr itself is gone.
    (void)bridge::write_all(fd, text);
}

// Ends at once: the input copy may still be blocked reading stdin, and
// nothing is buffered, since every chunk went out with write(2).
[[noreturn]] void finish(int status, std::string_view message = {})
{
    if (!message.empty())
        say(STDERR_FILENO, "tavelin-mcp: " + std::string(message) + "\n");
    ::_exit(status);
}

int run(const std::vector<std::string_view>& arguments)
{
    auto prepared = bridge::prepare(arguments, bridge::process_environment());
    if (const auto* exit = std::get_if<bridge::Exit>(&prepared)) {
        say(STDOUT_FILENO, exit->output);
        say(STDERR_FILENO, exit->error);
        return exit->status;
    }
    auto& plan = std::get<bridge::Plan>(prepared);

    auto stream = bridge::connect(plan.socket_path);
    if (!stream)
        finish(1, "cannot reach tavelin at " + plan.socket_path + " (" + stream.error().message +
                      "). Is the tavelin app running?");

    if (plan.header) {
        const auto written = bridge::write_all(stream->fd(), plan.header->view());
        plan.header.reset();
        if (!written)
            finish(1, written.error().message);
    }

    const auto ended = bridge::forward(std::move(*stream), STDIN_FILENO, STDOUT_FILENO);
    if (!ended)
        finish(1, ended.error().message);
    if (*ended == bridge::Ending::closed_without_answer)
        finish(1, "tavelin closed the connection without answering (session refused?)");
    finish(0);
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed pipe or socket must fail the write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
}
