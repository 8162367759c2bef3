#pragma once
// Internal: which saved logins fit a page. Hosts come from the WHATWG URL
// parser and sites from the Public Suffix List (its ICANN and private
// sections). Pure functions over an immutable list; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/onepassword/onepassword.h"
#include "core/onepassword/parse.h"

namespace tavelin::onepassword::detail {

struct Host {
    enum class Kind { domain, ipv4, ipv6 };

    Kind kind = Kind::domain;
    std::string text;  // as in a URL: ASCII domain, dotted IPv4, "[v6]"

    friend bool operator==(const Host&, const Host&) = default;
};

// Returns true for a non-empty text of only digits and dots, which is how an
// IPv4 host of a special URL is written.
[[nodiscard]] bool is_dotted_decimal(std::string_view text);

// Returns the host of a URL, or of a bare host name with or without a path
// (read as "https://" followed by it), white space at both ends ignored;
// nothing for text that does not parse or has no host.
[[nodiscard]] std::optional<Host> host(std::string_view text);

// Returns the registrable domain of the domain name `host`, a suffix of it:
// the public suffix by the list's rules plus the label before it. Nothing
// when only the list's default rule applies (an unknown top-level domain) or
// when `host` is no more than its suffix. A trailing dot stays on the result.
[[nodiscard]] std::optional<std::string_view> known_site(std::string_view host);

struct SiteMatch {
    bool exact = false;
    std::string host;  // the saved URL's host

    friend bool operator==(const SiteMatch&, const SiteMatch&) = default;
};

// Returns how the saved `url` fits `page`: exactly when the hosts are equal,
// by site when both are domain names with the same registrable domain, else
// not at all. Addresses match only exactly; scheme, port and path play no part.
[[nodiscard]] std::optional<SiteMatch> site_match(std::string_view url, std::string_view page);

// Returns the logins of `items` that fit `page`, in order; each one's best
// matching URL decides (exact before same-site, the later URL on a tie), and
// when any is exact only the exact ones are kept.
[[nodiscard]] std::vector<LoginItem> select_logins(const std::vector<ListedItem>& items, std::string_view page);

}  // namespace tavelin::onepassword::detail
