/*
 * Hands out random texts that stand for an entity and its JSON locator, and turns them back into
 * the entity once everything around it still holds. Issuing stores a row under a binding, its
 * revision and a scope snapshot; resolving loads that row, matches those three, checks expiry,
 * then scope, then runs an existence query chosen by entity kind. The kinds that live in a
 * workspace share one helper for that last step. Resolving a run adds a second stage, which reads
 * the current session, epoch and run envelope and demands that they all agree. The database is the
 * only state shared between issuing and resolving.
 */
#include "channels/feishu_bot/references.h"

#include <algorithm>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/remote_reads.h"

namespace qm::feishu_bot {

namespace {

// Keeps the database's own text, so a failed query stays distinguishable from a reference that is
// simply no longer good.
RemoteBridgeError database_failure(const db::DbError& e) { return {RemoteBridgeError::Kind::Database, e.text()}; }
// One answer for an unknown, expired, foreign or malformed reference and for an entity that is
// gone; the empty text means the caller is not told which of these it was.
RemoteBridgeError invalid_ref() { return {RemoteBridgeError::Kind::ReferenceInvalid, {}}; }
// Used when the snapshot does not cover the target, and also for a missing case or workspace in
// the locator where scope depends on it, and for an unknown entity kind.
RemoteBridgeError violation() { return {RemoteBridgeError::Kind::ScopeViolation, {}}; }

// Joins two version 4 UUIDs without their dashes behind the prefix, so the text has 4 + 32 + 32 =
// 68 characters and carries nothing about the entity it stands for.
std::string new_reference_text() {
    std::string text = "rbr_";
    for (int i = 0; i < 2; ++i) {
        auto uuid = core::new_uuid_v4();
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        text += uuid;
    }
    return text;
}

// Issues with reuse: the same target under the same binding revision and snapshot gets its newest
// unexpired reference back, and a row is inserted only when there is none. A reused reference
// keeps its first expiry, so the caller may receive one with far less than the full lifetime left.
BindingResult<std::string> issue_on(db::Connection& c, const RemoteChannelBinding& binding,
                                    std::string_view scope_snapshot_id, std::string_view entity_kind,
                                    std::string_view entity_id, const core::Json& locator, const core::Clock& clock) {
    const std::string expires_at = core::format_rfc3339(clock.now() + kOpaqueReferenceLifetime);
    // The locator is matched as text in the query below, so it must be in canonical form;
    // otherwise the same members in another order would miss the stored row.
    const std::string locator_text = canonical_locator_text(locator);
    const std::string now = core::format_rfc3339(clock.now());
    // The expiry test compares texts written by format_rfc3339, so it relies on that format
    // sorting in time order. It is strict, as in resolving: a reference that expires exactly now
    // is not handed out again.
    auto rows = c.query(
        "SELECT opaque_ref FROM remote_opaque_references WHERE binding_id = ?1 AND binding_revision = ?2 AND "
        "scope_snapshot_id = ?3 AND entity_kind = ?4 AND entity_id = ?5 AND locator_json = ?6 AND expires_at > ?7 "
        "ORDER BY created_at DESC LIMIT 1",
        binding.id, binding.binding_revision, std::string(scope_snapshot_id), std::string(entity_kind),
        std::string(entity_id), locator_text, now);
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (*step) return rows->column_text(0);
    const std::string reference = new_reference_text();
    auto inserted = c.execute(
        "INSERT INTO remote_opaque_references (opaque_ref, binding_id, binding_revision, scope_snapshot_id, "
        "entity_kind, entity_id, locator_json, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        reference, binding.id, binding.binding_revision, std::string(scope_snapshot_id), std::string(entity_kind),
        std::string(entity_id), locator_text, expires_at, now);
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    return reference;
}

// Tries the widest grant first: everything active, then a workspace listed by id, then the case
// the workspace is said to belong to. A workspace without a case can pass only by the first two.
bool allows_workspace(const RemoteScopeSnapshot& s, std::string_view workspace_id,
                      const std::optional<std::string>& case_id) {
    if (s.scope_kind == "all_active") return true;
    if (std::find(s.workspace_ids.begin(), s.workspace_ids.end(), workspace_id) != s.workspace_ids.end()) return true;
    // This case id comes from the locator, not from the workspace row. The existence queries that
    // follow require the row's case to equal it, so a locator naming a case that is in scope
    // cannot open a workspace of another case.
    return case_id && remote_scope_allows_case(s, *case_id);
}

// A locator member that must be a JSON integer of at least 1 (1.0 is not one).
std::optional<std::int64_t> positive_member(const core::Json& locator, const char* key) {
    // The const subscript below must not be used on a missing key, so presence is settled first.
    if (!locator.is_object() || !locator.contains(key)) return std::nullopt;
    const auto& v = locator[key];
    if (!v.is_number_integer()) return std::nullopt;
    // The JSON library holds large non-negative integers as unsigned, so 9223372036854775808
    // passes the integer test above. It is one past the signed maximum and is turned away here
    // before the conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const auto n = v.get<std::int64_t>();
    if (n < 1) return std::nullopt;
    return n;
}

// The workspace `w` is a live user workspace of the joined row's data space
// whose case is the locator's (both none, or the same); `?C` is that case.
std::string workspace_rule(std::string_view data_space, std::string_view case_param) {
    // Both arguments are spliced into the SQL text, so they must be fixed column names and
    // placeholders such as "d.data_space_id" and "?4", never values.
    const std::string c(case_param);
    // The case with no case id needs its own branch, because in SQL a comparison with NULL is not
    // true: w.case_id = NULL would reject a workspace even when both sides have none.
    return "w.data_space_id = " + std::string(data_space) +
           " AND w.archived_at IS NULL AND w.workspace_purpose = 'user' AND ((w.case_id IS NULL AND " + c +
           " IS NULL) OR w.case_id = " + c + ")";
}

// Reads the single 0 or 1 that SELECT EXISTS yields. Query and step errors come back as database
// failures, so an outage is not mistaken for a missing entity.
BindingResult<bool> exists_row(db::DbResult<db::Statement> rows) {
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    return *step && rows->column_int64(0) == 1;
}

// The existence check of the kinds that live in a workspace: the entity, and
// what ties it to this binding, are still current.
BindingResult<ResolvedRemoteReference> check_workspace_entity(db::Connection& conn, const RemoteChannelBinding& binding,
                                                              const RemoteScopeSnapshot& snapshot,
                                                              ResolvedRemoteReference& r, std::string_view reference,
                                                              const std::string& workspace_id,
                                                              const std::optional<std::string>& case_id,
                                                              const core::Clock& clock) {
    // The caller has already held workspace_id against the scope; here it is only tied to the
    // entity. This name and the next refer into r, so neither may be used once r has been moved
    // from.
    const std::string& k = r.entity_kind;
    const auto& locator = r.locator;
    const auto text = [&](const char* key) { return core::json_text_member(locator, key); };
    // Starts as false, so a kind with no branch below ends as an invalid reference and not as a
    // success.
    BindingResult<bool> found = false;
    if (k == "document") {
        // The document must be in the workspace the locator names, not just in the same data
        // space: the scope decision was made on that workspace, and a document moved elsewhere no
        // longer resolves.
        found = exists_row(conn.query(
            "SELECT EXISTS (SELECT 1 FROM workbench_documents d JOIN workbench_workspaces w ON w.id = d.workspace_id "
            "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND d.archived_at IS NULL AND " +
                workspace_rule("d.data_space_id", "?4") + ")",
            r.entity_id, binding.data_space_id, workspace_id, case_id));
    } else if (k == "document_version") {
        // Named by its document and version; the entity id is the issuer's.
        const auto document_id = text("document_id");
        const auto version = positive_member(locator, "version");
        if (!document_id || !version) return std::unexpected(invalid_ref());
        // r.entity_id takes no part in this query, so it is returned as it was issued without
        // being compared with the version row.
        found = exists_row(conn.query(
            "SELECT EXISTS (SELECT 1 FROM workbench_document_versions x JOIN workbench_documents d ON "
            "d.id = x.document_id JOIN workbench_workspaces w ON w.id = d.workspace_id WHERE x.document_id = ?1 AND "
            "x.version = ?2 AND d.data_space_id = ?3 AND d.workspace_id = ?4 AND d.archived_at IS NULL AND " +
                workspace_rule("d.data_space_id", "?5") + ")",
            *document_id, *version, binding.data_space_id, workspace_id, case_id));
    } else if (k == "conversation") {
        // The chat's tie under this binding revision, to the workspace's
        // system conversation, with exactly one live session on it.
        const auto transport_id = text("transport_conversation_id");
        const auto conversation_id = text("workbench_conversation_id");
        if (!transport_id || !conversation_id) return std::unexpected(invalid_ref());
        // The entity id is that of the mapping row (m.id), while the two conversation ids in the
        // locator must match what the row holds now. The session count must be exactly 1: with
        // none, or with two active, the reference fails, and a paused session does not count as
        // live.
        found = exists_row(conn.query(
            "SELECT EXISTS (SELECT 1 FROM remote_transport_conversations m JOIN workbench_workspaces w ON "
            "w.id = m.workspace_id JOIN workbench_conversations c ON c.id = m.workbench_conversation_id WHERE "
            "m.id = ?1 AND m.binding_id = ?2 AND m.binding_revision = ?3 AND m.data_space_id = ?4 AND "
            "m.workspace_id = ?5 AND m.transport_conversation_id = ?6 AND m.workbench_conversation_id = ?7 AND " +
                workspace_rule("m.data_space_id", "?8") +
                " AND c.workspace_id = m.workspace_id AND c.data_space_id = m.data_space_id AND c.purpose = 'system' "
                "AND c.archived_at IS NULL AND (SELECT COUNT(*) FROM workbench_conversation_sessions cs JOIN "
                "agent_sessions s ON s.id = cs.session_id WHERE cs.conversation_id = c.id AND "
                "s.data_space_id = m.data_space_id AND s.state = 'active') = 1)",
            r.entity_id, binding.id, binding.binding_revision, binding.data_space_id, workspace_id, *transport_id,
            *conversation_id, case_id));
    } else if (k == "run") {
        // The run at that epoch, in the session the chat's tie leads to.
        const auto session_id = text("session_id");
        const auto run_epoch = positive_member(locator, "run_epoch");
        const auto mapping_id = text("conversation_mapping_id");
        if (!session_id || !run_epoch || !mapping_id) return std::unexpected(invalid_ref());
        // Accepts an epoch that exists for the run, whether or not it is the session's latest, and
        // does not look at the run's state. resolve_remote_run_reference adds the demand for the
        // newest epoch. The mapping's conversation must be the session's, which ties the run to
        // this binding.
        found = exists_row(conn.query(
            "SELECT EXISTS (SELECT 1 FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id AND "
            "e.session_id = r.session_id AND e.run_epoch = ?4 JOIN agent_sessions s ON s.id = r.session_id "
            "JOIN remote_transport_conversations m ON m.id = ?5 AND m.binding_id = ?6 AND m.binding_revision = ?7 "
            "AND m.data_space_id = r.data_space_id AND m.workbench_conversation_id = s.conversation_id AND "
            "m.workspace_id = ?8 JOIN workbench_workspaces w ON w.id = m.workspace_id WHERE r.id = ?1 AND "
            "r.data_space_id = ?2 AND r.session_id = ?3 AND " +
                workspace_rule("m.data_space_id", "?9") + ")",
            r.entity_id, binding.data_space_id, *session_id, *run_epoch, *mapping_id, binding.id,
            binding.binding_revision, workspace_id, case_id));
    } else if (k == "task") {
        // A restricted action still waiting, queued, for the lawyer's approval.
        if (text("purpose") != std::optional<std::string>("restricted_action")) return std::unexpected(invalid_ref());
        const auto mapping_id = text("conversation_mapping_id");
        const auto session_id = text("session_id");
        const auto run_id = text("run_id");
        const auto run_epoch = positive_member(locator, "run_epoch");
        if (!mapping_id || !session_id || !run_id || !run_epoch) return std::unexpected(invalid_ref());
        // The queue row itself must carry this binding revision and scope snapshot. Since it must
        // be both queued and pending approval, the reference stops resolving as soon as either
        // state moves on, so an approval cannot be answered twice through it.
        found = exists_row(conn.query(
            "SELECT EXISTS (SELECT 1 FROM remote_task_queue t JOIN remote_transport_conversations m ON "
            "m.id = t.transport_conversation_mapping_id AND m.binding_id = t.binding_id AND "
            "m.binding_revision = t.binding_revision JOIN workbench_workspaces w ON w.id = m.workspace_id WHERE "
            "t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 AND "
            "t.transport_conversation_mapping_id = ?5 AND t.state = 'queued' AND t.approval_state = 'pending' AND "
            "t.workbench_session_id = ?6 AND t.workbench_run_id = ?7 AND t.workbench_run_epoch = ?8 AND "
            "m.data_space_id = ?9 AND m.workspace_id = ?10 AND " +
                workspace_rule("m.data_space_id", "?11") + ")",
            r.entity_id, binding.id, binding.binding_revision, snapshot.snapshot_id, *mapping_id, *session_id, *run_id,
            *run_epoch, binding.data_space_id, workspace_id, case_id));
    } else if (k == "user_input_request") {
        // A question still pending before its deadline, asked by a run of a
        // completed phone task whose first card went out and whose stored
        // result waits on this very reference.
        const auto session_id = text("session_id");
        const auto run_id = text("run_id");
        const auto run_epoch = positive_member(locator, "run_epoch");
        const auto request_revision = positive_member(locator, "request_revision");
        const auto deadline_at = text("deadline_at");
        const auto mapping_id = text("conversation_mapping_id");
        const auto parent_id = text("parent_remote_task_id");
        if (!session_id || !run_id || !run_epoch || !request_revision || !deadline_at || !mapping_id || !parent_id)
            return std::unexpected(invalid_ref());
        // The deadline is used twice: as text it must equal the locator's, so a changed deadline
        // voids the reference, and through julianday it must lie after now, which compares
        // instants and not spellings. A deadline that julianday cannot read gives NULL and so no
        // row. The outbox part asks for a first card marked sent with a receipt that is more than
        // spaces, tabs and line ends.
        auto rows = conn.query(
            "SELECT p.result_json FROM workbench_user_input_requests q JOIN workbench_workspaces w ON "
            "w.id = q.workspace_id JOIN remote_task_queue p ON p.id = ?9 JOIN remote_transport_conversations m ON "
            "m.id = p.transport_conversation_mapping_id AND m.binding_id = p.binding_id AND "
            "m.binding_revision = p.binding_revision JOIN agent_sessions s ON s.id = q.session_id AND "
            "s.data_space_id = q.data_space_id AND s.conversation_id = m.workbench_conversation_id JOIN "
            "agent_run_epochs e ON e.run_id = q.run_id AND e.session_id = q.session_id AND e.run_epoch = q.run_epoch "
            "WHERE q.request_id = ?1 AND q.data_space_id = ?2 AND q.workspace_id = ?3 AND q.session_id = ?4 AND "
            "q.run_id = ?5 AND q.run_epoch = ?6 AND q.revision = ?7 AND q.state = 'pending' AND q.deadline_at = ?8 "
            "AND julianday(q.deadline_at) > julianday(?15) AND " +
                workspace_rule("q.data_space_id", "?13") +
                " AND p.binding_id = ?10 AND p.binding_revision = ?11 AND p.scope_snapshot_id = ?12 AND "
                "p.transport_conversation_mapping_id = ?14 AND p.workbench_session_id = q.session_id AND "
                "p.workbench_run_id = q.run_id AND p.workbench_run_epoch = q.run_epoch AND p.state = 'completed' "
                "AND m.data_space_id = q.data_space_id AND m.workspace_id = q.workspace_id AND EXISTS (SELECT 1 FROM "
                "feishu_delivery_outbox o WHERE o.remote_task_id = p.id AND o.binding_id = p.binding_id AND "
                "o.binding_revision = p.binding_revision AND o.delivery_kind = 'task_card_initial' AND "
                "o.parent_delivery_id IS NULL AND o.state = 'sent' AND "
                "length(trim(o.transport_receipt, ' ' || char(9, 10, 13))) > 0) LIMIT 1",
            r.entity_id, binding.data_space_id, workspace_id, *session_id, *run_id, *run_epoch, *request_revision,
            *deadline_at, *parent_id, binding.id, binding.binding_revision, snapshot.snapshot_id, case_id, *mapping_id,
            core::format_rfc3339(clock.now()));
        if (!rows) return std::unexpected(database_failure(rows.error()));
        auto step = rows->step();
        if (!step) return std::unexpected(database_failure(step.error()));
        // Stays false when no row matches, when the result is null or too long, and when it does
        // not parse; all of these end as an invalid reference.
        bool waits = false;
        if (*step) {
            const auto stored = rows->column_optional_text(0);
            // The length is bounded before parsing: a stored result of 4096 bytes is still read,
            // one of 4097 is not.
            if (stored && stored->size() <= 4096) {
                const auto result = parse_remote_ask_user_task_result(*stored);
                // The stored result must name the very text being resolved. Another reference
                // issued for the same question, even if unexpired, fails here, and so does one
                // from before a change of revision, deadline or epoch.
                waits = result && result->kind == RemoteAskUserTaskResult::Kind::WaitingUserInput &&
                        result->user_input_request_ref == reference && result->request_revision == *request_revision &&
                        result->deadline_at == *deadline_at && result->run_epoch == *run_epoch;
            }
        }
        found = waits;
    }
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(invalid_ref());
    // r is a reference to the caller's object, so without the move it would be copied; the caller
    // must return at once and not read its own r afterwards.
    return std::move(r);
}

}  // namespace

// Sorted keys and compact output give equal locators one text, for example {"b":1,"a":2} becomes
// {"a":2,"b":1}. Bytes that are not valid UTF-8 are replaced, because the default handler of dump
// would throw on them.
std::string canonical_locator_text(const core::Json& locator) {
    return core::with_sorted_keys(locator).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Takes a connection of its own for the lookup and the insert. Code that is already inside a
// transaction should use the next function, so that the row belongs to that transaction.
BindingResult<std::string> issue_remote_opaque_reference(const db::V5Database& database,
                                                         const RemoteChannelBinding& binding,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view entity_kind, std::string_view entity_id,
                                                         const core::Json& locator, const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return issue_on(conn->get(), binding, scope_snapshot_id, entity_kind, entity_id, locator, clock);
}

// Works on the caller's connection and does not commit. If the caller rolls back, a newly inserted
// row goes with it and the returned text will resolve to nothing.
BindingResult<std::string> issue_remote_opaque_reference_in_transaction(
    db::Connection& txn, const RemoteChannelBinding& binding, std::string_view scope_snapshot_id,
    std::string_view entity_kind, std::string_view entity_id, const core::Json& locator, const core::Clock& clock) {
    return issue_on(txn, binding, scope_snapshot_id, entity_kind, entity_id, locator, clock);
}

// Does no reuse lookup: each call inserts a fresh row with the expiry the caller chose. Two calls
// for one target therefore give two different references, each with its own end. An expires_at
// that is not after the time of use gives a reference that does not resolve.
BindingResult<std::string> issue_remote_opaque_reference_until(db::Connection& txn,
                                                               const RemoteChannelBinding& binding,
                                                               std::string_view scope_snapshot_id,
                                                               std::string_view entity_kind, std::string_view entity_id,
                                                               const core::Json& locator, core::SystemTime expires_at,
                                                               core::SystemTime now) {
    const std::string reference = new_reference_text();
    auto inserted = txn.execute(
        "INSERT INTO remote_opaque_references (opaque_ref, binding_id, binding_revision, scope_snapshot_id, "
        "entity_kind, entity_id, locator_json, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        reference, binding.id, binding.binding_revision, std::string(scope_snapshot_id), std::string(entity_kind),
        std::string(entity_id), canonical_locator_text(locator), core::format_rfc3339(expires_at),
        core::format_rfc3339(now));
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    return reference;
}

// Holds one connection for the whole resolution, so the reference row and the entity are read
// through the same one.
BindingResult<ResolvedRemoteReference> resolve_remote_opaque_reference(const db::V5Database& database,
                                                                       const RemoteChannelBinding& binding,
                                                                       const RemoteScopeSnapshot& snapshot,
                                                                       std::string_view reference,
                                                                       const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return resolve_remote_opaque_reference(conn->get(), binding, snapshot, reference, clock);
}

// Scope is judged before the entity is looked up, so a target outside the scope gives a scope
// violation whether or not it exists. Only a target inside it can reach the existence query, whose
// failure is an invalid reference.
BindingResult<ResolvedRemoteReference> resolve_remote_opaque_reference(db::Connection& conn,
                                                                       const RemoteChannelBinding& binding,
                                                                       const RemoteScopeSnapshot& snapshot,
                                                                       std::string_view reference,
                                                                       const core::Clock& clock) {
    ResolvedRemoteReference r;
    {
        // The surrounding block ends this statement's life before the existence query runs on the
        // same connection; what is needed later is copied into r.
        auto rows = conn.query(
            "SELECT binding_id, binding_revision, scope_snapshot_id, entity_kind, entity_id, locator_json, expires_at "
            "FROM remote_opaque_references WHERE opaque_ref = ?1",
            std::string(reference));
        if (!rows) return std::unexpected(database_failure(rows.error()));
        auto step = rows->step();
        if (!step) return std::unexpected(database_failure(step.error()));
        if (!*step) return std::unexpected(invalid_ref());
        // All three must match exactly, so a new binding revision or a new scope snapshot voids
        // the references issued before it, though their rows remain.
        if (rows->column_text(0) != binding.id || rows->column_int64(1) != binding.binding_revision ||
            rows->column_text(2) != snapshot.snapshot_id)
            return std::unexpected(invalid_ref());
        // An expiry that cannot be parsed counts as expired. The bound is exclusive: a reference
        // that expires at 12:00:00 is already invalid at 12:00:00.
        const auto expires = core::parse_rfc3339(rows->column_text(6));
        if (!expires || !(clock.now() < *expires)) return std::unexpected(invalid_ref());
        auto locator = core::parse_json(rows->column_text(5));
        if (!locator) return std::unexpected(invalid_ref());
        r.entity_kind = rows->column_text(3);
        r.entity_id = rows->column_text(4);
        r.locator = std::move(*locator);
    }
    const auto case_id = core::json_text_member(r.locator, "case_id");
    const std::string& k = r.entity_kind;
    std::string check;
    std::vector<std::string> args;
    if (k == "case") {
        // For a case the entity id is itself the case, so the locator plays no part in the scope
        // decision.
        if (!remote_scope_allows_case(snapshot, r.entity_id)) return std::unexpected(violation());
        check = "SELECT EXISTS (SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL "
                "AND matter_kind = 'litigation')";
        args = {r.entity_id, binding.data_space_id};
    } else if (k == "todo" || k == "material" || k == "citation") {
        // The scope check relies on the locator's case; the queries below then require the row to
        // belong to that same case, so the two cannot drift apart.
        if (!case_id || !remote_scope_allows_case(snapshot, *case_id)) return std::unexpected(violation());
        if (k == "todo") {
            check = "SELECT EXISTS (SELECT 1 FROM work_items WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 "
                    "AND deadline_id IS NULL AND legacy_occurred_at IS NULL AND origin = 'native')";
            args = {r.entity_id, binding.data_space_id, *case_id};
        } else {
            // Materials and citations are both document links. The reference is pinned to one
            // markdown_ref, so it fails once the link has no active view of accepted quality with
            // that value, even if the link itself is still there.
            const auto markdown_ref = core::json_text_member(r.locator, "markdown_ref");
            if (!markdown_ref) return std::unexpected(invalid_ref());
            check = "SELECT EXISTS (SELECT 1 FROM document_links l JOIN source_views v ON v.document_link_id = l.id "
                    "AND v.data_space_id = l.data_space_id WHERE l.id = ?1 AND l.data_space_id = ?2 AND "
                    "l.case_file_id = ?3 AND l.unlinked_at IS NULL AND v.state = 'active' AND v.quality_state IN "
                    "('verified', 'partial') AND v.markdown_ref = ?4)";
            args = {r.entity_id, binding.data_space_id, *case_id, *markdown_ref};
        }
    } else if (k == "workspace") {
        if (!allows_workspace(snapshot, r.entity_id, case_id)) return std::unexpected(violation());
        check = "SELECT EXISTS (SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND "
                "archived_at IS NULL AND workspace_purpose = 'user' AND "
                "((case_id IS NULL AND ?3 IS NULL) OR case_id = ?3))";
        // Only two values go here although the query has a third parameter: the case may be
        // absent, and these strings cannot express that, so it is passed separately below.
        args = {r.entity_id, binding.data_space_id};
    } else if (k == "run" || k == "task" || k == "document" || k == "conversation" || k == "document_version" ||
               k == "user_input_request") {
        const auto workspace_id = core::json_text_member(r.locator, "workspace_id");
        // A locator without a workspace is a scope violation rather than an invalid reference,
        // since there is nothing to hold against the scope.
        if (!workspace_id || !allows_workspace(snapshot, *workspace_id, case_id)) return std::unexpected(violation());
        return check_workspace_entity(conn, binding, snapshot, r, reference, *workspace_id, case_id, clock);
    } else {
        return std::unexpected(violation());
    }
    db::DbResult<db::Statement> rows = std::unexpected(db::DbError{});
    if (k == "workspace") {
        rows = conn.query(check, args[0], args[1], case_id);
    } else if (args.size() == 2) {
        rows = conn.query(check, args[0], args[1]);
    } else if (args.size() == 3) {
        rows = conn.query(check, args[0], args[1], args[2]);
    } else {
        rows = conn.query(check, args[0], args[1], args[2], args[3]);
    }
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step || rows->column_int64(0) != 1) return std::unexpected(invalid_ref());
    return r;
}

}  // namespace qm::feishu_bot

namespace qm::feishu_bot {

namespace {

// A locator member that is a text, not blank.
std::optional<std::string> named_member(const core::Json& locator, const char* key) {
    // Stricter than a plain text lookup: a member holding only blanks counts as missing.
    auto text = core::json_text_member(locator, key);
    if (!text || core::is_blank(*text)) return std::nullopt;
    return text;
}

}  // namespace

// Runs the general resolution first, then reads the run's surroundings again and returns them as
// one context. The two stages acquire their connections separately, so rows may change in between;
// the join therefore repeats the binding, data space and workspace conditions instead of trusting
// the first answer.
BindingResult<RemoteRunContext> resolve_remote_run_reference(const db::V5Database& database,
                                                             const RemoteChannelBinding& binding,
                                                             const RemoteScopeSnapshot& snapshot,
                                                             std::string_view reference,
                                                             std::int64_t expected_run_epoch,
                                                             const core::Clock& clock) {
    // A bad epoch argument is the caller's mistake and is reported as such, before the database is
    // touched.
    if (expected_run_epoch < 1) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    auto resolved = resolve_remote_opaque_reference(database, binding, snapshot, reference, clock);
    if (!resolved) return std::unexpected(resolved.error());
    // A reference to another kind may be perfectly current, yet it does not name a run and is
    // refused here.
    if (resolved->entity_kind != "run" || !resolved->locator.is_object()) return std::unexpected(invalid_ref());
    const core::Json& l = resolved->locator;
    const auto workspace_id = named_member(l, "workspace_id");
    const auto mapping_id = named_member(l, "conversation_mapping_id");
    const auto session_id = named_member(l, "session_id");
    if (!workspace_id || !mapping_id || !session_id) return std::unexpected(invalid_ref());
    // Applies the same rule as positive_member: an integer from 1 up to the signed 64-bit maximum.
    const auto epoch = l.find("run_epoch");
    if (epoch == l.end() || !epoch->is_number_integer() ||
        (epoch->is_number_unsigned() && epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ||
        epoch->get<std::int64_t>() < 1)
        return std::unexpected(invalid_ref());
    const auto case_id = core::json_text_member(l, "case_id");
    // The caller's epoch must be the one the reference was issued for: with 2 in the locator and 3
    // expected, the reference is refused even if epoch 3 exists.
    if (epoch->get<std::int64_t>() != expected_run_epoch) return std::unexpected(invalid_ref());

    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    // Both MAX subqueries demand the newest: the session attached last to the conversation, and
    // the highest epoch in that session over all its runs. If another run has since opened epoch
    // 4, a reference to epoch 3 finds no row. A paused session is accepted as well as an active
    // one.
    auto q = (*conn)->query(
        "SELECT w.id, w.revision, w.case_id, m.id, m.workbench_conversation_id, s.id, s.revision, r.id, e.run_epoch, "
        "r.state, r.capability_snapshot_id, e.capability_snapshot_id, r.envelope_json "
        "FROM remote_transport_conversations m "
        "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id "
        "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
        "JOIN workbench_conversations c ON c.id = m.workbench_conversation_id AND c.workspace_id = w.id "
        "AND c.data_space_id = m.data_space_id AND c.purpose = 'system' AND c.archived_at IS NULL "
        "JOIN workbench_conversation_sessions cs ON cs.conversation_id = c.id AND cs.attach_order = "
        "(SELECT MAX(x.attach_order) FROM workbench_conversation_sessions x WHERE x.conversation_id = c.id) "
        "JOIN agent_sessions s ON s.id = cs.session_id AND s.id = ?5 AND s.data_space_id = m.data_space_id "
        "AND s.conversation_id = c.id AND s.state IN ('active', 'paused') "
        "JOIN agent_run_epochs e ON e.session_id = s.id AND e.run_epoch = "
        "(SELECT MAX(y.run_epoch) FROM agent_run_epochs y WHERE y.session_id = s.id) AND e.run_epoch = ?6 "
        "JOIN agent_runs r ON r.id = e.run_id AND r.session_id = s.id AND r.data_space_id = m.data_space_id "
        "AND r.id = ?7 "
        "WHERE m.id = ?1 AND m.binding_id = ?2 AND m.binding_revision = ?3 AND m.data_space_id = ?4 "
        "AND m.workspace_id = ?8",
        *mapping_id, binding.id, binding.binding_revision, binding.data_space_id, *session_id, expected_run_epoch,
        resolved->entity_id, *workspace_id);
    if (!q) return std::unexpected(database_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(database_failure(row.error()));
    if (!*row) return std::unexpected(invalid_ref());
    RemoteRunContext c;
    c.workspace_id = q->column_text(0);
    c.workspace_revision = q->column_int64(1);
    c.case_id = q->column_optional_text(2);
    c.mapping_id = q->column_text(3);
    c.conversation_id = q->column_text(4);
    c.session_id = q->column_text(5);
    c.session_revision = q->column_int64(6);
    c.run_id = q->column_text(7);
    c.run_epoch = q->column_int64(8);
    c.run_state = q->column_text(9);
    const std::string run_snapshot = q->column_text(10);
    const std::string epoch_snapshot = q->column_text(11);
    const std::string envelope_text = q->column_text(12);
    // A second row would mean that the context is ambiguous, so exactly one is required. The
    // columns are read before this step because it leaves the first row.
    auto more = q->step();
    if (!more) return std::unexpected(database_failure(more.error()));
    if (*more) return std::unexpected(invalid_ref());

    // Compares what the rows say with what the reference claimed. Two absent case ids count as
    // equal. The run and its epoch must carry the same capability snapshot, and the scope is
    // tested once more, now with the workspace and case read from the database.
    if (c.workspace_id != *workspace_id || c.mapping_id != *mapping_id || c.session_id != *session_id ||
        c.run_id != resolved->entity_id || c.run_epoch != expected_run_epoch || c.case_id != case_id ||
        run_snapshot != epoch_snapshot || !remote_scope_allows_workspace(snapshot, c.workspace_id, c.case_id))
        return std::unexpected(invalid_ref());

    const auto envelope = core::parse_json(envelope_text);
    if (!envelope || !envelope->is_object()) return std::unexpected(invalid_ref());
    // Returns a pointer into envelope, or null when the path is absent; testing first avoids the
    // exception that at() throws on a missing path.
    auto at = [&](const char* pointer) -> const core::Json* {
        const core::Json::json_pointer p(pointer);
        return envelope->contains(p) ? &envelope->at(p) : nullptr;
    };
    auto is_text = [&](const char* pointer, const std::string& want) {
        const core::Json* v = at(pointer);
        return v && v->is_string() && v->get<std::string>() == want;
    };
    // The stored envelope must name the same run, session, capability snapshot, data space,
    // workspace and conversation as the rows. A missing member or one that is not a string counts
    // as a mismatch.
    if (!is_text("/run_id", c.run_id) || !is_text("/session_id", c.session_id) ||
        !is_text("/capability_snapshot_id", run_snapshot) ||
        !is_text("/scope/workspace/data_space_id", binding.data_space_id) ||
        !is_text("/scope/workspace/workspace_id", c.workspace_id) ||
        !is_text("/invocation/conversation_id", c.conversation_id))
        return std::unexpected(invalid_ref());
    // Without a case the member must be absent altogether: a JSON null there still gives a
    // non-null pointer and is refused.
    if (c.case_id ? !is_text("/scope/workspace/case_id", *c.case_id) : at("/scope/workspace/case_id") != nullptr)
        return std::unexpected(invalid_ref());
    // The task is optional: if it is absent, not a string or blank, the context is still returned,
    // with task_id left at its initial value.
    if (const core::Json* task = at("/invocation/task_id"); task && task->is_string() && !core::is_blank(task->get<std::string>()))
        c.task_id = task->get<std::string>();
    return c;
}

}  // namespace qm::feishu_bot
