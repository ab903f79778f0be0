#include "case/case_records/case_todos.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/projection.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/case_records/case_todo_json.h"

namespace qm::case_records {

using Kind = CaseTodoError::Kind;
using core::Json;

namespace {

// Both limits count Unicode scalars, not bytes: a title of 500 Chinese characters takes 1500 bytes
// in UTF-8 and still passes.
constexpr size_t kMaxTitleChars = 500;
constexpr size_t kMaxNoteChars = 10'000;

std::unexpected<CaseTodoError> fail(Kind k) { return std::unexpected(CaseTodoError{k}); }
// Drops the database error's detail, so callers of these functions learn only that persistence
// failed.
CaseTodoError persistence(const db::DbError&) { return CaseTodoError{Kind::persistence_failed}; }

// The order is a contract with read_todo_row, which reads by position: a column added or moved
// here must be added or moved there too.
constexpr std::string_view kTodoColumns =
    "{0}.id, {0}.case_file_id, {0}.title, {0}.status, {0}.due_at_raw AS due_date, {0}.note, {0}.completed_at, "
    "{0}.source_revision, {0}.created_at, {0}.updated_at";

// Fills in the table alias: "work" gives "work.id, work.case_file_id, ...". As a runtime format
// string, a mistake in the template shows only when this runs.
std::string todo_columns(std::string_view alias) { return fmt::format(fmt::runtime(kTodoColumns), alias); }

// The ten to-do columns from `first` on.
db::DbResult<CaseTodoView> read_todo_row(const db::Statement& s, int first) {
    // `first` is 0 where the to-do columns stand alone and 2 in the cross-case list, where the
    // case title and revision come before them.
    CaseTodoView v;
    v.id = QM_TRY(s.get<std::string>(first));
    v.case_file_id = QM_TRY(s.get<std::string>(first + 1));
    v.title = QM_TRY(s.get<std::string>(first + 2));
    v.status = QM_TRY(s.get<std::string>(first + 3));
    // Due date, note and completion time may be NULL and are read as optionals; the other columns
    // are expected to hold a value.
    v.due_date = QM_TRY(s.get<std::optional<std::string>>(first + 4));
    v.note = QM_TRY(s.get<std::optional<std::string>>(first + 5));
    v.completed_at = QM_TRY(s.get<std::optional<std::string>>(first + 6));
    v.source_revision = QM_TRY(s.get<int64_t>(first + 7));
    v.created_at = QM_TRY(s.get<std::string>(first + 8));
    v.updated_at = QM_TRY(s.get<std::string>(first + 9));
    return v;
}

// Ids are judged as given and not trimmed for the caller, unlike titles and notes. One bad id
// fails the whole list.
bool valid_ids(std::initializer_list<std::string_view> ids) {
    for (std::string_view id : ids)
        if (!case_domain::is_trimmed_non_empty(id)) return false;
    return true;
}

// N1, N2 and V1 to V5 over the fields create and update share.
CaseTodoResult<void> validate_todo_fields(std::string& title, std::optional<std::string>& due_date,
                                          std::optional<std::string>& note, int64_t expected_revision) {
    // The fields are rewritten in place before the limits are checked. Callers build the
    // fingerprint from the result, so " A " and "A" count as the same title when a request is
    // repeated.
    title = std::string(core::trim_unicode_whitespace(title));
    due_date = normalize_optional_todo_text(due_date);
    note = normalize_optional_todo_text(note);
    if (expected_revision <= 0) return fail(Kind::invalid_input);
    if (title.empty() || core::count_scalars(title) > kMaxTitleChars) return fail(Kind::invalid_input);
    if (note && core::count_scalars(*note) > kMaxNoteChars) return fail(Kind::invalid_input);
    // A blank due date has already become nullopt above and passes as "no date"; other text must
    // be a real calendar day.
    if (due_date && !is_calendar_date_text(*due_date)) return fail(Kind::invalid_input);
    return {};
}

// Writes an absent value as an explicit null, so the fingerprinted payload has the same keys
// whether or not the field is set.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// G6: the revision of an active case of the data space, while the principal
// is that data space's local user.
CaseTodoResult<int64_t> read_todo_case_revision(db::Connection& conn, const CaseTodoScope& scope,
                                                std::string_view case_file_id) {
    auto s = QM_TRY_MAP(conn.query("SELECT r.current_revision FROM case_domain_revisions r "
                                   "JOIN case_files c ON c.id = r.case_file_id AND c.data_space_id = r.data_space_id "
                                   "JOIN execution_principals p ON p.id = ?3 AND p.data_space_id = c.data_space_id "
                                   "AND p.kind = 'local_user' "
                                   "WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL",
                                   case_file_id, scope.data_space_id, scope.principal_id),
                        persistence);
    // A missing case, a foreign data space, an archived case and a principal that does not fit all
    // end here as no row, and the caller cannot tell them apart.
    if (!QM_TRY_MAP(s.step(), persistence)) return fail(Kind::scope_not_found);
    return QM_TRY_MAP(s.get<int64_t>(0), persistence);
}

// G7: the stored receipt of this very request, none when the id is new.
CaseTodoResult<std::optional<CaseTodoMutationReceipt>> find_case_todo_operation(
    db::Connection& conn, std::string_view data_space_id, std::string_view request_id, std::string_view case_file_id,
    std::string_view operation_kind, std::string_view fingerprint) {
    // Looks up by data space and request id alone. Case, kind and fingerprint are compared
    // afterwards, so an id reused for something else is found and refused instead of passing as
    // new.
    auto s = QM_TRY_MAP(conn.query("SELECT case_file_id, operation_kind, request_fingerprint, result_json "
                                   "FROM case_todo_operations WHERE data_space_id = ?1 AND request_id = ?2",
                                   data_space_id, request_id),
                        persistence);
    if (!QM_TRY_MAP(s.step(), persistence)) return std::optional<CaseTodoMutationReceipt>{};
    const auto stored_case = QM_TRY_MAP(s.get<std::string>(0), persistence);
    const auto stored_kind = QM_TRY_MAP(s.get<std::string>(1), persistence);
    const auto stored_fingerprint = QM_TRY_MAP(s.get<std::string>(2), persistence);
    const auto result_json = QM_TRY_MAP(s.get<std::string>(3), persistence);
    if (stored_case != case_file_id || stored_kind != operation_kind || stored_fingerprint != fingerprint)
        return fail(Kind::request_conflict);
    auto receipt = core::decode_json_text<CaseTodoMutationReceipt>(result_json);
    // A stored receipt that no longer decodes is an error. Treating it as absent would carry out
    // the same request a second time.
    if (!receipt) return fail(Kind::persistence_failed);
    return std::optional<CaseTodoMutationReceipt>(std::move(*receipt));
}

// What one kind of write adds to the shared steps.
struct TodoWrite {
    // This and event_kind are views; the three writers set them from string literals, which
    // outlive the call.
    std::string_view operation_kind;
    std::string_view event_kind;
    std::string request_id;
    std::string case_file_id;
    std::string todo_id;
    // The revision the client last saw; it must equal the current one for the write to go ahead.
    int64_t expected_revision = 0;
    // Identifies the content of the request, and is compared when the same request id arrives
    // again.
    std::string fingerprint;
    // Goes into the domain journal with the revision step; it carries a hash of the title in place
    // of its text.
    std::string payload_text;
    // Between the revision check and the operation time (the cancel's read).
    std::function<CaseTodoResult<std::optional<CaseTodoView>>(db::Connection&)> before;
    // The row change; answers the to-do as the write left it.
    std::function<CaseTodoResult<CaseTodoView>(db::Connection&, int64_t result_revision, const std::string& now,
                                               const std::optional<CaseTodoView>& before)>
        change;
};

// The governed write: transaction, case scope, replay, revision check,
// compare-and-set with the journal and the projection refresh, the row,
// the ledger, the case touch and the commit.
CaseTodoResult<CaseTodoMutationReceipt> run_governed_todo_write(db::Pool& pool, const CaseTodoScope& scope,
                                                                const TodoWrite& w, const CaseTodoWriteHooks& hooks) {
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can move
    // the revision between the read below and the commit. Each early return from here on drops the
    // transaction and undoes what was done.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), persistence);
    db::Connection& conn = txn.conn();
    // Runs before the replay lookup, so repeating a request on a case archived since then answers
    // scope_not_found even though its receipt exists.
    const int64_t base = QM_TRY(read_todo_case_revision(conn, scope, w.case_file_id));
    // Must come before the revision check. A request sent with revision 5 moves the case on; its
    // repeat still says 5 and would be refused as stale instead of getting its receipt.
    auto replay = QM_TRY(
        find_case_todo_operation(conn, scope.data_space_id, w.request_id, w.case_file_id, w.operation_kind, w.fingerprint));
    if (replay) return std::move(*replay);  // the transaction rolls back as it is dropped
    if (w.expected_revision != base) return fail(Kind::stale_revision);
    std::optional<CaseTodoView> before;
    if (w.before) before = QM_TRY(w.before(conn));

    // One timestamp serves the journal, the row, the receipt, the ledger and the case, so they
    // agree exactly.
    const std::string now = core::now_rfc3339();
    const std::string detail = core::canonical_json_text(Json{{"todoId", w.todo_id}});
    // Moves the revision on from `base` and records the operation. This precedes the row change
    // because the row stores the new revision as its source_revision.
    auto advanced = case_domain::advance_case_domain_revision(
        conn, scope.data_space_id, w.case_file_id, scope.principal_id, w.operation_kind, now, base, {},
        case_domain::DomainOperationRecord{w.payload_text, w.event_kind, detail});
    if (!advanced) {
        using DK = case_domain::CaseDomainError::Kind;
        // A conflict, or a revision row that is gone, is reported as stale, which tells the client
        // to refresh and retry; other kinds count as persistence failures.
        const DK k = advanced.error().kind;
        return fail(k == DK::RevisionConflict || k == DK::NotFound ? Kind::stale_revision : Kind::persistence_failed);
    }
    const int64_t result = advanced->first;
    // Refreshed inside the transaction, so a projection that cannot be rebuilt also cancels the
    // to-do change. The cause is logged here because the returned error carries only its kind.
    if (auto refreshed = case_domain::refresh_active_case_projection_if_present(conn, w.case_file_id, result);
        !refreshed) {
        base::append_diagnostic_log_line("[case-todo] rebuild active projection failed: " + refreshed.error().text());
        return fail(Kind::persistence_failed);
    }

    CaseTodoMutationReceipt receipt;
    receipt.request_id = w.request_id;
    receipt.case_file_id = w.case_file_id;
    // A change that matches no row returns an error here, and the revision step above is rolled
    // back with it.
    receipt.todo = QM_TRY(w.change(conn, result, now, before));
    receipt.base_revision = base;
    receipt.result_revision = result;
    receipt.committed_at = now;
    // Called while the transaction is still open: the row is written, but neither the ledger entry
    // nor the commit has happened.
    if (hooks.after_row_written) hooks.after_row_written();

    // The receipt is stored in the same transaction as the change, so there is no committed change
    // without a receipt to replay, and no receipt for a change that was undone.
    QM_TRY_MAP(conn.execute("INSERT INTO case_todo_operations (id, data_space_id, case_file_id, request_id, "
                            "request_fingerprint, operation_kind, result_json, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            core::new_uuid_v4(), scope.data_space_id, w.case_file_id, w.request_id, w.fingerprint,
                            w.operation_kind, core::encode_json_text(receipt), now),
               persistence);
    const int64_t touched = QM_TRY_MAP(conn.execute("UPDATE case_files SET updated_at = ?1 WHERE id = ?2 AND "
                                                    "data_space_id = ?3 AND archived_at IS NULL",
                                                    now, w.case_file_id, scope.data_space_id),
                                       persistence);
    // The archive condition is tested again by the update itself; unless exactly one case row was
    // touched, the whole write is dropped.
    if (touched != 1) return fail(Kind::scope_not_found);
    QM_TRY_MAP(txn.commit(), persistence);
    // Reached only after a successful commit. A replayed request returns earlier and calls neither
    // hook.
    if (hooks.after_commit) hooks.after_commit();
    return receipt;
}

std::string title_sha256(std::string_view title) { return core::sha256_hex(title); }

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is left out. The return after
// it covers a value outside the enum.
std::string_view CaseTodoError::code() const {
    switch (kind) {
        case Kind::invalid_input: return "invalid_input";
        case Kind::scope_not_found: return "scope_not_found";
        case Kind::todo_not_found: return "todo_not_found";
        case Kind::stale_revision: return "stale_revision";
        case Kind::request_conflict: return "request_conflict";
        case Kind::persistence_failed: return "persistence_failed";
    }
    return "persistence_failed";
}

std::string_view CaseTodoError::message() const {
    switch (kind) {
        case Kind::invalid_input: return "待办输入无效";
        case Kind::scope_not_found: return "案件不存在、已归档或不属于当前数据空间";
        case Kind::todo_not_found: return "待办不存在或不可再修改";
        case Kind::stale_revision: return "案件 revision 已变化，请刷新后重试";
        case Kind::request_conflict: return "request id 已绑定到另一项操作";
        case Kind::persistence_failed: return "待办持久化失败";
    }
    return "待办持久化失败";
}

// persistence_failed yields the bare code; the other kinds add the message, as in
// "case_todo_stale_revision: " followed by the Chinese text.
std::string case_todo_error_text(Kind kind) {
    const CaseTodoError e{kind};
    if (kind == Kind::persistence_failed) return "case_todo_persistence_failed";
    return fmt::format("case_todo_{}: {}", e.code(), e.message());
}

// Absent, empty and all-blank text become nullopt, so later code has a single form of "not set" to
// deal with.
std::optional<std::string> normalize_optional_todo_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Accepts exactly YYYY-MM-DD naming a day that exists. The size is tested first, which keeps the
// fixed positions below in range.
bool is_calendar_date_text(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    // Checked before the conversions, because std::stoi would accept a sign or leading blanks and
    // would throw on letters.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    const int year = std::stoi(std::string(t.substr(0, 4)));
    const unsigned month = static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))));
    const unsigned day = static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2))));
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gains a day in leap years: 2024 divides by 4 and not by 100, so 2024-02-29 passes;
    // 1900 divides by 100 but not by 400, so 1900-02-29 fails.
    return day <= kDays[month - 1] + (month == 2 && leap ? 1u : 0u);
}

// Rows tied to a deadline, rows with a legacy occurrence time and rows of another origin are not
// to-dos here: they are neither listed nor open to update or cancel. The alias goes into the SQL
// as it is, so pass only fixed names.
std::string native_case_todo_predicate(std::string_view alias) {
    return fmt::format("{0}.deadline_id IS NULL AND {0}.legacy_occurred_at IS NULL AND {0}.origin = 'native'", alias);
}

// The operation kind is hashed together with the payload, so equal payloads of two different
// operations get different fingerprints.
std::string case_todo_request_fingerprint(std::string_view operation_kind, const Json& payload) {
    Json whole = Json::object();
    whole["operationKind"] = std::string(operation_kind);
    whole["payload"] = payload;
    return core::sha256_hex(core::canonical_json_text(whole));
}

// Takes the request by reference and leaves it normalised; later steps must use that form.
CaseTodoResult<void> validate_create_case_todo_request(CreateCaseTodoRequest& r) {
    if (!valid_ids({r.request_id, r.case_file_id})) return fail(Kind::invalid_input);
    return validate_todo_fields(r.title, r.due_date, r.note, r.expected_domain_revision);
}

CaseTodoResult<void> validate_update_case_todo_request(UpdateCaseTodoRequest& r) {
    if (!valid_ids({r.request_id, r.case_file_id, r.todo_id})) return fail(Kind::invalid_input);
    QM_TRY(validate_todo_fields(r.title, r.due_date, r.note, r.expected_domain_revision));
    // "cancelled" is not accepted as a status here; cancelling has its own request and its own
    // event kind.
    if (r.status != "open" && r.status != "in_progress" && r.status != "completed") return fail(Kind::invalid_input);
    return {};
}

// Takes the request as const, since it has no free text to normalise.
CaseTodoResult<void> validate_cancel_case_todo_request(const CancelCaseTodoRequest& r) {
    if (!valid_ids({r.request_id, r.case_file_id, r.todo_id})) return fail(Kind::invalid_input);
    if (r.expected_domain_revision <= 0) return fail(Kind::invalid_input);
    return {};
}

CaseTodoResult<CaseTodoMutationReceipt> create_case_todo(db::Pool& pool, const CaseTodoScope& scope,
                                                         CreateCaseTodoRequest r, const CaseTodoWriteHooks& hooks) {
    if (!valid_ids({scope.data_space_id, scope.principal_id})) return fail(Kind::invalid_input);
    // Must run before the fingerprint and the payload are built, as both use the trimmed title,
    // note and date.
    QM_TRY(validate_create_case_todo_request(r));
    TodoWrite w;
    w.operation_kind = "create_case_todo";
    w.event_kind = "case_todo_created";
    w.request_id = r.request_id;
    w.case_file_id = r.case_file_id;
    // Generated anew on each call and therefore left out of the fingerprint; with it, a repeated
    // request would look like a conflict. On a replay this id is discarded and the stored receipt
    // gives the first one.
    w.todo_id = core::new_uuid_v4();
    w.expected_revision = r.expected_domain_revision;
    w.fingerprint = case_todo_request_fingerprint(
        w.operation_kind, Json{{"caseFileId", r.case_file_id},
                               {"dueDate", optional_json(r.due_date)},
                               {"expectedDomainRevision", r.expected_domain_revision},
                               {"note", optional_json(r.note)},
                               {"title", r.title}});
    w.payload_text = core::canonical_json_text(Json{{"titleSha256", title_sha256(r.title)}, {"todoId", w.todo_id}});
    // Captures the request, the scope and `w` itself by reference. That holds because the shared
    // write runs it before this function returns.
    w.change = [&](db::Connection& conn, int64_t result, const std::string& now,
                   const std::optional<CaseTodoView>&) -> CaseTodoResult<CaseTodoView> {
        // The NULL deadline and the 'native' origin are what native_case_todo_predicate asks for;
        // without them the new row would be missing from the lists and closed to later changes.
        QM_TRY_MAP(conn.execute("INSERT INTO work_items (id, data_space_id, case_file_id, deadline_id, title, status, "
                                "source_revision, created_at, updated_at, note, due_at_raw, completed_at, origin, "
                                "user_locked) VALUES (?, ?, ?, NULL, ?, 'open', ?, ?, ?, ?, ?, NULL, 'native', 1)",
                                w.todo_id, scope.data_space_id, r.case_file_id, r.title, result, now, now, r.note,
                                r.due_date),
                   persistence);
        return CaseTodoView{w.todo_id, r.case_file_id, r.title, "open", r.due_date, r.note, std::nullopt,
                            result,    now,            now};
    };
    return run_governed_todo_write(pool, scope, w, hooks);
}

CaseTodoResult<CaseTodoMutationReceipt> update_case_todo(db::Pool& pool, const CaseTodoScope& scope,
                                                         UpdateCaseTodoRequest r, const CaseTodoWriteHooks& hooks) {
    if (!valid_ids({scope.data_space_id, scope.principal_id})) return fail(Kind::invalid_input);
    QM_TRY(validate_update_case_todo_request(r));
    TodoWrite w;
    w.operation_kind = "update_case_todo";
    w.event_kind = "case_todo_updated";
    w.request_id = r.request_id;
    w.case_file_id = r.case_file_id;
    w.todo_id = r.todo_id;
    w.expected_revision = r.expected_domain_revision;
    // Covers each field the update writes, plus the expected revision: the same request id with
    // another status or a newer revision is a conflict, not a replay.
    w.fingerprint = case_todo_request_fingerprint(
        w.operation_kind, Json{{"caseFileId", r.case_file_id},
                               {"dueDate", optional_json(r.due_date)},
                               {"expectedDomainRevision", r.expected_domain_revision},
                               {"note", optional_json(r.note)},
                               {"status", r.status},
                               {"title", r.title},
                               {"todoId", r.todo_id}});
    w.payload_text = core::canonical_json_text(
        Json{{"status", r.status}, {"titleSha256", title_sha256(r.title)}, {"todoId", r.todo_id}});
    w.change = [&](db::Connection& conn, int64_t result, const std::string& now,
                   const std::optional<CaseTodoView>&) -> CaseTodoResult<CaseTodoView> {
        // Follows the requested status alone: "completed" stamps the time of this write, while
        // "open" and "in_progress" clear it.
        const std::optional<std::string> completed_at =
            r.status == "completed" ? std::optional<std::string>(now) : std::nullopt;
        // A cancelled to-do can be changed only by setting it to "open"; asking for "completed" on
        // it matches no row. The case and data space are part of the condition, so a to-do id from
        // elsewhere does not match either.
        const int64_t changed = QM_TRY_MAP(
            conn.execute("UPDATE work_items SET title = ?1, status = ?2, due_at_raw = ?3, note = ?4, completed_at = ?5, "
                         "source_revision = ?6, updated_at = ?7, user_locked = 1 "
                         "WHERE id = ?8 AND data_space_id = ?9 AND case_file_id = ?10 AND " +
                             native_case_todo_predicate("work_items") +
                             " AND (status IN ('open', 'in_progress', 'completed') "
                             "OR (status = 'cancelled' AND ?2 = 'open'))",
                         r.title, r.status, r.due_date, r.note, completed_at, result, now, r.todo_id,
                         scope.data_space_id, r.case_file_id),
            persistence);
        if (changed != 1) return fail(Kind::todo_not_found);
        // created_at is the one field of the answer that neither the request nor this write
        // supplies, so it is read back.
        auto s = QM_TRY_MAP(conn.query("SELECT created_at FROM work_items WHERE id = ?1 AND data_space_id = ?2 AND "
                                       "case_file_id = ?3",
                                       r.todo_id, scope.data_space_id, r.case_file_id),
                            persistence);
        QM_TRY_MAP(s.step_row(), persistence);
        std::string created_at = QM_TRY_MAP(s.get<std::string>(0), persistence);
        return CaseTodoView{r.todo_id, r.case_file_id, r.title,  r.status,
                            r.due_date, r.note,        completed_at, result,
                            std::move(created_at),     now};
    };
    return run_governed_todo_write(pool, scope, w, hooks);
}

CaseTodoResult<CaseTodoMutationReceipt> cancel_case_todo(db::Pool& pool, const CaseTodoScope& scope,
                                                         CancelCaseTodoRequest r, const CaseTodoWriteHooks& hooks) {
    if (!valid_ids({scope.data_space_id, scope.principal_id})) return fail(Kind::invalid_input);
    QM_TRY(validate_cancel_case_todo_request(r));
    TodoWrite w;
    w.operation_kind = "cancel_case_todo";
    w.event_kind = "case_todo_cancelled";
    w.request_id = r.request_id;
    w.case_file_id = r.case_file_id;
    w.todo_id = r.todo_id;
    w.expected_revision = r.expected_domain_revision;
    w.fingerprint = case_todo_request_fingerprint(w.operation_kind,
                                                  Json{{"caseFileId", r.case_file_id},
                                                       {"expectedDomainRevision", r.expected_domain_revision},
                                                       {"todoId", r.todo_id}});
    w.payload_text = core::canonical_json_text(Json{{"todoId", r.todo_id}});
    const std::string changeable = " AND " + native_case_todo_predicate("todo") +
                                   " AND todo.status IN ('open', 'in_progress', 'completed')";
    // Reads the full row while it is still unchanged, because the cancel request lacks the title,
    // note, due date and creation time that the receipt must show.
    w.before = [&](db::Connection& conn) -> CaseTodoResult<std::optional<CaseTodoView>> {
        auto s = QM_TRY_MAP(conn.query("SELECT " + todo_columns("todo") +
                                           " FROM work_items todo WHERE todo.id = ?1 AND todo.data_space_id = ?2 "
                                           "AND todo.case_file_id = ?3" +
                                           changeable,
                                       r.todo_id, scope.data_space_id, r.case_file_id),
                            persistence);
        if (!QM_TRY_MAP(s.step(), persistence)) return fail(Kind::todo_not_found);
        return std::optional<CaseTodoView>(QM_TRY_MAP(read_todo_row(s, 0), persistence));
    };
    w.change = [&](db::Connection& conn, int64_t result, const std::string& now,
                   const std::optional<CaseTodoView>& before) -> CaseTodoResult<CaseTodoView> {
        const int64_t changed = QM_TRY_MAP(
            conn.execute("UPDATE work_items AS todo SET status = 'cancelled', completed_at = NULL, source_revision = ?1, "
                         "updated_at = ?2, user_locked = 1 WHERE todo.id = ?3 AND todo.data_space_id = ?4 AND "
                         "todo.case_file_id = ?5" +
                             changeable,
                         result, now, r.todo_id, scope.data_space_id, r.case_file_id),
            persistence);
        if (changed != 1) return fail(Kind::todo_not_found);
        CaseTodoView v = *before;
        v.status = "cancelled";
        v.completed_at.reset();
        v.source_revision = result;
        v.updated_at = now;
        return v;
    };
    return run_governed_todo_write(pool, scope, w, hooks);
}

CaseTodoResult<CaseTodoList> list_case_todos(db::Pool& pool, std::string_view data_space_id,
                                             std::string_view case_file_id) {
    // The lists report malformed ids as scope_not_found, where the writes answer invalid_input.
    if (!valid_ids({data_space_id, case_file_id})) return fail(Kind::scope_not_found);
    auto conn = QM_TRY_MAP(pool.acquire(), persistence);
    CaseTodoList out;
    out.case_file_id = std::string(case_file_id);
    {
        // Read first to tell a case without to-dos, which gives an empty list, from a case out of
        // scope, which gives an error. The block ends this statement before the next query starts.
        auto s = QM_TRY_MAP(conn->query("SELECT r.current_revision FROM case_domain_revisions r JOIN case_files c "
                                        "ON c.id = r.case_file_id AND c.data_space_id = r.data_space_id "
                                        "WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL",
                                        case_file_id, data_space_id),
                            persistence);
        if (!QM_TRY_MAP(s.step(), persistence)) return fail(Kind::scope_not_found);
        out.domain_revision = QM_TRY_MAP(s.get<int64_t>(0), persistence);
    }
    // Open to-dos come first, then those in progress, then completed ones, each group with the
    // latest change first. The id settles equal times, so the order stays the same between calls.
    auto s = QM_TRY_MAP(
        conn->query("SELECT " + todo_columns("todo") + " FROM work_items todo WHERE todo.data_space_id = ?1 AND "
                        "todo.case_file_id = ?2 AND " +
                        native_case_todo_predicate("todo") +
                        " AND todo.status IN ('open', 'in_progress', 'completed') "
                        "ORDER BY CASE todo.status WHEN 'open' THEN 0 WHEN 'in_progress' THEN 1 ELSE 2 END, "
                        "todo.updated_at DESC, todo.id DESC",
                    data_space_id, case_file_id),
        persistence);
    while (QM_TRY_MAP(s.step(), persistence)) out.todos.push_back(QM_TRY_MAP(read_todo_row(s, 0), persistence));
    return out;
}

// There is no separate scope check: a data space that is unknown or has no unfinished to-dos gives
// an empty vector.
CaseTodoResult<std::vector<OpenCaseTodoGroup>> list_open_case_todos(db::Pool& pool, std::string_view data_space_id) {
    if (!valid_ids({data_space_id})) return fail(Kind::scope_not_found);
    auto conn = QM_TRY_MAP(pool.acquire(), persistence);
    // Sorting by case id after the title keeps cases with the same title apart, which the grouping
    // below relies on. "IS NULL" sorts as 0 or 1, so dated to-dos come before undated ones, and
    // the ISO date text sorts by day.
    auto s = QM_TRY_MAP(
        conn->query("SELECT c.title AS case_title, r.current_revision AS domain_revision, " + todo_columns("work") +
                        " FROM work_items work "
                        "JOIN case_files c ON c.id = work.case_file_id AND c.data_space_id = work.data_space_id "
                        "JOIN case_domain_revisions r ON r.case_file_id = work.case_file_id "
                        "AND r.data_space_id = work.data_space_id "
                        "WHERE work.data_space_id = ?1 AND c.archived_at IS NULL AND " +
                        native_case_todo_predicate("work") +
                        " AND work.status IN ('open', 'in_progress') "
                        "ORDER BY c.title COLLATE NOCASE, c.id, work.due_at_raw IS NULL, work.due_at_raw, "
                        "work.created_at, work.id",
                    data_space_id),
        persistence);
    std::vector<OpenCaseTodoGroup> groups;
    while (QM_TRY_MAP(s.step(), persistence)) {
        const std::string title = QM_TRY_MAP(s.get<std::string>(0), persistence);
        const int64_t revision = QM_TRY_MAP(s.get<int64_t>(1), persistence);
        CaseTodoView todo = QM_TRY_MAP(read_todo_row(s, 2), persistence);
        // Compares only with the last group, which is enough because the rows of a case arrive
        // together: rows of cases A, A, B give two groups, with two to-dos and one. Without that
        // order a case would appear more than once.
        if (groups.empty() || groups.back().case_file_id != todo.case_file_id)
            groups.push_back(OpenCaseTodoGroup{todo.case_file_id, title, revision, {}});
        groups.back().todos.push_back(std::move(todo));
    }
    return groups;
}

}  // namespace qm::case_records
