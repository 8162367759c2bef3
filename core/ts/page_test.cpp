/*
 * Checks the URL, body and origin rules, the wrapper page and the string escapers, largely through
 * tables whose rows are named by a SCOPED_TRACE when they fail. The page is compared once as a
 * whole with a stored file, then searched for fragments under other URLs. The escaper tests hold
 * js_string to the JSON writer's output and to the expected form of each control character.
 */
#include "core/ts/ts.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::ts {
namespace {

TEST(IsTypescriptUrl, ReadsThePathBeforeQueryAndFragment)
{
    struct Case {
        const char* url;
        bool typescript;
    };
    // The query and fragment are cut before the suffix test, so "/?f=a.ts" is judged as "/" and
    // "#a.ts" as an empty path. "/ts" fails for want of the dot.
    constexpr Case cases[] = {
        {"/a.TS?x=1", true}, {"/b.mts#top", true}, {"/x.d.ts", true}, {"https://h/app.ts", true},
        {"/a.tsx", false},   {"/?f=a.ts", false},  {"/ts", false},    {"", false},
        {"#a.ts", false},    {"/a.MTS", true},     {"/a.cts", false}, {"/a.ts/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_typescript_url(c.url), c.typescript);
    }
}

TEST(LooksLikeTypescriptText, RefusesControlBytesTransportStreamsAndBadUtf8)
{
    std::string ts188(188, 'x');
    ts188[0] = 0x47;
    std::string ts376(376, 'x');
    ts376[0] = 0x47;
    ts376[188] = 0x47;
    // The same 376 bytes with the second packet start broken: one wrong byte at offset 188 is
    // enough to make this text.
    std::string text376 = ts376;
    text376[188] = 'y';
    // One byte short of a packet, so the leading 0x47 does not count against it.
    std::string g187(187, 'x');
    g187[0] = 'G';
    struct Case {
        std::string body;
        bool accepted;
        const char* what;
    };
    // The NUL row gives its length because a plain literal would end at the NUL. The last two rows
    // hold no refused control byte and fail on UTF-8 validity alone.
    const Case cases[] = {
        {"", true, "empty"},
        {"let a = 1;\x1b[0m\t\r\n\v\f", true, "escape, tab and line breaks"},
        {std::string("a\0b", 3), false, "NUL"},
        {"a\x0e", false, "byte 14"},
        {"a\x1f", false, "byte 31"},
        {"a\x08", false, "byte 8"},
        {"a\x1a", false, "byte 26"},
        {ts188, false, "one transport packet"},
        {ts376, false, "two transport packets"},
        {text376, true, "text starting with 0x47"},
        {g187, true, "187 bytes starting with G"},
        {"caf\xc3\xa9", true, "UTF-8"},
        {"caf\xe9", false, "Latin-1"},
        {"\xed\xa0\x80", false, "a surrogate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(looks_like_typescript_text(c.body), c.accepted);
    }
}

TEST(DocumentPolicy, LocalHostsGetTheirOriginFilesTheFilePolicyAndTheRestNone)
{
    using Kind = DocumentPolicy::Kind;
    struct Case {
        const char* url;
        Kind kind;
        const char* origin;
    };
    constexpr Case cases[] = {
        {"http://localhost:8000/a.ts", Kind::local_origin, "http://localhost:8000"},
        {"https://app.localhost/a.ts", Kind::local_origin, "https://app.localhost"},
        {"https://app.localhost:443/a.ts", Kind::local_origin, "https://app.localhost"},
        {"http://127.0.0.2/a.ts", Kind::local_origin, "http://127.0.0.2"},
        {"http://[::1]:3000/a.ts", Kind::local_origin, "http://[::1]:3000"},
        {"http://LOCALHOST/a.ts", Kind::local_origin, "http://localhost"},
        {"http://192.168.1.2/a.ts", Kind::none, ""},
        {"https://example.com/a.ts", Kind::none, ""},
        {"http://localhost.example.com/a.ts", Kind::none, ""},
        {"http://128.0.0.1/a.ts", Kind::none, ""},
        {"file:///home/u/a.ts", Kind::file, ""},
        {"ftp://localhost/a.ts", Kind::none, ""},
        {"not a url", Kind::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const DocumentPolicy policy = document_policy(c.url);
        EXPECT_EQ(policy.kind, c.kind);
        EXPECT_EQ(policy.origin, c.origin);
    }
}

std::string read(const std::string& path)
{
    // Binary mode keeps the line endings as stored. A file that cannot be opened reads as an empty
    // string, so the comparison with the page then fails.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DocumentWrapper, MatchesTheGoldenPage)
{
    // Source and code both carry closing tags that would end their elements if left unescaped.
    const std::string page = document_wrapper("http://localhost:8000/dir/app.ts?v=1#x",
                                              "let a: string = \"</pre><script>alert(1)</script>\";\n",
                                              "console.log(\"</script><!--\" && 1 > 0);\n");
    EXPECT_EQ(page, read(std::string(TAVELIN_SOURCE_DIR) + "/core/ts/testdata/wrapper.html"));
}

TEST(DocumentWrapper, TitlesEscapesAndExpectsTheOriginOfItsPolicy)
{
    struct Case {
        const char* url;
        const char* title;
        const char* expected;
    };
    constexpr Case cases[] = {
        {"https://example.com/dir/app.ts?v=1", "<title>app.ts</title>", "const expected = \"null\";"},
        {"https://example.com/dir/", "<title></title>", "const expected = \"null\";"},
        {"https://example.com/a%20b&c.ts", "<title>a%20b&amp;c.ts</title>", "const expected = \"null\";"},
        // Qt WebEngine's file: documents report "file://" as their origin.
        {"file:///home/u/app.ts", "<title>app.ts</title>", "const expected = \"file://\";"},
        {"http://127.0.0.1:5173/m.mts", "<title>m.mts</title>", "const expected = \"http://127.0.0.1:5173\";"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string page = document_wrapper(c.url, "<b>&</b>", "x</script>");
        EXPECT_NE(page.find(c.title), std::string::npos);
        EXPECT_NE(page.find(c.expected), std::string::npos);
        EXPECT_NE(page.find("<pre>&lt;b&gt;&amp;&lt;/b&gt;</pre>"), std::string::npos);
        EXPECT_NE(page.find("\"x\\u003c/script\\u003e\"</script>"), std::string::npos);
        // The code element's own closing tag follows a quote, so a match here would mean unescaped
        // code.
        EXPECT_EQ(page.find("x</script>"), std::string::npos);
    }
}

TEST(Escaping, HtmlReferencesAndJsonLiterals)
{
    EXPECT_EQ(escape_html("a&b\"c'd<e>f"), "a&amp;b&quot;c&#39;d&lt;e&gt;f");
    EXPECT_EQ(escape_html("é 😀"), "é 😀");
    EXPECT_EQ(js_string("a\"b\\c/é😀"), "\"a\\\"b\\\\c/é😀\"");
    EXPECT_EQ(script_safe_js_string("</script><!-- & >"), "\"\\u003c/script\\u003e\\u003c!-- \\u0026 \\u003e\"");
}

TEST(Escaping, JsStringIsWhatTheJsonWriterWrites)
{
    // Valid text goes through js_string's own escaper and is held to the writer's output; the two
    // texts with broken UTF-8 take the branch that calls the writer itself.
    for (const char* text :
         {"", "plain", "a\"b\\c\n\x01\x1f\x7f", "é😀\u2028", "bad \xff\xfe utf-8", "\xe2\x82", "</script>"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(js_string(text), base::to_json_text(nlohmann::json(std::string(text))));
    }
}

TEST(Escaping, JsStringWritesEveryControlCharacter)
{
    constexpr const char* named[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
    for (int c = 0; c < 0x20; ++c) {
        SCOPED_TRACE(c);
        std::string expected;
        if (c >= 8 && c <= 13 && named[c - 8]) {
            expected = named[c - 8];
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            expected = buffer;
        }
        // The explicit count of 1 lets character 0 through as a one-byte string.
        EXPECT_EQ(js_string(std::string(1, static_cast<char>(c))), "\"" + expected + "\"");
    }
    EXPECT_EQ(js_string("\x7f"), "\"\x7f\"");
}

}  // namespace
}  // namespace tavelin::ts
