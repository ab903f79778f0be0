// What the attachment code tells the pages about the recognition of one
// attachment, and the port through which it starts the text worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/event_hub.h"

namespace qm::workspace_attachments {

inline constexpr std::string_view kAttachmentProgressEvent = "workbench-attachment-progress";

// {"workspaceId", "attachmentId", "status" ("queued", "processing", "ready",
// "failed"), "error" (text or null)}.
void emit_attachment_progress(commands::EventHub& hub, std::string_view workspace_id,
                              std::string_view attachment_id, std::string_view status,
                              const std::optional<std::string>& error);

// One attachment whose text needs recognition.
struct AttachmentWorkerRequest {
    std::string workspace_id;
    std::string data_space_id;
    std::string attachment_id;
    bool remove_watermark = false;
    std::string principal_id;  // empty when no principal asked for it
};

// Starts one detached text-worker task for an attachment. Held in the
// managed state; without one a queued row stays queued until a worker is
// started for it.
class AttachmentWorkerLauncher {
public:
    virtual ~AttachmentWorkerLauncher() = default;
    virtual void spawn_attachment_text_worker(const AttachmentWorkerRequest& request) = 0;
};

}  // namespace qm::workspace_attachments
