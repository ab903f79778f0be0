// The end of a due-diligence material index round: one rule-based card per
// recognised material, the project's one-line summary, the job's end, the
// ledger of materials that could not be read, and a follow-up round when
// forced re-recognition requests are still waiting.
#include <fmt/format.h>

#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "projects/analysis_worker/worker_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"
#include "case/materials/candidate_text.h"
#include "case/materials/coverage_units.h"
#include "case/recognition/recognition.h"

namespace qm::analysis_worker {

using namespace detail;
using analysis_jobs::AnalysisJobState;

namespace {

// The job goal that both steps after the commit insist on. A job with another goal passes through
// them without effect.
constexpr std::string_view kIndexGoal = "diligence_material_index_v1";
// The worker name the job must still carry when its closing is about to be committed.
constexpr std::string_view kIndexWorker = "worker:diligence-material-index:v1";

// What is gathered about one material before the write transaction opens. An absent summary means
// the text could not be read, while blank means it was read and held no words. The two lead to
// different errors on the card.
struct IndexEntry {
    std::string source_view_id, document_link_id;
    int64_t source_view_revision = 0;
    std::string relative_path, coverage_state;
    std::optional<std::string> summary;
    bool blank = false;
    std::optional<int64_t> page_count;
};

// Counts characters, not bytes, so a Chinese character of three bytes is never cut in half.
std::string cut_chars(std::string_view text, size_t n) { return std::string(core::prefix_scalars(text, n)); }

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

}  // namespace

std::string diligence_card_excerpt(std::string_view text) {
    // The words of the text joined by one space, the first 360 characters.
    std::string joined;
    bool in_word = false, any = false;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of length zero would leave pos where it is and loop for ever, so the excerpt ends
        // with what has been joined so far.
        if (step.length == 0) break;
        if (core::is_unicode_whitespace(step.scalar)) {
            in_word = false;
        } else {
            // The space is written when a later word begins, not when whitespace is met. Leading
            // and trailing whitespace therefore leave no trace, and a text of whitespace alone
            // gives an empty string.
            if (!in_word && any) joined += ' ';
            joined.append(text.substr(pos, step.length));
            in_word = any = true;
        }
        pos += step.length;
    }
    // The cut comes after the joining, so the excerpt can end in a space: 359 letters followed by
    // " 股权" give the letters and the space.
    return cut_chars(joined, 360);
}

// Reads what it needs first, then writes the cards, the summary line, the job's final state and
// its checkpoint in one transaction. Each error return lies before the commit, so a failed closing
// keeps none of these. What follows the commit reports its troubles to the log and cannot change
// the outcome returned.
std::expected<AnalysisJobState, AnalysisWorkerError> close_diligence_material_index(AnalysisWorker& worker,
                                                                                   const AnalysisJob& job) {
    const auto& read_text = worker.services().read_recognised_text;
    std::vector<IndexEntry> entries;
    int64_t total = 0, completed = 0, failed = 0, excluded = 0, partial = 0, pages = 0;
    std::string target_name;
    std::optional<std::string> deal_type, base_date;
    {
        auto conn = worker.pool().acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // Takes the required materials that were read fully or in part and still have an active
        // view. The ordering by path fixes the order in which the cards are written.
        auto rows = conn->get().query(
            "SELECT item.source_view_id, view.document_link_id, view.revision, view.markdown_ref, "
            "binding.relative_path, item.state FROM coverage_items item "
            "JOIN source_views view ON view.id = item.source_view_id AND view.data_space_id = item.data_space_id "
            "AND view.state = 'active' "
            "JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
            "binding.data_space_id = view.data_space_id "
            "WHERE item.data_space_id = ?1 AND item.analysis_job_id = ?2 AND item.coverage_kind = 'source_view' "
            "AND item.required = 1 AND item.state IN ('completed', 'partial') "
            "ORDER BY binding.relative_path, item.source_view_id",
            job.data_space_id, job.id);
        if (!rows) return std::unexpected(db_failure(rows.error()));
        // Runs parallel to entries: each row adds one element to both, so refs[i] is the text
        // reference of entries[i].
        std::vector<std::string> refs;
        while (true) {
            auto step = rows->step();
            if (!step) return std::unexpected(db_failure(step.error()));
            if (!*step) break;
            IndexEntry e;
            e.source_view_id = rows->column_text(0);
            e.document_link_id = rows->column_text(1);
            e.source_view_revision = rows->column_int64(2);
            refs.push_back(rows->column_text(3));
            e.relative_path = rows->column_text(4);
            e.coverage_state = rows->column_text(5);
            entries.push_back(std::move(e));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            auto& e = entries[i];
            // Without a reading service the text counts as unreadable. The entry stays in the list
            // and ends as a failed card, so the round does not lose sight of it.
            std::optional<std::string> text = read_text ? read_text(refs[i]) : std::nullopt;
            if (!text) continue;
            const auto markers = materials::count_page_markers(*text);
            // A text without page markers leaves the page count unset, which differs from a count
            // of zero.
            if (markers.any) e.page_count = markers.count;
            const std::string excerpt = diligence_card_excerpt(*text);
            // The flag is needed because the summary below starts with the path and so is not
            // empty even when the excerpt is.
            e.blank = excerpt.empty();
            // For a partly read a.pdf this gives "[部分读取] a.pdf：" and the excerpt. The limit of 360
            // characters applies to the excerpt alone, so the stored summary can be longer.
            e.summary = (e.coverage_state == "partial" ? "[部分读取] " : "") + e.relative_path + "：" + excerpt;
        }
        // Counts over the coverage items, not over entries: a material that failed before it had a
        // view has no entry but belongs in the total. COALESCE is there because SUM over no rows
        // is NULL.
        auto counts = conn->get().query(
            "SELECT COUNT(*), COALESCE(SUM(state = 'completed'), 0), COALESCE(SUM(state = 'failed'), 0), "
            "COALESCE(SUM(state IN ('excluded', 'not_applicable')), 0), COALESCE(SUM(state = 'partial'), 0) "
            "FROM coverage_items WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND coverage_kind = "
            "'source_view' AND required = 1",
            job.data_space_id, job.id);
        if (!counts) return std::unexpected(db_failure(counts.error()));
        if (auto s = counts->step(); !s) return std::unexpected(db_failure(s.error()));
        total = counts->column_int64(0);
        completed = counts->column_int64(1);
        failed = counts->column_int64(2);
        excluded = counts->column_int64(3);
        partial = counts->column_int64(4);
        // Adds up the stored pages of the views that were read. This is separate from the page
        // count on a card, which comes from the markers in the text.
        auto page_rows = conn->get().query(
            "SELECT COUNT(*) FROM source_view_pages page JOIN coverage_items item ON item.source_view_id = "
            "page.source_view_id AND item.data_space_id = page.data_space_id WHERE item.data_space_id = ?1 AND "
            "item.analysis_job_id = ?2 AND item.coverage_kind = 'source_view' AND item.state IN ('completed', "
            "'partial')",
            job.data_space_id, job.id);
        if (!page_rows) return std::unexpected(db_failure(page_rows.error()));
        if (auto s = page_rows->step(); !s) return std::unexpected(db_failure(s.error()));
        pages = page_rows->column_int64(0);
        auto profile = conn->get().query(
            "SELECT target_name, deal_type, base_date FROM diligence_profile WHERE case_id = ?1 AND data_space_id = ?2",
            job.owner_id, job.data_space_id);
        if (!profile) return std::unexpected(db_failure(profile.error()));
        auto found = profile->step();
        if (!found) return std::unexpected(db_failure(found.error()));
        // The summary line is written to this row, so a project without a profile ends the closing
        // with an error before anything is written.
        if (!*found) return std::unexpected(db_failure(db::DbError::row_not_found()));
        target_name = profile->column_text(0);
        deal_type = profile->column_optional_text(1);
        base_date = profile->column_optional_text(2);
    }

    // One time for the whole closing: the cards and the profile carry the same stamp.
    const std::string now = now_text(worker.clock());
    // An immediate transaction takes SQLite's write lock at once, so no other writer can lock a
    // card between the check in the loop and the write after it. The reading connection has gone
    // out of scope by now.
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    int64_t indexed_ok = 0, index_failed = 0;
    std::size_t cards_written = 0;
    for (const auto& e : entries) {
        diligence::MaterialIndexCard card;
        card.id = core::new_uuid_v4();
        card.data_space_id = job.data_space_id;
        card.case_id = job.owner_id;
        card.document_link_id = e.document_link_id;
        card.source_view_id = e.source_view_id;
        card.source_view_revision = e.source_view_revision;
        card.created_at = card.updated_at = now;
        card.page_count = e.page_count;
        card.model_version = std::string(kDeterministicIndexCardModel);
        // An unreadable text and an empty one both give a failed card with its own error. Either
        // kind counts in index_failed and so keeps the round from a full success.
        if (!e.summary) {
            card.status = "failed";
            card.error = "受管材料正文暂不可读";
            ++index_failed;
        } else if (e.blank) {
            card.status = "failed";
            card.error = "受管材料正文为空";
            ++index_failed;
        } else {
            card.status = "ok";
            card.summary = e.summary;
            ++indexed_ok;
        }
        auto locked = query_int(txn->conn(),
                                "SELECT EXISTS (SELECT 1 FROM diligence_material_index WHERE data_space_id = ? AND "
                                "case_id = ? AND document_link_id = ? AND user_locked = 1)",
                                job.data_space_id, job.owner_id, e.document_link_id);
        if (!locked) return std::unexpected(db_failure(locked.error()));
        // A locked card is left as it is, but its material has already been counted above. The
        // summary line therefore includes it among the indexed ones.
        if (locked->value_or(0) != 0) continue;
        if (auto w = diligence::upsert_diligence_material_index_card(txn->conn(), card); !w)
            return std::unexpected(db_failure(w.error()));
        // Runs inside the open transaction with 1 for the first card written, 2 for the next and
        // so on. Locked cards do not advance the number.
        if (const auto& written = worker.services().after_index_card_write) written(++cards_written);
    }
    // The source view counts and the index counts answer different questions. With three files of
    // which one could not be opened, the line reports two views read and one failed, then two
    // cards written well and none failed.
    const std::string summary = fmt::format(
        "目标公司：{}；交易类型：{}；基准日：{}；材料 {} 份；SourceView 成功 {} 份、部分读取 {} 份、失败 {} 份、排除 {} "
        "份；索引成功 {} 份、失败 {} 份；共 {} 页。",
        target_name, deal_type.value_or("未填写"), base_date.value_or("未填写"), total, completed, partial, failed,
        excluded, indexed_ok, index_failed, pages);
    // Raises the profile's revision along with the text, so a first round takes it from 1 to 2 and
    // a revision read before the round is out of date.
    if (auto w = txn->conn().execute("UPDATE diligence_profile SET ts_summary = ?, revision = revision + 1, "
                                     "updated_at = ? WHERE case_id = ? AND data_space_id = ?",
                                     summary, now, job.owner_id, job.data_space_id);
        !w)
        return std::unexpected(db_failure(w.error()));
    // The job passed in may be older than the row, so it is read again inside the transaction. The
    // ownership check and the state change both work on this copy.
    auto current = analysis_jobs::load_analysis_job(txn->conn(), job.id, job.data_space_id);
    if (!current) return std::unexpected(pipe_failure(current.error()));
    // If the job has meanwhile lost this worker or gone to another, the closing stops here and the
    // cards written above are not committed.
    if (current->active_worker_id != std::optional<std::string>(std::string(kIndexWorker)))
        return std::unexpected(AnalysisWorkerError::execution("尽调材料索引收口时 worker ownership 已失效"));
    // One partly read, failed or unindexed material is enough for a partial end. Excluded
    // materials do not count against success, so 9 completed and 1 excluded still succeed.
    const AnalysisJobState outcome =
        partial > 0 || failed > 0 || index_failed > 0 ? AnalysisJobState::partial : AnalysisJobState::succeeded;
    // The last checkpoint has to carry on the binding of an earlier one. A job without any is
    // treated as corrupt and is not closed.
    auto binding = analysis_jobs::find_latest_checkpoint_capability(txn->conn(), *current);
    if (!binding) return std::unexpected(pipe_failure(binding.error()));
    if (!*binding)
        return std::unexpected(pipe_failure(PipelineError::corrupt("收口 AnalysisJob 前缺少可恢复 checkpoint provenance")));
    auto closed = analysis_jobs::transition_analysis_job_state(txn->conn(), *current, outcome, std::nullopt,
                                                               worker.clock());
    if (!closed) return std::unexpected(pipe_failure(closed.error()));
    // Written from the job as it stands after the state change, so the checkpoint records the
    // finished job and not the running one.
    if (auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *closed, **binding, worker.clock()); !cp)
        return std::unexpected(pipe_failure(cp.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));

    // These three come after the commit because they work from what it stored: the ledger's
    // cleanup looks for the new cards through a transaction of its own, and the card task that is
    // woken needs to find them.
    record_diligence_unindexed_materials(worker, job);
    worker.wake_index_cards();
    start_forced_reocr_follow_up_round(worker, job);
    return outcome;
}

// Lists the materials that failed before they had a source view, then removes the rows that no
// longer apply. The round is already committed, so a failure is logged and not returned.
void record_diligence_unindexed_materials(AnalysisWorker& worker, const AnalysisJob& job) {
    if (job.goal != kIndexGoal) return;
    struct Failed {
        std::string unit_ref, reason;
    };
    std::vector<Failed> failed;
    {
        auto conn = worker.pool().acquire();
        if (!conn) return log_line("[diligence-unindexed] load failed reason=" + conn.error().text());
        // A material that failed after it had a view is left out, since the ledger is for files
        // that never got that far in this round.
        auto rows = conn->get().query(
            "SELECT unit_ref, COALESCE(reason_code, 'source_preparation_failed') FROM coverage_items WHERE "
            "data_space_id = ?1 AND analysis_job_id = ?2 AND coverage_kind = 'source_view' AND required = 1 AND "
            "state = 'failed' AND source_view_id IS NULL ORDER BY unit_ref",
            job.data_space_id, job.id);
        if (!rows) return log_line("[diligence-unindexed] load failed reason=" + rows.error().text());
        while (true) {
            auto step = rows->step();
            if (!step) return log_line("[diligence-unindexed] load failed reason=" + step.error().text());
            if (!*step) break;
            failed.push_back({rows->column_text(0), rows->column_text(1)});
        }
    }
    for (const auto& f : failed) {
        auto parsed = materials::parse_prelink_unit_ref(f.unit_ref);
        // A reference that cannot be parsed, or that names no path, is passed over without a log
        // line.
        if (!parsed || !*parsed) continue;
        const std::string& path = **parsed;
        auto txn = db::begin_immediate_transaction(worker.pool());
        // Each material has its own transaction, so one bad row does not cost the others theirs.
        // When no transaction can be had at all, the whole step ends, cleanup included.
        if (!txn) return log_line("[diligence-unindexed] begin failed reason=" + txn.error().text());
        // Gathers the errors of the three statements in one result, so that the loop can log the
        // row and go on to the next material.
        auto write = [&]() -> db::DbResult<void> {
            std::optional<std::string> link;
            {
                // Looks for a document that this scan tied to the same path, that is still linked
                // to the project and has no active view. Without one, link stays empty and the row
                // names the material by its path alone.
                auto st = QM_TRY(txn->conn().query(
                    "SELECT link.id FROM material_observations observation JOIN document_links link ON link.id = "
                    "observation.document_link_id AND link.data_space_id = observation.data_space_id WHERE "
                    "observation.data_space_id = ?1 AND observation.material_root_id = ?2 AND "
                    "observation.scan_generation = ?3 AND observation.relative_path = ?4 AND link.case_file_id = ?5 "
                    "AND link.unlinked_at IS NULL AND NOT EXISTS (SELECT 1 FROM source_views view WHERE "
                    "view.document_link_id = link.id AND view.data_space_id = link.data_space_id AND view.state = "
                    "'active') LIMIT 1",
                    job.data_space_id, job.material_root_id, job.scan_generation, path, job.owner_id));
                if (QM_TRY(st.step())) link = st.column_text(0);
            }
            std::optional<std::string> message;
            {
                // Failure messages for a material begin with its path and "：". Comparing the
                // prefix by substr, unlike LIKE, takes a "%" or "_" in a file name literally. The
                // newest message wins.
                auto st = QM_TRY(txn->conn().query(
                    "SELECT message FROM analysis_job_failures WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND "
                    "substr(message, 1, length(?3)) = ?3 ORDER BY created_at DESC, id DESC LIMIT 1",
                    job.data_space_id, job.id, path + "："));
                if (QM_TRY(st.step())) message = st.column_text(0);
            }
            // A reason of blanks alone would tell the reader nothing, so the general code replaces
            // it. The cut to 128 characters comes first.
            std::string reason = cut_chars(f.reason, 128);
            if (core::is_blank(reason)) reason = "source_preparation_failed";
            const std::string text =
                cut_chars(message ? *message : fmt::format("这份材料没能读出正文（{}）。", reason), 2048);
            const std::string now = now_text(worker.clock());
            // A material that fails again in a later round updates its row and keeps the first id
            // and created_at, because the conflict key is the path within its space, project and
            // root.
            QM_TRY(txn->conn().execute(
                "INSERT INTO diligence_unindexed_materials (id, data_space_id, case_id, material_root_id, "
                "document_link_id, relative_path, reason_code, message, created_at, updated_at) VALUES (?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?) ON CONFLICT (data_space_id, case_id, material_root_id, relative_path) DO UPDATE "
                "SET document_link_id = excluded.document_link_id, reason_code = excluded.reason_code, message = "
                "excluded.message, updated_at = excluded.updated_at",
                core::new_uuid_v4(), job.data_space_id, job.owner_id, job.material_root_id, link, path, reason, text,
                now, now));
            return {};
        };
        if (auto w = write(); !w) {
            log_line("[diligence-unindexed] row skipped reason=" + w.error().text());
            // The transaction goes out of scope without a commit, so nothing of this row is kept.
            continue;
        }
        if (auto c = txn->commit(); !c) log_line("[diligence-unindexed] commit failed reason=" + c.error().text());
    }

    // Reached also when this round had no failures, and that is how a mended file leaves the list.
    // Rows just written stay as long as the scan still finds the file accessible and it has no
    // card.
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return log_line("[diligence-unindexed] begin cleanup failed reason=" + txn.error().text());
    // Gone from the folder (or no longer readable) or indexed since: the
    // row has nothing left to tell.
    auto cleaned = txn->conn().execute(
        "DELETE FROM diligence_unindexed_materials WHERE data_space_id = ?1 AND case_id = ?2 AND ("
        "NOT EXISTS (SELECT 1 FROM prelink_material_observations prelink WHERE prelink.data_space_id = "
        "diligence_unindexed_materials.data_space_id AND prelink.material_root_id = "
        "diligence_unindexed_materials.material_root_id AND prelink.relative_path = "
        "diligence_unindexed_materials.relative_path AND prelink.scan_generation = ?3 AND prelink.access_state = "
        "'accessible') "
        "OR EXISTS (SELECT 1 FROM material_observations observation JOIN diligence_material_index card ON "
        "card.data_space_id = observation.data_space_id AND card.case_id = diligence_unindexed_materials.case_id "
        "AND card.document_link_id = observation.document_link_id WHERE observation.data_space_id = "
        "diligence_unindexed_materials.data_space_id AND observation.material_root_id = "
        "diligence_unindexed_materials.material_root_id AND observation.relative_path = "
        "diligence_unindexed_materials.relative_path AND observation.scan_generation = ?3))",
        job.data_space_id, job.owner_id, job.scan_generation);
    if (!cleaned) return log_line("[diligence-unindexed] cleanup failed reason=" + cleaned.error().text());
    if (auto c = txn->commit(); !c) log_line("[diligence-unindexed] cleanup commit failed reason=" + c.error().text());
}

// Starts another round when requests for re-recognition are left over, for instance one made after
// this round had passed its recognition stage. As above, troubles are only logged.
void start_forced_reocr_follow_up_round(AnalysisWorker& worker, const AnalysisJob& job) {
    if (job.goal != kIndexGoal) return;
    int64_t pending = 0;
    {
        auto conn = worker.pool().acquire();
        if (!conn) return log_line("[forced-reocr] follow-up pending check failed: " + conn.error().text());
        // Counts the claimable requests whose material this scan found accessible, matched by path
        // or by source reference. Parameter ?3, the owner, does not occur in the text here, so
        // claimable_reocr_requests_sql has to be checked before the numbers are changed.
        auto st = conn->get().query(
            "SELECT COUNT(*) FROM (" + recognition::claimable_reocr_requests_sql() +
                ") claimable WHERE EXISTS (SELECT 1 FROM prelink_material_observations prelink WHERE "
                "prelink.data_space_id = ?1 AND prelink.material_root_id = ?2 AND prelink.scan_generation = ?4 AND "
                "prelink.access_state = 'accessible' AND (prelink.relative_path = claimable.relative_path OR "
                "prelink.source_ref = claimable.source_ref))",
            job.data_space_id, job.material_root_id, job.owner_id, job.scan_generation);
        if (!st) return log_line("[forced-reocr] follow-up pending check failed: " + st.error().text());
        auto step = st->step();
        if (!step) return log_line("[forced-reocr] follow-up pending check failed: " + step.error().text());
        // COUNT returns a row even when nothing matches, so checking the step for an error is
        // enough.
        pending = st->column_int64(0);
    }
    if (pending == 0) return;
    // Without a host principal for the space no round is started; the requests stay queued.
    if (!db::resolve_host_principal(worker.pool(), job.data_space_id))
        return log_line("[forced-reocr] follow-up round skipped: principal unavailable");
    const auto& start = worker.services().start_diligence_index_round;
    if (!start) return log_line("[forced-reocr] follow-up round not enqueued: 尽调材料索引轮次不可用");
    auto queued = start(job.data_space_id, job.owner_id);
    if (!queued) return log_line("[forced-reocr] follow-up round not enqueued: " + queued.error());
    // False means that the call went well but queued nothing, so there is no job for the worker to
    // wake to.
    if (*queued) worker.wake();
}

}  // namespace qm::analysis_worker
