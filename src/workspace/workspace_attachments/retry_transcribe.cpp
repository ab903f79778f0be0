/*
 * Puts an attachment back in the queue for recognition or speech-to-text. Both requests check
 * their scope with reads, then call requeue_row, whose conditional update decides whether the
 * request goes through, and last announce_and_start. The event and the worker therefore come only
 * after the row is waiting, and a refused request announces nothing. Database errors in the scope
 * reads go to the diagnostic log and are answered with a fixed code, while those of the update
 * reach the caller with their text.
 */
#include "workspace/workspace_attachments/retry_transcribe.h"

#include <optional>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "case/extraction/extraction.h"
#include "case/ocr_engines/ocr_engines.h"
#include "workspace/workspace_attachments/attachments.h"

namespace qm::workspace_attachments {

namespace {

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Changes A to Z only and leaves other bytes alone, so UTF-8 names survive whatever the locale:
// "会见录音.M4A" becomes "会见录音.m4a".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Keeps three outcomes apart: a database error, no matching row (an empty optional) and the text
// of the first column. Values are bound by position, so the statement must use ?1 for the id, ?2
// for the data space and ?3 for the workspace. All three are string views, and the compiler will
// not notice a swap.
db::DbResult<std::optional<std::string>> first_text(db::Pool& pool, const std::string& sql, std::string_view id,
                                                    std::string_view space, std::string_view workspace_id) {
    auto conn = QM_TRY(pool.acquire());
    auto st = QM_TRY(conn.get().query(sql, id, space, workspace_id));
    if (!QM_TRY(st.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(st.get<std::string>(0)));
}

// Back to waiting with `marker`, from one of the accepted states only.
db::DbResult<int64_t> requeue_row(db::Pool& pool, std::string_view space, std::string_view workspace_id,
                                  std::string_view attachment_id, std::string_view accepted_states,
                                  const std::string& marker) {
    auto conn = QM_TRY(pool.acquire());
    // The state test and the write are one statement. Of two requests for a ready row, the first
    // sets 'needs_ocr', which neither caller's list accepts, and the second changes 0 rows.
    // accepted_states is pasted into the SQL as quoted words, so it has to stay a literal from
    // this file and never carry request data.
    return conn.get().execute(
        "UPDATE workspace_attachments SET extraction_status = 'needs_ocr', derived_text_ref = NULL, "
        "derived_text_sha256 = NULL, last_error = ?1, updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 AND "
        "workspace_id = ?5 AND removed_at IS NULL AND managed_processing_state IS NULL AND extraction_status IN (" +
            std::string(accepted_states) + ")",
        marker, core::now_rfc3339(), attachment_id, space, workspace_id);
}

void announce_and_start(const AttachmentRequeue& requeue, std::string_view space, std::string_view workspace_id,
                        std::string_view attachment_id, bool dewatermark, std::string principal_id) {
    // Sent even when there is no worker to start, since the row is already waiting by now.
    emit_attachment_progress(requeue.events ? *requeue.events : commands::event_hub(), workspace_id, attachment_id,
                             "queued", std::nullopt);
    // The views are copied into strings here, because they point into the caller's buffers.
    if (requeue.worker)
        requeue.worker->spawn_attachment_text_worker(AttachmentWorkerRequest{
            std::string(workspace_id), std::string(space), std::string(attachment_id), dewatermark,
            std::move(principal_id)});
}

}  // namespace

db::DbResult<bool> attachment_in_work_scope(db::Pool& pool, std::string_view data_space_id,
                                            std::string_view workspace_id, std::string_view attachment_id,
                                            std::string_view principal_id) {
    // Two ways in, told apart by origin_kind. A user-selected row rests on the workspace condition
    // alone and ignores ?4; a court delivery must sit in the user workspace of its own case and
    // carry the given principal. Archived workspaces drop out in the join for both.
    const std::string sql =
        "SELECT EXISTS (SELECT 1 FROM workspace_attachments a JOIN workbench_workspaces workspace ON workspace.id = "
        "a.workspace_id AND workspace.data_space_id = a.data_space_id AND workspace.archived_at IS NULL WHERE a.id = "
        "?1 AND a.data_space_id = ?2 AND a.workspace_id = ?3 AND a.removed_at IS NULL AND "
        "a.managed_processing_state IS NULL AND ((a.origin_kind = 'user_selected' AND " +
        USER_ATTACHMENT_WORKSPACE_SQL +
        ") OR (a.origin_kind = 'court_delivery' AND workspace.scope_kind = 'case' AND workspace.workspace_purpose = "
        "'user' AND workspace.case_id = a.managed_case_id AND a.managed_principal_id = ?4)))";
    auto conn = QM_TRY(pool.acquire());
    auto st = QM_TRY(conn.get().query(sql, attachment_id, data_space_id, workspace_id, principal_id));
    // EXISTS yields one row holding 0 or 1, so there is no empty result to handle.
    QM_TRY(st.step());
    return QM_TRY(st.get<int64_t>(0)) != 0;
}

std::expected<void, std::string> retry_workspace_attachment_ocr(const AttachmentRequeue& requeue,
                                                                std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view attachment_id, bool dewatermark,
                                                                std::string_view window_label) {
    db::Pool& pool = *requeue.pool;
    auto query_failed = [](const db::DbError& e) {
        base::append_diagnostic_log_line("[workbench-attachments] ocr_retry scope_query failed: " + e.text());
        return refuse("attachment_ocr_retry_scope_query_failed");
    };
    // The origin is read first because it decides whether a principal is needed at all. For a
    // user-selected attachment principal_id stays empty.
    auto origin = first_text(pool,
                             "SELECT origin_kind FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 AND "
                             "workspace_id = ?3 AND removed_at IS NULL",
                             attachment_id, data_space_id, workspace_id);
    if (!origin) return query_failed(origin.error());
    if (!*origin) return refuse("attachment_ocr_retry_scope_rejected");
    std::string principal_id;
    if (**origin == "court_delivery") {
        // A delivery is sent back only from the window whose workbench shows it.
        if (!requeue.authorize_surface) return refuse("workbench_surface_scope_rejected");
        // A refusal is passed on unchanged. The principal found here feeds the scope check below,
        // so a window that shows the workspace still cannot send back a delivery made to someone
        // else.
        principal_id = QM_TRY(requeue.authorize_surface(window_label, data_space_id, workspace_id));
    }
    // Adds what the first read did not look at: an archived workspace, a row under finalisation
    // and the rule for its origin. It has to follow the authorization, which supplies the
    // principal.
    auto in_scope = attachment_in_work_scope(pool, data_space_id, workspace_id, attachment_id, principal_id);
    if (!in_scope) return query_failed(in_scope.error());
    if (!*in_scope) return refuse("attachment_ocr_retry_scope_rejected");

    // The marker is stored in last_error. With dewatermark set the row reads
    // "[workspace_ocr:queued] 用户要求去水印重识别".
    const std::string marker =
        std::string(kQueuedMarker) + std::string(dewatermark ? kRetryDewatermarkReason : kRetryReason);
    auto changed = requeue_row(pool, data_space_id, workspace_id, attachment_id, "'failed', 'ready'", marker);
    if (!changed) return std::unexpected("重试附件 OCR 失败:" + changed.error().text());
    // The row may have been removed or queued by another request since the scope check, so only
    // the number of changed rows settles the matter.
    if (*changed != 1) return refuse(kAttachmentBusyText);
    announce_and_start(requeue, data_space_id, workspace_id, attachment_id, dewatermark, std::move(principal_id));
    return {};
}

std::expected<void, std::string> transcribe_workspace_attachment(const AttachmentRequeue& requeue,
                                                                 std::string_view data_space_id,
                                                                 std::string_view workspace_id,
                                                                 std::string_view attachment_id) {
    db::Pool& pool = *requeue.pool;
    // Settings come before any row is read, so a missing channel is reported even for an unknown
    // id. load_settings is called without a test and must be set, unlike worker and warm_up_asr.
    auto settings = requeue.load_settings();
    if (!settings) return std::unexpected("读取设置失败: " + settings.error());
    if (!ocr_engines::transcription_endpoint_config(*settings))
        return refuse(
            "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    // Court deliveries never come this way: only what the lawyer picked.
    auto filename = first_text(
        pool,
        "SELECT a.filename FROM workspace_attachments a JOIN workbench_workspaces workspace ON workspace.id = "
        "a.workspace_id AND workspace.data_space_id = a.data_space_id WHERE a.id = ?1 AND a.data_space_id = ?2 AND "
        "a.workspace_id = ?3 AND a.removed_at IS NULL AND a.managed_processing_state IS NULL AND a.origin_kind = "
        "'user_selected' AND " +
            USER_ATTACHMENT_WORKSPACE_SQL,
        attachment_id, data_space_id, workspace_id);
    if (!filename) {
        base::append_diagnostic_log_line("[workbench-attachments] transcribe scope_query failed: " +
                                         filename.error().text());
        return refuse("attachment_transcription_scope_query_failed");
    }
    // The scope conditions are part of the query for the name, so a court delivery, a removed row
    // and one under finalisation all end here like an unknown id.
    if (!*filename) return refuse("attachment_transcription_scope_rejected");
    // Decided by the stored file name alone; the file itself is not opened here.
    if (!extraction::is_audio_file_name(ascii_lower(**filename))) return refuse("这份材料不是录音，不能转录为文字");

    const std::string marker = std::string(kQueuedMarker) + std::string(kTranscribeReason);
    // Accepts 'unsupported' as well, which a retry does not: audio files stand in that state after
    // the intake, and this request is what moves them on.
    auto changed =
        requeue_row(pool, data_space_id, workspace_id, attachment_id, "'unsupported', 'failed', 'ready'", marker);
    if (!changed) return std::unexpected("排入录音转录失败:" + changed.error().text());
    if (*changed != 1) return refuse(kAttachmentBusyText);
    // There is no watermark in audio, and no principal is needed because only user-selected
    // attachments get this far.
    announce_and_start(requeue, data_space_id, workspace_id, attachment_id, false, {});
    // Comes last, so a refused request does not start a warm-up.
    if (requeue.warm_up_asr) requeue.warm_up_asr();
    return {};
}

}  // namespace qm::workspace_attachments
