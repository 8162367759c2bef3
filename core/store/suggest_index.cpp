#include "core/store/suggest_index.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/text.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"

namespace tavelin::store::suggest_index {

namespace {

// A page waits for the trigram index while its id lies in a range of
// suggest_fill (next_id <= id <= end_id): every page of a file that gained the
// index at open, and each new page until fill_step gets to it, so that a
// visit costs no write to the trigram index. The triggers leave waiting pages
// alone; fill_step indexes them as they are then. A page of the trigram index
// is removed with the values it was indexed with, so a trigger must never
// touch a page that is still waiting.
constexpr std::string_view not_waiting_old =
    "NOT EXISTS (SELECT 1 FROM suggest_fill WHERE old.id BETWEEN next_id AND end_id)";

// Each column is indexed with two spaces after it, so that every piece of one
// or two characters begins a trigram, and the trigram vocabulary finds the
// pages of short terms too (a term never holds a space).
std::string padded(std::string_view column) { return std::string(column) + " || '  '"; }

// The trigram index's statement for a page, its values from `prefix` ("new.",
// "old." or none).
std::string trigram_values(std::string_view prefix)
{
    std::string out = padded(std::string(prefix) + "url");
    out += ", ";
    out += padded(std::string(prefix) + "title");
    return out;
}

struct Object {
    const char* type;
    const char* name;
    std::string sql;  // as sqlite_master keeps it
};

std::vector<Object> objects()
{
    std::vector<Object> out;
    // Each page's row as the query reads it, in the query's order.
    out.push_back({"table", "suggest_recency",
                   "CREATE TABLE suggest_recency (last_any_visit INTEGER NOT NULL, id INTEGER NOT NULL, "
                   "url TEXT NOT NULL, title TEXT NOT NULL, visit_count INTEGER NOT NULL, typed_count INTEGER NOT NULL, "
                   "last_visit INTEGER NOT NULL, PRIMARY KEY (last_any_visit DESC, id)) WITHOUT ROWID"});
    out.push_back({"table", "suggest_trigrams",
                   "CREATE VIRTUAL TABLE suggest_trigrams USING fts5(url, title, content='', tokenize='trigram')"});
    out.push_back({"table", "suggest_trigram_terms",
                   "CREATE VIRTUAL TABLE suggest_trigram_terms USING fts5vocab(suggest_trigrams, instance)"});
    out.push_back({"table", "suggest_fill", "CREATE TABLE suggest_fill (next_id INTEGER NOT NULL, end_id INTEGER NOT NULL)"});
    out.push_back({"table", "suggest_moved", "CREATE TABLE suggest_moved (id INTEGER NOT NULL, old INTEGER NOT NULL)"});
    // A new page joins the range that ends just before it, or starts one.
    out.push_back({"trigger", "suggest_urls_insert",
                   "CREATE TRIGGER suggest_urls_insert AFTER INSERT ON urls BEGIN "
                   "INSERT OR REPLACE INTO suggest_recency VALUES (new.last_any_visit, new.id, new.url, new.title, "
                   "new.visit_count, new.typed_count, new.last_visit); "
                   "UPDATE suggest_fill SET end_id = new.id WHERE end_id = new.id - 1; "
                   "INSERT INTO suggest_fill SELECT new.id, new.id WHERE NOT EXISTS "
                   "(SELECT 1 FROM suggest_fill WHERE new.id BETWEEN next_id AND end_id); END"});
    out.push_back({"trigger", "suggest_urls_delete",
                   "CREATE TRIGGER suggest_urls_delete AFTER DELETE ON urls BEGIN "
                   "DELETE FROM suggest_recency WHERE last_any_visit = old.last_any_visit AND id = old.id; "
                   "INSERT INTO suggest_trigrams(suggest_trigrams, rowid, url, title) SELECT 'delete', old.id, " +
                       trigram_values("old.") + " WHERE " + std::string(not_waiting_old) + "; END"});
    out.push_back({"trigger", "suggest_urls_update",
                   "CREATE TRIGGER suggest_urls_update AFTER UPDATE OF url, title ON urls "
                   "WHEN (old.url IS NOT new.url OR old.title IS NOT new.title) AND " +
                       std::string(not_waiting_old) +
                       " BEGIN INSERT INTO suggest_trigrams(suggest_trigrams, rowid, url, title) VALUES ('delete', old.id, " +
                       trigram_values("old.") + "); INSERT INTO suggest_trigrams(rowid, url, title) VALUES (new.id, " +
                       trigram_values("new.") + "); END"});
    // A visit, or any other change to a page's row, only notes that the
    // page moved; fill_step rewrites its entry in suggest_recency later,
    // many at a time.
    out.push_back({"trigger", "suggest_urls_recency",
                   "CREATE TRIGGER suggest_urls_recency AFTER UPDATE OF url, title, visit_count, typed_count, "
                   "last_visit, last_any_visit ON urls WHEN old.last_any_visit IS NOT new.last_any_visit OR "
                   "old.url IS NOT new.url OR old.title IS NOT new.title OR old.visit_count IS NOT new.visit_count OR "
                   "old.typed_count IS NOT new.typed_count OR old.last_visit IS NOT new.last_visit BEGIN "
                   "INSERT INTO suggest_moved VALUES (new.id, old.last_any_visit); END"});
    return out;
}

std::string index_pages_sql()
{
    return "INSERT INTO suggest_trigrams(rowid, url, title) SELECT id, " + trigram_values("") +
           " FROM urls WHERE id >= ?1 AND id < ?2";
}

Result<State> fill_state(sqlite::Connection& db)
{
    auto waiting =
        TRY(db.cached("SELECT EXISTS (SELECT 1 FROM suggest_fill) OR EXISTS (SELECT 1 FROM suggest_moved)"));
    TRY(waiting->step());
    return waiting->column_int64(0) != 0 ? State::filling : State::ready;
}

// How the index finds the pages of the terms: the trigram query of those of
// three characters or more; without one, the trigrams that begin with the
// longest term.
struct Lookup {
    std::string match;
    std::string from;  // with `to`, the vocabulary's range when `match` is empty
    std::string to;
};

Lookup lookup_for(const std::vector<std::string>& terms)
{
    Lookup out{match_expression(terms), {}, {}};
    if (!out.match.empty())
        return out;
    std::size_t longest = 0;
    for (const std::string& term : terms) {
        const std::size_t length = base::decode_utf8(term).size();
        if (length > longest) {
            longest = length;
            out.from = term;
        }
    }
    // Every string that begins with the term, and none other, sorts in
    // [term, term with its last byte one higher): UTF-8 never ends in 0xff.
    out.to = out.from;
    out.to.back() = static_cast<char>(static_cast<unsigned char>(out.to.back()) + 1);
    return out;
}

// The history query's columns, whether the row qualifies and the page's
// id: of every page by suggest_recency, newest first (equal times by id, as
// the plain query's sort leaves them), or of the pages that moved since it
// last caught up, from urls, in the same order.
std::string walk_sql(std::size_t terms, bool moved)
{
    std::string sql = "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit, (last_visit > 0";
    append_term_clauses(sql, terms);
    sql += moved ? "), id FROM urls WHERE id IN (SELECT id FROM suggest_moved) ORDER BY last_any_visit DESC, id"
                 : "), id FROM suggest_recency ORDER BY last_any_visit DESC, id";
    return sql;
}

constexpr std::string_view recency_columns = "last_any_visit, id, url, title, visit_count, typed_count, last_visit";

// A page the walk meets: its row when it qualifies.
struct Walked {
    std::int64_t id = 0;
    std::int64_t last_any_visit = 0;
    std::optional<HistoryEntry> entry;
};

Walked walked(const sqlite::Statement& row)
{
    Walked out{row.column_int64(7), row.column_int64(5), std::nullopt};
    if (row.column_int64(6) != 0)
        out.entry = history::entry(row);
    return out;
}

bool newer(const Walked& a, const Walked& b)
{
    return a.last_any_visit != b.last_any_visit ? a.last_any_visit > b.last_any_visit : a.id < b.id;
}

// The ids of the pages the index finds, then of those still waiting for it
// (a page may come more than once).
std::string index_ids_sql(const Lookup& lookup)
{
    std::string sql = lookup.match.empty()
                          ? "SELECT doc FROM suggest_trigram_terms WHERE term >= ?1 AND term < ?2"
                          : "SELECT rowid FROM suggest_trigrams WHERE suggest_trigrams MATCH ?1";
    sql += " UNION ALL SELECT w.id FROM suggest_fill f CROSS JOIN urls w ON w.id BETWEEN f.next_id AND f.end_id";
    return sql;
}

// The pages of `ids` (a JSON array) that qualify, ordered as the plain query.
std::string fetch_sql(std::size_t terms)
{
    std::string sql = "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit FROM urls NOT INDEXED "
                      "WHERE id IN (SELECT value FROM json_each(?" +
                      std::to_string(terms + 1) + ")) AND last_visit > 0";
    append_term_clauses(sql, terms);
    sql += " ORDER BY last_any_visit DESC, id LIMIT ";
    sql += std::to_string(history::max_candidates);
    return sql;
}

Result<std::vector<HistoryEntry>> fetch(sqlite::Connection& db, const std::vector<std::string>& terms,
                                        const std::string& ids)
{
    auto query = TRY(db.cached(fetch_sql(terms.size())));
    TRY(bind_terms(*query, terms));
    TRY(query->bind(static_cast<int>(terms.size() + 1), ids));
    std::vector<HistoryEntry> out;
    while (TRY(query->step()))
        out.push_back(history::entry(*query));
    return out;
}

// Rewrites the entries in suggest_recency of the pages of the first
// moved_rows notes in suggest_moved. A page's entry is keyed by its time
// before its first move noted; taking out the entries at every noted time
// and putting the page's current row in again leaves it right whichever
// notes of the page come in later steps. False when none was noted.
Result<bool> catch_up(sqlite::Connection& db)
{
    std::int64_t last = 0;
    {
        auto bound = TRY(db.cached("SELECT COALESCE((SELECT rowid FROM suggest_moved ORDER BY rowid LIMIT 1 OFFSET ?1), "
                                   "(SELECT MAX(rowid) FROM suggest_moved))"));
        TRY(bound->bind(1, moved_rows - 1));
        TRY(bound->step());
        if (bound->column_is_null(0))
            return false;
        last = bound->column_int64(0);
    }
    for (std::string_view sql :
         {"DELETE FROM suggest_recency WHERE (last_any_visit, id) IN (SELECT old, id FROM suggest_moved WHERE rowid <= ?1)",
          "INSERT OR REPLACE INTO suggest_recency SELECT last_any_visit, id, url, title, visit_count, typed_count, "
          "last_visit FROM urls WHERE id IN (SELECT id FROM suggest_moved WHERE rowid <= ?1)",
          "DELETE FROM suggest_moved WHERE rowid <= ?1"}) {
        auto step = TRY(db.cached(sql));
        TRY(step->bind(1, last));
        TRY(step->run());
    }
    return true;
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
    const std::vector<Object> wanted = objects();
    std::string names;
    for (const Object& object : wanted) {
        names += names.empty() ? "'" : ", '";
        names += object.name;
        names += '\'';
    }
    // Each part as this build makes it, or the whole made anew.
    std::vector<std::string> expected;
    for (const Object& object : wanted)
        expected.push_back(std::string(object.type) + ' ' + object.name + ' ' + object.sql);
    std::vector<std::string> present;
    {
        // Finished before the drops below, which a pending read would block.
        auto found = TRY(db.prepare("SELECT type, name, sql FROM sqlite_master WHERE name IN (" + names + ")"));
        while (TRY(found.step()))
            present.push_back(found.column_text(0) + ' ' + found.column_text(1) + ' ' + found.column_text(2));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(present.begin(), present.end());
    if (present == expected)
        return fill_state(db);
    return transact(db, [&](sqlite::Connection& c) -> Result<State> {
        // Whatever is left of it, or of an older layout of it, goes, each
        // part by the kind it is.
        std::string drops;
        {
            auto left = TRY(c.prepare("SELECT type, name FROM sqlite_master WHERE name IN (" + names +
                                      ") AND type IN ('table', 'index', 'trigger', 'view')"));
            while (TRY(left.step()))
                drops += "DROP " + left.column_text(0) + " IF EXISTS " + left.column_text(1) + ";\n";
        }
        TRY(c.exec(drops));
        for (const Object& object : wanted)
            TRY(c.exec(object.sql));
        // Every page already there waits for the trigram fill.
        TRY(c.exec("INSERT INTO suggest_recency SELECT " + std::string(recency_columns) +
                   " FROM urls ORDER BY last_any_visit DESC, id; "
                   "INSERT INTO suggest_fill SELECT MIN(id), MAX(id) FROM urls HAVING COUNT(*) > 0"));
        return fill_state(c);
    });
}

Result<bool> fill_step(sqlite::Connection& db)
{
    return transact(db, [](sqlite::Connection& c) -> Result<bool> {
        if (TRY(catch_up(c)))
            return false;
        std::int64_t range = 0;
        std::int64_t next = 0;
        std::int64_t end = 0;
        {
            auto first = TRY(c.cached("SELECT rowid, next_id, end_id FROM suggest_fill LIMIT 1"));
            if (!TRY(first->step()))
                return true;
            range = first->column_int64(0);
            next = first->column_int64(1);
            end = first->column_int64(2);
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
            auto index = TRY(c.cached(index_pages_sql()));
            TRY(index->bind(1, next));
            TRY(index->bind(2, after.value_or(end + 1)));
            TRY(index->run());
        }
        if (after) {
            auto move = TRY(c.cached("UPDATE suggest_fill SET next_id = ?2 WHERE rowid = ?1"));
            TRY(move->bind(1, range));
            TRY(move->bind(2, *after));
            TRY(move->run());
            return false;
        }
        auto done = TRY(c.cached("DELETE FROM suggest_fill WHERE rowid = ?1"));
        TRY(done->bind(1, range));
        TRY(done->run());
        return TRY(fill_state(c)) == State::ready;
    });
}

Result<std::optional<Bulk>> bulk_begin(sqlite::Connection& db)
{
    {
        auto present = TRY(db.cached("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                                     "('suggest_urls_insert', 'suggest_urls_recency')"));
        TRY(present->step());
        if (present->column_int64(0) != 2)
            return std::nullopt;
    }
    // One range past every page and range there is, open-ended.
    TRY(db.exec("INSERT INTO suggest_fill SELECT MAX(COALESCE((SELECT MAX(id) FROM urls), 0), "
                "COALESCE((SELECT MAX(end_id) FROM suggest_fill), 0)) + 1, 9223372036854775807; "
                "DROP TRIGGER suggest_urls_insert; DROP TRIGGER suggest_urls_recency"));
    return Bulk{db.last_insert_rowid()};
}

Result<void> bulk_end(sqlite::Connection& db, Bulk bulk)
{
    {
        auto close = TRY(db.cached("UPDATE suggest_fill SET end_id = COALESCE((SELECT MAX(id) FROM urls), next_id - 1) WHERE rowid = ?1"));
        TRY(close->bind(1, bulk.range));
        TRY(close->run());
    }
    TRY(db.exec("DELETE FROM suggest_fill WHERE end_id < next_id; DELETE FROM suggest_moved; "
                "DELETE FROM suggest_recency; INSERT INTO suggest_recency SELECT " +
                std::string(recency_columns) + " FROM urls ORDER BY last_any_visit DESC, id"));
    for (const Object& object : objects())
        if (object.name == std::string_view("suggest_urls_insert") || object.name == std::string_view("suggest_urls_recency"))
            TRY(db.exec(object.sql));
    return {};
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
                "DELETE FROM suggest_moved; "
                "INSERT INTO suggest_trigrams(suggest_trigrams) VALUES ('delete-all');"));
    return {};
}

Result<std::vector<HistoryEntry>> candidates(sqlite::Connection& db, State state, const std::vector<std::string>& terms)
{
    if (state == State::absent)
        return history::history_candidates(db, terms, false);
    const Lookup lookup = lookup_for(terms);
    // The pages that moved are met at their new place, not at their entry
    // (nowhere when gone since).
    std::unordered_set<std::int64_t> moved_ids;
    {
        auto noted = TRY(db.cached("SELECT id FROM suggest_moved"));
        while (TRY(noted->step()))
            moved_ids.insert(noted->column_int64(0));
    }
    std::vector<Walked> moved;
    if (!moved_ids.empty()) {
        auto query = TRY(db.cached(walk_sql(terms.size(), true)));
        TRY(bind_terms(*query, terms));
        while (TRY(query->step()))
            moved.push_back(walked(*query));
    }
    // Common words fill the limit among the newest pages; the pages of rare
    // ones are all found in the index sooner. Which is which shows only as
    // they go, so both run at once: the walk reads pages newest first, and
    // for every index_row_cost of them the index gives one more id. The
    // first to finish answers, so together they cost about twice the cheaper.
    auto walk = TRY(db.cached(walk_sql(terms.size(), false)));
    TRY(bind_terms(*walk, terms));
    auto index = TRY(db.cached(index_ids_sql(lookup)));
    if (lookup.match.empty()) {
        TRY(index->bind(1, lookup.from));
        TRY(index->bind(2, lookup.to));
    } else {
        TRY(index->bind(1, lookup.match));
    }
    std::vector<HistoryEntry> out;
    std::string ids = "[";
    double credit = 0;
    // Takes the next page of the walk; true once the index or the limit answered.
    auto take = [&](Walked& page) -> Result<bool> {
        if (page.entry) {
            out.push_back(std::move(*page.entry));
            if (out.size() == static_cast<std::size_t>(history::max_candidates))
                return true;
        }
        for (credit += 1 / index_row_cost; credit >= 1; credit -= 1) {
            if (!TRY(index->step())) {
                ids += ']';
                out = TRY(fetch(db, terms, ids));
                return true;
            }
            if (ids.size() > 1)
                ids += ',';
            ids += std::to_string(index->column_int64(0));
        }
        return false;
    };
    std::size_t next_moved = 0;
    while (TRY(walk->step())) {
        Walked page = walked(*walk);
        if (moved_ids.contains(page.id))
            continue;
        for (; next_moved < moved.size() && newer(moved[next_moved], page); ++next_moved)
            if (TRY(take(moved[next_moved])))
                return out;
        if (TRY(take(page)))
            return out;
    }
    for (; next_moved < moved.size(); ++next_moved)
        if (TRY(take(moved[next_moved])))
            return out;
    return out;
}

}  // namespace tavelin::store::suggest_index
