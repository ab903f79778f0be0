#include "citation_preview/legal_data_run.h"

#include <fmt/format.h>

#include "agent_store/runs.h"
#include "base/diagnostic_log.h"
#include "connectors/registry.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/time.h"
#include "yuandian/yuandian.h"

namespace qm::citation_preview {

using core::Json;

namespace {

std::unexpected<std::string> identity_failed(std::string_view step, std::string_view error) {
    base::append_diagnostic_log_line(fmt::format("[independent-pi] yuandian_identity_failed step={} error={}", step, error));
    return std::unexpected(fmt::format("无法为本轮建立运行身份（{}）", step));
}

// A stable session id for a label in a data space, in the UUID form.
std::string session_id_of(std::string_view data_space_id, std::string_view label) {
    std::string h = core::sha256_hex(std::string(data_space_id) + "\n" + std::string(label));
    h[12] = '4';
    h[16] = "89ab"[std::stoi(std::string(1, h[16]), nullptr, 16) % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string manifest_tool_id(std::string_view tool) {
    if (tool.starts_with("yuandian_")) tool.remove_prefix(9);
    if (tool == "search_cases") return "search_cases_normal";
    return std::string(tool);
}

}  // namespace

std::expected<YuandianRunIdentity, std::string> open_yuandian_run_binding(const db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         std::string_view session_label,
                                                                         std::string_view run_id,
                                                                         const std::optional<std::string>& source_run_id,
                                                                         std::string_view purpose) {
    YuandianRunIdentity id;
    id.data_space_id = std::string(data_space_id);
    id.session_id = session_id_of(data_space_id, session_label);
    id.run_id = std::string(run_id);
    id.workspace_id = "independent-pi:" + std::string(session_label);

    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return identity_failed("transaction", txn.error().text());
    db::Connection& c = txn->conn();
    const std::string now = core::now_rfc3339();
    {
        auto st = c.query("SELECT data_space_id, conversation_id FROM agent_sessions WHERE id = ?1", id.session_id);
        if (!st) return identity_failed("session", st.error().text());
        auto row = st->step();
        if (!row) return identity_failed("session", row.error().text());
        if (*row) {
            if (st->column_text(0) != id.data_space_id || !st->column_is_null(1))
                return identity_failed("session", "session belongs elsewhere");
        } else {
            auto made = c.execute("INSERT INTO agent_sessions (id, data_space_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                                  id.session_id, id.data_space_id, now);
            if (!made) return identity_failed("session", made.error().text());
        }
    }
    {
        auto st = c.query("SELECT id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id LIMIT 1",
                          id.data_space_id);
        if (!st) return identity_failed("principal", st.error().text());
        auto row = st->step();
        if (!row || !*row) return identity_failed("principal", row ? "no principal" : row.error().text());
        id.principal_id = st->column_text(0);
    }
    agent_store::ModelCapabilitySnapshot model;
    model.provider_id = "independent";
    model.model_id = "legal-data";
    model.context_window_tokens = 1;  // no model runs: the run only carries legal-data calls
    auto snapshot = agent_store::build_capability_snapshot("cap-" + core::new_uuid_v4(), id.data_space_id,
                                                           {"connector.builtin.yuandian"}, model);
    if (!snapshot) return identity_failed("capability", snapshot.error().text());
    if (auto ensured = agent_store::ensure_capability_snapshot(c, *snapshot); !ensured)
        return identity_failed("capability", ensured.error().text());

    Json envelope = Json::object();
    envelope["run_id"] = id.run_id;
    envelope["principal_id"] = id.principal_id;
    envelope["session_id"] = id.session_id;
    envelope["scope"] = Json{{"kind", "standalone"}, {"data_space_id", id.data_space_id}, {"workspace_id", id.workspace_id}};
    envelope["invocation"] = Json{{"kind", "independent_pi"},
                                  {"purpose", std::string(purpose)},
                                  {"recheck_source_run_id", source_run_id ? Json(*source_run_id) : Json(nullptr)}};
    envelope["capability_snapshot_id"] = snapshot->id;
    auto inserted = c.execute(
        "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
        "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?7)",
        id.run_id, id.data_space_id, id.principal_id, id.session_id, snapshot->id, core::to_json_text(envelope), now);
    if (!inserted) return identity_failed("run", inserted.error().text());
    if (auto done = txn->commit(); !done) return identity_failed("commit", done.error().text());
    return id;
}

std::expected<void, std::string> close_yuandian_run(const db::V5Database& database, const YuandianRunIdentity& run,
                                                    std::string_view final_state) {
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    auto marked = txn->conn().execute(
        "UPDATE connector_invocations SET state = 'unknown', updated_at = ?2 WHERE run_id = ?1 "
        "AND state IN ('proposed', 'authorized', 'running')",
        run.run_id, core::now_rfc3339());
    if (!marked) return std::unexpected(marked.error().text());
    if (*marked > 0)
        base::append_diagnostic_log_line(
            fmt::format("[independent-pi] yuandian_unsettled_invocations_marked_unknown count={}", *marked));
    auto moved = agent_store::transition_agent_run(txn->conn(), run.run_id, {"accepted", "running"}, final_state);
    if (!moved) return std::unexpected(moved.error().text());
    if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
    return {};
}

host_tools::ToolResult<host_tools::ToolOutput> run_yuandian_tool_call(const LegalDataRoad& road, std::string_view tool,
                                                                     const Json& arguments,
                                                                     const YuandianRunIdentity& run,
                                                                     std::string_view call_id) {
    using host_tools::HostToolError;
    const std::string tool_id = manifest_tool_id(tool);
    const auto fail = [&](std::string_view why, std::string text) -> host_tools::ToolResult<host_tools::ToolOutput> {
        base::append_diagnostic_log_line(fmt::format("[independent-pi] {} tool={} call={}", why, tool_id, call_id));
        return std::unexpected(HostToolError::internal(std::move(text)));
    };
    if (call_id.empty()) return fail("yuandian_call_id_rejected", "元典调用缺少调用编号");
    if (!road.families || !road.services) return fail("yuandian_tool_build_failed", "元典通道尚未就绪，请稍后重试");
    const auto family = road.families->find(yuandian::kYuandianConnectorId);
    if (family == road.families->end() || !family->second)
        return fail("yuandian_tool_build_failed", "元典通道尚未就绪，请稍后重试");
    auto found = connectors::find_connector_tool(family->second->registry(), yuandian::kYuandianConnectorId, tool_id);
    if (!found) return fail("yuandian_tool_error", "未知的元典工具「" + tool_id + "」");
    connector_road::ConnectorToolSpec spec;
    spec.connector_id = std::string(yuandian::kYuandianConnectorId);
    spec.tool_name = (*found)->tool_id.str();
    spec.description = (*found)->description;
    spec.input_schema = (*found)->input_schema;
    spec.effects = (*found)->effects;
    connector_road::RunBinding binding;
    binding.run_id = run.run_id;
    binding.turn_id = std::string(call_id);
    binding.session_id = run.session_id;
    binding.principal_id = run.principal_id;
    binding.scope = connector_calls::StandaloneScope{run.data_space_id, run.workspace_id};
    connector_road::RunState state;
    host_tools::ToolCallContext context;
    context.workspace_id = run.workspace_id;
    auto result = connector_road::run_connector_tool_call(spec, arguments, binding, state, *road.families,
                                                          *road.services, context);
    if (!result)
        base::append_diagnostic_log_line(fmt::format("[independent-pi] yuandian_tool_error tool={} call={} error={}",
                                                     tool_id, call_id, result.error().text()));
    return result;
}

}  // namespace qm::citation_preview
