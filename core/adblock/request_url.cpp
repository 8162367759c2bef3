#include "core/adblock/request_url.h"

#include "core/base/url.h"

namespace tavelin::adblock::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
        std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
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

bool plain_host(std::string_view host)
{
    if (host.empty() || host.front() == '.')
        return false;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            std::string_view label = host.substr(label_start, i - label_start);
            if (label.substr(0, 4) == "xn--")
                return false;
            label_start = i + 1;
            continue;
        }
        char c = host[i];
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_'))
            return false;
    }
    // The parser reads a host whose last label is a number as an IPv4 address.
    std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
    if (last.empty()) {
        std::string_view trimmed = host.substr(0, host.size() - 1);
        last = trimmed.substr(trimmed.rfind('.') == std::string_view::npos ? 0 : trimmed.rfind('.') + 1);
    }
    if (numeric_label(last))
        return canonical_ipv4(host);
    return true;
}

}  // namespace

bool split_request_url_fast(std::string_view url, RequestUrl& out)
{
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    std::string_view scheme = url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
        return false;
    std::size_t host_begin = scheme_end + 3;
    std::size_t end = host_begin;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#')
        ++end;
    std::string_view authority = url.substr(host_begin, end - host_begin);
    if (authority.find_first_of("@[\\%") != std::string_view::npos)
        return false;
    std::size_t host_end = end;
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (port.size() > 5)
            return false;
        unsigned value = 0;
        for (char c : port) {
            if (!is_digit(c))
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535)
            return false;
        host_end = host_begin + colon;
    }
    std::string_view host = url.substr(host_begin, host_end - host_begin);
    if (!plain_host(host))
        return false;
    // Characters the parser would drop or encode in the rest.
    for (std::size_t i = end; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7f || c == '\\')
            return false;
    }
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
