// The projection commands of the case page: project the case's current
// report (reusing a stored projection that fits it), and refill the board of
// a report the host rules could not project.
#include <fmt/format.h>

#include "case/analysis_jobs/job_claim.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "case/case_detail/case_detail.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "projects/overview_projection/overview_projection.h"
#include "projects/overview_projection/sql.h"

namespace qm::overview_projection {

using analysis_worker::VerifiedReportVersion;
using core::Json;
using Fail = std::unexpected<std::string>;
using sql::query;

namespace {

// These two prefixes sort failures by kind. kDatabase marks a connection or statement that failed,
// while kExecution marks a rule that refused or a step that could not finish.
constexpr std::string_view kExecution = "初次分析真实执行失败：";
constexpr std::string_view kDatabase = "初次分析数据库失败：";

// Adds the prefix without checking whether one is there, so an error that already carries one must
// be forwarded with Fail. That is why the errors of current_report, load_view and
// close_refilled_job are passed on as they are.
Fail execution(std::string_view text) { return Fail(std::string(kExecution) + std::string(text)); }
Fail database_failure(const db::DbError& e) { return Fail(std::string(kDatabase) + e.text()); }

// Takes a connection of its own and gives it up on return, so callers should not be holding one
// they still need. A null scope means the case has no active projection to read through. Success
// can still carry a JSON null, which means that nothing is stored.
std::expected<Json, std::string> load_view(db::V5Database& database, std::string_view space, std::string_view case_id,
                                           const case_domain::CaseProjection* scope) {
    auto conn = database.acquire();
    if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
    auto view = case_detail::load_case_elements_projection(conn->get(), space, case_id, scope);
    if (!view) return execution(view.error());
    return *view;
}

// A stored view may stand in for a new projection only when all four identifiers agree. A view
// made from report version 3 does not fit version 4, and the body hash catches a changed text
// under unchanged numbers. The is_object test comes first because load_view can hand over null.
bool fits(const Json& view, const VerifiedReportVersion& r) {
    return view.is_object() && view["reportDocumentId"] == r.workbench_document_id &&
           view["reportDocumentVersion"] == r.workbench_document_version && view["reportVersion"] == r.report_version &&
           view["bodySha256"] == r.declared_body_sha256;
}

// Works on its own copy, so only the answer changes and the stored row stays stale. Rows with a
// status other than "stale" keep it.
Json shown_as_current(Json view) {
    view["status"] = "generated_unconfirmed";
    view["staleWarning"] = nullptr;
    for (auto& row : view["rows"])
        if (row["status"] == "stale") row["status"] = "generated_unconfirmed";
    return view;
}

std::expected<VerifiedReportVersion, std::string> current_report(db::V5Database& database, std::string_view space,
                                                                 std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
    auto report = load_projectable_report(conn->get(), space, case_id);
    if (!report) return execution(report.error());
    return report;
}

}  // namespace

// The function-local static gives the whole process one instance, built on first use. Sharing it
// matters because projection_lock only serialises callers that use the same object.
ProjectionCommandServices& projection_command_services() {
    static ProjectionCommandServices services;
    return services;
}

// Loads the current report, then tries the stored view. A fitting view is returned, after an
// acknowledgement if that is still owed; otherwise the report body is parsed, projected,
// acknowledged and read back. It never starts a refill run: a body without any projectable section
// ends in an error that names the refill command.
std::expected<Json, std::string> project_current_case_overview(db::V5Database& database,
                                                               ProjectionCommandServices& services,
                                                               std::string_view space, std::string_view case_id) {
    // Held to the end of the function, so that two calls cannot both find no fitting view and
    // project the same report twice. The lock is not per case, and refill_case_overview_projection
    // calls in here without holding it.
    std::lock_guard lock(services.projection_lock);
    auto report = current_report(database, space, case_id);
    if (!report) return Fail(report.error());
    const VerifiedReportVersion& r = *report;

    std::optional<case_detail::CaseOverview> scope;
    bool has_active_projection = false;
    {
        // The inner block ends the statement and then the connection before the following steps
        // acquire their own. The later blocks in this file follow the same pattern.
        auto conn = database.acquire();
        if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
        auto count = query(conn->get(),
                           "SELECT COUNT(*) FROM active_case_projections WHERE data_space_id = ? AND case_file_id = ?",
                           space, case_id);
        if (!count) return database_failure(count.error());
        // COUNT(*) yields one row even when nothing matches, so only the error needs checking
        // before the column is read.
        auto row = count->step();
        if (!row) return database_failure(row.error());
        has_active_projection = count->column_int64(0) > 0;
    }
    // Without an active projection there is no scope to resolve, and load_view is then given a
    // null pointer.
    if (has_active_projection) {
        auto resolved = case_detail::resolve_case_overview_scope(database.pool(), space, case_id);
        if (!resolved) return execution(resolved.error());
        scope = std::move(*resolved);
    }
    // Points into the local scope, which is used again for the read after projecting. Resetting or
    // moving scope before that would leave the pointer dangling.
    const case_domain::CaseProjection* projection = scope ? &scope->projection : nullptr;

    auto stored = load_view(database, space, case_id, projection);
    if (!stored) return Fail(stored.error());
    if (fits(*stored, r)) {
        bool acknowledged = false;
        {
        auto conn = database.acquire();
        if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
        // Reads the status from the table because the reason for staleness decides what happens
        // next, and the code takes that reason from the row and not from the view.
        auto stmt = query(conn->get(),
                          "SELECT status, stale_reason FROM case_overview_host_projections WHERE id = ? AND "
                          "data_space_id = ? AND case_file_id = ?",
                          (*stored)["projectionId"].get<std::string>(), space, case_id);
        if (!stmt) return database_failure(stmt.error());
        auto row = stmt->step();
        if (!row) return database_failure(row.error());
        // A projection that is stale only because of its materials is shown as current when the
        // report itself is rated "current"; with another freshness state the stale view goes out
        // unchanged. Both outcomes return before the acknowledgement below.
        if (*row && stmt->column_text(0) == "stale" && stmt->column_optional_text(1) == "report_materials_stale")
            return r.freshness_state == "current" ? shown_as_current(std::move(*stored)) : *stored;
        // Stale for another reason: the view is returned with its warning, and is neither
        // projected again nor acknowledged.
        if ((*stored)["status"] == "stale") return *stored;
        }
        // Projecting and acknowledging are separate steps, so a run can end between them and leave
        // a fitting projection whose report head does not know of it. This branch makes up the
        // missing acknowledgement without projecting again.
        acknowledged = report_head_projected_at_version(database, r);
        if (acknowledged) return *stored;
        if (auto ack = ack_case_overview_projection(database, r); !ack) return execution(ack.error());
        return *stored;
    }

    // The cover is preferred and the records section is the fallback. A cover that exists but
    // fails to parse also falls through to the records section if that heading is present, and its
    // own error is then dropped.
    auto cover = parse_case_elements_cover(r.body);
    if (!cover && !analysis_worker::has_projectable_records_heading(r.body))
        return execution(
            "当前报告没有「一、案件要素」封面，也没有 Markdown「七、可投影记录」，也无法从已落库 JSON 投影读取；请调用 "
            "refill_case_overview_projection_v5 补填看板");
    auto payload = cover ? std::move(cover) : parse_projectable_records_section(r.body);
    if (!payload) return execution(payload.error());
    // The order matters: the head may be marked as projected only after the payload is stored. If
    // projecting fails, the head stays unmarked and a later call can try again.
    if (auto projected = project_report_payload(database, r, *payload); !projected) return execution(projected.error());
    if (auto ack = ack_case_overview_projection(database, r); !ack) return execution(ack.error());
    // Governance runs last and its failure is only logged, because the board is already stored and
    // acknowledged by then and can be shown without it.
    if (auto governed = apply_catalog_governance(database, r, analysis_worker::parse_report_catalog_tables(r.body));
        !governed)
        base::append_diagnostic_log_line("[catalog-governance] 报告材料治理降级跳过：" + governed.error());

    // Reads the result back through the same loader and scope as the stored path, so both paths
    // answer with the same shape.
    auto view = load_view(database, space, case_id, projection);
    if (!view) return Fail(view.error());
    if (view->is_null()) return execution("Projector 完成后没有可读投影视图");
    return *view;
}

// Lists at most five names but gives the full count. Seven names produce "7 份", the first five
// joined by "、", and then " 等 7 份"; five names produce no such tail. An empty list returns just
// the first sentence.
std::string refill_closing_message(const std::vector<std::string>& names) {
    std::string out = "看板已补填，本轮报告与投影均已收口";
    if (names.empty()) return out;
    out += fmt::format("；{} 份材料原件在本轮分析后已变化或不在原位（", names.size());
    for (size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? "、" : "") + names[i];
    if (names.size() > 5) out += fmt::format(" 等 {} 份", names.size());
    out += "），看板按已落库报告投影、未重读这些原件。如需按新材料更新，请点「重新分析」（会先补扫再分析）";
    // The limit counts Unicode scalars and not bytes, so a cut cannot split a Chinese character in
    // a long file name.
    return std::string(core::prefix_scalars(out, 2048));
}

namespace {

// Closes the partial job as succeeded once its board is projected, with the
// closing recorded in its failure log.
std::expected<void, std::string> close_refilled_job(db::V5Database& database, const analysis_jobs::AnalysisJob& job,
                                                    const std::vector<std::string>& names) {
    bool incomplete = false;
    {
        auto conn = database.acquire();
        if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
        // Looks for required source views of the job's inventory that are not completed. One such
        // row is enough to keep the job from being marked as succeeded further down. EXISTS yields
        // a single row holding 0 or 1, so the column can be read once the step has succeeded.
        auto stmt = query(conn->get(),
                          "SELECT EXISTS (SELECT 1 FROM coverage_items WHERE data_space_id = ? AND analysis_job_id = ? "
                          "AND coverage_kind = 'source_view' AND required = 1 AND unit_ref LIKE 'inventory-ref:%' AND "
                          "state != 'completed')",
                          job.data_space_id, job.id);
        if (!stmt) return database_failure(stmt.error());
        auto row = stmt->step();
        if (!row) return database_failure(row.error());
        incomplete = stmt->column_int64(0) != 0;
    }
    // The log row, the job's new state and the agent task's sync belong to one transaction. Each
    // early return below leaves before the commit, so a conflict must not leave behind a log row
    // that claims the job was closed.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return database_failure(txn.error());
    db::Connection& c = txn->conn();
    const std::string now = core::now_rfc3339();
    {
        // Records the revision the job had before closing: a job at revision 7 is logged with 7,
        // and the update below then makes it 8. A job without a phase passes an empty Text. The
        // block ends the statement before the next one runs.
        auto ins = query(c,
                         "INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, phase, "
                         "reason_code, message, provider_id, created_at) VALUES (?, ?, ?, ?, ?, "
                         "'overview_projection_refilled', ?, NULL, ?)",
                         core::new_uuid_v4(), job.data_space_id, job.id, job.revision,
                         job.phase ? Text(std::string(analysis_jobs::to_text(*job.phase))) : Text(),
                         refill_closing_message(names), now);
        if (!ins) return database_failure(ins.error());
        if (auto done = ins->step(); !done) return database_failure(done.error());
    }
    // With source views still open, the refill is logged and committed but the job stays partial.
    // The caller gets success in both cases, since the board itself is filled.
    if (!incomplete) {
        const std::string closing = "补填成功后无法把任务收口为已完成：";
        // A compare-and-set: the row changes only if it still has the revision that was read, is
        // partial, has its publication fence closed and has no active worker. COALESCE keeps a
        // terminal time that was set earlier.
        auto upd = query(c,
                         "UPDATE analysis_jobs SET state = 'succeeded', revision = revision + 1, updated_at = ?, "
                         "terminal_at = COALESCE(terminal_at, ?) WHERE id = ? AND data_space_id = ? AND revision = ? AND "
                         "state = 'partial' AND publication_fence_state = 'closed' AND active_worker_id IS NULL",
                         now, now, job.id, job.data_space_id, job.revision);
        if (!upd) return execution(closing + upd.error().text());
        if (auto done = upd->step(); !done) return execution(closing + done.error().text());
        // No changed row means that one of the conditions no longer held. The message gives both
        // revisions, and they can be equal when the state, the fence or the worker was the cause.
        // An actual value of -1 means the job could not be loaded again.
        if (c.changes() != 1) {
            auto again = analysis_jobs::load_analysis_job(c, job.id, job.data_space_id);
            return execution(closing + fmt::format("AnalysisJob CAS 冲突：expected={}, actual={}", job.revision,
                                                   again ? again->revision : -1));
        }
        // Loads the job again inside the transaction because the job argument still has the old
        // state and revision, and the agent task must be synced with the new ones.
        auto closed = analysis_jobs::load_analysis_job(c, job.id, job.data_space_id);
        if (!closed) return execution(closing + closed.error().text());
        if (auto synced = analysis_jobs::sync_agent_task_with_job(c, *closed); !synced)
            return execution(closing + synced.error().text());
    }
    if (auto done = txn->commit(); !done) return database_failure(done.error());
    return {};
}

}  // namespace

// Stores the board a refill run submitted: load the report, project the payload, acknowledge, then
// apply the catalogue. Errors leave here without a prefix because refill_case_overview_projection
// adds one through execution(). A caller that shows them directly has to do the same.
std::expected<void, std::string> project_submitted_overview_projection(db::V5Database& database,
                                                                       std::string_view space, std::string_view case_id,
                                                                       const RefillOutcome& outcome) {
    // Declared outside the block so that the report outlives the connection it was loaded with;
    // the steps below are given the database and not that connection.
    std::optional<VerifiedReportVersion> fresh;
    {
        auto conn = database.acquire();
        if (!conn) return Fail(conn.error().text());
        auto loaded = load_projectable_report(conn->get(), space, case_id);
        if (!loaded) return Fail(loaded.error());
        fresh = std::move(*loaded);
    }
    if (auto projected = project_report_payload(database, *fresh, outcome.payload); !projected)
        return Fail(projected.error());
    if (auto ack = ack_case_overview_projection(database, *fresh); !ack) return Fail(ack.error());
    // As with projecting from the report body, a governance failure is logged and does not undo
    // the acknowledged board.
    if (auto governed = apply_catalog_governance(database, *fresh, outcome.catalog); !governed)
        base::append_diagnostic_log_line("[catalog-governance] JSON 材料治理降级跳过：" + governed.error());
    return {};
}

// Turns the submitted JSON into typed data. Only the payload is mandatory and can make this fail;
// the two catalogue lists are optional, and their unusable rows are dropped one by one.
std::expected<RefillOutcome, std::string> refill_outcome_of_submission(const Json& submission,
                                                                      std::vector<std::string> degraded_file_names) {
    if (!submission.is_object() || !submission.contains("payload") || !submission["payload"].is_object())
        return Fail(std::string("补填轮提交的看板 JSON 缺少 payload"));
    RefillOutcome out;
    // The payload is turned back into text because read_payload_json works on text; whatever it
    // rejects ends this function with its error.
    out.payload = QM_TRY(read_payload_json(core::to_json_text(submission["payload"])));
    // Treats a missing key and a value of the wrong type alike: a category given as the number 5
    // becomes no category, not an error.
    auto text_of = [](const Json& row, const char* key) -> std::optional<std::string> {
        if (!row.contains(key) || !row[key].is_string()) return std::nullopt;
        return row[key].get<std::string>();
    };
    if (submission.contains("catalog_rows") && submission["catalog_rows"].is_array()) {
        // Set as soon as the array exists, even if it is empty or all of its rows are skipped.
        // This keeps "a table without rows" apart from "no table submitted".
        out.catalog.has_catalog_table = true;
        for (const auto& row : submission["catalog_rows"]) {
            auto file = text_of(row, "file_name");
            if (!file) continue;
            out.catalog.catalog_rows.push_back(
                {*file, text_of(row, "display_name"), text_of(row, "category"), text_of(row, "side")});
        }
    }
    if (submission.contains("exclusion_suggestions") && submission["exclusion_suggestions"].is_array()) {
        out.catalog.has_exclusion_table = true;
        for (const auto& row : submission["exclusion_suggestions"]) {
            auto file = text_of(row, "file_name");
            // The file name is what ties a suggestion to a file, so a row without one is skipped,
            // while a missing reason is accepted.
            if (!file) continue;
            out.catalog.exclusion_rows.push_back({*file, text_of(row, "reason")});
        }
    }
    out.degraded_file_names = std::move(degraded_file_names);
    return out;
}

// Finds the job behind the current report, gets the board stored and acknowledged, closes the job
// and answers with the regular view. It does not hold projection_lock while the refill run works,
// so that other projections are not blocked for its whole length.
std::expected<Json, std::string> refill_case_overview_projection(db::V5Database& database,
                                                                 ProjectionCommandServices& services,
                                                                 std::string_view space, std::string_view case_id) {
    auto report = current_report(database, space, case_id);
    if (!report) return Fail(report.error());
    const VerifiedReportVersion& r = *report;
    analysis_jobs::AnalysisJob job;
    {
        auto conn = database.acquire();
        if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
        auto stmt = query(conn->get(),
                          "SELECT analysis_job_id FROM case_overview_report_versions WHERE id = ? AND data_space_id = ? "
                          "AND case_file_id = ?",
                          r.report_version_id, space, case_id);
        if (!stmt) return database_failure(stmt.error());
        auto row = stmt->step();
        if (!row) return database_failure(row.error());
        // A missing report version row and a version without a job end the same way. The row test
        // has to come first, since a column can only be read from a row.
        if (!*row || stmt->column_is_null(0)) return execution("当前报告没有可补填的分析任务");
        const std::string job_id = stmt->column_text(0);
        // The id was copied into a string of its own before this, because the reset gives up the
        // current row. The connection is then used for the next query.
        stmt->reset();
        auto loaded = analysis_jobs::load_analysis_job(conn->get(), job_id, space);
        if (!loaded) return Fail(std::string(kExecution) + loaded.error().text());
        job = std::move(*loaded);
    }
    // These two tests keep a refill from running for nothing: the job has to be waiting as
    // partial, and the head must not be projected at this version yet.
    if (job.state != analysis_jobs::AnalysisJobState::partial)
        return execution("只有看板待填的部分完成任务才能补填；当前任务已结束或仍在运行");
    if (report_head_projected_at_version(database, r)) return execution("当前报告的看板已经投影，无需再补填");

    std::vector<std::string> degraded;
    {
        std::optional<HostProjectionReceipt> existing;
        {
            auto conn = database.acquire();
            if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
            auto found = load_host_projection_receipt(conn->get(), r);
            if (!found) return execution(found.error());
            existing = std::move(*found);
        }
        // A receipt means that this report's projection was stored earlier and only the
        // acknowledgement is owed. The refill run is skipped, and degraded stays empty, so the
        // closing message has no file list.
        if (existing) {
            if (auto ack = ack_case_overview_projection(database, r); !ack) return execution(ack.error());
        } else {
            if (!services.refill) return execution("补填轮没有成功提交看板 JSON");
            // No time limit of its own: only the job's cancel request or the
            // run's end stops it.
            auto outcome = services.refill(job, r, core::Deadline::max());
            if (!outcome) return execution(outcome.error());
            if (auto projected = project_submitted_overview_projection(database, space, case_id, *outcome); !projected)
                return execution(projected.error());
            degraded = std::move(outcome->degraded_file_names);
        }
    }
    // Checked for both branches by reading the head again, so the job is not closed on the word of
    // the steps above. The version compared is the one loaded at the start of this function.
    if (!report_head_projected_at_version(database, r)) return execution("补填后看板仍未投影，不能收口");
    {
        auto conn = database.acquire();
        if (!conn) return Fail(std::string(kDatabase) + conn.error().text());
        // The refill run was given this job and may have moved it on. Closing compares revisions,
        // so it needs the job as it stands now and not the copy from before the run.
        auto again = analysis_jobs::load_analysis_job(conn->get(), job.id, space);
        if (!again) return Fail(std::string(kExecution) + again.error().text());
        job = std::move(*again);
    }
    // A job that has already succeeded needs no closing and goes straight to the view. A state
    // other than succeeded or partial is refused, although the board is stored by then.
    if (job.state != analysis_jobs::AnalysisJobState::succeeded) {
        if (job.state != analysis_jobs::AnalysisJobState::partial) return execution("补填收口只接受看板待填的部分完成任务");
        if (auto closed = close_refilled_job(database, job, degraded); !closed) return Fail(closed.error());
    }
    auto view = project_current_case_overview(database, services, space, case_id);
    if (!view) return view;
    // The list in the answer comes from this run alone: names in the loaded view are replaced, or
    // removed when this run reported none.
    if (degraded.empty()) view->erase("degradedOriginalFileNames");
    else (*view)["degradedOriginalFileNames"] = degraded;
    return view;
}

namespace {

commands::CommandAnswer answer(std::expected<Json, std::string> result) {
    if (!result) return commands::CommandAnswer::failure(std::move(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

// Removes the key when its list is empty, so that its presence in the answer means there are files
// to name.
Json without_empty_degraded(Json view) {
    if (view.is_object() && view.contains("degradedOriginalFileNames") && view["degradedOriginalFileNames"].empty())
        view.erase("degradedOriginalFileNames");
    return view;
}

}  // namespace

// The handlers share one pattern: fetch the database and the arguments, where QM_TRY ends the
// handler on failure, then resolve the data space and call the domain function. The data space is
// resolved by the host and not taken from the caller's arguments.
void register_overview_projection_commands(commands::CommandTable& table) {
    table.add_async("project_case_overview_report_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto& services = projection_command_services();
        auto view = project_current_case_overview(*database, services, *space, case_id);
        // Only a stale case projection is healed, and the projection is tried again just once, so
        // a case that stays stale ends in an error and not in a loop. The first call has released
        // projection_lock by the time healing runs.
        if (!view && case_domain::is_case_projection_stale(view.error())) {
            if (auto healed = case_detail::heal_case_projection(database->pool(), *space, case_id); !healed)
                return answer(Fail(case_detail::map_case_read_error("project_case_overview", healed.error(), false)));
            view = project_current_case_overview(*database, services, *space, case_id);
        }
        if (!view) return answer(Fail(case_detail::map_case_read_error("project_case_overview", view.error(), false)));
        return answer(without_empty_degraded(std::move(*view)));
    });
    table.add_async("load_case_overview_parties_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        return answer(load_overview_parties(*database, *space, case_id));
    });
    table.add_async("confirm_case_overview_parties_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        // The revision the caller last saw is handed on with the confirmation, so the domain
        // function can compare it with the stored one.
        const auto revision = QM_TRY(call.arg<int64_t>("expectedDomainRevision"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        return answer(confirm_overview_parties(*database, *space, case_id, revision));
    });
    table.add_async("load_enforcement_procedure_offer_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        return answer(load_enforcement_procedure_offer(*database, *space, case_id));
    });
    table.add_async("link_enforcement_procedure_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto revision = QM_TRY(call.arg<int64_t>("expectedDomainRevision"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        return answer(link_enforcement_procedure(*database, *space, case_id, revision));
    });
    table.add_async("refill_case_overview_projection_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto view = refill_case_overview_projection(*database, projection_command_services(), *space, case_id);
        // The log gets a sanitised copy of the error, while the answer carries the original text.
        if (!view)
            base::append_diagnostic_log_line("[case_read] command=refill_case_overview failed: " +
                                             base::sanitize_log_message(view.error()));
        return answer(std::move(view));
    });
}

}  // namespace qm::overview_projection
