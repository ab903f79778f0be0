// Reporter sessions: one headless agent session per job and frozen catalog,
// the reporter's own immutable authorization on that catalog.
#include <nlohmann/json.hpp>

#include "agent_store/agent_store.h"
#include "core/ids.h"
#include "core/time.h"
#include "overview_reporter/overview_reporter.h"

namespace qm::overview_reporter {

using Err = AnalysisJobManagerError;

// Covers both reporter assistants; the comparison is exact.
bool is_case_overview_reporter_assistant(std::string_view assistant_id) {
    return assistant_id == kReporterAssistant || assistant_id == kCriminalReporterAssistant;
}

// Needs both an ended state and the restart reason. Other failures, and jobs without a recorded
// reason, give nullopt, so the caller carries on with its own answer.
std::optional<std::string> interrupted_job_answer(std::string_view job_state,
                                                  const std::optional<std::string>& failure_reason_code) {
    if ((job_state == "failed" || job_state == "cancelled") && failure_reason_code &&
        *failure_reason_code == "worker_restart_interrupted")
        return std::string("这次分析已经中断，请点重新分析。不要再次调用本工具。");
    return std::nullopt;
}

// Blocks only a model whose capability record says outright that tools are unsupported.
// Unparseable JSON, a non-object, and a missing or non-boolean "supports_tools" all pass, so an
// unknown capability does not stop an analysis.
ManagerResult<void> require_tool_capable_model(std::string_view model_capability_json) {
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(model_capability_json);
    } catch (const std::exception&) {
        return {};
    }
    if (!v.is_object() || !v.contains("supports_tools") || !v["supports_tools"].is_boolean()) return {};
    if (v["supports_tools"].get<bool>()) return {};
    // The name only serves the message; a missing or non-text "model_id" leaves it empty instead
    // of failing.
    const std::string model = v.contains("model_id") && v["model_id"].is_string() ? v["model_id"].get<std::string>() : "";
    return std::unexpected(Err::message("当前模型 " + model +
                                        " 未确认支持工具调用，案件分析需要该能力。请到「设置 → AI」重新验证该模型；"
                                        "若验证后仍不支持，请改用云端模型做案件分析。"));
}

// Returns the session stored for this space, job and catalog, or creates one. The catalog is
// loaded first because its case, root and manifest hashes fill the result in both cases; only
// session_id differs between the two paths.
ManagerResult<ReporterSession> ensure_reporter_session(db::Pool& pool, std::string_view data_space_id,
                                                       std::string_view analysis_job_id, std::string_view catalog_id) {
    const auto catalog = QM_TRY(load_case_overview_material_catalog(pool, data_space_id, catalog_id));
    // An unknown catalog and one that belongs to another job give the same error, so a session
    // cannot be tied to materials outside its job.
    if (!catalog || catalog->analysis_job_id != analysis_job_id)
        return std::unexpected(Err::invalid_input("Reporter session 目录不属于当前 Job"));
    ReporterSession s{{},
                      std::string(data_space_id),
                      std::string(analysis_job_id),
                      std::string(catalog_id),
                      catalog->case_id,
                      catalog->material_root_id,
                      catalog->source_manifest_sha256,
                      catalog->catalog_manifest_sha256};
    {
        // The lookup has a scope of its own, so its statement and connection are gone before the
        // transaction below asks the pool for one.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(Err::database(conn.error().text()));
        auto st = (*conn)->prepare(
            "SELECT session_id FROM case_overview_reporter_sessions WHERE data_space_id = ?1 AND analysis_job_id = ?2 "
            "AND catalog_id = ?3");
        if (!st) return std::unexpected(Err::database(st.error().text()));
        (void)st->bind(1, data_space_id);
        (void)st->bind(2, analysis_job_id);
        (void)st->bind(3, catalog_id);
        auto step = st->step();
        if (!step) return std::unexpected(Err::database(step.error().text()));
        // A row means the session exists: its id completes the struct and nothing is written.
        if (*step) {
            s.session_id = st->column_text(0);
            return s;
        }
    }
    s.session_id = core::new_uuid_v4();
    const std::string created_at = core::now_rfc3339();
    // The agent session and the reporter row that refers to it are written in one transaction.
    // Commit is reached only when both inserts succeeded, so neither is kept alone.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(Err::database(txn.error().text()));
    if (auto created = agent_store::create_agent_session(
            txn->conn(), agent_store::NewAgentSession{s.session_id, s.data_space_id, std::nullopt});
        !created)
        return std::unexpected(Err::runtime(created.error().text()));
    // Stores the catalog's hashes beside the session, under the same session_id that the agent
    // store has just received.
    auto inserted = txn->conn().execute(
        "INSERT INTO case_overview_reporter_sessions (session_id, data_space_id, analysis_job_id, catalog_id, "
        "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        s.session_id, s.data_space_id, s.analysis_job_id, s.catalog_id, s.case_file_id, s.material_root_id,
        s.source_manifest_sha256, s.catalog_manifest_sha256, created_at);
    if (!inserted) return std::unexpected(Err::database(inserted.error().text()));
    if (auto c = txn->commit(); !c) return std::unexpected(Err::database(c.error().text()));
    return s;
}

}  // namespace qm::overview_reporter
