// The project page's one read: the project, its TS summary and the status of
// its material index job, with the controls the page may offer.
#include <chrono>

#include "case/analysis_jobs/job_controls.h"
#include "foundation/core/time.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// Gives the database failures in the detail read one error code; the page gets an error and no
// partly filled answer.
std::unexpected<E> read_failed() { return std::unexpected(E::persistence_failed); }

// Keeps NULL apart from an empty string: a NULL phase becomes JSON null further down, while an
// empty one stays an empty string.
std::optional<std::string> nullable(const db::Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return st.column_text(col);
}

// Never negative: from 10:00:05 to 10:00:03 is -2000 ms and comes back as 0. The timestamp
// fallbacks in the detail read rely on this. Fractions of a millisecond are cut off.
std::int64_t millis_between(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

// Hands out the same condition that the card counts below splice into their query, so a caller
// using it selects cards by the same rule.
std::string_view current_index_card_condition() { return diligence::current_index_card_condition(); }

// Works from its arguments alone, without a database read. Pause and resume use the same rule that
// control_diligence_processing applies when it explains a refusal. The key names must match the
// list the detail read copies from.
core::Json diligence_processing_flags(std::string_view state, std::string_view fence, std::int64_t failed,
                                      std::int64_t deterministic_failed) {
    using A = analysis_jobs::AnalysisJobControlAction;
    const bool can_pause = analysis_jobs::analysis_job_control_allowed(A::pause, state, fence);
    const bool can_resume = analysis_jobs::analysis_job_control_allowed(A::resume, state, fence);
    // Once the fence has left open, for instance because a cancel was already requested, stop is
    // no longer offered, whatever the state.
    const bool can_stop = fence == "open" && (state == "awaiting_provider" || state == "running" ||
                                              state == "queued" || state == "paused");
    // Covers a running job only; a queued or paused job with a requested cancel shows neither
    // canStop nor stopping.
    const bool stopping = state == "running" && fence == "cancel_requested";
    const bool can_continue = state == "failed" || state == "cancelled";
    // Needs at least one failure that is not deterministic: 5 failed with 3 deterministic offers a
    // retry, 5 with 5 does not. A partial job must also be resumable, while failed and cancelled
    // ones need no such check.
    const bool retry = (state == "failed" || state == "cancelled" || (state == "partial" && can_resume)) &&
                       failed > deterministic_failed;
    return core::Json{{"canPause", can_pause},   {"canResume", can_resume},   {"canStop", can_stop},
                      {"canContinue", can_continue}, {"stopping", stopping}, {"retryFailedAvailable", retry}};
}

// Loads the project first, then runs its own queries on one connection: summary, newest job,
// counts, failures. A project without a job leaves early with a zeroed block; otherwise the counts
// and times of that job are filled in. Both exits go through the answer lambda.
std::expected<core::Json, DiligenceError> load_diligence_project_detail(db::V5Database& database,
                                                                        std::string_view space,
                                                                        std::string_view project_id) {
    auto project = load_diligence_project(database, space, project_id);
    if (!project) return std::unexpected(project.error());
    auto conn = database.acquire();
    if (!conn) return read_failed();
    auto& c = **conn;

    // Stays null both when the project has no profile row and when the column is NULL; neither is
    // an error.
    core::Json ts_summary = nullptr;
    {
        auto st = c.query("SELECT ts_summary FROM diligence_profile WHERE data_space_id = ?1 AND case_id = ?2 LIMIT 1",
                          space, project_id);
        if (!st) return read_failed();
        auto row = st->step();
        if (!row) return read_failed();
        if (*row && !st->column_is_null(0)) ts_summary = st->column_text(0);
    }

    core::Json p = core::Json::object();
    std::string job_id, state, created_at, fence;
    std::optional<std::string> phase, started_at, terminal_at;
    bool has_job = false;
    {
        // Same filter and order as find_index_job, so the controls shown here belong to the job
        // the commands will act on.
        auto st = c.query(
            "SELECT id, state, phase, created_at, processing_started_at, terminal_at, publication_fence_state FROM "
            "analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND owner_id = ?2 AND goal = "
            "'diligence_material_index_v1' ORDER BY created_at DESC, id DESC LIMIT 1",
            space, project_id);
        if (!st) return read_failed();
        auto row = st->step();
        if (!row) return read_failed();
        if (*row) {
            has_job = true;
            job_id = st->column_text(0);
            state = st->column_text(1);
            phase = nullable(*st, 2);
            created_at = st->column_text(3);
            started_at = nullable(*st, 4);
            terminal_at = nullable(*st, 5);
            fence = st->column_text(6);
        }
    }

    // Both exits use this, so the three top-level keys are the same with or without a job.
    auto answer = [&](core::Json processing) {
        return core::Json{{"project", diligence_project_view_json(*project)},
                          {"tsSummary", ts_summary},
                          {"processing", std::move(processing)}};
    };

    // Without a job there are no coverage items to count, so the total comes from the materials
    // observed under the project's root. This branch sets the same keys as the job branch; a key
    // added to one must be added to the other.
    if (!has_job) {
        auto st = c.query("SELECT COUNT(*) FROM prelink_material_observations WHERE data_space_id = ?1 AND "
                          "material_root_id = ?2",
                          space, project->material_root_id);
        if (!st) return read_failed();
        auto row = st->step();
        // COUNT(*) returns a row even when nothing matches, so a missing row is treated as a
        // failed read, not as zero.
        if (!row || !*row) return read_failed();
        const std::int64_t observed = st->column_int64(0);
        p["jobId"] = nullptr;
        p["state"] = "not_started";
        p["phase"] = nullptr;
        p["totalMaterialCount"] = observed;
        for (const char* k : {"completedMaterialCount", "processedMaterialCount", "failedMaterialCount",
                              "excludedMaterialCount", "partialMaterialCount", "pageCount", "ocrNewPageCount",
                              "ocrReusedPageCount", "indexOkCount", "indexFailedCount", "queueDurationMs",
                              "processingDurationMs"})
            p[k] = 0;
        p["processingStartedAt"] = nullptr;
        for (const char* k : {"canPause", "canResume", "canStop", "canContinue", "stopping", "retryFailedAvailable"})
            p[k] = false;
        p["deterministicFailedCount"] = 0;
        p["skippedMaterialCount"] = 0;
        p["indexEverCompleted"] = false;
        p["failures"] = core::Json::array();
        return answer(std::move(p));
    }

    // Slots follow the column order of the query below: 0 total, 1 completed, 2 failed, 3 excluded
    // or not applicable, 4 partial, 5 pages, 6 newly read OCR pages, 7 reused OCR pages, 8 and 9
    // index cards ok and failed. A column inserted in the middle shifts each later one.
    std::int64_t n[10] = {};
    {
        // Written to be extended with a further AND on state. Items in other states count only in
        // the total: of 10 items with 6 completed, 1 failed, 1 excluded and 1 partial, one is
        // still open.
        const std::string items =
            "FROM coverage_items WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND coverage_kind = 'source_view' "
            "AND required = 1";
        // Selects cards by project, not by job id. The spliced condition depends on the alias
        // card, so the alias cannot be renamed here alone.
        const std::string cards = "FROM diligence_material_index card WHERE card.data_space_id = ?1 AND card.case_id = "
                                  "?3 AND " + std::string(diligence::current_index_card_condition());
        // SUM over no rows is NULL, hence the COALESCE to 0 for a job without OCR attempts.
        auto st = c.query(
            "SELECT (SELECT COUNT(*) " + items + "), (SELECT COUNT(*) " + items + " AND state = 'completed'), "
            "(SELECT COUNT(*) " + items + " AND state = 'failed'), (SELECT COUNT(*) " + items +
                " AND state IN ('excluded', 'not_applicable')), (SELECT COUNT(*) " + items +
                " AND state = 'partial'), "
                "(SELECT COUNT(*) FROM source_view_pages p JOIN coverage_items ci ON ci.source_view_id = "
                "p.source_view_id AND ci.data_space_id = p.data_space_id WHERE ci.data_space_id = ?1 AND "
                "ci.analysis_job_id = ?2 AND ci.coverage_kind = 'source_view' AND ci.state IN ('completed', "
                "'partial')), "
                "(SELECT COALESCE(SUM(page_count), 0) FROM ocr_execution_attempts WHERE data_space_id = ?1 AND "
                "analysis_job_id = ?2 AND reused = 0), "
                "(SELECT COALESCE(SUM(page_count), 0) FROM ocr_execution_attempts WHERE data_space_id = ?1 AND "
                "analysis_job_id = ?2 AND reused = 1), "
                "(SELECT COUNT(*) " + cards + " AND card.status = 'ok'), (SELECT COUNT(*) " + cards +
                " AND card.status = 'failed')",
            space, job_id, project_id);
        if (!st) return read_failed();
        auto row = st->step();
        if (!row || !*row) return read_failed();
        for (int i = 0; i < 10; ++i) n[i] = st->column_int64(i);
    }
    core::Json failures = core::Json::array();
    {
        // Holds at most the 20 newest entries, so its length is not the number of failures;
        // failedMaterialCount comes from the coverage items.
        auto st = c.query("SELECT reason_code, message FROM analysis_job_failures WHERE data_space_id = ?1 AND "
                          "analysis_job_id = ?2 ORDER BY created_at DESC, id DESC LIMIT 20",
                          space, job_id);
        if (!st) return read_failed();
        while (true) {
            auto row = st->step();
            if (!row) return read_failed();
            if (!*row) break;
            failures.push_back(core::Json{{"reasonCode", st->column_text(0)}, {"message", st->column_text(1)}});
        }
    }
    std::int64_t deterministic = 0, skipped = 0, finished = 0;
    {
        // The first count narrows the failed-items filter to one reason code. The third looks at
        // all index jobs of the project, not just the newest, so indexEverCompleted stays true
        // while a later run is queued or has failed.
        auto st = c.query(
            "SELECT (SELECT COUNT(*) FROM coverage_items WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND "
            "coverage_kind = 'source_view' AND required = 1 AND state = 'failed' AND reason_code = "
            "'ocr_deterministic_reject'), "
            "(SELECT COUNT(*) FROM coverage_items WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND "
            "coverage_kind = 'source_view' AND state = 'excluded' AND reason_code LIKE 'excluded:user:%'), "
            "(SELECT COUNT(*) FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND owner_id "
            "= ?3 AND goal = 'diligence_material_index_v1' AND state IN ('succeeded', 'partial'))",
            space, job_id, project_id);
        if (!st) return read_failed();
        auto row = st->step();
        if (!row || !*row) return read_failed();
        deterministic = st->column_int64(0);
        skipped = st->column_int64(1);
        finished = st->column_int64(2);
    }

    // Read once, so the durations below share one clock value.
    const auto now = std::chrono::system_clock::now();
    // An unreadable creation time falls back to now, which makes the queue duration 0 instead of
    // failing the page.
    const auto created = core::parse_rfc3339(created_at).value_or(now);
    // Kept apart from its fallback so that a job not yet started can be told from one starting
    // now.
    const auto parsed_start = started_at ? core::parse_rfc3339(*started_at) : std::nullopt;
    const bool has_started = parsed_start.has_value();
    const auto started = parsed_start.value_or(now);
    // A job with no terminal time is measured up to now, so its processing duration grows with
    // each read.
    const auto end = terminal_at ? core::parse_rfc3339(*terminal_at).value_or(now) : now;

    p["jobId"] = job_id;
    p["state"] = state;
    p["phase"] = phase ? core::Json(*phase) : core::Json(nullptr);
    p["totalMaterialCount"] = n[0];
    p["completedMaterialCount"] = n[1];
    // Partial items count as processed, failed ones do not: 6 completed and 1 partial give 7.
    p["processedMaterialCount"] = n[1] + n[4];
    p["failedMaterialCount"] = n[2];
    p["excludedMaterialCount"] = n[3];
    p["partialMaterialCount"] = n[4];
    p["pageCount"] = n[5];
    p["ocrNewPageCount"] = n[6];
    p["ocrReusedPageCount"] = n[7];
    p["indexOkCount"] = n[8];
    p["indexFailedCount"] = n[9];
    // Created 10:00, started 10:02 and ended 10:07 gives 120000 ms queued and 300000 ms
    // processing. Before the start, the queue time runs up to now and processing stays 0.
    p["queueDurationMs"] = millis_between(created, started);
    p["processingDurationMs"] = has_started ? millis_between(started, end) : 0;
    // Sends the stored text as it is, even if it could not be parsed and the processing duration
    // is therefore 0.
    p["processingStartedAt"] = started_at ? core::Json(*started_at) : core::Json(nullptr);
    const core::Json flags = diligence_processing_flags(state, fence, n[2], deterministic);
    for (const char* k : {"canPause", "canResume", "canStop", "canContinue", "stopping", "retryFailedAvailable"})
        p[k] = flags[k];
    p["deterministicFailedCount"] = deterministic;
    p["skippedMaterialCount"] = skipped;
    p["indexEverCompleted"] = finished > 0;
    p["failures"] = std::move(failures);
    return answer(std::move(p));
}

}  // namespace qm::diligence_projects
