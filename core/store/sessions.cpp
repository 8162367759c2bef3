/*
 * Keeps session snapshots as rows of JSON text in session_snapshots. Saving checks and serialises
 * the session first, then inserts the row and prunes the old ones inside one write call. The two
 * single-row reads copy the raw row out under the store's lock and parse it once the lock is
 * released, while the list parses as it steps. Newest means the highest id, not the latest
 * saved_at.
 */
#include "core/store/sessions.h"

#include "core/store/store.h"

namespace tavelin::store {

namespace {

// Ends in a space so that a WHERE or ORDER BY clause can be appended directly.
constexpr std::string_view snapshot_select = "SELECT id, saved_at, data FROM session_snapshots ";

// A row with its text still unparsed. It owns the text, so it stays good after the statement and
// the lock are gone.
struct StoredSnapshot {
    std::int64_t id;
    std::int64_t saved_at;
    std::string data;
};

Result<SessionSnapshot> read_snapshot(StoredSnapshot stored)
{
    return SessionSnapshot{stored.id, stored.saved_at, TRY(sessions::read_session(stored.data))};
}

// Steps once, so calling it again on the same query gives the next row, as session_snapshots does.
// The column numbers follow the order id, saved_at, data of the SELECTs.
Result<std::optional<StoredSnapshot>> first_row(sqlite::Statement& query)
{
    if (!TRY(query.step()))
        return std::nullopt;
    return StoredSnapshot{query.column_int64(0), query.column_int64(1), query.column_text(2)};
}

}  // namespace

Result<std::int64_t> Store::save_session(const Session& session)
{
    // An index equal to the tab count is already out of range: tab 3 of 3 is refused, and a window
    // without tabs can be saved only with nothing selected.
    for (std::size_t i = 0; i < session.windows.size(); ++i) {
        const auto& window = session.windows[i];
        if (window.selected && *window.selected >= window.tabs.size())
            return tl::unexpected(Error::invalid_input("window " + std::to_string(i) + " selects tab " +
                                                       std::to_string(*window.selected) + " of " +
                                                       std::to_string(window.tabs.size())));
    }
    const std::string data = sessions::write_session(session);
    return write([&](sqlite::Connection& db) -> Result<std::int64_t> {
        auto insert = TRY(db.prepare("INSERT INTO session_snapshots (saved_at, data) VALUES (?1, ?2)"));
        TRY(insert.bind(1, now_ms()));
        TRY(insert.bind(2, data));
        TRY(insert.run());
        // Read before another insert on this connection could replace it.
        const std::int64_t id = db.last_insert_rowid();
        // Runs after the insert, so the new row is among the five kept: with ids 1 to 6, row 1
        // goes.
        auto prune = TRY(db.prepare("DELETE FROM session_snapshots WHERE id NOT IN "
                                    "(SELECT id FROM session_snapshots ORDER BY id DESC LIMIT ?1)"));
        TRY(prune.bind(1, 5));
        TRY(prune.run());
        return id;
    });
}

Result<std::optional<SessionSnapshot>> Store::latest_session()
{
    std::optional<StoredSnapshot> stored;
    {
        // `query` is declared after `held`, so it is destroyed first, while the lock is still
        // held.
        auto held = lock();
        auto query = TRY(held.connection().prepare(std::string(snapshot_select) + "ORDER BY id DESC LIMIT 1"));
        stored = TRY(first_row(query));
    }
    // No row is a success with an empty value, not an error.
    if (!stored)
        return std::nullopt;
    return TRY(read_snapshot(std::move(*stored)));
}

Result<std::optional<SessionSnapshot>> Store::session_snapshot(std::int64_t id)
{
    std::optional<StoredSnapshot> stored;
    {
        auto held = lock();
        auto query = TRY(held.connection().prepare(std::string(snapshot_select) + "WHERE id = ?1"));
        TRY(query.bind(1, id));
        stored = TRY(first_row(query));
    }
    if (!stored)
        return std::nullopt;
    return TRY(read_snapshot(std::move(*stored)));
}

Result<std::vector<SessionSnapshot>> Store::session_snapshots()
{
    // Held to the end, since rows are still being stepped while earlier ones are parsed.
    auto held = lock();
    auto query = TRY(held.connection().cached("SELECT id, saved_at, data FROM session_snapshots ORDER BY id DESC"));
    std::vector<SessionSnapshot> out;
    // Ends when first_row has no more rows. One unreadable row fails the whole list.
    while (auto stored = TRY(first_row(*query)))
        out.push_back(TRY(read_snapshot(std::move(*stored))));
    return out;
}

}  // namespace tavelin::store
