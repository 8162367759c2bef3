// The update feed's reader, its version order and its Ed25519 signature.
#include "ui/app/updates/update_feed.h"

#include <gtest/gtest.h>

#include "ui/app/updates/feed_test_support.h"

namespace tavelin::updates {
namespace {

// Holds what a strict reader might trip over: a digest in mixed case, an unknown "extra" field,
// and notes with a JSON line break and tags. The two raw strings join into one line of JSON.
constexpr std::string_view goodFeed =
    R"({"version":"2.0","notes":"Faster tabs.\n<b>Not markup</b>","url":"https://127.0.0.1:8443/tavelin-2.0.tar",)"
    R"("size":10240,"sha256":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789","extra":[1]})";

TEST(UpdateFeedTest, AGoodFeedReadsWithItsDigestInLowerCaseAndUnknownFieldsIgnored)
{
    const auto feed = readUpdateFeed(goodFeed);
    // Stops here on failure, since the lines below read through the result.
    ASSERT_TRUE(feed) << feed.error().message;
    EXPECT_EQ(feed->version, "2.0");
    EXPECT_EQ(feed->notes, "Faster tabs.\n<b>Not markup</b>");
    EXPECT_EQ(feed->archiveUrl, "https://127.0.0.1:8443/tavelin-2.0.tar");
    EXPECT_EQ(feed->size, 10240u);
    EXPECT_EQ(feed->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
}

// Starts from a feed that would be accepted and spoils one thing per case, so the message can only
// come from that field.
TEST(UpdateFeedTest, EachBadFieldIsNamedInItsError)
{
    const std::string sha(64, 'a');
    // Each argument is JSON source, quotes included. That lets a case put a number or null where a
    // string belongs, which a helper that added the quotes could not.
    auto feed = [&](std::string version, std::string notes, std::string url, std::string size, std::string digest) {
        return "{\"version\":" + version + ",\"notes\":" + notes + ",\"url\":" + url + ",\"size\":" + size +
               ",\"sha256\":" + digest + "}";
    };
    const std::string v = "\"2.0\"", n = "\"\"", u = "\"https://example.org/a.tar\"", s = "5", d = "\"" + sha + "\"";
    // For the digest, substr(1) leaves 63 digits, which is too short. Adding "g" makes it 64
    // again, so that case fails on the character and not on the length.
    const struct {
        std::string json;
        std::string error;
    } cases[] = {
        {"{", "the update feed is not JSON"},
        {"[]", "the update feed is not a JSON object"},
        {R"({"notes":"","url":"https://a/b","size":1,"sha256":")" + sha + "\"}",
         "the update feed's \"version\" is missing"},
        {feed("2", n, u, s, d), "the update feed's \"version\" is not a string"},
        {feed("\"2.0-beta\"", n, u, s, d), "the update feed's \"version\" is not dotted numbers"},
        {feed("\"2..0\"", n, u, s, d), "the update feed's \"version\" is not dotted numbers"},
        {feed("\"\"", n, u, s, d), "the update feed's \"version\" is not dotted numbers"},
        {feed(v, "null", u, s, d), "the update feed's \"notes\" is not a string"},
        {feed(v, n, "\"http://example.org/a.tar\"", s, d), "the update feed's \"url\" is not an https address"},
        {feed(v, n, "\"https://\"", s, d), "the update feed's \"url\" is not an https address"},
        {feed(v, n, "\"https://example.org/a b.tar\"", s, d), "the update feed's \"url\" is not an https address"},
        {feed(v, n, u, "0", d), "the update feed's \"size\" is not a whole number above 0"},
        {feed(v, n, u, "-5", d), "the update feed's \"size\" is not a whole number above 0"},
        {feed(v, n, u, "5.5", d), "the update feed's \"size\" is not a whole number above 0"},
        {feed(v, n, u, "\"5\"", d), "the update feed's \"size\" is not a whole number above 0"},
        {R"({"version":"2.0","notes":"","url":"https://a/b","sha256":")" + sha + "\"}",
         "the update feed's \"size\" is missing"},
        {feed(v, n, u, s, "\"" + sha.substr(1) + "\""), "the update feed's \"sha256\" is not 64 hexadecimal digits"},
        {feed(v, n, u, s, "\"" + sha.substr(1) + "g\""), "the update feed's \"sha256\" is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto read = readUpdateFeed(c.json);
        // The error may be read only when there is no value, so a feed accepted by mistake must
        // stop the test here.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, base::ErrorCode::invalid_input);
        EXPECT_EQ(read.error().message, c.error);
    }
}

// "0.10" is above "0.9" because 10 is more than 9, where comparing text would say the opposite.
// "010" reads as 10 and is above "9". "1234567890" has ten digits, so it is no version at all and
// is not above "1". Text such as "2.0-rc1" or "ours?" gives false on either side.
TEST(UpdateFeedTest, VersionsCompareAsNumbersPartByPart)
{
    const struct {
        std::string_view candidate;
        std::string_view ours;
        bool above;
    } cases[] = {
        {"2.0", "0.1.0", true},  {"0.1.0", "0.1.0", false}, {"0.1", "0.1.0", false},    {"0.1.0.1", "0.1", true},
        {"0.10", "0.9", true},   {"0.9", "0.10", false},    {"1.0", "2.0", false},      {"2.0-rc1", "0.1.0", false},
        {"2.0", "ours?", false}, {"010", "9", true},        {"1234567890", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " over " + std::string(c.ours));
        EXPECT_EQ(isVersionAbove(c.candidate, c.ours), c.above);
    }
}

// The same feed, signature and key are used throughout, with one of them replaced in each case.
// The messages show which check refused it: the key's form, the signature's form, or the match
// between them.
TEST(UpdateFeedTest, OnlyTheExactSignedBytesUnderTheKeyAreAccepted)
{
    const test::SigningKey key;
    const test::SigningKey other;
    const std::string feed(goodFeed);
    const std::string signature = key.sign(feed);
    // The untouched set must pass first. Otherwise the refusals below could have some cause other
    // than the change each case makes.
    ASSERT_TRUE(readVerifiedFeed(feed, signature, key.publicKey()));

    std::string changed = feed;
    // Turns the size 10240 into 90240. The feed would still read without an error, so nothing but
    // the signature catches it.
    changed[changed.find("10240")] = '9';
    // The "*" takes the place of the first character, so the signature's text keeps its length and
    // fails only in decoding. The 31-byte key is good base64 and fails on its length, one byte
    // short of 32.
    const struct {
        std::string name;
        std::string feed;
        std::string signature;
        std::string key;
        std::string error;
    } cases[] = {
        {"another key", feed, signature, other.publicKey(), "the feed's signature does not match the update key"},
        {"a changed byte", changed, signature, key.publicKey(), "the feed's signature does not match the update key"},
        {"another feed's signature", feed, key.sign("{}"), key.publicKey(),
         "the feed's signature does not match the update key"},
        {"an empty signature", feed, "", key.publicKey(),
         "the feed's signature is not the base64 of a 64-byte Ed25519 signature"},
        {"a signature that is not base64", feed, "*" + signature.substr(1), key.publicKey(),
         "the feed's signature is not the base64 of a 64-byte Ed25519 signature"},
        {"a short key", feed, signature, test::base64(std::string(31, 'k')),
         "the update key is not the base64 of a 32-byte Ed25519 public key"},
        {"a key that is not base64", feed, signature, "not a key",
         "the update key is not the base64 of a 32-byte Ed25519 public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readVerifiedFeed(c.feed, c.signature, c.key);
        // Covers the parsed feed as well: with a failed signature no UpdateFeed comes back, though
        // every feed in the table is valid JSON.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    }
}

}  // namespace
}  // namespace tavelin::updates
