#include "core/adblock/request_url.h"

#include <array>
#include <cstring>

#include "core/base/url.h"

namespace tavelin::adblock::detail {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A label the parser may read as a number (decimal, 0x hex or octal).
bool numeric_label(std::string_view label)
{
    if (label.empty())
        return false;
    if (label.size() >= 2 && label[0] == '0' && label[1] == 'x')
        return true;
    for (char c : label)
        if (!is_digit(c))
            return false;
    return true;
}

// Exactly four decimal parts 0 to 255 without leading zeros.
bool canonical_ipv4(std::string_view host)
{
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int value = 0;
        for (char c : part) {
            if (!is_digit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4)
            return false;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts == 4;
}

// The length of the scheme and "://" of an http, https, ws or wss URL, or 0.
std::size_t web_scheme_length(std::string_view url)
{
    if (url.starts_with("https://"))
        return 8;
    if (url.starts_with("http://"))
        return 7;
    if (url.starts_with("wss://"))
        return 6;
    if (url.starts_with("ws://"))
        return 5;
    return 0;
}

enum CharClass : unsigned char { other_char, host_char, dot_char, colon_char, end_char };

// Hosts the parser keeps as they are hold lower-case letters, digits, '-' and
// '_' between dots; the authority ends at '/', '?' or '#'.
constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            classes[c] = host_char;
        else if (c == '.')
            classes[c] = dot_char;
        else if (c == ':')
            classes[c] = colon_char;
        else if (c == '/' || c == '?' || c == '#')
            classes[c] = end_char;
    }
    return classes;
}();

unsigned char class_of(char c)
{
    return char_classes[static_cast<unsigned char>(c)];
}

bool idna_label_at(std::string_view url, std::size_t at)
{
    return at + 4 <= url.size() && std::memcmp(url.data() + at, "xn--", 4) == 0;
}

}  // namespace

bool split_request_url_fast(std::string_view url, RequestUrl& out)
{
    const std::size_t host_begin = web_scheme_length(url);
    if (host_begin == 0 || host_begin == url.size() || class_of(url[host_begin]) != host_char ||
        idna_label_at(url, host_begin))
        return false;
    std::size_t last_dot = std::string_view::npos, dot_before = std::string_view::npos;
    std::size_t at = host_begin;
    for (; at < url.size(); ++at) {
        unsigned char k = class_of(url[at]);
        if (k == host_char)
            continue;
        if (k != dot_char)
            break;
        if (idna_label_at(url, at + 1))
            return false;
        dot_before = last_dot;
        last_dot = at;
    }
    const std::size_t host_end = at;
    if (at < url.size() && url[at] == ':') {
        unsigned value = 0;
        std::size_t digits = 0;
        for (++at; at < url.size() && url[at] >= '0' && url[at] <= '9'; ++at, ++digits)
            value = value * 10 + static_cast<unsigned>(url[at] - '0');
        if (digits > 5 || value > 65535)
            return false;
    }
    // Anything else in the authority ('@', '[', '%', upper case...) is for the parser.
    if (at < url.size() && class_of(url[at]) != end_char)
        return false;
    // The parser reads a host whose last label is a number as an IPv4 address.
    std::string_view host = url.substr(host_begin, host_end - host_begin);
    std::string_view last = last_dot == std::string_view::npos ? host
                                                               : url.substr(last_dot + 1, host_end - last_dot - 1);
    if (last.empty()) {
        std::size_t from = dot_before == std::string_view::npos ? host_begin : dot_before + 1;
        last = url.substr(from, last_dot - from);
    }
    if (numeric_label(last) && !canonical_ipv4(host))
        return false;
    // Characters the parser would drop or encode in the rest (no early
    // exit: most URLs have none).
    bool odd = false;
    std::size_t i = at;
    // Eight at a time: a byte's top bit marks it past '~', under '!' or '\\'.
    constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7f * ones, top = 0x80 * ones;
    std::uint64_t marks = 0;
    for (; i + 8 <= url.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, url.data() + i, 8);
        std::uint64_t above = x | ((x & low7) + ones);
        std::uint64_t below = ~((x & low7) + (0x80 - 0x21) * ones) & ~x;
        std::uint64_t y = x ^ ('\\' * ones);
        std::uint64_t backslash = ~(((y & low7) + low7) | y);
        marks |= (above | below | backslash) & top;
    }
    odd = marks != 0;
    for (; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        odd |= static_cast<unsigned char>(c - 0x21) > 0x7e - 0x21 || c == '\\';
    }
    if (odd)
        return false;
    out.text = url;
    out.host_begin = host_begin;
    out.host_end = host_end;
    return true;
}

bool split_request_url(std::string_view url, std::string& storage, RequestUrl& out)
{
    if (split_request_url_fast(url, out))
        return true;
    auto parsed = base::parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty())
        return false;
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
        return false;
    storage = parsed->href();
    std::size_t host_at = scheme.size() + 3;
    if (!parsed->username.empty() || !parsed->password.empty())
        host_at = storage.find('@', host_at) + 1;
    out.text = storage;
    out.host_begin = host_at;
    out.host_end = host_at + parsed->host->size();
    return true;
}

}  // namespace tavelin::adblock::detail
