#pragma once
// The address field's own index beside the history tables: the pages in
// order of their latest visit (suggest_recency) and a trigram index
// over their address and title (suggest_trigrams, FTS5) that triggers keep in
// step with urls. With them the suggestions' history query finds its rows
// without reading every page: the newest pages first, stopping at the
// candidate limit, and the trigram index when few recent pages match. The
// answer is that of history::history_candidates(terms, false), row for row.
//
// Neither is an index on urls, so the plain queries' plans stay as they were.
// A file without these objects gains them at open; the trigram index of the
// pages already there is filled afterwards in small steps (fill_step), and
// until it is full the query walks the recency order alone, which answers
// the same but reads more. Any program that writes urls keeps the index
// right, since the triggers live in the file.
//
// Threads: every function takes the connection and runs under the store's
// lock.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/error.h"
#include "core/store/history.h"

namespace tavelin::store::suggest_index {

enum class State {
    absent,   // not in the file (it could not be made): the plain query serves
    filling,  // the trigram index still lacks pages that were there before it
    ready,
};

// Pages the recency walk reads before it may turn to the trigram index, and
// what a page the trigram index finds costs against one the walk reads.
inline constexpr int recency_budget = 2000;
inline constexpr double trigram_row_cost = 3.0;
// Pages one fill_step indexes.
inline constexpr int fill_rows = 500;

// Makes whatever of the index is missing (all of it anew when any part is
// missing) and says what state it is in.
[[nodiscard]] Result<State> ensure(sqlite::Connection& db);

// Indexes the next fill_rows pages of those waiting, in one transaction.
// Returns true once none waits.
[[nodiscard]] Result<bool> fill_step(sqlite::Connection& db);

// Deletes every visit and page (clear_history). With the index there, the
// pages are first marked waiting, so that the triggers skip them one by one,
// and the trigram index is emptied whole afterwards.
[[nodiscard]] Result<void> clear_history(sqlite::Connection& db);

// history::history_candidates(db, terms, false) through the index. `terms`
// is not empty.
[[nodiscard]] Result<std::vector<HistoryEntry>> candidates(sqlite::Connection& db, State state,
                                                           const std::vector<std::string>& terms);

// The trigram query for the terms of at least three characters ("" when
// there is none): each as a quoted phrase, all of them required.
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace tavelin::store::suggest_index
