/*
 * Builds a read-only JSON report on the analysis of one case. After the case id is checked and
 * trimmed, one connection serves three queries in turn: recent jobs, coverage of the newest job,
 * and counts of open outbox events. Each query is limited to the data space of the context. The
 * first failure ends the read with a message naming the step, so no partial report is returned.
 */
#include "case/case_reads/analysis_progress.h"

#include <nlohmann/json.hpp>

#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

using nlohmann::json;

namespace {

// Keeps SQL NULL as JSON null, apart from an empty text.
json opt_text(const db::Statement& s, int i) {
    auto v = s.column_optional_text(i);
    return v ? json(*v) : json(nullptr);
}

bool carries_failure(std::string_view state) {
    return state == "cancelled" || state == "partial" || state == "failed";
}

std::expected<json, std::string> read_jobs(db::Connection& conn, const std::string& space, const std::string& id) {
    // Both subqueries use the same filter and order, so reason code and phase come from the same,
    // newest failure row; the id settles equal times. The column numbers read below follow this
    // select list.
    auto stmt = conn.prepare(
        "SELECT j.id, j.state, j.phase, j.created_at, j.updated_at, "
        "  (SELECT f.reason_code FROM analysis_job_failures f WHERE f.analysis_job_id = j.id "
        "     AND f.data_space_id = j.data_space_id ORDER BY f.created_at DESC, f.id DESC LIMIT 1), "
        "  (SELECT f.phase FROM analysis_job_failures f WHERE f.analysis_job_id = j.id "
        "     AND f.data_space_id = j.data_space_id ORDER BY f.created_at DESC, f.id DESC LIMIT 1) "
        "FROM analysis_jobs j WHERE j.data_space_id = ?1 AND j.owner_kind = 'case_file' AND j.owner_id = ?2 "
        "ORDER BY j.updated_at DESC, j.id DESC LIMIT 5");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind(1, space); !b) return std::unexpected(b.error().text());
    if (auto b = stmt->bind(2, id); !b) return std::unexpected(b.error().text());
    json jobs = json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        const std::string state = stmt->column_text(1);
        // Failure rows can exist for a job in another state, so their details are shown only when
        // the current state is cancelled, partial or failed.
        const bool failure = carries_failure(state);
        jobs.push_back(json{{"job_id", stmt->column_text(0)},
                            {"state", state},
                            {"phase", opt_text(*stmt, 2)},
                            {"created_at", stmt->column_text(3)},
                            {"updated_at", stmt->column_text(4)},
                            {"reason_code", failure ? opt_text(*stmt, 5) : json(nullptr)},
                            {"failed_phase", failure ? opt_text(*stmt, 6) : json(nullptr)}});
    }
    return jobs;
}

std::expected<json, std::string> read_coverage(db::Connection& conn, const std::string& space,
                                               const std::string& job_id) {
    // The IN test yields 1 or 0, so the sum counts finished items: completed, excluded and failed
    // give 2 of 3. Over no rows sum is NULL, which coalesce turns into 0.
    auto stmt = conn.prepare(
        "SELECT coalesce(sum(state IN ('completed', 'not_applicable', 'excluded')), 0), count(*) "
        "FROM coverage_items WHERE data_space_id = ?1 AND analysis_job_id = ?2");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind(1, space); !b) return std::unexpected(b.error().text());
    if (auto b = stmt->bind(2, job_id); !b) return std::unexpected(b.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return json{{"completed", 0}, {"total", 0}};
    return json{{"completed", stmt->column_int64(0)}, {"total", stmt->column_int64(1)}};
}

std::expected<json, std::string> read_outbox(db::Connection& conn, const std::string& space, const std::string& id) {
    auto stmt = conn.prepare(
        "SELECT state, count(*) FROM case_workflow_outbox WHERE data_space_id = ?1 AND case_file_id = ?2 "
        "AND state IN ('pending', 'claimed', 'failed') GROUP BY state");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind(1, space); !b) return std::unexpected(b.error().text());
    if (auto b = stmt->bind(2, id); !b) return std::unexpected(b.error().text());
    // GROUP BY returns no row for a state without events, so the zeros are set first. The IN
    // filter keeps other states from adding keys.
    json counts{{"pending", 0}, {"claimed", 0}, {"failed", 0}};
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        counts[stmt->column_text(0)] = stmt->column_int64(1);
    }
    return counts;
}

}  // namespace

std::expected<std::string, std::string> read_case_analysis_progress(const ReadContext& ctx,
                                                                    std::string_view case_id) {
    if (auto ok = require_active_case_id(ctx, case_id); !ok) return std::unexpected(ok.error());
    // The queries compare ids exactly, so they need the trimmed form.
    const std::string id = core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space);
    auto conn = ctx.database->acquire();
    if (!conn) return std::unexpected("读取识别任务失败：" + conn.error().text());

    auto jobs = read_jobs(**conn, ctx.data_space_id, id);
    if (!jobs) return std::unexpected("读取识别任务失败：" + jobs.error());
    // Stays null when the case has no jobs, and the coverage query is then skipped.
    json latest = nullptr;
    if (!jobs->empty()) {
        auto progress = read_coverage(**conn, ctx.data_space_id, (*jobs)[0]["job_id"].get<std::string>());
        if (!progress) return std::unexpected("读取识别进度失败：" + progress.error());
        // A copy, so progress is added to latest_job and not to the same job in the jobs list.
        latest = (*jobs)[0];
        latest["progress"] = std::move(*progress);
    }
    auto outbox = read_outbox(**conn, ctx.data_space_id, id);
    if (!outbox) return std::unexpected("读取工作流队列失败：" + outbox.error());

    json out;
    out["case_id"] = id;
    // Counts the rows returned, so it stops at the query's limit of 5. It must be read before jobs
    // is moved out below.
    out["job_count"] = jobs->size();
    out["latest_job"] = std::move(latest);
    out["jobs"] = std::move(*jobs);
    out["pending_events"] = std::move(*outbox);
    out["state_meaning"] = json{{"queued", "排队中"},       {"running", "处理中"}, {"awaiting_provider", "等待模型"},
                                {"paused", "已暂停"},       {"partial", "部分完成"}, {"succeeded", "完成"},
                                {"failed", "失败"},         {"cancelled", "已取消"}};
    out["note"] = "只读进度：识别不会自动开始，需要用户在卷宗台里点“重新分析”。";
    // The replace handler substitutes invalid UTF-8 from the database, where the default handler
    // would throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qm::case_reads
