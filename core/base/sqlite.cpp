/*
 * Wraps SQLite connections, prepared statements and transactions so that failed calls come back as
 * Result errors. A Connection owns a heap-allocated ConnectionState with the database handle and a
 * list of idle statements. cached() takes a statement out of that list, or prepares one, and the
 * CachedStatement's destructor puts it back, so the state must outlive what it has lent. A
 * Transaction issues BEGIN when created and rolls back on destruction unless commit() has already
 * finished it.
 */
#include "core/base/sqlite.h"

#include <sqlite3.h>

#include <cassert>
#include <list>
#include <utility>

namespace tavelin::sqlite {

namespace detail {

// An idle statement with the exact text that finds it; the same query with different spacing or
// case is another entry.
struct CachedEntry {
    std::string sql;
    std::unique_ptr<Statement> statement;
};

// Kept behind a unique_ptr so that its address survives a move of the Connection; lent statements
// hold a raw pointer to it.
struct ConnectionState {
    sqlite3* db = nullptr;
    // Most recently used first.
    std::list<CachedEntry> cache;

    ~ConnectionState()
    {
        // Members are destroyed after this body, so without this line the idle statements would be
        // finalised only after the close call.
        cache.clear();
        // close_v2 defers the close until statements still prepared elsewhere
        // are finalised, rather than failing.
        sqlite3_close_v2(db);
    }
};

}  // namespace detail

namespace {

// SQLite's message describes the latest call on the handle, so this must run before another call
// on it. Without a handle only the generic text for the code is available.
Error error_of(sqlite3* db, int code)
{
    return Error{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

int open_flags(const OpenOptions& options)
{
    // Turns off SQLite's own locking of the connection, so callers must not use one connection
    // from two threads at once.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (options.access) {
    case Access::read_write_create:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    case Access::read_write:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case Access::read_only:
        flags |= SQLITE_OPEN_READONLY;
        break;
    }
    if (options.uri)
        flags |= SQLITE_OPEN_URI;
    return flags;
}

}  // namespace

// Statement

Statement::Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

// Leaves the source with null pointers, and finalising a null statement does nothing, so its
// destructor has no effect.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = std::exchange(other.db_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(statement_);
}

Error Statement::last_error(int code) const
{
    return error_of(db_, code);
}

// Parameter indexes start at 1, while column indexes start at 0. Once stepped, a statement refuses
// new bindings until it is reset.
Result<void> Statement::bind(int index, std::int64_t value)
{
    if (int rc = sqlite3_bind_int64(statement_, index, value); rc != SQLITE_OK)
        return tl::unexpected(last_error(rc));
    return {};
}

Result<void> Statement::bind(int index, double value)
{
    if (int rc = sqlite3_bind_double(statement_, index, value); rc != SQLITE_OK)
        return tl::unexpected(last_error(rc));
    return {};
}

Result<void> Statement::bind(int index, std::string_view value)
{
    // A zero-length text must still bind as text, not NULL: pass a non-null pointer.
    const char* data = value.data() != nullptr ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before the statement runs.
    if (int rc = sqlite3_bind_text64(statement_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK)
        return tl::unexpected(last_error(rc));
    return {};
}

Result<void> Statement::bind(int index, std::nullopt_t)
{
    if (int rc = sqlite3_bind_null(statement_, index); rc != SQLITE_OK)
        return tl::unexpected(last_error(rc));
    return {};
}

// No destructor is passed, so the pointed-to object stays the caller's and must live as long as
// the statement may use it. The code that reads it has to name the same type string.
Result<void> Statement::bind_pointer(int index, void* pointer, const char* type)
{
    if (int rc = sqlite3_bind_pointer(statement_, index, pointer, type, nullptr); rc != SQLITE_OK)
        return tl::unexpected(last_error(rc));
    return {};
}

// True means a row is ready to read, false that the statement has finished; neither outcome resets
// it.
Result<bool> Statement::step()
{
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    Error error = last_error(rc);
    // A failed step leaves the statement mid-run until it is reset.
    sqlite3_reset(statement_);
    return tl::unexpected(std::move(error));
}

// Steps to the end and discards any rows. The statement is reset on both paths, here or inside the
// failing step(), and its bindings are kept.
Result<void> Statement::run()
{
    for (;;) {
        auto row = step();
        if (!row)
            return tl::unexpected(std::move(row).error());
        if (!*row)
            break;
    }
    sqlite3_reset(statement_);
    return {};
}

std::int64_t Statement::column_int64(int index) const
{
    return sqlite3_column_int64(statement_, index);
}

double Statement::column_double(int index) const
{
    return sqlite3_column_double(statement_, index);
}

std::string Statement::column_text(int index) const
{
    // Fetching the text may convert the value to UTF-8, so the byte count is asked for afterwards.
    // Using that count keeps text after an embedded NUL.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    if (text == nullptr)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const
{
    // Tells NULL from empty text, which column_text() returns alike. The type is checked first
    // because it is undefined after a conversion.
    if (column_is_null(index))
        return std::nullopt;
    return column_text(index);
}

bool Statement::column_is_null(int index) const
{
    return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

void Statement::reset()
{
    sqlite3_reset(statement_);
}

void Statement::clear_bindings()
{
    sqlite3_clear_bindings(statement_);
}

// The view points into memory owned by the statement and ends with it.
std::string_view Statement::sql() const
{
    const char* text = sqlite3_sql(statement_);
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// CachedStatement

CachedStatement::CachedStatement(detail::ConnectionState* owner, std::string sql, std::unique_ptr<Statement> statement)
    : owner_(owner), sql_(std::move(sql)), statement_(std::move(statement))
{
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), sql_(std::move(other.sql_)), statement_(std::move(other.statement_))
{
}

CachedStatement::~CachedStatement()
{
    if (owner_ == nullptr || statement_ == nullptr)
        return;
    // Resetting ends an unfinished read, so an idle statement does not hold a lock; clearing the
    // bindings keeps one borrower's values from reaching the next.
    statement_->reset();
    statement_->clear_bindings();
    auto& cache = owner_->cache;
    for (const auto& entry : cache)
        if (entry.sql == sql_)
            return;  // a second copy lent meanwhile went back first; this one is dropped
    cache.push_front(detail::CachedEntry{std::move(sql_), std::move(statement_)});
    // The list may exceed its limit by one for a moment; dropping the last entry finalises the
    // least recently returned statement.
    if (cache.size() > Connection::cache_capacity)
        cache.pop_back();
}

// Connection

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::string& path, OpenOptions options)
{
    auto state = std::make_unique<detail::ConnectionState>();
    int rc = sqlite3_open_v2(path.c_str(), &state->db, open_flags(options), nullptr);
    if (rc != SQLITE_OK) {
        // The handle, when there is one, carries the description; the state closes it.
        Error error = error_of(state->db, rc);
        // Extended codes are not switched on yet, so rc holds just the primary code and the
        // detailed one is asked for.
        if (state->db != nullptr)
            error.code = sqlite3_extended_errcode(state->db);
        return tl::unexpected(std::move(error));
    }
    // From here on result codes carry detail: a unique violation is 2067 (19 + 8 * 256) rather
    // than the plain constraint code 19.
    sqlite3_extended_result_codes(state->db, 1);
    return Connection(std::move(state));
}

// Runs several statements if the text holds them and stops at the first failure; earlier ones keep
// their effect unless a transaction undoes them. Rows are discarded.
Result<void> Connection::exec(std::string_view sql)
{
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    Error error{sqlite3_extended_errcode(state_->db), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return tl::unexpected(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (rc != SQLITE_OK)
        return tl::unexpected(error_of(state_->db, rc));
    // Takes ownership before the checks below, so their early returns finalise the statement.
    Statement prepared(state_->db, statement);
    if (statement == nullptr)
        return tl::unexpected(Error{SQLITE_MISUSE, "no SQL statement in the text"});
    // The tail starts after the first statement. "SELECT 1;\n" leaves a newline and passes;
    // "SELECT 1; SELECT 2" leaves an S and is refused, as is a comment after the semicolon.
    if (tail != nullptr &&
        std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") != std::string_view::npos)
        return tl::unexpected(Error{SQLITE_MISUSE, "more than one SQL statement in the text"});
    return prepared;
}

// A hit leaves the list while it is lent, so a second request for the same text meanwhile prepares
// its own copy. A miss enters the list only when it is returned.
Result<CachedStatement> Connection::cached(std::string_view sql)
{
    auto& cache = state_->cache;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->sql == sql) {
            CachedStatement lent(state_.get(), std::move(it->sql), std::move(it->statement));
            cache.erase(it);
            return lent;
        }
    }
    auto prepared = prepare(sql);
    if (!prepared)
        return tl::unexpected(std::move(prepared).error());
    return CachedStatement(state_.get(), std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
}

bool Connection::in_transaction() const
{
    return sqlite3_get_autocommit(state_->db) == 0;
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(state_->db);
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(state_->db);
}

Result<void> Connection::set_busy_timeout(int milliseconds)
{
    if (int rc = sqlite3_busy_timeout(state_->db, milliseconds); rc != SQLITE_OK)
        return tl::unexpected(error_of(state_->db, rc));
    return {};
}

// Sees idle statements only; one that is lent out counts as not cached.
bool Connection::is_cached(std::string_view sql) const
{
    for (const auto& entry : state_->cache)
        if (entry.sql == sql)
            return true;
    return false;
}

std::size_t Connection::cached_count() const
{
    return state_->cache.size();
}

// Walks every statement on the handle, lent ones included, and counts those stepped but neither
// finished nor reset.
std::size_t Connection::busy_statements() const
{
    std::size_t busy = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(state_->db, nullptr); s != nullptr; s = sqlite3_next_stmt(state_->db, s))
        if (sqlite3_stmt_busy(s) != 0)
            ++busy;
    return busy;
}

sqlite3* Connection::handle() const
{
    return state_->db;
}

// Transaction

Result<Transaction> Transaction::begin(Connection& connection, Begin mode)
{
    // IMMEDIATE asks for the write lock now, so contention shows up here; DEFERRED waits until the
    // first read or write. SQLite refuses a BEGIN inside an open transaction.
    auto begun = connection.exec(mode == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!begun)
        return tl::unexpected(std::move(begun).error());
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction()
{
    if (connection_ != nullptr)
        rollback();
}

void Transaction::rollback()
{
    // SQLite rolls back by itself after some errors, and a ROLLBACK with no open transaction would
    // fail.
    if (connection_->in_transaction())
        (void)connection_->exec("ROLLBACK");
    connection_ = nullptr;
}

Result<void> Transaction::commit()
{
    assert(connection_ != nullptr && "commit of a finished transaction");
    auto committed = connection_->exec("COMMIT");
    if (!committed) {
        // A COMMIT refused because the database is busy leaves the transaction open, so it is
        // undone here. The object is finished either way and the commit cannot be retried on it.
        rollback();
        return committed;
    }
    // A failed COMMIT may leave the transaction open; a successful one never does.
    connection_ = nullptr;
    return {};
}

// Steps once and does not reset, so the caller must do that before reuse. No row gives nullopt,
// whereas a NULL in the first column gives an empty string.
Result<std::optional<std::string>> first_text(Statement& statement)
{
    auto row = statement.step();
    if (!row)
        return tl::unexpected(std::move(row).error());
    if (!*row)
        return std::nullopt;
    return statement.column_text(0);
}

}  // namespace tavelin::sqlite
