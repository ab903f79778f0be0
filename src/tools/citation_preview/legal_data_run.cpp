/*
 * Gives legal-data connector calls a database run to belong to, makes the calls, and closes the
 * run. establish_yuandian_run_identity must come first: it writes the session, capability snapshot
 * and run in one transaction and returns the identity that run_yuandian_tool_call binds to its
 * calls. settle_yuandian_run then closes the run through end_yuandian_run, which can also seal
 * citations once their sources are matched to recorded successful calls. The identity carries the
 * shared state: a lock that puts calls in sequence and a flag that lets a run be settled once.
 */
#include "tools/citation_preview/legal_data_run.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>

#include "agent/agent_store/runs.h"
#include "foundation/base/diagnostic_log.h"
#include "models/connectors/registry.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/host_scope.h"
#include "law/yuandian/yuandian.h"

namespace qm::citation_preview {

using core::Json;

namespace {

// An independent turn's tools show the step that failed; the other bindings
// show the failure itself.
std::unexpected<std::string> identity_failed(YuandianRunKind kind, std::string_view step, std::string_view error) {
    base::append_diagnostic_log_line(fmt::format("[independent-pi] yuandian_identity_failed step={} error={}", step, error));
    // For example, a failed "begin" step shows "begin" to an independent turn, while a web recheck
    // shows the database's error text. The log line above holds both in either case.
    return std::unexpected(
        fmt::format("无法为本轮建立运行身份（{}）", kind == YuandianRunKind::independent ? step : error));
}

// The prefix serves twice: derived session ids must start with it, and capability snapshot ids are
// built from it. The envelope kind and session key go into the run's envelope JSON.
struct KindTexts {
    std::string_view prefix, envelope_kind, session_key;
    const char* derived_error;  // null: any session id
};
KindTexts texts_of(YuandianRunKind kind) {
    switch (kind) {
        case YuandianRunKind::web_recheck:
            return {"web-recheck:", "web_recheck", "recheck_source_session_id", "web recheck session id must be derived"};
        case YuandianRunKind::kb_curate:
            return {"kb-curate:", "kb_curate", "kb_curate_session_id", "kb curate session id must be derived"};
        // Leaves the switch for the final return, which also covers a value outside the listed
        // cases.
        case YuandianRunKind::independent:
            break;
    }
    return {"independent-pi:", "independent_pi", "independent_session_id", nullptr};
}

agent_store::ModelCapabilitySnapshot capability_of(const YuandianRunModel& model) {
    agent_store::ModelCapabilitySnapshot out;
    out.provider_id = model.provider_id;
    out.model_id = model.model_id;
    out.supports_text = true;
    out.supports_tools = true;
    out.supports_images = model.supports_images;
    out.image_capability =
        model.supports_images ? agent_store::ImageCapability::supported : agent_store::ImageCapability::unsupported;
    // Zero stands for an unstated window and is recorded as 32768 tokens; a window of 8000 is kept
    // as 8000.
    out.context_window_tokens = model.context_window == 0 ? 32768 : model.context_window;
    return out;
}

// A tool call id as the ledger records it: 1 to 160 ASCII letters, digits,
// "-", ".", ":" or "_".
bool is_recordable_call_id(std::string_view id) {
    // The length is counted in bytes. "step:1" passes, while an empty id, "a b" or an id with a
    // non-ASCII character is refused. The ranges are spelled out, so the result does not depend on
    // the locale.
    if (id.empty() || id.size() > 160) return false;
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

// The road's description of a connector tool of the legal-data connector,
// or why there is none.
std::expected<connector_road::ConnectorToolSpec, std::string> build_connector_tool_spec(const LegalDataRoad& road,
                                                                                        std::string_view tool_id) {
    // run_yuandian_tool_call dereferences both pointers after this function succeeds, so this
    // check is what protects those later uses.
    if (!road.families || !road.services) return std::unexpected(std::string("connector road not composed"));
    const auto family = road.families->find(yuandian::kYuandianConnectorId);
    // An entry may be present yet hold a null pointer, so both cases count as not composed.
    if (family == road.families->end() || !family->second)
        return std::unexpected(std::string("legal-data connector not composed"));
    auto found = connectors::find_connector_tool(family->second->registry(), yuandian::kYuandianConnectorId, tool_id);
    if (!found) return std::unexpected(found.error().text());
    // The fields are copied out of the registry entry, giving the call a description of its own.
    connector_road::ConnectorToolSpec spec;
    spec.connector_id = std::string(yuandian::kYuandianConnectorId);
    spec.tool_name = (*found)->tool_id.str();
    spec.description = (*found)->description;
    spec.input_schema = (*found)->input_schema;
    spec.effects = (*found)->effects;
    return spec;
}

}  // namespace

// Describes a run whose only capability is the legal-data connector. The provider and model ids
// are fixed labels that fill the snapshot's model fields.
YuandianRunModel legal_data_only_model() {
    YuandianRunModel model;
    model.provider_id = "independent";
    model.model_id = "legal-data";
    model.capabilities = {"connector.builtin.yuandian"};
    return model;
}

// An independent session "s1" becomes "independent-pi:s1". The other kinds return the id
// unchanged, because establish_yuandian_run_identity accepts only ids that already carry their
// prefix.
std::string yuandian_session_label(YuandianRunKind kind, std::string_view session_id) {
    if (kind == YuandianRunKind::independent) return "independent-pi:" + std::string(session_id);
    return std::string(session_id);
}

// Prefix, principal and snapshot are worked out before the transaction opens, so their failures
// touch no rows. Inside it, any failed step returns before the commit, and the identity is handed
// out only once the commit has succeeded.
std::expected<YuandianRunIdentity, std::string> establish_yuandian_run_identity(
    const db::V5Database& database, YuandianRunKind kind, std::string_view data_space_id, std::string_view session_id,
    std::string_view run_id, const std::optional<std::string>& source_run_id, const YuandianRunModel& model) {
    const KindTexts texts = texts_of(kind);
    // The prefix alone is not enough: "web-recheck:" has the 12 characters of the prefix and
    // nothing after it, so it is refused, while "web-recheck:x" passes. Independent runs have a
    // null derived_error and skip the check.
    if (texts.derived_error && (!session_id.starts_with(texts.prefix) || session_id.size() == texts.prefix.size()))
        return identity_failed(kind, "session_prefix", texts.derived_error);
    YuandianRunIdentity id;
    id.data_space_id = std::string(data_space_id);
    id.session_id = std::string(session_id);
    id.run_id = std::string(run_id);
    id.workspace_id = yuandian_session_label(kind, session_id);
    auto principal = db::resolve_host_principal(database.pool(), data_space_id);
    if (!principal) return identity_failed(kind, "principal", principal.error());
    id.principal_id = *principal;

    // The id names the content: a first build under a placeholder gives the
    // hash, the second is the snapshot that is stored.
    const auto capability = capability_of(model);
    auto pending = agent_store::build_capability_snapshot(std::string(texts.prefix) + "pending", id.data_space_id,
                                                          model.capabilities, capability);
    if (!pending) return identity_failed(kind, "snapshot", pending.error().text());
    // Only the first 32 characters of the hash are used. Runs with the same capabilities and model
    // in the same space arrive at the same snapshot id, and can therefore share a stored snapshot.
    id.capability_snapshot_id = std::string(texts.prefix) + pending->content_hash.substr(0, 32);
    auto snapshot =
        agent_store::build_capability_snapshot(id.capability_snapshot_id, id.data_space_id, model.capabilities, capability);
    if (!snapshot) return identity_failed(kind, "snapshot", snapshot.error().text());

    // The envelope's keys are written in ascending order.
    std::map<std::string, Json> members;
    // The map does the sorting, since the order of these assignments is not the key order for
    // every kind. "independent_session_id" sorts before "invocation", whereas
    // "kb_curate_session_id" and the recheck keys sort after it.
    members["invocation"] = Json{{"kind", std::string(texts.envelope_kind)}};
    members[std::string(texts.session_key)] = id.session_id;
    // Other kinds ignore a source run id, and a web recheck without one simply lacks the key.
    if (kind == YuandianRunKind::web_recheck && source_run_id) members["recheck_source_run_id"] = *source_run_id;
    Json envelope = Json::object();
    for (auto& [key, value] : members) envelope[key] = std::move(value);

    // An immediate transaction takes the write lock at the start, so no other writer can change
    // the session between the insert, the check and the run's own insert.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return identity_failed(kind, "begin", txn.error().text());
    db::Connection& c = txn->conn();
    const std::string now = core::now_rfc3339();
    // A session may serve many runs. When the row already exists, nothing in it changes, including
    // its state and updated_at, so this statement's success does not show whose session it is.
    if (auto made = c.execute(
            "INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, created_at, updated_at) "
            "VALUES(?, ?, NULL, 'active', 0, ?, ?) ON CONFLICT(id) DO NOTHING",
            id.session_id, id.data_space_id, now, now);
        !made)
        return identity_failed(kind, "session", made.error().text());
    {
        // Reads back the row that was inserted or already there. It must be in the same data space
        // and have no conversation; otherwise the run would attach to a session used elsewhere.
        // The block ends the statement's life before the next writes.
        auto st = c.query("SELECT data_space_id, conversation_id FROM agent_sessions WHERE id = ?", id.session_id);
        if (!st) return identity_failed(kind, "session_check", st.error().text());
        auto row = st->step();
        if (!row) return identity_failed(kind, "session_check", row.error().text());
        // The missing-row test comes first, so the columns are read only when there is a row.
        if (!*row || st->column_text(0) != id.data_space_id || !st->column_is_null(1))
            return identity_failed(kind, "session_conflict", "agent session belongs elsewhere");
    }
    // Stored ahead of the run because the run row names this snapshot id.
    if (auto ensured = agent_store::ensure_capability_snapshot(c, *snapshot); !ensured)
        return identity_failed(kind, "capability_snapshot", ensured.error().text());
    // Unlike the session insert, this one has no conflict clause, so a constraint clash is
    // reported as a failure of the "run" step. The run starts directly in 'running', one of the
    // states end_yuandian_run can move it out of.
    if (auto inserted = c.execute(
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
            "state, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 'running', ?, ?)",
            id.run_id, id.data_space_id, id.principal_id, id.session_id, id.capability_snapshot_id,
            core::to_json_text(envelope), now, now);
        !inserted)
        return identity_failed(kind, "run", inserted.error().text());
    if (auto done = txn->commit(); !done) return identity_failed(kind, "commit", done.error().text());
    return id;
}

// Tells whether exactly one succeeded connector call backs a citation source. turn_id is the call
// id, which run_yuandian_tool_call stores as the binding's turn. The invocation must belong to the
// given run, session and space, its 'authorized' audit event must agree with the row on each id,
// and a 'terminal_persisted' event must record success for the same tool. EXISTS keeps repeated
// audit events from raising the count.
std::expected<bool, std::string> count_matching_citation_invocations(db::Connection& conn,
                                                                     std::string_view data_space_id,
                                                                     std::string_view session_id,
                                                                     std::string_view run_id, std::string_view turn_id,
                                                                     std::string_view tool_id) {
    auto st = conn.query(
        "SELECT COUNT(*) FROM connector_invocations i JOIN agent_runs r ON r.id = i.run_id AND r.session_id = i.session_id "
        "WHERE i.run_id = ?1 AND i.session_id = ?2 AND r.data_space_id = ?3 AND i.turn_id = ?4 "
        "AND i.connector_id = 'builtin.yuandian' AND i.state = 'succeeded' "
        "AND EXISTS (SELECT 1 FROM connector_audit_events a WHERE a.connector_invocation_id = i.id "
        "AND a.event_type = 'authorized' AND json_extract(a.detail_json, '$.projection.tool_id') = ?5 "
        "AND json_extract(a.detail_json, '$.projection.run_id') = i.run_id "
        "AND json_extract(a.detail_json, '$.projection.session_id') = i.session_id "
        "AND json_extract(a.detail_json, '$.projection.task_id') = i.turn_id "
        "AND json_extract(a.detail_json, '$.projection.connector_id') = i.connector_id "
        "AND json_extract(a.detail_json, '$.projection.invocation_id') = i.id "
        "AND json_extract(a.detail_json, '$.projection.principal_id') = r.principal_id) "
        "AND EXISTS (SELECT 1 FROM connector_audit_events t WHERE t.connector_invocation_id = i.id "
        "AND t.event_type = 'terminal_persisted' AND json_extract(t.detail_json, '$.projection.tool_id') = ?6 "
        "AND json_extract(t.detail_json, '$.outcome') = 'succeeded')",
        run_id, session_id, data_space_id, turn_id, tool_id, tool_id);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // Zero matches and two matches both give false; only a count of 1 is accepted. Database errors
    // are returned separately, so false means the query ran and did not find a unique match.
    return *row && st->column_int64(0) == 1;
}

// The source checks, the seal, the marking of unfinished calls and the run's final state share one
// transaction. An error at any step returns before the commit, so a seal is not kept for a run
// whose end was not written.
std::expected<void, std::string> end_yuandian_run(const db::V5Database& database, std::string_view run_id,
                                                  std::string_view final_state,
                                                  const std::optional<CitationSealPlan>& plan,
                                                  const std::function<void()>& before_commit) {
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    db::Connection& c = txn->conn();
    if (plan) {
        if (final_state != "completed") return std::unexpected(std::string("only completed runs can seal citations"));
        // The plan must name the very run being closed and at least one source; an empty plan
        // cannot produce a seal.
        if (plan->run_id != run_id || plan->sources.empty())
            return std::unexpected(std::string("citation seal run mismatch"));
        // One unmatched source rejects the whole plan. This loop only reads, so at that point
        // nothing has been written.
        for (const auto& [tool, call_id] : plan->sources) {
            auto one =
                count_matching_citation_invocations(c, plan->data_space_id, plan->session_id, run_id, call_id, tool);
            if (!one) return std::unexpected(one.error());
            if (!*one) return std::unexpected(std::string("citation source has no matching successful gateway invocation"));
        }
        // The table's guard refuses a run that is no longer accepted or running.
        auto sealed = c.execute(
            "INSERT INTO independent_citation_seals(run_id,session_id,data_space_id,manifest_sha256,created_at) "
            "VALUES(?,?,?,?,?)",
            run_id, plan->session_id, plan->data_space_id, plan->file_digest, now);
        if (!sealed) return std::unexpected(sealed.error().text());
    }
    // Calls still in one of these three states have no recorded outcome when the run ends, so they
    // become 'unknown' instead of being taken for success or failure. With one 'succeeded' and one
    // 'running' call, only the second changes and the count is 1.
    auto marked = c.execute(
        "UPDATE connector_invocations SET state = 'unknown', updated_at = ?2 WHERE run_id = ?1 "
        "AND state IN ('proposed', 'authorized', 'running')",
        run_id, now);
    if (!marked) return std::unexpected(marked.error().text());
    // Must follow the seal insert: once the run has left "accepted" or "running", the seal table's
    // guard would refuse it.
    auto moved = agent_store::transition_agent_run(c, run_id, {"accepted", "running"}, final_state);
    if (!moved) return std::unexpected(moved.error().text());
    // Runs with the writes made but not yet committed. It returns nothing, so it cannot report a
    // refusal; an exception from it would leave before the commit.
    if (before_commit) before_commit();
    if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
    // Only what the commit made true is logged.
    if (*marked > 0)
        base::append_diagnostic_log_line(
            fmt::format("[independent-pi] yuandian_unsettled_invocations_marked_unknown count={}", *marked));
    return {};
}

void settle_yuandian_run(const db::V5Database& database, const YuandianRunIdentity& run, std::string_view final_state,
                         const std::optional<CitationSealPlan>& plan) {
    // exchange returns the old value, so the first caller goes on and later ones return: after
    // "completed", a later "failed" has no effect. The flag is set before the attempt, so a close
    // that fails is not tried again through this function. An identity without a flag skips this
    // guard.
    if (run.settled && run.settled->exchange(true)) return;
    // The error may carry database or plan details; the line says only that
    // the run's end was not written.
    if (!end_yuandian_run(database, run.run_id, final_state, plan))
        base::append_diagnostic_log_line("[kb_curate] code=yuandian_run_close_failed");
}

// Refusals are decided before the connector is reached: an unbound run, an unknown tool, an
// unusable call id, then a tool the road cannot describe. A connector failure is logged and
// returned with its own error, and only a success reaches record_receipt.
host_tools::ToolResult<host_tools::ToolOutput> run_yuandian_tool_call(const LegalDataRoad& road,
                                                                     const YuandianRunOrFailure& run,
                                                                     std::string_view tool, std::string_view call_id,
                                                                     const Json& arguments,
                                                                     const std::optional<std::string>& linked_case_id) {
    using host_tools::HostToolError;
    // The refusals read as they stand, with no kind in front.
    const auto refused = [](std::string code, std::string text) -> host_tools::ToolResult<host_tools::ToolOutput> {
        return std::unexpected(HostToolError::coded(std::move(code), std::move(text)));
    };
    // Comes first because the code below dereferences run; the reason the run could not be set up
    // is passed on in the text.
    if (!run) return refused("yuandian_run_unbound", "本轮元典不可用：" + run.error());
    const auto connector_tool = yuandian_connector_tool(tool);
    if (!connector_tool) return refused("yuandian_tool_unknown", "未知的元典工具「" + std::string(tool) + "」");
    // The call id becomes the invocation's turn id, so it is checked before anything is recorded
    // under it. The log line names the tool but leaves the rejected id out.
    if (!is_recordable_call_id(call_id)) {
        base::append_diagnostic_log_line("[independent-pi] yuandian_call_id_rejected tool=" + std::string(tool));
        return refused("yuandian_call_id_invalid", "本轮元典不可用：工具调用编号无效。");
    }
    // The calls of one run never overlap, so their receipts are kept in
    // the order the calls were made.
    std::lock_guard hold(*run->call_lock);
    // The specific reason goes to the log, while the caller gets a fixed text saying the tool is
    // not open at present.
    auto spec = build_connector_tool_spec(road, *connector_tool);
    if (!spec) {
        base::append_diagnostic_log_line(
            fmt::format("[independent-pi] yuandian_tool_build_failed tool={} error={}", *connector_tool, spec.error()));
        return refused("yuandian_tool_unavailable", "本轮元典不可用：这个元典工具当前不开放。");
    }
    connector_road::RunBinding binding;
    binding.run_id = run->run_id;
    // Ties the invocation to this call id; count_matching_citation_invocations later looks the
    // call up by the same value when a citation is sealed.
    binding.turn_id = std::string(call_id);
    binding.session_id = run->session_id;
    binding.principal_id = run->principal_id;
    binding.scope = connector_calls::StandaloneScope{run->data_space_id, run->workspace_id};
    // A new state for this one call, so nothing in it carries over from an earlier call of the
    // run.
    connector_road::RunState state;
    host_tools::ToolCallContext context;
    context.workspace_id = run->workspace_id;
    // An empty case id is treated like a missing one, and the context's case is left unset.
    if (linked_case_id && !linked_case_id->empty()) context.case_id = *linked_case_id;
    auto result = connector_road::run_connector_tool_call(*spec, arguments, binding, state, *road.families,
                                                          *road.services, context);
    if (!result) {
        base::append_diagnostic_log_line(fmt::format("[independent-pi] yuandian_tool_error tool={} error={}",
                                                     *connector_tool, result.error().text()));
        return result;
    }
    // Still under the call lock, which is what keeps receipts in call order. The receipt names the
    // connector's tool id, not the name the caller passed in, and a run without a recorder skips
    // this step.
    if (run->record_receipt) run->record_receipt(*connector_tool, call_id, result->content);
    return result;
}

}  // namespace qm::citation_preview
