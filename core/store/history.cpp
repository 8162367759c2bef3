/*
 * Keeps the browsing history in two tables, visits and urls, where a urls row carries counts and
 * times derived from its visits. Recording a visit upserts the page and adds to those aggregates;
 * deleting visits recomputes them and drops a page left with none. Searching takes candidates from
 * SQL by recency, then scores them in memory by frecency times match quality. The functions in
 * history:: that take a connection rely on the caller for the lock, and the Store methods take the
 * lock or a write around them.
 */
#include "core/store/history.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <type_traits>

#include "core/base/text.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"
#include "core/store/suggest_index.h"

namespace tavelin::store {

namespace {

constexpr std::string_view entry_columns = "url, title, visit_count, typed_count, last_visit, last_any_visit";

// The update runs even when the title stays as it is, because RETURNING gives no row for a
// conflict that does nothing, and the caller needs the id.
constexpr std::string_view upsert_replace_sql =
    "INSERT INTO urls (url, title) VALUES (?1, ?2) ON CONFLICT(url) DO UPDATE SET "
    "title = CASE WHEN excluded.title <> '' THEN excluded.title ELSE urls.title END RETURNING id";
constexpr std::string_view upsert_fill_sql =
    "INSERT INTO urls (url, title) VALUES (?1, ?2) ON CONFLICT(url) DO UPDATE SET "
    "title = CASE WHEN urls.title = '' THEN excluded.title ELSE urls.title END RETURNING id";
constexpr std::string_view insert_visit_sql =
    "INSERT INTO visits (url_id, visited_at, transition, agent_session, agent) VALUES (?1, ?2, ?3, ?4, ?5)";
// Adds one visit without rereading the others. MAX keeps a visit recorded late, with an older
// time, from moving either time back. The rules must agree with refresh_url_sql, which works out
// the same four columns from scratch.
constexpr std::string_view update_url_sql =
    "UPDATE urls SET visit_count = visit_count + ?2, typed_count = typed_count + ?3, "
    "last_visit = CASE WHEN ?4 THEN MAX(last_visit, ?5) ELSE last_visit END, "
    "last_any_visit = MAX(last_any_visit, ?5) WHERE id = ?1";
// MAX over no rows is NULL, so COALESCE turns a page without such visits into 0, the value the
// queries read as not visited by the user. Reloads are left out of visit_count but still count for
// last_visit.
constexpr std::string_view refresh_url_sql =
    "UPDATE urls SET "
    "visit_count = (SELECT COUNT(*) FROM visits WHERE url_id = ?1 AND agent = 0 AND transition <> 'reload'), "
    "typed_count = (SELECT COUNT(*) FROM visits WHERE url_id = ?1 AND agent = 0 AND transition = 'typed'), "
    "last_visit = COALESCE((SELECT MAX(visited_at) FROM visits WHERE url_id = ?1 AND agent = 0), 0), "
    "last_any_visit = COALESCE((SELECT MAX(visited_at) FROM visits WHERE url_id = ?1), 0) WHERE id = ?1";
constexpr std::string_view delete_empty_url_sql =
    "DELETE FROM urls WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM visits WHERE url_id = ?1)";
// Pages by key rather than by offset, with the id breaking ties between equal times. After the
// cursor (200, 5) come the visits at 200 with an id below 5, then the earlier ones, so a time
// shared across two pages neither skips nor repeats a visit.
constexpr std::string_view recent_visits_sql =
    "SELECT v.id, u.url, u.title, v.visited_at, v.transition, v.agent_session, v.agent "
    "FROM visits v JOIN urls u ON u.id = v.url_id "
    "WHERE (v.visited_at < ?1 OR (v.visited_at = ?1 AND v.id < ?2)) "
    "AND (?3 OR v.agent = 0) "
    "ORDER BY v.visited_at DESC, v.id DESC LIMIT ?4";
constexpr std::string_view recent_entries_sql =
    "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit FROM urls WHERE ?1 OR last_visit > 0\n"
    "ORDER BY last_any_visit DESC LIMIT ?2";

bool is_word_character(char32_t c)
{
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return base::is_alphanumeric(c);
}

// True when a word of `text` (a maximal run of letters and digits) begins
// with `term`, each a sequence of characters (bytes of ASCII, or code
// points). Runs through the text once, building no list of words: this runs
// for every candidate on every keystroke.
template <typename Characters>
bool begins_a_word_of(const Characters& text, const Characters& term)
{
    using Unsigned = std::make_unsigned_t<typename Characters::value_type>;
    // True while the previous character belongs to a word, so the term is tried only where a word
    // starts: in "v12" the term "12" is not compared at the "1".
    bool inside = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool word = is_word_character(static_cast<Unsigned>(text[i]));
        if (word && !inside && text.compare(i, term.size(), term) == 0)
            return true;
        inside = word;
    }
    return false;
}

// begins_a_word_of for a term of word characters alone (`code_points` its
// code points): ASCII text is searched as it is, any other decoded.
bool begins_a_word(std::string_view text, std::string_view term, const std::u32string& code_points)
{
    // A term with other letters has bytes of 0x80 and above, which ASCII text can't contain, so
    // comparing bytes is enough here.
    if (base::is_ascii(text))
        return begins_a_word_of(text, term);
    return begins_a_word_of(base::decode_utf8(text), code_points);
}

// Steps down with age: under 4, 14, 31 and 90 days in milliseconds the weight is 100, 70, 50 and
// 30, and each limit itself already belongs to the lower step. A time ahead of `now` gives a
// negative age and so 100.
double recency_weight(std::int64_t last_visit, std::int64_t now)
{
    if (last_visit < 1)
        return 10;
    // Wrapping is impossible for stored times; saturate rather than overflow.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, last_visit, &age))
        age = now < last_visit ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (age < 345'600'000)
        return 100;
    if (age < 1'209'600'000)
        return 70;
    if (age < 2'678'400'000)
        return 50;
    if (age < 7'776'000'000)
        return 30;
    return 10;
}

}  // namespace

const char* transition_text(Transition transition)
{
    switch (transition) {
    case Transition::Typed:
        return "typed";
    case Transition::Link:
        return "link";
    case Transition::Reload:
        return "reload";
    case Transition::Agent:
        return "agent";
    }
    return "link";
}

Transition transition_from_text(std::string_view text)
{
    if (text == "typed")
        return Transition::Typed;
    if (text == "reload")
        return Transition::Reload;
    if (text == "agent")
        return Transition::Agent;
    return Transition::Link;
}

namespace history {

Result<std::int64_t> upsert_url(sqlite::Connection& db, std::string_view url, std::string_view title, TitleRule rule)
{
    auto upsert = TRY(db.cached(rule == TitleRule::replace ? upsert_replace_sql : upsert_fill_sql));
    TRY(upsert->bind(1, url));
    TRY(upsert->bind(2, title));
    TRY(upsert->step());
    return upsert->column_int64(0);
}

Result<std::int64_t> insert_visit(sqlite::Connection& db, std::int64_t url_id, std::int64_t visited_at,
                                  Transition transition, const std::optional<std::string>& agent_session)
{
    // A typed visit in an agent's tab is stored as "typed" but flagged as an agent's, and the flag
    // keeps it out of the user's counts.
    const bool agent = transition == Transition::Agent || agent_session.has_value();
    std::int64_t visit_id = 0;
    {
        auto insert = TRY(db.cached(insert_visit_sql));
        TRY(insert->bind(1, url_id));
        TRY(insert->bind(2, visited_at));
        TRY(insert->bind(3, transition_text(transition)));
        TRY(insert->bind(4, agent_session));
        TRY(insert->bind(5, agent));
        TRY(insert->run());
        visit_id = db.last_insert_rowid();
    }
    auto update = TRY(db.cached(update_url_sql));
    TRY(update->bind(1, url_id));
    // The conditions bind as 0 or 1 and are added to the counts. A reload by the user gives 0, 0
    // and 1: both counts stay, last_visit moves.
    TRY(update->bind(2, !agent && transition != Transition::Reload));
    TRY(update->bind(3, !agent && transition == Transition::Typed));
    TRY(update->bind(4, !agent));
    TRY(update->bind(5, visited_at));
    TRY(update->run());
    return visit_id;
}

Result<void> refresh_url(sqlite::Connection& db, std::int64_t url_id)
{
    {
        auto refresh = TRY(db.cached(refresh_url_sql));
        TRY(refresh->bind(1, url_id));
        TRY(refresh->run());
    }
    auto remove = TRY(db.cached(delete_empty_url_sql));
    TRY(remove->bind(1, url_id));
    TRY(remove->run());
    return {};
}

// Reads by position: any SELECT passed here must list the columns in the order of entry_columns.
HistoryEntry entry(const sqlite::Statement& row)
{
    return HistoryEntry{
        .url = row.column_text(0),
        .title = row.column_text(1),
        .visit_count = row.column_int64(2),
        .typed_count = row.column_int64(3),
        .last_visit = row.column_int64(4),
        .last_any_visit = row.column_int64(5),
    };
}

Result<std::vector<HistoryEntry>> recent_entries(sqlite::Connection& db, std::uint32_t limit, bool include_agent)
{
    auto query = TRY(db.cached(recent_entries_sql));
    TRY(query->bind(1, include_agent));
    TRY(query->bind(2, limit));
    std::vector<HistoryEntry> out;
    while (TRY(query->step()))
        out.push_back(entry(*query));
    return out;
}

Result<std::vector<HistoryEntry>> history_candidates(sqlite::Connection& db, const std::vector<std::string>& terms,
                                                     bool include_agent)
{
    std::string sql = "SELECT ";
    sql += entry_columns;
    sql += " FROM urls WHERE (";
    sql += include_agent ? "1" : "0";
    sql += " OR last_visit > 0)";
    append_term_clauses(sql, terms.size());
    sql += " ORDER BY last_any_visit DESC LIMIT ";
    sql += std::to_string(max_candidates);

    auto query = TRY(db.prepare(sql));
    TRY(bind_terms(query, terms));
    std::vector<HistoryEntry> out;
    while (TRY(query.step()))
        out.push_back(entry(query));
    return out;
}

std::vector<std::string> terms(std::string_view text)
{
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        // Skips the empty pieces between adjacent spaces. The word is lower-cased whole because
        // some letters depend on their neighbours: a capital sigma at the end of a word becomes ς,
        // elsewhere σ.
        if (!piece.empty())
            out.push_back(base::lowercase(piece));
        piece.clear();
    };
    for (char32_t c : base::decode_utf8(text)) {
        if (base::is_white_space(c))
            flush();
        else
            base::append_utf8(piece, c);
    }
    flush();
    return out;
}

double frecency(std::int64_t visit_count, std::int64_t typed_count, std::int64_t last_visit, std::int64_t now)
{
    // The 1 keeps the logarithm at 0 for a page with no counts. With 3 visits, 1 of them typed,
    // the sum is 3 + 2 + 1 = 6, and at weight 100 the result is (ln 6 + 1) × 100, about 279.
    const auto sum = static_cast<double>(visit_count + 2 * typed_count + 1);
    return (std::log(sum) + 1) * recency_weight(last_visit, now);
}

std::string strip_url(std::string_view text)
{
    std::string lower = base::lowercase(text);
    std::size_t start = 0;
    if (auto scheme_end = lower.find("://"); scheme_end != std::string::npos)
        start = scheme_end + 3;
    if (std::string_view(lower).substr(start).starts_with("www."))
        start += 4;
    lower.erase(0, start);
    return lower;
}

MatchQuality::MatchQuality(std::string_view input, const std::vector<std::string>& terms)
{
    if (!input.empty())
        stripped_input_ = strip_url(input);
    if (terms.empty())
        return;
    first_code_points_ = base::decode_utf8(terms.front());
    // A word holds letters and digits alone, so no word begins with any other term.
    if (std::all_of(first_code_points_.begin(), first_code_points_.end(), is_word_character))
        first_term_ = terms.front();
}

// The title is lower-cased here because the term already is; it is looked at only when the URL
// gives no match. For "guide", the title "Rust Guide" gives 2; for "uide" it gives 1.
int MatchQuality::operator()(std::string_view url, std::string_view title) const
{
    const std::string stripped_url = strip_url(url);
    if (stripped_input_ && std::string_view(stripped_url).starts_with(*stripped_input_))
        return 3;
    if (first_term_ && (begins_a_word(stripped_url, *first_term_, first_code_points_) ||
                        begins_a_word(base::lowercase(title), *first_term_, first_code_points_)))
        return 2;
    return 1;
}

}  // namespace history

// Store methods

Result<std::int64_t> Store::record_visit(const Visit& visit)
{
    if (base::trim_white_space(visit.url).empty())
        return tl::unexpected(Error::invalid_input("visit url is empty"));
    // Page and visit go into one write: a page kept without its visit would break the rule that
    // every page has one.
    const std::int64_t visit_id = TRY(write([&](sqlite::Connection& db) -> Result<std::int64_t> {
        const std::int64_t url_id = TRY(history::upsert_url(db, visit.url, visit.title, history::TitleRule::replace));
        return history::insert_visit(db, url_id, visit.visited_at, visit.transition, visit.agent_session);
    }));
    index_new_pages();
    return visit_id;
}

// Sets the title even to an empty one, unlike the upserts. A URL not in the history changes no row
// and still succeeds.
Result<void> Store::update_title(std::string_view url, std::string_view title)
{
    {
        // Held for this block only, so the lock is given back before index_new_pages() runs.
        auto held = lock();
        auto update = TRY(held.connection().prepare("UPDATE urls SET title = ?2 WHERE url = ?1"));
        TRY(update.bind(1, url));
        TRY(update.bind(2, title));
        TRY(update.run());
    }
    index_new_pages();
    return {};
}

Result<std::vector<HistoryVisit>> Store::recent_visits(std::optional<HistoryCursor> before, std::uint32_t limit,
                                                       bool include_agent)
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // Without a cursor, start from the largest time and id, which lets one query serve the first
    // page and the later ones.
    const HistoryCursor cursor = before.value_or(HistoryCursor{largest, largest});
    auto held = lock();
    auto query = TRY(held.connection().cached(recent_visits_sql));
    TRY(query->bind(1, cursor.visited_at));
    TRY(query->bind(2, cursor.id));
    TRY(query->bind(3, include_agent));
    TRY(query->bind(4, limit));
    std::vector<HistoryVisit> out;
    while (TRY(query->step())) {
        out.push_back(HistoryVisit{
            .id = query->column_int64(0),
            .url = query->column_text(1),
            .title = query->column_text(2),
            .visited_at = query->column_int64(3),
            .transition = transition_from_text(query->column_text(4)),
            .agent_session = query->column_optional_text(5),
            .agent = query->column_int64(6) != 0,
        });
    }
    return out;
}

// Without terms nothing can be scored, so the newest pages come back as they are. Otherwise up to
// max_candidates matches are fetched under the lock and then ranked, and `limit` cuts the ranked
// list.
Result<std::vector<HistoryEntry>> Store::search_history(std::string_view text, std::uint32_t limit, bool include_agent)
{
    const std::vector<std::string> words = history::terms(text);
    if (words.empty()) {
        auto held = lock();
        return history::recent_entries(held.connection(), limit, include_agent);
    }
    std::vector<HistoryEntry> candidates;
    {
        auto held = lock();
        candidates = TRY(history::history_candidates(held.connection(), words, include_agent));
    }
    // Scoring and sorting run without the lock.
    const std::int64_t now = now_ms();
    const history::MatchQuality quality(base::lowercase(base::trim_white_space(text)), words);
    struct Scored {
        double score;
        std::size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const double frecency = history::frecency(c.visit_count, c.typed_count, c.last_visit, now);
        scored.push_back({frecency * quality(c.url, c.title), i});
    }
    // Highest score first, then the latest visit of any kind; entries equal in both keep the order
    // the query gave them, hence the stable sort. strong_order gives doubles a total order, which
    // the sort requires.
    std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
        if (auto order = std::strong_order(a.score, b.score); order != 0)
            return order > 0;
        return candidates[a.index].last_any_visit > candidates[b.index].last_any_visit;
    });
    std::vector<HistoryEntry> out;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i)
        out.push_back(std::move(candidates[scored[i].index]));
    return out;
}

Result<bool> Store::delete_visit(std::int64_t id)
{
    const bool existed = TRY(write([&](sqlite::Connection& db) -> Result<bool> {
        std::optional<std::int64_t> url_id;
        {
            // RETURNING hands over the page id that vanishes with the row; refresh_url needs it to
            // bring the aggregates up to date.
            auto remove = TRY(db.prepare("DELETE FROM visits WHERE id = ?1 RETURNING url_id"));
            TRY(remove.bind(1, id));
            if (TRY(remove.step()))
                url_id = remove.column_int64(0);
            TRY(remove.run());
        }
        if (!url_id)
            return false;
        TRY(history::refresh_url(db, *url_id));
        return true;
    }));
    index_new_pages();
    return existed;
}

Result<bool> Store::delete_history_url(std::string_view url)
{
    auto held = lock();
    auto& db = held.connection();
    // The page's visits go with it through the foreign key's cascade. changes() counts only the
    // rows the statement deletes itself, so it is 1 or 0 here.
    auto remove = TRY(db.prepare("DELETE FROM urls WHERE url = ?1"));
    TRY(remove.bind(1, url));
    TRY(remove.run());
    return db.changes() > 0;
}

Result<std::uint64_t> Store::delete_history_range(std::int64_t from, std::int64_t to)
{
    const std::uint64_t removed = TRY(write([&](sqlite::Connection& db) -> Result<std::uint64_t> {
        std::vector<std::int64_t> pages;
        {
            // The pages are collected first, since after the delete nothing links the removed
            // visits to them. DISTINCT spares a page with several visits repeated refreshes. The
            // range holds `from` and not `to`.
            auto collect =
                TRY(db.prepare("SELECT DISTINCT url_id FROM visits WHERE visited_at >= ?1 AND visited_at < ?2"));
            TRY(collect.bind(1, from));
            TRY(collect.bind(2, to));
            while (TRY(collect.step()))
                pages.push_back(collect.column_int64(0));
        }
        std::uint64_t deleted = 0;
        {
            auto remove = TRY(db.prepare("DELETE FROM visits WHERE visited_at >= ?1 AND visited_at < ?2"));
            TRY(remove.bind(1, from));
            TRY(remove.bind(2, to));
            TRY(remove.run());
            // Read before the refreshes, whose own statements overwrite the count.
            deleted = static_cast<std::uint64_t>(db.changes());
        }
        for (std::int64_t page : pages)
            TRY(history::refresh_url(db, page));
        return deleted;
    }));
    index_new_pages();
    return removed;
}

Result<void> Store::clear_history()
{
    return write([](sqlite::Connection& db) -> Result<void> { return suggest_index::clear_history(db); });
}

}  // namespace tavelin::store
