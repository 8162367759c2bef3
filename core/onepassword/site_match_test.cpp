/*
 * Checks how a saved login is paired with a page, one layer at a time: reading a host out of loose
 * text, finding its registrable domain, comparing two URLs, then picking logins from a list. Each
 * layer is built on the earlier ones, so a fault in host reading can also show up in the later
 * tests. The tables hold one input per row and trace it, so that a failure names its row. The last
 * table covers a separate question, which origins count as secure, and there the text is parsed as
 * it stands, with no scheme added.
 */
#include "core/onepassword/site_match.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavelin::onepassword::detail {
namespace {

using Kind = Host::Kind;

struct HostCase {
    std::string_view text;
    std::optional<Kind> kind;  // nullopt: no host
    std::string_view host;
};

TEST(HostTest, ReadsUrlsAndBareHostNames)
{
    constexpr HostCase cases[] = {
        {.text = "  https://Example.COM/path?q  ", .kind = Kind::domain, .host = "example.com"},
        {.text = "example.com/login", .kind = Kind::domain, .host = "example.com"},
        {.text = "example.com:8443", .kind = Kind::domain, .host = "example.com"},
        {.text = "bücher.example", .kind = Kind::domain, .host = "xn--bcher-kva.example"},
        {.text = "http://127.0.0.1:8080", .kind = Kind::ipv4, .host = "127.0.0.1"},
        {.text = "http://0x7f.1/", .kind = Kind::ipv4, .host = "127.0.0.1"},
        {.text = "[0:0::1]", .kind = Kind::ipv6, .host = "[::1]"},
        // A non-special scheme's host stays opaque text, so it is a name, not an address.
        {.text = "ssh://10.0.0.1", .kind = Kind::domain, .host = "10.0.0.1"},
        {.text = "", .kind = std::nullopt, .host = ""},
        {.text = "https://", .kind = std::nullopt, .host = ""},
        {.text = "file:///etc/passwd", .kind = std::nullopt, .host = ""},
        // Without "://" the text is a host name, so this reads as user "mailto" at example.com.
        {.text = "mailto:ann@example.com", .kind = Kind::domain, .host = "example.com"},
        {.text = "data:text/plain,hi", .kind = std::nullopt, .host = ""},
        {.text = "http://exa mple.com", .kind = std::nullopt, .host = ""},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::optional<Host> parsed = host(c.text);
        // This has to be an ASSERT: going on with a host where none was expected would dereference
        // an empty `c.kind`. It ends the whole test, so the rows after a failing one do not run.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->kind, *c.kind);
            EXPECT_EQ(parsed->text, c.host);
        }
    }
}

struct SiteCase {
    std::string_view host;
    std::optional<std::string_view> site;
};

TEST(KnownSiteTest, UsesTheListedRulesOnly)
{
    // The lookup drops labels from the left until the rest is a listed suffix, then adds one label
    // back. For "a.b.example.co.uk" it tries the full name, "b.example.co.uk" and "example.co.uk",
    // stops at "co.uk", and returns "example.co.uk". A name that is itself a suffix has no label
    // to add and gives nothing, and so does a name with an empty label, which is turned away
    // before any lookup.
    constexpr SiteCase cases[] = {
        {.host = "www.example.com", .site = "example.com"},
        {.host = "example.com", .site = "example.com"},
        {.host = "com", .site = std::nullopt},
        {.host = "a.b.example.co.uk", .site = "example.co.uk"},
        {.host = "co.uk", .site = std::nullopt},
        {.host = "alice.github.io", .site = "alice.github.io"},  // the private section
        {.host = "github.io", .site = std::nullopt},
        {.host = "foo.unknowntld", .site = std::nullopt},  // only the default rule applies
        {.host = "a.foo.unknowntld", .site = std::nullopt},
        {.host = "localhost", .site = std::nullopt},
        {.host = "a.www.ck", .site = "www.ck"},    // an exception rule
        {.host = "a.foo.ck", .site = "a.foo.ck"},  // a wildcard rule
        {.host = "www.example.com.", .site = "example.com."},
        {.host = "a..com", .site = std::nullopt},
        {.host = ".example.com", .site = std::nullopt},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(known_site(c.host), c.site);
    }
}

// `host` is the normalised host of the saved `url`, not of `page`, and is compared only in rows
// that expect a match.
struct MatchCase {
    std::string_view url;
    std::string_view page;
    std::optional<bool> exact;  // nullopt: no match
    std::string_view host;
};

TEST(SiteMatchTest, MatchesByHostThenBySite)
{
    // Only hosts are compared, so "ftp" against "https" and port 3000 against 8080 still match
    // exactly. The two github.io names share a parent, but that parent is itself a public suffix,
    // so their sites differ. Names under an unknown top-level domain have no known site and can
    // match only exactly.
    constexpr MatchCase cases[] = {
        {.url = "example.com/login", .page = "https://example.com/account", .exact = true, .host = "example.com"},
        {.url = "ftp://example.com", .page = "https://example.com", .exact = true, .host = "example.com"},
        {.url = "https://bücher.example.com",
         .page = "https://xn--bcher-kva.example.com/",
         .exact = true,
         .host = "xn--bcher-kva.example.com"},
        {.url = "https://login.example.co.uk",
         .page = "https://www.example.co.uk/x",
         .exact = false,
         .host = "login.example.co.uk"},
        {.url = "https://a.example.com.", .page = "https://b.example.com.", .exact = false, .host = "a.example.com."},
        {.url = "https://a.example.com.", .page = "https://b.example.com", .exact = std::nullopt, .host = ""},
        {.url = "https://alice.github.io", .page = "https://bob.github.io", .exact = std::nullopt, .host = ""},
        {.url = "https://a.foo.unknowntld", .page = "https://b.foo.unknowntld", .exact = std::nullopt, .host = ""},
        {.url = "http://localhost:3000", .page = "http://localhost:8080/", .exact = true, .host = "localhost"},
        {.url = "https://app.localhost", .page = "http://localhost", .exact = std::nullopt, .host = ""},
        {.url = "https://192.168.1.10", .page = "http://192.168.1.10:8080/", .exact = true, .host = "192.168.1.10"},
        {.url = "https://192.168.1.11", .page = "http://192.168.1.10", .exact = std::nullopt, .host = ""},
        {.url = "https://[::1]:8443", .page = "http://[::1]/", .exact = true, .host = "[::1]"},
        {.url = "http://exa mple.com", .page = "https://example.com", .exact = std::nullopt, .host = ""},
        {.url = "https://example.com", .page = "not a url at all", .exact = std::nullopt, .host = ""},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " on " + std::string(c.page));
        std::optional<SiteMatch> match = site_match(c.url, c.page);
        ASSERT_EQ(match.has_value(), c.exact.has_value());
        if (match) {
            EXPECT_EQ(match->exact, *c.exact);
            EXPECT_EQ(match->host, c.host);
        }
    }
}

TEST(SelectLoginsTest, KeepsExactMatchesWhenThereAreAny)
{
    // The second item matches through its second URL, which shows that one URL without a match
    // does not rule out an item. The empty URL in the third has no host and is passed over.
    std::vector<ListedItem> items = {
        {.id = "site", .title = "Shop", .hrefs = {"https://shop.example.com"}},
        {.id = "exact", .title = "Mail", .hrefs = {"https://other.org", "mail.example.com/login"}},
        {.id = "none", .title = "Other", .hrefs = {"https://other.org", ""}},
    };
    std::vector<LoginItem> expected = {
        {.id = "exact", .title = "Mail", .matched_host = "mail.example.com", .exact = true},
    };
    // "shop.example.com" fits this page by site, but one exact login is enough to drop all the
    // same-site ones.
    EXPECT_EQ(select_logins(items, "https://mail.example.com/inbox"), expected);

    std::vector<LoginItem> by_site = {
        {.id = "site", .title = "Shop", .matched_host = "shop.example.com", .exact = false},
        {.id = "exact", .title = "Mail", .matched_host = "mail.example.com", .exact = false},
    };
    EXPECT_EQ(select_logins(items, "https://www.example.com"), by_site);
    EXPECT_TRUE(select_logins(items, "https://example.net").empty());
}

TEST(SelectLoginsTest, TakesTheBestAndThenTheLaterUrlOfAnItem)
{
    std::vector<ListedItem> items = {
        {.id = "tie", .title = "", .hrefs = {"a.example.com", "b.example.com", "other.org"}},
        {.id = "exact-first", .title = "", .hrefs = {"www.example.com", "c.example.com"}},
    };
    std::vector<LoginItem> expected = {
        {.id = "exact-first", .title = "", .matched_host = "www.example.com", .exact = true},
    };
    // In "exact-first" the later "c.example.com" matches only by site and must not replace the
    // exact match already found. The "tie" item has only same-site matches and is dropped.
    EXPECT_EQ(select_logins(items, "www.example.com"), expected);
    std::vector<LoginItem> ties = {
        {.id = "tie", .title = "", .matched_host = "b.example.com", .exact = false},
        {.id = "exact-first", .title = "", .matched_host = "c.example.com", .exact = false},
    };
    // Now every match is by site, so the last matching URL of each item wins. "other.org" comes
    // after "b.example.com" but does not match, so it leaves that choice alone.
    EXPECT_EQ(select_logins(items, "https://example.com"), ties);
}

struct SecureCase {
    std::string_view url;
    bool secure;
};

TEST(IsSecureOriginTest, AllowsHttpsAndLoopbackHttp)
{
    // Plain http passes only for loopback hosts. "notlocalhost" fails because the suffix checked
    // is ".localhost" with its dot, and "localhost.example.com" because the name must end that
    // way. "localhost:3000" fails too: with no scheme added, "localhost" itself is read as the
    // scheme.
    constexpr SecureCase cases[] = {
        {.url = "https://example.com/login", .secure = true}, {.url = "https://192.168.0.1", .secure = true},
        {.url = "http://localhost:3000/", .secure = true},    {.url = "http://LOCALHOST", .secure = true},
        {.url = "http://app.localhost/", .secure = true},     {.url = "http://127.0.0.1/", .secure = true},
        {.url = "http://127.8.9.10:81/", .secure = true},     {.url = "http://[::1]:8080/", .secure = true},
        {.url = "http://example.com/", .secure = false},      {.url = "http://localhost.example.com/", .secure = false},
        {.url = "http://notlocalhost/", .secure = false},     {.url = "http://192.168.1.1/", .secure = false},
        {.url = "http://128.0.0.1/", .secure = false},        {.url = "http://[::2]/", .secure = false},
        {.url = "ws://localhost/", .secure = false},          {.url = "file:///home/ann/login.html", .secure = false},
        {.url = "localhost:3000", .secure = false},           {.url = "not a url", .secure = false},
    };
    for (const SecureCase& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(is_secure_origin(c.url), c.secure);
    }
}

}  // namespace
}  // namespace tavelin::onepassword::detail
