#include "channels/feishu_bot/remote_todos.h"

#include <functional>

#include "case/case_domain/case_files.h"
#include "case/case_domain/projection.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/command_text.h"
#include "channels/feishu_bot/references.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using core::Json;

RemoteBridgeError database_error(const db::DbError& e) { return RemoteBridgeError{BK::Database, e.text()}; }
RemoteBridgeError kind(BK k) { return RemoteBridgeError{k, {}}; }

using Scope = std::pair<RemoteChannelBinding, RemoteScopeSnapshot>;

// Create, change and replay all begin here, so a request is checked against the binding revision
// and snapshot named in its authority, for the capability it needs, before its content is looked
// at.
BindingResult<Scope> load_scope(const db::V5Database& database, const RemoteAuthority& a, std::string_view capability) {
    return load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, capability);
}

// An absent value becomes an explicit null rather than being left out, so it keeps its place in
// the fingerprint arrays.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Writes the form that `read_receipt` reads back from the ledger; the key names and types must
// change in both together, or stored receipts stop being readable.
Json receipt_json(const TodoMutationReceipt& r) {
    return Json{{"todo_ref", r.todo_ref},           {"title", r.title},
                {"status", r.status},               {"due_date", optional_text(r.due_date)},
                {"base_revision", r.base_revision}, {"result_revision", r.result_revision},
                {"committed_at", r.committed_at}};
}

// Strict about types: a missing or wrongly typed field rejects the whole receipt. Only `due_date`
// may be absent or null, and both mean no due date.
std::optional<TodoMutationReceipt> read_receipt(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    // Returns a pointer into `j` instead of a copy, so it holds only as long as `j` does; the
    // receipt built below takes copies.
    auto text = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // Accepts JSON integers only; a value written as 3.0 is a floating-point number and gives no
    // result.
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    const auto *ref = text("todo_ref"), *title = text("title"), *status = text("status"), *at = text("committed_at");
    const auto base = integer("base_revision"), result = integer("result_revision");
    if (!ref || !title || !status || !at || !base || !result) return std::nullopt;
    TodoMutationReceipt r{*ref, *title, *status, std::nullopt, *base, *result, *at};
    if (auto it = j.find("due_date"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        r.due_date = it->get<std::string>();
    }
    return r;
}

// The content of `result_json` for a processed event. It keeps the internal ids beside the receipt
// because a replay needs them to issue the to-do's reference again.
struct StoredMutation {
    std::string fingerprint, todo_id, case_id;
    TodoMutationReceipt receipt;
};

// Gives no value for text that is not JSON, lacks a field or holds an unreadable receipt; the
// caller treats these alike.
std::optional<StoredMutation> read_stored_mutation(std::string_view text) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto fingerprint = text_of("fingerprint"), todo_id = text_of("todo_id"), case_id = text_of("case_id");
    auto receipt_it = j.find("receipt");
    if (!fingerprint || !todo_id || !case_id || receipt_it == j.end()) return std::nullopt;
    auto receipt = read_receipt(*receipt_it);
    if (!receipt) return std::nullopt;
    return StoredMutation{*fingerprint, *todo_id, *case_id, *receipt};
}

BindingResult<TodoMutationReceipt> attach_todo_reference(const db::V5Database& database, const Scope& scope,
                                                         TodoMutationReceipt receipt, const std::string& todo_id,
                                                         const std::string& case_id) {
    auto ref = issue_remote_opaque_reference(database, scope.first, scope.second.snapshot_id, "todo", todo_id,
                                             Json{{"case_id", case_id}});
    if (!ref) return std::unexpected(ref.error());
    receipt.todo_ref = *ref;
    return receipt;
}

// The receipt of this event processed before under this binding revision;
// RevisionConflict when the event was used for other content.
BindingResult<std::optional<TodoMutationReceipt>> find_processed_todo_mutation(const db::V5Database& database,
                                                                               const Scope& scope,
                                                                               std::string_view event_id,
                                                                               const std::string& fingerprint) {
    // Declared outside the block so that the query and its connection are gone before a reference
    // is issued through the same database.
    std::optional<std::string> stored;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_error(conn.error()));
        // Only the same binding at the same revision finds the result. If "ev1" was processed
        // under revision 3 and arrives again under revision 4, no row is found here, but the
        // ledger's transport and event id are taken, so the later claim fails with
        // `RevisionConflict`.
        auto q = (*conn)->query(
            "SELECT result_json FROM remote_event_ledger WHERE transport = ?1 AND event_id = ?2 AND binding_id = ?3 "
            "AND binding_revision = ?4 AND state = 'processed'",
            scope.first.transport, event_id, scope.first.id, scope.first.binding_revision);
        if (!q) return std::unexpected(database_error(q.error()));
        auto step = q->step();
        if (!step) return std::unexpected(database_error(step.error()));
        if (!*step) return std::optional<TodoMutationReceipt>();
        stored = q->column_optional_text(0);
    }
    // A processed row without a result counts as not found; the claim then refuses the event, so
    // it is not carried out again.
    if (!stored) return std::optional<TodoMutationReceipt>();
    auto mutation = read_stored_mutation(*stored);
    // An unreadable result is refused in the same way as different content, since nothing then
    // shows that the request is the one processed before.
    if (!mutation || mutation->fingerprint != fingerprint) return std::unexpected(kind(BK::RevisionConflict));
    auto attached = attach_todo_reference(database, scope, mutation->receipt, mutation->todo_id, mutation->case_id);
    if (!attached) return std::unexpected(attached.error());
    return std::optional<TodoMutationReceipt>(std::move(*attached));
}

// Takes the event for this transaction. The conflict clause turns a second insert for the same
// transport and event id into zero changed rows, which is reported as `RevisionConflict` and not
// as a database error.
BindingResult<void> claim_remote_todo_event(db::Connection& txn, const RemoteChannelBinding& binding,
                                            std::string_view event_id) {
    auto claimed = txn.execute(
        "INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, state, claimed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'claimed', ?6) ON CONFLICT(transport, event_id) DO NOTHING",
        core::new_uuid_v4(), binding.transport, event_id, binding.id, binding.binding_revision, core::now_rfc3339());
    if (!claimed) return std::unexpected(database_error(claimed.error()));
    if (*claimed != 1) return std::unexpected(kind(BK::RevisionConflict));
    return {};
}

// Moves the event from claimed to processed, in the transaction that claimed it. The state and
// binding in the condition mean that exactly one row, the one claimed here, may change; any other
// count ends the write before the commit.
BindingResult<void> complete_remote_todo_event(db::Connection& txn, const RemoteChannelBinding& binding,
                                               std::string_view event_id, const StoredMutation& m) {
    std::string text;
    // Serializing throws on text that is not valid UTF-8; that becomes `InvalidInput` instead of
    // an exception leaving the open transaction.
    try {
        text = Json{{"fingerprint", m.fingerprint},
                    {"todo_id", m.todo_id},
                    {"case_id", m.case_id},
                    {"receipt", receipt_json(m.receipt)}}
                   .dump();
    } catch (const Json::exception&) {
        return std::unexpected(kind(BK::InvalidInput));
    }
    auto done = txn.execute(
        "UPDATE remote_event_ledger SET state = 'processed', result_json = ?1, completed_at = ?2 WHERE transport = ?3 "
        "AND event_id = ?4 AND binding_id = ?5 AND binding_revision = ?6 AND state = 'claimed'",
        text, core::now_rfc3339(), binding.transport, event_id, binding.id, binding.binding_revision);
    if (!done) return std::unexpected(database_error(done.error()));
    if (*done != 1) return std::unexpected(kind(BK::RevisionConflict));
    return {};
}

// Remote changes are recorded under a local user of the data space. The oldest one is taken, with
// the id deciding between equal creation times, so repeated calls pick the same principal while
// the table is unchanged. A space without one gives `ScopeViolation`.
BindingResult<std::string> resolve_local_principal(db::Connection& txn, const std::string& data_space_id) {
    auto q = txn.query(
        "SELECT id FROM execution_principals WHERE data_space_id = ?1 AND kind = 'local_user' ORDER BY created_at, id "
        "LIMIT 1",
        data_space_id);
    if (!q) return std::unexpected(database_error(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(database_error(step.error()));
    if (!*step) return std::unexpected(kind(BK::ScopeViolation));
    return q->column_text(0);
}

// Keeps conflict and not-found apart so the caller can tell them from other failures, which all
// become `Domain` with their text.
RemoteBridgeError from_case_domain(const case_domain::CaseDomainError& e) {
    using DK = case_domain::CaseDomainError::Kind;
    // The conflict keeps the case domain's text, which names both revisions.
    if (e.kind == DK::RevisionConflict) return RemoteBridgeError{BK::RevisionConflict, e.text()};
    if (e.kind == DK::NotFound) return kind(BK::NotFound);
    return RemoteBridgeError{BK::Domain, e.text()};
}

// The governed write shared by every to-do change: the event claimed, the
// case revision advanced from the expected one, the row written by `write`,
// the remote audit row, the event completed with the receipt, the case's
// projection refreshed, all in one transaction.
struct TodoWrite {
    // Used both for the revision step and for the remote audit row, so the two records carry the
    // same kind.
    std::string event_kind;
    std::string todo_id;
    std::string case_id;
    std::string fingerprint;
    // The revision of the case, not of the to-do row; it also becomes the receipt's base revision.
    std::int64_t expected_revision = 0;
    // One time for the row, the revision step, the audit row and the receipt, so they agree
    // exactly. The ledger's own claim and completion times are taken separately.
    std::string now;
    // Writes the row at the result revision; returns the receipt's title,
    // status and due date.
    std::function<BindingResult<TodoMutationReceipt>(db::Connection&, std::int64_t result_revision)> write;
};

// Callers have already checked the input and looked for a replay. Every failure before the commit
// returns early and leaves the transaction uncommitted, so the claim goes with the rest and the
// same event can be tried again.
BindingResult<TodoMutationReceipt> run_remote_todo_write(const db::V5Database& database, const Scope& scope,
                                                         std::string_view event_id, const TodoWrite& w,
                                                         const TodoChangeNotice& changed) {
    const auto& binding = scope.first;
    const std::string& space = scope.second.data_space_id;
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can come
    // between the claim, the revision check and the row.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(database_error(txn.error()));
    db::Connection& conn = txn->conn();
    // Comes first, so that an event which is already taken stops before the case is touched.
    if (auto claimed = claim_remote_todo_event(conn, binding, event_id); !claimed)
        return std::unexpected(claimed.error());
    auto principal = resolve_local_principal(conn, space);
    if (!principal) return std::unexpected(principal.error());
    // Checks the expected revision and yields the new one. It must run before `write`, which
    // stores the new revision in the row, and before the audit row, which needs the operation id.
    auto advanced = case_domain::advance_case_domain_revision(conn, space, w.case_id, *principal, w.event_kind, w.now,
                                                              w.expected_revision);
    if (!advanced) return std::unexpected(from_case_domain(advanced.error()));
    const auto& [result_revision, operation_id] = *advanced;
    auto receipt = w.write(conn, result_revision);
    if (!receipt) return std::unexpected(receipt.error());
    const std::string detail = core::canonical_json_text(Json{{"binding_id", binding.id},
                                                              {"binding_revision", binding.binding_revision},
                                                              {"event_id", std::string(event_id)},
                                                              {"occurred_at", w.now},
                                                              {"todo_id", w.todo_id},
                                                              {"transport", binding.transport}});
    if (auto audited = conn.execute(
            "INSERT INTO domain_audit_events (id, data_space_id, case_file_id, operation_id, event_kind, principal_id, "
            "detail_json, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            core::new_uuid_v4(), space, w.case_id, operation_id, w.event_kind, *principal, detail, w.now);
        !audited)
        return std::unexpected(database_error(audited.error()));
    // `write` knows only title, status and due date; the remaining fields are set here, before the
    // receipt is stored. The reference is cleared so that none ends up in the ledger.
    receipt->todo_ref.clear();
    receipt->base_revision = w.expected_revision;
    receipt->result_revision = result_revision;
    receipt->committed_at = w.now;
    // Must follow the lines above, because the receipt is serialized at this point and a replay
    // returns these values.
    if (auto done = complete_remote_todo_event(conn, binding, event_id,
                                               StoredMutation{w.fingerprint, w.todo_id, w.case_id, *receipt});
        !done)
        return std::unexpected(done.error());
    // Only a case that has an active projection has one to refresh, as for
    // the desktop's own to-do writes.
    if (auto refreshed = case_domain::refresh_active_case_projection_if_present(conn, w.case_id, result_revision);
        !refreshed)
        return std::unexpected(RemoteBridgeError{BK::Domain, refreshed.error().text()});
    if (auto committed = txn->commit(); !committed) return std::unexpected(database_error(committed.error()));
    // Told only after the commit, so a listener that reads the case sees the new state. Replays
    // return before this method and send no notice.
    if (changed) changed(w.case_id);
    // The change is already committed here. If issuing the reference fails, sending the same event
    // again finds the processed row and only the reference is tried anew.
    return attach_todo_reference(database, scope, std::move(*receipt), w.todo_id, w.case_id);
}

// Which to-dos a remote user may change: native ones, without a deadline or legacy time, that are
// not finished. The read and the update in `change_remote_todo` share it, so both apply the same
// rule.
constexpr std::string_view kRemoteVisibleOpen =
    "deadline_id IS NULL AND legacy_occurred_at IS NULL AND origin = 'native' AND status IN ('open', 'in_progress')";

}  // namespace

// No date is valid and stays absent. A given date only has to be readable; the trimmed text itself
// is returned, not a reformatted date.
BindingResult<std::optional<std::string>> parse_remote_due_date(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    const auto trimmed = core::trim_unicode_whitespace(*text);
    if (!read_lenient_ymd(trimmed)) return std::unexpected(kind(BK::InvalidInput));
    return std::optional<std::string>(std::string(trimmed));
}

// Hashes a JSON array and not joined text, so the borders between parts count: ["a","bc"] and
// ["ab","c"] differ. The hashes are kept in the ledger, so changing the parts or their order makes
// events processed earlier look like other content. Text that is not valid UTF-8 gives
// `InvalidInput`.
BindingResult<std::string> remote_todo_fingerprint(const Json& parts) {
    try {
        return core::sha256_hex(parts.dump());
    } catch (const Json::exception&) {
        return std::unexpected(kind(BK::InvalidInput));
    }
}

// Adds an open to-do to the case behind `case_ref`. Title and date are trimmed before the
// fingerprint is taken, so a repeat that differs only in outer white space still counts as the
// same request.
BindingResult<TodoMutationReceipt> create_remote_todo(const db::V5Database& database, const RemoteAuthority& authority,
                                                      std::string_view event_id, std::string_view case_ref,
                                                      std::string_view title,
                                                      const std::optional<std::string>& due_date,
                                                      std::int64_t expected_revision, const TodoChangeNotice& changed) {
    auto scope = load_scope(database, authority, "todo.write");
    if (!scope) return std::unexpected(scope.error());
    const std::string trimmed_title(core::trim_unicode_whitespace(title));
    auto due = parse_remote_due_date(due_date);
    if (!due) return std::unexpected(due.error());
    // The title limit counts Unicode scalars after trimming: 500 pass and 501 are refused,
    // whatever their length in bytes.
    if (core::is_blank(event_id) || trimmed_title.empty() || core::count_scalars(trimmed_title) > 500 ||
        expected_revision <= 0)
        return std::unexpected(kind(BK::InvalidInput));
    // The expected revision is not part of the content, so a repeat of the event that names a
    // newer revision still gets the first receipt.
    auto fingerprint =
        remote_todo_fingerprint(Json::array({"create", std::string(case_ref), trimmed_title, optional_text(*due)}));
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // Looked up before the reference is resolved, so a repeated event gets its receipt even if the
    // reference no longer resolves.
    auto replay = find_processed_todo_mutation(database, *scope, event_id, *fingerprint);
    if (!replay) return std::unexpected(replay.error());
    if (*replay) return std::move(**replay);
    auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, case_ref);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->entity_kind != "case") return std::unexpected(kind(BK::ReferenceInvalid));

    TodoWrite w;
    w.event_kind = "remote_todo_created";
    w.todo_id = core::new_uuid_v4();
    w.case_id = resolved->entity_id;
    w.fingerprint = *fingerprint;
    w.expected_revision = expected_revision;
    w.now = core::now_rfc3339();
    const std::string& space = scope->second.data_space_id;
    // Captures local variables and `w` itself by reference, which holds because the write runs
    // before this method returns.
    w.write = [&](db::Connection& conn, std::int64_t result) -> BindingResult<TodoMutationReceipt> {
        // The values match `kRemoteVisibleOpen`, so the new to-do can later be changed through its
        // reference. The same time fills `created_at` and `updated_at`, and `source_revision` ties
        // the row to the case revision that created it.
        auto inserted = conn.execute(
            "INSERT INTO work_items (id, data_space_id, case_file_id, deadline_id, title, status, source_revision, "
            "created_at, updated_at, legacy_occurred_at, note, due_at_raw, completed_at, origin, user_locked) "
            "VALUES (?1, ?2, ?3, NULL, ?4, 'open', ?5, ?6, ?6, NULL, NULL, ?7, NULL, 'native', 1)",
            w.todo_id, space, w.case_id, trimmed_title, result, w.now, *due);
        if (!inserted) return std::unexpected(database_error(inserted.error()));
        // The empty reference and time and the zero revisions are placeholders that
        // `run_remote_todo_write` replaces.
        return TodoMutationReceipt{{}, trimmed_title, "open", *due, 0, 0, {}};
    };
    return run_remote_todo_write(database, *scope, event_id, w, changed);
}

// Deletes, reschedules or completes one to-do; `action` selects which and is also part of the
// fingerprint. `due_date` is used as given, without the trimming that `create_remote_todo`
// applies.
BindingResult<TodoMutationReceipt> change_remote_todo(const db::V5Database& database, const RemoteAuthority& authority,
                                                      std::string_view event_id, std::string_view todo_ref,
                                                      const std::optional<std::string>& due_date,
                                                      std::int64_t expected_revision, std::string_view action,
                                                      std::string_view capability, const TodoChangeNotice& changed) {
    auto scope = load_scope(database, authority, capability);
    if (!scope) return std::unexpected(scope.error());
    if (core::is_blank(event_id) || core::is_blank(todo_ref) || expected_revision <= 0)
        return std::unexpected(kind(BK::InvalidInput));
    auto fingerprint =
        remote_todo_fingerprint(Json::array({std::string(action), std::string(todo_ref), optional_text(due_date)}));
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // Has to come before the row is read: after a delete or completion the row no longer matches
    // the visible rule, so a repeated event would otherwise end in `ReferenceInvalid` instead of
    // its receipt.
    auto replay = find_processed_todo_mutation(database, *scope, event_id, *fingerprint);
    if (!replay) return std::unexpected(replay.error());
    if (*replay) return std::move(**replay);
    auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, todo_ref);
    if (!resolved) return std::unexpected(resolved.error());
    // A locator that is not an object gives its own end iterator, so it meets the same refusal as
    // one without a case id.
    const auto case_it = resolved->locator.is_object() ? resolved->locator.find("case_id") : resolved->locator.end();
    if (resolved->entity_kind != "todo" || case_it == resolved->locator.end() || !case_it->is_string())
        return std::unexpected(kind(BK::ReferenceInvalid));
    const std::string case_id = case_it->get<std::string>();
    const std::string& space = scope->second.data_space_id;

    struct Row {
        std::string title, status;
        std::optional<std::string> due;
    };
    // Read ahead of the transaction to supply what the action leaves alone: the title for the
    // receipt, and the old status or due date.
    Row row;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_error(conn.error()));
        auto q = (*conn)->query("SELECT title, status, due_at_raw FROM work_items WHERE id = ?1 AND data_space_id = ?2 "
                                "AND case_file_id = ?3 AND " +
                                    std::string(kRemoteVisibleOpen),
                                resolved->entity_id, space, case_id);
        if (!q) return std::unexpected(database_error(q.error()));
        auto step = q->step();
        if (!step) return std::unexpected(database_error(step.error()));
        // A to-do that is finished, cancelled or in another case is answered like an unknown
        // reference.
        if (!*step) return std::unexpected(kind(BK::ReferenceInvalid));
        row = {q->column_text(0), q->column_text(1), q->column_optional_text(2)};
    }

    TodoWrite w;
    // A delete keeps the row and marks it cancelled. An unknown action is refused here, before
    // anything has been written.
    if (action == "delete") w.event_kind = "remote_todo_cancelled";
    else if (action == "reschedule") w.event_kind = "remote_todo_rescheduled";
    else if (action == "complete") w.event_kind = "remote_todo_completed";
    else return std::unexpected(kind(BK::InvalidInput));
    w.todo_id = resolved->entity_id;
    w.case_id = case_id;
    w.fingerprint = *fingerprint;
    w.expected_revision = expected_revision;
    w.now = core::now_rfc3339();
    // Completing an 'in_progress' to-do gives 'completed' and keeps its due date; rescheduling
    // keeps 'in_progress' and takes the new date, where an absent one clears the old.
    const std::string status = action == "complete" ? "completed" : action == "delete" ? "cancelled" : row.status;
    const std::optional<std::string> due = action == "reschedule" ? due_date : row.due;
    w.write = [&](db::Connection& conn, std::int64_t result) -> BindingResult<TodoMutationReceipt> {
        // Repeats the visible rule, since the row was read before the write lock was held.
        // `completed_at` is set only on completion and otherwise keeps its value. Inside this
        // lambda `changed` is the row count and hides the notice of the same name.
        auto changed = conn.execute(
            "UPDATE work_items SET status = ?1, due_at_raw = ?2, source_revision = ?3, completed_at = CASE WHEN ?1 = "
            "'completed' THEN ?4 ELSE completed_at END, updated_at = ?4, user_locked = 1 WHERE id = ?5 AND "
            "data_space_id = ?6 AND case_file_id = ?7 AND " +
                std::string(kRemoteVisibleOpen),
            status, due, result, w.now, w.todo_id, space, case_id);
        if (!changed) return std::unexpected(database_error(changed.error()));
        // No row matched, so the to-do changed after it was read; the error also leaves the claim
        // and the new case revision uncommitted.
        if (*changed != 1) return std::unexpected(kind(BK::RevisionConflict));
        return TodoMutationReceipt{{}, row.title, status, due, 0, 0, {}};
    };
    return run_remote_todo_write(database, *scope, event_id, w, changed);
}

// Answers whether `change_remote_todo` has already processed this event, without making a change
// to the to-do. An empty result means no processed result was found under this binding revision;
// an event used for other content gives `RevisionConflict`.
BindingResult<std::optional<TodoMutationReceipt>> replay_remote_todo_change(
    const db::V5Database& database, const RemoteAuthority& authority, std::string_view event_id,
    std::string_view action, std::string_view todo_ref, const std::optional<std::string>& due_date,
    std::string_view capability) {
    auto scope = load_scope(database, authority, capability);
    if (!scope) return std::unexpected(scope.error());
    // Must hold the same parts in the same order as in `change_remote_todo`, and the caller must
    // pass the same texts, or a true repeat would be taken for other content.
    auto fingerprint =
        remote_todo_fingerprint(Json::array({std::string(action), std::string(todo_ref), optional_text(due_date)}));
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return find_processed_todo_mutation(database, *scope, event_id, *fingerprint);
}

}  // namespace qm::feishu_bot
