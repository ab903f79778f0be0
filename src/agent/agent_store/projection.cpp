// The host's durable record of a session: each projection-delta event of the
// runtime applied exactly once, and the session view at a revision.
#include <fmt/format.h>

#include "agent/agent_store/run_events.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {

using PK = PiSessionProjectionError::Kind;

namespace {

PiSessionProjectionError pdb(const db::DbError& e) { return {PK::Database, e.text()}; }
PiSessionProjectionError invalid(std::string t) { return {PK::InvalidInput, std::move(t)}; }
PiSessionProjectionError serialization(std::string t) { return {PK::Serialization, std::move(t)}; }
bool hex64(std::string_view s) { return s.size() == 64 && core::is_sha256_hex(s); }

// The first failing condition of an item key, as its reason word.
std::optional<std::string> key_reason(std::string_view label, std::string_view v) {
    // The checks run from empty through padded, too long and charset to secret-like, and the first
    // hit wins. The result holds the label, the word and the byte length but not the key itself: "
    // ab" as an event id gives "event_id=padded len=3".
    const char* word = nullptr;
    if (core::trim_unicode_whitespace(v).empty()) word = "empty";
    else if (core::trim_unicode_whitespace(v) != v) word = "padded";
    else if (v.size() > 160) word = "too_long";
    else {
        for (unsigned char c : v) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == ':';
            if (!ok) {
                word = "charset";
                break;
            }
        }
        // Asked only of keys that passed the character check, so a bad character is reported as
        // "charset" and not as "secret_like".
        if (!word && !is_safe_identifier(v)) word = "secret_like";
    }
    if (!word) return std::nullopt;
    return fmt::format("{}={} len={}", label, word, v.size());
}

std::string granted_summary(const SnapshotCapabilities& caps) {
    // Adds whole names while the joined list stays within 120 characters and stops at the first
    // that does not fit. With names of 48 characters the lengths run 48, 97, 146, so two are
    // listed. `load_snapshot_capabilities` admits names of at most 48 bytes, so the first one fits
    // and an empty list means that there are no names.
    std::string list;
    for (const auto& name : caps.names) {
        std::string next = list.empty() ? name : list + "/" + name;
        if (core::count_scalars(next) > 120) break;
        list = std::move(next);
    }
    return "工具未注册/不可用，可用工具是 " + (list.empty() ? std::string("无") : list);
}

Json delta_json(const ProjectionDelta& d) {
    // `apply_projection_delta` hashes this JSON to recognise a repeated event. A change to a field
    // name, or to null against absent, changes the hash, and events already stored would then be
    // refused as conflicts when they are sent again.
    Json j = Json::object();
    j["event_id"] = d.event_id;
    j["message"] = d.message ? Json{{"role", d.message->role}, {"content", d.message->content}} : Json(nullptr);
    Json receipts = Json::array();
    for (const auto& r : d.tool_receipts) {
        Json o = Json::object();
        o["turn_id"] = r.turn_id;
        o["tool_call_id"] = r.tool_call_id;
        o["tool_name"] = r.tool_name;
        o["outcome"] = r.outcome;
        o["result_sha256"] = r.result_sha256;
        // Borrows the run event encoder so that `display` has the same shape in both places. The
        // name "x" and the state "started" are fillers, as only the `display` member is taken from
        // the result.
        if (r.display)
            o["display"] = run_event_payload_to_json(payload::ToolExecution{"x", "started", r.display})["display"];
        receipts.push_back(std::move(o));
    }
    j["tool_receipts"] = std::move(receipts);
    Json refs = Json::array();
    for (const auto& a : d.artifact_refs) {
        Json o = Json::object();
        o["artifact_id"] = a.artifact_id;
        o["artifact_version"] = a.artifact_version;
        o["content_sha256"] = a.content_sha256;
        refs.push_back(std::move(o));
    }
    j["artifact_refs"] = std::move(refs);
    return j;
}

}  // namespace

bool SnapshotCapabilities::grants(std::string_view tool) const {
    // An unreadable snapshot grants nothing, not even `read_legal_skill`. A readable one grants
    // that tool even when its list leaves it out.
    return readable && (tool == "read_legal_skill" || names.contains(std::string(tool)));
}

std::expected<void, PiSessionProjectionError> validate_projection_delta(const ProjectionDelta& d) {
    // Length is checked first and fails with a message of its own, without a diagnostic line.
    // Surrounding whitespace is not counted: 32000 characters pass and 32001 fail. The content is
    // still stored untrimmed.
    if (d.message) {
        const std::size_t chars = core::count_scalars(core::trim_unicode_whitespace(d.message->content));
        if (chars > 32000)
            return std::unexpected(invalid(fmt::format(
                "单条消息过长（{} 字，上限 32000 字），无法保存。请把长材料拖进工作区作为附件引用，让 AI "
                "用工具读取，而不是整段粘贴进对话。",
                chars)));
    }
    // From here `reason` carries the first failure, and the later checks are skipped once it is
    // set. The order is event id, message, tool receipts, artifact references, then the empty
    // delta.
    std::optional<std::string> reason = key_reason("event_id", d.event_id);
    // The reported count is that of the untrimmed text, so three spaces give "message=empty
    // chars=3".
    if (!reason && d.message && core::trim_unicode_whitespace(d.message->content).empty())
        reason = fmt::format("message=empty chars={}", core::count_scalars(d.message->content));
    for (std::size_t i = 0; !reason && i < d.tool_receipts.size(); ++i) {
        const auto& r = d.tool_receipts[i];
        // The index makes the reason point at one receipt, as in "receipt[1].tool_name=padded
        // len=5".
        const std::string p = fmt::format("receipt[{}].", i);
        reason = key_reason(p + "turn_id", r.turn_id);
        if (!reason) reason = key_reason(p + "tool_call_id", r.tool_call_id);
        if (!reason) reason = key_reason(p + "tool_name", r.tool_name);
        if (!reason && r.outcome != "succeeded" && r.outcome != "failed" && r.outcome != "cancelled" && r.outcome != "unknown")
            reason = p + "outcome=unknown_value";
        if (!reason && !hex64(r.result_sha256)) reason = p + "result_sha256=malformed";
    }
    for (std::size_t i = 0; !reason && i < d.artifact_refs.size(); ++i) {
        const auto& a = d.artifact_refs[i];
        const std::string p = fmt::format("artifact[{}].", i);
        reason = key_reason(p + "artifact_id", a.artifact_id);
        if (!reason && a.artifact_version < 1) reason = p + "artifact_version=below_one";
        if (!reason && !hex64(a.content_sha256)) reason = p + "content_sha256=malformed";
    }
    // A delta with nothing but an event id would otherwise use up a session revision without
    // adding anything to it.
    if (!reason && !d.message && d.tool_receipts.empty() && d.artifact_refs.empty()) reason = "empty_delta";
    if (reason) {
        // The reason is built from labels, indexes, counts and fixed words, so neither the log
        // line nor the error repeats the message text or the keys.
        base::append_diagnostic_log_line("[session-projection] invalid_delta reason=" + *reason);
        return std::unexpected(invalid("projection delta 无效或超出资源边界（" + *reason + "）"));
    }
    return {};
}

db::DbResult<SnapshotCapabilities> load_snapshot_capabilities(db::Connection& conn, std::string_view snapshot_id) {
    auto stmt = QM_TRY(conn.prepare("SELECT capabilities_json FROM capability_snapshots WHERE id = ?1"));
    QM_TRY(stmt.bind(1, snapshot_id));
    // A missing row, broken JSON or a value that is not an array is no error here: `readable`
    // stays false and `grants` then refuses every tool. Only database failures are returned as
    // errors.
    SnapshotCapabilities caps;
    if (QM_TRY(stmt.step())) {
        auto parsed = core::parse_json(stmt.column_text(0));
        if (parsed && parsed->is_array()) {
            caps.readable = true;
            for (const auto& v : *parsed) {
                if (!v.is_string()) continue;
                std::string_view name = v.get_ref<const std::string&>();
                // The prefix is optional, so "tool:read_case_doc" and "read_case_doc" give the
                // same name. The 48-byte limit applies to what is left after it, and entries that
                // fail the test are dropped without failing the load.
                if (name.starts_with("tool:")) name.remove_prefix(5);
                if (name.size() <= 48 && is_safe_identifier(name)) caps.names.insert(std::string(name));
            }
        }
    }
    stmt.reset();
    return caps;
}

// Works inside the caller's transaction and neither commits nor rolls back. A failure after the
// revision update leaves the earlier writes pending, so the caller has to roll back on error. The
// flag in the result is true when the event had already been applied and nothing was written.
std::expected<ProjectionCommit, PiSessionProjectionError> apply_projection_delta(db::Connection& txn,
                                                                                 const ProjectionBinding& b,
                                                                                 const ProjectionDelta& d) {
    QM_TRY(validate_projection_delta(d));
    QM_TRY(verify_projection_binding(txn, b));
    const SnapshotCapabilities caps = QM_TRY_MAP(load_snapshot_capabilities(txn, b.capability_snapshot_id), pdb);
    // The payload is the delta as the runtime sent it, before any outcome is replaced below, so a
    // repeated event is compared with what was sent and not with what was stored.
    const std::string payload = QM_TRY_MAP(detail::dump_strict(delta_json(d)), serialization);
    const std::string payload_hash = core::sha256_hex(payload);
    const int64_t base = b.session_revision;
    // The receipt lookup must come before the revision check. An event sent with base 4 leaves the
    // session at 5; when it is sent again, still with base 4, it has to be answered from its
    // receipt rather than measured against revision 5.
    if (const auto r = QM_TRY_MAP(detail::find_event_receipt(txn, b.session_id, b.run_epoch, d.event_id), pdb)) {
        // The same event id counts as a repeat only with the same base, payload hash and event
        // kind. The counts must also fit a projection delta, which has at most one message and no
        // compaction.
        const bool same = r->base_revision == base && r->payload_hash == payload_hash &&
                          r->event_kind == "projection_delta" && r->message_count <= 1 && r->tool_receipt_count >= 0 &&
                          r->artifact_ref_count >= 0 && r->compaction_count == 0;
        if (!same) return std::unexpected(PiSessionProjectionError{PK::ReplayConflict, {}});
        return ProjectionCommit{true, r->committed_revision};
    }
    QM_TRY(check_session_revision(txn, b));
    // Each applied event moves the session by exactly one revision, and the rows written below
    // carry that number.
    const int64_t committed = base + 1;
    const std::string now = detail::now();
    // The condition on the old revision makes this a compare-and-swap: if the session has moved
    // since the check above, no row matches and nothing changes.
    const int64_t moved = QM_TRY_MAP(txn.execute("UPDATE agent_sessions SET revision = ?1, updated_at = ?2 "
                                                 "WHERE id = ?3 AND revision = ?4",
                                                 committed, now, b.session_id, base),
                                     pdb);
    // A second read tells the two causes apart: the session does not exist, or it stands at
    // another revision, which is then reported beside the expected one.
    if (moved != 1) {
        auto again = QM_TRY_MAP(txn.prepare("SELECT revision FROM agent_sessions WHERE id = ?1"), pdb);
        QM_TRY_MAP(again.bind(1, b.session_id), pdb);
        if (!QM_TRY_MAP(again.step(), pdb)) return std::unexpected(PiSessionProjectionError{PK::NotFound, {}});
        PiSessionProjectionError e{PK::RevisionConflict, {}};
        e.expected = base;
        e.actual = again.column_int64(0);
        again.reset();
        return std::unexpected(e);
    }
    // The counts state how many rows of each sort belong to this event. The kind literal must stay
    // equal to the one in the replay check above, or repeats would be refused as conflicts.
    QM_TRY_MAP(txn.execute("INSERT INTO pi_protocol_event_receipts (session_id, run_epoch, base_revision, event_id, "
                           "committed_revision, event_kind, expected_message_count, expected_tool_receipt_count, "
                           "expected_artifact_ref_count, expected_compaction_count, payload_hash, committed_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, 'projection_delta', ?6, ?7, ?8, 0, ?9, ?10)",
                           b.session_id, b.run_epoch, base, d.event_id, committed, d.message ? 1 : 0,
                           static_cast<int64_t>(d.tool_receipts.size()), static_cast<int64_t>(d.artifact_refs.size()),
                           payload_hash, now),
               pdb);
    // One timestamp is shared by the message, receipt and artifact rows of this event.
    const std::string created = detail::now();
    if (d.message) {
        QM_TRY_MAP(txn.execute("INSERT INTO agent_session_messages (session_id, run_epoch, revision, "
                               "protocol_base_revision, event_id, role, content, created_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                               b.session_id, b.run_epoch, committed, base, d.event_id, d.message->role,
                               d.message->content, created),
                   pdb);
    }
    for (const auto& r : d.tool_receipts) {
        // A tool outside the snapshot cannot be recorded as having succeeded: "succeeded" and
        // "cancelled" become "failed", while "unknown" stays as it is. The run event and the
        // receipt row both get the replaced value.
        const std::string outcome = caps.grants(r.tool_name) ? r.outcome : (r.outcome == "unknown" ? "unknown" : "failed");
        NewRunEvent event{payload::ToolExecution{r.tool_name, outcome, r.display}, b.session_id, r.turn_id,
                          r.tool_call_id, RunEventPersistence::durable};
        // The run event is appended first because the receipt row stores its sequence number,
        // which ties the two records together.
        auto appended = append_run_event(txn, b.run_id, event);
        if (!appended) return std::unexpected(invalid(appended.error().text()));
        QM_TRY_MAP(txn.execute("INSERT INTO agent_tool_receipts (session_id, run_epoch, revision, protocol_base_revision, "
                               "event_id, run_id, run_event_sequence, turn_id, tool_call_id, tool_name, outcome, "
                               "result_sha256, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                               b.session_id, b.run_epoch, committed, base, d.event_id, b.run_id, appended->sequence,
                               r.turn_id, r.tool_call_id, r.tool_name, outcome, r.result_sha256, created),
                   pdb);
    }
    for (const auto& a : d.artifact_refs) {
        QM_TRY_MAP(txn.execute("INSERT INTO agent_session_artifact_refs (session_id, run_epoch, revision, "
                               "protocol_base_revision, event_id, artifact_id, artifact_version, content_sha256, "
                               "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                               b.session_id, b.run_epoch, committed, base, d.event_id, a.artifact_id, a.artifact_version,
                               a.content_sha256, created),
                   pdb);
    }
    // The view is read back through the same transaction at the new revision. With the old
    // revision, the filters in `load_session_projection` would leave out the rows just written.
    ProjectionBinding at = b;
    at.session_revision = committed;
    const Json projection = QM_TRY(load_session_projection(txn, at));
    // The base revision and event id passed here are what `find_event_receipt` joins on. Without
    // this row a repeated event would not find its receipt.
    QM_TRY(insert_session_projection(txn, at, projection, base, d.event_id));
    return ProjectionCommit{false, committed};
}

std::expected<void, PiSessionProjectionError> insert_session_projection(db::Connection& txn, const ProjectionBinding& at,
                                                                        const Json& document, int64_t cause_base_revision,
                                                                        std::string_view cause_event_id) {
    // The hash is taken over the very string that is stored, so it can be recomputed from the
    // column without encoding the document again.
    const std::string projection_json = QM_TRY_MAP(detail::dump_strict(document), serialization);
    // The literals 4 and 1 are the protocol and schema versions that `load_session_projection`
    // writes into the document; they have to change together.
    QM_TRY_MAP(txn.execute("INSERT INTO pi_session_projections (session_id, revision, run_id, run_epoch, "
                           "session_protocol_version, projection_schema_version, capability_snapshot_id, "
                           "runtime_provenance_id, scope_revision, workspace_fingerprint, source_fingerprint, "
                           "cause_base_revision, cause_event_id, projection_json, projection_hash, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, 4, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                           at.session_id, at.session_revision, at.run_id, at.run_epoch, at.capability_snapshot_id,
                           at.runtime_provenance_id, at.scope_revision, at.workspace_fingerprint, at.source_fingerprint,
                           cause_base_revision, cause_event_id, projection_json, core::sha256_hex(projection_json),
                           detail::now()),
               pdb);
    return {};
}

// Builds the view from rows at or below the binding's revision and writes nothing. Messages come
// from any epoch of the session, whereas the summary, tool receipts and artifact references come
// only from epochs that share the binding's identity. Stored values are checked after the queries,
// so a database error is reported ahead of damaged data.
std::expected<Json, PiSessionProjectionError> load_session_projection(db::Connection& conn, const ProjectionBinding& b) {
    const int64_t at = b.session_revision;
    const SnapshotCapabilities caps = QM_TRY_MAP(load_snapshot_capabilities(conn, b.capability_snapshot_id), pdb);
    std::string runtime_version, sdk_version, exact_json, content_hash;
    int64_t health_version = 0, schema_version = 0;
    {
        auto s = QM_TRY_MAP(conn.prepare("SELECT runtime_version, pi_sdk_version, runtime_health_protocol_version, "
                                         "projection_schema_version, exact_json, content_hash "
                                         "FROM runtime_provenance_snapshots WHERE id = ?1"),
                            pdb);
        QM_TRY_MAP(s.bind(1, b.runtime_provenance_id), pdb);
        if (!QM_TRY_MAP(s.step(), pdb)) return std::unexpected(PiSessionProjectionError{PK::NotFound, {}});
        runtime_version = s.column_text(0);
        sdk_version = s.column_text(1);
        health_version = s.column_int64(2);
        schema_version = s.column_int64(3);
        exact_json = s.column_text(4);
        content_hash = s.column_text(5);
        s.reset();
    }
    // The epochs that share the binding's identity.
    const std::string same_identity =
        "EXISTS (SELECT 1 FROM agent_run_epochs e WHERE e.session_id = x.session_id AND e.run_epoch = x.run_epoch "
        "AND e.capability_snapshot_id = ?2 AND e.runtime_provenance_id = ?3 AND e.scope_revision = ?4 "
        "AND e.workspace_fingerprint = ?5 AND e.source_fingerprint = ?6)";
    auto bind_identity = [&](db::Statement& s) -> db::DbResult<void> {
        QM_TRY(s.bind(1, b.session_id));
        QM_TRY(s.bind(2, b.capability_snapshot_id));
        QM_TRY(s.bind(3, b.runtime_provenance_id));
        QM_TRY(s.bind(4, b.scope_revision));
        QM_TRY(s.bind(5, b.workspace_fingerprint));
        QM_TRY(s.bind(6, b.source_fingerprint));
        QM_TRY(s.bind(7, at));
        return {};
    };
    Json summary = nullptr;
    // Zero means that nothing is folded, so the message query starts with the first positive
    // revision.
    int64_t folded_through = 0, summary_schema = 1;
    {
        // Takes the newest compaction at or before the requested revision, so a view of an older
        // revision does not pick up a later summary.
        auto s = QM_TRY_MAP(conn.prepare("SELECT event_id, summary_schema_version, summary, folded_from_revision, "
                                         "folded_through_revision FROM agent_session_compactions x "
                                         "WHERE x.session_id = ?1 AND x.target_revision <= ?7 AND " + same_identity +
                                         " ORDER BY x.target_revision DESC LIMIT 1"),
                            pdb);
        QM_TRY_MAP(bind_identity(s), pdb);
        if (QM_TRY_MAP(s.step(), pdb)) {
            summary_schema = s.column_int64(1);
            folded_through = s.column_int64(4);
            summary = Json::object();
            summary["event_id"] = s.column_text(0);
            summary["schema_version"] = summary_schema;
            summary["body"] = s.column_text(2);
            summary["folded_from_revision"] = s.column_int64(3);
            summary["folded_through_revision"] = folded_through;
        }
        s.reset();
    }
    Json messages = Json::array();
    bool bad_role = false;
    {
        // Messages folded into the summary are left out: with a fold through 6 and a view at 9,
        // revisions 7 to 9 are listed. The epoch is joined to give each message its origin and not
        // to filter by identity, so history survives a change of runtime or sources. The
        // parameters are numbered differently here, hence the separate binds.
        auto s = QM_TRY_MAP(conn.prepare("SELECT m.event_id, m.revision, m.run_epoch, e.runtime_provenance_id, "
                                         "e.source_fingerprint, m.role, m.content FROM agent_session_messages m "
                                         "JOIN agent_run_epochs e ON e.session_id = m.session_id AND e.run_epoch = m.run_epoch "
                                         "WHERE m.session_id = ?1 AND m.revision > ?2 AND m.revision <= ?3 ORDER BY m.revision"),
                            pdb);
        QM_TRY_MAP(s.bind(1, b.session_id), pdb);
        QM_TRY_MAP(s.bind(2, folded_through), pdb);
        QM_TRY_MAP(s.bind(3, at), pdb);
        while (QM_TRY_MAP(s.step(), pdb)) {
            const std::string role = s.column_text(5);
            // Only noted here; the error is returned after the remaining queries and the
            // provenance checks.
            if (role != "user" && role != "assistant") bad_role = true;
            Json m = Json::object();
            m["event_id"] = s.column_text(0);
            m["revision"] = s.column_int64(1);
            m["origin_run_epoch"] = s.column_int64(2);
            m["origin_runtime_provenance_id"] = s.column_text(3);
            m["origin_source_fingerprint"] = s.column_text(4);
            m["role"] = role;
            m["content"] = s.column_text(6);
            messages.push_back(std::move(m));
        }
    }
    Json receipts = Json::array();
    {
        // Unlike messages, receipts are not cut at the folded revision, so those from before the
        // summary remain. The second sort key orders receipts of one revision by call id, which
        // keeps the document and its hash from depending on the order in which rows are read.
        auto s = QM_TRY_MAP(conn.prepare("SELECT event_id, revision, run_id, run_event_sequence, turn_id, tool_call_id, "
                                         "tool_name, outcome, result_sha256 FROM agent_tool_receipts x "
                                         "WHERE x.session_id = ?1 AND x.revision <= ?7 AND " + same_identity +
                                         " ORDER BY x.revision, x.tool_call_id"),
                            pdb);
        QM_TRY_MAP(bind_identity(s), pdb);
        while (QM_TRY_MAP(s.step(), pdb)) {
            Json r = Json::object();
            r["event_id"] = s.column_text(0);
            r["revision"] = s.column_int64(1);
            r["run_id"] = s.column_text(2);
            r["run_event_sequence"] = s.column_int64(3);
            r["turn_id"] = s.column_text(4);
            r["tool_call_id"] = s.column_text(5);
            const std::string tool = s.column_text(6);
            r["tool_name"] = tool;
            r["outcome"] = s.column_text(7);
            r["result_sha256"] = s.column_text(8);
            // The text is not stored but worked out from the snapshot at each load. It is null for
            // granted tools, even when their outcome is "failed".
            r["error_summary"] = caps.grants(tool) ? Json(nullptr) : Json(granted_summary(caps));
            receipts.push_back(std::move(r));
        }
    }
    Json artifacts = Json::array();
    {
        // Artifact references follow the same rule as receipts: matching identity, up to the
        // requested revision, with no cut at the fold.
        auto s = QM_TRY_MAP(conn.prepare("SELECT event_id, revision, artifact_id, artifact_version, content_sha256 "
                                         "FROM agent_session_artifact_refs x WHERE x.session_id = ?1 AND x.revision <= ?7 "
                                         "AND " + same_identity + " ORDER BY x.revision, x.artifact_id"),
                            pdb);
        QM_TRY_MAP(bind_identity(s), pdb);
        while (QM_TRY_MAP(s.step(), pdb)) {
            Json a = Json::object();
            a["event_id"] = s.column_text(0);
            a["revision"] = s.column_int64(1);
            a["artifact_id"] = s.column_text(2);
            a["artifact_version"] = s.column_int64(3);
            a["content_sha256"] = s.column_text(4);
            artifacts.push_back(std::move(a));
        }
    }
    // The stored text is compared with its hash before it is parsed, so altered text is reported
    // as a mismatch and not as a parse error.
    if (core::sha256_hex(exact_json) != content_hash)
        return std::unexpected(PiSessionProjectionError{PK::InvalidRuntimeProvenance, "stored exact provenance hash 不一致"});
    auto exact = parse_exact_runtime_provenance(exact_json);
    if (!exact) return std::unexpected(PiSessionProjectionError{PK::InvalidRuntimeProvenance, exact.error().text()});
    // The columns are signed 64-bit, while these versions must fit 32 unsigned bits: 4294967295
    // passes and 4294967296 is refused.
    if (health_version < 0 || health_version > 0xffffffffLL) return std::unexpected(invalid("protocol version 损坏"));
    if (schema_version < 0 || schema_version > 0xffffffffLL) return std::unexpected(invalid("projection schema version 损坏"));
    if (summary_schema < 0 || summary_schema > 0xffffffffLL) return std::unexpected(invalid("compaction summary schema 损坏"));
    if (bad_role) return std::unexpected(invalid("持久消息 role 损坏"));

    Json view = Json::object();
    view["id"] = b.runtime_provenance_id;
    view["runtime_version"] = runtime_version;
    view["pi_sdk_version"] = sdk_version;
    view["health_protocol_version"] = health_version;
    view["projection_schema_version"] = schema_version;
    view["content_hash"] = content_hash;
    // The member is encoded again from the parsed record, so it follows the protocol's encoding
    // and not the spelling of the stored text.
    view["exact"] = agent_protocol::exact_runtime_provenance_record_json(*exact);
    Json p = Json::object();
    p["protocol_version"] = 4;
    // This is the version of the document itself. The field of the same name inside
    // `runtime_provenance` comes from the provenance row and may differ.
    p["projection_schema_version"] = 1;
    p["run_id"] = b.run_id;
    p["run_epoch"] = b.run_epoch;
    p["session_id"] = b.session_id;
    p["session_revision"] = at;
    p["capability_snapshot_id"] = b.capability_snapshot_id;
    p["runtime_provenance"] = std::move(view);
    p["scope_revision"] = b.scope_revision;
    p["workspace_fingerprint"] = b.workspace_fingerprint;
    p["source_fingerprint"] = b.source_fingerprint;
    p["summary"] = std::move(summary);
    p["messages"] = std::move(messages);
    p["tool_receipts"] = std::move(receipts);
    p["artifact_refs"] = std::move(artifacts);
    return p;
}

// Returns the history whole or refuses it; it never shortens it. 200 messages pass and 201 do not.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> bound_resume_history(
    const std::vector<std::pair<std::string, std::string>>& messages) {
    constexpr std::string_view kRefused = "resume durable history 超出安全上限,请新开任务";
    if (messages.size() > 200) return std::unexpected(std::string(kRefused));
    uint64_t total = 0;
    for (const auto& m : messages) {
        // Counts bytes of the second member only, not characters. Chinese text at three bytes a
        // character reaches the limit of 524288 after about 174762 characters.
        const uint64_t n = m.second.size();
        // The sum sticks at the maximum instead of wrapping round, since a wrapped total could
        // come out small and pass the limit below.
        total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
    }
    if (total > 524'288) return std::unexpected(std::string(kRefused));
    return messages;
}

}  // namespace qm::agent_store
