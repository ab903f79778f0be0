/*
 * Decides what a request to analyse a case again leads to: an already active job, the import's own
 * first analysis or a new job. reanalyze_case() checks the principal and the case id, takes a
 * process-wide lock and calls decide(), which does its reads and inserts in one immediate
 * transaction and schedules the job only after the commit. reanalyze_case_after_rescan() first
 * refreshes the inventory and attaches a summary of that to the result. The remaining functions
 * turn results and errors into JSON, codes and user texts, and tell whether resuming an old job
 * should be redirected because the AI selection has changed.
 */
#include "workspace/case_import/reanalysis.h"

#include <mutex>

#include <fmt/format.h>

#include "agent/agent_store/tasks.h"
#include "case/analysis_jobs/job_claim.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/host_scope.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/inventory_scan.h"

namespace qm::case_import {

namespace {

using Kind = CaseImportError::Kind;

CaseImportError persistence(std::string_view label, std::string_view text) {
    return report_case_import_persistence_failure(label, text);
}

// Every re-analysis of the process, one at a time, so two presses cannot
// both queue a job for the same inventory.
std::mutex& reanalysis_lock() {
    // Allocated once and never deleted, so the mutex stays valid for threads that are still
    // running while the process tears down its statics.
    static auto* m = new std::mutex;
    return *m;
}

// An absent value becomes an explicit null, so the key is still present in the output.
core::Json optional_json(const auto& v) { return v ? core::Json(*v) : core::Json(nullptr); }

struct CaseRow {
    std::string root_id, title;
};

// Returns an empty optional when the case is unknown, archived, in another data space or without a
// material root, since the root is an inner join. decide() answers all of these with
// scope_invalid.
std::expected<std::optional<CaseRow>, db::DbError> load_case(db::Connection& conn, std::string_view ds,
                                                              std::string_view case_id) {
    auto st = QM_TRY(conn.prepare(
        "SELECT root.id, case_file.title FROM case_files case_file JOIN material_roots root ON root.data_space_id = "
        "case_file.data_space_id AND root.owner_kind = 'case' AND root.owner_id = case_file.id WHERE case_file.id = ?1 "
        "AND case_file.data_space_id = ?2 AND case_file.archived_at IS NULL LIMIT 1"));
    QM_TRY(st.bind_text(1, case_id));
    QM_TRY(st.bind_text(2, ds));
    if (!QM_TRY(st.step())) return std::optional<CaseRow>();
    CaseRow row{st.column_text(0), st.column_text(1)};
    st.reset();
    return std::optional<CaseRow>(std::move(row));
}

// Returns the first row as text, with three levels to tell apart: an error, no row (outer optional
// empty) and a NULL column (inner optional empty). Counts come back as text too, so a COUNT of 3
// arrives as "3" and the callers convert it.
template <class... Args>
std::expected<std::optional<std::vector<std::optional<std::string>>>, db::DbError> first_row(db::Connection& conn,
                                                                                           std::string_view sql,
                                                                                           const Args&... args) {
    auto st = QM_TRY(conn.query(sql, args...));
    if (!QM_TRY(st.step())) return std::optional<std::vector<std::optional<std::string>>>();
    std::vector<std::optional<std::string>> out;
    for (int c = 0; c < st.column_count(); ++c) out.push_back(st.column_optional_text(c));
    st.reset();
    return std::optional(std::move(out));
}

// Works from cheap refusals to writes: case and inventory, then an active job, then the authority,
// then the inserts. The caller must hold reanalysis_lock().
std::expected<CaseReanalysisResult, CaseImportError> decide(db::V5Database& database,
                                                            const analysis_jobs::CredentialLookup& broker,
                                                            const std::string& ds, const std::string& case_id,
                                                            const AnalysisAuthority& authority) {
    // Fast checks outside the transaction.
    {
        // The block returns this connection before the transaction starts. These checks refuse
        // hopeless requests without taking the write lock, and they are repeated below because the
        // case or inventory may change in between.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(persistence("reanalyze_load_case", conn.error().text()));
        auto row = load_case(conn->get(), ds, case_id);
        if (!row) return std::unexpected(persistence("reanalyze_load_case", row.error().text()));
        if (!*row) return std::unexpected(CaseImportError::of(Kind::scope_invalid));
        auto scan = materials::load_latest_complete_inventory_scan(conn->get(), ds, case_id);
        if (!scan) return std::unexpected(persistence("reanalyze_load_inventory", scan.error().text()));
        if (!*scan) return std::unexpected(CaseImportError::of(Kind::analysis_inventory_unavailable));
    }

    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(persistence("reanalyze_begin_transaction", txn.error().text()));
    auto& conn = txn->conn();
    auto row = load_case(conn, ds, case_id);
    if (!row) return std::unexpected(persistence("reanalyze_reload_case", row.error().text()));
    if (!*row) return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    const CaseRow c = **row;
    auto loaded = materials::load_latest_complete_inventory_scan(conn, ds, case_id);
    if (!loaded) return std::unexpected(persistence("reanalyze_reload_inventory", loaded.error().text()));
    if (!*loaded) return std::unexpected(CaseImportError::of(Kind::analysis_inventory_unavailable));
    const materials::InventoryRevision& scan = (*loaded)->revision;
    // An inventory taken from a different root than the case's present one does not describe its
    // materials, so it is treated as missing.
    if (scan.material_root_id != c.root_id) return std::unexpected(CaseImportError::of(Kind::analysis_inventory_unavailable));

    // The references collected here serve twice: they can make the inventory eligible when no
    // observation is accessible, and they become the new job's deferred coverage items. Items
    // without a source reference are left out.
    std::vector<std::string> deferred;
    for (const auto& item : scan.items)
        if (item.handling_state == materials::HandlingState::processable &&
            item.access_state == materials::AccessState::accessible && !materials::validate_material_file_identity(item) &&
            item.source_ref)
            deferred.push_back(*item.source_ref);
    {
        auto n = first_row(conn,
                           "SELECT COUNT(*) FROM prelink_material_observations WHERE data_space_id = ? AND "
                           "material_root_id = ? AND scan_generation = ? AND access_state = 'accessible'",
                           ds, scan.material_root_id, scan.scan_generation);
        if (!n) return std::unexpected(persistence("analysis_inventory_eligibility", n.error().text()));
        const int64_t accessible = *n && (**n)[0] ? std::stoll(*(**n)[0]) : 0;
        // Either source is enough: no accessible observation but two deferred items goes on, while
        // none of both is refused.
        if (accessible <= 0 && deferred.empty())
            return std::unexpected(CaseImportError::of(Kind::analysis_inventory_unavailable));
    }

    // An active job stands for the request when it was queued for this
    // generation or later, or for an inventory with the same manifest.
    auto active = first_row(conn,
                            "SELECT id, scan_generation FROM analysis_jobs WHERE data_space_id = ? AND owner_kind = "
                            "'case_file' AND owner_id = ? AND state IN ('queued', 'running', 'awaiting_provider', "
                            "'paused') ORDER BY scan_generation DESC, updated_at DESC, id DESC LIMIT 1",
                            ds, case_id);
    if (!active) return std::unexpected(persistence("reanalyze_reload_active_job", active.error().text()));
    if (*active) {
        const std::string job_id = (**active)[0].value_or("");
        const int64_t job_generation = std::stoll((**active)[1].value_or("0"));
        // With the current scan at generation 5, a job of generation 5 or 6 stands at once. A job
        // of generation 3 stands only if the manifest comparison below finds the same content.
        bool stands = job_generation >= scan.scan_generation;
        if (!stands) {
            auto manifest = first_row(conn,
                                      "SELECT manifest_sha256 FROM material_inventory_scans WHERE data_space_id = ? AND "
                                      "case_file_id = ? AND material_root_id = ? AND scan_generation = ? AND state IN "
                                      "('complete', 'legacy_bootstrap') ORDER BY id DESC LIMIT 1",
                                      ds, case_id, c.root_id, job_generation);
            if (!manifest) return std::unexpected(persistence("reanalyze_reload_active_manifest", manifest.error().text()));
            const std::optional<std::string> old = *manifest ? (**manifest)[0] : std::nullopt;
            // An empty manifest is mapped to no value, so it compares equal to a missing row or a
            // NULL column on the other side.
            const std::optional<std::string> now =
                scan.manifest.empty() ? std::nullopt : std::optional<std::string>(scan.manifest);
            stands = old == now;
        }
        // Returned before the authority is looked at, so a job in progress is reported even when
        // the AI settings cannot be used at present. Nothing has been written at this point.
        if (stands) return CaseReanalysisResult{"already_running", case_id, job_id, std::nullopt};
    }
    // This check must come before the dereference of the frozen authority below.
    if (!authority.available()) return std::unexpected(CaseImportError::of(Kind::analysis_authority_unavailable));
    const FrozenAnalysisAuthority& frozen = *authority.frozen;

    auto pending = first_row(conn,
                             "SELECT COUNT(*) FROM case_workflow_outbox WHERE data_space_id = ? AND case_file_id = ? AND "
                             "event_kind = 'initial_analysis_requested' AND state IN ('pending', 'failed', 'claimed')",
                             ds, case_id);
    // A failed or claimed event counts as well as a pending one, because in all three states the
    // import's request is not finished yet.
    if (!pending) return std::unexpected(persistence("reanalyze_load_initial_event", pending.error().text()));
    const int64_t pending_events = *pending && (**pending)[0] ? std::stoll(*(**pending)[0]) : 0;
    // The ids are computed from the data space, case and inventory revision, so looking up this
    // job id shows whether the first analysis for this revision already exists.
    const CaseImportIds ids = derive_case_import_ids(ds, case_id, scan.revision_id);
    auto derived = first_row(conn, "SELECT state FROM analysis_jobs WHERE id = ? AND data_space_id = ?", ids.job_id, ds);
    if (!derived) return std::unexpected(persistence("reanalyze_load_deterministic_job", derived.error().text()));

    // Reads through a second connection, which cannot see uncommitted rows, so it may only be
    // called after the commit.
    auto load_job = [&](std::string_view label, const std::string& id) -> std::expected<analysis_jobs::AnalysisJob, CaseImportError> {
        auto pooled = database.acquire();
        if (!pooled) return std::unexpected(persistence(label, pooled.error().text()));
        auto job = analysis_jobs::load_analysis_job(pooled->get(), id, ds);
        if (!job) return std::unexpected(persistence(label, job.error().text()));
        return std::move(*job);
    };
    // With a ready provider the job simply stays queued; otherwise scheduling decides the status
    // that is reported. It runs after the commit, so an error from here leaves the job row in
    // place.
    auto schedule = [&](const analysis_jobs::AnalysisJob& job) -> std::expected<std::string, CaseImportError> {
        if (frozen.provider_ready) return std::string("queued");
        return schedule_imported_analysis_job(database.pool(), broker, frozen, job, kReanalysisWorkerId);
    };

    // Both conditions are needed. Without an unfinished event the import asks for nothing more,
    // and with an existing derived job the request is for a further analysis, which gets new
    // random ids below.
    if (pending_events > 0 && !*derived) {
        // The import's own first analysis was never created: create it now.
        QM_TRY(create_initial_analysis_job(conn, ids, ds, case_id, c.title, scan, frozen));
        if (auto done = txn->commit(); !done)
            return std::unexpected(persistence("reanalyze_commit_initial_job", done.error().text()));
        auto job = QM_TRY(load_job("reanalyze_reload_initial_job", ids.job_id));
        const std::string status = QM_TRY(schedule(job));
        return CaseReanalysisResult{status, case_id, ids.job_id, std::nullopt};
    }

    // The order follows the ids: the job carries the task's id, and the coverage items carry the
    // job's. All three are written in one transaction, so a failure before the commit keeps none
    // of them.
    agent_store::NewAgentTask task;
    task.id = core::new_uuid_v4();
    task.data_space_id = ds;
    task.title = "重新分析：" + c.title;
    if (auto t = agent_store::create_agent_task(conn, task); !t)
        return std::unexpected(persistence("reanalyze_create_task", t.error().text()));
    analysis_jobs::NewAnalysisJob job;
    job.id = core::new_uuid_v4();
    job.data_space_id = ds;
    job.agent_task_id = task.id;
    job.owner_kind = "case_file";
    job.owner_id = case_id;
    job.material_root_id = c.root_id;
    // The active-job check compares this generation when the next request arrives.
    job.scan_generation = scan.scan_generation;
    // The same goal that resume_needs_authority_check() looks for, so a re-analysis is subject to
    // that check as well.
    job.goal = "initial_case_analysis";
    job.skill_set_snapshot_id = frozen.skill_set_snapshot_id;
    job.capability_snapshot_id = frozen.capability_snapshot_id;
    job.model = frozen.model;
    if (auto j = analysis_jobs::insert_analysis_job(conn, job); !j)
        return std::unexpected(persistence("reanalyze_enqueue", j.error().text()));
    if (auto cov = insert_deferred_coverage_items(conn, ds, job.id, deferred); !cov)
        return std::unexpected(persistence("reanalyze_coverage", cov.error().text()));
    if (auto done = txn->commit(); !done) return std::unexpected(persistence("reanalyze_commit_job", done.error().text()));
    // Scheduling needs the job as stored, not the values used for the insert, so it is read back.
    auto stored = QM_TRY(load_job("reanalyze_reload_job", job.id));
    const std::string status = QM_TRY(schedule(stored));
    return CaseReanalysisResult{status, case_id, job.id, std::nullopt};
}

// Log form for optional values: a generation of 7 prints as Some(7), a missing one as None.
std::string optional_log(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }
std::string optional_log(const std::optional<int64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

}  // namespace

core::Json case_reanalysis_result_json(const CaseReanalysisResult& r) {
    core::Json j = core::Json::object();
    j["status"] = r.status;
    j["caseFileId"] = r.case_file_id;
    j["analysisJobId"] = r.analysis_job_id;
    // The key is left out when no rescan took place. Inside the summary, missing values appear as
    // null instead.
    if (r.rescan) {
        const auto& s = *r.rescan;
        core::Json summary = core::Json::object();
        summary["status"] = s.status;
        summary["scanCompleteness"] = optional_json(s.scan_completeness);
        summary["scanGeneration"] = optional_json(s.scan_generation);
        summary["addedCount"] = s.added_count;
        summary["missingCount"] = s.missing_count;
        summary["modifiedCount"] = s.modified_count;
        summary["movedCount"] = s.moved_count;
        summary["errorCode"] = optional_json(s.error_code);
        j["rescan"] = std::move(summary);
    }
    return j;
}

// The principal must belong to the data space before anything else is read. The case id is then
// checked as given and not repaired: an empty id, or one with a leading or trailing blank, is
// refused with scope_invalid.
std::expected<CaseReanalysisResult, CaseImportError> reanalyze_case(
    db::V5Database& database, const analysis_jobs::CredentialLookup& broker, std::string_view data_space_id,
    std::string_view principal_id, std::string_view case_file_id, const AnalysisAuthority& authority) {
    const std::string ds(data_space_id), case_id(case_file_id);
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(persistence("verify_scope", conn.error().text()));
        auto n = first_row(conn->get(), "SELECT COUNT(*) FROM execution_principals WHERE id = ? AND data_space_id = ?",
                           std::string(principal_id), ds);
        if (!n) return std::unexpected(persistence("verify_scope", n.error().text()));
        // The count is compared as text, because first_row() returns columns that way.
        if (!*n || (**n)[0] != std::optional<std::string>("1")) return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    }
    if (case_id.empty() || core::trim(case_id, core::is_space_tab_or_newline) != case_id)
        return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    // Held through the commit and the scheduling. A second press waits here, then finds the job
    // queued by the first and gets already_running.
    std::lock_guard lock(reanalysis_lock());
    return decide(database, broker, ds, case_id, authority);
}

// A failed rescan does not end the request. It is recorded in the summary, and the decision is
// then made on the inventory stored so far.
std::expected<CaseReanalysisResult, CaseImportError> reanalyze_case_after_rescan(
    db::V5Database& database, const analysis_jobs::CredentialLookup& broker, std::string_view data_space_id,
    std::string_view principal_id, std::string_view case_file_id, const AnalysisAuthority& authority) {
    ReanalysisRescanSummary summary;
    auto rescanned = material_rescan::rescan_case_material_root(database, data_space_id, case_file_id,
                                                                std::chrono::milliseconds(0));
    if (!rescanned) {
        const std::string_view error = rescanned.error();
        // Keeps the part before the first colon, so "some_code: details" gives "some_code".
        // Without a colon, find() returns npos and the whole text is used.
        const std::string code = core::trim_copy(error.substr(0, error.find(':')), core::is_space_tab_or_newline);
        base::append_diagnostic_log_line("[reanalyze] 点击前补扫失败 reason=" + code);
        summary.status = "failed";
        summary.error_code = code;
    } else {
        summary.status = std::string(material_rescan::rescan_status_text(rescanned->status));
        summary.scan_completeness = rescanned->scan_completeness;
        summary.scan_generation = rescanned->scan_generation;
        summary.added_count = rescanned->added_count;
        summary.missing_count = rescanned->missing_count;
        summary.modified_count = rescanned->modified_count;
        summary.moved_count = rescanned->moved_count;
    }
    base::append_diagnostic_log_line(fmt::format(
        "[reanalyze] 点击前补扫 status={} completeness={} gen={} added={} missing={} modified={} moved={}",
        summary.status, optional_log(summary.scan_completeness), optional_log(summary.scan_generation),
        summary.added_count, summary.missing_count, summary.modified_count, summary.moved_count));
    // Runs after the rescan, so the decision sees a generation that the rescan has just stored.
    auto decided = reanalyze_case(database, broker, data_space_id, principal_id, case_file_id, authority);
    // On an error the summary is not returned; its values are then found only in the log line
    // above.
    if (!decided) return std::unexpected(decided.error());
    decided->rescan = std::move(summary);
    return decided;
}

// Prefixes the error's code, and for an unavailable inventory tries to add how many directories
// could not be read. With three such warnings the result ends in ":3". If the lookup fails or
// finds no warnings, the plain code is returned, so a second failure never hides the first.
std::string reanalysis_error_code(db::V5Database& database, std::string_view ds, std::string_view case_id,
                                  const CaseImportError& error) {
    if (error.kind != Kind::analysis_inventory_unavailable) return "case_reanalysis_" + std::string(error.code());
    const std::string plain = "case_reanalysis_analysis_inventory_unavailable";
    auto conn = database.acquire();
    if (!conn) return plain;
    // Asks for the latest sealed scan, whereas decide() asks for the latest complete one, whose
    // absence may be the very reason for this error.
    auto scan = materials::load_latest_sealed_inventory_scan(conn->get(), ds, case_id);
    if (!scan || !*scan) return plain;
    size_t n = 0;
    for (const auto& w : (*scan)->revision.warning_codes)
        if (w.starts_with("unreadable_directory:")) ++n;
    return n > 0 ? plain + ":" + std::to_string(n) : plain;
}

// The texts name what a Linux user can do: no advice about security software
// quarantining the engine, which has no counterpart here.
std::string analysis_authority_message(std::string_view r) {
    std::string message;
    if (r == "settings_unreadable") message = "读取 AI 设置失败，请重启软件后再试";
    else if (r == "pi_selection_invalid" || r == "catalog_model_unavailable")
        message = "当前选的 AI 模型不可用，请到 设置 → AI 重新选择模型";
    else if (r == "pi_catalog_unavailable" || r == "runtime_provenance_unavailable")
        message = "AI 运行组件没能启动，请重启软件后再试";
    else if (r == "credential_unavailable") message = "读取模型密钥失败，请到 设置 → AI 重新保存密钥";
    else if (r == "custom_model_unselected")
        message = "自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接";
    else if (r == "custom_model_inconsistent")
        message = "自定义接口的模型名在「设置 → AI」和「独立 Agent」里不一致，请到 设置 → AI 重新保存一次";
    else if (r == "pi_runtime_missing") message = std::string(kRuntimeMissingText);
    else message = "无法按当前 AI 设置创建分析任务，请到 设置 → AI 重新保存一次模型设置；仍失败请用顶栏「反馈」发给作者";
    // The reason code is appended in brackets to every text, so an unknown reason that got the
    // general advice can still be identified.
    return message + "（" + std::string(r) + "）";
}

// A missing or empty reason gives general advice plus the fixed code. A known one such as
// credential_unavailable gives its own text followed by two brackets, first the reason and then
// the fixed code.
std::string reanalysis_authority_error(const std::optional<std::string>& reason) {
    const std::string tail = "（case_reanalysis_analysis_authority_unavailable）";
    if (!reason || reason->empty()) return "无法按当前 AI 设置创建分析任务，请到 设置 → AI 检查模型设置" + tail;
    return analysis_authority_message(*reason) + tail;
}

// Only a partial or failed analysis with this goal is compared with the current settings; for
// other goals and states resume_redirect_reason() returns no reason.
bool resume_needs_authority_check(const material_actions::AnalysisJobResumeContext& c) {
    return c.goal == "initial_case_analysis" && (c.state == "partial" || c.state == "failed");
}

// Returns no value when nothing speaks for a redirect, otherwise the first difference found. The
// order matters: if both the model and the catalog revision have changed, the answer is
// model_changed.
std::optional<std::string> resume_redirect_reason(const material_actions::AnalysisJobResumeContext& c,
                                                  const std::optional<CurrentAuthoritySummary>& current) {
    if (!resume_needs_authority_check(c)) return std::nullopt;
    // Without a current authority there is nothing to compare, so only a mismatch already recorded
    // for the job leads to a redirect.
    if (!current) return c.frozen_mismatch_code ? std::optional<std::string>("authority_unavailable") : std::nullopt;
    if (c.provider_id != current->provider_id || c.model_id != current->model_id) return "model_changed";
    if (c.capability_catalog_revision != current->capability_catalog_revision) return "catalog_revision_changed";
    // A different entry hash alone is not enough; it counts only together with a recorded
    // mismatch.
    if (c.frozen_mismatch_code && c.capability_catalog_entry_sha256 != current->capability_catalog_entry_sha256)
        return "catalog_entry_changed";
    return std::nullopt;
}

}  // namespace qm::case_import
