/*
 * Carries out the document tasks sent from the phone: creating a document, saving a version,
 * viewing a version and viewing a run's final result. The executor checks scope, command,
 * capability, approval and state in turn, then resolves the command's reference and branches by
 * kind. Each branch builds a result JSON inside one transaction that also claims the write grant
 * and marks the task completed, so result and state are stored together. A task that is already
 * completed is not run again: its stored result is checked against the command and the task is
 * returned as it stands.
 */
#include "channels/feishu_bot/remote_document_task.h"

#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"
#include "workspace/workbench/documents.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using core::Json;

RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
// Refusals carry only their kind and an empty text; database failures carry the text of the error.
std::unexpected<RemoteBridgeError> refuse(BK kind) { return std::unexpected(RemoteBridgeError{kind, {}}); }

// Translates repository errors into bridge ones. Missing and archived items become the same
// ReferenceInvalid, so the answer does not tell which it was. Kinds without a case of their own
// fall to Domain, which keeps the error text.
RemoteBridgeError workbench_failure(const workbench::WorkbenchRepositoryError& e) {
    using WK = workbench::WorkbenchRepositoryError::Kind;
    switch (e.kind) {
        case WK::NotFound:
        case WK::Archived: return {BK::ReferenceInvalid, {}};
        case WK::CrossDataSpace: return {BK::ScopeViolation, {}};
        case WK::RevisionConflict: return {BK::RevisionConflict, {}};
        case WK::InvalidInput: return {BK::InvalidInput, {}};
        default: return {BK::Domain, "bridge workbench failure:" + e.text()};
    }
}

// A non-blank text member of a locator, else the reference is invalid.
BindingResult<std::string> locator_text(const Json& locator, const char* key) {
    // A null pointer stands for a member that gives no text; blank text is refused in the same
    // way, so callers get a usable value or an error.
    const std::string* text = core::json_text_member_ptr(locator, key);
    if (text == nullptr || core::is_blank(*text)) return refuse(BK::ReferenceInvalid);
    return *text;
}

// What the checks after loading compare against: the workspace the task's chat is tied to, and
// that workspace's case if it has one.
struct ScopedTask {
    std::string workspace_id;
    std::optional<std::string> case_id;
};

// The task's chat and its live user workspace, inside the frozen scope.
BindingResult<ScopedTask> load_scoped_task(const db::V5Database& database, const RemoteTask& a,
                                           const RemoteChannelBinding& binding, const RemoteScopeSnapshot& snapshot) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The join matches both binding id and revision, so a task or chat tie left from an earlier
    // revision finds no row. Unknown task, archived workspace and wrong data space end in the same
    // ScopeViolation.
    auto q = (*conn)->query(
        "SELECT m.workspace_id, w.case_id FROM remote_task_queue t JOIN remote_transport_conversations m ON "
        "m.id = t.transport_conversation_mapping_id AND m.binding_id = t.binding_id AND m.binding_revision = "
        "t.binding_revision JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id "
        "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 AND "
        "m.data_space_id = ?5 AND w.archived_at IS NULL AND w.workspace_purpose = 'user'",
        a.id, binding.id, binding.binding_revision, a.scope_snapshot_id, binding.data_space_id);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return refuse(BK::ScopeViolation);
    ScopedTask t{q->column_text(0), q->column_optional_text(1)};
    // The query proves that task, chat and workspace belong together; this call asks whether the
    // snapshot admits the workspace with the case it has now. Both must hold.
    if (!remote_scope_allows_workspace(snapshot, t.workspace_id, t.case_id)) return refuse(BK::ScopeViolation);
    return t;
}

// The write grant this task was accepted under, still enabled and unexpired,
// its binding active and its snapshot the binding's current selected scope;
// taken into the transaction by a write that changes nothing.
BindingResult<void> claim_governed_write_grant(db::Connection& txn, const RemoteChannelBinding& binding,
                                               std::string_view snapshot_id) {
    // One timestamp serves both expiry tests in the statement, so the grant and the snapshot are
    // judged at the same moment.
    const std::string now = core::now_rfc3339();
    auto n = txn.execute(
        "UPDATE remote_governed_write_grants SET updated_at = updated_at WHERE binding_id = ?1 AND "
        "binding_revision = ?2 AND scope_snapshot_id = ?3 AND enabled = 1 AND expires_at > ?4 AND EXISTS (SELECT 1 "
        "FROM remote_channel_bindings b JOIN remote_scope_snapshots s ON s.snapshot_id = ?3 AND s.binding_id = b.id "
        "AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id AND s.scope_kind = "
        "'selected' AND s.expires_at > ?4 WHERE b.id = ?1 AND b.binding_revision = ?2 AND b.state = 'active')",
        binding.id, binding.binding_revision, std::string(snapshot_id), now);
    if (!n) return std::unexpected(db_failure(n.error()));
    // The row count is the answer: 1 means that all conditions held, 0 that at least one did not.
    // Which one failed is not reported.
    if (*n != 1) return refuse(BK::ScopeViolation);
    return {};
}

// Picks the earliest local user of the data space, with the id breaking ties, so repeated calls
// name the same principal as the author while the table is unchanged. No such user is a
// ScopeViolation; an id that is not a UUID is ReferenceInvalid.
BindingResult<std::string> local_user_principal(db::Connection& txn, std::string_view data_space_id) {
    auto q = txn.query(
        "SELECT id FROM execution_principals WHERE data_space_id = ?1 AND kind = 'local_user' ORDER BY created_at, id "
        "LIMIT 1",
        std::string(data_space_id));
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return refuse(BK::ScopeViolation);
    const std::string id = q->column_text(0);
    if (!core::is_uuid(id)) return refuse(BK::ReferenceInvalid);
    return id;
}

// Stores the result and ends the task in one conditional update. The state test makes it work
// once: if the task has left 'running' since it was loaded, no row matches and the answer is
// RevisionConflict. Called inside the transaction, that refusal also keeps the task's own writes
// from being committed.
BindingResult<void> complete_document_task(db::Connection& txn, const RemoteTask& a, const RemoteChannelBinding& binding,
                                           const Json& result) {
    const std::string now = core::now_rfc3339();
    auto n = txn.execute(
        "UPDATE remote_task_queue SET state = 'completed', result_json = ?1, error_code = NULL, updated_at = ?2, "
        "terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 AND "
        "transport_conversation_mapping_id = ?7 AND state = 'running' AND approval_state IN ('not_required', 'approved')",
        core::to_json_text(result), now, a.id, binding.id, binding.binding_revision, a.scope_snapshot_id, a.mapping_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    if (*n != 1) return refuse(BK::RevisionConflict);
    return {};
}

// One transaction: the grant claimed, the task's own writes, the task completed.
template <class Body>
BindingResult<void> in_grant_transaction(const db::V5Database& database, const RemoteTask& a,
                                         const RemoteChannelBinding& binding, Body body) {
    // The body gets the transaction's connection and must write through it, or its writes would
    // stand apart from the completion. Commit is reached only when the claim, the body and the
    // completion have all succeeded; each earlier return leaves it out.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    // Claimed before the body runs, so a task without a valid grant does none of its writes.
    if (auto claimed = claim_governed_write_grant(txn->conn(), binding, a.scope_snapshot_id); !claimed)
        return std::unexpected(claimed.error());
    auto result = body(txn->conn());
    if (!result) return std::unexpected(result.error());
    if (auto done = complete_document_task(txn->conn(), a, binding, *result); !done) return std::unexpected(done.error());
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return {};
}

// The final assistant message of the completed run epoch a run reference names.
BindingResult<std::string> load_run_final_result(const db::V5Database& database, const RemoteChannelBinding& binding,
                                                 const ScopedTask& scoped, const RemoteTask& a,
                                                 std::string_view entity_kind, const std::string& run_id,
                                                 const Json& locator, std::int64_t expected_epoch) {
    // Takes the locator apart first, then compares it, and only then queries. A locator that lacks
    // a part is ReferenceInvalid, one for another workspace or chat is a ScopeViolation, and one
    // for another epoch than the command expects is a RevisionConflict.
    if (entity_kind != "run") return refuse(BK::ReferenceInvalid);
    auto workspace = locator_text(locator, "workspace_id");
    if (!workspace) return std::unexpected(workspace.error());
    auto mapping = locator_text(locator, "conversation_mapping_id");
    if (!mapping) return std::unexpected(mapping.error());
    auto session = locator_text(locator, "session_id");
    if (!session) return std::unexpected(session.error());
    // The type is tested before the number is read, and epochs count from 1, so 0 or a negative
    // value is refused along with text.
    if (!locator.contains("run_epoch") || !locator["run_epoch"].is_number_integer() ||
        locator["run_epoch"].get<std::int64_t>() < 1)
        return refuse(BK::ReferenceInvalid);
    if (*workspace != scoped.workspace_id || *mapping != a.mapping_id) return refuse(BK::ScopeViolation);
    const std::int64_t epoch = locator["run_epoch"].get<std::int64_t>();
    if (epoch != expected_epoch) return refuse(BK::RevisionConflict);
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // Walks from the run to its epoch, to the assistant turn of that epoch and to the message the
    // turn points at by event id. The last joins tie the run's session to the conversation of this
    // very chat, so a run of another conversation gives no row even when its id and epoch exist.
    auto q = (*conn)->query(
        "SELECT r.state, msg.content FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id AND "
        "e.session_id = r.session_id JOIN agent_assistant_turns t ON t.run_id = r.id AND t.session_id = r.session_id "
        "AND t.run_epoch = e.run_epoch JOIN agent_session_messages msg ON msg.session_id = t.session_id AND "
        "msg.run_epoch = t.run_epoch AND msg.event_id = t.assistant_message_event_id AND msg.role = 'assistant' "
        "JOIN agent_sessions s ON s.id = r.session_id JOIN remote_transport_conversations m ON m.id = ?5 AND "
        "m.binding_id = ?6 AND m.binding_revision = ?7 AND m.data_space_id = r.data_space_id AND "
        "m.workbench_conversation_id = s.conversation_id WHERE r.id = ?1 AND r.data_space_id = ?2 AND "
        "r.session_id = ?3 AND e.run_epoch = ?4 AND m.workspace_id = ?8 LIMIT 1",
        run_id, binding.data_space_id, *session, epoch, *mapping, binding.id, binding.binding_revision, *workspace);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return refuse(BK::ReferenceInvalid);
    // The state is asked only after a row was found: a run that has a message but is not completed
    // is a conflict, while a run without such a message is an invalid reference.
    if (q->column_text(0) != "completed") return refuse(BK::RevisionConflict);
    return q->column_text(1);
}

}  // namespace

// Runs the executor's scope check on its own and drops the loaded workspace; nothing is written.
BindingResult<void> check_remote_document_task_scope(const db::V5Database& database, const RemoteTask& task,
                                                     const RemoteChannelBinding& binding,
                                                     const RemoteScopeSnapshot& snapshot) {
    auto scoped = load_scoped_task(database, task, binding, snapshot);
    if (!scoped) return std::unexpected(scoped.error());
    return {};
}

// The executor refuses kinds outside this list before it reaches its branches. A new document kind
// needs an entry here, a branch there, a variant in the result decoder and a case in the replay
// check.
bool is_document_task_kind(std::string_view kind) {
    return kind == "create_document" || kind == "save_document_version" || kind == "view_document_version" ||
           kind == "view_final_result";
}

// Derives the document id from the task id alone, so the same task names the same document on each
// attempt instead of a fresh one. The first 16 bytes of the digest become a UUID; the rest is
// unused.
std::string remote_document_id(std::string_view task_id) {
    auto digest = core::sha256("quillmark:remote-document:" + std::string(task_id));
    // Sets the version digit to 5 and keeps the low four bits: 0xab becomes 0x5b.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
    // Sets the top two bits to 10, the usual UUID variant, and keeps the other six: 0xff becomes
    // 0xbf.
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// A replayed task's stored result, checked against its command without
// writing anything.

std::optional<core::Json> decode_remote_document_task_result(std::string_view text) {
    // The allowed shapes of a stored result, by tag. The flag beside each member is true for an
    // integer and false for a string. What the executor's branches write must match these lists
    // exactly, or their own results would be refused on replay.
    static const std::pair<std::string_view, std::vector<std::pair<std::string_view, bool>>> kVariants[] = {
        {"document_created", {{"document_ref", false}, {"title", false}, {"current_version", true},
                              {"document_revision", true}}},
        {"document_version_saved", {{"document_ref", false}, {"document_version_ref", false}, {"title", false},
                                    {"version", true}, {"document_revision", true}}},
        {"document_version_viewed", {{"document_version_ref", false}, {"title", false}, {"version", true},
                                     {"body", false}}},
        {"final_result_viewed", {{"run_ref", false}, {"run_epoch", true}, {"content", false}}},
    };
    // A member named twice (the tag too) is refused, not read as its last value.
    auto parsed = core::parse_json(text, {.duplicate_keys = core::DuplicateKeys::Refuse});
    if (!parsed || !parsed->is_object() || !parsed->contains("result") || !(*parsed)["result"].is_string())
        return std::nullopt;
    const std::string tag = (*parsed)["result"];
    for (const auto& [name, members] : kVariants) {
        if (tag != name) continue;
        // The added 1 is the tag itself: document_created lists 4 members, so the object must hold
        // 5. With each listed member found below, the equal count rules out extra ones.
        if (parsed->size() != members.size() + 1) return std::nullopt;
        for (const auto& [member, integer] : members) {
            const std::string key(member);
            if (!parsed->contains(key)) return std::nullopt;
            const Json& v = (*parsed)[key];
            // An unsigned number above INT64_MAX is refused because the readers take these values
            // as signed 64-bit integers. Negative numbers pass here; the lower bounds are tested
            // where the result is compared with the command.
            if (integer ? !(v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT64_MAX : true))
                        : !v.is_string())
                return std::nullopt;
        }
        return *parsed;
    }
    return std::nullopt;
}

namespace {

// Decides whether a completed task's result still answers its command. A result that disagrees
// with the command is a RevisionConflict; a reference that names the wrong entity, workspace or
// version is ReferenceInvalid. It reads only, and each kind is checked in its own case.
BindingResult<void> verify_stored_document_result(const db::V5Database& database, const RemoteChannelBinding& binding,
                                                  const RemoteScopeSnapshot& snapshot, const ScopedTask& scoped,
                                                  const RemoteTask& a, const RemoteTask& task,
                                                  const RemoteTaskCommand& command,
                                                  const ResolvedRemoteReference& resolved) {
    const auto stored = task.result_json ? decode_remote_document_task_result(*task.result_json) : std::nullopt;
    if (!stored) return refuse(BK::RevisionConflict);
    const Json& r = *stored;
    const std::string tag = r["result"];
    // Neither reader checks that the member exists. They depend on the decoder and on the tag
    // being compared first in each condition below: once the tag matches, the members of that
    // variant are known to be present with the right type.
    auto text = [&](const char* k) { return r[k].get<std::string>(); };
    auto number = [&](const char* k) { return r[k].get<std::int64_t>(); };
    auto workspace_of = [&](const ResolvedRemoteReference& ref) -> BindingResult<void> {
        auto w = locator_text(ref.locator, "workspace_id");
        if (!w) return std::unexpected(w.error());
        if (*w != scoped.workspace_id) return refuse(BK::ReferenceInvalid);
        return {};
    };
    // Gives none when the locator has no integer version or a negative one, so callers treat both
    // as a bad reference.
    auto version_of = [&](const ResolvedRemoteReference& ref) -> std::optional<std::int64_t> {
        const Json& l = ref.locator;
        if (!l.is_object() || !l.contains("version") || !l["version"].is_number_integer()) return std::nullopt;
        const auto v = l["version"].get<std::int64_t>();
        return v >= 0 ? std::optional(v) : std::nullopt;
    };
    switch (command.kind) {
        case RemoteTaskKind::CreateDocument: {
            // A version of 0 is accepted while the revision must be at least 1. The title must be
            // the command's text, which is what the document was created with.
            if (tag != "document_created" || text("title") != command.text || number("current_version") < 0 ||
                number("document_revision") < 1)
                return refuse(BK::RevisionConflict);
            if (resolved.entity_kind != "workspace" || resolved.entity_id != scoped.workspace_id)
                return refuse(BK::ReferenceInvalid);
            // The stored reference is resolved anew, so it must still be valid now: a replay after
            // its expiry is refused, although the result itself has not changed.
            auto document = resolve_remote_opaque_reference(database, binding, snapshot, text("document_ref"));
            if (!document) return std::unexpected(document.error());
            if (document->entity_kind != "document") return refuse(BK::ReferenceInvalid);
            return workspace_of(*document);
        }
        case RemoteTaskKind::SaveDocumentVersion: {
            // A save moves the revision on by one: for a command that expected revision 4, the
            // stored result must say 5.
            if (tag != "document_version_saved" || text("document_ref") != command.reference || number("version") < 1 ||
                number("document_revision") != command.expected + 1)
                return refuse(BK::RevisionConflict);
            if (resolved.entity_kind != "document") return refuse(BK::ReferenceInvalid);
            if (auto w = workspace_of(resolved); !w) return w;
            auto saved = resolve_remote_opaque_reference(database, binding, snapshot, text("document_version_ref"));
            if (!saved) return std::unexpected(saved.error());
            // The saved version's own locator must name the document of the command's reference
            // and the version in the result, so a reference to another document's version does not
            // pass.
            const auto v = version_of(*saved);
            auto id = locator_text(saved->locator, "document_id");
            if (!v || saved->entity_kind != "document_version" || !id || *id != resolved.entity_id ||
                *v != number("version"))
                return refuse(BK::ReferenceInvalid);
            return workspace_of(*saved);
        }
        case RemoteTaskKind::ViewDocumentVersion: {
            if (tag != "document_version_viewed" || text("document_version_ref") != command.reference)
                return refuse(BK::RevisionConflict);
            // Title and version are compared with the locator of the command's reference, from
            // which the result took them when the task ran.
            const auto v = version_of(resolved);
            auto title = locator_text(resolved.locator, "title");
            if (!v || resolved.entity_kind != "document_version" || !title || *title != text("title") ||
                *v != number("version"))
                return refuse(BK::ReferenceInvalid);
            return workspace_of(resolved);
        }
        case RemoteTaskKind::ViewFinalResult: {
            if (tag != "final_result_viewed" || text("run_ref") != command.reference || number("run_epoch") < 1 ||
                number("run_epoch") != command.expected)
                return refuse(BK::RevisionConflict);
            // The message is read again and compared with the stored content, so a final message
            // that has changed since is reported as a conflict and not replayed.
            auto content = load_run_final_result(database, binding, scoped, a, resolved.entity_kind, resolved.entity_id,
                                                 resolved.locator, command.expected);
            if (!content) return std::unexpected(content.error());
            if (*content != text("content")) return refuse(BK::RevisionConflict);
            return {};
        }
        default: return refuse(BK::NotImplementedInThisPhase);
    }
}

}  // namespace

// Takes the caller's copy of the task for its identity and scope, but judges command, approval and
// state by the row loaded here. The checks come before any write, and the returned task is in the
// end the stored one, not the caller's copy.
BindingResult<RemoteTask> execute_governed_document_task(const db::V5Database& database, const RemoteTask& a) {
    auto queue = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, "task.queue");
    if (!queue) return std::unexpected(queue.error());
    // These are references into `queue`, which must therefore live as long as they are used.
    const auto& [binding, snapshot] = *queue;
    auto scoped = load_scoped_task(database, a, binding, snapshot);
    if (!scoped) return std::unexpected(scoped.error());
    auto task = load_remote_task(database, a.id);
    if (!task) return std::unexpected(task.error());
    auto command = decode_remote_task_command(task->command_payload_json);
    if (!command || !validate_remote_task_command(*command)) return refuse(BK::InvalidInput);
    // The payload must belong to the row it is stored in: the same event and the same kind.
    // Otherwise the capability and approval below would be judged for one kind and another would
    // be run.
    if (command->event_id != task->event_id || task_kind(command->kind) != task->task_kind) return refuse(BK::RevisionConflict);
    if (!is_document_task_kind(task->task_kind)) return refuse(BK::NotImplementedInThisPhase);
    // Viewing needs document.read and creating or saving document.write, on
    // every road that runs a task (the restart's reconcile asks the same).
    if (auto scope = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id,
                                              required_capability(task->task_kind));
        !scope)
        return std::unexpected(scope.error());
    if (task->approval_state != "approved" && task->approval_state != "not_required") return refuse(BK::RevisionConflict);
    // Running tasks go on to a branch and completed ones to the replay check. A task in another
    // state has not been started or has ended differently, and is refused.
    if (task->state != "running" && task->state != "completed") return refuse(BK::RevisionConflict);

    // Resolved for both roads, so a completed task too needs the command's reference to be still
    // valid.
    auto resolved = resolve_remote_opaque_reference(database, binding, snapshot, command->reference);
    if (!resolved) return std::unexpected(resolved.error());
    const Json& locator = resolved->locator;
    // Done once, never again: the stored result must still be this command's.
    if (task->state == "completed") {
        if (auto checked = verify_stored_document_result(database, binding, snapshot, *scoped, a, *task, *command,
                                                         *resolved);
            !checked)
            return std::unexpected(checked.error());
        return *task;
    }
    const std::string& space = binding.data_space_id;
    BindingResult<void> done;

    // The message is read before the transaction opens, and the body only puts the result
    // together. Viewing passes through the grant transaction as well, because that is where the
    // task is completed.
    if (command->kind == RemoteTaskKind::ViewFinalResult) {
        auto content = load_run_final_result(database, binding, *scoped, a, resolved->entity_kind, resolved->entity_id,
                                             locator, command->expected);
        if (!content) return std::unexpected(content.error());
        done = in_grant_transaction(database, *task, binding, [&](db::Connection&) -> BindingResult<Json> {
            Json r = Json::object();
            r["result"] = "final_result_viewed";
            r["run_ref"] = command->reference;
            r["run_epoch"] = command->expected;
            r["content"] = *content;
            return r;
        });
    } else if (command->kind == RemoteTaskKind::CreateDocument) {
        // The kind is tested before the id: an id means nothing until it is known to name a
        // workspace.
        if (resolved->entity_kind != "workspace") return refuse(BK::ReferenceInvalid);
        if (resolved->entity_id != scoped->workspace_id) return refuse(BK::ScopeViolation);
        if (!core::is_uuid(space) || !core::is_uuid(scoped->workspace_id)) return refuse(BK::ReferenceInvalid);
        const std::string document_id = remote_document_id(a.id);
        done = in_grant_transaction(database, *task, binding, [&](db::Connection& txn) -> BindingResult<Json> {
            // The workspace was checked before on another connection and may have changed since.
            // It is read again inside the transaction, where the expected revision is compared and
            // the scope is asked with the case the workspace has now.
            auto w = txn.query(
                "SELECT revision, case_id FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND "
                "archived_at IS NULL AND workspace_purpose = 'user'",
                scoped->workspace_id, space);
            if (!w) return std::unexpected(db_failure(w.error()));
            auto row = w->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            if (!*row) return refuse(BK::ScopeViolation);
            if (w->column_int64(0) != command->expected) return refuse(BK::RevisionConflict);
            const auto case_id = w->column_optional_text(1);
            if (!remote_scope_allows_workspace(snapshot, scoped->workspace_id, case_id)) return refuse(BK::ScopeViolation);
            auto principal = local_user_principal(txn, space);
            if (!principal) return std::unexpected(principal.error());
            auto created = workbench::create_workbench_document_with_id(
                txn, document_id, {space, scoped->workspace_id, command->text, *principal});
            if (!created) return std::unexpected(workbench_failure(created.error()));
            // Issued on the same transaction as the document, so neither is stored without the
            // other. The locator carries the workspace for the later save and replay checks, and
            // the case as null when there is none.
            auto ref = issue_remote_opaque_reference_in_transaction(
                txn, binding, snapshot.snapshot_id, "document", created->id,
                Json{{"workspace_id", scoped->workspace_id}, {"case_id", case_id ? Json(*case_id) : Json(nullptr)}});
            if (!ref) return std::unexpected(ref.error());
            Json r = Json::object();
            r["result"] = "document_created";
            r["document_ref"] = *ref;
            r["title"] = created->title;
            r["current_version"] = created->current_version;
            r["document_revision"] = created->revision;
            return r;
        });
    } else {
        // Saving and viewing share the checks on reference, workspace and document. They differ in
        // what the reference names: a document for saving, one version of it for viewing.
        const bool save = command->kind == RemoteTaskKind::SaveDocumentVersion;
        if (resolved->entity_kind != (save ? "document" : "document_version")) return refuse(BK::ReferenceInvalid);
        auto workspace = locator_text(locator, "workspace_id");
        if (!workspace) return std::unexpected(workspace.error());
        if (*workspace != scoped->workspace_id) return refuse(BK::ScopeViolation);
        std::string document_id = resolved->entity_id;
        std::int64_t version = 0;
        std::string title;
        // The entity id of a version reference is the document id, "@" and the version, so it
        // cannot serve as a document id. The parts are taken from the locator instead.
        if (!save) {
            auto id = locator_text(locator, "document_id");
            if (!id) return std::unexpected(id.error());
            auto named = locator_text(locator, "title");
            if (!named) return std::unexpected(named.error());
            if (!locator.contains("version") || !locator["version"].is_number_integer() ||
                locator["version"].get<std::int64_t>() < 1)
                return refuse(BK::ReferenceInvalid);
            document_id = *id, title = *named, version = locator["version"].get<std::int64_t>();
        }
        if (!core::is_uuid(space) || !core::is_uuid(document_id)) return refuse(BK::ReferenceInvalid);
        auto document = workbench::load_workbench_document(database.pool(), space, document_id);
        if (!document) return std::unexpected(workbench_failure(document.error()));
        // The locator shows the workspace at the time of issue and this the document's present
        // one; both must be the task's.
        if (document->workspace_id != scoped->workspace_id) return refuse(BK::ScopeViolation);
        if (save) {
            // The case is carried over from the document's reference into that of the new version;
            // one that is not text becomes null.
            const Json case_id = locator.contains("case_id") && locator["case_id"].is_string() ? locator["case_id"] : Json(nullptr);
            done = in_grant_transaction(database, *task, binding, [&](db::Connection& txn) -> BindingResult<Json> {
                auto principal = local_user_principal(txn, space);
                if (!principal) return std::unexpected(principal.error());
                // The revision the phone last saw goes into the save. The repository's conflict
                // comes back as RevisionConflict, and the transaction then ends without commit. On
                // success `saved` holds the version number.
                auto saved = workbench::save_workbench_document_body(txn, space, document_id, command->expected,
                                                                     command->text, *principal);
                if (!saved) return std::unexpected(workbench_failure(saved.error()));
                // Version 3 of a document gets the entity id of the document followed by "@3", so
                // each version has references of its own.
                auto ref = issue_remote_opaque_reference_in_transaction(
                    txn, binding, snapshot.snapshot_id, "document_version", document_id + "@" + std::to_string(*saved),
                    Json{{"document_id", document_id},
                         {"version", *saved},
                         {"title", document->title},
                         {"workspace_id", scoped->workspace_id},
                         {"case_id", case_id}});
                if (!ref) return std::unexpected(ref.error());
                Json r = Json::object();
                r["result"] = "document_version_saved";
                r["document_ref"] = command->reference;
                r["document_version_ref"] = *ref;
                r["title"] = document->title;
                r["version"] = *saved;
                // The replay check uses the same sum; changing one without the other would refuse
                // finished saves.
                r["document_revision"] = command->expected + 1;
                return r;
            });
        } else {
            // An optional keeps a missing version apart from a version with an empty body: the
            // first is refused, the second is shown. The inner block gives up the connection
            // before the transaction takes one.
            std::optional<std::string> body;
            {
                auto conn = database.acquire();
                if (!conn) return std::unexpected(db_failure(conn.error()));
                auto q = (*conn)->query(
                    "SELECT body FROM workbench_document_versions WHERE document_id = ?1 AND version = ?2",
                    document_id, version);
                if (!q) return std::unexpected(db_failure(q.error()));
                auto row = q->step();
                if (!row) return std::unexpected(db_failure(row.error()));
                if (*row) body = q->column_text(0);
            }
            if (!body) return refuse(BK::ReferenceInvalid);
            done = in_grant_transaction(database, *task, binding, [&](db::Connection&) -> BindingResult<Json> {
                Json r = Json::object();
                r["result"] = "document_version_viewed";
                r["document_version_ref"] = command->reference;
                r["title"] = title;
                r["version"] = version;
                r["body"] = *body;
                return r;
            });
        }
    }
    if (!done) return std::unexpected(done.error());
    // Loaded again after the commit so that the caller gets the completed state and the stored
    // result.
    return load_remote_task(database, a.id);
}

}  // namespace qm::feishu_bot
