/*
 * Reads everything the case page shows and gives it out as a JSON tree or as finished text. One
 * read gathers procedures, the newest analysis job, the domain scope, materials and reports in
 * turn; the tree and the text are then two renderings of that same record and have to stay equal
 * member for member. A process-wide cache holds the last sealed inventories with prewritten item
 * texts, which the ASCII form copies. The answer functions repeat a read once after healing a
 * stale projection and map errors to the command's text.
 */
#include <dirent.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "case/case_detail/report_projection.h"
#include "case/case_reads/case_brief.h"
#include "case/case_reads/lawyer_stance.h"
#include "case/case_domain/gateway.h"
#include "case/global_search/bankruptcy_links.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "case/materials/coverage_summary.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/processing_projection.h"
#include "case/recognition/recognition.h"

namespace qm::case_detail {

using core::Json;
using detail::opt_int;
using detail::opt_text;
using detail::query;

namespace {

using Fail = std::unexpected<std::string>;

// The prefix brings its own punctuation; the database text is appended directly behind it.
Fail fail(std::string_view prefix, const db::DbError& e) { return Fail(std::string(prefix) + e.text()); }

// Runs the statement to its end, handing each row to `each`.
template <class Each>
std::expected<void, db::DbError> for_rows(db::Statement& stmt, Each each) {
    // Rows already handed over stay delivered when a later step fails, so callers return the error
    // and drop what they have collected. The callback has no way to stop the loop early; it can
    // merely ignore the remaining rows.
    while (true) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        each(stmt);
    }
}

// The basic row of the case. Its title, classification and revision stand in where the case has no
// domain projection.
struct CaseRow {
    std::string id, title, classification;
    int64_t revision = 0;
};

// --- procedures ----------------------------------------------------------------

std::expected<Json, std::string> load_case_procedures(db::Connection& c, std::string_view space, std::string_view case_id) {
    auto focus = case_domain::load_latest_case_focus(c, space, case_id);
    if (!focus) return Fail("读取案件 CaseFocus 失败:" + focus.error().text());
    // Without a focus no procedure is marked as current.
    const std::optional<std::string> focus_id =
        *focus ? std::optional<std::string>((*focus)->procedure_id) : std::nullopt;
    // The latest status event decides over the lifecycle state: a procedure is listed when that
    // event says `active`, and one without any event is listed while it is in progress. If
    // `active` at revision 3 is followed by another state at revision 5, the procedure is left out
    // even though its lifecycle still says in progress.
    auto stmt = query(c,
                      "SELECT p.id, r.display_name, p.case_number_raw, p.domain, p.lifecycle_state, p.procedure_type_id "
                      "FROM procedures p JOIN procedure_type_registry r ON r.id = p.procedure_type_id "
                      "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND ("
                      " (SELECT e.state FROM domain_object_status_events e WHERE e.data_space_id = ?1 AND "
                      "  e.case_file_id = ?2 AND e.object_type = 'procedure' AND e.object_id = p.id "
                      "  ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1) = 'active' OR "
                      " (p.lifecycle_state = 'in_progress' AND NOT EXISTS (SELECT 1 FROM domain_object_status_events e "
                      "  WHERE e.data_space_id = ?1 AND e.case_file_id = ?2 AND e.object_type = 'procedure' AND "
                      "  e.object_id = p.id))) ORDER BY p.sequence, p.created_at, p.id",
                      space, case_id);
    if (!stmt) return fail("读取案件程序失败:", stmt.error());
    Json list = Json::array();
    auto done = for_rows(*stmt, [&](db::Statement& s) {
        Json e = Json::object();
        e["id"] = s.column_text(0);
        e["label"] = s.column_text(1);
        e["caseNo"] = opt_text(s, 2);
        e["domain"] = s.column_text(3);
        e["lifecycleState"] = s.column_text(4);
        // The focus may name a procedure that the query has filtered out; then no entry of the
        // list is current.
        e["current"] = focus_id && *focus_id == s.column_text(0);
        e["procedureTypeId"] = s.column_text(5);
        list.push_back(std::move(e));
    });
    if (!done) return fail("读取案件程序失败:", done.error());
    return list;
}

// --- current round -------------------------------------------------------------

constexpr std::string_view kLiveStagesSql =
    "SELECT s.assistant_stage, CASE WHEN s.assistant_stage = 'material_analysis' THEN dl.id END, "
    "(SELECT COUNT(DISTINCT m.source_view_id) FROM material_analysis_staging m JOIN agent_runs mr ON mr.id = m.run_id "
    " AND mr.data_space_id = m.data_space_id AND mr.session_id = m.session_id WHERE m.data_space_id = j.data_space_id "
    " AND m.analysis_job_id = j.id AND mr.state = 'completed'), "
    "(SELECT COUNT(DISTINCT x.source_view_id) FROM analysis_job_stage_sessions x WHERE x.data_space_id = j.data_space_id "
    " AND x.analysis_job_id = j.id AND x.assistant_stage = 'material_analysis' AND x.source_view_id IS NOT NULL) "
    "FROM analysis_jobs j "
    "JOIN analysis_job_stage_sessions s ON s.analysis_job_id = j.id AND s.data_space_id = j.data_space_id "
    "JOIN agent_run_epochs e ON e.session_id = s.session_id AND e.run_epoch = (SELECT MAX(e2.run_epoch) FROM "
    " agent_run_epochs e2 WHERE e2.session_id = s.session_id) "
    "JOIN agent_runs r ON r.id = e.run_id AND r.data_space_id = j.data_space_id AND r.session_id = s.session_id AND "
    " r.capability_snapshot_id = j.capability_snapshot_id AND r.state = 'running' AND "
    " json_extract(r.envelope_json, '$.invocation.kind') = 'material_background' AND "
    " json_extract(r.envelope_json, '$.invocation.material_job_id') = j.id "
    "LEFT JOIN source_views sv ON sv.id = s.source_view_id AND sv.data_space_id = s.data_space_id AND sv.state = 'active' "
    "LEFT JOIN document_links dl ON dl.id = sv.document_link_id AND dl.data_space_id = sv.data_space_id AND "
    " dl.case_file_id = j.owner_id AND dl.unlinked_at IS NULL "
    "WHERE j.data_space_id = ?1 AND j.id = ?2 AND j.owner_kind = 'case_file' AND j.owner_id = ?3 AND j.state = 'running' "
    "AND j.phase = 'analyzing' AND j.publication_fence_state = 'open' AND j.heartbeat_at IS NOT NULL AND "
    "julianday(j.heartbeat_at) > julianday('now', '-10 minutes') AND NOT EXISTS (SELECT 1 FROM "
    "analysis_job_cancel_requests c WHERE c.analysis_job_id = j.id AND c.data_space_id = j.data_space_id) "
    "ORDER BY s.assistant_stage, dl.id, s.session_id";

// Gives a row only while both the job and its run are running, the job is analyzing with an open
// fence and the run's session is registered as a reporter session of the same case. Activity left
// behind by a finished run is therefore not shown as live.
constexpr std::string_view kActivitySql =
    "SELECT a.event_sequence, a.kind, a.status, a.summary_code, a.tool_id, a.turn, a.document_link_id, "
    "a.read_material_count, a.total_material_count, a.activity_started_at, a.last_heartbeat_at, a.reasoning_chars, "
    "a.output_chars FROM case_overview_runtime_activity a JOIN analysis_jobs j ON j.id = a.analysis_job_id AND "
    "j.data_space_id = a.data_space_id AND j.owner_id = a.case_file_id JOIN agent_runs r ON r.id = a.run_id AND "
    "r.data_space_id = a.data_space_id AND r.capability_snapshot_id = j.capability_snapshot_id AND r.state = 'running' "
    "JOIN case_overview_reporter_sessions rs ON rs.session_id = r.session_id AND rs.data_space_id = a.data_space_id AND "
    "rs.analysis_job_id = a.analysis_job_id AND rs.case_file_id = a.case_file_id WHERE a.data_space_id = ?1 AND "
    "a.analysis_job_id = ?2 AND a.case_file_id = ?3 AND j.state = 'running' AND j.phase = 'analyzing' AND "
    "j.publication_fence_state = 'open' LIMIT 1";

// Whole seconds, cut and not rounded: 10:00:00 to 10:02:05.9 gives 125. Text that does not parse,
// or an end that is not later than the start, gives no value, so no zero or negative duration
// comes out.
std::optional<int64_t> elapsed_seconds_between(const std::string& start, const std::string& end) {
    auto a = core::parse_rfc3339(start);
    auto b = core::parse_rfc3339(end);
    if (!a || !b || !(*a < *b)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

std::expected<Json, std::string> load_current_activity(db::Connection& c, std::string_view space, const std::string& job,
                                                       std::string_view case_id) {
    auto stmt = query(c, kActivitySql, space, job, case_id);
    if (!stmt) return fail("读取案件总览实时活动失败:", stmt.error());
    auto row = stmt->step();
    if (!row) return fail("读取案件总览实时活动失败:", row.error());
    // No live activity is answered as null and not as an error.
    if (!*row) return Json(nullptr);
    // `a` is the statement itself, standing on its row. Every column has to be copied out before
    // the reset below.
    const auto& a = *stmt;
    Json out = Json::object();
    out["sequence"] = a.column_int64(0);
    out["kind"] = a.column_text(1);
    out["status"] = a.column_text(2);
    out["summaryCode"] = a.column_text(3);
    out["toolId"] = opt_text(a, 4);
    out["turn"] = opt_int(a, 5);
    out["documentLinkId"] = opt_text(a, 6);
    out["readMaterialCount"] = opt_int(a, 7);
    out["totalMaterialCount"] = opt_int(a, 8);
    out["activityStartedAt"] = opt_text(a, 9);
    out["lastHeartbeatAt"] = opt_text(a, 10);
    out["reasoningChars"] = opt_int(a, 11);
    out["outputChars"] = opt_int(a, 12);
    // Ends the first read before the steps are queried; reading through `a` is no longer possible
    // from here on.
    stmt->reset();
    Json steps = Json::array();
    {
        auto st = query(c,
                        "SELECT sequence, occurred_at, kind, status, summary_code, tool_id, turn, document_link_id FROM "
                        "case_overview_runtime_activity_steps WHERE data_space_id = ? AND analysis_job_id = ? AND "
                        "case_file_id = ? ORDER BY sequence",
                        space, job, case_id);
        if (!st) return fail("读取案件总览实时步骤失败:", st.error());
        auto done = for_rows(*st, [&](db::Statement& r) {
            steps.push_back(Json{{"sequence", r.column_int64(0)}, {"occurredAt", r.column_text(1)},
                                 {"kind", r.column_text(2)}, {"status", r.column_text(3)},
                                 {"summaryCode", r.column_text(4)}, {"toolId", opt_text(r, 5)},
                                 {"turn", opt_int(r, 6)}, {"documentLinkId", opt_text(r, 7)}});
        });
        if (!done) return fail("读取案件总览实时步骤失败:", done.error());
    }
    out["steps"] = std::move(steps);
    Json duration = nullptr;
    {
        // Looks at the newest successful initial analysis of the whole data space, not of this
        // case, so a case in its first analysis can still be given a comparison. The span runs
        // from the job's creation to its end and so includes any waiting.
        auto st = query(c,
                        "SELECT created_at, terminal_at FROM analysis_jobs WHERE data_space_id = ? AND goal = "
                        "'initial_case_analysis' AND state = 'succeeded' AND terminal_at IS NOT NULL ORDER BY "
                        "terminal_at DESC, id DESC LIMIT 1",
                        space);
        if (!st) return fail("读取最近一次成功案件分析耗时失败:", st.error());
        auto r = st->step();
        if (!r) return fail("读取最近一次成功案件分析耗时失败:", r.error());
        if (*r)
            if (auto secs = elapsed_seconds_between(st->column_text(0), st->column_text(1))) duration = *secs;
    }
    out["lastSucceededDurationSeconds"] = std::move(duration);
    return out;
}

}  // namespace

// Derives the round label, and for close reading the active materials, from the live sessions of
// one job. Whenever the rows do not give one consistent picture, both values are null and no guess
// is made.
std::pair<Json, Json> current_round_and_reading(const std::vector<LiveStageRow>& rows) {
    const std::pair<Json, Json> none{nullptr, nullptr};
    std::set<std::string> stages;
    for (const auto& r : rows) stages.insert(r.assistant_stage);
    // No rows at all, or sessions of two stages at once, give no round.
    if (stages.size() != 1) return none;
    const std::string& stage = *stages.begin();
    // These two stages are expected to have one session each; a second live row makes the picture
    // ambiguous and falls through to nothing.
    if (stage == "material_map" && rows.size() == 1) return {Json("清点"), nullptr};
    if (stage == "case_steward" && rows.size() == 1) return {Json("汇总"), nullptr};
    // Up to four reading sessions at the same time are accepted; five or more give nothing.
    if (stage != "material_analysis" || rows.size() >= 5) return none;
    const int64_t completed = rows.front().completed_materials, total = rows.front().total_materials;
    // Guards the progress shown to the user: a total of zero, or 9 completed of 8, is dropped as a
    // whole.
    if (total <= 0 || completed < 0 || completed > total) return none;
    Json links = Json::array();
    std::set<std::string> seen;
    for (const auto& r : rows) {
        // The counts belong to the job, so every row has to repeat the same ones. Two rows with
        // links `a` and `b`, both at 3 of 8, give 精读 with both links; a row without a link, or
        // with other counts, discards the entire result.
        if (r.completed_materials != completed || r.total_materials != total || !r.document_link_id) return none;
        const std::string& id = *r.document_link_id;
        // An empty or padded link, or one that appears twice, also discards everything, since two
        // sessions on one material would miscount the active ones.
        if (id.empty() || core::trim_unicode_whitespace(id) != id || !seen.insert(id).second) return none;
        links.push_back(id);
    }
    return {Json("精读"), Json{{"activeDocumentLinkIds", std::move(links)},
                               {"completedMaterials", completed},
                               {"totalMaterials", total}}};
}

namespace {

// --- analysis summary ----------------------------------------------------------------

bool active_job_state(std::string_view s) {
    // The states in which a job can still be stopped and in which a dispatch blocker matters. The
    // queue position in latest_job_sql lists the same four, so a new state has to be considered in
    // both places.
    return s == "awaiting_provider" || s == "running" || s == "queued" || s == "paused";
}

// Reads four neighbouring columns in fixed order: reason, message, time, phase. The first three
// are required, and one null among them makes the whole failure null; the phase may be missing.
// Callers start at column 0 for the blocker and at 18 for the job's last failure.
Json failure_json(const db::Statement& s, int first) {
    if (s.column_is_null(first) || s.column_is_null(first + 1) || s.column_is_null(first + 2)) return nullptr;
    Json f = Json::object();
    f["reasonCode"] = s.column_text(first);
    f["message"] = s.column_text(first + 1);
    f["occurredAt"] = s.column_text(first + 2);
    f["phase"] = opt_text(s, first + 3);
    return f;
}

// A subquery on the alias `j` of the enclosing statement, so it works only inside a query that
// names the job that way. It is null for a job that was not resumed or retried. Times are compared
// through julianday and not as text.
constexpr std::string_view kAttemptStart =
    "(SELECT o.requested_at FROM analysis_job_control_operations o WHERE o.data_space_id = j.data_space_id AND "
    "o.analysis_job_id = j.id AND o.action IN ('resume', 'retry_failures') AND o.state IN ('claimed', 'applied') "
    "ORDER BY julianday(o.requested_at) DESC, o.id DESC LIMIT 1)";

// Builds the statement that gives one row for the newest job of a case. load_case_analysis reads
// the columns by index, so inserting one in the middle shifts all that follow, including the
// failure at 18 to 21.
std::string latest_job_sql() {
    const std::string attempt(kAttemptStart);
    // Chooses the failure to show. A succeeded job shows none; a failed or partial one shows its
    // newest; in other states only failures since the last resume or retry count, so a job resumed
    // at 10:00 does not show one from 09:50. The note of a pending projection disappears once this
    // job's report is the currently projected one.
    const std::string failure_filter =
        "FROM analysis_job_failures f WHERE f.data_space_id = j.data_space_id AND f.analysis_job_id = j.id AND "
        "j.state != 'succeeded' AND (j.state IN ('failed', 'partial') OR " + attempt + " IS NULL OR "
        "julianday(f.created_at) >= julianday(" + attempt + ")) AND f.reason_code != 'overview_projection_refilled' AND "
        "NOT (f.reason_code = 'overview_projection_pending' AND (j.state = 'succeeded' OR EXISTS (SELECT 1 FROM "
        "case_overview_report_heads h JOIN case_overview_report_versions v ON v.id = h.projected_report_version_id AND "
        "v.data_space_id = h.data_space_id AND v.case_file_id = h.case_file_id WHERE h.data_space_id = j.data_space_id "
        "AND h.case_file_id = j.owner_id AND h.projection_state = 'current' AND v.analysis_job_id = j.id))) "
        "ORDER BY f.created_at DESC, f.id DESC LIMIT 1";
    // The filter is repeated for each column. Its ordering ends with the id, so the four
    // subqueries settle on the same failure even when two share a timestamp.
    auto failure_col = [&](std::string_view col) { return fmt::format("(SELECT f.{} {})", col, failure_filter); };
    // Counts required coverage items only. The extra condition is appended as it stands and has to
    // bring its own leading " AND".
    auto units = [](std::string_view cond) {
        return fmt::format("(SELECT COUNT(*) FROM coverage_items ci WHERE ci.data_space_id = j.data_space_id AND "
                           "ci.analysis_job_id = j.id AND ci.required = 1{})",
                           cond);
    };
    // Newest means last updated, with the id deciding a tie. The queue position counts the active
    // jobs of the data space created earlier, whoever owns them, so a queued job with none before
    // it gets 0; for a job in another state the position is null.
    return fmt::format(
        "WITH ranked AS (SELECT j.*, ROW_NUMBER() OVER (PARTITION BY j.owner_id ORDER BY j.updated_at DESC, j.id DESC) "
        "AS rank FROM analysis_jobs j WHERE j.data_space_id = ?1 AND j.owner_kind = 'case_file') "
        "SELECT j.owner_id, j.id, j.state, j.phase, j.created_at, {attempt}, j.terminal_at, t.revision, j.revision, "
        "{completed}, {total}, {completed_sv}, {processed_sv}, {total_sv}, {failed_sv}, "
        "EXISTS (SELECT 1 FROM analysis_job_cancel_requests c WHERE c.analysis_job_id = j.id AND c.data_space_id = "
        "j.data_space_id), j.publication_fence_state, "
        "CASE WHEN j.state = 'queued' THEN (SELECT COUNT(*) FROM analysis_jobs q WHERE q.data_space_id = j.data_space_id "
        "AND q.state IN ('queued', 'awaiting_provider', 'running', 'paused') AND (q.created_at < j.created_at OR "
        "(q.created_at = j.created_at AND q.id < j.id))) END, {f_reason}, {f_message}, {f_at}, {f_phase} "
        "FROM ranked j JOIN agent_tasks t ON t.id = j.agent_task_id AND t.data_space_id = j.data_space_id "
        "WHERE j.rank = 1 AND j.owner_id = ?2",
        fmt::arg("attempt", attempt), fmt::arg("completed", units(" AND ci.state = 'completed'")),
        fmt::arg("total", units("")),
        fmt::arg("completed_sv", units(" AND ci.coverage_kind = 'source_view' AND ci.state = 'completed'")),
        fmt::arg("processed_sv", units(" AND ci.coverage_kind = 'source_view' AND ci.state IN ('completed', 'partial')")),
        fmt::arg("total_sv", units(" AND ci.coverage_kind = 'source_view'")),
        fmt::arg("failed_sv", units(" AND ci.coverage_kind = 'source_view' AND ci.state = 'failed'")),
        fmt::arg("f_reason", failure_col("reason_code")),
        fmt::arg("f_message", failure_col("message")), fmt::arg("f_at", failure_col("created_at")),
        fmt::arg("f_phase", failure_col("phase")));
}

// `id` and `state` are empty when the case has no job; later steps test the empty id to skip
// everything that needs one.
struct JobSummary {
    Json summary;  // null without a job
    std::string id, state;
};

// Puts together the state of the newest analysis job: counters, allowed actions, last failure and
// live progress. The case detail uses all of it, and the case list drops the live part afterwards.
std::expected<JobSummary, std::string> load_case_analysis(db::Connection& c, std::string_view space, std::string_view case_id) {
    Json blocker = nullptr;
    {
        // Looks across the data space and not only at this case. A recovery failure counts while
        // it belongs to the current revision of a running job; one recorded for an earlier
        // revision is ignored.
        auto stmt = query(c,
                          "SELECT f.reason_code, f.message, f.created_at, f.phase FROM analysis_job_failures f JOIN "
                          "analysis_jobs b ON b.id = f.analysis_job_id AND b.data_space_id = f.data_space_id WHERE "
                          "b.data_space_id = ? AND b.state = 'running' AND f.reason_code = 'orphan_recovery_blocked' AND "
                          "f.job_revision = b.revision ORDER BY f.created_at DESC, f.id DESC LIMIT 1",
                          space);
        if (!stmt) return fail("读取材料分析调度阻塞状态失败:", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("读取材料分析调度阻塞状态失败:", row.error());
        if (*row) blocker = failure_json(*stmt, 0);
    }
    // The ranking covers every case of the data space; only this case's row is kept.
    auto stmt = query(c, latest_job_sql(), space, case_id);
    if (!stmt) return fail("读取案件材料分析状态失败:", stmt.error());
    auto row = stmt->step();
    if (!row) return fail("读取案件材料分析状态失败:", row.error());
    if (!*row) return JobSummary{nullptr, {}, {}};
    // The statement stays on its row to the end of the method, because the job id is read from it
    // again below. The queries in between use statements of their own, and this one must not be
    // reset before the return.
    const db::Statement& s = *stmt;
    const std::string state = s.column_text(2);
    // A null fence becomes an empty text that equals neither `open` nor `closed`, so no batch
    // action is offered.
    const std::string fence = s.column_is_null(16) ? "" : s.column_text(16);
    const bool cancel = s.column_int64(15) != 0;
    Json out = Json::object();
    out["id"] = s.column_text(1);
    out["state"] = state;
    out["phase"] = opt_text(s, 3);
    out["createdAt"] = s.column_text(4);
    out["attemptStartedAt"] = opt_text(s, 5);
    out["terminalAt"] = opt_text(s, 6);
    out["taskRevision"] = s.column_int64(7);
    out["jobRevision"] = s.column_int64(8);
    out["completedUnits"] = s.column_int64(9);
    out["totalUnits"] = s.column_int64(10);
    out["completedSourceFiles"] = s.column_int64(11);
    out["processedSourceFiles"] = s.column_int64(12);
    out["totalSourceFiles"] = s.column_int64(13);
    // Materials whose recognition failed in this job: a finished job with
    // some of them is not simply done.
    out["failedSourceFiles"] = s.column_int64(14);
    // A cancel request matters only while the job is active: running gives `available`, running
    // with a request `requested`, and a finished job `unavailable` even if a request is still
    // stored.
    out["stopState"] = active_job_state(state) ? (cancel ? "requested" : "available") : "unavailable";
    Json actions = Json::array();
    // A failed or partial job may be retried with its fence open or closed, a paused one only with
    // it open.
    if (((state == "failed" || state == "partial") && (fence == "open" || fence == "closed")) ||
        (state == "paused" && fence == "open"))
        actions.push_back("retry_failures");
    // Excluding failures needs an open fence throughout. A partial job with a closed fence thus
    // offers the retry alone, and a running job with an open fence the exclusion alone.
    if ((state == "paused" || state == "failed" || state == "awaiting_provider" || state == "running" ||
         state == "partial") &&
        fence == "open")
        actions.push_back("exclude_failures");
    out["failureBatchActions"] = std::move(actions);
    out["queuePosition"] = opt_int(s, 17);
    out["lastFailure"] = failure_json(s, 18);
    out["dispatchBlocker"] = active_job_state(state) ? blocker : Json(nullptr);
    // The live members start as null, so they are present in the summary whatever the queries
    // below find.
    out["currentRound"] = nullptr;
    out["currentReading"] = nullptr;
    out["currentActivity"] = nullptr;
    {
        // The query gives rows only for a running, analyzing job with an open fence, no cancel
        // request and a heartbeat younger than ten minutes. A stalled or stopping job therefore
        // ends up without a round, though its state still says running.
        auto live = query(c, kLiveStagesSql, space, s.column_text(1), case_id);
        if (!live) return fail("读取案件当前分析活动失败:", live.error());
        std::vector<LiveStageRow> rows;
        auto done = for_rows(*live, [&](db::Statement& l) {
            rows.push_back({l.column_text(0), l.column_optional_text(1), l.column_int64(2), l.column_int64(3)});
        });
        if (!done) return fail("读取案件当前分析活动失败:", done.error());
        auto [round, reading] = current_round_and_reading(rows);
        out["currentRound"] = std::move(round);
        out["currentReading"] = std::move(reading);
        auto activity = load_current_activity(c, space, s.column_text(1), case_id);
        if (!activity) return std::unexpected(activity.error());
        out["currentActivity"] = std::move(*activity);
    }
    // The file being prepared right now, while the job observes its materials.
    out["currentSourcePreparation"] = nullptr;
    // A null phase does not equal the text and so skips the block. Even in this phase there may be
    // nothing in preparation at the moment, and the member then stays null.
    if (s.column_optional_text(3) == std::optional<std::string>("observing")) {
        if (auto live = recognition::read_live_source_preparation(s.column_text(1))) {
            Json prep = Json::object();
            prep["fileName"] = live->file_name;
            prep["backendLabel"] = live->backend_label;
            prep["phase"] = std::string(recognition::material_progress_phase_name(live->phase));
            prep["startedAt"] = core::format_rfc3339(live->started_at);
            prep["phaseStartedAt"] = core::format_rfc3339(live->phase_started_at);
            prep["additionalCount"] = live->additional_count;
            out["currentSourcePreparation"] = std::move(prep);
        }
    }
    return JobSummary{std::move(out), s.column_text(1), state};
}

// --- materials ----------------------------------------------------------------

std::string_view access_text(materials::AccessState s) {
    // There is no default label, so a compiler can warn when a new enumerator has no text. The
    // return behind the switch covers a value outside the enumeration.
    switch (s) {
        case materials::AccessState::accessible: return "accessible";
        case materials::AccessState::missing: return "missing";
        case materials::AccessState::permission_denied: return "permission_denied";
        case materials::AccessState::read_failed: return "read_failed";
        case materials::AccessState::unstable: return "unstable";
    }
    return "read_failed";
}

std::string_view handling_text(materials::HandlingState s) {
    switch (s) {
        case materials::HandlingState::processable: return "processable";
        case materials::HandlingState::rule_excluded: return "rule_excluded";
        case materials::HandlingState::unsupported: return "unsupported";
        case materials::HandlingState::observation_failed: return "observation_failed";
    }
    return "observation_failed";
}

// The text is not in each case the enumerator's own name: `legacy_bootstrap` is given out as
// `legacy_unknown`.
std::string_view completeness_text(materials::InventoryCompleteness c) {
    switch (c) {
        case materials::InventoryCompleteness::complete: return "complete";
        case materials::InventoryCompleteness::partial: return "partial";
        case materials::InventoryCompleteness::failed: return "failed";
        case materials::InventoryCompleteness::legacy_bootstrap: return "legacy_unknown";
    }
    return "failed";
}

// One row of kMaterialRowsSql. It owns its texts, because the lookup maps and the item views point
// into them. The optional members keep a database null apart from an empty text.
struct MaterialRow {
    std::string source_ref, relative_path, document_link_id, document_id, source_sha256, source_view_id;
    int64_t source_view_revision = 0;
    std::optional<std::string> quality_state;
    bool has_derived_text = false;
    std::optional<std::string> display_name, summary, material_type, importance, category, evidence_attitude,
        submission_stage;
    std::optional<std::string> party_sides_csv;
    int64_t metadata_revision = 0;
    bool has_visual_annotation = false, has_ocr_provenance = false, vision_transcribed = false;
    std::optional<std::string> processing_state;
    // What was read of a file too large to read whole.
    std::optional<std::string> read_note;
};

// Gives one row per source binding and active source view, the highest revision first within a
// source reference. The processing state takes the worst coverage item: one completed and one
// failed make `failed`. Coverage of older revisions counts as long as the revisions since then
// came from visual edits: if revision 3 is such an edit of 2, a result for 2 still holds, while an
// ordinary new revision cuts it off.
constexpr std::string_view kMaterialRowsSql =
    "SELECT b.source_ref, b.relative_path, dl.id, dl.document_id, d.source_sha256, sv.id, sv.revision, "
    "sv.quality_state, sv.markdown_ref IS NOT NULL, m.display_name, "
    // Both from the newest catalog entry of the source view (joined below).
    "ce.controlled_summary, ce.material_type, "
    "m.importance, (SELECT group_concat(ps.party_side, ',') FROM case_material_party_sides ps WHERE "
    " ps.data_space_id = dl.data_space_id AND ps.document_link_id = dl.id), "
    "m.category, m.evidence_attitude, m.submission_stage, COALESCE(m.revision, 0), "
    "EXISTS (SELECT 1 FROM source_view_edit_origins o WHERE o.source_view_id = sv.id AND o.data_space_id = "
    " sv.data_space_id AND o.edit_kind = 'ai_visual'), "
    "EXISTS (SELECT 1 FROM source_view_provenance p WHERE p.source_view_id = sv.id AND p.data_space_id = "
    " sv.data_space_id AND p.ocr_artifact_id IS NOT NULL), "
    "EXISTS (SELECT 1 FROM source_view_provenance p JOIN ocr_artifacts a ON a.id = p.ocr_artifact_id AND "
    " a.data_space_id = p.data_space_id WHERE p.source_view_id = sv.id AND p.data_space_id = sv.data_space_id AND "
    " a.engine_id = ?1), "
    // The job's coverage items of the source view, and of each older
    // revision of its link that only visual edits separate from it, each
    // found by its source view: never the job's whole coverage per row.
    "(SELECT CASE WHEN MAX(m.state = 'failed') THEN 'failed' WHEN MAX(m.state = 'partial') THEN 'partial' "
    " WHEN MAX(m.state = 'completed') THEN 'completed' END FROM ("
    "  SELECT ci.state FROM coverage_items ci WHERE ci.data_space_id = sv.data_space_id AND ci.analysis_job_id = ?2 "
    "  AND ci.source_view_id = sv.id "
    "  UNION ALL SELECT ci.state FROM source_views old CROSS JOIN coverage_items ci ON ci.data_space_id = "
    "  old.data_space_id AND ci.analysis_job_id = ?2 AND ci.source_view_id = old.id WHERE old.data_space_id = "
    "  sv.data_space_id AND old.document_link_id = sv.document_link_id AND old.revision < sv.revision AND NOT EXISTS "
    "  (SELECT 1 FROM source_views mid WHERE mid.data_space_id = sv.data_space_id AND mid.document_link_id = "
    "  sv.document_link_id AND mid.revision > old.revision AND mid.revision <= sv.revision AND mid.state IN "
    "  ('active', 'retired') AND NOT EXISTS (SELECT 1 FROM source_view_edit_origins eo WHERE eo.source_view_id = "
    "  mid.id AND eo.data_space_id = mid.data_space_id AND eo.edit_kind = 'ai_visual'))) m), "
    // Only a view read in part can carry a note of what was read.
    "CASE WHEN sv.quality_state = 'partial' THEN (SELECT json_extract(p.structure_json, '$.read_note') FROM "
    " source_view_provenance p WHERE p.source_view_id = sv.id AND p.data_space_id = sv.data_space_id AND "
    " json_valid(p.structure_json)) END "
    "FROM source_view_source_bindings b "
    "JOIN source_views sv ON sv.id = b.source_view_id AND sv.data_space_id = b.data_space_id AND sv.state = 'active' "
    "JOIN document_links dl ON dl.id = sv.document_link_id AND dl.data_space_id = sv.data_space_id AND "
    " dl.unlinked_at IS NULL AND dl.case_file_id = ?5 "
    "JOIN documents d ON d.id = dl.document_id AND d.data_space_id = dl.data_space_id "
    // The newest catalog entry of the source view, picked by its row id so
    // that the pick sorts no texts: the case's catalogs first, then each
    // one's entry of the source view by its key, never every catalog's
    // entries per row.
    "LEFT JOIN case_overview_material_catalog_entries ce ON ce.rowid = (SELECT e.rowid FROM "
    " case_overview_material_catalogs k CROSS JOIN case_overview_material_catalog_entries e ON e.catalog_id = k.id AND "
    " e.data_space_id = k.data_space_id AND e.source_view_id = sv.id WHERE k.data_space_id = sv.data_space_id AND "
    " k.case_file_id = dl.case_file_id AND e.case_file_id = dl.case_file_id AND e.source_view_revision = sv.revision "
    " AND e.processing_status IN ('ready', 'partial') ORDER BY k.created_at DESC, k.catalog_revision DESC LIMIT 1) "
    "LEFT JOIN case_material_metadata m ON m.data_space_id = dl.data_space_id AND m.document_link_id = dl.id AND "
    " m.case_file_id = dl.case_file_id "
    "WHERE b.data_space_id = ?3 AND b.material_root_id = ?4 ORDER BY b.source_ref, sv.revision DESC, sv.id DESC";

// Calls `each` with every comma-separated piece of `text`, empty pieces included.
template <class Each>
void for_csv_pieces(std::string_view text, Each each) {
    // "a,,b" gives `a`, an empty piece and `b`; an empty text gives one empty piece. Callers that
    // want no piece at all for a missing value have to check beforehand.
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        each(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// The length test makes sure that there are five characters to cut off, so the subtraction cannot
// go below zero. Case does not matter: `Scan.DOCX` passes, provided that the text came from
// recognition.
bool is_image_only_docx(std::string_view name, bool has_ocr_provenance) {
    if (!has_ocr_provenance || name.size() <= 4) return false;
    std::string lower(name.substr(name.size() - 5));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return lower == ".docx";
}

// Names the first fault that keeps a readable, processable material from a proper identity, or
// nothing. The order of the tests decides which fault is named: a missing identity hides a bad
// path.
std::optional<std::string_view> material_path_fault(const materials::InventoryItem& item) {
    if (item.handling_state != materials::HandlingState::processable ||
        item.access_state != materials::AccessState::accessible)
        return std::nullopt;
    const std::string& path = item.display_relative_path;
    if (!item.file_identity || item.file_identity->empty()) return "missing_identity";
    if (path.starts_with('/')) return "leading_slash";
    if (core::trim_unicode_whitespace(item.display_file_name).empty()) return "blank_name";
    // These three bytes are U+FFFD, the replacement character, which shows that the original name
    // could not be decoded.
    if (path.find("\xEF\xBF\xBD") != std::string::npos) return "non_utf8";
    // Walks through the path segment by segment, the last one included. `a/../b` gives
    // `dot_dot_segment`, while `a//b`, `a/` and an empty path give `empty_or_dot_segment`.
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        const std::string_view seg = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == "..") return "dot_dot_segment";
        if (seg.empty() || seg == ".") return "empty_or_dot_segment";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

// The derived states of one listed material: what both writers of the item
// share.
struct MaterialItemView {
    // Reference, pointer and views all point into the item and its row, so a view must not outlive
    // either of them.
    const materials::InventoryItem& item;
    const MaterialRow* row;
    std::string_view processing, quality;
    std::optional<std::string_view> fault;
};

// Works with or without a row; without one a readable, processable item is `pending` with quality
// `unavailable`. Both the tree and the text take their states from here, so they cannot differ in
// them.
MaterialItemView view_material_item(const materials::InventoryItem& item, const MaterialRow* row) {
    const bool accessible = item.access_state == materials::AccessState::accessible;
    std::string_view processing;
    switch (item.handling_state) {
        case materials::HandlingState::rule_excluded: processing = "excluded"; break;
        case materials::HandlingState::unsupported:
            // Audio waiting for transcription is the one unsupported case shown as pending; all
            // others are failed.
            processing = item.reason_code && *item.reason_code == "audio_transcription_pending" ? "pending" : "failed";
            break;
        case materials::HandlingState::observation_failed: processing = "failed"; break;
        case materials::HandlingState::processable:
            // The row's state comes from the coverage of the current job. A material that cannot
            // be read is failed whatever an earlier result says, and one without a coverage result
            // is pending.
            processing = !accessible ? "failed" : (row && row->processing_state ? std::string_view(*row->processing_state) : "pending");
            break;
    }
    // Only these two quality states are passed on; any other stored value is shown as
    // `unavailable`.
    std::string_view quality = "unavailable";
    if (row && row->quality_state && (*row->quality_state == "partial" || *row->quality_state == "verified"))
        quality = *row->quality_state;
    return {item, row, processing, quality, item.identity_incomplete ? material_path_fault(item) : std::nullopt};
}

// Processable and readable, but not yet analysed at its current content.
bool is_unfinished_material(const MaterialItemView& v) {
    // `partial` and `failed` count as unfinished here, too. Excluded, unsupported and unreadable
    // items do not count, so they do not hold back the coverage snapshot through this test.
    return v.item.handling_state == materials::HandlingState::processable &&
           v.item.access_state == materials::AccessState::accessible && (!v.row || v.processing != "completed");
}

// Needs a row, which the callers check first. The key holds the content hash and the source view's
// revision, so it changes when either does. The parts are joined without escaping, which suits
// comparing the key as a whole.
void append_content_key(std::string& out, const MaterialItemView& v) {
    fmt::format_to(std::back_inserter(out), "{}:{}:{}:{}:{}:{}", v.item.id, v.row->document_link_id, v.row->document_id,
                   v.row->source_sha256, v.row->source_view_id, v.row->source_view_revision);
}

Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The tree form of one item. The text writers below put the same members in the same order, so a
// member added or moved here has to be added or moved there as well.
Json material_item(const MaterialItemView& v) {
    const auto& item = v.item;
    const MaterialRow* row = v.row;
    Json j = Json::object();
    j["inventoryRef"] = item.id;
    j["documentLinkId"] = row ? Json(row->document_link_id) : Json(nullptr);
    j["relativePath"] = item.display_relative_path;
    j["fileName"] = item.display_file_name;
    j["accessState"] = access_text(item.access_state);
    j["observationState"] = handling_text(item.handling_state);
    j["observationReasonCode"] = opt_json(item.reason_code);
    j["legacyDeferred"] = item.identity_incomplete;
    j["legacyDeferredReason"] = v.fault ? Json(*v.fault) : Json(nullptr);
    j["qualityState"] = v.quality;
    j["processingState"] = v.processing;
    Json key = nullptr;
    if (row) {
        std::string text;
        append_content_key(text, v);
        key = std::move(text);
    }
    j["contentKey"] = std::move(key);
    j["hasDerivedText"] = row && row->has_derived_text;
    j["displayName"] = row ? opt_json(row->display_name) : Json(nullptr);
    j["summary"] = row ? opt_json(row->summary) : Json(nullptr);
    j["materialType"] = row ? opt_json(row->material_type) : Json(nullptr);
    j["importance"] = row ? opt_json(row->importance) : Json(nullptr);
    Json sides = Json::array();
    // The check for a missing value matters: an empty text would give one empty side, whereas a
    // material without sides has to give an empty list.
    if (row && row->party_sides_csv) for_csv_pieces(*row->party_sides_csv, [&](std::string_view side) { sides.push_back(side); });
    j["partySides"] = std::move(sides);
    j["category"] = row ? opt_json(row->category) : Json(nullptr);
    j["evidenceAttitude"] = row ? opt_json(row->evidence_attitude) : Json(nullptr);
    j["submissionStage"] = row ? opt_json(row->submission_stage) : Json(nullptr);
    j["metadataRevision"] = row ? row->metadata_revision : 0;
    j["hasVisualAnnotation"] = row && row->has_visual_annotation;
    j["imageOnlyDocx"] = row && is_image_only_docx(item.display_file_name, row->has_ocr_provenance);
    j["visionTranscribed"] = row && row->vision_transcribed;
    j["readNote"] = row ? opt_json(row->read_note) : Json(nullptr);
    return j;
}

// --- the answer's text ----------------------------------------------------------
//
// A case may list ten thousand materials; the command writes the record
// straight into one buffer instead of building it as a JSON tree first. The
// text comes in two forms: the one `core::to_json_text` writes for the tree
// (the tests hold the two equal), and the one the command sends, the same
// text in ASCII (see json_text_in_ascii), written in the same single pass.

enum class TextForm { utf8, ascii };

void append_unit_escape(std::string& out, uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(buf, sizeof buf);
}

// Invalid UTF-8 becomes U+FFFD, as core::append_json_string has it.
void append_scalar_escape(std::string& out, std::string_view text, size_t& i) {
    const core::Utf8Step step = core::decode_utf8_at(text, i);
    const uint32_t scalar = step.valid ? static_cast<uint32_t>(step.scalar) : 0xFFFD;
    // Beyond 16 bits JSON needs a surrogate pair. U+1F600 leaves 0xF600 after the subtraction; its
    // upper bits give 0xD83D and its lower ten bits 0xDE00.
    if (scalar >= 0x10000) {
        const uint32_t v = scalar - 0x10000;
        append_unit_escape(out, 0xD800 + (v >> 10));
        append_unit_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_unit_escape(out, scalar);
    }
    // Moves on by at least one byte, since a step of length zero would keep the caller's loop in
    // place for good.
    i += step.length == 0 ? 1 : step.length;
}

bool plain_json_char(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// A JSON string as core::append_json_string writes it, but with every
// character beyond ASCII as a \u escape.
void append_json_string_ascii(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        // Takes the longest run that needs no escape and copies it in one append, so mostly plain
        // text costs little.
        size_t run = i;
        while (run < text.size() && plain_json_char(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        // The helper moves `i` itself, hence the `continue` past the increment at the end of the
        // loop.
        if (c >= 0x80) {
            append_scalar_escape(out, text, i);
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: append_unit_escape(out, c); break;
        }
        ++i;
    }
    out.push_back('"');
}

// The two forms give the same bytes for plain text and part ways only when something has to be
// escaped or lies beyond ASCII.
void put_text(std::string& out, std::string_view text, TextForm form) {
    // Plain printable ASCII needs no escapes and no UTF-8 check.
    if (!std::all_of(text.begin(), text.end(), [](char ch) { return plain_json_char(static_cast<unsigned char>(ch)); })) {
        if (form == TextForm::ascii) append_json_string_ascii(out, text);
        else core::append_json_string(out, text);
        return;
    }
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

void put_opt_text(std::string& out, const std::optional<std::string>& text, TextForm form) {
    if (text) put_text(out, *text, form);
    else out.append("null");
}

void put_bool(std::string& out, bool value) { out.append(value ? std::string_view("true") : std::string_view("false")); }

void put_int(std::string& out, int64_t value) {
    // The longest value, the smallest 64-bit integer, takes 20 characters, so the buffer is large
    // enough and the conversion's error result needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void put_json(std::string& out, const Json& value, TextForm form) {
    // The tree is first written as UTF-8 text and then escaped in a second pass. That is meant for
    // the smaller members; the long list of items goes through the writers below.
    if (form == TextForm::ascii) out.append(json_text_in_ascii(core::to_json_text(value)));
    else out.append(core::to_json_text(value));
}

// An item's members in three runs: its reference; its inventory's own
// members (path … legacy deferral), which the inventory alone decides; and
// the rest, from its quality on, which its material row decides. Between
// the first two comes the row's document link.
void put_item_ref(std::string& out, const materials::InventoryItem& item, TextForm form) {
    // Opens the object that put_item_rest closes. Reference, link, own members and rest make valid
    // JSON only in this order, as each later run begins with a comma.
    out.append("{\"inventoryRef\":");
    put_text(out, item.id, form);
}

void put_item_link(std::string& out, const MaterialRow* row, TextForm form) {
    out.append(",\"documentLinkId\":");
    if (row) put_text(out, row->document_link_id, form);
    else out.append("null");
}

void put_item_own(std::string& out, const MaterialItemView& v, TextForm form) {
    // Nothing in this run may depend on the view's row: the text is kept with the inventory and
    // reused after a row has been matched. The fault qualifies because it is derived from the item
    // alone.
    const auto& item = v.item;
    out.append(",\"relativePath\":");
    put_text(out, item.display_relative_path, form);
    out.append(",\"fileName\":");
    put_text(out, item.display_file_name, form);
    out.append(",\"accessState\":");
    put_text(out, access_text(item.access_state), form);
    out.append(",\"observationState\":");
    put_text(out, handling_text(item.handling_state), form);
    out.append(",\"observationReasonCode\":");
    put_opt_text(out, item.reason_code, form);
    out.append(",\"legacyDeferred\":");
    put_bool(out, item.identity_incomplete);
    out.append(",\"legacyDeferredReason\":");
    if (v.fault) put_text(out, *v.fault, form);
    else out.append("null");
}

// `scratch` is reused from item to item for the content key.
void put_item_rest(std::string& out, const MaterialItemView& v, std::string& scratch, TextForm form) {
    const MaterialRow* row = v.row;
    out.append(",\"qualityState\":");
    put_text(out, v.quality, form);
    out.append(",\"processingState\":");
    put_text(out, v.processing, form);
    out.append(",\"contentKey\":");
    if (row) {
        // Clearing keeps the buffer's capacity, so after the first items the key is built without
        // new allocations.
        scratch.clear();
        append_content_key(scratch, v);
        put_text(out, scratch, form);
    } else {
        out.append("null");
    }
    // With this named constant both branches of the conditionals below are lvalues of the same
    // type, so the row's texts are passed by reference and not copied.
    static const std::optional<std::string> none;
    out.append(",\"hasDerivedText\":");
    put_bool(out, row && row->has_derived_text);
    out.append(",\"displayName\":");
    put_opt_text(out, row ? row->display_name : none, form);
    out.append(",\"summary\":");
    put_opt_text(out, row ? row->summary : none, form);
    out.append(",\"materialType\":");
    put_opt_text(out, row ? row->material_type : none, form);
    out.append(",\"importance\":");
    put_opt_text(out, row ? row->importance : none, form);
    out.append(",\"partySides\":[");
    // Follows the tree form: a missing value gives an empty list, while empty pieces inside a
    // present value are written as empty texts.
    if (row && row->party_sides_csv) {
        bool first = true;
        for_csv_pieces(*row->party_sides_csv, [&](std::string_view side) {
            if (!first) out.push_back(',');
            first = false;
            put_text(out, side, form);
        });
    }
    out.append("],\"category\":");
    put_opt_text(out, row ? row->category : none, form);
    out.append(",\"evidenceAttitude\":");
    put_opt_text(out, row ? row->evidence_attitude : none, form);
    out.append(",\"submissionStage\":");
    put_opt_text(out, row ? row->submission_stage : none, form);
    out.append(",\"metadataRevision\":");
    put_int(out, row ? row->metadata_revision : 0);
    out.append(",\"hasVisualAnnotation\":");
    put_bool(out, row && row->has_visual_annotation);
    out.append(",\"imageOnlyDocx\":");
    put_bool(out, row && is_image_only_docx(v.item.display_file_name, row->has_ocr_provenance));
    out.append(",\"visionTranscribed\":");
    put_bool(out, row && row->vision_transcribed);
    out.append(",\"readNote\":");
    put_opt_text(out, row ? row->read_note : none, form);
    out.push_back('}');
}

// --- the sealed inventory --------------------------------------------------------
//
// A sealed inventory revision never changes. The page reads the detail again
// on every analysis event, so the revisions read last are kept, each under
// its scan row, instead of loading and checking every item of the revision
// on each read. With each revision goes the text the command sends for each
// of its items as long as no material row matches it (until it is analysed),
// and where the inventory's own members stand in it, for when one does.

struct KeptItemText {
    // Offsets into the shared buffer, since pointers would become invalid when it grows. Between
    // `ref_end` and `own_begin` lies the null link, and from `own_end` to `end` the rest as
    // written for an item without a row.
    size_t begin = 0, ref_end = 0, own_begin = 0, own_end = 0, end = 0;
};

// `spans[i]` belongs to item `i` of the loaded revision, and the writers rely on that index. Once
// built, the object is shared as const between readers and not changed again.
struct KeptInventory {
    std::shared_ptr<const materials::LoadedInventory> loaded;
    std::string texts;  // ASCII
    std::vector<KeptItemText> spans;  // one per item, in inventory order
};

KeptInventory keep_with_item_texts(std::shared_ptr<const materials::LoadedInventory> loaded) {
    KeptInventory kept{std::move(loaded), {}, {}};
    const auto& items = kept.loaded->revision.items;
    // An estimate for the reservation only; if it falls short, the buffer grows. The names count
    // twice because escapes lengthen them: a Chinese character takes three bytes in UTF-8 and six
    // as an escape.
    size_t bytes = 0;
    for (const auto& item : items)
        bytes += 560 + item.id.size() + 2 * (item.display_relative_path.size() + item.display_file_name.size());
    kept.texts.reserve(bytes);
    kept.spans.reserve(items.size());
    std::string scratch;
    for (const auto& item : items) {
        // Written as if no row matched, so the kept text says `pending` for a processable item. It
        // may be used whole only as long as that is still the case.
        const MaterialItemView v = view_material_item(item, nullptr);
        std::string& out = kept.texts;
        KeptItemText span;
        span.begin = out.size();
        put_item_ref(out, item, TextForm::ascii);
        span.ref_end = out.size();
        put_item_link(out, nullptr, TextForm::ascii);
        span.own_begin = out.size();
        put_item_own(out, v, TextForm::ascii);
        span.own_end = out.size();
        put_item_rest(out, v, scratch, TextForm::ascii);
        span.end = out.size();
        kept.spans.push_back(span);
    }
    return kept;
}

// Shared by all readers of the process and guarded by its mutex. Entries are handed out as shared
// pointers to const, so a reader can finish with a revision that has meanwhile been dropped.
class SealedInventoryCache {
public:
    std::shared_ptr<const KeptInventory> find(const materials::InventoryRevision& head) {
        std::lock_guard lock(mutex_);
        // A hit does not move the entry to the front, so entries leave in the order in which they
        // were kept and not by their last use.
        for (const auto& e : entries_)
            if (materials::same_sealed_scan(e->loaded->revision, head)) return e;
        return nullptr;
    }
    void keep(std::shared_ptr<const KeptInventory> kept) {
        std::lock_guard lock(mutex_);
        // Two readers may load the same revision at the same time. Dropping the earlier copy keeps
        // it from taking up two of the few places.
        std::erase_if(entries_, [&](const auto& e) {
            return e->loaded->revision.revision_id == kept->loaded->revision.revision_id;
        });
        entries_.insert(entries_.begin(), std::move(kept));
        // At most one entry is added per call, so removing one is enough: three kept and one new
        // make four, and the oldest goes.
        if (entries_.size() > kKept) entries_.pop_back();
    }

private:
    static constexpr size_t kKept = 3;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const KeptInventory>> entries_;  // newest first
};

SealedInventoryCache& sealed_inventory_cache() {
    // Allocated once and deliberately not freed, so no destructor runs at exit while another
    // thread may still be reading.
    static auto* cache = new SealedInventoryCache();
    return *cache;
}

// The case's newest sealed inventory with its items, or null without one.
std::expected<std::shared_ptr<const KeptInventory>, std::string> load_sealed_inventory(db::Connection& c,
                                                                                       std::string_view space,
                                                                                       std::string_view case_id) {
    // The summary without items is read first, and it is enough to recognise a revision that is
    // already kept. The full load with all its items happens on a miss only.
    auto head = materials::load_latest_sealed_inventory_scan_summary(c, space, case_id);
    if (!head) return Fail("读取案件材料库存失败:" + head.error().text());
    if (!*head) return nullptr;
    if (auto kept = sealed_inventory_cache().find(**head)) return kept;
    // Asks for the newest inventory once more and may get a later one than `head`. The cache
    // compares with the revision actually loaded, so that does no harm.
    auto full = materials::load_latest_sealed_inventory_shared(c, space, case_id);
    if (!full) return Fail("读取案件材料库存失败:" + full.error().text());
    if (!*full) return nullptr;
    auto kept = std::make_shared<const KeptInventory>(keep_with_item_texts(std::move(*full)));
    sealed_inventory_cache().keep(kept);
    return kept;
}

// --- the materials block ------------------------------------------------------------

Json empty_coverage() {
    // What a case without a material root or without a job shows: zero counts and a `preliminary`
    // snapshot. A loaded coverage overwrites the members one by one.
    return Json{{"snapshotState", "preliminary"}, {"failed", 0}, {"skipped", 0}, {"excluded", 0},
                {"notApplicable", 0}, {"failures", Json::array()}, {"omissions", Json::array()}};
}

// Clamps a count that does not fit into a signed integer, which would otherwise turn negative.
int64_t saturate(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

// The materials block as read: every member but the items as JSON, the
// items as the inventory and the material rows they were matched with.
struct MaterialsBlock {
    bool root_confirmed = false;
    Json inventory = nullptr;
    std::shared_ptr<const KeptInventory> kept;
    // The indexes in `matches` refer to this order, so rows must not be added, removed or sorted
    // once the matching is done. Indexes stay valid when the block is moved.
    std::vector<MaterialRow> rows;
    std::vector<std::ptrdiff_t> matches;  // per inventory item: its row's index, or -1
    Json exclusions = Json::array();
    Json coverage = empty_coverage();
    Json analysis = nullptr;
    Json last_round = nullptr;
    uint64_t item_count = 0;
    std::string snapshot_state = "preliminary";

    // Calls `each` with the index and view of every item.
    template <class Each>
    void for_each_item(Each each) const {
        // `kept` is empty without a confirmed root or a sealed inventory; the item list is then
        // empty, too.
        if (!kept) return;
        const auto& items = kept->loaded->revision.items;
        for (size_t i = 0; i < items.size(); ++i)
            each(i, view_material_item(items[i], matches[i] < 0 ? nullptr : &rows[static_cast<size_t>(matches[i])]));
    }
};

// The tree form of the block, whose members and order put_materials repeats in text. It goes
// without the kept item texts and builds each item anew.
Json materials_json(const MaterialsBlock& block) {
    Json items = Json::array();
    block.for_each_item([&](size_t, const MaterialItemView& v) { items.push_back(material_item(v)); });
    Json out = Json::object();
    out["materialRootConfirmed"] = block.root_confirmed;
    out["inventory"] = block.inventory;
    out["items"] = std::move(items);
    out["exclusions"] = block.exclusions;
    out["coverage"] = block.coverage;
    out["analysis"] = block.analysis;
    out["lastIncrementalRound"] = block.last_round;
    return out;
}

// Writes the block straight into the buffer, with the items between the members held as JSON.
void put_materials(std::string& out, const MaterialsBlock& block, TextForm form) {
    out.append("{\"materialRootConfirmed\":");
    put_bool(out, block.root_confirmed);
    out.append(",\"inventory\":");
    put_json(out, block.inventory, form);
    out.append(",\"items\":[");
    std::string scratch;
    bool first = true;
    block.for_each_item([&](size_t i, const MaterialItemView& v) {
        if (!first) out.push_back(',');
        first = false;
        // The kept texts are ASCII, so the UTF-8 form has to write each run itself. For an item
        // without a row the kept text is copied whole and the callback returns; with a row only
        // the link and the rest are written anew.
        if (form == TextForm::ascii) {
            // The kept text of the item, or its inventory's runs of it.
            const std::string& texts = block.kept->texts;
            const KeptItemText& span = block.kept->spans[i];
            if (!v.row) {
                out.append(texts, span.begin, span.end - span.begin);
                return;
            }
            out.append(texts, span.begin, span.ref_end - span.begin);
            put_item_link(out, v.row, form);
            out.append(texts, span.own_begin, span.own_end - span.own_begin);
        } else {
            put_item_ref(out, v.item, form);
            put_item_link(out, v.row, form);
            put_item_own(out, v, form);
        }
        put_item_rest(out, v, scratch, form);
    });
    out.append("],\"exclusions\":");
    put_json(out, block.exclusions, form);
    out.append(",\"coverage\":");
    put_json(out, block.coverage, form);
    out.append(",\"analysis\":");
    put_json(out, block.analysis, form);
    out.append(",\"lastIncrementalRound\":");
    put_json(out, block.last_round, form);
    out.push_back('}');
}

// What the items of a block take as text, about: for the buffer's reservation.
size_t materials_text_estimate(const MaterialsBlock& block) {
    size_t bytes = 4096;
    if (block.kept) bytes += block.kept->texts.size() + block.rows.size() * 640;
    return bytes;
}

// The newest failure text the job recorded for each failed material, by its
// path: the recognition stage writes "<path>：<failure>". One read, whatever
// the number of failures.
std::expected<std::unordered_map<std::string, std::string>, std::string> failure_messages(
    db::Connection& c, std::string_view space, std::string_view job_id,
    const std::vector<materials::CoverageFailure>& failures) {
    std::unordered_map<std::string, std::string> out;
    if (failures.empty()) return out;
    // Views into the paths of `failures`, which belongs to the caller and outlives this set.
    std::unordered_set<std::string_view> paths;
    for (const auto& f : failures) paths.insert(f.workspace_relative_path);
    auto stmt = query(c,
                      "SELECT message FROM analysis_job_failures WHERE data_space_id = ? AND analysis_job_id = ? "
                      "ORDER BY created_at DESC, id DESC",
                      space, job_id);
    if (!stmt) return fail("读取材料失败原因失败:", stmt.error());
    constexpr std::string_view kSeparator = "：";
    auto done = for_rows(*stmt, [&](db::Statement& s) {
        // The row loop cannot be stopped from here, so once each path has its message the
        // remaining rows are skipped.
        if (out.size() == paths.size()) return;
        const std::string message = s.column_text(0);
        const std::string_view text(message);
        // A path may itself contain the separator, so each occurrence is tried until the text
        // before it is a known path. For `a：b.pdf：超时` the first try is `a` and the second,
        // matching one `a：b.pdf`.
        for (auto at = text.find(kSeparator); at != std::string_view::npos; at = text.find(kSeparator, at + 1)) {
            auto it = paths.find(text.substr(0, at));
            if (it == paths.end()) continue;
            // Rows come newest first, and an existing entry is not replaced, so the newest message
            // of a path wins.
            out.try_emplace(std::string(*it), message.substr(at + kSeparator.size()));
            break;
        }
    });
    if (!done) return fail("读取材料失败原因失败:", done.error());
    return out;
}

// Why a folder the last scan could not read stays unread, as it stands now:
// "permission_denied", "missing", "read_failed", or "readable" once it can
// be read (the next scan takes it in).
std::string_view folder_read_state(const std::filesystem::path& folder) {
    // Opening the folder is the test itself; nothing is read from it.
    DIR* dir = ::opendir(folder.c_str());
    if (dir) {
        ::closedir(dir);
        return "readable";
    }
    // `errno` is looked at directly after the failed call, before anything else can overwrite it.
    // Errors that say nothing about the folder, such as too many open files, end as `read_failed`.
    switch (errno) {
        case EACCES:
        case EPERM: return "permission_denied";
        case ENOENT:
        case ENOTDIR: return "missing";
        default: return "read_failed";
    }
}

}  // namespace

// Picks the folders out of the scan's warning codes and checks each one again at the time of
// reading. `unreadable_directory:证据/旧` gives the relative path `证据/旧` with its present state;
// codes of another kind are passed over.
Json unreadable_folders(const std::vector<std::string>& warning_codes, const std::string& root_path) {
    constexpr std::string_view kPrefix = "unreadable_directory:";
    Json out = Json::array();
    for (const auto& code : warning_codes) {
        if (!code.starts_with(kPrefix)) continue;
        const std::string relative = code.substr(kPrefix.size());
        // Without a root path, or with an empty folder name, there is no folder to check, and the
        // state is `read_failed` without a look at the disk.
        const std::string_view state = root_path.empty() || relative.empty()
                                           ? std::string_view("read_failed")
                                           : folder_read_state(std::filesystem::path(root_path) / relative);
        out.push_back(Json{{"relativePath", relative}, {"reason", state}});
    }
    return out;
}

namespace {

// Reads the inventory, the analysed rows, exclusions and coverage, and matches each inventory item
// with its row. The job summary has to be loaded before, as its id selects the coverage and its
// state the snapshot.
std::expected<MaterialsBlock, std::string> load_case_materials(db::Connection& c, std::string_view space,
                                                              std::string_view case_id, const JobSummary& job) {
    auto inventory = load_sealed_inventory(c, space, case_id);
    if (!inventory) return Fail(std::move(inventory.error()));
    std::optional<std::string> root_id;
    std::string root_path;
    {
        auto stmt = query(c,
                          "SELECT id, coalesce(canonical_path_native, canonical_path) FROM material_roots WHERE "
                          "data_space_id = ? AND owner_kind = 'case' AND owner_id = ?",
                          space, case_id);
        if (!stmt) return fail("读取案件材料根失败:", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("读取案件材料根失败:", row.error());
        if (*row) {
            root_id = stmt->column_text(0);
            root_path = stmt->column_text(1);
        }
    }
    MaterialsBlock out;
    out.analysis = job.summary;
    // Without a material root the answer is the default block with the analysis alone; a sealed
    // inventory that may exist is not shown.
    if (!root_id) return out;
    out.root_confirmed = true;
    // The rows below are selected by this root. An inventory of another root would be matched
    // against foreign materials, so the read is refused.
    if (*inventory && (*inventory)->loaded->revision.material_root_id != *root_id)
        return Fail(std::string("读取案件材料库存失败:当前库存版本不属于活动材料根"));

    std::vector<MaterialRow>& rows = out.rows;
    {
        // Without a job null is bound, which equals nothing in SQL. The rows then come without a
        // processing state, and the materials show as pending.
        const std::optional<std::string> job_id = job.id.empty() ? std::nullopt : std::optional<std::string>(job.id);
        auto stmt = query(c, kMaterialRowsSql, std::string("ai_vision_transcription"), job_id, space, *root_id, case_id);
        if (!stmt) return fail("读取案件材料处理投影失败:", stmt.error());
        auto done = for_rows(*stmt, [&](db::Statement& s) {
            // The indexes follow the select list of kMaterialRowsSql; a column inserted there
            // shifts all those after it.
            MaterialRow r;
            r.source_ref = s.column_text(0);
            r.relative_path = s.column_text(1);
            r.document_link_id = s.column_text(2);
            r.document_id = s.column_text(3);
            r.source_sha256 = s.column_text(4);
            r.source_view_id = s.column_text(5);
            r.source_view_revision = s.column_int64(6);
            r.quality_state = s.column_optional_text(7);
            r.has_derived_text = s.column_int64(8) != 0;
            r.display_name = s.column_optional_text(9);
            r.summary = s.column_optional_text(10);
            r.material_type = s.column_optional_text(11);
            r.importance = s.column_optional_text(12);
            r.party_sides_csv = s.column_optional_text(13);
            r.category = s.column_optional_text(14);
            r.evidence_attitude = s.column_optional_text(15);
            r.submission_stage = s.column_optional_text(16);
            r.metadata_revision = s.column_int64(17);
            r.has_visual_annotation = s.column_int64(18) != 0;
            r.has_ocr_provenance = s.column_int64(19) != 0;
            r.vision_transcribed = s.column_int64(20) != 0;
            r.processing_state = s.column_optional_text(21);
            r.read_note = s.column_optional_text(22);
            rows.push_back(std::move(r));
        });
        if (!done) return fail("读取案件材料处理投影失败:", done.error());
    }
    // The first row of a key is its newest source-view revision.
    std::unordered_map<std::string_view, std::ptrdiff_t> by_ref, by_path;
    // The keys are views into the texts of `rows`, so the vector must not grow or be reordered
    // while the maps are in use.
    by_ref.reserve(rows.size());
    by_path.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        by_ref.emplace(rows[i].source_ref, static_cast<std::ptrdiff_t>(i));
        by_path.emplace(rows[i].relative_path, static_cast<std::ptrdiff_t>(i));
    }
    bool complete_items = true;
    if (*inventory) {
        const auto& items = (*inventory)->loaded->revision.items;
        out.matches.reserve(items.size());
        for (const auto& item : items) {
            std::ptrdiff_t match = -1;
            // Only a readable, processable item with a known hash can have a row. The others keep
            // -1, and their state comes from the inventory alone.
            if (item.access_state == materials::AccessState::accessible &&
                item.handling_state == materials::HandlingState::processable && item.source_sha256) {
                // The source reference is tried first and the path second, both times with the
                // same content hash. A file that has been edited finds its old row but not its old
                // hash, so it shows as pending. Only the newest row of a key is looked at; older
                // ones are not searched for the hash.
                if (item.source_ref) {
                    auto it = by_ref.find(*item.source_ref);
                    if (it != by_ref.end() && rows[static_cast<size_t>(it->second)].source_sha256 == *item.source_sha256)
                        match = it->second;
                }
                if (match < 0) {
                    auto it = by_path.find(item.display_relative_path);
                    if (it != by_path.end() && rows[static_cast<size_t>(it->second)].source_sha256 == *item.source_sha256)
                        match = it->second;
                }
            }
            out.matches.push_back(match);
            // A single readable item that is not completed is enough to keep a succeeded job from
            // being shown as `complete` below.
            if (is_unfinished_material(view_material_item(item, match < 0 ? nullptr : &rows[static_cast<size_t>(match)])))
                complete_items = false;
        }
        out.item_count = items.size();
    }
    Json& exclusions = out.exclusions;
    {
        // The pre-link ones too: a material that failed before it was linked
        // is excluded by its source.
        auto stmt = query(c, materials::material_root_exclusions_sql(), space, *root_id);
        if (!stmt) return fail("读取材料排除列表失败:", stmt.error());
        auto done = for_rows(*stmt, [&](db::Statement& s) {
            Json e = Json::object();
            e["id"] = s.column_text(0);
            e["materialRootId"] = s.column_text(1);
            e["targetKind"] = s.column_text(2);
            e["documentLinkId"] = opt_text(s, 3);
            e["relativePath"] = opt_text(s, 4);
            // Null is kept apart from false, so an exclusion without this property does not look
            // like one that leaves subfolders in.
            e["recursive"] = s.column_is_null(5) ? Json(nullptr) : Json(s.column_int64(5) != 0);
            e["source"] = s.column_text(6);
            e["state"] = s.column_text(7);
            e["reasonCode"] = s.column_text(8);
            e["revision"] = s.column_int64(9);
            e["createdAt"] = s.column_text(10);
            e["updatedAt"] = s.column_text(11);
            exclusions.push_back(std::move(e));
        });
        if (!done) return fail("读取材料排除列表失败:", done.error());
    }
    Json& coverage = out.coverage;
    // Without a job the coverage stays at the empty default.
    if (!job.id.empty()) {
        auto summary = materials::load_analysis_coverage(c, space, job.id);
        if (!summary) return Fail("读取案件 Coverage 失败:" + summary.error().text());
        coverage["failed"] = saturate(summary->failed_count);
        coverage["skipped"] = saturate(summary->skipped_count);
        coverage["excluded"] = saturate(summary->excluded_count);
        coverage["notApplicable"] = saturate(summary->not_applicable_count);
        auto messages = failure_messages(c, space, job.id, summary->failures);
        if (!messages) return Fail(std::move(messages.error()));
        for (const auto& f : summary->failures) {
            // The failure's own reason beside its code, when its recorded text
            // says more than the code does.
            Json reason = nullptr;
            if (auto m = messages->find(f.workspace_relative_path); m != messages->end()) {
                // Cuts the file name off the path: `证据/合同.pdf` gives `合同.pdf`, and a path without
                // a slash is taken whole.
                const auto slash = f.workspace_relative_path.rfind('/');
                const std::string_view name = std::string_view(f.workspace_relative_path)
                                                  .substr(slash == std::string::npos ? 0 : slash + 1);
                if (std::string text = recognition::material_failure_reason(m->second, name); !text.empty())
                    reason = std::move(text);
            }
            coverage["failures"].push_back(Json{{"unitRef", f.unit_ref},
                                                {"analysisDimension", materials::coverage_kind_text(f.kind)},
                                                {"relativePath", f.workspace_relative_path},
                                                {"reasonCode", f.reason_code},
                                                {"reasonText", std::move(reason)}});
        }
        for (const auto& u : summary->units) {
            const auto state = materials::coverage_state_text(u.state);
            if (state != "skipped" && state != "excluded" && state != "not_applicable") continue;
            // An omission without a path could not be shown to the user, so the whole read fails
            // and the entry is not dropped silently.
            if (!u.workspace_relative_path)
                return Fail(std::string("coverage_omission_missing_relative_path: 跳过项缺少相对路径"));
            coverage["omissions"].push_back(Json{{"unitRef", u.unit_ref},
                                                 {"analysisDimension", materials::coverage_kind_text(u.kind)},
                                                 {"relativePath", *u.workspace_relative_path},
                                                 {"state", state},
                                                 {"required", u.required},
                                                 {"reasonCode", u.reason ? *u.reason : std::string(state)}});
        }
        // The round before this one failed these materials. A new round seeds
        // every file as waiting, so a page opened while it runs reads here what
        // a file failed with until the round records its own outcome for it.
        auto earlier = query(c,
                             "SELECT id FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND "
                             "owner_id = ?2 AND id != ?3 AND julianday(created_at) <= julianday((SELECT created_at FROM "
                             "analysis_jobs WHERE id = ?3 AND data_space_id = ?1)) ORDER BY julianday(created_at) DESC, "
                             "id DESC LIMIT 1",
                             space, case_id, job.id);
        if (!earlier) return fail("读取案件上一轮分析失败:", earlier.error());
        auto earlier_row = earlier->step();
        if (!earlier_row) return fail("读取案件上一轮分析失败:", earlier_row.error());
        // Present only when that round failed something.
        if (*earlier_row) {
            // The job of this case created last at or before the present one, in whatever state it
            // ended.
            const std::string earlier_id = earlier->column_text(0);
            auto before = materials::load_analysis_coverage(c, space, earlier_id);
            if (!before) return Fail("读取案件上一轮 Coverage 失败:" + before.error().text());
            for (const auto& f : before->failures)
                coverage["earlierFailures"].push_back(
                    Json{{"relativePath", f.workspace_relative_path}, {"reasonCode", f.reason_code}});
        }
        // A job that is still going on stays `preliminary`; succeeded gives `complete`, subject to
        // the checks below; partial, failed and cancelled give `partial`.
        std::string snapshot = "preliminary";
        if (job.state == "succeeded") snapshot = "complete";
        else if (job.state == "partial" || job.state == "failed" || job.state == "cancelled") snapshot = "partial";
        // A succeeded job vouches only for what it was given. The snapshot stays `complete` when
        // the inventory exists and its scan was complete, no item has an incomplete identity, no
        // folder was unreadable and each readable item is completed. One item of twenty still
        // pending makes it `partial`.
        if (snapshot == "complete") {
            bool deferred = false;
            if (*inventory)
                for (const auto& item : (*inventory)->loaded->revision.items) deferred = deferred || item.identity_incomplete;
            // A folder the scan could not read was left out of the analysis.
            bool unread_folder = false;
            if (*inventory)
                for (const auto& w : (*inventory)->loaded->revision.warning_codes)
                    unread_folder = unread_folder || w.starts_with("unreadable_directory:");
            // The test for an inventory comes first, because the next operand goes through the
            // pointer.
            if (!*inventory || (*inventory)->loaded->revision.completeness != materials::InventoryCompleteness::complete ||
                deferred || !complete_items || unread_folder)
                snapshot = "partial";
        }
        coverage["snapshotState"] = snapshot;
        out.snapshot_state = snapshot;
    }
    Json& last_round = out.last_round;
    {
        // Only the lineage of the current report version counts. A report without one leaves the
        // member null, and the counts of an older round are not shown in its place.
        auto stmt = query(c,
                          "SELECT l.report_version, l.base_report_version, l.current_deep_read_count, l.inherited_count "
                          "FROM case_overview_incremental_report_lineages l JOIN case_overview_report_heads h ON h.id = "
                          "l.report_head_id AND h.data_space_id = l.data_space_id AND h.case_file_id = l.case_file_id "
                          "WHERE l.data_space_id = ? AND l.case_file_id = ? AND l.report_version = "
                          "h.current_report_version ORDER BY l.report_version DESC LIMIT 1",
                          space, case_id);
        if (!stmt) return fail("读取增量分析账失败:", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("读取增量分析账失败:", row.error());
        if (*row)
            last_round = Json{{"reportVersion", stmt->column_int64(0)}, {"baseReportVersion", stmt->column_int64(1)},
                              {"deepReadCount", stmt->column_int64(2)}, {"inheritedCount", stmt->column_int64(3)}};
    }
    if (*inventory) {
        const auto& rev = (*inventory)->loaded->revision;
        int64_t deferred = 0;
        for (const auto& item : rev.items) deferred += item.identity_incomplete ? 1 : 0;
        // The folders are checked on the disk with each read, so their state is current even when
        // the inventory itself comes from the cache.
        out.inventory = Json{{"revisionId", rev.revision_id},
                             {"scanGeneration", rev.scan_generation},
                             {"scanCompleteness", completeness_text(rev.completeness)},
                             {"warningCodes", rev.warning_codes},
                             {"legacyDeferredCount", deferred},
                             {"unreadableFolders", unreadable_folders(rev.warning_codes, root_path)}};
    }
    // Moved out last, since the steps above read through `*inventory`; it is empty afterwards.
    out.kept = std::move(*inventory);
    return out;
}

// --- reports ----------------------------------------------------------------

std::expected<Json, std::string> load_case_reports(db::Connection& c, std::string_view space, std::string_view case_id) {
    {
        // Checked first, so that an unknown or archived case is an error and not a case with an
        // empty list of reports. The count gives a row in any case, which is why its value is
        // tested.
        auto stmt = query(c, "SELECT COUNT(*) FROM case_files WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
                          case_id, space);
        if (!stmt) return fail("读取案件报告 scope 失败:", stmt.error());
        auto row = stmt->step_row();
        if (!row) return fail("读取案件报告 scope 失败:", row.error());
        if (stmt->column_int64(0) != 1) return Fail(std::string("案件报告 scope 不存在或已归档"));
    }
    struct Entry {
        std::string id, workspace, title, kind;
        int64_t current = 0;
        std::string freshness, updated_at;
    };
    std::vector<Entry> entries;
    // Both queries have to select the same seven columns in the same order and to take the data
    // space as first and the case as second parameter.
    auto read_entries = [&](std::string_view sql, std::string_view prefix) -> std::expected<void, std::string> {
        auto stmt = query(c, sql, space, case_id);
        if (!stmt) return fail(prefix, stmt.error());
        auto done = for_rows(*stmt, [&](db::Statement& s) {
            entries.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3), s.column_int64(4),
                               s.column_text(5), s.column_text(6)});
        });
        if (!done) return fail(prefix, done.error());
        return {};
    };
    // A document with a report head is listed as an overview report with the head's version and
    // freshness; one without keeps its own version and counts as current. Documents belonging to
    // materials and those without a version are left out.
    if (auto r = read_entries(
            "SELECT d.id, w.id, d.title, CASE WHEN h.id IS NULL THEN 'workbench_document' ELSE 'case_overview_report' END, "
            "CASE WHEN h.id IS NULL THEN d.current_version ELSE h.current_report_version END, "
            "COALESCE(h.freshness_state, 'current'), d.updated_at FROM workbench_documents d JOIN workbench_workspaces w "
            "ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id LEFT JOIN case_overview_report_heads h ON "
            "h.document_id = d.id AND h.workspace_id = w.id AND h.data_space_id = w.data_space_id AND h.case_file_id = "
            "w.case_id WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL "
            "AND d.archived_at IS NULL AND d.current_version > 0 AND (h.id IS NULL OR h.current_report_version > 0) AND "
            "NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND "
            "m.document_id = d.id)",
            "读取工作台报告文稿失败:");
        !r)
        return Fail(r.error());
    // Artifacts have no freshness of their own and are given out as `current`. A new kind of
    // report artifact appears only after it has been added to this list.
    if (auto r = read_entries(
            "SELECT a.id, w.id, a.title, a.kind, a.current_version, 'current', a.updated_at FROM workbench_artifacts a "
            "JOIN workbench_workspaces w ON w.id = a.workspace_id AND w.data_space_id = a.data_space_id WHERE "
            "w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL AND "
            "a.archived_at IS NULL AND a.current_version > 0 AND a.kind IN ('report', 'legacy_case_report', "
            "'legacy_risk_assessment_report', 'legacy_deep_dive_report', 'legacy_full_report')",
            "读取工作台报告产物失败:");
        !r)
        return Fail(r.error());
    // Newest first, across documents and artifacts. The times are compared as text, which relies
    // on one uniform format; the id settles a tie, so the order does not change between reads.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    Json list = Json::array();
    for (const auto& e : entries) {
        const bool document = e.kind == "workbench_document" || e.kind == "case_overview_report";
        Json versions = Json::array();
        std::string sql, prefix;
        // Each kind keeps its versions in a table of its own. The three statements give the same
        // four columns, so one loop reads them all: id, number, creation time and whether it is
        // the current version.
        if (e.kind == "case_overview_report") {
            sql = "SELECT v.id, v.report_version, v.created_at, v.report_version = ?2 FROM case_overview_report_versions v "
                  "JOIN case_overview_report_heads h ON h.id = v.report_head_id AND h.data_space_id = v.data_space_id AND "
                  "h.document_id = v.workbench_document_id WHERE h.document_id = ?1 ORDER BY v.report_version DESC";
            prefix = "读取案件总览报告版本失败:";
        } else if (document) {
            // No version id is taken from this table, so one is formed from document and version:
            // version 3 of document `x` becomes `x:3`. The artifacts do the same.
            sql = "SELECT document_id || ':' || version, version, created_at, version = ?2 FROM "
                  "workbench_document_versions WHERE document_id = ?1 ORDER BY version DESC";
            prefix = "读取工作台文稿版本失败:";
        } else {
            sql = "SELECT artifact_id || ':' || version, version, created_at, version = ?2 FROM "
                  "workbench_artifact_versions WHERE artifact_id = ?1 ORDER BY version DESC";
            prefix = "读取报告产物版本失败:";
        }
        auto stmt = query(c, sql, e.id, e.current);
        if (!stmt) return fail(prefix, stmt.error());
        auto done = for_rows(*stmt, [&](db::Statement& s) {
            versions.push_back(Json{{"versionId", s.column_text(0)},
                                    {"version", s.column_int64(1)},
                                    {"createdAt", s.column_text(2)},
                                    {"summary", s.column_int64(3) != 0 ? "当前版本" : "历史版本"}});
        });
        if (!done) return fail(prefix, done.error());
        // A listed report has a current version above 0, so an empty history means inconsistent
        // data. It fails the whole list and is not shown as a report without versions.
        if (versions.empty()) return Fail("报告 " + e.id + " 缺少精确版本记录");
        Json j = Json::object();
        j["id"] = e.id;
        j["workspaceId"] = e.workspace;
        // An overview report is a document here as well; the difference between the two shows in
        // `reportType`.
        j["sourceKind"] = document ? "workbench_document" : "workbench_artifact";
        j["title"] = e.title;
        j["reportType"] = report_type_label(e.kind);
        j["currentVersion"] = e.current;
        j["freshness"] = e.freshness;
        j["updatedAt"] = e.updated_at;
        j["versions"] = std::move(versions);
        list.push_back(std::move(j));
    }
    return list;
}

}  // namespace

std::expected<bool, std::string> is_bankruptcy_linked_case(db::Connection& c, std::string_view space,
                                                           std::string_view case_id) {
    // The namespace has to be written out: without it the name would find this very function. The
    // wrapper turns the database error into text.
    auto linked = global_search::is_bankruptcy_linked_case(c, space, case_id);
    if (!linked) return Fail(linked.error().text());
    return *linked;
}

namespace {

// The record as read: the members before and after the materials as JSON,
// the materials block apart.
struct CaseDetailRead {
    Json head;  // projectProcedureStage … overview
    MaterialsBlock materials;
    Json tail;  // timeline, tasks, reports
};

// Gathers the whole record and stops at the first failure, so there is no partly filled detail.
// The job is read before the materials, and the materials before the schema projection, because
// each later step uses the earlier result.
std::expected<CaseDetailRead, std::string> read_case_detail(db::Pool& pool, std::string_view space,
                                                            std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return fail("读取活动 CaseFile 失败:", conn.error());
    db::Connection& c = conn->get();
    CaseRow kase;
    {
        // An archived case, another matter kind or a missing revision row gives no row, just as an
        // unknown id does.
        auto stmt = query(c,
                          "SELECT f.id, f.title, f.primary_classification, r.current_revision FROM case_files f JOIN "
                          "case_domain_revisions r ON r.case_file_id = f.id AND r.data_space_id = f.data_space_id WHERE "
                          "f.id = ? AND f.data_space_id = ? AND f.archived_at IS NULL AND f.matter_kind = 'litigation'",
                          case_id, space);
        if (!stmt) return fail("读取活动 CaseFile 失败:", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("读取活动 CaseFile 失败:", row.error());
        // The constant at the front marks the message as a missing scope; the words behind it are
        // for people.
        if (!*row) return Fail(std::string(case_reads::kCaseReadScopeNotFound) + ": 当前 DataSpace 不存在该活动 CaseFile");
        kase = {stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3)};
    }
    auto procedures = load_case_procedures(c, space, case_id);
    if (!procedures) return Fail(procedures.error());
    // A copy of the first entry marked as current, or null without one. The list itself keeps the
    // entry, too.
    Json current = nullptr;
    for (const auto& p : *procedures)
        if (p["current"].get<bool>()) {
            current = p;
            break;
        }
    auto job = load_case_analysis(c, space, case_id);
    if (!job) return Fail(job.error());
    // Decides between the two ways of reading below: with an active projection the overview scope,
    // without it only the source documents.
    bool has_active = false;
    {
        auto stmt = query(c, "SELECT COUNT(*) FROM active_case_projections WHERE data_space_id = ? AND case_file_id = ?",
                          space, case_id);
        if (!stmt) return fail("读取案件 active projection 状态失败:", stmt.error());
        auto row = stmt->step_row();
        if (!row) return fail("读取案件 active projection 状态失败:", row.error());
        has_active = stmt->column_int64(0) > 0;
    }
    // `c` must not be used from here on; the later reads go through `c2`, taken from the pool
    // anew.
    conn->release();  // the scope read below takes its own connections
    // The scope read carries the case's source documents; without it they
    // are read alone.
    std::optional<CaseOverview> overview;
    Json documents;
    if (has_active) {
        auto scope = resolve_case_overview_scope(pool, space, case_id);
        if (!scope) return Fail(scope.error());
        overview = std::move(*scope);
        // Moves only the documents out; the projection next to them stays whole and is used
        // several times below.
        documents = std::move(overview->source_documents);
    } else {
        auto read = load_case_source_documents(pool, space, case_id);
        if (!read) return Fail(read.error());
        documents = std::move(*read);
    }
    auto again = pool.acquire();
    if (!again) return fail("读取案件材料库存失败:", again.error());
    db::Connection& c2 = again->get();
    auto materials = load_case_materials(c2, space, case_id, *job);
    if (!materials) return Fail(materials.error());

    // Each slot prefers the domain projection and falls back to the basic row of the case. The
    // projection is passed as a pointer into `overview`, which stays alive beyond the call that
    // uses it.
    SchemaProjectionInput slots;
    slots.case_id = kase.id;
    slots.domain_revision = overview ? overview->projection.domain_revision : kase.revision;
    slots.title = overview ? overview->projection.title : kase.title;
    slots.case_type = overview ? overview->projection.primary_classification : kase.classification;
    slots.projection = overview ? &overview->projection : nullptr;
    if (!current.is_null()) {
        slots.current_procedure = current["label"].get<std::string>();
        slots.lifecycle_state = procedure_lifecycle_label(current["lifecycleState"].get<std::string>());
        if (current["caseNo"].is_string()) slots.case_number = current["caseNo"].get<std::string>();
    }
    // Counts the items of the inventory, excluded and unreadable ones included, and is 0 without
    // an inventory.
    slots.source_count = materials->item_count;
    // Left unset for a case that has no job.
    if (!job->state.empty()) slots.analysis_status = analysis_state_label(job->state);
    slots.coverage_status = coverage_state_label(materials->snapshot_state);
    Json schema = build_case_schema_projection(slots);

    auto report = load_case_elements_projection(c2, space, case_id, overview ? &overview->projection : nullptr);
    if (!report) return Fail("读取案件总览报告投影失败:" + report.error());

    Json timeline = Json::array();
    {
        // A deadline without a due time is placed by its creation time, so it appears among the
        // others and not at one end of the list.
        auto stmt = query(c2,
                          "SELECT id, title, status, due_at, timezone, procedure_id FROM deadlines WHERE data_space_id = ? "
                          "AND case_file_id = ? ORDER BY COALESCE(due_at, created_at), id",
                          space, case_id);
        if (!stmt) return fail("读取案件时间线失败:", stmt.error());
        auto done = for_rows(*stmt, [&](db::Statement& s) {
            Json e = Json::object();
            e["id"] = s.column_text(0);
            e["title"] = s.column_text(1);
            e["status"] = s.column_text(2);
            e["dueAt"] = opt_text(s, 3);
            e["timezone"] = opt_text(s, 4);
            e["procedureId"] = s.column_text(5);
            timeline.push_back(std::move(e));
        });
        if (!done) return fail("读取案件时间线失败:", done.error());
    }
    Json tasks = Json::array();
    {
        auto stmt = query(c2,
                          "SELECT id, title, status, deadline_id, source_revision FROM work_items WHERE data_space_id = ? "
                          "AND case_file_id = ? ORDER BY updated_at DESC, id ASC",
                          space, case_id);
        if (!stmt) return fail("读取案件任务失败:", stmt.error());
        auto done = for_rows(*stmt, [&](db::Statement& s) {
            Json e = Json::object();
            e["id"] = s.column_text(0);
            e["title"] = s.column_text(1);
            e["status"] = s.column_text(2);
            e["deadlineId"] = opt_text(s, 3);
            e["sourceRevision"] = s.column_int64(4);
            tasks.push_back(std::move(e));
        });
        if (!done) return fail("读取案件任务失败:", done.error());
    }
    auto reports = load_case_reports(c2, space, case_id);
    if (!reports) return Fail(reports.error());
    // The side the lawyer declared (at import or on the board), shown in the
    // case header whether or not a report has been projected yet.
    auto stance = case_reads::read_lawyer_stance(c2, space, case_id);
    if (!stance) return Fail("读取我方身份失败:" + stance.error());
    auto bankrupt = is_bankruptcy_linked_case(c2, space, case_id);
    // The log line names the class of error only; the database's own text goes into the returned
    // message.
    if (!bankrupt) {
        base::append_diagnostic_log_line("[case_read] project_stage_read error_class=database");
        return Fail("读取项目程序阶段失败:" + bankrupt.error());
    }

    Json overview_json = Json::object();
    overview_json["projection"] = overview ? case_domain::case_projection_to_json(overview->projection) : Json(nullptr);
    overview_json["schemaProjection"] = std::move(schema);
    overview_json["sourceDocuments"] = std::move(documents);
    overview_json["reportProjection"] = std::move(*report);

    CaseDetailRead out;
    // Head and tail are kept apart because the materials stand between them in the answer. With
    // this split the text can be written in one pass in the same order in which the tree is
    // assembled.
    out.head = Json::object();
    out.head["projectProcedureStage"] = *bankrupt ? Json("破产") : Json(nullptr);
    out.head["caseId"] = kase.id;
    out.head["title"] = kase.title;
    out.head["primaryClassification"] = kase.classification;
    out.head["currentProcedure"] = std::move(current);
    out.head["procedures"] = std::move(*procedures);
    out.head["overview"] = std::move(overview_json);
    out.materials = std::move(*materials);
    out.tail = Json::object();
    out.tail["timeline"] = std::move(timeline);
    out.tail["tasks"] = std::move(tasks);
    out.tail["reports"] = std::move(*reports);
    if (*stance) {
        Json side = Json::object();
        side["ourSide"] = (*stance)->our_side;
        side["client"] = (*stance)->client ? Json(*(*stance)->client) : Json(nullptr);
        out.tail["lawyerStance"] = std::move(side);
    } else {
        // Written as null, so the member is present whether or not a side has been declared.
        out.tail["lawyerStance"] = nullptr;
    }
    return out;
}

void put_members(std::string& out, const Json& object, TextForm form) {
    for (const auto& [key, value] : object.items()) {
        // `out` has to hold the opened object from its first character. After the bare `{` no
        // comma is written, and with anything behind it there is one, so the same code serves the
        // head at the start and the tail behind the materials.
        if (out.size() > 1) out.push_back(',');
        put_text(out, key, form);
        out.push_back(':');
        put_json(out, value, form);
    }
}

// Renders the record in one buffer, reserved from the size of the kept item texts plus 64 KiB for
// the rest.
std::string case_detail_text(const CaseDetailRead& read, TextForm form) {
    std::string out;
    out.reserve(materials_text_estimate(read.materials) + 64 * 1024);
    out.push_back('{');
    put_members(out, read.head, form);
    // The leading comma relies on the head having members, which read_case_detail sees to.
    out.append(",\"materials\":");
    put_materials(out, read.materials, form);
    put_members(out, read.tail, form);
    out.push_back('}');
    return out;
}

std::expected<std::string, std::string> read_case_detail_text(db::Pool& pool, std::string_view space,
                                                              std::string_view case_id, TextForm form) {
    auto read = read_case_detail(pool, space, case_id);
    if (!read) return Fail(std::move(read.error()));
    return case_detail_text(*read, form);
}

// Uses the record up, hence the rvalue parameter. Head, materials and tail go in the same order as
// in the text form, so the two agree.
Json case_detail_json(CaseDetailRead&& read) {
    Json out = std::move(read.head);
    out["materials"] = materials_json(read.materials);
    for (auto& [key, value] : read.tail.items()) out[key] = std::move(value);
    return out;
}

// Heals a stale projection once, then maps any failure to the command's text.
template <class Read>
auto answer_with_heal(db::Pool& pool, std::string_view space, std::string_view case_id, Read read_once)
    -> decltype(read_once()) {
    auto read = read_once();
    // Only a stale projection is healed; other errors go straight to the mapping. The read is
    // repeated once, so a projection that is stale again afterwards is reported and does not start
    // a loop.
    if (!read && case_domain::is_case_projection_stale(read.error())) {
        // When the healing fails, its own error is reported and not the stale one that set it off.
        if (auto healed = heal_case_projection(pool, space, case_id); !healed)
            return Fail(map_case_read_error("load_case_detail", healed.error(), true));
        read = read_once();
    }
    if (!read) return Fail(map_case_read_error("load_case_detail", read.error(), true));
    return read;
}

}  // namespace

// Neither heals nor maps errors: callers get the raw text and can still recognise a stale
// projection. load_case_detail_answer adds both.
std::expected<Json, std::string> load_case_detail(db::Pool& pool, std::string_view space, std::string_view case_id) {
    auto read = read_case_detail(pool, space, case_id);
    if (!read) return Fail(std::move(read.error()));
    return case_detail_json(std::move(*read));
}

// The UTF-8 text of the same record, also without healing. It is written directly and not by way
// of the tree.
std::expected<std::string, std::string> load_case_detail_text(db::Pool& pool, std::string_view space,
                                                              std::string_view case_id) {
    return read_case_detail_text(pool, space, case_id, TextForm::utf8);
}

// For callers that already hold a connection: the same list of active procedures as in the detail,
// without the rest.
std::expected<Json, std::string> load_active_case_procedures(db::Connection& conn, std::string_view space,
                                                             std::string_view case_id) {
    return load_case_procedures(conn, space, case_id);
}

std::expected<Json, std::string> load_case_list_analysis(db::Connection& conn, std::string_view space,
                                                         std::string_view case_id) {
    // Runs the full summary, live queries included, and removes what a list does not show, so both
    // places agree on states and counters.
    auto job = load_case_analysis(conn, space, case_id);
    if (!job) return std::unexpected(job.error());
    Json summary = std::move(job->summary);
    // A case without a job has a null summary. It is returned as it is, since there are no keys to
    // remove.
    if (!summary.is_object()) return summary;
    // A list reports no live progress: the keys are left out, and the source
    // preparation appears only while there is one.
    for (const char* key : {"currentRound", "currentReading", "currentActivity"}) summary.erase(key);
    if (summary.contains("currentSourcePreparation") && summary["currentSourcePreparation"].is_null())
        summary.erase("currentSourcePreparation");
    return summary;
}

// Sorts errors by pieces of their text, so rewording one of the messages searched for here changes
// the code that callers see, with no compiler error to point it out.
std::string map_case_read_error(std::string_view command, std::string_view error, bool direct_log) {
    // This state and the next one get a code of their own and are returned with their full text,
    // without a log line.
    if (error.find("没有满足消费契约的总览报告版本") != std::string_view::npos)
        return "case_overview_report_unavailable: " + std::string(error);
    if (error.find("refill_case_overview_projection_v5") != std::string_view::npos)
        return "case_overview_projection_pending: " + std::string(error);
    // Anything else is sanitized once, and the log and the answer share the result, so neither
    // carries the raw message.
    const std::string clean = base::sanitize_log_message(error);
    std::string line = fmt::format("[case_read] command={} failed: {}", command, clean);
    if (direct_log) base::write_diagnostic_log_line_direct(std::move(line));
    else base::append_diagnostic_log_line(std::move(line));
    // The command name becomes part of the code, such as `case_read_failed_load_case_detail`.
    return fmt::format("case_read_failed_{}: {}", command, clean);
}

// The tree form of the answer, with healing and mapped errors. The callback holds references to
// the arguments, which is fine because it runs only within this call.
std::expected<Json, std::string> load_case_detail_answer(db::Pool& pool, std::string_view space, std::string_view case_id) {
    return answer_with_heal(pool, space, case_id, [&] { return load_case_detail(pool, space, case_id); });
}

// The form that the command sends. After a healing the record is read and written from the start,
// so no text of the stale attempt remains.
std::expected<std::string, std::string> load_case_detail_answer_text(db::Pool& pool, std::string_view space,
                                                                     std::string_view case_id) {
    return answer_with_heal(pool, space, case_id,
                            [&] { return read_case_detail_text(pool, space, case_id, TextForm::ascii); });
}

std::string json_text_in_ascii(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](std::string& out, uint32_t unit) {
        out.append("\\u");
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
    };
    std::string out;
    // An eighth on top is a guess for mostly ASCII text; with more escapes the buffer grows by
    // itself.
    out.reserve(text.size() + text.size() / 8);
    size_t i = 0;
    while (i < text.size()) {
        size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        // An invalid sequence becomes U+FFFD, as in append_scalar_escape. The two have to agree,
        // because one answer contains text from both.
        const uint32_t scalar = step.valid ? static_cast<uint32_t>(step.scalar) : 0xFFFD;
        if (scalar >= 0x10000) {
            const uint32_t v = scalar - 0x10000;
            escape(out, 0xD800 + (v >> 10));
            escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            escape(out, scalar);
        }
        // A step of length zero still moves on by one byte, which guarantees that the loop ends.
        i += step.length == 0 ? 1 : step.length;
    }
    return out;
}

}  // namespace qm::case_detail
