#pragma once
// History: page loads as visits, and per page the aggregates of the user's own
// visits (agent visits only move `last_any_visit`). The Store methods are in
// store.h; these are the pieces the suggestions and the import reuse.
//
// Threads: the functions that take a sqlite::Connection run under the store's
// lock (Store::lock()); the others are pure and run anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/error.h"

namespace tavelin::store {

enum class Transition { Typed, Link, Reload, Agent };

// "typed", "link", "reload", "agent"; any other stored text reads as Link.
const char* transition_text(Transition transition);
Transition transition_from_text(std::string_view text);

// A page load to record.
struct Visit {
    std::string url;
    std::string title;
    Transition transition = Transition::Link;
    std::optional<std::string> agent_session;  // the agent session owning the tab
    std::int64_t visited_at = 0;               // Unix milliseconds
};

// One page, as its `urls` row holds it.
struct HistoryEntry {
    std::string url;
    std::string title;
    std::int64_t visit_count = 0;
    std::int64_t typed_count = 0;
    std::int64_t last_visit = 0;
    std::int64_t last_any_visit = 0;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// One visit joined with its page's current title.
struct HistoryVisit {
    std::int64_t id = 0;
    std::string url;
    std::string title;
    std::int64_t visited_at = 0;
    Transition transition = Transition::Link;
    std::optional<std::string> agent_session;
    bool agent = false;

    friend bool operator==(const HistoryVisit&, const HistoryVisit&) = default;
};

// The (visited_at, id) of the last visit of the previous page.
struct HistoryCursor {
    std::int64_t visited_at = 0;
    std::int64_t id = 0;
};

namespace history {

// Candidates beyond the most recently visited this many are never ranked.
inline constexpr int max_candidates = 1000;

enum class TitleRule {
    replace,     // a non-empty new title replaces the stored one (recorded visits)
    fill_empty,  // only an empty stored title is filled (imports)
};

// Inserts the page or applies the title rule to the existing row; returns its id.
// The caller adds a visit in the same transaction: no page outlasts it without one.
[[nodiscard]] Result<std::int64_t> upsert_url(sqlite::Connection& db, std::string_view url, std::string_view title,
                                              TitleRule rule);
// Inserts a visit of the page `url_id` and updates its aggregates; returns the
// visit's id. A visit with a Transition::Agent or an agent session is an agent visit.
[[nodiscard]] Result<std::int64_t> insert_visit(sqlite::Connection& db, std::int64_t url_id, std::int64_t visited_at,
                                                Transition transition, const std::optional<std::string>& agent_session);
// Recomputes the page's aggregates from its visits; deletes the page when none is left.
[[nodiscard]] Result<void> refresh_url(sqlite::Connection& db, std::int64_t url_id);
// The most recently visited pages; without include_agent only those the user visited.
[[nodiscard]] Result<std::vector<HistoryEntry>> recent_entries(sqlite::Connection& db, std::uint32_t limit,
                                                               bool include_agent);
// Up to max_candidates pages holding every term in their URL or title (ASCII
// letters fold, others not), the most recently visited first.
[[nodiscard]] Result<std::vector<HistoryEntry>> history_candidates(sqlite::Connection& db,
                                                                   const std::vector<std::string>& terms,
                                                                   bool include_agent);
// One row of "url, title, visit_count, typed_count, last_visit, last_any_visit".
HistoryEntry entry(const sqlite::Statement& row);

// The words of `text` (split at Unicode white space), lower-cased.
std::vector<std::string> terms(std::string_view text);
// (ln(visits + 2 × typed + 1) + 1) × the recency weight of `last_visit` at `now`.
double frecency(std::int64_t visit_count, std::int64_t typed_count, std::int64_t last_visit, std::int64_t now);
// How well a page matches one input: 3 when the stripped URL begins with the
// stripped input, 2 when the first term begins a word of the stripped URL or
// of the title, else 1. What depends on the input alone is worked out once,
// as every candidate of a keystroke is scored against it.
class MatchQuality {
public:
    // `input` is trimmed and lower-cased by the caller.
    MatchQuality(std::string_view input, const std::vector<std::string>& terms);
    int operator()(std::string_view url, std::string_view title) const;

private:
    std::optional<std::string> stripped_input_;  // none for an empty input
    std::optional<std::string> first_term_;      // none when no word can begin with it
    std::u32string first_code_points_;
};
// Lower-cased, without the scheme and "://", without a leading "www.".
std::string strip_url(std::string_view text);

}  // namespace history
}  // namespace tavelin::store
