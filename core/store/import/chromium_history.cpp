/*
 * Reads a profile's history from a temporary copy of its database. The urls table is read first
 * and fills the pages along with a map from row id to page index; the visits table is then joined
 * to the pages through that map. A failed step or a value of the wrong type ends the whole read
 * with an error, while rows that are merely unwanted are skipped.
 */
#include "core/store/import/chromium.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/base/sqlite.h"
#include "core/store/import/files.h"
#include "core/store/import/snapshot.h"
#include "core/store/import/sqlite_rows.h"
#include "core/store/import/times.h"

namespace tavelin::store::import::chromium {
namespace {

// The core type is the low byte; the rest are qualifiers (redirects,
// chain starts). Navigations inside frames are not the user's page loads.
std::optional<Transition> transition_of(std::int64_t transition)
{
    // The mask drops the qualifiers: 0x30000001 becomes 1 and counts as Typed. An unlisted core
    // type still counts as a Link, so its visit is kept.
    switch (transition & 0xff) {
    case 1:
        return Transition::Typed;
    case 8:
        return Transition::Reload;
    case 3:
    case 4:
        return std::nullopt;
    default:
        return Transition::Link;
    }
}

Result<ImportedHistory> read_copy(const std::filesystem::path& copy, const std::filesystem::path& file)
{
    auto fail = [&](const sqlite::Error& error) { return tl::unexpected(read_failure(file, error)); };
    // Read-write, so that SQLite can roll back a journal copied beside it.
    auto db = sqlite::Connection::open(copy.string(), {.access = sqlite::Access::read_write});
    if (!db)
        return fail(db.error());
    ImportedHistory history;
    std::unordered_map<std::int64_t, std::size_t> page_of;
    {
        // SQLite can store values of another type than the column declares and converts them
        // silently on reading, so each row also carries its typeof results, starting at column 3.
        auto urls = db->prepare("SELECT id, url, title, typeof(id), typeof(url), typeof(title) FROM urls");
        if (!urls)
            return fail(urls.error());
        for (;;) {
            auto row = urls->step();
            if (!row)
                return fail(row.error());
            if (!*row)
                break;
            TRY(check_column_types(
                *urls, 3, {{"urls.id", {"integer"}}, {"urls.url", {"text"}}, {"urls.title", {"text", "null"}}}, file));
            std::string url = urls->column_text(1);
            if (!importable(url))
                continue;
            // The index is taken before the push. With ids 5, 7 and 9, where 7 is not importable,
            // 5 maps to 0 and 9 to 1; visits to 7 then find no page and are dropped below.
            page_of[urls->column_int64(0)] = history.pages.size();
            history.pages.push_back(ImportedPage{std::move(url), urls->column_text(2)});
        }
    }
    auto visits = db->prepare(
        "SELECT url, visit_time, transition, typeof(url), typeof(visit_time), typeof(transition) FROM visits");
    if (!visits)
        return fail(visits.error());
    for (;;) {
        auto row = visits->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            break;
        TRY(check_column_types(
            *visits, 3,
            {{"visits.url", {"integer"}}, {"visits.visit_time", {"integer"}}, {"visits.transition", {"integer"}}},
            file));
        auto page = page_of.find(visits->column_int64(0));
        auto at = chromium_time_ms(visits->column_int64(1));
        auto transition = transition_of(visits->column_int64(2));
        if (page == page_of.end() || !at || !transition)
            continue;
        history.visits.push_back(ImportedVisit{page->second, *at, *transition});
    }
    return history;
}

}  // namespace

Result<ImportedHistory> read_history(const std::filesystem::path& profile)
{
    const std::filesystem::path file = profile / "History";
    // The folder must outlive read_copy, which opens the database inside it; the history returned
    // owns its strings and needs neither.
    TempFolder folder = TRY(TempFolder::create());
    auto copy = TRY(snapshot_database(file, folder.path()));
    if (!copy)
        return ImportedHistory{};
    return read_copy(*copy, file);
}

}  // namespace tavelin::store::import::chromium
