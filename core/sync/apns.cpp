/*
 * Builds push notification payloads, posts them over HTTP/2 and sets up a client holding an
 * elliptic-curve private key. ApnsClient::create makes the HTTP transport and hands it to
 * with_transport, which checks the configuration and parses the key, so no client exists without a
 * readable key. The transport's send then turns each HTTP outcome into success or a kind of
 * ApnsError. Failures come back as values, with a kind to branch on and a text for display.
 */
#include "core/sync/apns.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/base/text.h"

namespace tavelin::sync {

namespace {

// The status stays 0 except for a rejection, the one kind whose display prints it.
ApnsError error(ApnsError::Kind kind, std::string text = {}, std::uint16_t status = 0)
{
    return ApnsError{kind, std::move(text), status};
}

// The most recent OpenSSL error's text, and the queue emptied.
std::string openssl_reason()
{
    // Peeking at the last entry gives the newest error; the queue is per thread, and clearing it
    // keeps old entries from being blamed on a later call.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "not a PEM private key";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

std::string ApnsError::display() const
{
    switch (kind) {
    case Kind::configuration:
        return "invalid APNs configuration: " + text;
    case Kind::invalid_device_token:
        return "invalid APNs device token";
    case Kind::provider_token:
        return "APNs provider token: " + text;
    case Kind::transport:
        return "APNs transport: " + text;
    case Kind::rejected:
        return "APNs rejected the notification (" + std::to_string(status) + "): " + text;
    case Kind::requires_http2:
        return "APNs requires HTTP/2";
    }
    // Reached by a value without a case above, which then shows its bare text.
    return text;
}

// An approval gets a category and the type "approval"; any other kind has no category and the type
// "run_finished". The ordered JSON type keeps the keys as inserted, "aps" before "tavelin".
nlohmann::ordered_json build_payload(PushKind kind, const std::string& id, const std::string& title,
                                     const std::string& body)
{
    nlohmann::ordered_json aps;
    aps["alert"] = {{"title", title}, {"body", body}};
    if (kind == PushKind::approval)
        aps["category"] = "TAVELIN_APPROVAL";
    nlohmann::ordered_json payload;
    payload["aps"] = std::move(aps);
    payload["tavelin"] = {{"type", kind == PushKind::approval ? "approval" : "run_finished"}, {"id", id}};
    return payload;
}

ApnsResult<std::shared_ptr<HttpPushTransport>> HttpPushTransport::create(boost::asio::any_io_executor executor,
                                                                         PushTransportOptions options)
{
    http::ClientOptions client;
    client.timeout = options.timeout;
    client.max_redirects = 0;
    // send() leans on this setting when it reads a protocol error as a peer without HTTP/2.
    client.http2_only = true;
    client.ca_file = std::move(options.ca_file);
    auto made = http::Client::create(std::move(executor), std::move(client));
    if (!made)
        return tl::unexpected(error(ApnsError::Kind::transport, made.error().message));
    return std::shared_ptr<HttpPushTransport>(new HttpPushTransport(std::move(*made)));
}

// Takes the request by value, so the coroutine owns its strings while suspended and can move them
// into the HTTP request.
base::Task<ApnsResult<void>> HttpPushTransport::send(PushRequest request)
{
    // dump() throws on text that is not valid UTF-8, so the payload's strings must be valid before
    // they get here.
    http::GetRequest post{.url = std::move(request.url),
                          .headers = {{"authorization", std::move(request.authorization)},
                                      {"apns-topic", std::move(request.topic)},
                                      {"apns-push-type", "alert"},
                                      {"content-type", "application/json"}},
                          .method = "POST",
                          .body = request.payload.dump()};
    auto answer = co_await client_->get(std::move(post));
    // Tested before the general failure below, which would otherwise report it as a transport
    // error.
    if (!answer && answer.error().code == base::ErrorCode::protocol)
        co_return tl::unexpected(error(ApnsError::Kind::requires_http2));
    if (!answer)
        co_return tl::unexpected(error(ApnsError::Kind::transport, answer.error().message));
    if (answer->status >= 200 && answer->status <= 299)
        co_return ApnsResult<void>{};
    // The answer's body can hold any bytes, so it is repaired to valid UTF-8 before it becomes
    // error text.
    co_return tl::unexpected(
        error(ApnsError::Kind::rejected, base::repair_utf8(answer->body), static_cast<std::uint16_t>(answer->status)));
}

// Owns the OpenSSL key and frees it with the last client sharing it. The deleter is a plain
// function pointer, so it has to be given even while the key is null.
struct ApnsClient::Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
};

ApnsClient::ApnsClient(ApnsConfig config, std::shared_ptr<PushTransport> transport, std::shared_ptr<const Key> key)
    : config_(std::move(config)), transport_(std::move(transport)), key_(std::move(key))
{
}

// The transport is made first, so its failure is reported before any fault in the configuration.
ApnsResult<ApnsClient> ApnsClient::create(ApnsConfig config, boost::asio::any_io_executor executor)
{
    auto transport = HttpPushTransport::create(std::move(executor));
    if (!transport)
        return tl::unexpected(transport.error());
    return with_transport(std::move(config), std::move(*transport));
}

ApnsResult<ApnsClient> ApnsClient::with_transport(ApnsConfig config, std::shared_ptr<PushTransport> transport)
{
    if (config.team_id.empty() || config.key_id.empty() || config.topic.empty())
        return tl::unexpected(error(ApnsError::Kind::configuration, "team_id, key_id and topic are required"));
    // The BIO reads the PEM text in place without copying it, so `config` may be moved only after
    // the key has been parsed, as the last line does.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(config.private_key_pem.data(), static_cast<int>(config.private_key_pem.size())), &BIO_free);
    auto key = std::make_shared<Key>();
    if (bio)
        // No passphrase is asked for: an encrypted key fails.
        key->pkey.reset(PEM_read_bio_PrivateKey(
            bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    // Also catches a BIO that could not be made, since the key then stays null.
    if (!key->pkey)
        return tl::unexpected(error(ApnsError::Kind::provider_token, openssl_reason()));
    // Other key types, such as RSA, parse well enough as PEM and are turned away here.
    if (EVP_PKEY_get_base_id(key->pkey.get()) != EVP_PKEY_EC)
        return tl::unexpected(error(ApnsError::Kind::provider_token, "the key is not an elliptic-curve key"));
    return ApnsClient(std::move(config), std::move(transport), std::move(key));
}

}  // namespace tavelin::sync
