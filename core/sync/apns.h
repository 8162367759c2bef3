#pragma once
// A client for the Apple Push Notification service: its configuration and
// signing key, the two notifications' payloads, and the transport, an
// HTTP/2-only client. Nothing in the system makes one or sends a push yet.
//
// Threads: the client and the transport may be shared by tasks on any
// threads; send() runs the request on the transport's HTTP client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/http_client.h"
#include "core/base/runtime.h"

namespace tavelin::sync {

struct ApnsError {
    enum class Kind { configuration, invalid_device_token, provider_token, transport, rejected, requires_http2 };
    Kind kind = Kind::transport;
    std::string text;          // configuration, provider token, transport: the cause; rejected: the body
    std::uint16_t status = 0;  // rejected

    [[nodiscard]] std::string display() const;

    friend bool operator==(const ApnsError&, const ApnsError&) = default;
};

template <class T>
using ApnsResult = tl::expected<T, ApnsError>;

struct ApnsConfig {
    std::string team_id;
    std::string key_id;
    std::string private_key_pem;  // a PEM elliptic-curve private key
    std::string topic;            // sent as "apns-topic"
    bool production = false;      // kept; nothing reads it
};

enum class PushKind { approval, run_finished };

struct PushRequest {
    std::string url;
    std::string authorization;  // sent as it stands
    std::string topic;
    nlohmann::ordered_json payload;
};

// {"aps":{"alert":{"title","body"}[,"category":"TAVELIN_APPROVAL"]},"tavelin":{"type","id"}}.
[[nodiscard]] nlohmann::ordered_json build_payload(PushKind kind, const std::string& id, const std::string& title,
                                                   const std::string& body);

class PushTransport {
public:
    virtual ~PushTransport() = default;
    virtual base::Task<ApnsResult<void>> send(PushRequest request) = 0;
};

struct PushTransportOptions {
    std::chrono::milliseconds timeout{30000};
    std::filesystem::path ca_file;  // empty: the system's store
};

// POST with "authorization", "apns-topic", "apns-push-type: alert" and the
// JSON payload; HTTP/2 only (prior knowledge over http, ALPN over https),
// no redirects. 2xx is success; another status is rejected with the body.
class HttpPushTransport final : public PushTransport {
public:
    [[nodiscard]] static ApnsResult<std::shared_ptr<HttpPushTransport>> create(boost::asio::any_io_executor executor,
                                                                               PushTransportOptions options = {});

    base::Task<ApnsResult<void>> send(PushRequest request) override;

private:
    explicit HttpPushTransport(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
    std::shared_ptr<http::Client> client_;
};

class ApnsClient {
public:
    // Over an HttpPushTransport on `executor`.
    [[nodiscard]] static ApnsResult<ApnsClient> create(ApnsConfig config, boost::asio::any_io_executor executor);
    // Checks the identifiers and loads the key.
    [[nodiscard]] static ApnsResult<ApnsClient> with_transport(ApnsConfig config,
                                                               std::shared_ptr<PushTransport> transport);

    [[nodiscard]] const ApnsConfig& config() const { return config_; }
    [[nodiscard]] const std::shared_ptr<PushTransport>& transport() const { return transport_; }

private:
    struct Key;
    ApnsClient(ApnsConfig config, std::shared_ptr<PushTransport> transport, std::shared_ptr<const Key> key);

    ApnsConfig config_;
    std::shared_ptr<PushTransport> transport_;
    std::shared_ptr<const Key> key_;
};

}  // namespace tavelin::sync
