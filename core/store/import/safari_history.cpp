/*
 * Copies the history database to a temporary folder, then turns its joined visit rows into pages
 * and visits. Each visit refers to its page by index into the page list, so pages are only ever
 * appended. Rows come in ascending visit time, which the choice of title relies on.
 */
#include "core/store/import/safari.h"

#include <string>
#include <unordered_map>

#include "core/base/sqlite.h"
#include "core/store/import/files.h"
#include "core/store/import/snapshot.h"
#include "core/store/import/sqlite_rows.h"
#include "core/store/import/times.h"

namespace tavelin::store::import::safari {
namespace {

// `copy` is the database opened; `file` is the source that errors name.
Result<ImportedHistory> read_copy(const std::filesystem::path& copy, const std::filesystem::path& file)
{
    auto fail = [&](const sqlite::Error& error) { return tl::unexpected(read_failure(file, error)); };
    // Read-write, so that SQLite can roll back a journal copied beside it.
    auto db = sqlite::Connection::open(copy.string(), {.access = sqlite::Access::read_write});
    if (!db)
        return fail(db.error());
    auto rows = db->prepare("SELECT i.url, v.visit_time, v.title, typeof(i.url), typeof(v.visit_time), typeof(v.title)"
                            " FROM history_visits v\n         JOIN history_items i ON i.id = v.history_item\n"
                            "         ORDER BY v.visit_time");
    if (!rows)
        return fail(rows.error());
    ImportedHistory history;
    std::unordered_map<std::string, std::size_t> page_of;
    for (;;) {
        auto row = rows->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            break;
        // SQLite can hold a different type in each row of a column, so the check runs per row. The
        // typeof() results sit in columns 3 to 5.
        TRY(check_column_types(*rows, 3,
                               {{"history_items.url", {"text"}},
                                {"history_visits.visit_time", {"real", "integer"}},
                                {"history_visits.title", {"text", "null"}}},
                               file));
        std::string url = rows->column_text(0);
        auto at = safari_time_ms(rows->column_double(1));
        // Skipping before the page is added means that no page is left without a visit.
        if (!importable(url) || !at)
            continue;
        // The key is a copy, so `url` can still be moved below. A new page's index is the size
        // before the append: the third distinct url gets 2.
        auto [page, added] = page_of.try_emplace(url, history.pages.size());
        if (added)
            history.pages.push_back(ImportedPage{std::move(url), {}});
        // Later rows are newer, so they overwrite; an empty title leaves the older one.
        if (std::string title = rows->column_text(2); !title.empty())
            history.pages[page->second].title = std::move(title);
        history.visits.push_back(ImportedVisit{page->second, *at, Transition::Link});
    }
    return history;
}

}  // namespace

Result<ImportedHistory> read_history(const std::filesystem::path& folder)
{
    const std::filesystem::path file = folder / "History.db";
    // Outlives the connection, which read_copy closes before it returns.
    TempFolder temporary = TRY(TempFolder::create());
    auto copy = TRY(snapshot_database(file, temporary.path(), read_error));
    if (!copy)
        return ImportedHistory{};
    return read_copy(*copy, file);
}

}  // namespace tavelin::store::import::safari
