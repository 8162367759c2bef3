/*
 * Terminates TLS on a loopback port and passes the decrypted bytes to a plain TCP server on
 * another loopback port, so tests can speak HTTPS to a server that has no TLS of its own. A
 * throwaway authority and a server certificate are made first, and their PEM files feed the TLS
 * context. One thread accepts connections and starts a relay thread for each, which copies bytes
 * both ways until either side ends. The threads share one state object, whose mutex guards the
 * stop flag, the set of open sockets and the relay list. Teardown shuts the sockets down to wake
 * blocked threads, then joins them before freeing anything they use.
 */
#include "tests/support/tls_front.h"

#include <pthread.h>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavelin::test {

namespace {

base::Error tls_error(std::string what)
{
    char text[256] = {};
    // Takes the oldest entry off this thread's OpenSSL error queue, so with several queued
    // failures the text names the first one.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return base::Error{base::ErrorCode::io, what + ": " + text};
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives "hash" and "keyid" their input: the first is computed from the subject's
    // key, the second is copied from the issuer's certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself
// when `issuer` is null).
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                       bool authority)
{
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A self-signed certificate takes its own subject as issuer, so the common name has to be in
    // place before this line.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    bool ok = authority ? add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                              add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                              add_extension(cert, signer, NID_subject_key_identifier, "hash")
                        : add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                              add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                              add_extension(cert, signer, NID_ext_key_usage, "serverAuth") &&
                              add_extension(cert, signer, NID_authority_key_identifier, "keyid");
    if (!ok || X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key)
{
    BIO* bio = BIO_new_file(file.c_str(), "w");
    if (bio == nullptr)
        return false;
    // A non-null certificate is written and the key ignored; with a null one the private key is
    // written, unencrypted because no cipher is given.
    bool ok = cert != nullptr ? PEM_write_bio_X509(bio, cert) == 1
                              : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    return ok;
}

}  // namespace

base::Result<TestCertificates> make_test_certificates(const std::filesystem::path& folder)
{
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // The authority signs itself with serial 1, then signs the server certificate with serial 2. A
    // failure leaves null, which the later steps test before going on.
    X509* ca = ca_key != nullptr ? make_certificate(ca_key, "Tavelin test authority", nullptr, ca_key, 1, true)
                                 : nullptr;
    X509* cert = ca != nullptr && key != nullptr ? make_certificate(key, "127.0.0.1", ca, ca_key, 2, false) : nullptr;
    TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    bool ok = cert != nullptr && write_pem(files.ca_file, ca, nullptr) && write_pem(files.cert_file, cert, nullptr) &&
              write_pem(files.key_file, nullptr, key);
    // These free functions accept null, so one path cleans up after success and after a failure at
    // any step. The authority's private key is dropped here without having been written to the
    // folder.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    if (!ok)
        return tl::unexpected(tls_error("cannot make the test certificates"));
    return files;
}

struct TlsFront::State {
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    std::uint16_t port = 0;
    std::uint16_t backend_port = 0;
    std::thread acceptor;
    std::mutex mutex;
    bool stopping = false;
    // Sockets that relays are using, kept so that the destructor can shut them down. A descriptor
    // leaves the set under the mutex in the same step that closes it.
    std::set<int> open;
    std::list<std::thread> relays;

    void accept_loop()
    {
        while (true) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Locked only after accept4 returns, so waiting for a client does not hold up the
            // relays or the destructor. A connection that arrives during teardown sees the flag
            // and is closed without a relay.
            std::lock_guard guard(mutex);
            if (stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            if (fd < 0) {
                // An interrupted call or a client that gave up before being accepted concerns one
                // attempt only; other errors end the loop.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            open.insert(fd);
            // Finished threads stay in the list until the destructor joins them. Adding under the
            // mutex after the stop check means that no relay starts once stopping is set.
            relays.emplace_back([this, fd] { relay(fd); });
        }
    }

    int connect_backend()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(backend_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void relay(int client)
    {
        // OpenSSL writes with write(2): a client gone before the shutdown alert must
        // give EPIPE, not end the test (the signal stays pending on this thread).
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, client);
        int backend = -1;
        // The backend is contacted only after the handshake succeeds, so a client that refuses the
        // certificate during it causes no backend connection.
        if (SSL_accept(ssl) == 1 && (backend = connect_backend()) >= 0) {
            {
                std::lock_guard guard(mutex);
                open.insert(backend);
            }
            char buffer[16384];
            bool running = true;
            while (running) {
                pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                // Bytes OpenSSL has already decrypted are invisible to poll, so they are read
                // without waiting. Otherwise 30 seconds without traffic, or a poll error, ends the
                // relay.
                if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 30000) <= 0)
                    break;
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    int got = SSL_read(ssl, buffer, sizeof buffer);
                    // End of stream, an error or a short send all stop the loop, for both
                    // directions at once.
                    running = got > 0 && ::send(backend, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
                }
                if (running && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t got = ::recv(backend, buffer, sizeof buffer, 0);
                    running = got > 0 && SSL_write(ssl, buffer, static_cast<int>(got)) == got;
                }
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // SSL_free leaves the descriptors open, as SSL_set_fd does not hand over ownership.
        // Erasing and closing under one lock keeps the destructor from shutting down a number the
        // system has since given to another socket.
        std::lock_guard guard(mutex);
        for (int fd : {client, backend}) {
            if (fd < 0)
                continue;
            open.erase(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
};

TlsFront::TlsFront(std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<TlsFront>> TlsFront::start(const TestCertificates& certificates,
                                                        std::uint16_t backend_port)
{
    auto state = std::make_unique<State>();
    state->backend_port = backend_port;
    state->ctx = SSL_CTX_new(TLS_server_method());
    if (state->ctx == nullptr ||
        SSL_CTX_use_certificate_file(state->ctx, certificates.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(state->ctx, certificates.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        base::Error error = tls_error("cannot set up TLS");
        SSL_CTX_free(state->ctx);
        return tl::unexpected(error);
    }
    state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then writes it back
    // into this address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (state->listener < 0 || ::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listener, 64) != 0 ||
        ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::string text = std::strerror(errno);
        if (state->listener >= 0)
            ::close(state->listener);
        SSL_CTX_free(state->ctx);
        return base::make_error(base::ErrorCode::io, "cannot listen on 127.0.0.1: " + text);
    }
    state->port = ntohs(address.sin_port);
    // The thread keeps a plain pointer, which stays valid when the unique_ptr moves into the
    // TlsFront, since the state itself does not move.
    State* raw = state.get();
    state->acceptor = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<TlsFront>(new TlsFront(std::move(state)));
}

TlsFront::~TlsFront()
{
    State& s = *state_;
    {
        // The lock is released before the joins, because each relay needs it to finish.
        std::lock_guard guard(s.mutex);
        s.stopping = true;
        for (int fd : s.open)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(s.listener, SHUT_RDWR);
    // The acceptor goes first: once it has ended, the relay list can no longer grow and is walked
    // without the lock. The listener is closed and the context freed only when no thread uses
    // them.
    s.acceptor.join();
    for (std::thread& relay : s.relays)
        relay.join();
    ::close(s.listener);
    SSL_CTX_free(s.ctx);
}

std::uint16_t TlsFront::port() const
{
    return state_->port;
}

std::string TlsFront::url(std::string_view path) const
{
    std::string text = "https://127.0.0.1:" + std::to_string(state_->port);
    text.append(path);
    return text;
}

base::Result<std::unique_ptr<LoopbackHttps>> LoopbackHttps::start()
{
    auto https = std::make_unique<LoopbackHttps>();
    // The plain server starts first because the front needs its port, and the certificate files
    // must exist before the front loads them.
    https->server = TRY(FixtureServer::start());
    https->certificates = TRY(make_test_certificates(https->folder.path()));
    https->front = TRY(TlsFront::start(https->certificates, https->server->port()));
    return https;
}

}  // namespace tavelin::test
