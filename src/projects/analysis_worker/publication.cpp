// Publication of a committed report behind the job's fence: the first
// transaction proves the job may still publish and the receipt is the
// case's current report, and records the body hash; the dashboard is then
// projected (with its refill under a budget); the second transaction closes
// the job succeeded or partial with the fence.
#include <fmt/format.h>

#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "projects/analysis_worker/worker_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"

namespace qm::analysis_worker {

using namespace detail;
using analysis_jobs::AnalysisJobState;

namespace {

AnalysisWorkerError refuse(std::string_view text) { return AnalysisWorkerError::execution(std::string(text)); }

// Cuts after n UTF-8 characters, not bytes, so a multi-byte character is not split: "看板a" with n =
// 2 advances 3 + 3 bytes and returns "看板". A byte that is no valid lead byte counts as one
// character of one byte, so the loop still moves on over malformed text.
std::string first_chars(std::string_view text, size_t n) {
    size_t count = 0, i = 0;
    while (i < text.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        ++count;
    }
    // A sequence cut off at the end of the text can push i past its size, hence the clamp.
    return std::string(text.substr(0, std::min(i, text.size())));
}

// The deep-read refs: a JSON array of strings, as many as the count, none blank.
std::expected<bool, std::string> deep_coverage_valid(const ReportReadCoverage& coverage) {
    // Parsing with exceptions off yields a discarded value on bad JSON, which becomes an error
    // here. The caller words its refusal differently for an error (unreadable list) and for false
    // (readable but insufficient).
    auto parsed = core::Json::parse(coverage.deep_item_refs_json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::unexpected(std::string("parse"));
    for (const auto& item : parsed)
        if (!item.is_string()) return std::unexpected(std::string("parse"));
    // A zero count is refused even when the list is empty too. With `["a","b"]`, a deep_count of 2
    // passes and 3 gives false.
    if (coverage.deep_count <= 0 || static_cast<int64_t>(parsed.size()) != coverage.deep_count) return false;
    for (const auto& item : parsed)
        if (core::is_blank(item.get<std::string>(), core::is_space_tab_or_newline)) return false;
    // The caller casts this token count to uint64_t for the coverage identity, so a negative one
    // has to be stopped here.
    return coverage.cumulative_input_tokens >= 0;
}

}  // namespace

// Returns the state the job was closed with. Every refusal in the first transaction returns before
// the dashboard is touched. Once that transaction has committed, a dashboard that could not be
// projected does not fail the publication but lowers the outcome to partial.
std::expected<AnalysisJobState, AnalysisWorkerError> publish_case_overview_report(AnalysisWorker& worker,
                                                                                  const AnalysisJob& job,
                                                                                  const ReportWriteReceipt& receipt) {
    ReportStore* reports = worker.services().reports.get();
    if (!reports) return std::unexpected(refuse("案件总览报告库不可用"));
    const core::Clock& clock = worker.clock();
    // These three outlive the first transaction: the projection needs the verified report, and the
    // closing transaction needs the checkpoint binding and the coverage result.
    VerifiedReportVersion verified;
    std::optional<analysis_jobs::CheckpointCapability> binding;
    bool incomplete = false;
    {
        // An immediate transaction takes the write lock at its start, so the eligibility read
        // below cannot be overtaken by another writer before the hash row is committed.
        auto txn = db::begin_immediate_transaction(worker.pool());
        if (!txn) return std::unexpected(db_failure(txn.error()));
        db::Connection& c = txn->conn();
        const auto owner = worker_id_for_goal(job.goal);
        if (!owner) return std::unexpected(refuse("terminal goal 未注册"));
        {
            // One row answers all eligibility questions at once. No row means that the id, data
            // space or owning case no longer match; a row with the wrong values means that the
            // job's status has moved on, and gets its own message.
            auto stmt = c.prepare(
                "SELECT job.state, job.active_worker_id, job.publication_fence_state, EXISTS( SELECT 1 FROM "
                "analysis_job_cancel_requests request WHERE request.analysis_job_id = job.id AND "
                "request.data_space_id = job.data_space_id ), EXISTS( SELECT 1 FROM case_files cf WHERE cf.id = "
                "job.owner_id AND cf.data_space_id = job.data_space_id AND cf.archived_at IS NULL ) FROM "
                "analysis_jobs job WHERE job.id = ? AND job.data_space_id = ? AND job.owner_kind = 'case_file' AND "
                "job.owner_id = ?");
            if (!stmt) return std::unexpected(db_failure(stmt.error()));
            if (auto b = stmt->bind(1, job.id); !b) return std::unexpected(db_failure(b.error()));
            if (auto b = stmt->bind(2, job.data_space_id); !b) return std::unexpected(db_failure(b.error()));
            if (auto b = stmt->bind(3, job.owner_id); !b) return std::unexpected(db_failure(b.error()));
            auto row = stmt->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            if (!*row) return std::unexpected(refuse("自动报告收口不再具备发布资格：任务或案件归属已漂移"));
            // The worker and fence columns are read as optionals, so a NULL in either one compares
            // unequal and refuses the publication.
            const bool may = stmt->column_text(0) == "running" &&
                             stmt->column_optional_text(1) == std::optional<std::string>(std::string(*owner)) &&
                             stmt->column_optional_text(2) == "open" && stmt->column_int64(3) == 0 &&
                             stmt->column_int64(4) != 0;
            if (!may)
                return std::unexpected(refuse(
                    "自动报告收口不再具备发布资格：任务、worker、publication fence、取消或案件归档状态已变化"));
        }
        if (receipt.analysis_job_id != job.id) return std::unexpected(refuse("自动发布 receipt 不属于当前分析任务"));
        // A SHA-256 digest written in hex has 64 characters; the length is checked before either
        // hash is compared with anything.
        if (receipt.body_sha256.size() != 64 || receipt.coverage_sha256.size() != 64)
            return std::unexpected(refuse("自动发布 receipt 的 hash 身份无效"));
        verified = QM_TRY(reports->verify_report_receipt(c, job, receipt));
        // The hash is recomputed from the body itself and must match both the declared hash and
        // the receipt's. Comparing only those two with each other would miss a changed body.
        verified.body_sha256 = core::sha256_hex(verified.body);
        if (verified.body_sha256 != verified.declared_body_sha256 || verified.body_sha256 != receipt.body_sha256)
            return std::unexpected(refuse("自动发布 receipt 的 Workbench 正文 hash 已漂移"));
        // Publishing the same document version again must not fail, so an existing row is left as
        // it is. That makes the insert's success no proof of what is stored, and the read-back
        // below decides: an equal hash passes, a different one recorded earlier is a conflict.
        if (auto ins = c.execute("INSERT INTO workbench_document_version_hashes (document_id, version, body_sha256, "
                                 "created_at) VALUES (?, ?, ?, ?) ON CONFLICT(document_id, version) DO NOTHING",
                                 verified.workbench_document_id, verified.workbench_document_version,
                                 verified.body_sha256, now_text(clock));
            !ins)
            return std::unexpected(db_failure(ins.error()));
        {
            auto stmt = c.prepare("SELECT body_sha256 FROM workbench_document_version_hashes WHERE document_id = ? "
                                  "AND version = ?");
            if (!stmt) return std::unexpected(db_failure(stmt.error()));
            if (auto b = stmt->bind(1, verified.workbench_document_id); !b) return std::unexpected(db_failure(b.error()));
            if (auto b = stmt->bind(2, verified.workbench_document_version); !b)
                return std::unexpected(db_failure(b.error()));
            if (auto row = stmt->step_row(); !row) return std::unexpected(db_failure(row.error()));
            if (stmt->column_text(0) != verified.body_sha256)
                return std::unexpected(refuse("自动发布 receipt 的 Workbench hash 账本冲突"));
        }
        auto coverage = QM_TRY(reports->load_report_read_coverage(c, verified));
        if (!coverage) return std::unexpected(refuse("自动发布 receipt 缺少受治理正文覆盖"));
        auto valid = deep_coverage_valid(*coverage);
        if (!valid) return std::unexpected(refuse("自动发布 receipt 的深读覆盖无法解析"));
        if (!*valid) return std::unexpected(refuse("自动发布 receipt 没有有效的受治理正文深读覆盖"));
        // The identity is computed again from the four lists and the token count as stored now, so
        // a change to any of them since the receipt was issued shows up as a mismatch. It must
        // follow the validity check, which rules out a negative token count.
        if (report_coverage_identity(coverage->deep_item_refs_json, coverage->summary_item_refs_json,
                                     coverage->unread_item_refs_json, coverage->failed_item_refs_json,
                                     static_cast<uint64_t>(coverage->cumulative_input_tokens)) != receipt.coverage_sha256)
            return std::unexpected(refuse("自动发布 receipt 的材料覆盖身份已漂移"));
        // The caller's job may be older than the database, so the checkpoint capability is looked
        // up for a freshly loaded record.
        auto current = analysis_jobs::load_analysis_job(c, job.id, job.data_space_id);
        if (!current) return std::unexpected(pipe_failure(current.error()));
        if (current->active_worker_id != std::optional<std::string>(std::string(*owner)))
            return std::unexpected(refuse("终态重算收口时 worker ownership 已失效"));
        auto cap = analysis_jobs::load_latest_checkpoint_capability(c, *current);
        if (!cap) return std::unexpected(pipe_failure(cap.error()));
        binding = *cap;
        // A single required inventory source view that is not completed is enough to make the
        // outcome partial. The answer is taken here and not asked again after the projection.
        auto left = query_int(c,
                              "SELECT EXISTS( SELECT 1 FROM coverage_items WHERE data_space_id = ? AND analysis_job_id = ? "
                              "AND coverage_kind = 'source_view' AND required = 1 AND unit_ref LIKE 'inventory-ref:%' "
                              "AND state != 'completed' )",
                              job.data_space_id, job.id);
        if (!left) return std::unexpected(db_failure(left.error()));
        incomplete = left->value_or(0) != 0;
        // From here the hash row stays, whatever happens later; a repeated publication meets it
        // through the conflict clause above.
        if (auto commit = txn->commit(); !commit) return std::unexpected(db_failure(commit.error()));
    }

    // The dashboard, outside any transaction, under its budget.
    std::optional<std::string> last_error;
    // A head already projected at this version skips the refill, so repeating the publication does
    // not project twice.
    if (!reports->report_head_projected_at_version(verified)) {
        const auto& options = worker.services().options;
        const core::Deadline deadline = core::CancelToken::deadline_after(options.refill_budget);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // Cancel and deadline are asked before each attempt, the first included. A cancel ends
            // only the refill: control still goes on to the closing transaction, with the reason
            // kept in last_error.
            if (QM_TRY(analysis_job_cancel_requested(worker.pool(), job))) {
                last_error = "overview_projection_refill_cancelled";
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                last_error = std::string(kRefillOverTimeText);
                break;
            }
            // The projection gets a token that is never cancelled, so a cancel request is noticed
            // only between attempts; the deadline is handed down to it.
            auto projected = reports->project_report(job, verified, core::CancelToken::never(), deadline);
            if (projected) {
                last_error.reset();
                break;
            }
            base::append_diagnostic_log_line(
                fmt::format("[case-overview-projection] 自动补填第 {} 次失败：{}", attempt, projected.error()));
            last_error = projected.error();
            // Only a retryable error earns the second attempt. If the budget has run out by then,
            // the over-time text replaces the first attempt's error.
            if (!is_refill_error_retryable(projected.error())) break;
        }
    }
    // The head is asked again instead of relying on the projection's return value. Succeeded needs
    // both a current head and complete coverage; for example, a current head with one source view
    // left gives partial.
    const bool current = reports->report_head_projected_at_version(verified);
    const AnalysisJobState outcome = current && !incomplete ? AnalysisJobState::succeeded : AnalysisJobState::partial;

    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    // The lock was released during the projection, so the job is loaded again and its ownership
    // proved again. The transition and the failure row's revision both use this record, not the
    // caller's.
    auto reloaded = analysis_jobs::load_analysis_job(txn->conn(), job.id, job.data_space_id);
    if (!reloaded) return std::unexpected(pipe_failure(reloaded.error()));
    const auto owner = worker_id_for_goal(job.goal);
    if (reloaded->active_worker_id != std::optional<std::string>(std::string(*owner)))
        return std::unexpected(refuse("终态重算收口时 worker ownership 已失效"));
    // Only a missing projection leaves a failure row; a job that is partial through coverage alone
    // gets none. The row shares the transaction with the state change, so both are committed or
    // neither.
    if (!current) {
        std::optional<std::string> phase;
        if (auto p = analysis_phase_name(reloaded->phase)) phase = std::string(*p);
        // The fallback text covers a projection that reported success although the head is still
        // not at this version. The limit of 2048 characters includes the five of the prefix.
        const std::string message = first_chars(
            "看板待填：" + last_error.value_or("报告已落库，但没有可用的看板 JSON 投影"), 2048);
        if (auto row = txn->conn().execute("INSERT INTO analysis_job_failures( id, data_space_id, analysis_job_id, "
                                    "job_revision, phase, reason_code, message, provider_id, created_at ) "
                                    "VALUES(?, ?, ?, ?, ?, 'overview_projection_pending', ?, NULL, ?)",
                                    core::new_uuid_v4(), job.data_space_id, job.id, reloaded->revision, phase, message,
                                    now_text(clock));
            !row)
            return std::unexpected(db_failure(row.error()));
    }
    auto closed = analysis_jobs::transition_analysis_job_state(txn->conn(), *reloaded, outcome, std::nullopt, clock);
    if (!closed) return std::unexpected(pipe_failure(closed.error()));
    if (binding) {
        // The checkpoint is written from the record the transition returned, so it must come after
        // it, and in the same transaction.
        auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *closed, *binding, clock);
        if (!cp) return std::unexpected(pipe_failure(cp.error()));
    }
    if (auto commit = txn->commit(); !commit) return std::unexpected(db_failure(commit.error()));
    // Catalogue governance runs after the commit and only for bodies that carry one of the two
    // headings. Its failure is logged and changes neither the closed job nor the returned outcome.
    if (has_projectable_records_heading(verified.body) || verified.body.find("### 材料目录") != std::string::npos) {
        if (auto governed = reports->apply_catalog_governance(verified, parse_report_catalog_tables(verified.body));
            !governed)
            base::append_diagnostic_log_line("[catalog-governance] 自动案件总览材料治理降级跳过：" + governed.error());
    }
    return outcome;
}

}  // namespace qm::analysis_worker
