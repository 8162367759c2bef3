/*
 * Decides whether typed text is an address or a search, and ranks history pages and bookmarks to
 * show with it. Store::suggest runs the whole path: classify_input gives the kind,
 * first_suggestion turns it into the row for Return, score_rows weighs what the two queries found
 * for the typed words, and rank_suggestions merges both lists by url and places the first row
 * among them. Only Store::suggest reads the database; the other functions work on their arguments
 * alone.
 */
#include "core/store/suggest.h"

#include <algorithm>
#include <compare>
#include <unordered_map>

#include "core/base/text.h"
#include "core/base/url.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace tavelin::store {

namespace {

// Bookmarks beyond the newest this many are never ranked.
constexpr std::uint32_t max_bookmark_candidates = 200;

Input url(std::string text)
{
    return Input{Input::Kind::Url, std::move(text)};
}
Input search(std::string_view text)
{
    return Input{Input::Kind::Search, std::string(text)};
}

bool holds_white_space(std::string_view text)
{
    // Decoded first, because white space outside ASCII takes several bytes in UTF-8.
    const std::u32string code_points = base::decode_utf8(text);
    return std::any_of(code_points.begin(), code_points.end(), base::is_white_space);
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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

bool is_ipv6(std::string_view host)
{
    return host.starts_with('[');
}

// A serialised host of digits and dots only is an IPv4 address: the parser
// turns every domain that ends in a number into one, or refuses it.
bool is_ipv4(std::string_view host)
{
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The host as typed: up to the first "/", "?" or "#", without a port.
std::string_view typed_host(std::string_view text)
{
    std::string_view host = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    return host;
}

bool is_dotted_quad(std::string_view host)
{
    return std::count(host.begin(), host.end(), '.') == 3;
}

std::optional<Input> classify_with_scheme(std::string_view text)
{
    // Returning nothing means undecided, not blank: "localhost:8080" has a colon but no scheme
    // known here, so classify_bare gets to read it as host and port.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = base::ascii_lowercase(text.substr(0, colon));
    if (scheme == "http" || scheme == "https" || scheme == "file") {
        auto parsed = base::parse_url(text);
        // The parser also accepts "http:example.com"; without the "//" as typed, the text is
        // searched for.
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
    // The parser reads short forms as addresses too: "3.14" becomes 3.0.0.14. So the dots are
    // counted in what was typed, not in the parsed host, and such numbers are searched for.
    if (is_ipv4(host))
        return is_dotted_quad(typed_host(text)) ? url(parsed->href()) : search(text);

    std::string_view domain = host;
    // A closing dot is dropped for the tests below only; the address that is loaded comes from the
    // parser.
    while (domain.ends_with('.'))
        domain.remove_suffix(1);
    // These names have no top-level domain to pass the next test, and they keep http, while other
    // names get https.
    if (domain == "localhost" || domain.ends_with(".localhost") || domain.ends_with(".local"))
        return url(parsed->href());
    const std::size_t last_dot = domain.rfind('.');
    if (last_dot != std::string_view::npos && looks_like_top_level_domain(domain.substr(last_dot + 1))) {
        // Parsed again rather than having its scheme replaced, because the parser drops a scheme's
        // default port: as http, "example.com:80" loses the port that https needs to keep.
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

Suggestion first_suggestion(const Input& input, std::string_view search_prefix)
{
    if (input.kind == Input::Kind::Url)
        return {SuggestionKind::Url, input.text, input.text};
    return {SuggestionKind::Search, input.text, settings::search_url_with(search_prefix, input.text)};
}

ScoredRows score_rows(const std::vector<HistoryEntry>& pages, const std::vector<Bookmark>& bookmarks,
                      std::string_view query, const std::vector<std::string>& words, std::int64_t now)
{
    constexpr double bookmark_floor = 100.0;
    constexpr double bookmark_weight = 1.5;
    ScoredRows out;
    out.pages.reserve(pages.size());
    // The keys are views into the urls of pages, which outlives this map.
    std::unordered_map<std::string_view, double> frecencies;
    const history::MatchQuality match_quality(query, words);
    for (const HistoryEntry& page : pages) {
        const int quality = match_quality(page.url, page.title);
        const double f = history::frecency(page.visit_count, page.typed_count, page.last_visit, now);
        frecencies[page.url] = f;
        out.pages.push_back({page.title, page.url, SuggestionKind::History, f * quality, quality});
    }
    for (const Bookmark& bookmark : bookmarks) {
        if (!bookmark.url)
            continue;
        const int quality = match_quality(*bookmark.url, bookmark.title);
        auto f = frecencies.find(*bookmark.url);
        // A bookmark whose page has frecency 250 and quality 2 scores 250 * 2 * 1.5 = 750, above
        // the page's own 500; one with frecency 40 is lifted to 100 and scores 300.
        const double base = f != frecencies.end() ? std::max(f->second, bookmark_floor) : bookmark_floor;
        out.bookmarks.push_back(
            {bookmark.title, *bookmark.url, SuggestionKind::Bookmark, base * quality * bookmark_weight, quality});
    }
    return out;
}

namespace {

std::vector<Candidate> merge(ScoredRows rows)
{
    std::vector<Candidate> out;
    out.reserve(rows.pages.size() + rows.bookmarks.size());
    std::unordered_map<std::string, std::size_t> by_url;
    auto put = [&](Candidate& candidate, bool only_if_higher) {
        // out.size() is the index the candidate gets if its url is new. The map copies the url
        // before the candidate is moved from.
        auto [found, added] = by_url.try_emplace(candidate.url, out.size());
        if (added)
            out.push_back(std::move(candidate));
        else if (!only_if_higher || std::strong_order(out[found->second].score, candidate.score) < 0)
            out[found->second] = std::move(candidate);
    };
    for (Candidate& page : rows.pages)
        put(page, false);
    for (Candidate& bookmark : rows.bookmarks)
        put(bookmark, true);
    return out;
}

}  // namespace

std::vector<Suggestion> rank_suggestions(Suggestion first, ScoredRows rows, std::uint32_t limit)
{
    std::vector<Candidate> candidates = merge(std::move(rows));
    auto same =
        std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.url == first.url; });
    // This also drops a visited results page when it is the very address of the Search row.
    if (same != candidates.end()) {
        if (first.kind == SuggestionKind::Url && !same->title.empty())
            first.title = same->title;
        candidates.erase(same);
    }
    // No two candidates share a URL, so this order is total and only the
    // first that can be shown need sorting.
    const std::size_t most = std::max<std::uint32_t>(limit, 1);
    // A limit of 0 counts as 1, so there is room for one row even then.
    const auto shown = candidates.begin() + static_cast<std::ptrdiff_t>(std::min(most, candidates.size()));
    std::partial_sort(candidates.begin(), shown, candidates.end(), [](const Candidate& a, const Candidate& b) {
        // strong_order orders every pair of doubles, which keeps the comparison valid for
        // partial_sort.
        if (auto order = std::strong_order(a.score, b.score); order != 0)
            return order > 0;
        return a.url < b.url;
    });
    std::vector<Suggestion> out;
    out.reserve(std::min(most, candidates.size() + 1) + 1);
    auto row = [](Candidate& c) { return Suggestion{c.kind, std::move(c.title), std::move(c.url)}; };
    std::size_t next = 0;
    if (first.kind == SuggestionKind::Search && !candidates.empty() && candidates.front().quality == 3)
        out.push_back(row(candidates[next++]));
    out.push_back(std::move(first));
    for (; next < candidates.size() && out.size() < most; ++next)
        out.push_back(row(candidates[next]));
    // Needed when the limit is 1 and a candidate leads: out then holds two rows, and the Search
    // row is cut.
    if (out.size() > most)
        out.resize(most);
    return out;
}

Result<std::vector<Suggestion>> Store::suggest(std::string_view input, std::uint32_t limit)
{
    const std::string_view text = base::trim_white_space(input);
    const std::optional<Input> classified = classify_input(text);
    if (!classified)
        return std::vector<Suggestion>{};
    Suggestion first = first_suggestion(*classified, TRY(search_engine()));
    const std::vector<std::string> words = history::terms(text);
    std::vector<HistoryEntry> pages;
    std::vector<Bookmark> marks;
    {
        // The lock covers both queries and ends with this block.
        auto held = lock();
        pages = TRY(suggest_pages(held, words));
        marks = TRY(bookmarks::search(held.connection(), words, max_bookmark_candidates));
    }
    // Scoring runs without the lock.
    ScoredRows rows = score_rows(pages, marks, base::lowercase(text), words, now_ms());
    return rank_suggestions(std::move(first), std::move(rows), limit);
}

}  // namespace tavelin::store
