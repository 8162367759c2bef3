#pragma once
// The profile store: one profile's history, bookmarks, session snapshots and
// settings in one SQLite database (profile.db), or in memory for a private
// window.
//
// Threads: any thread may call any method; each method takes the store's one
// lock for its database work, so calls on one store run one at a time. The
// provider's suggestions, a task, are asked through remote_suggestions.h.
// Module functions (history::, bookmarks::) take the connection and run under
// that lock, held with lock() or write(). The suggestions' index takes in new
// pages, and those of a file that gained it at open, on one thread of the
// store's own, under the same lock, stopped and joined when the store goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/bookmarks.h"
#include "core/store/error.h"
#include "core/store/history.h"
#include "core/store/import/types.h"
#include "core/store/sessions.h"
#include "core/store/settings.h"
#include "core/store/suggest.h"

namespace tavelin::store {

// The current wall-clock time in Unix milliseconds; 0 before 1970.
std::int64_t now_ms();
// The same for a given time point (whole milliseconds, truncated).
std::int64_t unix_ms(std::chrono::system_clock::time_point time);

// Runs `body(db)` (returning a Result) in one "BEGIN IMMEDIATE" transaction
// (see sqlite::transact): commits when it succeeds, otherwise rolls back and
// passes its error on; a failed commit is rolled back and its error returned.
// Call with the store's lock held.
template <class Body>
auto transact(sqlite::Connection& db, Body&& body) -> std::invoke_result_t<Body&, sqlite::Connection&>
{
    return sqlite::transact(
        db, sqlite::Begin::immediate, [&] { return body(db); }, [](sqlite::Error e) { return Error(std::move(e)); });
}

class Store {
public:
    // The store's lock, and through it the connection.
    class Lock {
    public:
        sqlite::Connection& connection() { return *connection_; }

    private:
        friend class Store;
        Lock(std::mutex& mutex, sqlite::Connection& connection) : lock_(mutex), connection_(&connection) {}
        std::unique_lock<std::mutex> lock_;
        sqlite::Connection* connection_;
    };

    // Opens or creates the database at `path`, creating missing parent folders
    // (Io on failure), in WAL mode (InvalidInput "SQLite refused WAL mode (got
    // …)" otherwise, e.g. for ":memory:"), and creates the schema in a fresh
    // file. A newer schema: UnsupportedVersion, the file untouched.
    [[nodiscard]] static Result<Store> open(const std::string& path);
    // A new empty database in memory, lost when the store goes.
    [[nodiscard]] static Result<Store> open_in_memory();

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    // Takes the lock, for module functions and checks. Never call a Store
    // method while holding it.
    Lock lock();
    // Runs `body(connection)` in one transaction under the lock (see transact).
    template <class Body>
    auto write(Body&& body)
    {
        auto held = lock();
        return transact(held.connection(), body);
    }

    // History.
    // InvalidInput "visit url is empty" for a blank URL; the URL is stored as given.
    [[nodiscard]] Result<std::int64_t> record_visit(const Visit& visit);
    [[nodiscard]] Result<void> update_title(std::string_view url, std::string_view title);
    // Newest first, strictly older than `before` (all when absent).
    [[nodiscard]] Result<std::vector<HistoryVisit>> recent_visits(std::optional<HistoryCursor> before,
                                                                  std::uint32_t limit, bool include_agent);
    // Blank text: the most recent pages; otherwise pages holding every word, best first.
    [[nodiscard]] Result<std::vector<HistoryEntry>> search_history(std::string_view text, std::uint32_t limit,
                                                                   bool include_agent);
    [[nodiscard]] Result<bool> delete_visit(std::int64_t id);
    [[nodiscard]] Result<bool> delete_history_url(std::string_view url);
    // Visits with from <= visited_at < to, user and agent alike; returns how many.
    [[nodiscard]] Result<std::uint64_t> delete_history_range(std::int64_t from, std::int64_t to);
    [[nodiscard]] Result<void> clear_history();

    // Bookmarks. Ids name items; an absent parent is the top level.
    [[nodiscard]] Result<std::int64_t> add_bookmark(std::optional<std::int64_t> parent_id, const std::string& title,
                                                    const std::string& url);
    [[nodiscard]] Result<std::int64_t> add_bookmark_folder(std::optional<std::int64_t> parent_id,
                                                           const std::string& title);
    // Moves to `position` among the new parent's other children (appends when
    // absent or beyond them). Refuses a folder into itself or below itself,
    // and a parent chain that loops.
    [[nodiscard]] Result<void> move_bookmark(std::int64_t id, std::optional<std::int64_t> parent_id,
                                             std::optional<std::uint32_t> position);
    // Deletes the item with everything beneath it.
    [[nodiscard]] Result<void> delete_bookmark(std::int64_t id);
    // Renames; changes the URL only when one is given (never for a folder).
    [[nodiscard]] Result<void> update_bookmark(std::int64_t id, const std::string& title,
                                               const std::optional<std::string>& url);
    [[nodiscard]] Result<Bookmark> bookmark(std::int64_t id);
    [[nodiscard]] Result<std::vector<Bookmark>> bookmark_children(std::optional<std::int64_t> parent_id);
    // Bookmarks whose URL equals `url` exactly, by id.
    [[nodiscard]] Result<std::vector<Bookmark>> bookmarks_for_url(std::string_view url);
    [[nodiscard]] Result<std::vector<Bookmark>> search_bookmarks(std::string_view text, std::uint32_t limit);

    // Session snapshots. InvalidInput "window {i} selects tab {s} of {n}".
    [[nodiscard]] Result<std::int64_t> save_session(const Session& session);
    [[nodiscard]] Result<std::optional<SessionSnapshot>> latest_session();
    [[nodiscard]] Result<std::optional<SessionSnapshot>> session_snapshot(std::int64_t id);
    // Newest first; one snapshot that does not read fails the call.
    [[nodiscard]] Result<std::vector<SessionSnapshot>> session_snapshots();

    // Settings.
    [[nodiscard]] Result<std::optional<std::string>> setting(std::string_view key);
    [[nodiscard]] Result<void> set_setting(std::string_view key, std::string_view value);
    [[nodiscard]] Result<std::string> search_engine();
    // Stores `prefix` as typed once it parses as an http or https URL.
    [[nodiscard]] Result<void> set_search_engine(std::string_view prefix);
    [[nodiscard]] Result<std::string> search_url(std::string_view query);
    // Booleans read true exactly for the text "true"; unset reads true.
    [[nodiscard]] Result<bool> remote_suggestions_enabled();
    [[nodiscard]] Result<void> set_remote_suggestions_enabled(bool enabled);
    [[nodiscard]] Result<bool> adblock_enabled();
    [[nodiscard]] Result<void> set_adblock_enabled(bool enabled);
    [[nodiscard]] Result<bool> restore_session();
    [[nodiscard]] Result<void> set_restore_session(bool enabled);
    [[nodiscard]] Result<std::vector<std::string>> adblock_disabled_lists();
    [[nodiscard]] Result<void> set_adblock_disabled_lists(const std::vector<std::string>& names);
    [[nodiscard]] Result<bool> adblock_list_enabled(std::string_view name);

    // Address-field suggestions (suggest.cpp). What Return would do and the
    // best pages of history and bookmarks; [] for blank text. The lock is held
    // once, for the two candidate queries alone.
    [[nodiscard]] Result<std::vector<Suggestion>> suggest(std::string_view input, std::uint32_t limit);
    // Whether the suggestions' own index holds every page. New pages, and
    // those of a file that gains it at open, are taken in on a thread of the
    // store's half a second later, which takes the lock for a few
    // milliseconds at a time and stops when the store goes; until then
    // suggest gives the same rows, reading the waiting pages directly.
    bool suggest_index_ready();
    // Import from another browser (import_merge.cpp). Reads the source's
    // bookmarks, then its history, as asked, without the lock; then merges
    // them in one transaction under it: bookmarks into a top folder
    // "Imported from {browser} ({profile})" ("Imported from Safari";
    // "Imported from Chromium (Person 1, Snap)" with the install), found
    // again on a later import, folders matched by title level by level and
    // links already in their folder skipped; visits already recorded at the
    // same millisecond skipped, pages keeping a stored non-empty title.
    // Imported visits count as the user's. The first read failure ends it
    // with nothing written (NotFound "{path}" for a Chromium-family profile
    // folder that is gone); a failure while merging rolls everything back.
    [[nodiscard]] Result<import::ImportSummary> import(const import::ImportSource& source, bool bookmarks,
                                                       bool history);

private:
    struct State;
    static void fill_suggest_index(const std::stop_token& stop, State& state);
    // After a write that may have added or changed pages: the suggestions'
    // index takes them in soon after. Takes the lock.
    void index_new_pages();
    // The suggestions' history candidates, through their index when it is there.
    [[nodiscard]] Result<std::vector<HistoryEntry>> suggest_pages(Lock& held, const std::vector<std::string>& words);
    explicit Store(std::unique_ptr<State> state);
    [[nodiscard]] static Result<Store> initialize(sqlite::Connection connection);
    [[nodiscard]] Result<bool> boolean_setting(std::string_view key);
    [[nodiscard]] Result<void> set_boolean_setting(std::string_view key, bool value);

    std::unique_ptr<State> state_;
};

}  // namespace tavelin::store
