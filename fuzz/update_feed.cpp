// The update feed's reader and its signature check on any bytes, under a
// fixed key: the bytes signed are accepted exactly when they read as a feed;
// with any one byte changed, or under another signature, they never are.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/base/base64.h"
#include "fuzz/check.h"
#include "ui/app/updates/feed_test_support.h"
#include "ui/app/updates/update_feed.h"

namespace {

using namespace tavelin::updates;

using test::base64;

struct Signer {
    EVP_PKEY* key = nullptr;
    std::string publicKey;

    Signer()
    {
        unsigned char seed[32];
        for (unsigned i = 0; i < sizeof seed; ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw, &length) != 1)
            std::abort();
        publicKey = base64(std::string_view(reinterpret_cast<const char*>(raw), length));
    }

    // The raw 64-byte signature.
    std::string sign(std::string_view bytes) const
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1)
            std::abort();
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<const char*>(signature), length);
    }
};

constexpr std::string_view knownFeed =
    R"({"version":"2.0","notes":"","url":"https://example.org/a.tar","size":1,"sha256":")"
    "0000000000000000000000000000000000000000000000000000000000000000\"}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Signer signer;
    const std::string feed(reinterpret_cast<const char*>(data), size);

    // Signed, the bytes are accepted exactly when they read as a feed.
    const std::string signature = signer.sign(feed);
    const auto plain = readUpdateFeed(feed);
    const auto verified = readVerifiedFeed(feed, base64(signature), signer.publicKey);
    FUZZ_CHECK(verified.has_value() == plain.has_value(), "a signed feed is accepted exactly when it reads");
    if (verified) {
        FUZZ_CHECK(verified->version == plain->version && verified->sha256 == plain->sha256 &&
                       verified->archiveUrl == plain->archiveUrl && verified->size == plain->size,
                   "the verified feed is the feed read");
        FUZZ_CHECK(versionNumbers(verified->version).has_value(), "an accepted version is dotted numbers");
        FUZZ_CHECK(!isVersionAbove(verified->version, verified->version), "no version is above itself");
        FUZZ_CHECK(verified->size > 0 && verified->sha256.size() == 64, "an accepted archive has a size and digest");
        FUZZ_CHECK(verified->archiveUrl.starts_with("https://"), "an accepted archive address is https");
    }

    // Any one changed byte of the feed, or of its signature, is refused.
    if (size > 0) {
        std::string changed = feed;
        const std::size_t at = (static_cast<std::size_t>(data[0]) * 131 + size) % size;
        changed[at] = static_cast<char>(changed[at] ^ (1 + data[size - 1] % 255));
        FUZZ_CHECK(!readVerifiedFeed(changed, base64(signature), signer.publicKey),
                   "a feed with a changed byte is refused");
        std::string badSignature = signature;
        badSignature[at % badSignature.size()] ^= 0x20;
        FUZZ_CHECK(!readVerifiedFeed(feed, base64(badSignature), signer.publicKey), "a changed signature is refused");
    }

    // The bytes as the signature file of a known feed: accepted only when
    // they are that feed's own signature.
    static const std::string knownSignature = signer.sign(knownFeed);
    const bool accepted = readVerifiedFeed(knownFeed, feed, signer.publicKey).has_value();
    FUZZ_CHECK(accepted == (tavelin::base::decode_base64(feed) == knownSignature),
               "only the feed's own signature is accepted");
    return 0;
}
