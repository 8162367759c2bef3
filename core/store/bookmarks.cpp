/*
 * Keeps the bookmark tree in one table, where a row names its parent and its position among that
 * parent's children. The functions in the bookmarks namespace work on a connection whose lock the
 * caller holds; the Store methods at the end take the lock or go through write() and then call
 * them. Adding uses the position after the highest one, while moving and deleting change the row
 * first and then rewrite the positions of the folders concerned as 0, 1, 2 and so on.
 */
#include "core/store/bookmarks.h"

#include <set>

#include "core/base/text.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"

namespace tavelin::store {

namespace {

// bookmarks::bookmark() reads these columns by index, so the order here and the indexes there must
// change together.
#define BOOKMARK_COLUMNS "id, parent_id, folder, title, url, position, created_at"

constexpr std::string_view get_sql = "SELECT " BOOKMARK_COLUMNS " FROM bookmarks WHERE id = ?1";
// The subquery picks the position: children at 0, 1 and 2 give 3, and a parent with none gives 0
// because MAX is then NULL. IS also matches a NULL parent, which = would not, so the top level
// works the same way.
constexpr std::string_view insert_sql =
    "INSERT INTO bookmarks (parent_id, folder, title, url, position, created_at) VALUES (?1, ?2, ?3, ?4, "
    "(SELECT COALESCE(MAX(position) + 1, 0) FROM bookmarks WHERE parent_id IS ?1), ?5)";
constexpr std::string_view position_sql = "UPDATE bookmarks SET position = ?2 WHERE id = ?1";
constexpr std::string_view children_ids_sql = "SELECT id FROM bookmarks WHERE parent_id IS ?1 ORDER BY position";
constexpr std::string_view children_sql = "SELECT " BOOKMARK_COLUMNS
                                          " FROM bookmarks WHERE parent_id IS ?1 ORDER BY position";
constexpr std::string_view for_url_sql = "SELECT " BOOKMARK_COLUMNS " FROM bookmarks WHERE url = ?1 ORDER BY id";

std::string bookmark_name(std::int64_t id)
{
    return "bookmark " + std::to_string(id);
}

bool url_is_blank(std::string_view url)
{
    return base::trim_white_space(url).empty();
}

Result<std::vector<Bookmark>> read_all(sqlite::Statement& query)
{
    // A failed step returns its error and drops the rows read so far, so the caller gets the whole
    // list or none of it.
    std::vector<Bookmark> out;
    while (TRY(query.step()))
        out.push_back(bookmarks::bookmark(query));
    return out;
}

Result<std::vector<std::int64_t>> read_ids(sqlite::Statement& query)
{
    std::vector<std::int64_t> out;
    while (TRY(query.step()))
        out.push_back(query.column_int64(0));
    return out;
}

}  // namespace

namespace bookmarks {

Bookmark bookmark(const sqlite::Statement& row)
{
    return Bookmark{
        .id = row.column_int64(0),
        .parent_id = row.column_is_null(1) ? std::nullopt : std::optional(row.column_int64(1)),
        .kind = row.column_int64(2) == 1 ? BookmarkKind::Folder : BookmarkKind::Url,
        .title = row.column_text(3),
        .url = row.column_optional_text(4),
        .position = row.column_int64(5),
        .created_at = row.column_int64(6),
    };
}

Result<Bookmark> get(sqlite::Connection& db, std::int64_t id)
{
    auto query = TRY(db.cached(get_sql));
    TRY(query->bind(1, id));
    // A missing row is an error, not an empty result, so callers can use get() as their check that
    // an item exists.
    if (!TRY(query->step()))
        return tl::unexpected(Error::not_found(bookmark_name(id)));
    return bookmark(*query);
}

Result<void> check_folder(sqlite::Connection& db, std::int64_t id)
{
    const Bookmark item = TRY(get(db, id));
    if (item.kind != BookmarkKind::Folder)
        return tl::unexpected(Error::invalid_input(bookmark_name(id) + " is not a folder"));
    return {};
}

Result<std::int64_t> insert(sqlite::Connection& db, std::optional<std::int64_t> parent_id,
                            const std::optional<std::string>& url, const std::string& title, std::int64_t created_at)
{
    if (parent_id)
        TRY(check_folder(db, *parent_id));
    auto insert = TRY(db.cached(insert_sql));
    TRY(insert->bind(1, parent_id));
    // An absent URL is what makes the row a folder: the flag is set and the url column stays NULL.
    TRY(insert->bind(2, !url.has_value()));
    TRY(insert->bind(3, title));
    TRY(insert->bind(4, url));
    TRY(insert->bind(5, created_at));
    TRY(insert->run());
    return db.last_insert_rowid();
}

Result<void> write_positions(sqlite::Connection& db, const std::vector<std::int64_t>& ids)
{
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto update = TRY(db.cached(position_sql));
        TRY(update->bind(1, ids[i]));
        TRY(update->bind(2, i));
        TRY(update->run());
    }
    return {};
}

Result<void> renumber(sqlite::Connection& db, std::optional<std::int64_t> parent_id)
{
    // The ids are copied out and the query's scope ends before write_positions() updates the
    // positions it was ordered by.
    std::vector<std::int64_t> ids;
    {
        auto query = TRY(db.cached(children_ids_sql));
        TRY(query->bind(1, parent_id));
        ids = TRY(read_ids(*query));
    }
    return write_positions(db, ids);
}

Result<std::vector<Bookmark>> search(sqlite::Connection& db, const std::vector<std::string>& terms, std::uint32_t limit)
{
    // The text varies with the number of terms and the limit, so it is prepared anew instead of
    // cached. The limit is a number and can be joined in directly, while the terms are bound.
    std::string sql = "SELECT " BOOKMARK_COLUMNS " FROM bookmarks WHERE folder = 0";
    append_term_clauses(sql, terms.size());
    sql += " ORDER BY created_at DESC LIMIT ";
    sql += std::to_string(limit);
    auto query = TRY(db.prepare(sql));
    TRY(bind_terms(query, terms));
    return read_all(query);
}

}  // namespace bookmarks

Result<std::int64_t> Store::add_bookmark(std::optional<std::int64_t> parent_id, const std::string& title,
                                         const std::string& url)
{
    if (url_is_blank(url))
        return tl::unexpected(Error::invalid_input("bookmark url is empty"));
    return write([&](sqlite::Connection& db) { return bookmarks::insert(db, parent_id, url, title, now_ms()); });
}

Result<std::int64_t> Store::add_bookmark_folder(std::optional<std::int64_t> parent_id, const std::string& title)
{
    return write(
        [&](sqlite::Connection& db) { return bookmarks::insert(db, parent_id, std::nullopt, title, now_ms()); });
}

Result<void> Store::move_bookmark(std::int64_t id, std::optional<std::int64_t> parent_id,
                                  std::optional<std::uint32_t> position)
{
    return write([&](sqlite::Connection& db) -> Result<void> {
        // Read before any change: it gives the old parent needed at the end, and a missing id
        // fails here.
        const Bookmark item = TRY(bookmarks::get(db, id));
        if (parent_id) {
            TRY(bookmarks::check_folder(db, *parent_id));
            // A parent chain written outside (or damaged) may loop without
            // passing `id`; stop at the first item met twice.
            std::set<std::int64_t> seen;
            // Walks from the target folder up to the top level. With 5 inside 2 inside 1, moving 1
            // into 5 meets 1 on the way and is refused, since 1 would become its own ancestor.
            for (std::optional<std::int64_t> current = parent_id; current;) {
                if (*current == id)
                    return tl::unexpected(Error::invalid_input("cannot move a folder into itself"));
                if (!seen.insert(*current).second)
                    return tl::unexpected(
                        Error::invalid_input("the folders above " + bookmark_name(*parent_id) + " form a cycle"));
                current = TRY(bookmarks::get(db, *current)).parent_id;
            }
        }
        std::vector<std::int64_t> siblings;
        {
            auto query =
                TRY(db.prepare("SELECT id FROM bookmarks WHERE parent_id IS ?1 AND id <> ?2 ORDER BY position"));
            TRY(query.bind(1, parent_id));
            TRY(query.bind(2, id));
            siblings = TRY(read_ids(query));
        }
        // The position counts the siblings without the item itself. Moving 2 within [2, 3, 4] to
        // position 1 gives [3, 2, 4], and to position 2 gives [3, 4, 2]. A larger position, or
        // none, appends.
        if (position && *position <= siblings.size())
            siblings.insert(siblings.begin() + *position, id);
        else
            siblings.push_back(id);
        {
            auto update = TRY(db.prepare("UPDATE bookmarks SET parent_id = ?2 WHERE id = ?1"));
            TRY(update.bind(1, id));
            TRY(update.bind(2, parent_id));
            TRY(update.run());
        }
        TRY(bookmarks::write_positions(db, siblings));
        // The old folder has a gap only if the item left it: taking 3 from 2, 3, 4 leaves
        // positions 0 and 2, which become 0 and 1. The parent was updated above, so renumber() no
        // longer finds the item there.
        if (item.parent_id != parent_id)
            TRY(bookmarks::renumber(db, item.parent_id));
        return {};
    });
}

Result<void> Store::delete_bookmark(std::int64_t id)
{
    return write([&](sqlite::Connection& db) -> Result<void> {
        // The parent must be known before the row goes, for its remaining children are renumbered
        // afterwards.
        const Bookmark item = TRY(bookmarks::get(db, id));
        {
            auto remove = TRY(db.prepare("DELETE FROM bookmarks WHERE id = ?1"));
            TRY(remove.bind(1, id));
            TRY(remove.run());
        }
        return bookmarks::renumber(db, item.parent_id);
    });
}

Result<void> Store::update_bookmark(std::int64_t id, const std::string& title, const std::optional<std::string>& url)
{
    auto held = lock();
    auto& db = held.connection();
    const Bookmark item = TRY(bookmarks::get(db, id));
    if (url && item.kind == BookmarkKind::Folder)
        return tl::unexpected(Error::invalid_input("a folder has no url"));
    if (url && url_is_blank(*url))
        return tl::unexpected(Error::invalid_input("bookmark url is empty"));
    // A NULL ?3 keeps the stored URL, so a call without one changes the title alone.
    auto update = TRY(db.prepare("UPDATE bookmarks SET title = ?2, url = COALESCE(?3, url) WHERE id = ?1"));
    TRY(update.bind(1, id));
    TRY(update.bind(2, title));
    TRY(update.bind(3, url));
    TRY(update.run());
    return {};
}

Result<Bookmark> Store::bookmark(std::int64_t id)
{
    auto held = lock();
    return bookmarks::get(held.connection(), id);
}

Result<std::vector<Bookmark>> Store::bookmark_children(std::optional<std::int64_t> parent_id)
{
    auto held = lock();
    auto query = TRY(held.connection().cached(children_sql));
    TRY(query->bind(1, parent_id));
    return read_all(*query);
}

Result<std::vector<Bookmark>> Store::bookmarks_for_url(std::string_view url)
{
    auto held = lock();
    auto query = TRY(held.connection().cached(for_url_sql));
    TRY(query->bind(1, url));
    return read_all(*query);
}

Result<std::vector<Bookmark>> Store::search_bookmarks(std::string_view text, std::uint32_t limit)
{
    const std::vector<std::string> words = history::terms(text);
    // Without this return the query would have no term to narrow it.
    if (words.empty())
        return std::vector<Bookmark>();
    auto held = lock();
    return bookmarks::search(held.connection(), words, limit);
}

}  // namespace tavelin::store
