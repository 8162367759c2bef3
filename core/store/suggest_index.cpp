#include "core/store/suggest_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/base/text.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"

namespace tavelin::store::suggest_index {

namespace {

// The recency order and the trigram index have taken in every visit up to
// suggest_marks.visits and every page up to suggest_marks.pages (one row),
// and visit and page ids grow. So a visit writes nothing here: its page has
// a visit above the mark, and the query reads such pages from urls. A new
// page is above the pages mark. Only other changes (a page's row changed
// with no new visit of it, a visit above the mark gone, a page that takes an
// id below the mark) are noted in suggest_moved.
constexpr std::string_view visits_mark = "(SELECT visits FROM suggest_marks)";
constexpr std::string_view pages_mark = "(SELECT pages FROM suggest_marks)";

// A page waits for the trigram index while it is above the pages mark or its
// id lies in a range of suggest_fill (next_id <= id <= end_id): every page of
// a file that gained the index at open, and each new page until fill_step
// gets to it. The triggers leave waiting pages alone; fill_step indexes them
// as they are then. A page of the trigram index is removed with the values
// it was indexed with, so a trigger must never touch a page that is still
// waiting.
std::string not_waiting_old()
{
    return "old.id <= " + std::string(pages_mark) +
           " AND NOT EXISTS (SELECT 1 FROM suggest_fill WHERE old.id BETWEEN next_id AND end_id)";
}

// The pages whose entry in suggest_recency may not be their row now.
std::string moved_ids_sql()
{
    return "SELECT id FROM suggest_moved UNION SELECT url_id FROM visits WHERE id > " + std::string(visits_mark) +
           " UNION SELECT id FROM urls WHERE id > " + std::string(pages_mark);
}

// suggest_match(url, title, pattern...): whether each pattern, as bind_terms
// makes it ("%" + escaped term + "%"), is in the url or the title as LIKE
// finds it there. One call per row instead of two LIKEs per term: the walk
// runs it on every page it reads. Text of ASCII alone is searched directly
// (LIKE then folds the case of ASCII letters and compares bytes); any other
// text goes to LIKE's own matching.
constexpr std::string_view match_function = "suggest_match";

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A pattern's term, unescaped and folded.
std::string term_of(std::string_view pattern)
{
    std::string out;
    for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 2 < pattern.size())
            ++i;
        out += fold(pattern[i]);
    }
    return out;
}

// A column's text as LIKE reads it: up to its first NUL.
struct Text {
    explicit Text(sqlite3_value* value) : data(reinterpret_cast<const char*>(sqlite3_value_text(value)))
    {
        if (data == nullptr)
            return;
        size = std::strlen(data);
        ascii = base::is_ascii(std::string_view(data, size));
    }
    const char* data;
    std::size_t size = 0;
    bool ascii = false;
};

bool holds(const Text& text, const char* pattern, const std::string& term)
{
    if (text.data == nullptr)
        return false;
    if (!text.ascii)
        return sqlite3_strlike(pattern, text.data, '\\') == 0;
    if (term.empty())
        return true;
    if (term.size() > text.size)
        return false;
    // Starts are found by memchr, for the first letter in either case.
    const char first = term[0];
    const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const char* const end = text.data + (text.size - term.size() + 1);
    auto next = [&](const char* from, char c) {
        const void* found = std::memchr(from, c, static_cast<std::size_t>(end - from));
        return found != nullptr ? static_cast<const char*>(found) : end;
    };
    const char* lower = next(text.data, first);
    const char* upper = other != first ? next(text.data, other) : end;
    while (lower != end || upper != end) {
        const char* at = std::min(lower, upper);
        std::size_t i = 1;
        while (i < term.size() && fold(at[i]) == term[i])
            ++i;
        if (i == term.size())
            return true;
        if (at == lower)
            lower = next(at + 1, first);
        else
            upper = next(at + 1, other);
    }
    return false;
}

// Whether the url and the title at values[at] and values[at + 1] hold each
// pattern after them; nothing, with the error set, when memory ran out.
std::optional<bool> holds_all(sqlite3_context* context, int count, sqlite3_value** values, int at)
{
    const Text url(values[at]);
    const Text title(values[at + 1]);
    for (int i = at + 2; i < count; ++i) {
        const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
        if (pattern == nullptr)
            return false;
        // The term is kept for the statement's later rows.
        auto* term = static_cast<std::string*>(sqlite3_get_auxdata(context, i));
        if (term == nullptr) {
            sqlite3_set_auxdata(context, i, new std::string(term_of(pattern)),
                                [](void* kept) { delete static_cast<std::string*>(kept); });
            term = static_cast<std::string*>(sqlite3_get_auxdata(context, i));
            if (term == nullptr) {
                sqlite3_result_error_nomem(context);
                return std::nullopt;
            }
        }
        if (!holds(url, pattern, *term) && !holds(title, pattern, *term))
            return false;
    }
    return true;
}

void match(sqlite3_context* context, int count, sqlite3_value** values)
{
    if (const std::optional<bool> all = holds_all(context, count, values, 0))
        sqlite3_result_int(context, *all ? 1 : 0);
}

// ", ?1, ..., ?n": the terms as bind_terms binds them.
std::string term_parameters(std::size_t terms)
{
    std::string out;
    for (std::size_t i = 1; i <= terms; ++i)
        out += ", ?" + std::to_string(i);
    return out;
}

// "(last_visit > 0 AND suggest_match(url, title, ?1, ..., ?n))": whether a
// page qualifies.
std::string qualifies_sql(std::size_t terms)
{
    std::string sql = "(last_visit > 0";
    if (terms > 0)
        sql += " AND " + std::string(match_function) + "(url, title" + term_parameters(terms) + ')';
    return sql + ')';
}

// suggest_walked(count, last_visit > 0, url, title, pattern...): the walk's
// filter, deciding as "last_visit > 0 AND suggest_match(url, title,
// pattern...)" in one call. Most pages the walk reads do not qualify, and
// handing each of them out of SQLite costs about as much as reading it; so
// only those that qualify pass, and one page in every walk_tick_pages that
// do not, while `count` (a WalkCount bound as a pointer) counts every page
// read, to pace the index's side by.
constexpr std::string_view walked_function = "suggest_walked";
constexpr const char* walk_count_type = "suggest_walk_count";
constexpr int walk_tick_pages = 32;

struct WalkCount {
    std::int64_t read = 0;
    int since_passed = 0;
};

void walked_filter(sqlite3_context* context, int arguments, sqlite3_value** values)
{
    auto* count = arguments >= 4 ? static_cast<WalkCount*>(sqlite3_value_pointer(values[0], walk_count_type)) : nullptr;
    if (count == nullptr) {
        sqlite3_result_error(context, "suggest_walked needs the walk's count", -1);
        return;
    }
    ++count->read;
    bool qualifies = false;
    if (sqlite3_value_int(values[1]) != 0) {
        const std::optional<bool> all = holds_all(context, arguments, values, 2);
        if (!all)
            return;
        qualifies = *all;
    }
    const bool passes = qualifies || ++count->since_passed == walk_tick_pages;
    if (passes)
        count->since_passed = 0;
    sqlite3_result_int(context, passes ? 1 : 0);
}

Result<void> add_function(sqlite::Connection& db, std::string_view name, int arguments, int flags,
                          void (*function)(sqlite3_context*, int, sqlite3_value**))
{
    if (sqlite3_create_function_v2(db.handle(), std::string(name).c_str(), arguments, SQLITE_UTF8 | flags, nullptr,
                                   function, nullptr, nullptr, nullptr) != SQLITE_OK)
        return tl::unexpected(
            Error::invalid_input("cannot add " + std::string(name) + ": " + sqlite3_errmsg(db.handle())));
    return {};
}

// Each column is indexed with two spaces after it, so that every piece of one
// or two characters begins a trigram, and the trigram vocabulary finds the
// pages of short terms too (a term never holds a space).
std::string padded(std::string_view column)
{
    return std::string(column) + " || '  '";
}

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
    const std::string visits(visits_mark);
    const std::string pages(pages_mark);
    std::vector<Object> out;
    // Each page's row as the query reads it, in the query's order.
    out.push_back(
        {"table", "suggest_recency",
         "CREATE TABLE suggest_recency (last_any_visit INTEGER NOT NULL, id INTEGER NOT NULL, "
         "url TEXT NOT NULL, title TEXT NOT NULL, visit_count INTEGER NOT NULL, typed_count INTEGER NOT NULL, "
         "last_visit INTEGER NOT NULL, PRIMARY KEY (last_any_visit DESC, id)) WITHOUT ROWID"});
    out.push_back({"index", "suggest_recency_by_id", "CREATE INDEX suggest_recency_by_id ON suggest_recency (id)"});
    out.push_back({"table", "suggest_trigrams",
                   "CREATE VIRTUAL TABLE suggest_trigrams USING fts5(url, title, content='', tokenize='trigram')"});
    out.push_back({"table", "suggest_trigram_terms",
                   "CREATE VIRTUAL TABLE suggest_trigram_terms USING fts5vocab(suggest_trigrams, instance)"});
    out.push_back(
        {"table", "suggest_fill", "CREATE TABLE suggest_fill (next_id INTEGER NOT NULL, end_id INTEGER NOT NULL)"});
    out.push_back({"table", "suggest_moved", "CREATE TABLE suggest_moved (id INTEGER NOT NULL)"});
    out.push_back(
        {"table", "suggest_marks", "CREATE TABLE suggest_marks (visits INTEGER NOT NULL, pages INTEGER NOT NULL)"});
    // A page that takes an id below the mark joins the range that ends just
    // before it, or starts one, unless a range holds it already.
    out.push_back({"trigger", "suggest_urls_insert",
                   "CREATE TRIGGER suggest_urls_insert AFTER INSERT ON urls WHEN new.id <= " + pages +
                       " BEGIN INSERT INTO suggest_moved VALUES (new.id); "
                       "UPDATE suggest_fill SET end_id = new.id WHERE end_id = new.id - 1 AND NOT EXISTS "
                       "(SELECT 1 FROM suggest_fill WHERE new.id BETWEEN next_id AND end_id); "
                       "INSERT INTO suggest_fill SELECT new.id, new.id WHERE NOT EXISTS "
                       "(SELECT 1 FROM suggest_fill WHERE new.id BETWEEN next_id AND end_id); END"});
    out.push_back({"trigger", "suggest_urls_delete",
                   "CREATE TRIGGER suggest_urls_delete AFTER DELETE ON urls BEGIN "
                   "DELETE FROM suggest_recency WHERE id = old.id; "
                   "INSERT INTO suggest_trigrams(suggest_trigrams, rowid, url, title) SELECT 'delete', old.id, " +
                       trigram_values("old.") + " WHERE " + not_waiting_old() + "; END"});
    out.push_back(
        {"trigger", "suggest_urls_update",
         "CREATE TRIGGER suggest_urls_update AFTER UPDATE OF url, title ON urls "
         "WHEN (old.url IS NOT new.url OR old.title IS NOT new.title) AND " +
             not_waiting_old() +
             " BEGIN INSERT INTO suggest_trigrams(suggest_trigrams, rowid, url, title) VALUES ('delete', old.id, " +
             trigram_values("old.") + "); INSERT INTO suggest_trigrams(rowid, url, title) VALUES (new.id, " +
             trigram_values("new.") + "); END"});
    // A change to a page's row is noted unless the page counts as moved
    // already: above the pages mark, or the visit just recorded (this
    // connection's last insert) is of it and above the visits mark.
    out.push_back({"trigger", "suggest_urls_recency",
                   "CREATE TRIGGER suggest_urls_recency AFTER UPDATE OF url, title, visit_count, typed_count, "
                   "last_visit, last_any_visit ON urls WHEN (old.last_any_visit IS NOT new.last_any_visit OR "
                   "old.url IS NOT new.url OR old.title IS NOT new.title OR old.visit_count IS NOT new.visit_count OR "
                   "old.typed_count IS NOT new.typed_count OR old.last_visit IS NOT new.last_visit) AND new.id <= " +
                       pages +
                       " AND NOT EXISTS (SELECT 1 FROM visits WHERE id = last_insert_rowid() AND url_id = new.id "
                       "AND id > " +
                       visits + ") BEGIN INSERT INTO suggest_moved VALUES (new.id); END"});
    // A visit above the mark that goes, or changes page, no longer stands
    // for its page's move.
    out.push_back({"trigger", "suggest_visits_delete",
                   "CREATE TRIGGER suggest_visits_delete AFTER DELETE ON visits WHEN old.id > " + visits +
                       " BEGIN INSERT INTO suggest_moved VALUES (old.url_id); END"});
    out.push_back({"trigger", "suggest_visits_update",
                   "CREATE TRIGGER suggest_visits_update AFTER UPDATE OF id, url_id ON visits WHEN old.id > " + visits +
                       " BEGIN INSERT INTO suggest_moved VALUES (old.url_id); END"});
    return out;
}

std::string index_pages_sql()
{
    return "INSERT INTO suggest_trigrams(rowid, url, title) SELECT id, " + trigram_values("") +
           " FROM urls WHERE id >= ?1 AND id < ?2";
}

Result<State> fill_state(sqlite::Connection& db)
{
    auto waiting = TRY(db.cached(
        "SELECT EXISTS (SELECT 1 FROM suggest_fill) OR EXISTS (SELECT 1 FROM suggest_moved) OR "
        "EXISTS (SELECT 1 FROM visits WHERE id > " +
        std::string(visits_mark) + ") OR EXISTS (SELECT 1 FROM urls WHERE id > " + std::string(pages_mark) + ")"));
    TRY(waiting->step());
    return waiting->column_int64(0) != 0 ? State::filling : State::ready;
}

// Appends `text` as an FTS5 string, its quotes doubled.
void append_fts5_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// A range of the trigram vocabulary: every trigram in [from, to).
struct Range {
    std::string from;
    std::string to;
};

// Every string that begins with `prefix`, and none other, sorts in [prefix,
// prefix with its last byte one higher): UTF-8 never ends in 0xff.
std::string after_all_of(std::string prefix)
{
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// `term` as the trigram index folds what it holds, for a range of its
// vocabulary. FTS5 folds letters outside ASCII too, and some that a lower
// case term may hold become others ("µ" is "μ", a final "ς" is "σ"), so
// the index's own tokenizer folds them. A term of ASCII alone is already
// folded: the terms are lower case.
Result<std::string> index_fold(sqlite::Connection& db, const std::string& term)
{
    if (base::is_ascii(term))
        return term;
    auto failed = [&](const char* what) {
        return tl::unexpected(Error::invalid_input(std::string("cannot fold a term as the index does: ") + what));
    };
    fts5_api* api = nullptr;
    sqlite3_stmt* ask = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &ask, nullptr) != SQLITE_OK)
        return failed(sqlite3_errmsg(db.handle()));
    sqlite3_bind_pointer(ask, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(ask);
    sqlite3_finalize(ask);
    void* context = nullptr;
    fts5_tokenizer tokenizer{};
    Fts5Tokenizer* made = nullptr;
    if (api == nullptr || api->xFindTokenizer(api, "trigram", &context, &tokenizer) != SQLITE_OK ||
        tokenizer.xCreate(context, nullptr, 0, &made) != SQLITE_OK)
        return failed("no trigram tokenizer");
    // Padded as the index pads its columns, so that a term of one character
    // begins a trigram too; the first trigram then begins with the term.
    const std::string padded = term + "  ";
    std::string first;
    const int tokenized = tokenizer.xTokenize(made, &first, FTS5_TOKENIZE_DOCUMENT, padded.data(),
                                              static_cast<int>(padded.size()),
                                              [](void* into, int, const char* token, int size, int, int) {
                                                  auto* kept = static_cast<std::string*>(into);
                                                  if (kept->empty())
                                                      kept->assign(token, static_cast<std::size_t>(size));
                                                  return SQLITE_OK;
                                              });
    tokenizer.xDelete(made);
    if (tokenized != SQLITE_OK)
        return failed("the tokenizer failed");
    // One code point folds to one.
    const std::u32string folded = base::decode_utf8(first);
    std::string out;
    for (std::size_t i = 0; i < std::min(folded.size(), base::decode_utf8(term).size()); ++i)
        base::append_utf8(out, folded[i]);
    return out;
}

// How the index finds the pages of the terms: the trigram query of those of
// three characters or more, then the pages of the vocabulary's ranges;
// without such a term, the trigrams that begin with the longest term.
struct Lookup {
    std::string match;
    std::vector<Range> ranges;
    std::vector<std::string> pairs;  // terms of two characters beside a longer one, not yet in `match`
};

// The characters that commonly follow a piece of an address or a title
// (the index folds ASCII letters to lower case).
constexpr std::string_view common_followers = " %&-./0123456789:=?_abcdefghijklmnopqrstuvwxyz";

// A term of two characters beside a longer one narrows the longer one's
// pages to those with a trigram it begins. Those with a common character
// after it are asked for by name in the trigram query, which gives only the
// pages with the longer terms too; the vocabulary's ranges between them
// give the pages of every other trigram it begins, found faster than by
// name, and rarely many.
void add_followers(Lookup& lookup, const std::string& term)
{
    lookup.match += " AND (";
    for (std::size_t i = 0; i < common_followers.size(); ++i) {
        if (i > 0)
            lookup.match += " OR ";
        append_fts5_string(lookup.match, term + common_followers[i]);
    }
    lookup.match += ')';
    std::string from = term + '\x01';
    for (int c = 0x01; c < 0x80; ++c) {
        if (common_followers.find(static_cast<char>(c)) == std::string_view::npos)
            continue;
        std::string to = term + static_cast<char>(c);
        if (from < to)
            lookup.ranges.push_back({from, to});
        from = after_all_of(std::move(to));
    }
    lookup.ranges.push_back({from, after_all_of(term)});
}

// The first and last page ids (0 and 0 without pages), each by a query of
// its own, so that neither reads every page.
Result<std::pair<std::int64_t, std::int64_t>> page_span(sqlite::Connection& db)
{
    auto span =
        TRY(db.cached("SELECT COALESCE((SELECT MIN(id) FROM urls), 0), COALESCE((SELECT MAX(id) FROM urls), 0)"));
    TRY(span->step());
    const std::pair<std::int64_t, std::int64_t> out{span->column_int64(0), span->column_int64(1)};
    span->reset();
    return out;
}

// How many pages hold `trigram`, about: from how far through the page ids
// its first rare_sample instances reach (the vocabulary gives them in page
// order), or how many there are when fewer.
constexpr int rare_sample = 64;

Result<double> pages_holding(sqlite::Connection& db, const std::string& trigram, std::int64_t first, std::int64_t last)
{
    auto sample = TRY(db.cached("SELECT COUNT(*), MAX(doc) FROM (SELECT doc FROM suggest_trigram_terms WHERE term = ?1 "
                                "LIMIT " +
                                std::to_string(rare_sample) + ")"));
    TRY(sample->bind(1, trigram));
    TRY(sample->step());
    const std::int64_t found = sample->column_int64(0);
    if (found < rare_sample || last <= first)
        return static_cast<double>(found);
    const double reached = static_cast<double>(std::max<std::int64_t>(sample->column_int64(1) - first + 1, 1));
    return static_cast<double>(found) * static_cast<double>(last - first + 1) / reached;
}

// The trigram query asks, for terms of ASCII alone, for the few rarest of
// their trigrams at any place rather than for the tiles: every page that
// holds a term holds each of its trigrams, and a common tile (the "htt" of a
// typed address) costs its whole list of pages, while a rare one at a place
// the tiles skip ("e12" in "site12") narrows the ids to the answer's. Up to
// rare_trigrams, each at most rare_spread times as common as the rarest.
constexpr std::size_t rare_trigrams = 3;
constexpr double rare_spread = 8;

Result<std::string> rare_match(sqlite::Connection& db, const std::vector<std::string>& terms)
{
    std::vector<std::string> others;
    std::vector<std::string> trigrams;
    for (const std::string& term : terms) {
        if (!base::is_ascii(term)) {
            others.push_back(term);
            continue;
        }
        for (std::size_t at = 0; at + 3 <= term.size(); ++at)
            trigrams.push_back(term.substr(at, 3));
    }
    std::string match = match_expression(others);
    if (trigrams.empty())
        return match;
    std::sort(trigrams.begin(), trigrams.end());
    trigrams.erase(std::unique(trigrams.begin(), trigrams.end()), trigrams.end());
    const auto [first, last] = TRY(page_span(db));
    std::vector<std::pair<double, std::string>> counted;
    for (std::string& trigram : trigrams)
        counted.emplace_back(TRY(pages_holding(db, trigram, first, last)), std::move(trigram));
    std::sort(counted.begin(), counted.end());
    for (std::size_t i = 0; i < std::min(rare_trigrams, counted.size()); ++i) {
        if (i > 0 && counted[i].first > rare_spread * std::max(counted[0].first, 1.0))
            break;
        if (!match.empty())
            match += " AND ";
        append_fts5_string(match, counted[i].second);
    }
    return match;
}

Result<Lookup> lookup_for(sqlite::Connection& db, const std::vector<std::string>& terms)
{
    Lookup out{match_expression(terms), {}, {}};
    if (!out.match.empty()) {
        out.match = TRY(rare_match(db, terms));
        for (const std::string& term : terms)
            if (base::decode_utf8(term).size() == 2)
                out.pairs.push_back(TRY(index_fold(db, term)));
        return out;
    }
    std::size_t longest = 0;
    std::string from;
    for (const std::string& term : terms) {
        const std::size_t length = base::decode_utf8(term).size();
        if (length > longest) {
            longest = length;
            from = term;
        }
    }
    from = TRY(index_fold(db, from));
    out.ranges.push_back({from, after_all_of(from)});
    return out;
}

// The lookup narrowed by the trigrams its pairs begin.
Lookup narrowed(Lookup lookup)
{
    for (const std::string& pair : lookup.pairs)
        add_followers(lookup, pair);
    lookup.pairs.clear();
    return lookup;
}

// The instances of the trigrams that the pairs begin, up to pair_instances.
std::string pair_instances_sql(std::size_t pairs)
{
    std::string sql;
    for (std::size_t i = 0; i < pairs; ++i) {
        if (!sql.empty())
            sql += " UNION ALL ";
        sql += "SELECT 1 FROM suggest_trigram_terms WHERE term >= ?" + std::to_string(2 * i + 1) + " AND term < ?" +
               std::to_string(2 * i + 2);
    }
    return sql + " LIMIT " + std::to_string(pair_instances);
}

// The history query's columns, whether the row qualifies and the page's
// id: of every page by suggest_recency, newest first (equal times by id, as
// the plain query's sort leaves them), or of the pages that moved since it
// last caught up, from urls, in the same order.
// The columns the walk reads of a page, with whether it qualifies, then " FROM ".
std::string walked_columns(std::size_t terms)
{
    return "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit, " + qualifies_sql(terms) +
           ", id FROM ";
}

// The walk passes the pages suggest_walked lets through, its count bound
// after the terms.
std::string walk_sql(std::size_t terms, bool moved)
{
    const std::string from = moved ? "urls WHERE id IN (" + moved_ids_sql() + ")"
                                   : "suggest_recency WHERE " + std::string(walked_function) + "(?" +
                                         std::to_string(terms + 1) + ", last_visit > 0, url, title" +
                                         term_parameters(terms) + ")";
    return walked_columns(terms) + from + " ORDER BY last_any_visit DESC, id";
}

// walk_sql's columns for the one page of suggest_recency at a place of it.
std::string place_sql(std::size_t terms)
{
    return walked_columns(terms) + "suggest_recency WHERE last_any_visit = ?" + std::to_string(terms + 1) +
           " AND id = ?" + std::to_string(terms + 2);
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
// that qualify, checked directly (a page may come more than once). The
// terms are ?1..?n, as bind_terms binds them.
std::string index_ids_sql(const Lookup& lookup, std::size_t terms)
{
    std::string sql;
    int parameter = static_cast<int>(terms);
    if (!lookup.match.empty())
        sql = "SELECT rowid FROM suggest_trigrams WHERE suggest_trigrams MATCH ?" + std::to_string(++parameter);
    for (std::size_t i = 0; i < lookup.ranges.size(); ++i) {
        if (!sql.empty())
            sql += " UNION ALL ";
        sql += "SELECT doc FROM suggest_trigram_terms WHERE term >= ?" + std::to_string(++parameter);
        sql += " AND term < ?" + std::to_string(++parameter);
    }
    const std::string qualifies = qualifies_sql(terms);
    sql += " UNION ALL SELECT id FROM (SELECT w.id, w.url, w.title, w.last_visit FROM suggest_fill f CROSS JOIN urls w "
           "ON w.id BETWEEN f.next_id AND f.end_id) WHERE " +
           qualifies + " UNION ALL SELECT id FROM urls WHERE id > " + std::string(pages_mark) + " AND " + qualifies;
    return sql;
}

Result<sqlite::CachedStatement> index_ids(sqlite::Connection& db, const Lookup& lookup,
                                          const std::vector<std::string>& terms)
{
    auto index = TRY(db.cached(index_ids_sql(lookup, terms.size())));
    TRY(bind_terms(*index, terms));
    int parameter = static_cast<int>(terms.size());
    if (!lookup.match.empty())
        TRY(index->bind(++parameter, lookup.match));
    for (const Range& range : lookup.ranges) {
        TRY(index->bind(++parameter, range.from));
        TRY(index->bind(++parameter, range.to));
    }
    return index;
}

// How fast the index's side goes beside the walk: a step for every
// index_pace pages walked, or index_boost steps for every index_row_cost
// pages once both sides have gone far enough to show that the walk has far
// more pages to read than the index has steps left. The walk's rate of
// qualifying pages tells how far it has to go; the trigram query gives its
// ids in order, so how far they have come through the page ids tells how
// many are still to come. A wrong guess costs time, never rows: both sides
// answer alike.
class Pace {
public:
    // The page ids there are lie in [first_page, last_page]; `counts_first`
    // when the index's side counts the pairs' instances before its ids.
    Pace(std::int64_t first_page, std::int64_t last_page, bool counts_first)
        : first_(first_page), last_(last_page), counting_(counts_first)
    {
    }

    // The walk has read `read` pages and found `found` that qualify.
    void walked(std::int64_t read, std::size_t found)
    {
        read_ = read;
        found_ = found;
    }
    // The count of the pairs' instances has reached `instances`.
    void counted(int instances) { counted_ = instances; }
    // The index gave `id`.
    void gave(std::int64_t id)
    {
        in_order_ = in_order_ && (ids_ == 0 || id > last_id_);
        last_id_ = id;
        ++ids_;
        counting_ = false;
    }

    double steps_per_page() const { return boosted() ? index_boost / index_row_cost : 1 / index_pace; }

private:
    static constexpr double index_boost = 4;
    static constexpr std::int64_t sure_pages = 1024;
    static constexpr std::int64_t sure_ids = 32;

    bool boosted() const
    {
        if (read_ < sure_pages)
            return false;
        const double wanted = static_cast<double>(history::max_candidates) - static_cast<double>(found_);
        const double walk_left = wanted * static_cast<double>(read_) /
                                 static_cast<double>(std::max<std::size_t>(found_, 1));
        double index_left = 0;
        if (counting_) {
            // At least the rest of the count.
            index_left = (pair_instances - counted_) * pair_instance_cost;
        } else {
            if (!in_order_ || ids_ < sure_ids || last_ < first_)
                return false;
            const double through = static_cast<double>(last_id_ - first_ + 1) / static_cast<double>(last_ - first_ + 1);
            const double expected = static_cast<double>(ids_) / std::clamp(through, 1e-9, 1.0);
            index_left = (expected - static_cast<double>(ids_)) * index_row_cost + expected * place_row_cost;
        }
        return 2 * index_left < walk_left;
    }

    std::int64_t first_;
    std::int64_t last_;
    bool counting_;
    std::int64_t read_ = 0;
    std::size_t found_ = 0;
    int counted_ = 0;
    bool in_order_ = true;
    std::int64_t ids_ = 0;
    std::int64_t last_id_ = 0;
};

Result<Pace> pace_for(sqlite::Connection& db, bool counts_first)
{
    const auto [first, last] = TRY(page_span(db));
    return Pace(first, last, counts_first);
}

// The places in suggest_recency of the ids in a JSON array (?n+1) up to a
// time (?n+2), from suggest_recency_by_id alone, or with `whole` the walk's
// columns of each (its terms in ?1..?n) with them.
std::string places_sql(std::size_t terms, bool whole)
{
    return (whole ? walked_columns(terms) : std::string("SELECT last_any_visit, id FROM ")) +
           "suggest_recency INDEXED BY suggest_recency_by_id WHERE id IN (SELECT value FROM json_each(?" +
           std::to_string(terms + 1) + ")) AND last_any_visit <= ?" + std::to_string(terms + 2);
}

// The rest of the answer once the index has given every id (`ids`, a JSON
// array of `id_count` distinct ids) and the walk has taken the pages up to
// `last`: the pages of `ids` after it, with the moved pages not yet taken, in
// the walk's order, until `out` holds the limit. When the ids are many beside
// what the answer still wants, their places come from suggest_recency_by_id
// alone and only the rows taken are read, so a common word's pages the walk
// has passed, or that come after the limit, cost an index step each. When
// they are few, most of their rows are taken, and reading each row with its
// place costs less than a statement for each row afterwards.
Result<void> finish(sqlite::Connection& db, const std::vector<std::string>& terms, const std::string& ids,
                    std::size_t id_count, const Walked& last, const std::unordered_set<std::int64_t>& moved_ids,
                    std::vector<Walked>& moved, std::vector<HistoryEntry>& out)
{
    constexpr std::size_t whole_rows_ratio = 2;
    const std::size_t wanted = static_cast<std::size_t>(history::max_candidates) - out.size();
    const bool whole = id_count <= whole_rows_ratio * wanted;
    const int key = static_cast<int>(terms.size());
    std::vector<Walked> places;
    {
        auto after = TRY(db.cached(places_sql(terms.size(), whole)));
        if (whole)
            TRY(bind_terms(*after, terms));
        TRY(after->bind(key + 1, ids));
        TRY(after->bind(key + 2, last.last_any_visit));
        while (TRY(after->step())) {
            Walked place = whole ? walked(*after)
                                 : Walked{after->column_int64(1), after->column_int64(0), std::nullopt};
            if ((!whole || place.entry) && newer(last, place) && !moved_ids.contains(place.id))
                places.push_back(std::move(place));
        }
    }
    std::sort(places.begin(), places.end(), newer);
    std::optional<sqlite::CachedStatement> row;
    if (!whole) {
        row.emplace(TRY(db.cached(place_sql(terms.size()))));
        TRY(bind_terms(**row, terms));
    }
    auto next_moved = std::find_if(moved.begin(), moved.end(), [&](const Walked& page) { return newer(last, page); });
    auto take = [&](Walked& page) {
        if (page.entry)
            out.push_back(std::move(*page.entry));
        return out.size() == static_cast<std::size_t>(history::max_candidates);
    };
    for (Walked& place : places) {
        for (; next_moved != moved.end() && newer(*next_moved, place); ++next_moved)
            if (take(*next_moved))
                return {};
        if (row) {
            (*row)->reset();
            TRY((*row)->bind(key + 1, place.last_any_visit));
            TRY((*row)->bind(key + 2, place.id));
            if (!TRY((*row)->step()))
                continue;
            place = walked(**row);
        }
        if (take(place))
            return {};
    }
    for (; next_moved != moved.end(); ++next_moved)
        if (take(*next_moved))
            return {};
    return {};
}

// The first `moved_rows` ids (rowids) of `table` above `mark` and up to
// `last`, as the last of them; `mark` itself when there is none.
Result<std::int64_t> bound_above(sqlite::Connection& db, std::string_view table, std::int64_t mark, std::int64_t last)
{
    auto bound = TRY(db.cached("SELECT COALESCE((SELECT rowid FROM " + std::string(table) +
                               " WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT 1 OFFSET ?3), "
                               "(SELECT MAX(rowid) FROM " +
                               std::string(table) + " WHERE rowid > ?1 AND rowid <= ?2), ?1)"));
    TRY(bound->bind(1, mark));
    TRY(bound->bind(2, last));
    TRY(bound->bind(3, moved_rows - 1));
    TRY(bound->step());
    return bound->column_int64(0);
}

// Rewrites the entries in suggest_recency of the pages of the first
// moved_rows notes in suggest_moved, visits above the visits mark and pages
// above the pages mark, as far as the round reaches, from their rows now,
// and moves the marks past them; the new pages then wait in suggest_fill for
// the trigram index. False when nothing of the round was waiting.
Result<bool> catch_up(sqlite::Connection& db, const Round& round)
{
    std::int64_t visits = 0;
    std::int64_t pages = 0;
    {
        auto marks = TRY(db.cached("SELECT visits, pages FROM suggest_marks"));
        if (!TRY(marks->step()))
            return tl::unexpected(Error::invalid_input("the suggestions' index has no marks"));
        visits = marks->column_int64(0);
        pages = marks->column_int64(1);
    }
    const std::int64_t last_note = TRY(bound_above(db, "suggest_moved", 0, round.note));
    const std::int64_t visits_to = TRY(bound_above(db, "visits", visits, round.visit));
    const std::int64_t pages_to = TRY(bound_above(db, "urls", pages, round.page));
    if (last_note == 0 && visits_to == visits && pages_to == pages) {
        // With the newest visits deleted, later ones take their ids again:
        // the mark comes down, so that they count as moves as they come.
        auto lower = TRY(db.cached("UPDATE suggest_marks SET visits = COALESCE((SELECT MAX(id) FROM visits), 0) "
                                   "WHERE visits > COALESCE((SELECT MAX(id) FROM visits), 0)"));
        TRY(lower->run());
        return false;
    }
    constexpr std::string_view moved =
        "WITH moved(id) AS (SELECT id FROM suggest_moved WHERE rowid <= ?1 UNION SELECT url_id FROM visits "
        "WHERE id > ?2 AND id <= ?3 UNION SELECT id FROM urls WHERE id > ?4 AND id <= ?5) ";
    for (const std::string& sql : {std::string(moved) + "DELETE FROM suggest_recency WHERE id IN moved",
                                   std::string(moved) + "INSERT INTO suggest_recency SELECT " +
                                       std::string(recency_columns) + " FROM urls WHERE id IN moved"}) {
        auto step = TRY(db.cached(sql));
        TRY(step->bind(1, last_note));
        TRY(step->bind(2, visits));
        TRY(step->bind(3, visits_to));
        TRY(step->bind(4, pages));
        TRY(step->bind(5, pages_to));
        TRY(step->run());
    }
    {
        auto done = TRY(db.cached("DELETE FROM suggest_moved WHERE rowid <= ?1"));
        TRY(done->bind(1, last_note));
        TRY(done->run());
    }
    // The new pages join the range that ends just before them, or start one.
    if (pages_to > pages) {
        for (std::string_view sql : {"INSERT INTO suggest_fill SELECT ?1, ?2 WHERE NOT EXISTS "
                                     "(SELECT 1 FROM suggest_fill WHERE end_id = ?1 - 1)",
                                     "UPDATE suggest_fill SET end_id = ?2 WHERE end_id = ?1 - 1"}) {
            auto wait = TRY(db.cached(sql));
            TRY(wait->bind(1, pages + 1));
            TRY(wait->bind(2, pages_to));
            TRY(wait->run());
        }
    }
    auto marks = TRY(db.cached("UPDATE suggest_marks SET visits = ?1, pages = ?2"));
    TRY(marks->bind(1, visits_to));
    TRY(marks->bind(2, pages_to));
    TRY(marks->run());
    return true;
}

}  // namespace

std::string match_expression(const std::vector<std::string>& terms)
{
    std::string out;
    auto require = [&](std::string_view text) {
        if (!out.empty())
            out += " AND ";
        append_fts5_string(out, text);
    };
    for (const std::string& term : terms) {
        if (!base::is_valid_utf8(term)) {
            if (base::decode_utf8(term).size() >= 3)
                require(term);  // a phrase, tokenized as the index's text is
            continue;
        }
        // Where each character begins, and where the term ends.
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < term.size(); ++at)
            if ((static_cast<unsigned char>(term[at]) & 0xc0) != 0x80)
                starts.push_back(at);
        const std::size_t length = starts.size();
        if (length < 3)
            continue;  // no trigram inside it; the LIKE filter alone checks it
        starts.push_back(term.size());
        auto tile = [&](std::size_t first) {
            require(std::string_view(term).substr(starts[first], starts[first + 3] - starts[first]));
        };
        for (std::size_t first = 0; first + 3 < length; first += 3)
            tile(first);
        tile(length - 3);
    }
    return out;
}

Result<State> ensure(sqlite::Connection& db)
{
    TRY(add_function(db, match_function, -1, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, match));
    TRY(add_function(db, walked_function, -1, SQLITE_DIRECTONLY, walked_filter));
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
    if (present == expected) {
        auto marks = TRY(db.cached("SELECT COUNT(*) FROM suggest_marks"));
        TRY(marks->step());
        if (marks->column_int64(0) == 1)
            return fill_state(db);
    }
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
        // Every page already there lies above the pages mark: the store's
        // thread takes them in, the open copies nothing.
        TRY(c.exec("INSERT INTO suggest_marks SELECT COALESCE((SELECT MAX(id) FROM visits), 0), "
                   "COALESCE((SELECT MIN(id) FROM urls) - 1, 0)"));
        return fill_state(c);
    });
}

Result<Round> round_start(sqlite::Connection& db)
{
    auto last = TRY(db.cached("SELECT (SELECT COALESCE(MAX(rowid), 0) FROM suggest_moved), "
                              "(SELECT COALESCE(MAX(id), 0) FROM visits), (SELECT COALESCE(MAX(id), 0) FROM urls)"));
    TRY(last->step());
    return Round{last->column_int64(0), last->column_int64(1), last->column_int64(2)};
}

Result<std::optional<State>> fill_step(sqlite::Connection& db, const Round& round)
{
    return transact(db, [&](sqlite::Connection& c) -> Result<std::optional<State>> {
        if (TRY(catch_up(c, round)))
            return std::nullopt;
        std::int64_t range = 0;
        std::int64_t next = 0;
        std::int64_t end = 0;
        {
            auto first = TRY(c.cached("SELECT rowid, next_id, end_id FROM suggest_fill LIMIT 1"));
            if (!TRY(first->step()))
                return TRY(fill_state(c));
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
            return std::nullopt;
        }
        auto done = TRY(c.cached("DELETE FROM suggest_fill WHERE rowid = ?1"));
        TRY(done->bind(1, range));
        TRY(done->run());
        return std::nullopt;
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
    // No range reaches past the pages there are, so the new pages, and those
    // above the mark already, wait as one range from the first of them.
    TRY(db.exec("UPDATE suggest_fill SET end_id = COALESCE((SELECT MAX(id) FROM urls), 0) "
                "WHERE end_id > COALESCE((SELECT MAX(id) FROM urls), 0); "
                "DELETE FROM suggest_fill WHERE end_id < next_id; "
                "DROP TRIGGER suggest_urls_insert; DROP TRIGGER suggest_urls_recency"));
    auto first = TRY(db.cached("SELECT MIN(pages, COALESCE((SELECT MAX(id) FROM urls), 0)) + 1 FROM suggest_marks"));
    if (!TRY(first->step()))
        return tl::unexpected(Error::invalid_input("the suggestions' index has no marks"));
    return Bulk{first->column_int64(0)};
}

Result<void> bulk_end(sqlite::Connection& db, Bulk bulk)
{
    // The bulk's pages go into the trigram index in one statement, so that
    // none waits once the transaction ends. FTS5 merges its segments as it
    // writes them; with that off for the statement it costs about half,
    // and a crisis merge only past 64 segments a level (kept after, so that
    // the next small write does not merge all the bulk left at once).
    TRY(db.exec("INSERT INTO suggest_trigrams(suggest_trigrams, rank) VALUES ('automerge', 0); "
                "INSERT INTO suggest_trigrams(suggest_trigrams, rank) VALUES ('crisismerge', 64)"));
    {
        auto index = TRY(db.cached(index_pages_sql()));
        TRY(index->bind(1, bulk.first));
        TRY(index->bind(2, std::numeric_limits<std::int64_t>::max()));
        TRY(index->run());
    }
    TRY(db.exec("INSERT INTO suggest_trigrams(suggest_trigrams, rank) VALUES ('automerge', 4)"));
    TRY(db.exec("DELETE FROM suggest_moved; DELETE FROM suggest_recency; INSERT INTO suggest_recency SELECT " +
                std::string(recency_columns) +
                " FROM urls ORDER BY last_any_visit DESC, id; "
                "UPDATE suggest_marks SET visits = COALESCE((SELECT MAX(id) FROM visits), 0), "
                "pages = MAX(pages, COALESCE((SELECT MAX(id) FROM urls), 0))"));
    for (const Object& object : objects())
        if (object.name == std::string_view("suggest_urls_insert") ||
            object.name == std::string_view("suggest_urls_recency"))
            TRY(db.exec(object.sql));
    return {};
}

Result<void> clear_history(sqlite::Connection& db)
{
    bool indexed = false;
    {
        auto present = TRY(db.cached("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'suggest_marks')"));
        TRY(present->step());
        indexed = present->column_int64(0) != 0;
    }
    if (!indexed) {
        TRY(db.exec("DELETE FROM visits; DELETE FROM urls;"));
        return {};
    }
    // Every page waiting and no visit above the mark, so that the triggers
    // skip them one by one; then the index is emptied whole.
    TRY(db.exec("DELETE FROM suggest_fill; "
                "INSERT INTO suggest_fill VALUES (-9223372036854775808, 9223372036854775807); "
                "UPDATE suggest_marks SET visits = 9223372036854775807; "
                "DELETE FROM suggest_recency; DELETE FROM visits; DELETE FROM urls; DELETE FROM suggest_fill; "
                "DELETE FROM suggest_moved; UPDATE suggest_marks SET visits = 0, pages = 0; "
                "INSERT INTO suggest_trigrams(suggest_trigrams) VALUES ('delete-all');"));
    return {};
}

Result<std::vector<HistoryEntry>> candidates(sqlite::Connection& db, State state, const std::vector<std::string>& terms)
{
    if (state == State::absent)
        return history::history_candidates(db, terms, false);
    if (state == State::filling) {
        // Most pages not yet in the recency order (a file that gained the
        // index at open): reading and sorting them all from urls costs more
        // than the plain query. Counted by their ids, which is at least as
        // many. Pages that wait only for the trigram index cost a check each,
        // less than the plain query's, however many wait.
        auto waiting =
            TRY(db.cached("SELECT 4 * (COALESCE((SELECT MAX(id) FROM urls), 0) - " + std::string(pages_mark) +
                          ") > COALESCE((SELECT MAX(id) - MIN(id) + 1 FROM urls), 0)"));
        TRY(waiting->step());
        if (waiting->column_int64(0) != 0)
            return history::history_candidates(db, terms, false);
    }
    Lookup lookup = TRY(lookup_for(db, terms));
    // The pages that moved are met at their new place, not at their entry
    // (nowhere when gone since).
    std::unordered_set<std::int64_t> moved_ids;
    {
        auto noted = TRY(db.cached(moved_ids_sql()));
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
    // for every index_pace of them the index gives one more id (faster once
    // the walk shows it has far to go: Pace). The first to finish
    // answers, so together they cost about twice the cheaper.
    WalkCount count;
    auto walk = TRY(db.cached(walk_sql(terms.size(), false)));
    TRY(bind_terms(*walk, terms));
    TRY(walk->bind_pointer(static_cast<int>(terms.size()) + 1, &count, walk_count_type));
    std::vector<HistoryEntry> out;
    std::vector<std::int64_t> ids;
    // A term of two characters narrows the longer terms' pages to those with
    // a trigram it begins, when those trigrams are few: counting them comes
    // first on the index's side.
    std::optional<sqlite::CachedStatement> index;
    std::optional<sqlite::CachedStatement> pairs;
    int counted = 0;
    if (lookup.pairs.empty()) {
        index.emplace(TRY(index_ids(db, lookup, terms)));
    } else {
        pairs.emplace(TRY(db.cached(pair_instances_sql(lookup.pairs.size()))));
        for (std::size_t i = 0; i < lookup.pairs.size(); ++i) {
            TRY((*pairs)->bind(static_cast<int>(2 * i + 1), lookup.pairs[i]));
            TRY((*pairs)->bind(static_cast<int>(2 * i + 2), after_all_of(lookup.pairs[i])));
        }
    }
    Pace pace = TRY(pace_for(db, !lookup.pairs.empty()));
    // The next id into `ids`, or a step of the count; false once every id is given.
    auto index_step = [&]() -> Result<bool> {
        if (index) {
            if (!TRY((*index)->step()))
                return false;
            ids.push_back((*index)->column_int64(0));
            pace.gave(ids.back());
            return true;
        }
        for (int i = 0; i < static_cast<int>(index_pace / pair_instance_cost); ++i) {
            if (TRY((*pairs)->step()) && ++counted < pair_instances)
                continue;
            const bool few = counted < pair_instances;
            pairs.reset();
            if (few)
                lookup = narrowed(std::move(lookup));
            index.emplace(TRY(index_ids(db, lookup, terms)));
            break;
        }
        pace.counted(counted);
        return true;
    };
    bool all_ids = false;
    // Once the index has given every id, the pages the walk still reads
    // before the rest of them is placed instead.
    double rest = 0;
    double credit = 0;
    auto finished = [&](const Walked& last) -> Result<bool> {
        std::string list = "[";
        for (std::int64_t id : ids) {
            if (list.size() > 1)
                list += ',';
            list += std::to_string(id);
        }
        list += ']';
        TRY(finish(db, terms, list, ids.size(), last, moved_ids, moved, out));
        return true;
    };
    std::int64_t pages_walked = 0;
    // Takes the next page of the walk, `read` pages on from the last; true
    // once the index or the limit answered.
    auto take = [&](Walked& page, std::int64_t read) -> Result<bool> {
        const Walked last{page.id, page.last_any_visit, std::nullopt};
        if (page.entry) {
            out.push_back(std::move(*page.entry));
            if (out.size() == static_cast<std::size_t>(history::max_candidates))
                return true;
        }
        if (all_ids)
            return (rest -= static_cast<double>(read)) > 0 ? false : finished(last);
        pace.walked(pages_walked += read, out.size());
        for (credit += static_cast<double>(read) * pace.steps_per_page(); credit >= 1; credit -= 1) {
            if (!TRY(index_step())) {
                all_ids = true;
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                // Every page that qualified so far is one of the ids: the
                // others are still ahead. While the walk meets them often
                // enough, reading on costs less than placing them all.
                rest = (static_cast<double>(ids.size()) - static_cast<double>(out.size())) * place_row_cost;
                return rest > 0 ? false : finished(last);
            }
        }
        return false;
    };
    std::size_t next_moved = 0;
    std::int64_t read_before = 0;  // count.read at the last page taken
    while (TRY(walk->step())) {
        Walked page = walked(*walk);
        if (moved_ids.contains(page.id))
            continue;
        for (; next_moved < moved.size() && newer(moved[next_moved], page); ++next_moved)
            if (TRY(take(moved[next_moved], 1)))
                return out;
        const std::int64_t read = count.read - read_before;
        read_before = count.read;
        if (TRY(take(page, read)))
            return out;
    }
    for (; next_moved < moved.size(); ++next_moved)
        if (TRY(take(moved[next_moved], 1)))
            return out;
    return out;
}

}  // namespace tavelin::store::suggest_index
