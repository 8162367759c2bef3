#include "core/store/suggest_index.h"

#include "core/base/text.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"

namespace tavelin::store::suggest_index {

namespace {

// The fill's waiting pages are those with next_id <= id <= end_id; the
// triggers leave them to fill_step, which indexes them as they are then.
// A page of the trigram index is removed with the values it was indexed
// with, so a trigger must never touch a page that is still waiting.
constexpr std::string_view not_waiting_new =
    "NOT EXISTS (SELECT 1 FROM suggest_fill WHERE new.id BETWEEN next_id AND end_id)";
constexpr std::string_view not_waiting_old =
    "NOT EXISTS (SELECT 1 FROM suggest_fill WHERE old.id BETWEEN next_id AND end_id)";

constexpr const char* object_names[] = {"suggest_recency",     "suggest_trigrams",    "suggest_fill",
                                        "suggest_urls_insert", "suggest_urls_delete", "suggest_urls_update",
                                        "suggest_urls_recency"};

std::string create_sql()
{
    std::string sql =
        "CREATE TABLE suggest_recency (last_any_visit INTEGER NOT NULL, id INTEGER NOT NULL, "
        "PRIMARY KEY (last_any_visit DESC, id)) WITHOUT ROWID;\n"
        "INSERT INTO suggest_recency SELECT last_any_visit, id FROM urls;\n"
        "CREATE VIRTUAL TABLE suggest_trigrams USING fts5(url, title, content='urls', content_rowid='id', "
        "tokenize='trigram');\n"
        "CREATE TABLE suggest_fill (next_id INTEGER NOT NULL, end_id INTEGER NOT NULL);\n";
    sql += "CREATE TRIGGER suggest_urls_insert AFTER INSERT ON urls BEGIN "
           "INSERT INTO suggest_recency VALUES (new.last_any_visit, new.id); "
           "INSERT INTO suggest_trigrams(rowid, url, title) SELECT new.id, new.url, new.title WHERE ";
    sql += not_waiting_new;
    sql += "; END;\n";
    sql += "CREATE TRIGGER suggest_urls_delete AFTER DELETE ON urls BEGIN "
           "DELETE FROM suggest_recency WHERE last_any_visit = old.last_any_visit AND id = old.id; "
           "INSERT INTO suggest_trigrams(suggest_trigrams, rowid, url, title) "
           "SELECT 'delete', old.id, old.url, old.title WHERE ";
    sql += not_waiting_old;
    sql += "; END;\n";
    sql += "CREATE TRIGGER suggest_urls_update AFTER UPDATE OF url, title ON urls "
           "WHEN (old.url IS NOT new.url OR old.title IS NOT new.title) AND ";
    sql += not_waiting_old;
    sql += " BEGIN INSERT INTO suggest_trigrams(suggest_trigrams, rowid, url, title) "
           "VALUES ('delete', old.id, old.url, old.title); "
           "INSERT INTO suggest_trigrams(rowid, url, title) VALUES (new.id, new.url, new.title); END;\n";
    sql += "CREATE TRIGGER suggest_urls_recency AFTER UPDATE OF last_any_visit ON urls "
           "WHEN old.last_any_visit IS NOT new.last_any_visit BEGIN "
           "UPDATE suggest_recency SET last_any_visit = new.last_any_visit "
           "WHERE last_any_visit = old.last_any_visit AND id = old.id; END;\n";
    // Every page already there waits for the trigram fill.
    sql += "INSERT INTO suggest_fill SELECT MIN(id), MAX(id) FROM urls HAVING COUNT(*) > 0;\n";
    return sql;
}

Result<State> fill_state(sqlite::Connection& db)
{
    auto waiting = TRY(db.cached("SELECT EXISTS (SELECT 1 FROM suggest_fill)"));
    TRY(waiting->step());
    return waiting->column_int64(0) != 0 ? State::filling : State::ready;
}

// The history query's columns, then whether the row qualifies.
std::string walk_sql(std::size_t terms)
{
    std::string sql =
        "SELECT url, title, visit_count, typed_count, last_visit, u.last_any_visit, (last_visit > 0";
    append_term_clauses(sql, terms);
    sql += ") FROM suggest_recency r CROSS JOIN urls u ON u.id = r.id ORDER BY r.last_any_visit DESC, r.id";
    return sql;
}

// Walks the pages newest first (equal times by id, as the plain query's sort
// leaves them), keeping those that qualify, until the candidate limit or the
// end. With a trigram query at hand it may stop after recency_budget pages:
// when the share of pages that qualified so far says that reaching the limit
// would read more pages than the trigram index would find (it finds about
// that share of all pages, each dearer to fetch). True when the walk answered.
Result<bool> walk(sqlite::Connection& db, const std::vector<std::string>& terms, bool may_stop,
                  std::vector<HistoryEntry>& out)
{
    auto query = TRY(db.cached(walk_sql(terms.size())));
    TRY(bind_terms(*query, terms));
    int read = 0;
    while (TRY(query->step())) {
        if (query->column_int64(6) != 0) {
            out.push_back(history::entry(*query));
            if (out.size() == static_cast<std::size_t>(history::max_candidates))
                return true;
        }
        if (may_stop && ++read == recency_budget) {
            auto count = TRY(db.cached("SELECT MAX(id) FROM urls"));  // about the number of pages
            TRY(count->step());
            const double pages = static_cast<double>(count->column_int64(0));
            const double share = static_cast<double>(out.size()) / read;
            const double walk_rows = share > 0 ? (history::max_candidates - out.size()) / share : pages;
            const double found_rows = share * pages * trigram_row_cost;
            if (walk_rows > found_rows)
                return false;
        }
    }
    return true;
}

// The pages the trigram index finds, filtered and ordered as the plain query.
Result<std::vector<HistoryEntry>> search(sqlite::Connection& db, const std::vector<std::string>& terms,
                                         const std::string& match)
{
    std::string sql = "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit FROM urls NOT INDEXED "
                      "WHERE id IN (SELECT rowid FROM suggest_trigrams WHERE suggest_trigrams MATCH ?";
    sql += std::to_string(terms.size() + 1);
    sql += ") AND last_visit > 0";
    append_term_clauses(sql, terms.size());
    sql += " ORDER BY last_any_visit DESC, id LIMIT ";
    sql += std::to_string(history::max_candidates);
    auto query = TRY(db.cached(sql));
    TRY(bind_terms(*query, terms));
    TRY(query->bind(static_cast<int>(terms.size() + 1), match));
    std::vector<HistoryEntry> out;
    while (TRY(query->step()))
        out.push_back(history::entry(*query));
    return out;
}

}  // namespace

std::string match_expression(const std::vector<std::string>& terms)
{
    std::string out;
    for (const std::string& term : terms) {
        if (base::decode_utf8(term).size() < 3)
            continue;  // no trigram inside it; the LIKE filter alone checks it
        if (!out.empty())
            out += " AND ";
        out += '"';
        for (char c : term) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

Result<State> ensure(sqlite::Connection& db)
{
    std::string names;
    for (const char* name : object_names) {
        names += names.empty() ? "'" : ", '";
        names += name;
        names += '\'';
    }
    std::int64_t present = 0;
    {
        // Finished before the drops below, which a pending read would block.
        auto count = TRY(db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")"));
        TRY(count.step());
        present = count.column_int64(0);
    }
    if (present == static_cast<std::int64_t>(std::size(object_names)))
        return fill_state(db);
    return transact(db, [&](sqlite::Connection& c) -> Result<State> {
        // Whatever is left of it goes, each part by the kind it is.
        std::string drops;
        {
            auto left = TRY(c.prepare("SELECT type, name FROM sqlite_master WHERE name IN (" + names +
                                      ") AND type IN ('table', 'index', 'trigger')"));
            while (TRY(left.step()))
                drops += "DROP " + left.column_text(0) + " IF EXISTS " + left.column_text(1) + ";\n";
        }
        TRY(c.exec(drops));
        TRY(c.exec(create_sql()));
        return fill_state(c);
    });
}

Result<bool> fill_step(sqlite::Connection& db)
{
    return transact(db, [](sqlite::Connection& c) -> Result<bool> {
        std::int64_t next = 0;
        std::int64_t end = 0;
        {
            auto range = TRY(c.cached("SELECT next_id, end_id FROM suggest_fill"));
            if (!TRY(range->step()))
                return true;
            next = range->column_int64(0);
            end = range->column_int64(1);
        }
        // The first page of the step after this one, if any.
        std::optional<std::int64_t> after;
        {
            auto bound = TRY(c.cached("SELECT id FROM urls WHERE id >= ?1 AND id <= ?2 ORDER BY id LIMIT 1 OFFSET ?3"));
            TRY(bound->bind(1, next));
            TRY(bound->bind(2, end));
            TRY(bound->bind(3, fill_rows));
            if (TRY(bound->step()))
                after = bound->column_int64(0);
        }
        {
            auto index = TRY(c.cached("INSERT INTO suggest_trigrams(rowid, url, title) "
                                      "SELECT id, url, title FROM urls WHERE id >= ?1 AND id < ?2"));
            TRY(index->bind(1, next));
            TRY(index->bind(2, after.value_or(end + 1)));
            TRY(index->run());
        }
        if (after) {
            auto move = TRY(c.cached("UPDATE suggest_fill SET next_id = ?1"));
            TRY(move->bind(1, *after));
            TRY(move->run());
            return false;
        }
        TRY(c.exec("DELETE FROM suggest_fill"));
        return true;
    });
}

Result<void> clear_history(sqlite::Connection& db)
{
    bool indexed = false;
    {
        auto present = TRY(db.cached("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'suggest_fill')"));
        TRY(present->step());
        indexed = present->column_int64(0) != 0;
    }
    if (!indexed) {
        TRY(db.exec("DELETE FROM visits; DELETE FROM urls;"));
        return {};
    }
    TRY(db.exec("DELETE FROM suggest_fill; "
                "INSERT INTO suggest_fill VALUES (-9223372036854775808, 9223372036854775807); "
                "DELETE FROM suggest_recency; DELETE FROM visits; DELETE FROM urls; DELETE FROM suggest_fill; "
                "INSERT INTO suggest_trigrams(suggest_trigrams) VALUES ('delete-all');"));
    return {};
}

Result<std::vector<HistoryEntry>> candidates(sqlite::Connection& db, State state, const std::vector<std::string>& terms)
{
    if (state == State::absent)
        return history::history_candidates(db, terms, false);
    const std::string match = state == State::ready ? match_expression(terms) : std::string();
    std::vector<HistoryEntry> out;
    // Common words fill the limit among the newest pages; rarer ones are
    // looked up by their trigrams. Without a term of three characters the
    // walk goes on to the end.
    if (TRY(walk(db, terms, !match.empty(), out)))
        return out;
    return search(db, terms, match);
}

}  // namespace tavelin::store::suggest_index
