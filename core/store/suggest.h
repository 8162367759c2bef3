#pragma once
// What the user typed into the address field: an address to open or words to
// search for, and the rows of its suggestion pop-up. Store::suggest (store.h)
// gathers the candidates; ranking them is pure and lives here.
//
// Threads: pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/bookmarks.h"
#include "core/store/history.h"

namespace tavelin::store {

// The classification of typed text.
struct Input {
    enum class Kind { Url, Search };

    Kind kind = Kind::Search;
    // For Url the address in the form to load; for Search the query.
    std::string text;

    friend bool operator==(const Input&, const Input&) = default;
};

// Returns nothing for blank text (after trimming Unicode white space), Url
// with the address to load (a scheme added when the text names none) when
// the text reads as an address, and Search otherwise. Text starting with "?"
// is always a search for the rest. Invalid UTF-8 is read as U+FFFD. Never
// fails.
[[nodiscard]] std::optional<Input> classify_input(std::string_view typed);

enum class SuggestionKind { Url, Search, History, Bookmark, RemoteSearch };

// One row of the pop-up.
struct Suggestion {
    SuggestionKind kind = SuggestionKind::Url;
    std::string title;
    std::string url;

    friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// A page that may be listed, scored.
struct Candidate {
    std::string title;
    std::string url;
    SuggestionKind kind = SuggestionKind::History;  // History or Bookmark
    double score = 0;
    int quality = 1;  // history::MatchQuality
};

// The row for what Return would do: open the address, or search for the
// query with the results page from `search_prefix`.
[[nodiscard]] Suggestion first_suggestion(const Input& input, std::string_view search_prefix);

// Both kinds of candidate, scored, in the order their queries gave them.
struct ScoredRows {
    std::vector<Candidate> pages;      // History
    std::vector<Candidate> bookmarks;  // Bookmark
};

// History pages score frecency × quality; bookmarks max(their page's
// frecency, 100) × quality × 1.5, with 100 when the page is not among
// `pages`; bookmarks without a url are left out. `query` is the trimmed text
// lower-cased, `words` its terms.
[[nodiscard]] ScoredRows score_rows(const std::vector<HistoryEntry>& pages, const std::vector<Bookmark>& bookmarks,
                                    std::string_view query, const std::vector<std::string>& words, std::int64_t now);

// The pop-up's rows. One candidate per url: a later page replaces an earlier
// one, a bookmark replaces a candidate only by scoring higher. A candidate of
// the first row's own url is dropped (an address row takes its title when
// not empty). Then `first` and the candidates by score (a total order,
// highest first; equal scores by url bytes), except that the best candidate
// leads a Search row when its address begins with what was typed (quality
// 3). At most max(limit, 1) rows.
[[nodiscard]] std::vector<Suggestion> rank_suggestions(Suggestion first, ScoredRows rows, std::uint32_t limit);

}  // namespace tavelin::store
