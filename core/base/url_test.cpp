#include "core/base/url.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavelin::base {
namespace {

nlohmann::json load_corpus()
{
    std::ifstream file(std::filesystem::path(TAVELIN_SOURCE_DIR) / "core/base/testdata/url_corpus.json");
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The getters of the URL interface, for comparison with the oracle's answers.
std::string search_of(const Url& url)
{
    return url.query && !url.query->empty() ? "?" + *url.query : "";
}
std::string hash_of(const Url& url)
{
    return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}
std::string port_of(const Url& url)
{
    return url.port ? std::to_string(*url.port) : "";
}

// Shows bytes outside printable ASCII as \xNN, so a trace names the exact input.
std::string printable(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

// Checks that `url` serialises to `href`, or failed when `href` is empty.
void expect_href(const Result<Url>& url, std::string_view href)
{
    if (href.empty()) {
        EXPECT_FALSE(url) << "parsed as " << url->href();
    } else if (!url) {
        ADD_FAILURE() << url.error().message;
    } else {
        EXPECT_EQ(url->href(), href);
    }
}

// Every case of the corpus was answered by a browser-grade URL parser; ours
// must agree on failure and on every component.
TEST(UrlCorpus, MatchesTheOracle)
{
    const nlohmann::json corpus = load_corpus();
    const auto& cases = corpus.at("cases");
    ASSERT_GE(cases.size(), 300u);
    for (const auto& entry : cases) {
        const std::string input = entry.at("input");
        SCOPED_TRACE("input: " + nlohmann::json(input).dump() +
                     (entry.contains("base") ? " base: " + entry["base"].dump() : ""));

        Result<Url> base;
        if (entry.contains("base")) {
            base = parse_url(entry["base"].get<std::string>());
            ASSERT_TRUE(base) << base.error().message;
        }
        const Result<Url> url = parse_url(input, entry.contains("base") ? &*base : nullptr);

        if (entry.value("failure", false)) {
            if (url) {
                ADD_FAILURE() << "parsed as " << url->href();
            } else {
                EXPECT_EQ(url.error().code, ErrorCode::invalid_input);
            }
            continue;
        }
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->href(), entry.at("href"));
        EXPECT_EQ(url->origin(), entry.at("origin"));
        EXPECT_EQ(url->scheme + ":", entry.at("protocol"));
        EXPECT_EQ(url->username, entry.at("username"));
        EXPECT_EQ(url->password, entry.at("password"));
        EXPECT_EQ(url->host.value_or(""), entry.at("hostname"));
        EXPECT_EQ(port_of(*url), entry.at("port"));
        EXPECT_EQ(url->path, entry.at("pathname"));
        EXPECT_EQ(search_of(*url), entry.at("search"));
        EXPECT_EQ(hash_of(*url), entry.at("hash"));

        // A serialised URL reads back as itself.
        const Result<Url> again = parse_url(url->href());
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *url);
    }
}

// Invalid UTF-8 cannot be written in the corpus (its strings are Unicode), so
// the byte-level repair is checked here: each maximal invalid subpart is one
// U+FFFD, percent-encoded wherever the component encodes non-ASCII.
TEST(Url, ReadsInvalidUtf8AsReplacementCharacters)
{
    struct Case {
        std::string_view input;
        std::string_view href;  // empty: parsing fails
    };
    constexpr Case cases[] = {
        {.input = "http://example.com/\xFF", .href = "http://example.com/%EF%BF%BD"},
        {.input = "http://example.com/\xE2\x82", .href = "http://example.com/%EF%BF%BD"},
        {.input = "http://example.com/\xE2\x82x\xC0\xAF", .href = "http://example.com/%EF%BF%BDx%EF%BF%BD%EF%BF%BD"},
        {.input = "http://example.com/?\xED\xA0\x80", .href = "http://example.com/?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {.input = "http://example.com/#\xF5", .href = "http://example.com/#%EF%BF%BD"},
        {.input = "data:\x80,x", .href = "data:%EF%BF%BD,x"},
        {.input = "http://\xFF\xFE\x80:x\x90@example.com/",
         .href = "http://%EF%BF%BD%EF%BF%BD%EF%BF%BD:x%EF%BF%BD@example.com/"},
        {.input = "foo://a\xFF/", .href = "foo://a%EF%BF%BD/"},
        {.input = "http://a\xFF.com/", .href = ""},
        {.input = "\xFFhttp://example.com/", .href = ""},
        {.input = "http://example.com/\xE2\x82\xAC", .href = "http://example.com/%E2%82%AC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.input));
        expect_href(parse_url(c.input), c.href);
    }
}

// Where the oracle strays from the URL rules, the rules win. Its IDNA applies
// the bidi rule only in part and still accepts an "xn--" label that decodes
// to plain ASCII; its path code drops the empty segment that ".." leaves in a
// non-special URL; and it resolves a reference with a fragment against a
// base with an opaque path.
TEST(Url, FollowsTheRulesWhereTheOracleDiffers)
{
    struct Case {
        std::string_view input;
        std::string_view base;  // empty: none
        std::string_view href;  // empty: parsing fails
    };
    constexpr Case cases[] = {
        {.input = "http://\u05D0\u05D1.com/", .base = "", .href = "http://xn--4dbc.com/"},
        {.input = "http://\u0627\u0661/", .base = "", .href = "http://xn--mgb0j/"},
        {.input = "http://a\u05D0/", .base = "", .href = ""},
        {.input = "http://a.\u0661/", .base = "", .href = ""},
        {.input = "http://\u0661/", .base = "", .href = ""},
        {.input = "http://xn--pw-/", .base = "", .href = ""},
        {.input = "http://a.xn--xn--/", .base = "", .href = ""},
        {.input = "foo://h/..", .base = "", .href = "foo://h/"},
        {.input = "foo:/.%2e", .base = "", .href = "foo:/"},
        {.input = "foo://h/..?q", .base = "", .href = "foo://h/?q"},
        {.input = "x#f", .base = "about:blank", .href = ""},
        {.input = "?q#f", .base = "sc:opaque", .href = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " against " + std::string(c.base));
        Result<Url> base;
        if (!c.base.empty()) {
            base = parse_url(c.base);
            ASSERT_TRUE(base);
        }
        expect_href(parse_url(c.input, c.base.empty() ? nullptr : &*base), c.href);
    }
}

// The message names the broken rule and never repeats the input, which may
// hold a password.
TEST(Url, FailureNamesTheRuleWithoutTheInput)
{
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    constexpr Case cases[] = {
        {.input = "secret", .message = "missing scheme"},
        {.input = "http://user:secret@/", .message = "missing host"},
        {.input = "http://user:secret@host:99999/", .message = "port out of range"},
        {.input = "http://user:secret@host:8x/", .message = "invalid port"},
        {.input = "http://user:secret@[::1/", .message = "unclosed IPv6 address"},
        {.input = "http://user:secret@[::secret]/", .message = "invalid IPv6 address"},
        {.input = "http://user:secret@1.2.3.999/", .message = "invalid IPv4 address"},
        {.input = "http://user:secret@a%25secret/", .message = "forbidden host code point"},
        {.input = "http://user:secret@xn--secret-/", .message = "invalid domain"},
        {.input = "http://user:secret@%C2%AD/", .message = "empty host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const Result<Url> url = parse_url(c.input);
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error().code, ErrorCode::invalid_input);
        EXPECT_EQ(url.error().message, c.message);
    }
}

// Labels far past the DNS limits are fine, up to the 1000 code points IDNA
// can encode in one label; the oracle accepts longer ones, which no resolver
// could look up.
TEST(Url, RefusesInternationalLabelsPunycodeCannotEncode)
{
    const auto host_of = [](int letters) {
        std::string label;
        for (int i = 0; i < letters; ++i)
            label += "\u00E4";
        return parse_url("http://" + label + ".de/");
    };
    const Result<Url> longest = host_of(1000);
    ASSERT_TRUE(longest) << longest.error().message;
    EXPECT_EQ(longest->host->size(), 1009u);
    const Result<Url> too_long = host_of(1001);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "invalid domain");
}

TEST(Url, WithoutCredentialsTheRestOfTheAddressStays)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    constexpr Case cases[] = {
        {"http://ada:secret@h/auth", "http://h/auth"},
        {"https://ada@h/", "https://h/"},
        {"http://ada:secret@[::1]:8080/p?q=a:b@c#f", "http://[::1]:8080/p?q=a:b@c#f"},
        {"http://h/?q=a:b@c", "http://h/?q=a:b@c"},
        {"file:///x", "file:///x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Result<Url> url = parse_url(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href_without_credentials(), c.expected);
    }
}

TEST(Url, FormUrlencodeKeepsOnlyTheUnreservedBytes)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    constexpr Case cases[] = {
        {"a b&ü", "a+b%26%C3%BC"},
        {"AZaz09*-._", "AZaz09*-._"},
        {"  ", "++"},
        {"~!'()+%/?=#", "%7E%21%27%28%29%2B%25%2F%3F%3D%23"},
        {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(form_urlencode(c.input), c.expected);
    }
}

}  // namespace
}  // namespace tavelin::base
