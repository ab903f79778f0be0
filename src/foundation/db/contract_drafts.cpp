/*
 * Stores contract drafts, their versions and drafting preferences by running SQL and turning each
 * result row into a record. The row readers share one column lookup, and the helpers above the
 * public functions add connection handling and error passing. Functions that touch both drafts and
 * versions open a write transaction, run every statement on that transaction's connection and
 * commit last; the others acquire a connection for each statement. An insert is followed by a
 * select of the same id, so the caller receives what the table holds, including columns the insert
 * did not name. Errors travel back as DbResult values, and the first one ends the operation.
 */
#include "foundation/db/contract_drafts.h"

#include <utility>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::db {

namespace {

// Records are read with "SELECT *", so columns are found by name: a later
// migration that adds a column must not shift the fields.
class Columns {
public:
    explicit Columns(const Statement& stmt) : stmt_(stmt) {}

    // Turns a column name into its position in the current result. A name the result lacks becomes
    // a Decode error that carries the name, so a mismatch between a record and its table shows up
    // on the first row read.
    DbResult<int> index(std::string_view name) const {
        if (auto i = stmt_.column_index(name)) return *i;
        return std::unexpected(DbError{DbError::Kind::Decode, 0, "no column named " + std::string(name)});
    }
    // T is deduced from the record's field, so the field's type selects the conversion. `out` is
    // assigned only after both the lookup and the conversion succeed; on an error it keeps its
    // earlier value.
    template <class T>
    DbResult<void> read(std::string_view name, T& out) const {
        auto i = index(name);
        if (!i) return std::unexpected(std::move(i).error());
        auto v = stmt_.get<T>(*i);
        if (!v) return std::unexpected(std::move(v).error());
        out = std::move(*v);
        return {};
    }

private:
    // Held by reference: the statement must outlive this object. The readers below meet this by
    // building a Columns for one row and dropping it on return.
    const Statement& stmt_;
};

// One token serves as both the column name and the member name, so renaming a member also changes
// the column that is looked up. The macro returns from the enclosing function on an error, hence
// it fits only functions that return a DbResult.
#define QM_DB_READ(cols, rec, field) \
    if (auto r_ = (cols).read(#field, (rec).field); !r_) return std::unexpected(std::move(r_).error())

DbResult<ContractDraft> read_draft(const Statement& stmt) {
    const Columns c(stmt);
    ContractDraft d;
    QM_DB_READ(c, d, id);
    QM_DB_READ(c, d, contract_name);
    QM_DB_READ(c, d, contract_type);
    QM_DB_READ(c, d, stance);
    QM_DB_READ(c, d, requirement);
    QM_DB_READ(c, d, status);
    QM_DB_READ(c, d, latest_version);
    QM_DB_READ(c, d, created_at);
    QM_DB_READ(c, d, updated_at);
    return d;
}

DbResult<ContractDraftVersion> read_version(const Statement& stmt) {
    const Columns c(stmt);
    ContractDraftVersion v;
    QM_DB_READ(c, v, id);
    QM_DB_READ(c, v, draft_id);
    QM_DB_READ(c, v, version_no);
    QM_DB_READ(c, v, source);
    // The field is an optional, so a version stored without a base comes back as nullopt and stays
    // distinct from a base numbered 0.
    QM_DB_READ(c, v, based_on_version);
    QM_DB_READ(c, v, purpose);
    QM_DB_READ(c, v, draft_md);
    QM_DB_READ(c, v, change_summary);
    QM_DB_READ(c, v, is_final);
    QM_DB_READ(c, v, created_at);
    return v;
}

DbResult<ContractPreference> read_preference(const Statement& stmt) {
    const Columns c(stmt);
    ContractPreference p;
    QM_DB_READ(c, p, id);
    QM_DB_READ(c, p, contract_type);
    QM_DB_READ(c, p, topic);
    QM_DB_READ(c, p, preference);
    QM_DB_READ(c, p, source);
    QM_DB_READ(c, p, created_at);
    return p;
}

#undef QM_DB_READ

// One row by id; none is RowNotFound.
template <class Read>
auto fetch_one(Connection& conn, std::string_view sql, std::string_view id, Read read)
    -> decltype(read(std::declval<const Statement&>())) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(std::move(b).error());
    // The statement has to stand on a row before `read` runs, because the readers take values from
    // the current row.
    if (auto s = stmt->step_row(); !s) return std::unexpected(std::move(s).error());
    return read(*stmt);
}

// For reads outside a transaction. The acquired connection stays in this scope until the record
// has been built. Code inside a transaction uses the overload above with the transaction's own
// connection, so that it sees rows not yet committed.
template <class Read>
auto fetch_one(const V5Database& db, std::string_view sql, std::string_view id, Read read)
    -> decltype(read(std::declval<const Statement&>())) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    return fetch_one(conn->get(), sql, id, read);
}

// Runs a statement on a connection the caller already holds, which keeps it inside the caller's
// transaction. The result of a successful execute is dropped, so a statement that matches no row
// still counts as success.
template <class... Args>
DbResult<void> run_on(Connection& conn, std::string_view sql, const Args&... args) {
    auto done = conn.execute(sql, args...);
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

// Db may be a V5Database or a Pool, since only acquire() is needed. The element type comes from
// what `read` returns. Rows are collected until step() reports no more; an error at any row
// discards those already gathered, so a caller gets the whole list or an error. No rows gives an
// empty vector.
template <class Db, class Read, class... Args>
auto fetch_all(Db& db, std::string_view sql, Read read, const Args&... args)
    -> DbResult<std::vector<typename decltype(read(std::declval<const Statement&>()))::value_type>> {
    using T = typename decltype(read(std::declval<const Statement&>()))::value_type;
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    auto stmt = (*conn)->query(sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::vector<T> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        auto rec = read(*stmt);
        if (!rec) return std::unexpected(std::move(rec).error());
        out.push_back(std::move(*rec));
    }
    return out;
}

// Counterpart of run_on for a lone statement outside a transaction: it acquires its own
// connection.
template <class... Args>
DbResult<void> run_one(const V5Database& db, std::string_view sql, const Args&... args) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    auto done = (*conn)->execute(sql, args...);
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

constexpr std::string_view kSelectDraft = "SELECT * FROM contract_drafts WHERE id = ?";
constexpr std::string_view kSelectVersion = "SELECT * FROM contract_draft_versions WHERE id = ?";
// Shared by the first version and later ones. The nine placeholders are filled by position, so
// callers must pass their arguments in exactly this column order.
constexpr std::string_view kInsertVersion =
    "INSERT INTO contract_draft_versions (id, draft_id, version_no, source, based_on_version, purpose, draft_md, "
    "change_summary, is_final) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// A draft and its versions are written in one transaction: a failure leaves
// no draft without its first version and no version the draft does not
// count, and concurrent additions to one draft get distinct numbers.
DbResult<ContractDraft> save_contract_draft(const V5Database& db, const NewContractDraft& draft) {
    auto txn = begin_immediate_transaction(db);
    if (!txn) return std::unexpected(std::move(txn).error());
    Connection& conn = txn->conn();
    const std::string draft_id = core::new_uuid_v4();
    if (auto r = run_on(conn,
                        "INSERT INTO contract_drafts (id, contract_name, contract_type, stance, requirement, status, "
                        "latest_version) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        draft_id, draft.contract_name, draft.contract_type, draft.stance, draft.requirement,
                        std::string_view("working"), int64_t{1});
        !r)
        return std::unexpected(std::move(r).error());
    const std::string version_id = core::new_uuid_v4();
    // The first version is number 1, matching the latest_version of 1 just written to the draft.
    // It has no base version, hence nullopt.
    if (auto r = run_on(conn, kInsertVersion, version_id, draft_id, int64_t{1}, std::string_view("initial"),
                        std::nullopt, std::string_view("初稿"), draft.draft_md, std::string_view(""), int64_t{0});
        !r)
        return std::unexpected(std::move(r).error());
    // Read before the commit, on the same connection, so a failed read also abandons both inserts.
    // The row supplies created_at and updated_at, which the insert leaves to the table.
    auto saved = fetch_one(conn, kSelectDraft, draft_id, read_draft);
    if (!saved) return std::unexpected(std::move(saved).error());
    if (auto c = txn->commit(); !c) return std::unexpected(std::move(c).error());
    return saved;
}

DbResult<ContractDraftVersion> add_contract_draft_version(const V5Database& db, const NewContractDraftVersion& v) {
    auto txn = begin_immediate_transaction(db);
    if (!txn) return std::unexpected(std::move(txn).error());
    Connection& conn = txn->conn();
    // Reading the counter inside the write transaction is what keeps numbers distinct: two
    // additions that both saw 3 would otherwise both try to store 4. An unknown draft ends here,
    // before anything is written.
    auto draft = fetch_one(conn, kSelectDraft, v.draft_id, read_draft);
    if (!draft) return std::unexpected(std::move(draft).error());
    const int64_t number = draft->latest_version + 1;
    const std::string version_id = core::new_uuid_v4();
    if (auto r = run_on(conn, kInsertVersion, version_id, v.draft_id, number, v.source, v.based_on_version, v.purpose,
                        v.draft_md, v.change_summary, int64_t{0});
        !r)
        return std::unexpected(std::move(r).error());
    // Must use the same number as the insert above. If the counter stayed at 3 after version 4 was
    // stored, the next addition would compute 4 again.
    if (auto r = run_on(conn, "UPDATE contract_drafts SET latest_version = ?, updated_at = datetime('now') WHERE id = ?",
                        number, v.draft_id);
        !r)
        return std::unexpected(std::move(r).error());
    auto added = fetch_one(conn, kSelectVersion, version_id, read_version);
    if (!added) return std::unexpected(std::move(added).error());
    if (auto c = txn->commit(); !c) return std::unexpected(std::move(c).error());
    return added;
}

DbResult<std::vector<ContractDraftVersion>> list_contract_draft_versions(const V5Database& db,
                                                                         std::string_view draft_id) {
    return fetch_all(db, "SELECT * FROM contract_draft_versions WHERE draft_id = ? ORDER BY version_no ASC",
                     read_version, draft_id);
}

DbResult<ContractPreference> add_contract_preference(const V5Database& db, std::string_view contract_type,
                                                     std::string_view topic, std::string_view preference,
                                                     std::string_view source) {
    // Trimming only decides whether the source is blank. A source such as " ai " is stored with
    // its spaces.
    const std::string_view stored_source = core::trim_unicode_whitespace(source).empty() ? "user" : source;
    const std::string id = core::new_uuid_v4();
    if (auto r = run_one(db,
                         "INSERT INTO contract_preferences (id, contract_type, topic, preference, source) VALUES (?, ?, "
                         "?, ?, ?)",
                         id, contract_type, topic, preference, stored_source);
        !r)
        return std::unexpected(std::move(r).error());
    // The insert and this read are separate steps on separately acquired connections, so an error
    // from here does not undo the insert.
    return fetch_one(db, "SELECT * FROM contract_preferences WHERE id = ?", id, read_preference);
}

// Preferences of one type that share a created_at have no fixed order among themselves. The Pool
// overload serves callers that hold no V5Database.
DbResult<std::vector<ContractPreference>> list_contract_preferences(Pool& pool) {
    return fetch_all(pool, "SELECT * FROM contract_preferences ORDER BY contract_type ASC, created_at ASC",
                     read_preference);
}

DbResult<std::vector<ContractPreference>> list_contract_preferences(const V5Database& db) {
    return list_contract_preferences(db.pool());
}

// updated_at is written by datetime('now') as "YYYY-MM-DD HH:MM:SS", with the largest unit first
// and fixed widths, so ordering it as text is ordering it by time.
DbResult<std::vector<ContractDraft>> list_contract_drafts(const V5Database& db) {
    return fetch_all(db, "SELECT * FROM contract_drafts ORDER BY updated_at DESC", read_draft);
}

// A draft without its versions, or versions without their draft, is never
// left behind: both statements commit together.
DbResult<void> delete_contract_draft(const V5Database& db, std::string_view id) {
    auto txn = begin_immediate_transaction(db);
    if (!txn) return std::unexpected(std::move(txn).error());
    Connection& conn = txn->conn();
    // Versions go first, while their draft still exists. If the second delete fails, returning
    // without a commit brings them back.
    if (auto r = run_on(conn, "DELETE FROM contract_draft_versions WHERE draft_id = ?", id); !r)
        return std::unexpected(std::move(r).error());
    if (auto r = run_on(conn, "DELETE FROM contract_drafts WHERE id = ?", id); !r)
        return std::unexpected(std::move(r).error());
    if (auto c = txn->commit(); !c) return std::unexpected(std::move(c).error());
    return {};
}

DbResult<void> delete_contract_preference(const V5Database& db, std::string_view id) {
    return run_one(db, "DELETE FROM contract_preferences WHERE id = ?", id);
}

DbResult<void> mark_contract_draft_final(const V5Database& db, std::string_view draft_id, std::string_view version_id) {
    auto txn = begin_immediate_transaction(db);
    if (!txn) return std::unexpected(std::move(txn).error());
    Connection& conn = txn->conn();
    // Clearing comes before setting: in the reverse order this statement would wipe the new mark
    // as well. It covers every version of the draft, so at most one mark remains afterwards.
    if (auto r = run_on(conn, "UPDATE contract_draft_versions SET is_final = 0 WHERE draft_id = ?", draft_id); !r)
        return std::unexpected(std::move(r).error());
    // Both ids must match. With a version of another draft no row is updated, so this draft ends
    // with no marked version, yet the status below still becomes "final".
    if (auto r = run_on(conn, "UPDATE contract_draft_versions SET is_final = 1 WHERE id = ? AND draft_id = ?",
                        version_id, draft_id);
        !r)
        return std::unexpected(std::move(r).error());
    if (auto r = run_on(conn, "UPDATE contract_drafts SET status = 'final', updated_at = datetime('now') WHERE id = ?",
                        draft_id);
        !r)
        return std::unexpected(std::move(r).error());
    if (auto c = txn->commit(); !c) return std::unexpected(std::move(c).error());
    return {};
}

}  // namespace qm::db
