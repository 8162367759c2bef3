#pragma once
// HTTPS on loopback for tests: a certificate authority made for the test run
// and a TLS front that terminates TLS on 127.0.0.1 and passes every
// connection to a plain server (the fixture server). Thread-safe like the
// fixture server: each connection is relayed on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"

namespace tavelin::test {

struct TestCertificates {
    std::filesystem::path ca_file;    // the authority's certificate (PEM), to trust
    std::filesystem::path cert_file;  // 127.0.0.1 and localhost, signed by it
    std::filesystem::path key_file;
};

// Makes a new authority and a server certificate for 127.0.0.1 in `folder`.
[[nodiscard]] base::Result<TestCertificates> make_test_certificates(const std::filesystem::path& folder);

class TlsFront {
public:
    // Listens on 127.0.0.1 (a port the kernel picks) and relays to
    // 127.0.0.1:`backend_port`.
    [[nodiscard]] static base::Result<std::unique_ptr<TlsFront>> start(const TestCertificates& certificates,
                                                                       std::uint16_t backend_port);
    ~TlsFront();

    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:{port}" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;

private:
    struct State;
    explicit TlsFront(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The fixture server behind a TLS front, with an authority of its own.
struct LoopbackHttps {
    TempDir folder;  // the certificates
    std::unique_ptr<FixtureServer> server;
    TestCertificates certificates;
    std::unique_ptr<TlsFront> front;

    [[nodiscard]] static base::Result<std::unique_ptr<LoopbackHttps>> start();
};

}  // namespace tavelin::test
