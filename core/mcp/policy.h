#pragma once
// The site rules of the tool service: which pages an agent may open and act
// on, how a URL is reduced to the origin text that approvals and messages
// show, and which clicks are risky enough to ask the user first. Every
// function here is pure and may be called from any thread; none fails, and
// malformed input gives false, none, or the fallback text of `origin_of`.
//
// A site pattern takes one of two forms once trimmed of white space and
// ASCII-lowercased:
//   - an origin pattern, any text containing "://" ("https://example.com:8443/x"),
//     matches URLs whose `origin_of` equals the pattern's `origin_of`;
//   - a host pattern ("example.com" or "*.example.com") matches the host
//     itself and every host below it ("a.b.example.com").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/types.h"

namespace tavelin::mcp {

// The agent site policy. It is built once when the core starts and then only
// read, by every connection and worker, without a lock.
struct Policy {
    // Sites agents may use; empty means every site.
    std::vector<std::string> allowlist;
    // Sites on which the sign-in tool fills credentials without asking.
    std::vector<std::string> auto_approve_login;
    // When on, opening or navigating to another origin asks the user first.
    bool confirm_cross_site_navigation = false;
    // When on, an agent session also sees and acts on tabs no session owns.
    // The core starts with it on.
    bool share_user_tabs = true;

    // Returns true when `allowlist` is empty or one of its patterns matches
    // `url` (so with an empty list even URLs that are not openable pass).
    [[nodiscard]] bool allows(std::string_view url) const;

    // Returns true when a pattern of `auto_approve_login` matches `url`;
    // false for an empty list.
    [[nodiscard]] bool auto_approves_login(std::string_view url) const;

    friend bool operator==(const Policy&, const Policy&) = default;
};

// Returns true when at least one of `patterns` matches `url`; false for an
// empty list. Patterns are tried in order. Hosts are compared byte for byte as
// the URL parser writes them (ASCII-lowercased, internationalised names in
// their punycode form), so a host pattern with a port or path never matches.
// A pattern that is empty once trimmed (or just "*.") matches nothing.
[[nodiscard]] bool matches_any(std::span<const std::string> patterns, std::string_view url);

// Returns true when an agent may open or navigate to `url` at all: an http or
// https URL with a host, or exactly "about:blank" (the scheme in any letter
// case). White space around the text is ignored.
[[nodiscard]] bool is_openable(std::string_view url);

// Returns the origin text of `url` (any text, trimmed of white space first):
// "scheme://host" with ":port" when the port is not the scheme's default;
// "scheme:" for a URL without a host ("about:", "data:"); for a text that is
// no absolute URL, the text itself, ASCII-lowercased.
[[nodiscard]] std::string origin_of(std::string_view url);

// Returns the approval a click on an element with accessibility `role` and
// `name` needs: Purchase ("buy", "pay", "purchase", "checkout", or "check out"
// and "place order" as consecutive words), else SendMessage ("send"), else
// SubmitForm ("submit"), else Delete ("delete"); none for anything else. Words
// are runs of Unicode letters and numerals, compared whole after ASCII
// lowercasing, so "Re-send" counts as "send" while "sending" does not.
[[nodiscard]] std::optional<types::ApprovalKind> classify_click(std::string_view role, std::string_view name);

}  // namespace tavelin::mcp
