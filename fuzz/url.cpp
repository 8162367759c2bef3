// The URL parser on any bytes: what it accepts serialises to ASCII that parses
// back to the same URL, and the policy's origin text agrees with the URL's.
// Bytes before the first NUL, when there is one, are a base URL for the rest.

#include <cstdint>
#include <string_view>

#include "core/base/url.h"
#include "core/mcp/policy.h"
#include "fuzz/check.h"

namespace {

using tavelin::base::parse_url;
using tavelin::base::Url;

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void check_round_trip(const Url& url)
{
    const std::string href = url.href();
    FUZZ_CHECK(is_ascii(href), "a serialised URL is ASCII");
    auto again = parse_url(href);
    FUZZ_CHECK(again.has_value(), "a serialised URL parses again");
    FUZZ_CHECK(again->href() == href, "the second serialisation equals the first");
    FUZZ_CHECK(*again == url, "the parsed serialisation is the same URL");
    FUZZ_CHECK(again->origin() == url.origin(), "the origin survives the round trip");

    const std::string origin = tavelin::mcp::origin_of(href);
    if (url.host && !url.host->empty() && url.scheme != "file" && url.origin() != "null")
        FUZZ_CHECK(origin == url.origin(), "origin_of agrees with the URL's origin");
    FUZZ_CHECK(tavelin::mcp::origin_of(origin) == origin || url.origin() == "null", "an origin's origin is itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    if (split == std::string_view::npos) {
        if (auto url = parse_url(input))
            check_round_trip(*url);
        return 0;
    }
    auto base = parse_url(input.substr(0, split));
    if (!base)
        return 0;
    check_round_trip(*base);
    if (auto url = parse_url(input.substr(split + 1), &*base))
        check_round_trip(*url);
    return 0;
}
