#pragma once
// The parts of a request URL a check reads. The engine hands over URLs fully
// encoded, so the common ones are split in place; anything unusual (upper
// case, user info, IPv6, odd numbers, IDNA labels) goes through core/base's
// URL parser, whose answer the fast split always agrees with. Internal to
// core/adblock.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavelin::adblock::detail {

struct RequestUrl {
    std::string_view text;  // the URL as matched: lower-case scheme and host
    std::size_t host_begin = 0;
    std::size_t host_end = 0;

    std::string_view host() const { return text.substr(host_begin, host_end - host_begin); }
};

// Splits an http, https, ws or wss URL. `storage` holds the parser's
// serialisation when the slow path was taken. False for anything else (other
// schemes, URLs that do not parse, hosts that are not names or addresses).
[[nodiscard]] bool split_request_url(std::string_view url, std::string& storage, RequestUrl& out);

// Only the fast path: false whenever it would defer to the parser.
[[nodiscard]] bool split_request_url_fast(std::string_view url, RequestUrl& out);

}  // namespace tavelin::adblock::detail
