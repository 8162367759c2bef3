#include "core/store/suggest.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/base/url.h"

namespace tavelin::store {

namespace {

Input url(std::string text) { return Input{Input::Kind::Url, std::move(text)}; }
Input search(std::string_view text) { return Input{Input::Kind::Search, std::string(text)}; }

bool holds_white_space(std::string_view text)
{
    const std::u32string code_points = base::decode_utf8(text);
    return std::any_of(code_points.begin(), code_points.end(), base::is_white_space);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A last label counts as a top-level domain when it is alphabetic and at
// least two letters long, or an IDNA label longer than its "xn--" prefix.
// No public-suffix list is consulted on purpose: typed names under any
// alphabetic ending open.
bool looks_like_top_level_domain(std::string_view label)
{
    if (label.size() > 4 && label.starts_with("xn--"))
        return true;
    return label.size() >= 2 && std::all_of(label.begin(), label.end(), is_ascii_letter);
}

bool is_ipv6(std::string_view host) { return host.starts_with('['); }

// A serialised host of digits and dots only is an IPv4 address: the parser
// turns every domain that ends in a number into one, or refuses it.
bool is_ipv4(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The host as typed: up to the first "/", "?" or "#", without a port.
std::string_view typed_host(std::string_view text)
{
    std::string_view host = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    return host;
}

bool is_dotted_quad(std::string_view host) { return std::count(host.begin(), host.end(), '.') == 3; }

std::optional<Input> classify_with_scheme(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = base::ascii_lowercase(text.substr(0, colon));
    if (scheme == "http" || scheme == "https" || scheme == "file") {
        auto parsed = base::parse_url(text);
        if (parsed && text.substr(colon + 1).starts_with("//"))
            return url(parsed->href());
        return search(text);
    }
    for (const char* opaque : {"about", "data", "blob", "chrome", "mailto", "view-source"})
        if (scheme == opaque)
            return url(std::string(text));
    return std::nullopt;
}

Input classify_bare(std::string_view text)
{
    if (text.find('@') != std::string_view::npos)
        return search(text);
    auto parsed = base::parse_url("http://" + std::string(text));
    if (!parsed || !parsed->host || parsed->host->empty())
        return search(text);
    const std::string& host = *parsed->host;
    if (is_ipv6(host))
        return url(parsed->href());
    if (is_ipv4(host))
        return is_dotted_quad(typed_host(text)) ? url(parsed->href()) : search(text);

    std::string_view domain = host;
    while (domain.ends_with('.'))
        domain.remove_suffix(1);
    if (domain == "localhost" || domain.ends_with(".localhost") || domain.ends_with(".local"))
        return url(parsed->href());
    const std::size_t last_dot = domain.rfind('.');
    if (last_dot != std::string_view::npos && looks_like_top_level_domain(domain.substr(last_dot + 1))) {
        auto secure = base::parse_url("https://" + std::string(text));
        return secure ? url(secure->href()) : search(text);
    }
    return search(text);
}

}  // namespace

std::optional<Input> classify_input(std::string_view typed)
{
    const std::string repaired = base::repair_utf8(typed);
    const std::string_view text = base::trim_white_space(repaired);
    if (text.empty())
        return std::nullopt;
    if (text.starts_with('?')) {
        const std::string_view rest = base::trim_white_space(text.substr(1));
        if (rest.empty())
            return std::nullopt;
        return search(rest);
    }
    if (holds_white_space(text))
        return search(text);
    if (auto decided = classify_with_scheme(text))
        return decided;
    return classify_bare(text);
}

}  // namespace tavelin::store
