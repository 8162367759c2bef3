/*
 * Turns the raw bytes of a feed and its signature file into a checked UpdateFeed, and puts version
 * numbers in order. Bytes from outside go through readVerifiedFeed, which checks the signature
 * over them as received and only then has them parsed. The parser takes the fields one by one and
 * stops at the first that breaks a rule. Failures come back as error results with a message, and
 * no state is kept between calls.
 */
#include "ui/app/updates/update_feed.h"

#include <algorithm>
#include <array>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/base/base64.h"

namespace tavelin::updates {
namespace {

constexpr std::size_t publicKeyBytes = 32;
constexpr std::size_t signatureBytes = 64;

// Returns the bare unexpected value, which converts to the Result of whichever function returns
// it.
tl::unexpected<base::Error> invalid(std::string message)
{
    return base::make_error(base::ErrorCode::invalid_input, std::move(message));
}

std::string fieldError(std::string_view field, std::string_view problem)
{
    return "the update feed's \"" + std::string(field) + "\" " + std::string(problem);
}

// An empty string passes, as notes may be empty; callers that need more check it themselves. The
// text is copied out, so it outlives the JSON document.
base::Result<std::string> stringField(const nlohmann::json& feed, std::string_view field)
{
    const auto found = feed.find(field);
    if (found == feed.end())
        return invalid(fieldError(field, "is missing"));
    if (!found->is_string())
        return invalid(fieldError(field, "is not a string"));
    return found->get<std::string>();
}

bool isHttpsAddress(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || url.size() == scheme.size() || url[scheme.size()] == '/')
        return false;
    // No white space or control characters: the address goes to the network
    // as it is and is shown to the user.
    return std::none_of(url.begin(), url.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// Lets unique_ptr release the OpenSSL object on every return path.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

base::Result<UpdateFeed> readUpdateFeed(std::string_view json)
{
    // The last argument turns exceptions off: malformed text yields a discarded value, tested
    // next.
    const nlohmann::json feed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (feed.is_discarded())
        return invalid("the update feed is not JSON");
    if (!feed.is_object())
        return invalid("the update feed is not a JSON object");

    UpdateFeed read;
    read.version = TRY(stringField(feed, "version"));
    if (!versionNumbers(read.version))
        return invalid(fieldError("version", "is not dotted numbers"));
    read.notes = TRY(stringField(feed, "notes"));
    read.archiveUrl = TRY(stringField(feed, "url"));
    if (!isHttpsAddress(read.archiveUrl))
        return invalid(fieldError("url", "is not an https address"));

    const auto size = feed.find("size");
    if (size == feed.end())
        return invalid(fieldError("size", "is missing"));
    // 5.0 is refused too, since JSON numbers with a fraction are not integers here. A value of
    // 2^63 or more turns negative when read as signed and fails the same test.
    if (!size->is_number_integer() || size->get<std::int64_t>() <= 0)
        return invalid(fieldError("size", "is not a whole number above 0"));
    read.size = size->get<std::uint64_t>();

    read.sha256 = TRY(stringField(feed, "sha256"));
    if (read.sha256.size() != 64 || !std::all_of(read.sha256.begin(), read.sha256.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
        return invalid(fieldError("sha256", "is not 64 hexadecimal digits"));
    // Gives each digest one spelling, so it can be compared as plain text with another in lower
    // case.
    std::transform(read.sha256.begin(), read.sha256.end(), read.sha256.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    return read;
}

std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view version)
{
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    while (true) {
        // At the last part find returns npos, which min turns into the end of the text. "2.10" is
        // cut into "2" and "10".
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, dot - start);
        // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot
        // overflow.
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint32_t number = 0;
        for (const char c : part)
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        numbers.push_back(number);
        if (dot == version.size())
            return numbers;
        // After a trailing dot, as in "2.", this is the text's length. The next part is then empty
        // and the version is refused.
        start = dot + 1;
    }
}

bool isVersionAbove(std::string_view candidate, std::string_view ours)
{
    auto theirs = versionNumbers(candidate);
    auto mine = versionNumbers(ours);
    if (!theirs || !mine)
        return false;
    const std::size_t length = std::max(theirs->size(), mine->size());
    // Without the padding a longer vector would count as greater: "0.1.0" would be above "0.1".
    // Padded, both are 0, 1, 0.
    theirs->resize(length, 0);
    mine->resize(length, 0);
    return *theirs > *mine;
}

base::Result<void> verifyFeedSignature(std::string_view feed, std::string_view signatureFile,
                                       std::string_view publicKey)
{
    const std::optional<std::string> key = base::decode_base64(publicKey);
    if (!key || key->size() != publicKeyBytes)
        return invalid("the update key is not the base64 of a 32-byte Ed25519 public key");
    const std::optional<std::string> signature = base::decode_base64(signatureFile);
    if (!signature || signature->size() != signatureBytes)
        return invalid("the feed's signature is not the base64 of a 64-byte Ed25519 signature");

    const std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
    if (!pkey)
        return invalid("the update key is not the base64 of a 32-byte Ed25519 public key");
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL accepts no
    // other digest for it.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return base::make_error(base::ErrorCode::internal, "could not set up the signature check");
    // Takes the whole feed in one call, as OpenSSL has no piecewise verification for plain
    // Ed25519.
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                          signature->size(), reinterpret_cast<const unsigned char*>(feed.data()),
                                          feed.size());
    // Only 1 means a match. 0 and the error values are all refused.
    if (verified != 1)
        return invalid("the feed's signature does not match the update key");
    return {};
}

base::Result<UpdateFeed> readVerifiedFeed(std::string_view feed, std::string_view signatureFile,
                                          std::string_view publicKey)
{
    // Returns on failure, so the parser never sees bytes whose signature does not hold.
    TRY(verifyFeedSignature(feed, signatureFile, publicKey));
    return readUpdateFeed(feed);
}

}  // namespace tavelin::updates
