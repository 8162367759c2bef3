#pragma once
// What the phone-server tests do from outside the core: pair and read
// health with the curl program, hold a port, speak raw HTTP on a socket and
// see through /proc/net when the server has read it. For tests only.

#include <cstdint>
#include <string>
#include <vector>

namespace tavelin::test {

struct CurlReply {
    int status = 0;  // 0 when nothing answered
    std::string body;
};

// Runs `argv` (found in PATH) and returns its standard output; the exit
// status in `exit_code`.
std::string run_program(const std::vector<std::string>& argv, int* exit_code = nullptr);

struct LinkParts {
    std::string host;  // brackets restored
    std::string code;
};

// The host and code of "tavelin://pair?host=...&code=..."; empty when it is not one.
LinkParts read_pairing_link(const std::string& link);

// POST /v1/pair with the code and the device name, as the README's command does.
CurlReply curl_pair(const std::string& address, const std::string& code, const std::string& name);
// The token of a successful pairing, else empty.
std::string pair_with_curl(const std::string& address, const std::string& code, const std::string& name);
// GET /v1/health with the bearer token.
CurlReply curl_health(const std::string& address, const std::string& token);

// Whether an interface of this computer carries a 100.64.0.0/10 address.
bool has_tailscale_address();

// A loopback port with a listener of this process on it.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A blocking TCP connection to 127.0.0.1.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    // Whatever has arrived, without waiting.
    std::string read_available();
    // True when the peer has closed its side (waits at most 5 s).
    bool closed_by_peer();
    // The same without waiting.
    bool closed_by_peer_now();
    // What arrives until the peer closes its side, at most `most` bytes;
    // gives up after 20 s without a byte (a hang guard, not a limit tested).
    std::string read_to_end(std::size_t most = 1 << 20);
    [[nodiscard]] std::uint16_t local_port() const;

    static bool can_connect(std::uint16_t port);

private:
    int fd_ = -1;
};

// The bytes this process has allocated on its heap and not freed. Not its
// resident memory: that also counts blocks freed and kept by the allocator,
// and a sanitizer's quarantine of them, which grow with every allocation.
std::size_t heap_bytes();

// Waits (at most 10 s) until at most `count` threads of this process carry
// `name`; false when more are left.
bool wait_for_threads_named(const std::string& name, std::size_t count);

// Waits (at most 5 s) until the server's end of the loopback connection
// from `client_port` to `server_port` has nothing left unread.
bool wait_until_read_by_server(std::uint16_t server_port, std::uint16_t client_port);

}  // namespace tavelin::test
