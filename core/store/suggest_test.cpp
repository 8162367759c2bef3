#include "core/store/suggest.h"

#include <gtest/gtest.h>

namespace tavelin::store {
namespace {

using Kind = Input::Kind;

struct ClassifyCase {
    const char* rule;
    std::string_view typed;
    std::optional<Input> expected;
};

Input url(std::string text) { return Input{Kind::Url, std::move(text)}; }
Input search(std::string text) { return Input{Kind::Search, std::move(text)}; }

const ClassifyCase classify_cases[] = {
    // Blank text.
    {"empty", "", std::nullopt},
    {"spaces and a tab", "  \t ", std::nullopt},
    {"no-break and ideographic spaces", "\u00a0\u3000", std::nullopt},
    // Forced search.
    {"question mark alone", "?", std::nullopt},
    {"question mark and spaces", " ?   ", std::nullopt},
    {"forced search of a domain", "? example.com ", search("example.com")},
    {"forced search of words", "?how to  cook", search("how to  cook")},
    // White space inside.
    {"two words", "hello world", search("hello world")},
    {"words that start like a url", "example.com is down", search("example.com is down")},
    {"trimmed before the test", "  example.com\n", url("https://example.com/")},
    {"white space inside a url with a scheme", "http://a b.com", search("http://a b.com")},
    // Schemes that parse.
    {"http with slashes", "http://example.com", url("http://example.com/")},
    {"upper-case scheme and host", "HTTP://Example.COM/Path?Q=A", url("http://example.com/Path?Q=A")},
    {"https keeps a port", "https://example.com:8443/x", url("https://example.com:8443/x")},
    {"file with slashes", "file:///etc/hosts", url("file:///etc/hosts")},
    {"http without slashes", "http:example.com", search("http:example.com")},
    {"http with slashes and nothing parseable", "http://", search("http://")},
    {"https with a bad port", "https://example.com:99999", search("https://example.com:99999")},
    // Schemes kept as typed.
    {"about", "about:blank", url("about:blank")},
    {"data", "data:text/html,<b>B</b>", url("data:text/html,<b>B</b>")},
    {"blob", "blob:https://a.com/1", url("blob:https://a.com/1")},
    {"chrome", "chrome://version", url("chrome://version")},
    {"mailto keeps the address", "mailto:someone@example.com", url("mailto:someone@example.com")},
    {"view-source", "View-Source:https://A.com", url("View-Source:https://A.com")},
    // User information.
    {"an e-mail address", "someone@example.com", search("someone@example.com")},
    {"user information in a bare address", "user:pw@example.com", search("user:pw@example.com")},
    // Unknown schemes go on as bare text.
    {"ftp is not a known scheme", "ftp://example.com", search("ftp://example.com")},
    {"localhost with a port", "localhost:8080", url("http://localhost:8080/")},
    {"localhost with a path", "LocalHost/admin", url("http://localhost/admin")},
    {"a .localhost name", "app.localhost:3000", url("http://app.localhost:3000/")},
    {"a .local name", "printer.local", url("http://printer.local/")},
    // Hosts.
    {"a path alone", "/just/a/path", search("/just/a/path")},
    {"ipv6 with a port", "[::1]:8080/x", url("http://[::1]:8080/x")},
    {"dotted quad", "127.0.0.1", url("http://127.0.0.1/")},
    {"dotted quad with a port and a path", "10.0.0.1:8080/a?b", url("http://10.0.0.1:8080/a?b")},
    {"decimal number", "3.14", search("3.14")},
    {"three-part number", "1.2.3", search("1.2.3")},
    {"single number", "42", search("42")},
    {"bare domain over https", "Example.COM/Path?Q", url("https://example.com/Path?Q")},
    {"trailing dot", "example.com.", url("https://example.com./")},
    {"international name", "b\u00fccher.de", url("https://xn--bcher-kva.de/")},
    {"idna last label", "example.xn--p1ai", url("https://example.xn--p1ai/")},
    {"idna prefix alone", "example.xn--", search("example.xn--")},
    {"single word", "hello", search("hello")},
    {"one-letter last label", "example.c", search("example.c")},
    {"digit in the last label", "example.c0m", search("example.c0m")},
    {"hyphen in the last label", "example.co-uk", search("example.co-uk")},
    {"invalid host", "exa%mple.com", search("exa%mple.com")},
    // Bad input.
    {"invalid utf-8 is read as a replacement character", "caf\xe9", search("caf\xef\xbf\xbd")},
};

TEST(ClassifyInputTest, DecidesByTheFirstRuleThatApplies)
{
    for (const ClassifyCase& c : classify_cases) {
        SCOPED_TRACE(c.rule);
        const std::optional<Input> got = classify_input(c.typed);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text : "");
        if (got) {
            EXPECT_EQ(got->kind, c.expected->kind) << got->text;
            EXPECT_EQ(got->text, c.expected->text);
        }
    }
}

}  // namespace
}  // namespace tavelin::store
