#include "core/onepassword/site_match.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/public_suffix.h"
#include "core/base/text.h"
#include "core/base/url.h"

namespace tavelin::onepassword::detail {

bool is_dotted_decimal(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

namespace {

std::optional<SiteMatch> match_hosts(const std::optional<Host>& saved, const std::optional<Host>& page)
{
    if (!saved || !page)
        return std::nullopt;
    if (*saved == *page)
        return SiteMatch{.exact = true, .host = saved->text};
    if (saved->kind != Host::Kind::domain || page->kind != Host::Kind::domain)
        return std::nullopt;
    std::optional<std::string_view> saved_site = known_site(saved->text);
    std::optional<std::string_view> page_site = known_site(page->text);
    if (saved_site && page_site && *saved_site == *page_site)
        return SiteMatch{.exact = false, .host = saved->text};
    return std::nullopt;
}

}  // namespace

std::optional<Host> host(std::string_view text)
{
    std::string_view trimmed = base::trim_white_space(text);
    std::string input = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                      : "https://" + std::string(trimmed);
    base::Result<base::Url> url = base::parse_url(input);
    if (!url || !url->host || url->host->empty())
        return std::nullopt;
    Host parsed{.kind = Host::Kind::domain, .text = std::move(*url->host)};
    // A special URL's host made only of digits and dots parsed as an IPv4
    // address; an opaque host of another scheme stays a name.
    if (parsed.text.front() == '[')
        parsed.kind = Host::Kind::ipv6;
    else if (url->is_special() && is_dotted_decimal(parsed.text))
        parsed.kind = Host::Kind::ipv4;
    return parsed;
}

std::optional<std::string_view> known_site(std::string_view host)
{
    // The list has no rules with a trailing dot: look up without it and keep
    // it on the answer, so "a.example.com." and "b.example.com" differ.
    std::string_view name = host;
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    // An empty label is no name to register, and the list reads one oddly.
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos)
        return std::nullopt;
    // The longest suffix that the list names is the public suffix.
    for (std::size_t start = 0; start < name.size();) {
        if (base::is_listed_public_suffix(std::string(name.substr(start)))) {
            if (start == 0)
                return std::nullopt;  // the host is its own suffix
            std::size_t label = name.rfind('.', start - 2);
            return host.substr(label == std::string_view::npos ? 0 : label + 1);
        }
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return std::nullopt;
}

std::optional<SiteMatch> site_match(std::string_view url, std::string_view page)
{
    return match_hosts(host(url), host(page));
}

std::vector<LoginItem> select_logins(const std::vector<ListedItem>& items, std::string_view page)
{
    const std::optional<Host> page_host = host(page);
    std::vector<LoginItem> logins;
    for (const ListedItem& item : items) {
        std::optional<SiteMatch> best;
        for (const std::string& href : item.hrefs) {
            std::optional<SiteMatch> match = match_hosts(host(href), page_host);
            if (match && (!best || match->exact || !best->exact))
                best = std::move(match);
        }
        if (best)
            logins.push_back(
                {.id = item.id, .title = item.title, .matched_host = std::move(best->host), .exact = best->exact});
    }
    if (std::any_of(logins.begin(), logins.end(), [](const LoginItem& login) { return login.exact; }))
        std::erase_if(logins, [](const LoginItem& login) { return !login.exact; });
    return logins;
}

}  // namespace tavelin::onepassword::detail

namespace tavelin::onepassword {

bool is_secure_origin(std::string_view url)
{
    base::Result<base::Url> parsed = base::parse_url(url);
    if (!parsed)
        return false;
    if (parsed->scheme == "https")
        return true;
    if (parsed->scheme != "http" || !parsed->host)
        return false;
    const std::string& name = *parsed->host;
    if (name == "localhost" || name.ends_with(".localhost") || name == "[::1]")
        return true;
    // An http host of digits and dots is a serialised IPv4 address.
    return detail::is_dotted_decimal(name) && name.starts_with("127.");
}

}  // namespace tavelin::onepassword
