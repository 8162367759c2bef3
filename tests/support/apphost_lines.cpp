/*
 * Reads standard input in chunks and hands it out by line, while a pipe lets another thread
 * interrupt the wait. next() polls both descriptors, and stop() sets its flag before writing, so a
 * reader woken by the pipe finds the flag set.
 */
#include "tests/support/apphost_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavelin::test {

InputLines::InputLines()
{
    // poll() ignores a descriptor of -1, and the destructor and stop() skip it.
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

InputLines::~InputLines()
{
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

void InputLines::stop()
{
    if (stopping_.exchange(true))
        return;
    if (wake_[1] >= 0)
        (void)::write(wake_[1], "x", 1);
}

std::optional<std::string> InputLines::next()
{
    for (;;) {
        // One read can bring several lines: "a\nb\nc" gives "a" now and "b" on the next call
        // without reading, while "c" waits for more input.
        if (auto newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd ready[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                           {.fd = wake_[0], .events = POLLIN, .revents = 0}};
        const int polled = ::poll(ready, 2, -1);
        if (stopping_ || (polled < 0 && errno != EINTR))
            return std::nullopt;
        if (polled < 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // A last line without its newline is still a line.
            if (pending_.empty())
                return std::nullopt;
            return std::exchange(pending_, std::string());
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace tavelin::test
