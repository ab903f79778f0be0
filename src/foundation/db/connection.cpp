/*
 * Wraps SQLite connections and prepared statements and hands failures back as DbError values. A
 * Connection and the Statements it lends share one ConnState, which owns the handle and an LRU
 * cache of compiled statements keyed by text. Preparing takes an idle statement from the cache or
 * compiles one; dropping the Statement puts it back and may evict the longest idle one. Connection
 * and statements may be dropped in either order, as the last holder closes the database. Nothing
 * here locks and SQLite's own connection mutex is off, so one thread at a time may use a
 * connection and its statements.
 */
#include "foundation/db/connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qm::db {

// --- DbError -----------------------------------------------------------------

std::string DbError::text() const {
    // There is no default case, so a compiler can warn when a new kind has no text. Decode and
    // Other carry their whole text in the message.
    switch (kind) {
        case Kind::Sqlite:
            return fmt::format("error returned from database: (code: {}) {}", code, message);
        case Kind::PoolTimedOut:
            return "pool timed out while waiting for an open connection";
        case Kind::PoolClosed:
            return "attempted to acquire a connection on a closed pool";
        case Kind::ShuttingDown:
            return "the database is closing because the program is shutting down";
        case Kind::RowNotFound:
            return "no rows returned by a query that expected to return at least one row";
        case Kind::Cancelled:
            return "the wait for a database connection was cancelled";
        case Kind::Decode:
        case Kind::Other:
            return message;
    }
    return message;
}

// Busy means a lock held by another connection, locked a conflict inside this connection or a
// shared cache. Both count as busy here.
bool DbError::is_busy() const { return is_sqlite(SQLITE_BUSY) || is_sqlite(SQLITE_LOCKED); }

DbError DbError::sqlite(int code, std::string message) { return {Kind::Sqlite, code, std::move(message)}; }
DbError DbError::pool_timed_out() { return {Kind::PoolTimedOut, 0, {}}; }
DbError DbError::pool_closed() { return {Kind::PoolClosed, 0, {}}; }
DbError DbError::shutting_down() { return {Kind::ShuttingDown, 0, {}}; }
DbError DbError::row_not_found() { return {Kind::RowNotFound, 0, {}}; }
DbError DbError::cancelled() { return {Kind::Cancelled, 0, {}}; }
DbError DbError::other(std::string message) { return {Kind::Other, 0, std::move(message)}; }

namespace {

// With a handle, the code and message come from the handle's last failure and rc is not used, so
// this must run before another call on that handle replaces them. Without one, only the generic
// text for rc is left.
DbError error_of(sqlite3* db, int rc) {
    if (db == nullptr) return DbError::sqlite(rc, sqlite3_errstr(rc));
    return DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

// --- connection state and statement cache ------------------------------------

namespace detail {

// An entry is in the LRU list exactly while its idle handle is set. The same text can be lent
// several times at once, so lent is a count and not a flag.
struct StatementCacheEntry {
    sqlite3_stmt* idle = nullptr;  // the cached handle, null while lent or evicted
    std::size_t lent = 0;          // statements of this text handed out as cached
    // Links of the LRU list of idle entries (most recently used first).
    StatementCacheEntry* newer = nullptr;
    StatementCacheEntry* older = nullptr;
    // Map nodes do not move on a rehash, so this pointer and pointers to the entry itself hold
    // until the entry is erased.
    const std::string* text = nullptr;  // the map's key
};

// Shared between a connection and the statements it handed out, so that a
// statement dropped after its connection still goes back cleanly: the state,
// its handle and its cache last until the last of them is dropped.
//
// The cache keeps one entry per statement text for as long as a statement of
// that text is idle in the cache or lent out, so that taking a statement and
// putting it back allocate nothing: the entry stays, only its idle handle
// and its place in the LRU list change.
struct ConnState {
    struct TextHash {
        using is_transparent = void;
        // Together with std::equal_to<> this lets the map be searched by string_view without
        // building a std::string.
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    using CacheEntry = StatementCacheEntry;

    sqlite3* db = nullptr;
    // Limits idle statements only; lent ones do not count. Opening a connection replaces the
    // default.
    std::size_t capacity = 100;
    // Counts every Statement handed out, including the uncached ones that have no entry.
    std::size_t outstanding = 0;
    // The length of the LRU list, kept in step by unlink and link_newest.
    std::size_t idle_count = 0;
    // Both ends are null when no statement is idle.
    CacheEntry* newest = nullptr;
    CacheEntry* oldest = nullptr;
    std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> entries;
    // The entries last found for a text at a given address: most texts are
    // literals, so this spares hashing them on every take. A hit is still
    // confirmed by comparing the text itself.
    struct Recent {
        const char* data = nullptr;
        std::size_t size = 0;
        CacheEntry* entry = nullptr;
    };
    static constexpr unsigned kRecentBits = 6;
    std::array<Recent, std::size_t{1} << kRecentBits> recent{};

    // Mixes address and length and keeps the top 6 bits (a shift by 58), so the slot is always
    // within 0 to 63, the bounds of the array.
    static std::size_t recent_slot(std::string_view sql) {
        const auto p = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(sql.data())) ^ sql.size();
        return static_cast<std::size_t>((p * 0x9E3779B97F4A7C15ull) >> (64 - kRecentBits));
    }

    // BEGIN IMMEDIATE and COMMIT, compiled on first use.
    std::array<sqlite3_stmt*, 2> txn_statements{};

    // Every lent Statement shares ownership of this state, so none is left when this runs. The
    // idle and transaction statements are finalized first, because sqlite3_close_v2 would keep the
    // database open while any remained.
    ~ConnState() {
        for (sqlite3_stmt* stmt : txn_statements) sqlite3_finalize(stmt);
        for (auto& [sql, entry] : entries) {
            if (entry.idle != nullptr) sqlite3_finalize(entry.idle);
        }
        entries.clear();
        if (db != nullptr) sqlite3_close_v2(db);
    }

    // The entry must be in the list. Where it has no neighbour on one side, that end of the list
    // moves instead; removing the only entry sets both ends to null.
    void unlink(CacheEntry& e) {
        (e.newer ? e.newer->older : newest) = e.older;
        (e.older ? e.older->newer : oldest) = e.newer;
        e.newer = e.older = nullptr;
        --idle_count;
    }

    // The entry must not be in the list already. The first one linked becomes both newest and
    // oldest.
    void link_newest(CacheEntry& e) {
        e.older = newest;
        e.newer = nullptr;
        (newest ? newest->newer : oldest) = &e;
        newest = &e;
        ++idle_count;
    }

    // An entry stays as long as it has an idle handle or a lent statement pointing at it.
    // Otherwise it is erased, and the caller must not touch the reference again.
    void forget_if_unused(CacheEntry& e) {
        if (e.idle != nullptr || e.lent != 0) return;
        // The same text may have been passed from several addresses and so sit in several slots.
        // One left behind would be a dangling pointer that find_or_add reads.
        for (auto& r : recent) {
            if (r.entry == &e) r = Recent{};
        }
        entries.erase(*e.text);
    }

    CacheEntry& find_or_add(std::string_view sql) {
        Recent& r = recent[recent_slot(sql)];
        // Address and length alone are not enough: a buffer that held "SELECT 1" may now hold
        // "SELECT 2" at the same place with the same 8 characters. The text comparison sends that
        // case on to the map.
        if (r.entry != nullptr && r.data == sql.data() && r.size == sql.size() && *r.entry->text == sql) {
            return *r.entry;
        }
        auto it = entries.find(sql);
        if (it == entries.end()) {
            it = entries.emplace(std::string(sql), CacheEntry{}).first;
            it->second.text = &it->first;
        }
        // Replaces whatever used the slot before; the loser only pays for a hash on its next take.
        r = Recent{sql.data(), sql.size(), &it->second};
        return it->second;
    }

    // The idle statement of this text, or null. Either way the returned
    // entry counts one more lent statement; `put` gives it back.
    CacheEntry& take(std::string_view sql, sqlite3_stmt*& stmt) {
        CacheEntry& e = find_or_add(sql);
        // Emptying the entry keeps two Statements from sharing one handle: a second take of the
        // same text meanwhile finds null and compiles its own copy.
        stmt = std::exchange(e.idle, nullptr);
        if (stmt != nullptr) unlink(e);
        // Counted even when nothing was idle, so the entry survives until the new statement is
        // compiled and later returned.
        ++e.lent;
        return e;
    }

    // A lent statement comes back (reset, bindings cleared).
    void put(CacheEntry& e, sqlite3_stmt* stmt) {
        // The count may reach zero here, but the entry is not dropped, since it has or is about to
        // get an idle handle.
        --e.lent;
        if (e.idle != nullptr) {
            // A second copy of a text already cached: keep only one.
            sqlite3_finalize(stmt);
            return;
        }
        e.idle = stmt;
        link_newest(e);
        // With a capacity of 2 and A, B and then C returned, the count reaches 3 and A, the
        // oldest, is finalized. A capacity of 0 never gets here because prepare_impl bypasses the
        // cache.
        while (idle_count > capacity) {
            CacheEntry& last = *oldest;
            unlink(last);
            sqlite3_finalize(std::exchange(last.idle, nullptr));
            // The entry itself goes only if no other copy of its text is still lent.
            forget_if_unused(last);
        }
    }

    // A lent statement that could not be compiled: only the count goes back.
    void abandon(CacheEntry& e) {
        --e.lent;
        forget_if_unused(e);
    }
};

}  // namespace detail

// --- Connection --------------------------------------------------------------

DbResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode,
                                      std::size_t statement_cache_capacity) {
    // Extended result codes are switched on, so the return codes carry the detailed reason.
    // Read-only takes precedence: the create flag is ignored with it.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (mode.read_only) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (mode.create) flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails. The message is copied out first
        // because it belongs to that handle, which must still be closed.
        DbError err = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    auto state = std::make_shared<detail::ConnState>();
    state->db = db;
    state->capacity = statement_cache_capacity;
    return Connection(std::move(state));
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Drops only this share of the state; with statements still lent, the database stays open until
// the last of them goes.
Connection::~Connection() = default;

// Null after the connection has been moved from. The methods that read the state directly must not
// be called then.
sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

DbResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // SQLite takes an int, so the value is clamped: -5 ms becomes 0, which turns waiting off, and
    // a huge timeout becomes INT_MAX.
    const auto ms = std::min<int64_t>(std::max<int64_t>(timeout.count(), 0), INT_MAX);
    const int rc = sqlite3_busy_timeout(state_->db, static_cast<int>(ms));
    if (rc != SQLITE_OK) return std::unexpected(error_of(state_->db, rc));
    return {};
}

DbResult<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise. It runs all
    // statements in the text, discards rows and stops at the first failure; earlier statements are
    // not undone by this.
    const std::string text(sql);
    const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(state_->db, rc));
    return {};
}

// What a lent connection must be: open and back in autocommit. A query
// such as "SELECT 1" touches no file and so proves nothing more, at the
// price of a statement step on every acquire.
DbResult<void> Connection::ping() {
    if (state_ == nullptr || state_->db == nullptr) return std::unexpected(DbError::other("the connection is closed"));
    // Zero means a transaction is open, which the next borrower would otherwise inherit.
    if (sqlite3_get_autocommit(state_->db) == 0) {
        return std::unexpected(DbError::other("the connection is still inside a transaction"));
    }
    return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) { return prepare_impl(sql, true); }
DbResult<Statement> Connection::prepare_uncached(std::string_view sql) { return prepare_impl(sql, false); }

DbResult<Statement> Connection::prepare_impl(std::string_view sql, bool cached) {
    // A capacity of 0 turns caching off for every statement: without an entry, release finalizes
    // it.
    cached = cached && state_->capacity > 0;
    // The length is passed to SQLite as an int below. This check comes before take, so there is no
    // count to give back.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(DbError::sqlite(SQLITE_TOOBIG, "string or blob too big"));
    }
    detail::StatementCacheEntry* entry = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (cached) {
        entry = &state_->take(sql, stmt);
        if (stmt != nullptr) {
            ++state_->outstanding;
            return Statement(stmt, state_, entry);
        }
    }
    // Undoes the count made by take. The error has been built by then, so nothing done here can
    // alter it.
    auto failed = [&](DbError err) -> DbResult<Statement> {
        if (entry != nullptr) state_->abandon(*entry);
        return std::unexpected(std::move(err));
    };
    const char* tail = nullptr;
    // Tells SQLite that the statement will be kept for long, which matters for how it allocates
    // the memory.
    const unsigned flags = cached ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
    if (rc != SQLITE_OK) return failed(error_of(state_->db, rc));
    // An empty text, or one of only spaces or comments, compiles without error to no statement.
    if (stmt == nullptr) return failed(DbError::other("the query holds no statement"));
    // Only one statement per text: a second one would be silently ignored.
    const auto rest = static_cast<int>(sql.data() + sql.size() - tail);
    // The rest is compiled to see whether it holds anything. "SELECT 1; " leaves one space, which
    // yields no statement and is accepted; "SELECT 1; SELECT 2" yields a second one and is
    // refused.
    if (rest > 0) {
        sqlite3_stmt* extra = nullptr;
        rc = sqlite3_prepare_v3(state_->db, tail, rest, 0, &extra, nullptr);
        if (rc != SQLITE_OK || extra != nullptr) {
            DbError err = rc != SQLITE_OK ? error_of(state_->db, rc)
                                          : DbError::other("a prepared query may hold only one statement");
            sqlite3_finalize(extra);
            sqlite3_finalize(stmt);
            return failed(std::move(err));
        }
    }
    ++state_->outstanding;
    return Statement(stmt, state_, entry);
}

// Every write transaction runs both: a lookup in the statement cache and a
// statement object each time cost more than the two steps themselves.
DbResult<void> Connection::run_txn_statement(TxnStatement which) {
    static constexpr std::string_view kText[] = {"BEGIN IMMEDIATE", "COMMIT"};
    const auto index = static_cast<std::size_t>(which);
    // A reference to the slot, so the statement compiled below stays there for later calls.
    sqlite3_stmt*& stmt = state_->txn_statements[index];
    if (stmt == nullptr) {
        const std::string_view sql = kText[index];
        const int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(std::exchange(stmt, nullptr));
            return std::unexpected(error_of(state_->db, rc));
        }
    }
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        // Without the reset the statement could not simply be run again by the next transaction.
        sqlite3_reset(stmt);
        return {};
    }
    // Read before the reset. The statement stays compiled, so a BEGIN IMMEDIATE that found the
    // database busy can be tried again.
    DbError err = error_of(state_->db, rc);
    sqlite3_reset(stmt);
    return std::unexpected(std::move(err));
}

DbError Connection::last_error() const {
    return DbError::sqlite(sqlite3_extended_errcode(state_->db), sqlite3_errmsg(state_->db));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }
// Idle statements only; lent ones and the two transaction statements are left out.
std::size_t Connection::cached_statement_count() const { return state_->idle_count; }
std::size_t Connection::outstanding_statement_count() const { return state_->outstanding; }

// --- Statement ---------------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::ConnState> owner,
                     detail::StatementCacheEntry* cache_entry)
    : stmt_(stmt), owner_(std::move(owner)), cache_entry_(cache_entry) {}

// The source is left with a null handle, which makes its release do nothing, so the statement goes
// back once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      owner_(std::move(other.owner_)),
      cache_entry_(std::exchange(other.cache_entry_, nullptr)),
      needs_reset_(std::exchange(other.needs_reset_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far must go back first, or its handle and its outstanding count
        // would never be released.
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        owner_ = std::move(other.owner_);
        cache_entry_ = std::exchange(other.cache_entry_, nullptr);
        needs_reset_ = std::exchange(other.needs_reset_, false);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    // The local share keeps the state alive until put is done. If it is the last one, the state
    // and the database close when this function ends.
    const auto owner = std::move(owner_);
    --owner->outstanding;
    detail::StatementCacheEntry* entry = std::exchange(cache_entry_, nullptr);
    if (entry == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    // A statement run to its end was reset already; resetting it again
    // would only cost every cached statement a second call.
    if (std::exchange(needs_reset_, false) || sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
    // A reset keeps the bindings. Clearing them stops the next user from inheriting values and
    // drops pointers to borrowed memory whose owner may soon free it.
    sqlite3_clear_bindings(stmt);
    owner->put(*entry, stmt);
}

DbError Statement::error_from(int rc) const { return error_of(sqlite3_db_handle(stmt_), rc); }

DbError Statement::decode_null_error(int index) const {
    return {DbError::Kind::Decode, 0,
            fmt::format("error occurred while decoding column {}: unexpected null; try decoding as an optional",
                        index)};
}

// Returns from the enclosing function on both paths, so it has to be the last thing a bind method
// does.
#define QM_DB_BIND(call)                                        \
    do {                                                        \
        const int rc_ = (call);                                 \
        if (rc_ != SQLITE_OK) return std::unexpected(error_from(rc_)); \
        return {};                                              \
    } while (0)

// Parameters are numbered from 1, while the column methods below count from 0.
DbResult<void> Statement::bind_int64(int index, int64_t value) { QM_DB_BIND(sqlite3_bind_int64(stmt_, index, value)); }
DbResult<void> Statement::bind_double(int index, double value) { QM_DB_BIND(sqlite3_bind_double(stmt_, index, value)); }
DbResult<void> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller may free it right
    // after.
    QM_DB_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A zero-length blob still binds as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    QM_DB_BIND(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}
DbResult<void> Statement::bind_blob(int index, std::string_view bytes) {
    return bind_blob(index, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                         bytes.size()));
}
DbResult<void> Statement::bind_null(int index) { QM_DB_BIND(sqlite3_bind_null(stmt_, index)); }
DbResult<void> Statement::bind_text_borrowed(int index, std::string_view value) {
    // SQLITE_STATIC means no copy: the text must stay alive and unchanged until the parameter is
    // bound again, the bindings are cleared or the statement is dropped.
    QM_DB_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}
DbResult<void> Statement::bind_blob_borrowed(int index, std::span<const std::uint8_t> value) {
    // Static because SQLite keeps the pointer after this call.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    QM_DB_BIND(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC));
}

#undef QM_DB_BIND

// The name includes its prefix, as in ":id". An unknown name gives 0, which is no valid parameter
// index.
int Statement::parameter_index(std::string_view name) const {
    return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

DbResult<bool> Statement::step() {
    // Set before the step, since a statement stopped on a row must be reset before it goes back to
    // the cache. A failed step resets at once, after its error has been read.
    needs_reset_ = true;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    DbError err = error_from(rc);
    sqlite3_reset(stmt_);
    needs_reset_ = false;
    return std::unexpected(std::move(err));
}

// On success the statement stays on its row, so the columns can be read afterwards; further rows
// are not looked at.
DbResult<void> Statement::step_row() {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::unexpected(DbError::row_not_found());
    return {};
}

DbResult<int64_t> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) break;
    }
    // The count belongs to the latest insert, update or delete on the connection, so it means
    // nothing after a plain query.
    const int64_t n = sqlite3_changes64(sqlite3_db_handle(stmt_));
    // Resetting now, not at release, ends the statement's hold on locks and leaves it ready for
    // new bindings.
    sqlite3_reset(stmt_);
    needs_reset_ = false;
    return n;
}

// The bindings stay in place, so the same values can be run again; clear_bindings drops them
// separately.
void Statement::reset() {
    sqlite3_reset(stmt_);
    needs_reset_ = false;
}
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
// The view points into memory owned by the statement and must not outlive it.
std::string_view Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? std::string_view(name) : std::string_view();
}
std::optional<int> Statement::column_index(std::string_view name) const {
    const int n = column_count();
    // Compares exactly, including case, and the first match wins when two columns share a name.
    for (int i = 0; i < n; ++i) {
        if (column_name(i) == name) return i;
    }
    return std::nullopt;
}
// Ask for the type before reading the value: reading it in another form can convert it, after
// which SQLite no longer defines the type.
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
// A NULL reads as 0 here; column_optional_int64 keeps the two apart.
int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    // The text is fetched before its length, because the fetch may convert the value and change
    // the byte count. Using the length keeps embedded zero bytes.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come out
    // empty; column_optional_blob tells them apart.
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

std::optional<int64_t> Statement::column_optional_int64(int index) const {
    // The null check comes first, before any read could convert the value.
    if (column_is_null(index)) return std::nullopt;
    return column_int64(index);
}
std::optional<double> Statement::column_optional_double(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_double(index);
}
std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}
std::optional<std::vector<std::uint8_t>> Statement::column_optional_blob(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_blob(index);
}

// The text is SQLite's own copy and lives as long as the statement; a moved-from statement gives
// an empty view.
std::string_view Statement::sql() const {
    const char* s = sqlite3_sql(stmt_);
    return s ? std::string_view(s) : std::string_view();
}

}  // namespace qm::db
