// A thin RAII layer over the SQLite C API: one connection, its prepared
// statements (with a per-connection LRU cache) and the driver error value.
//
// A connection is used by one thread at a time (the library is built
// multi-thread, not serialized); the pool hands each one to a single holder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

// The driver error. `text()` gives the texts callers match on:
//   "error returned from database: (code: 5) database is locked"
//   "pool timed out while waiting for an open connection"
//   "no rows returned by a query that expected to return at least one row"
struct DbError {
    enum class Kind {
        Sqlite,        // reported by SQLite: `code` (extended result code) and `message`
        PoolTimedOut,  // no connection within the acquire timeout
        PoolClosed,    // the pool was closed
        ShuttingDown,  // the program is ending: the pool takes no new callers
        RowNotFound,   // a query that must return a row returned none
        Cancelled,     // the caller's wait was cancelled
        Decode,        // a column could not be read as the requested type
        Other,         // any other failure; `message` is the whole text
    };
    Kind kind = Kind::Other;
    int code = 0;  // SQLite's extended result code, for Kind::Sqlite
    std::string message;

    std::string text() const;
    bool is_sqlite(int primary_code) const { return kind == Kind::Sqlite && (code & 0xff) == primary_code; }
    bool is_busy() const;  // SQLITE_BUSY or SQLITE_LOCKED, any extended form

    static DbError sqlite(int code, std::string message);
    static DbError pool_timed_out();
    static DbError pool_closed();
    static DbError shutting_down();
    static DbError row_not_found();
    static DbError cancelled();
    static DbError other(std::string message);
};

template <typename T>
using DbResult = std::expected<T, DbError>;

namespace detail {
struct ConnState;
struct StatementCacheEntry;
}

class Statement;

struct OpenMode {
    bool read_only = false;
    bool create = true;  // ignored when read_only
};

class Connection {
public:
    // Opens `path` (":memory:" is an in-memory database). The statement cache
    // keeps up to `statement_cache_capacity` idle prepared statements.
    static DbResult<Connection> open(const std::filesystem::path& path, OpenMode mode,
                                     std::size_t statement_cache_capacity = 100);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    DbResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

    // Runs one or more statements, discarding any rows.
    DbResult<void> exec(std::string_view sql);

    // Whether the connection may be lent: open and in autocommit.
    DbResult<void> ping();

    // A prepared statement from the cache (or freshly compiled); it goes back
    // to the cache, reset, when dropped. Exactly one statement per text.
    // A statement must not outlive the pooled connection it came from.
    DbResult<Statement> prepare(std::string_view sql);
    // The same, never cached (for one-off texts).
    DbResult<Statement> prepare_uncached(std::string_view sql);

    // The statements that open and end every write transaction, kept
    // compiled on the connection itself outside the statement cache.
    enum class TxnStatement { BeginImmediate, Commit };
    DbResult<void> run_txn_statement(TxnStatement which);

    // Runs one statement with the given parameters (bound by index from 1)
    // to completion; returns the number of changed rows. The arguments
    // outlive the statement here, so texts and blobs are bound in place.
    template <typename... Args>
    DbResult<int64_t> execute(std::string_view sql, const Args&... args);

    // Prepares a statement and binds the given parameters (by index from 1,
    // copied), ready to step.
    template <typename... Args>
    DbResult<Statement> query(std::string_view sql, const Args&... args);

    // The error SQLite reports for the last failed call on this connection.
    DbError last_error() const;
    bool in_transaction() const;  // false in autocommit mode
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    std::size_t cached_statement_count() const;
    // Statements handed out and not yet dropped.
    std::size_t outstanding_statement_count() const;

    // The raw handle, for registering functions and the like.
    sqlite3* handle() const;

private:
    explicit Connection(std::shared_ptr<detail::ConnState> state) : state_(std::move(state)) {}
    DbResult<Statement> prepare_impl(std::string_view sql, bool cached);
    std::shared_ptr<detail::ConnState> state_;
};

class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1; names include their prefix (":id", "@id", "$id", "?1").
    DbResult<void> bind_int64(int index, int64_t value);
    DbResult<void> bind_double(int index, double value);
    DbResult<void> bind_text(int index, std::string_view value);
    DbResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
    DbResult<void> bind_blob(int index, std::string_view bytes);
    DbResult<void> bind_null(int index);
    int parameter_index(std::string_view name) const;  // 0 when there is no such parameter
    int parameter_count() const;

    // Binds by C++ type: integers and bool as int64, floating point as double,
    // strings as text, byte vectors as blob, std::nullopt/nullptr as NULL,
    // std::optional<T> as T or NULL.
    template <typename T>
    DbResult<void> bind(int index, const T& value);
    template <typename T>
    DbResult<void> bind(std::string_view name, const T& value);
    // Binds each argument in turn from index 1; stops at the first failure.
    template <typename... Args>
    DbResult<void> bind_all(const Args&... args);

    // Advances: true with a row, false when done.
    DbResult<bool> step();
    // Expects a row: RowNotFound when there is none.
    DbResult<void> step_row();
    // Runs to completion, discarding rows; returns the number of changed rows.
    DbResult<int64_t> run();
    // Back to the start, keeping the bindings.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string_view column_name(int index) const;
    // The first result column of that name; rows read with "SELECT *" find
    // their fields by name, so an added column never shifts them.
    std::optional<int> column_index(std::string_view name) const;
    int column_type(int index) const;  // SQLITE_INTEGER, ... SQLITE_NULL
    bool column_is_null(int index) const;
    // SQLite's own conversions apply (NULL reads as 0 or empty).
    int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    std::vector<std::uint8_t> column_blob(int index) const;
    std::optional<int64_t> column_optional_int64(int index) const;
    std::optional<double> column_optional_double(int index) const;
    std::optional<std::string> column_optional_text(int index) const;
    std::optional<std::vector<std::uint8_t>> column_optional_blob(int index) const;
    // Typed read: int64_t, int, bool, double, std::string, byte vector, or
    // std::optional of those. A NULL read as a non-optional type is a Decode error.
    template <typename T>
    DbResult<T> get(int index) const;

    std::string_view sql() const;
    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    // `cache_entry` is null for a statement that is finalized when dropped.
    Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::ConnState> owner, detail::StatementCacheEntry* cache_entry);
    DbError error_from(int rc) const;
    DbError decode_null_error(int index) const;
    // Binds text and blobs without copying them: only for values that stay
    // alive until the statement is dropped (its bindings are cleared then).
    template <typename T>
    DbResult<void> bind_borrowed(int index, const T& value);
    DbResult<void> bind_text_borrowed(int index, std::string_view value);
    DbResult<void> bind_blob_borrowed(int index, std::span<const std::uint8_t> value);
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    // Keeps the connection's state (and with it the handle and the cache)
    // alive until this statement is dropped, even after its connection.
    std::shared_ptr<detail::ConnState> owner_;
    detail::StatementCacheEntry* cache_entry_ = nullptr;
    bool needs_reset_ = false;  // stepped since it was last reset
};

// --- templates -------------------------------------------------------------

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
DbResult<void> Statement::bind(int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
        return bind_null(index);
    } else if constexpr (detail::is_optional<U>::value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    } else if constexpr (std::is_same_v<U, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return bind_int64(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<U>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
        return bind_blob(index, std::span<const std::uint8_t>(value));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else {
        static_assert(sizeof(U) == 0, "no SQLite binding for this type");
    }
}

template <typename T>
DbResult<void> Statement::bind(std::string_view name, const T& value) {
    const int index = parameter_index(name);
    if (index == 0) return std::unexpected(DbError::other("no parameter named " + std::string(name)));
    return bind(index, value);
}

template <typename T>
DbResult<void> Statement::bind_borrowed(int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
        return bind_blob_borrowed(index, std::span<const std::uint8_t>(value));
    } else if constexpr (!std::is_same_v<U, std::nullptr_t> && !std::is_same_v<U, std::nullopt_t> &&
                         !detail::is_optional<U>::value && !std::is_arithmetic_v<U> && !std::is_enum_v<U> &&
                         std::is_convertible_v<const U&, std::string_view>) {
        return bind_text_borrowed(index, std::string_view(value));
    } else {
        return bind(index, value);
    }
}

template <typename T>
DbResult<T> Statement::get(int index) const {
    if constexpr (detail::is_optional<T>::value) {
        using V = typename T::value_type;
        if (column_is_null(index)) return T{};
        auto v = get<V>(index);
        if (!v) return std::unexpected(std::move(v).error());
        return T{std::move(*v)};
    } else {
        if (column_is_null(index)) return std::unexpected(decode_null_error(index));
        if constexpr (std::is_same_v<T, bool>) {
            return column_int64(index) != 0;
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(column_int64(index));
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(column_double(index));
        } else if constexpr (std::is_same_v<T, std::string>) {
            return column_text(index);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            return column_blob(index);
        } else {
            static_assert(sizeof(T) == 0, "no SQLite column read for this type");
        }
    }
}

template <typename... Args>
DbResult<void> Statement::bind_all(const Args&... args) {
    [[maybe_unused]] int index = 0;
    DbResult<void> bound{};
    ((bound ? (void)(bound = bind(++index, args)) : (void)0), ...);
    return bound;
}

template <typename... Args>
DbResult<Statement> Connection::query(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(std::move(bound).error());
    return stmt;
}

template <typename... Args>
DbResult<int64_t> Connection::execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    [[maybe_unused]] int index = 0;
    DbResult<void> bound{};
    ((bound ? (void)(bound = stmt->bind_borrowed(++index, args)) : (void)0), ...);
    if (!bound) return std::unexpected(std::move(bound).error());
    return stmt->run();
}

}  // namespace qm::db
