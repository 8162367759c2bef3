// Store::import: the reads, then the merge into the profile database.

#include "core/store/store.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/store/bookmarks.h"
#include "core/store/history.h"
#include "core/store/import/chromium.h"
#include "core/store/import/safari.h"
#include "core/store/suggest_index.h"

namespace tavelin::store {
namespace {

using import::ImportSummary;
using import::Node;

constexpr const char* folder_sql = "SELECT id FROM bookmarks WHERE parent_id IS ?1 AND folder = 1 AND title = ?2\n"
                                   "             ORDER BY position LIMIT 1";
constexpr const char* link_present_sql = "SELECT 1 FROM bookmarks WHERE parent_id = ?1 AND url = ?2";
constexpr const char* visit_present_sql = "SELECT 1 FROM visits WHERE url_id = ?1 AND visited_at = ?2";

struct Read {
    std::optional<std::vector<Node>> bookmarks;
    std::optional<import::ImportedHistory> history;
};

// Bookmarks first; the first failure ends the import before anything is written.
Result<Read> read_source(const import::ImportSource& source, bool bookmarks, bool history)
{
    Read read;
    if (source.browser == import::Browser::Safari) {
        if (bookmarks)
            read.bookmarks = TRY(import::safari::read_bookmarks(source.path));
        if (history)
            read.history = TRY(import::safari::read_history(source.path));
        return read;
    }
    std::error_code ignored;
    if (!std::filesystem::is_directory(source.path, ignored))
        return tl::unexpected(Error::not_found(source.path.string()));
    if (bookmarks)
        read.bookmarks = TRY(import::chromium::read_bookmarks(source.path));
    if (history)
        read.history = TRY(import::chromium::read_history(source.path));
    return read;
}

// The parent's first folder titled `title` by position, else a new one
// appended after its last child.
Result<std::int64_t> folder(sqlite::Connection& db, std::optional<std::int64_t> parent, const std::string& title,
                            std::int64_t now)
{
    {
        auto find = TRY(db.cached(folder_sql));
        TRY(find->bind(1, parent));
        TRY(find->bind(2, title));
        if (TRY(find->step()))
            return find->column_int64(0);
    }
    return bookmarks::insert(db, parent, std::nullopt, title, now);
}

Result<bool> link_present(sqlite::Connection& db, std::int64_t parent, const std::string& url)
{
    auto find = TRY(db.cached(link_present_sql));
    TRY(find->bind(1, parent));
    TRY(find->bind(2, url));
    return TRY(find->step());
}

// The readers bound the nesting at 512 levels, which bounds this recursion.
Result<void> merge(sqlite::Connection& db, std::int64_t parent, const std::vector<Node>& nodes, ImportSummary& summary)
{
    for (const Node& node : nodes) {
        if (const auto* sub = std::get_if<Node::Folder>(&node.value)) {
            const std::int64_t id = TRY(folder(db, parent, sub->title, now_ms()));
            TRY(merge(db, id, sub->children, summary));
            continue;
        }
        const auto& link = std::get<Node::Link>(node.value);
        if (TRY(link_present(db, parent, link.url))) {
            ++summary.bookmarks_skipped;
            continue;
        }
        TRY(bookmarks::insert(db, parent, link.url, link.title, link.added));
        ++summary.bookmarks_added;
    }
    return {};
}

// Each page is written once, on its first visit; pages without visits never
// reach the database. The duplicate check is lent from the cache once for the
// whole loop rather than looked up per visit.
Result<void> add_history(sqlite::Connection& db, const import::ImportedHistory& imported, ImportSummary& summary)
{
    auto present = TRY(db.cached(visit_present_sql));
    std::vector<std::optional<std::int64_t>> url_ids(imported.pages.size());
    for (const import::ImportedVisit& visit : imported.visits) {
        if (visit.page >= imported.pages.size())
            std::abort();  // the readers index only their own pages
        std::optional<std::int64_t>& url_id = url_ids[visit.page];
        if (!url_id) {
            const import::ImportedPage& page = imported.pages[visit.page];
            url_id = TRY(history::upsert_url(db, page.url, page.title, history::TitleRule::fill_empty));
        }
        TRY(present->bind(1, *url_id));
        TRY(present->bind(2, visit.visited_at));
        const bool found = TRY(present->step());
        present->reset();
        if (found) {
            ++summary.visits_skipped;
            continue;
        }
        TRY(history::insert_visit(db, *url_id, visit.visited_at, visit.transition, std::nullopt));
        ++summary.visits_added;
    }
    return {};
}

std::string top_folder_title(const import::ImportSource& source)
{
    // The install is named too: Debian's and Snap's Chromium both call their
    // first profile "Person 1", and each import has a folder of its own.
    std::string title = "Imported from ";
    title += import::display_name(source.browser);
    std::string named = source.profile;
    if (!source.install.empty()) {
        if (!named.empty())
            named += ", ";
        named += source.install;
    }
    if (!named.empty()) {
        title += " (";
        title += named;
        title += ")";
    }
    return title;
}

}  // namespace

Result<ImportSummary> Store::import(const import::ImportSource& source, bool bookmarks, bool history)
{
    const Read read = TRY(read_source(source, bookmarks, history));
    auto summary = write([&](sqlite::Connection& db) -> Result<ImportSummary> {
        ImportSummary summary;
        if (read.bookmarks && !read.bookmarks->empty()) {
            const std::int64_t top = TRY(folder(db, std::nullopt, top_folder_title(source), now_ms()));
            TRY(merge(db, top, *read.bookmarks, summary));
        }
        if (read.history) {
            const std::optional<suggest_index::Bulk> bulk = TRY(suggest_index::bulk_begin(db));
            TRY(add_history(db, *read.history, summary));
            if (bulk)
                TRY(suggest_index::bulk_end(db, *bulk));
        }
        return summary;
    });
    if (summary && summary->visits_added > 0)
        index_new_pages();
    return summary;
}

}  // namespace tavelin::store
