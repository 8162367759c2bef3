#include "core/store/store.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/store/suggest_index.h"

namespace tavelin::store {

struct Store::State {
    State(sqlite::Connection db, suggest_index::State index) : connection(std::move(db)), suggest_index(index) {}
    std::mutex mutex;
    sqlite::Connection connection;
    suggest_index::State suggest_index;  // under the mutex
    // Set, and told, when pages may wait for the suggestions' index.
    bool fill_asked = false;                        // under the mutex
    std::chrono::steady_clock::time_point written;  // of the latest such write, under the mutex
    int writes = 0;                                 // such writes since the last round began, under the mutex
    std::condition_variable_any pages_added;
    // Indexes the waiting pages, one step per lock hold; the last member, so
    // it stops before the connection goes.
    std::jthread filler;
};

namespace {

constexpr std::int64_t schema_version = 1;

// Waits this long between fill steps, so that callers waiting on the lock get it.
constexpr std::chrono::milliseconds fill_pause{2};
// New pages wait until writes pause this long, so that one round takes in a
// burst of them, but no longer than fill_longest, nor than round_writes
// writes, so that the pages the suggestions read directly stay few however
// fast a burst comes.
constexpr std::chrono::milliseconds fill_delay{500};
constexpr std::chrono::milliseconds fill_longest{2000};
constexpr int round_writes = 1000;

}  // namespace

// A failed step ends that fill; the next new page or open tries again, and
// the suggestions read the waiting pages directly meanwhile.
void Store::fill_suggest_index(const std::stop_token& stop, State& state)
{
    std::unique_lock held(state.mutex);
    while (state.pages_added.wait(held, stop, [&] { return state.fill_asked; })) {
        const auto asked = std::chrono::steady_clock::now();
        auto enough = [&] { return state.writes >= round_writes; };
        for (auto due = asked + fill_delay; !enough() && std::chrono::steady_clock::now() < due;
             due = std::min(state.written + fill_delay, asked + fill_longest)) {
            state.pages_added.wait_until(held, stop, due, enough);
            if (stop.stop_requested())
                return;
        }
        state.fill_asked = false;
        state.writes = 0;
        const auto round = suggest_index::round_start(state.connection);
        if (!round)
            continue;
        for (;;) {
            auto done = suggest_index::fill_step(state.connection, *round);
            if (!done)
                break;
            if (*done) {
                // Writes since the round began have asked for the next one.
                if (**done == suggest_index::State::ready)
                    state.suggest_index = suggest_index::State::ready;
                break;
            }
            held.unlock();
            std::this_thread::sleep_for(fill_pause);
            held.lock();
            if (stop.stop_requested())
                return;
        }
    }
}

void Store::index_new_pages()
{
    {
        auto held = lock();
        if (state_->suggest_index == suggest_index::State::absent)
            return;
        state_->suggest_index = suggest_index::State::filling;
        state_->written = std::chrono::steady_clock::now();
        // Once asked, the thread waits out its delay or is busy: waking it
        // again would only have it take the lock for nothing, until a
        // round's worth of writes waits.
        const bool round_due = ++state_->writes == round_writes;
        if (std::exchange(state_->fill_asked, true) && !round_due)
            return;
    }
    state_->pages_added.notify_one();
}

namespace {

// Five tables and four indexes, in this order; sqlite_master keeps the order.
constexpr std::string_view schema = R"sql(CREATE TABLE urls (
    id INTEGER PRIMARY KEY,
    url TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL DEFAULT '',
    -- Aggregates over the user's own visits; agent visits do not count.
    visit_count INTEGER NOT NULL DEFAULT 0,
    typed_count INTEGER NOT NULL DEFAULT 0,
    last_visit INTEGER NOT NULL DEFAULT 0,
    -- Latest visit of any kind, agent visits included.
    last_any_visit INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE visits (
    id INTEGER PRIMARY KEY,
    url_id INTEGER NOT NULL REFERENCES urls(id) ON DELETE CASCADE,
    visited_at INTEGER NOT NULL,
    transition TEXT NOT NULL,
    agent_session TEXT,
    agent INTEGER NOT NULL
);
CREATE INDEX visits_by_time ON visits(visited_at);
CREATE INDEX visits_by_url ON visits(url_id, visited_at);
CREATE TABLE bookmarks (
    id INTEGER PRIMARY KEY,
    parent_id INTEGER REFERENCES bookmarks(id) ON DELETE CASCADE,
    folder INTEGER NOT NULL,
    title TEXT NOT NULL,
    url TEXT,
    position INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX bookmarks_by_parent ON bookmarks(parent_id, position);
CREATE INDEX bookmarks_by_url ON bookmarks(url);
CREATE TABLE session_snapshots (
    id INTEGER PRIMARY KEY,
    saved_at INTEGER NOT NULL,
    data TEXT NOT NULL
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);)sql";

sqlite::OpenOptions open_options()
{
    return {.access = sqlite::Access::read_write_create, .uri = true};
}

// The single text a pragma answers with.
Result<std::string> pragma_text(sqlite::Connection& db, std::string_view sql)
{
    auto statement = TRY(db.prepare(sql));
    return TRY(sqlite::first_text(statement)).value_or(std::string());
}

Result<std::int64_t> migrate(sqlite::Connection& db)
{
    auto statement = TRY(db.prepare("PRAGMA user_version"));
    TRY(statement.step());
    return statement.column_int64(0);
}

}  // namespace

std::int64_t unix_ms(std::chrono::system_clock::time_point time)
{
    return std::max<std::int64_t>(0, base::unix_millis(time));
}

std::int64_t now_ms()
{
    return unix_ms(std::chrono::system_clock::now());
}

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Store::Lock Store::lock()
{
    return Lock(state_->mutex, state_->connection);
}

Result<Store> Store::open(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return tl::unexpected(Error::io(folder.string() + ": " + error.message()));
    }
    auto db = TRY(sqlite::Connection::open(path, open_options()));
    const std::string mode = TRY(pragma_text(db, "PRAGMA journal_mode = WAL"));
    if (base::ascii_lowercase(mode) != "wal")
        return tl::unexpected(Error::invalid_input("SQLite refused WAL mode (got " + mode + ")"));
    TRY(db.exec("PRAGMA synchronous = NORMAL"));
    // The suggestions read pages of history in recency order, all over the
    // file: mapped, a page read costs no system call.
    TRY(db.exec("PRAGMA mmap_size = 1073741824"));
    return initialize(std::move(db));
}

Result<Store> Store::open_in_memory()
{
    return initialize(TRY(sqlite::Connection::open(":memory:", open_options())));
}

Result<Store> Store::initialize(sqlite::Connection db)
{
    TRY(db.set_busy_timeout(5000));
    TRY(db.exec("PRAGMA foreign_keys = ON"));
    const std::int64_t version = TRY(migrate(db));
    if (version > schema_version)
        return tl::unexpected(Error::unsupported_version(version));
    if (version < schema_version) {
        TRY(transact(db, [](sqlite::Connection& c) -> Result<void> {
            // Another process opening the same new file may have won the race.
            if (TRY(migrate(c)) >= schema_version)
                return {};
            TRY(c.exec(schema));
            TRY(c.exec("PRAGMA user_version = 1"));
            return {};
        }));
    }
    // Without its own index the store still works, by the plain queries.
    auto index = suggest_index::ensure(db);
    auto state = std::make_unique<State>(std::move(db), index ? *index : suggest_index::State::absent);
    state->fill_asked = state->suggest_index == suggest_index::State::filling;
    if (state->suggest_index != suggest_index::State::absent)
        state->filler = std::jthread(fill_suggest_index, std::ref(*state));
    return Store(std::move(state));
}

Result<std::vector<HistoryEntry>> Store::suggest_pages(Lock& held, const std::vector<std::string>& words)
{
    return suggest_index::candidates(held.connection(), state_->suggest_index, words);
}

bool Store::suggest_index_ready()
{
    auto held = lock();
    return state_->suggest_index == suggest_index::State::ready;
}

}  // namespace tavelin::store
