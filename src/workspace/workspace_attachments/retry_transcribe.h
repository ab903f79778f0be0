// Sending an attachment back to the text worker after its first outcome: a
// new recognition, plain or with the watermark removed, or speech-to-text
// of an audio file. Each puts the row back to waiting with its reason
// marker, drops the derived text reference (the file stays until the worker
// writes the new text over it), announces "queued" and starts one worker.
// The update is a compare-and-set on the row's state, so a second request
// while the first is still waiting or running is refused and writes nothing.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/commands/event_hub.h"
#include "foundation/db/pool.h"
#include "foundation/settings/settings_record.h"
#include "workspace/workspace_attachments/progress.h"

namespace qm::workspace_attachments {

// The reasons written after the queued marker, which the worker hands on.
inline constexpr std::string_view kRetryReason = "用户要求重新抽取";
inline constexpr std::string_view kRetryDewatermarkReason = "用户要求去水印重识别";
inline constexpr std::string_view kTranscribeReason = "用户要求转录为文字";

// The answer to a request for a row that is waiting, running, still being
// finalised or gone.
inline constexpr std::string_view kAttachmentBusyText =
    "附件不存在、不属于当前工作区,或正在处理中(请等当前这轮跑完再重跑)";

struct AttachmentRequeue {
    db::Pool* pool = nullptr;
    commands::EventHub* events = nullptr;         // the program's hub when null
    AttachmentWorkerLauncher* worker = nullptr;  // without one the row stays queued
    // The principal bound to a window's workbench surface when it shows this
    // data space and workspace, else the refusal text; without it no window
    // may send a court delivery back.
    std::function<std::expected<std::string, std::string>(std::string_view window_label,
                                                          std::string_view data_space_id,
                                                          std::string_view workspace_id)>
        authorize_surface;
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    std::function<void()> warm_up_asr;  // starts the speech-to-text box's warm-up; may be empty
};

// Whether the row may be worked on for this principal: present, not
// removed, not under finalisation, its workspace active, and either picked
// by the lawyer into a workspace that takes attachments or a court delivery
// in its case's user workspace delivered to `principal_id`.
db::DbResult<bool> attachment_in_work_scope(db::Pool& pool, std::string_view data_space_id,
                                            std::string_view workspace_id, std::string_view attachment_id,
                                            std::string_view principal_id);

// A new recognition of a failed or ready attachment, asked from the window
// `window_label`.
std::expected<void, std::string> retry_workspace_attachment_ocr(const AttachmentRequeue& requeue,
                                                                std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view attachment_id, bool dewatermark,
                                                                std::string_view window_label);

// Speech-to-text of a user-selected audio attachment that is unsupported,
// failed or ready.
std::expected<void, std::string> transcribe_workspace_attachment(const AttachmentRequeue& requeue,
                                                                 std::string_view data_space_id,
                                                                 std::string_view workspace_id,
                                                                 std::string_view attachment_id);

}  // namespace qm::workspace_attachments
