/*
 * Checks the two ways of splitting a request URL against each other and against fixed answers. The
 * first test runs the fast split over a corpus and compares what it accepts with the URL parser,
 * the second puts every byte value at each of 20 places in the path, and the third goes through
 * the full split, where the parser takes over what the fast one declines.
 */
#include "core/adblock/request_url.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/base/url.h"

namespace tavelin::adblock::detail {
namespace {

bool ascii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Whatever the fast split takes, the URL parser reads with the same scheme
// and host; the rest it leaves to the parser.
TEST(RequestUrlTest, FastSplitAgreesWithTheParserOnTheCorpus)
{
    std::ifstream file(std::string(TAVELIN_SOURCE_DIR) + "/core/base/testdata/url_corpus.json");
    ASSERT_TRUE(file);
    nlohmann::json corpus = nlohmann::json::parse(file);
    int fast = 0;
    for (const auto& c : corpus["cases"]) {
        std::string input = c["input"];
        // The fast split refuses bytes from 0x80 up in any case, so this skip hides no URL it
        // would take.
        if (!ascii(input))
            continue;
        RequestUrl split;
        if (!split_request_url_fast(input, split))
            continue;
        ++fast;
        auto parsed = base::parse_url(input);
        // A failed assertion has to end the test here, as the next lines read through `parsed`.
        ASSERT_TRUE(parsed.has_value()) << input;
        EXPECT_EQ(split.text.substr(0, split.text.find(':')), parsed->scheme) << input;
        // An accepted host is never empty, so a host missing from the parser's result shows up as
        // a mismatch.
        EXPECT_EQ(split.host(), parsed->host.value_or("")) << input;
    }
    // Without a least count the test would also pass if the fast split refused everything.
    EXPECT_GT(fast, 20);
}

// Any byte the parser would drop or encode, wherever it sits in the path,
// sends the URL to the parser.
TEST(RequestUrlTest, FastSplitRefusesOddBytesAnywhereInThePath)
{
    // The path starts at 16 with its '/', so the changed byte runs from 17 to 36. The split reads
    // 16 to 31 in two blocks of eight and 32 to 36 one by one, so both loops are tried with every
    // byte.
    for (std::size_t at = 0; at < 20; ++at)
        for (int byte = 0; byte < 256; ++byte) {
            std::string url = "https://ads.test/" + std::string(20, 'a');
            url[17 + at] = static_cast<char>(byte);
            bool plain = byte >= 0x21 && byte <= 0x7e && byte != '\\';
            RequestUrl out;
            EXPECT_EQ(split_request_url_fast(url, out), plain) << "byte " << byte << " at " << at;
        }
}

TEST(RequestUrlTest, SlowPathAndRefusals)
{
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
    };
    for (Case c : {Case{"https://ads.test/a?b#c", "ads.test"}, Case{"https://ADS.Test/a", "ads.test"},
                   Case{"http://u:p@ads.test/", "ads.test"}, Case{"http://0x7f.1/", "127.0.0.1"},
                   Case{"http://[::1]:8080/", "[::1]"}, Case{"wss://ws.test:443/x", "ws.test"},
                   Case{"https://ads.test:99999/", nullptr}, Case{"data:text/plain,x", nullptr},
                   Case{"blob:https://a.test/1", nullptr}, Case{"nonsense", nullptr}}) {
        // On the slow path `out` views this string, so it has to live as long as `out` is read.
        std::string storage;
        RequestUrl out;
        bool ok = split_request_url(c.url, storage, out);
        if (c.host == nullptr) {
            EXPECT_FALSE(ok) << c.url;
        } else {
            ASSERT_TRUE(ok) << c.url;
            EXPECT_EQ(out.host(), c.host) << c.url;
        }
    }
}

}  // namespace
}  // namespace tavelin::adblock::detail
