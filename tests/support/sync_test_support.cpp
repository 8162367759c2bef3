/*
 * Lets the phone-server tests look at the server from outside: through child processes, loopback
 * sockets and the kernel's tables under /proc. The HTTP helpers put together curl command lines,
 * run them as child processes and split the output into status and body; a successful pairing
 * yields the token that the health request sends. The two socket classes own one descriptor each
 * from constructor to destructor and throw when they cannot get their connection or port. The
 * waits for threads, for the server's reading and for a peer's close have a deadline and return
 * false once it has passed.
 */
#include "tests/support/sync_test_support.h"
#include "tests/support/interrupted.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define TAVELIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVELIN_ADDRESS_SANITIZER 1
#endif
#endif

#if TAVELIN_ADDRESS_SANITIZER
// The sanitizer's allocator replaces malloc and keeps its own count.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

extern char** environ;

namespace tavelin::test {

namespace {

// Port and address are stored in network byte order. Port 0 leaves the choice to the system when
// binding.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The search goes on behind the text just put in, so a replacement containing `from` is not
// replaced again. `from` must not be empty, as that would match everywhere.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// curl printing the body, a line feed and the status.
CurlReply curl(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"});
    std::string out = run_program(argv);
    CurlReply reply;
    // The last line feed is the one added by -w, as only digits follow it. A body with line feeds
    // of its own stays whole: "a\nb\n200" gives "a\nb" and 200.
    const std::size_t cut = out.rfind('\n');
    if (cut == std::string::npos)
        return reply;
    // curl prints 000 when it got no reply, which becomes the 0 of CurlReply.
    reply.status = std::atoi(out.c_str() + cut + 1);
    reply.body = out.substr(0, cut);
    return reply;
}

}  // namespace

// Starts the program with its standard output on a pipe, reads until the pipe ends and then
// collects the exit status. Standard error is not captured.
std::string run_program(const std::vector<std::string>& argv, int* exit_code)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The pointers refer to the strings in `argv`, which outlive the call; the list has to end
    // with a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write end is closed right after this. While it stayed open, the read below
    // would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Read to the end before waiting for the child: one that fills the pipe would otherwise block
    // on writing while the parent blocks on its exit.
    while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (spawned == 0)
        ::waitpid(pid, &status, 0);
    // 127 when the program could not be started, as shells report it, and 128 when it did not exit
    // by itself, for example because of a signal.
    if (exit_code != nullptr)
        *exit_code = spawned != 0 ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return out;
}

// Undoes only the two escapes for brackets: "%5B::1%5D:80" becomes "[::1]:80", which can go
// straight into a curl address.
LinkParts read_pairing_link(const std::string& link)
{
    const std::string prefix = "tavelin://pair?host=";
    const std::size_t code_at = link.find("&code=");
    if (!link.starts_with(prefix) || code_at == std::string::npos)
        return {};
    std::string host = link.substr(prefix.size(), code_at - prefix.size());
    host = replace_all(replace_all(host, "%5B", "["), "%5D", "]");
    // 6 is the length of "&code=".
    return {host, link.substr(code_at + 6)};
}

CurlReply curl_pair(const std::string& address, const std::string& code, const std::string& name)
{
    // Building the body as JSON escapes quotes and the like in the device name.
    const std::string body = nlohmann::json{{"code", code}, {"device_name", name}}.dump();
    return curl({"-X", "POST", "http://" + address + "/v1/pair", "-H", "Content-Type: application/json", "-d", body});
}

std::string pair_with_curl(const std::string& address, const std::string& code, const std::string& name)
{
    const CurlReply reply = curl_pair(address, code, name);
    if (reply.status != 200)
        return {};
    // With exceptions turned off a malformed body gives a discarded value, which is not an object
    // and so fails the next check.
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (!json.is_object() || !json.contains("token") || !json["token"].is_string())
        return {};
    return json["token"];
}

CurlReply curl_health(const std::string& address, const std::string& token)
{
    return curl({"http://" + address + "/v1/health", "-H", "Authorization: Bearer " + token});
}

bool has_tailscale_address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer. Only IPv4 is looked at.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const std::uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        found = found || (ip & 0xFFC00000u) == 0x64400000u;
    }
    ::freeifaddrs(list);
    return found;
}

HeldPort::HeldPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
        throw std::runtime_error("cannot hold a loopback port");
    // The system chose the port at bind, so it has to be asked for.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort()
{
    ::close(fd_);
}

RawConnection::RawConnection(std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawConnection::~RawConnection()
{
    ::close(fd_);
}

void RawConnection::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that ends the test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

std::string RawConnection::read_available()
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Nothing waiting, a closed peer and an error all end the loop alike; closed_by_peer() tells
    // the close apart.
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

bool RawConnection::closed_by_peer()
{
    pollfd entry{fd_, POLLIN, 0};
    char byte;
    // The socket also becomes readable when data arrives; only a recv of 0 means the peer has
    // closed. Waiting data gives false and loses one byte, so read it first.
    return poll_within(&entry, 1, std::chrono::seconds(5)) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

bool RawConnection::closed_by_peer_now()
{
    pollfd entry{fd_, POLLIN, 0};
    char byte;
    // MSG_PEEK leaves a waiting byte in place, so this can be asked in the middle of an answer.
    return ::poll(&entry, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

std::string RawConnection::read_to_end(std::size_t most)
{
    std::string out;
    char buffer[4096];
    while (out.size() < most) {
        pollfd entry{fd_, POLLIN, 0};
        // The 20 s start anew for each wait, so a slow but steady answer is read on.
        if (poll_within(&entry, 1, std::chrono::seconds(20)) != 1)
            break;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::uint16_t RawConnection::local_port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool RawConnection::can_connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::size_t heap_bytes()
{
#if TAVELIN_ADDRESS_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // uordblks counts the blocks in use inside the arenas, hblkhd those mapped on their own, as
    // large ones are; both are needed for the whole.
    return info.uordblks + info.hblkhd;
#endif
}

bool wait_for_threads_named(const std::string& name, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        std::size_t named = 0;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            // A thread that ends between the listing and this read gives an empty line and is not
            // counted. The kernel cuts names to 15 characters, so a longer `name` would never
            // match.
            std::ifstream comm(task.path() / "comm");
            std::string line;
            std::getline(comm, line);
            named += line == name ? 1 : 0;
        }
        // Checked before the deadline, so the condition is tested at least once.
        if (named <= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_until_read_by_server(std::uint16_t server_port, std::uint16_t client_port)
{
    char local[16];
    char remote[16];
    // The table writes ports as four upper-case hexadecimal digits: 8787 becomes ":2253".
    std::snprintf(local, sizeof local, ":%04X", server_port);
    std::snprintf(remote, sizeof remote, ":%04X", client_port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        // Skips the line of column titles.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state, queues;
            fields >> slot >> local_address >> remote_address >> state >> queues;
            // Both ends of a loopback connection are in the table; the server's port on the local
            // side picks the server's end. The queues read "sent:received" in hexadecimal, so
            // "00000000:00000011" means 17 bytes still unread.
            if (local_address.ends_with(local) && remote_address.ends_with(remote) &&
                queues.substr(queues.find(':') + 1) == "00000000")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace tavelin::test
