#pragma once
// Writing a whole buffer to a blocking socket, for the test servers.

#include <cerrno>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>

namespace tavelin::test {

// False when the peer went away; never raises SIGPIPE.
inline bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace tavelin::test
