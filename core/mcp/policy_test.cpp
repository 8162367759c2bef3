/*
 * Pins down the site rules and the click classification with tables of inputs and expected
 * answers. Each table is walked by a loop that calls the function under test, with the row's text
 * attached to any failure, and EXPECT instead of ASSERT lets the remaining rows run after one
 * fails. Pattern matching is tested in depth through `matches_any`, so the Policy tests mainly
 * cover how lists are treated. The tests share no fixture and can run in any order.
 */
#include "core/mcp/policy.h"

#include <gtest/gtest.h>

namespace tavelin::mcp {
namespace {

using types::ApprovalKind;

// The rows reach all three results of `origin_of`: a URL with a host, a URL without one, and text
// that does not parse.
TEST(OriginOf, ReducesUrlsToSchemeHostAndNonDefaultPort)
{
    // The views point at string literals, which live for the whole program, so the table can be
    // constexpr and own nothing.
    struct Case {
        std::string_view url;
        std::string_view origin;
    };
    // Which port is dropped depends on the scheme: 443 goes under https, 80 stays under https but
    // goes under ws. "localhost:8080" parses with "localhost" as its scheme and no host, hence
    // "localhost:". "Not A URL" has no scheme, so it comes back trimmed and lowercased.
    constexpr Case cases[] = {
        {.url = "https://ExAmple.COM:443/a/b?q=1#frag", .origin = "https://example.com"},
        {.url = "HTTPS://EXAMPLE.COM", .origin = "https://example.com"},
        {.url = "http://example.com:8080/x", .origin = "http://example.com:8080"},
        {.url = "https://example.com:80/", .origin = "https://example.com:80"},
        {.url = "ws://example.com:80/socket", .origin = "ws://example.com"},
        {.url = "  https://example.com/  ", .origin = "https://example.com"},
        {.url = "\u3000\u00a0https://example.com/\n", .origin = "https://example.com"},
        {.url = "about:blank", .origin = "about:"},
        {.url = "data:text/html,<b>hi</b>", .origin = "data:"},
        {.url = "http://[::1]:8080/path", .origin = "http://[::1]:8080"},
        {.url = "http://[0:0::1]/", .origin = "http://[::1]"},
        {.url = "https://b\u00fccher.example/", .origin = "https://xn--bcher-kva.example"},
        {.url = "  Not A URL  ", .origin = "not a url"},
        {.url = "", .origin = ""},
        {.url = "localhost:8080", .origin = "localhost:"},
    };
    for (const auto& c : cases) {
        // The trace ends with the loop body, so a failure names only its own row.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(origin_of(c.url), c.origin);
    }
}

TEST(IsOpenable, OnlyWebPagesWithAHostAndExactlyAboutBlank)
{
    struct Case {
        std::string_view url;
        bool openable;
    };
    // "ABOUT:blank" passes because the parser lowercases the scheme, while "about:BLANK" fails
    // because the path keeps its case. "localhost:3000" fails for lack of a real scheme:
    // "localhost" is taken as one.
    constexpr Case cases[] = {
        {.url = "https://example.com", .openable = true},
        {.url = "http://localhost:3000/x?y#z", .openable = true},
        {.url = " \thttps://example.com/ \n", .openable = true},
        {.url = "about:blank", .openable = true},
        {.url = "ABOUT:blank", .openable = true},
        {.url = "  about:blank  ", .openable = true},
        {.url = "example.com", .openable = false},
        {.url = "localhost:3000", .openable = false},
        {.url = "ftp://example.com/file", .openable = false},
        {.url = "file:///etc/passwd", .openable = false},
        {.url = "data:text/html,x", .openable = false},
        {.url = "javascript:alert(1)", .openable = false},
        {.url = "view-source:https://example.com", .openable = false},
        {.url = "chrome://settings", .openable = false},
        {.url = "about:blank#top", .openable = false},
        {.url = "about:blank?x", .openable = false},
        {.url = "about:BLANK", .openable = false},
        {.url = "about:srcdoc", .openable = false},
        {.url = "http://", .openable = false},
        {.url = "", .openable = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_openable(c.url), c.openable);
    }
}

// Every spelling of a host pattern must behave exactly like the bare host.
TEST(MatchesAny, HostPatternMatchesTheHostAndEverythingBelowIt)
{
    struct Case {
        std::string_view url;
        bool matches;
    };
    // "badexample.com" ends with the pattern but has no dot before it, and "example.com.evil.net"
    // holds it only at the front. The bare "example.com" is no absolute URL, so it gives no host
    // to compare.
    constexpr Case cases[] = {
        {.url = "https://example.com/", .matches = true},
        {.url = "http://example.com:8080/x", .matches = true},
        {.url = "https://a.example.com/", .matches = true},
        {.url = "https://a.b.c.example.com/deep", .matches = true},
        {.url = " https://WWW.Example.com ", .matches = true},
        {.url = "https://badexample.com/", .matches = false},
        {.url = "https://example.com.evil.net/", .matches = false},
        {.url = "https://example.co/", .matches = false},
        {.url = "https://xample.com/", .matches = false},
        {.url = "about:blank", .matches = false},
        {.url = "example.com", .matches = false},
    };
    // Trimming, lowercasing and removing a leading "*." turn each of these into "example.com",
    // which is why one table of expected answers serves them all.
    constexpr std::string_view spellings[] = {
        "example.com",
        "*.example.com",
        "  *.EXAMPLE.com\t",
        "Example.COM",
    };
    // Runs every spelling against every URL, 4 times 11 checks, so a spelling that behaves
    // differently shows up by itself.
    for (auto spelling : spellings) {
        const std::vector<std::string> patterns{std::string(spelling)};
        for (const auto& c : cases) {
            // Both halves are needed to identify a failing pair. The copies to std::string are
            // there because the views cannot be joined with + directly.
            SCOPED_TRACE(std::string(spelling) + " / " + std::string(c.url));
            EXPECT_EQ(matches_any(patterns, c.url), c.matches);
        }
    }
}

// Unlike a host pattern, an origin pattern does not reach down to subdomains and does not ignore
// the scheme or port.
TEST(MatchesAny, OriginPatternMatchesOneSchemeHostAndPort)
{
    struct Case {
        std::string_view pattern;
        std::string_view url;
        bool matches;
    };
    // Both sides go through `origin_of`, so the pattern's path is dropped and an explicit 443
    // under https equals no port at all. A pattern with port 8443 matches neither the default port
    // nor 9443.
    constexpr Case cases[] = {
        {.pattern = "https://example.com/some/path", .url = "https://example.com/", .matches = true},
        {.pattern = "https://example.com/some/path", .url = "https://example.com/other?q#f", .matches = true},
        {.pattern = "https://example.com/some/path", .url = "https://example.com:443/", .matches = true},
        {.pattern = "https://example.com/some/path", .url = "http://example.com/", .matches = false},
        {.pattern = "http://example.com", .url = "https://example.com/", .matches = false},
        {.pattern = "https://example.com/some/path", .url = "https://a.example.com/", .matches = false},
        {.pattern = "https://example.com/some/path", .url = "https://example.com:8443/", .matches = false},
        {.pattern = "https://example.com:8443/", .url = "https://example.com:8443/x", .matches = true},
        {.pattern = "https://example.com:8443/", .url = "https://example.com/", .matches = false},
        {.pattern = "https://example.com:8443/", .url = "https://example.com:9443/", .matches = false},
        {.pattern = " HTTPS://Example.COM ", .url = "https://example.com/x", .matches = true},
        {.pattern = "http://[::1]:3000", .url = "http://[::1]:3000/", .matches = true},
        {.pattern = "http://localhost:3000", .url = "http://localhost:3000/app", .matches = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.url));
        // The temporary vector lives until the full expression ends, so the span made from it
        // stays valid during the call.
        EXPECT_EQ(matches_any(std::vector<std::string>{std::string(c.pattern)}, c.url), c.matches);
    }
}

TEST(MatchesAny, PatternsThatCanNeverMatch)
{
    struct Case {
        std::string_view pattern;
        std::string_view url;
    };
    // "example.com:8080" lacks "://", so it is compared as a host, and a parsed host holds no
    // port. The blank patterns and the first "*." row use "example.com." on purpose: an empty
    // suffix fits any host and the character before it would be the final dot, so only the check
    // for an empty pattern stops a match. The last pattern stays in Unicode while the URL's host
    // is in punycode.
    constexpr Case cases[] = {
        {.pattern = "example.com:8080", .url = "http://example.com:8080/"},
        {.pattern = "example.com/path", .url = "https://example.com/path"},
        {.pattern = "", .url = "https://example.com./"},
        {.pattern = "   ", .url = "https://example.com./"},
        {.pattern = "*.", .url = "https://example.com./"},
        {.pattern = "*.", .url = "https://example.com/"},
        {.pattern = "b\u00fccher.example", .url = "https://xn--bcher-kva.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.url));
        EXPECT_FALSE(matches_any(std::vector<std::string>{std::string(c.pattern)}, c.url));
    }
}

TEST(MatchesAny, ListsMatchWhenAnyPatternDoes)
{
    // Mixes host and origin patterns. Each matching URL below is matched by a different entry, so
    // a search that stopped after the first pattern would fail here.
    const std::vector<std::string> patterns{"other.org", "https://shop.example", "xn--bcher-kva.example"};
    EXPECT_TRUE(matches_any(patterns, "https://www.other.org/"));
    EXPECT_TRUE(matches_any(patterns, "https://shop.example/cart"));
    EXPECT_TRUE(matches_any(patterns, "https://b\u00fccher.example/"));
    // The host is listed only as an https origin, so the http address finds no match.
    EXPECT_FALSE(matches_any(patterns, "http://shop.example/cart"));
    EXPECT_FALSE(matches_any({}, "https://example.com/"));
}

TEST(PolicyAllows, EmptyAllowlistAllowsEverything)
{
    const Policy policy;
    // Even text that is no URL passes, since an empty list is accepted before the URL is looked
    // at. Whether a URL can be opened at all is a separate question, answered by `is_openable`.
    for (std::string_view url : {"https://example.com/", "file:///etc/passwd", "not a url", ""}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(policy.allows(url));
    }
}

TEST(PolicyAllows, NonEmptyAllowlistAllowsOnlyItsSites)
{
    Policy policy;
    policy.allowlist = {"example.com", "https://other.org"};
    struct Case {
        std::string_view url;
        bool allowed;
    };
    // "about:blank" is refused here although it is openable: it has no host for the first pattern,
    // and its origin "about:" differs from the second. The http address of other.org fails on the
    // scheme alone.
    constexpr Case cases[] = {
        {.url = "https://example.com/", .allowed = true}, {.url = "http://docs.example.com/", .allowed = true},
        {.url = "https://other.org/x", .allowed = true},  {.url = "http://other.org/x", .allowed = false},
        {.url = "https://evil.net/", .allowed = false},   {.url = "about:blank", .allowed = false},
        {.url = "not a url", .allowed = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(policy.allows(c.url), c.allowed);
    }
}

TEST(PolicyAutoApprovesLogin, OnlyOnListedSites)
{
    // An empty list here approves no site, the reverse of an empty allowlist, so a default Policy
    // never skips the question to the user.
    EXPECT_FALSE(Policy{}.auto_approves_login("https://bank.example/"));
    Policy policy;
    // The "*." form also covers the bare host, as the second check below shows.
    policy.auto_approve_login = {"*.bank.example"};
    EXPECT_TRUE(policy.auto_approves_login("https://login.bank.example/signin"));
    EXPECT_TRUE(policy.auto_approves_login("https://bank.example/"));
    EXPECT_FALSE(policy.auto_approves_login("https://bank.example.evil.net/"));
}

// Names holding several risky words show which rule wins, whatever their order in the text:
// "Delete and submit" gives SubmitForm and "Submit and pay" gives Purchase.
TEST(ClassifyClick, RiskyWordsInPrecedenceOrder)
{
    struct Case {
        std::string_view role;
        std::string_view name;
        std::optional<ApprovalKind> kind;
    };
    // Words are compared whole, so "Payment", "Submitted" and "Undelete" need no approval.
    // "Re-send" splits at the hyphen into "re" and "send". In "Place your order" the word between
    // breaks the pair, while role "check" with name "out" forms one across the join. "pay"
    // followed by an accented letter or a superscript two stays a single longer word, because both
    // characters count as alphanumeric.
    constexpr Case cases[] = {
        {.role = "button", .name = "Buy now", .kind = ApprovalKind::Purchase},
        {.role = "link", .name = "Proceed to Check-out", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "Place your order", .kind = std::nullopt},
        {.role = "button", .name = "Place order", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "Checkout", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "PAY", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "check\nout", .kind = ApprovalKind::Purchase},
        {.role = "check", .name = "out", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "Buy\u00a0now", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "Send and delete", .kind = ApprovalKind::SendMessage},
        {.role = "button", .name = "Re-send", .kind = ApprovalKind::SendMessage},
        {.role = "button", .name = "\u9001\u4fe1 send", .kind = ApprovalKind::SendMessage},
        {.role = "button", .name = "Submit", .kind = ApprovalKind::SubmitForm},
        {.role = "button", .name = "Delete and submit", .kind = ApprovalKind::SubmitForm},
        {.role = "button", .name = "Submit and pay", .kind = ApprovalKind::Purchase},
        {.role = "button", .name = "Send, then check out", .kind = ApprovalKind::Purchase},
        {.role = "menuitem", .name = "Delete", .kind = ApprovalKind::Delete},
        {.role = "", .name = "", .kind = std::nullopt},
        {.role = "button", .name = "Payment options", .kind = std::nullopt},
        {.role = "button", .name = "Sending\u2026", .kind = std::nullopt},
        {.role = "button", .name = "Submitted", .kind = std::nullopt},
        {.role = "button", .name = "Undelete", .kind = std::nullopt},
        {.role = "button", .name = "check", .kind = std::nullopt},
        {.role = "button", .name = "pay\u00e9", .kind = std::nullopt},
        {.role = "button", .name = "pay\u00b2", .kind = std::nullopt},
        {.role = "button", .name = "out check", .kind = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " / " + std::string(c.name));
        // Comparing optionals checks both ways at once: an expected approval that is absent fails,
        // and so does an unexpected one.
        EXPECT_EQ(classify_click(c.role, c.name), c.kind);
    }
}

}  // namespace
}  // namespace tavelin::mcp
