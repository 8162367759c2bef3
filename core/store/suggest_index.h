#pragma once
// The address field's own index beside the history tables: each page's row
// in order of its latest visit (suggest_recency) and a trigram index over
// the pages' address and title (suggest_trigrams, FTS5, with its vocabulary
// suggest_trigram_terms) that triggers keep in step with urls. With them the
// suggestions' history query finds its rows without reading every page: the
// newest pages first, stopping at the candidate limit, or the trigram index
// (its vocabulary for terms shorter than three letters) when that finishes
// first. The answer is that of history::history_candidates(terms, false),
// row for row.
//
// Neither is an index on urls, so the plain queries' plans stay as they were.
// So that a visit writes nothing here, the index keeps marks of the last
// visit and page it has taken in (ids only grow): pages of later visits, and
// later pages, count as moved, and the triggers note only other changes in
// suggest_moved. Pages of a file that gained the index at open, and new ones
// once taken in, wait in suggest_fill for the trigram index; fill_step takes
// all of them in later, many at a time. The query reads waiting and moved
// pages directly, so it answers the same meanwhile. Any program that writes
// urls keeps the index right, since the triggers live in the file. The
// query's word filter is suggest_match, a function that ensure() adds to the
// connection.
//
// Threads: every function takes the connection and runs under the store's
// lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/error.h"
#include "core/store/history.h"

namespace tavelin::store::suggest_index {

enum class State {
    absent,   // not in the file (it could not be made): the plain query serves
    filling,  // pages wait for the trigram index, or moves for the recency order
    ready,
};

// What a page id from the index costs against a page the recency walk
// reads, and what placing one of its ids in the recency order costs (an
// index step, and its row's read if it is taken).
inline constexpr double index_row_cost = 5.0;
inline constexpr double place_row_cost = 2.0;
// Pages the walk reads for each step of the index while neither side has
// shown that it has far less to do than the other. More than an id costs:
// the walk fills the answer as it goes, and the index's ids are only
// candidates still to place.
inline constexpr double index_pace = 12.0;
// A term of two characters beside a longer one narrows the index's pages to
// those with a trigram it begins while those trigrams occur fewer times than
// this; more, and asking for them costs more than it saves. Counting them
// costs, for each instance, about half a page walked.
inline constexpr int pair_instances = 16'000;
inline constexpr double pair_instance_cost = 0.5;
// Pages one fill_step indexes, and of each kind of move it catches up with.
inline constexpr int fill_rows = 500;
inline constexpr int moved_rows = 2000;

// Makes the index when any part of it is missing or not as this build makes
// it (all of it anew, empty: every page waits for fill_step), and says what
// state it is in.
[[nodiscard]] Result<State> ensure(sqlite::Connection& db);

// What waited when a round of taking in began: the last note, visit and
// page. A round takes in that much and no more, so that writes coming in
// meanwhile wait for the next round, many at a time, instead of each
// costing a step of its own.
struct Round {
    std::int64_t note = 0;
    std::int64_t visit = 0;
    std::int64_t page = 0;
};
[[nodiscard]] Result<Round> round_start(sqlite::Connection& db);

// In one transaction, moves the next pages of the round (up to moved_rows
// each of notes, visits and new pages) in the recency order, or else
// indexes the next fill_rows pages of those waiting for the trigram index.
// Returns the index's state once the round is done (filling when writes
// came in since it began), nothing while more of it waits.
[[nodiscard]] Result<std::optional<State>> fill_step(sqlite::Connection& db, const Round& round);

// For a transaction that writes many pages and visits (an import): from
// bulk_begin the triggers that note new and moved pages are set aside;
// bulk_end puts them back, indexes the pages the bulk added in one statement
// and remakes the recency order whole, which costs less than noting each
// visit and leaves none of them waiting once the transaction ends. Nothing
// when the index is absent. Call both in the same transaction.
struct Bulk {
    std::int64_t first;  // the first page id of the bulk's (and of those above the mark before it)
};
[[nodiscard]] Result<std::optional<Bulk>> bulk_begin(sqlite::Connection& db);
[[nodiscard]] Result<void> bulk_end(sqlite::Connection& db, Bulk bulk);

// Deletes every visit and page (clear_history). With the index there, the
// pages are first marked waiting, so that the triggers skip them one by one,
// and the trigram index is emptied whole afterwards.
[[nodiscard]] Result<void> clear_history(sqlite::Connection& db);

// history::history_candidates(db, terms, false) through the index, on a
// connection ensure() has been called on. `terms` is not empty.
[[nodiscard]] Result<std::vector<HistoryEntry>> candidates(sqlite::Connection& db, State state,
                                                           const std::vector<std::string>& terms);

// The trigram query for the terms of at least three characters ("" when
// there is none): for each, the trigrams that tile it (one at every third
// character, and its last three), all of them required. A phrase would make
// FTS5 read every trigram's positions too; a page that holds the trigrams
// but not the term costs only its check, as every id the index gives is
// checked as the walk checks a page. A term that is not UTF-8 stays a phrase.
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace tavelin::store::suggest_index
