/*
 * Answers site and click questions by reducing text to small parts that compare exactly.
 * `matches_any` works out the URL's origin and host once and hands both to `pattern_matches` for
 * each pattern tried; the two Policy methods rest on it and differ only in what an empty list
 * means. `classify_click` cuts role and name into words and returns at the first rule that hits,
 * so the order of its checks is the precedence.
 */
#include "core/mcp/policy.h"

#include <algorithm>
#include <array>

#include "core/base/text.h"
#include "core/base/url.h"

namespace tavelin::mcp {

namespace {

using types::ApprovalKind;

// Drops the parser's error, so callers see malformed text simply as no URL.
std::optional<base::Url> parse_trimmed(std::string_view url)
{
    auto parsed = base::parse_url(base::trim_white_space(url));
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

bool host_matches(std::string_view host, std::string_view pattern)
{
    if (host == pattern)
        return true;
    // The length test must come first, or the index could wrap below zero. With "example.com"
    // (11), "a.example.com" (13) looks at index 1, the dot, and matches; "badexample.com" (14)
    // looks at index 2, a "d", and does not.
    return host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.';
}

bool pattern_matches(std::string_view raw_pattern, std::string_view url_origin,
                     const std::optional<std::string>& url_host)
{
    std::string pattern = base::ascii_lowercase(base::trim_white_space(raw_pattern));
    if (pattern.find("://") != std::string::npos)
        return origin_of(pattern) == url_origin;
    std::string_view host_pattern = pattern;
    if (host_pattern.starts_with("*."))
        host_pattern.remove_prefix(2);
    // An empty pattern would match every host written with a trailing dot
    // ("example.com."), so a blank allowlist entry would open every site.
    if (host_pattern.empty() || !url_host)
        return false;
    return host_matches(*url_host, host_pattern);
}

std::vector<std::string> words_of(std::string_view role, std::string_view name)
{
    // The space keeps the last word of the role from fusing with the first of the name.
    std::string text = base::ascii_lowercase(std::string(role) + " " + std::string(name));
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : base::decode_utf8(text)) {
        if (base::is_alphanumeric(c)) {
            base::append_utf8(word, c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is cleared before the next word
            // grows in it.
            word.clear();
        }
    }
    // The last word has no separator after it to push it.
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

bool has_word(const std::vector<std::string>& words, std::string_view wanted)
{
    return std::find(words.begin(), words.end(), wanted) != words.end();
}

bool has_pair(const std::vector<std::string>& words, std::string_view first, std::string_view second)
{
    // Starting at 1 keeps `i - 1` valid and skips lists of fewer than two words.
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i - 1] == first && words[i] == second)
            return true;
    return false;
}

}  // namespace

bool Policy::allows(std::string_view url) const
{
    return allowlist.empty() || matches_any(allowlist, url);
}

bool Policy::auto_approves_login(std::string_view url) const
{
    return matches_any(auto_approve_login, url);
}

bool matches_any(std::span<const std::string> patterns, std::string_view url)
{
    if (patterns.empty())
        return false;
    const std::string url_origin = origin_of(url);
    std::optional<std::string> url_host;
    // Without a host, host patterns fail while origin patterns can still match.
    if (auto parsed = parse_trimmed(url))
        url_host = parsed->host;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return pattern_matches(pattern, url_origin, url_host); });
}

bool is_openable(std::string_view url)
{
    auto parsed = parse_trimmed(url);
    if (!parsed)
        return false;
    if ((parsed->scheme == "http" || parsed->scheme == "https") && parsed->host)
        return true;
    // Comparing the whole serialised URL rules out a query or fragment, as in "about:blank#top".
    return parsed->href() == "about:blank";
}

std::string origin_of(std::string_view url)
{
    auto parsed = parse_trimmed(url);
    if (!parsed)
        return base::ascii_lowercase(base::trim_white_space(url));
    if (!parsed->host)
        return parsed->scheme + ":";
    std::string origin = parsed->scheme + "://" + *parsed->host;
    // Appended piece by piece: g++ 12 takes ":" + a temporary for an overlapping copy (-Wrestrict).
    if (parsed->port) {
        origin += ':';
        origin += std::to_string(*parsed->port);
    }
    return origin;
}

std::optional<ApprovalKind> classify_click(std::string_view role, std::string_view name)
{
    const auto words = words_of(role, name);
    constexpr std::array<std::string_view, 4> purchase_words{"buy", "pay", "purchase", "checkout"};
    for (auto word : purchase_words)
        if (has_word(words, word))
            return ApprovalKind::Purchase;
    if (has_pair(words, "check", "out") || has_pair(words, "place", "order"))
        return ApprovalKind::Purchase;
    if (has_word(words, "send"))
        return ApprovalKind::SendMessage;
    if (has_word(words, "submit"))
        return ApprovalKind::SubmitForm;
    if (has_word(words, "delete"))
        return ApprovalKind::Delete;
    return std::nullopt;
}

}  // namespace tavelin::mcp
