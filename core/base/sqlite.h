#pragma once
// A thin RAII layer over SQLite: connections, prepared statements, a small
// per-connection cache of prepared statements, a transaction guard, and the
// few generic steps every store repeats (binding a list of arguments, reading
// the first row, running a body in one transaction). It knows
// nothing of any particular database; the profile store and the routine store
// build on it.
//
// Threads: a Connection and everything it lends (statements, guards,
// transactions) belong to one thread at a time. Connections are opened
// without SQLite's own mutex, so their owner serialises every use (the stores
// keep each connection behind one std::mutex).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace tavelin::sqlite {

// A failure reported by SQLite: its extended result code (SQLITE_BUSY = 5,
// SQLITE_CONSTRAINT_FOREIGNKEY = 787, ...) and its own description ("database
// is locked"), or for a failure of this layer (an open flag refused, a text
// holding NUL bytes as SQL) SQLITE_MISUSE and a message saying what.
struct Error {
    int code = 0;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

enum class Access {
    read_write_create,  // create the file when it is missing
    read_write,
    read_only,
};

struct OpenOptions {
    Access access = Access::read_write_create;
    // File names may be "file:" URIs.
    bool uri = false;
};

class Connection;

// One prepared statement. Parameters are numbered from 1, result columns from 0.
// Text is bound as a copy, so the argument may go right after the call.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    [[nodiscard]] Result<void> bind(int index, std::int64_t value);
    [[nodiscard]] Result<void> bind(int index, double value);
    [[nodiscard]] Result<void> bind(int index, std::string_view value);
    [[nodiscard]] Result<void> bind(int index, std::nullopt_t);
    // A pointer that only an application function asking for `type` (a
    // string that lives as long as the program) can read; SQL sees NULL.
    [[nodiscard]] Result<void> bind_pointer(int index, void* pointer, const char* type);
    // Any other integer type, and bool (as 0 or 1).
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, std::int64_t>)
        [[nodiscard]] Result<void> bind(int index, T value)
    {
        return bind(index, static_cast<std::int64_t>(value));
    }
    [[nodiscard]] Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    [[nodiscard]] Result<void> bind(int index, const std::string& value)
    {
        return bind(index, std::string_view(value));
    }
    // NULL when absent.
    template <class T>
    [[nodiscard]] Result<void> bind(int index, const std::optional<T>& value)
    {
        if (!value)
            return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Runs the statement to its next row: true with a row to read, false when
    // it is done.
    [[nodiscard]] Result<bool> step();
    // Steps until the statement is done, dropping any rows, then resets it.
    [[nodiscard]] Result<void> run();

    // The current row's columns. A NULL reads as 0, 0.0 or "".
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    std::optional<std::string> column_optional_text(int index) const;
    bool column_is_null(int index) const;

    // Makes the statement ready to run again; bindings stay.
    void reset();
    // Sets every parameter back to NULL.
    void clear_bindings();

    // The SQL text as prepared.
    std::string_view sql() const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* statement);
    Error last_error(int code) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

namespace detail {
struct ConnectionState;
}  // namespace detail

// A statement lent by the connection's cache. While lent it is out of the
// cache (a second request for the same text meanwhile prepares another); when
// the guard goes the statement is reset, its bindings cleared, and it goes back
// as the most recently used. Must not outlive its connection.
class CachedStatement {
public:
    CachedStatement(CachedStatement&&) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() { return *statement_; }
    Statement* operator->() { return statement_.get(); }

private:
    friend class Connection;
    CachedStatement(detail::ConnectionState* owner, std::string sql, std::unique_ptr<Statement> statement);

    detail::ConnectionState* owner_;
    std::string sql_;
    std::unique_ptr<Statement> statement_;
};

// One open database connection. Closing (destruction) finalises the cached
// statements; statements prepared with prepare() must go first.
class Connection {
public:
    // The number of prepared statements the cache keeps.
    static constexpr std::size_t cache_capacity = 16;

    // Opens `path` (":memory:" for a private in-memory database) without
    // SQLite's connection mutex and with extended result codes on.
    [[nodiscard]] static Result<Connection> open(const std::string& path, OpenOptions options = {});

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs one or more statements separated by semicolons, dropping rows.
    [[nodiscard]] Result<void> exec(std::string_view sql);
    // Prepares `sql` (one statement) for this call only.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);
    // Lends the cached statement for `sql`, preparing it on first use. When the
    // cache is full the least recently used statement is finalised.
    [[nodiscard]] Result<CachedStatement> cached(std::string_view sql);

    // True while an explicit transaction is open (the connection is not in
    // autocommit mode).
    bool in_transaction() const;
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // Milliseconds a statement retries on a file locked by another connection.
    [[nodiscard]] Result<void> set_busy_timeout(int milliseconds);

    // For tests and checks: whether `sql` sits in the cache now, how many
    // statements it holds, and how many statements of this connection have
    // been stepped and not yet reset or finished.
    bool is_cached(std::string_view sql) const;
    std::size_t cached_count() const;
    std::size_t busy_statements() const;

    // The handle, for the few calls this layer does not wrap (backups).
    sqlite3* handle() const;

private:
    explicit Connection(std::unique_ptr<detail::ConnectionState> state);
    std::unique_ptr<detail::ConnectionState> state_;
};

enum class Begin {
    deferred,   // "BEGIN DEFERRED": locks are taken by the first read or write
    immediate,  // "BEGIN IMMEDIATE": the write lock is taken at once
};

// An explicit transaction. commit() executes "COMMIT"; when the connection is
// still inside the transaction afterwards (the commit failed, e.g. on a
// deferred foreign key) it executes "ROLLBACK" and returns the commit's error.
// A guard left without a successful commit, by any path, exceptions included,
// rolls back when it goes; an error of that rollback is ignored. Every
// statement lent inside must be reset before commit (cached guards do so when
// they go), or SQLite refuses the commit.
class Transaction {
public:
    [[nodiscard]] static Result<Transaction> begin(Connection& connection, Begin mode);

    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    [[nodiscard]] Result<void> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    void rollback();

    Connection* connection_;
};

// Binds `args` to the parameters ?1, ?2, ... in order; the first refusal ends
// it and is returned.
template <class... Args>
[[nodiscard]] Result<void> bind_all(Statement& statement, const Args&... args)
{
    [[maybe_unused]] int index = 0;
    Result<void> bound;
    ((bound = bound ? statement.bind(++index, args) : bound), ...);
    return bound;
}

// Steps `statement` to its first row and returns that row's first column as
// text; none when there is no row. The statement is left on that row.
[[nodiscard]] Result<std::optional<std::string>> first_text(Statement& statement);

// Runs `body()`, which returns a tl::expected<T, E> of the caller's error type,
// in one transaction begun in `mode`: commits when the body succeeds, otherwise
// rolls back and passes its error on. A failed begin or commit (rolled back)
// comes back as `to_error(Error)`. The mode is the caller's choice: a
// transaction that reads before it writes needs Begin::immediate, since a
// deferred one cannot take the write lock once another connection has
// committed since its read (SQLite then fails at once, without the busy wait).
template <class Body, class ToError>
auto transact(Connection& connection, Begin mode, Body&& body, ToError&& to_error) -> std::invoke_result_t<Body&>
{
    auto transaction = Transaction::begin(connection, mode);
    if (!transaction)
        return tl::unexpected(to_error(std::move(transaction).error()));
    auto result = body();
    if (!result)
        return result;  // the guard rolls back
    if (auto committed = transaction->commit(); !committed)
        return tl::unexpected(to_error(std::move(committed).error()));
    return result;
}

}  // namespace tavelin::sqlite
