/*
 * Packs the state of one attachment into a JSON object and emits it on the given hub under the
 * shared attachment progress event name.
 */
#include "workspace/workspace_attachments/progress.h"

#include "foundation/core/json.h"

namespace qm::workspace_attachments {

void emit_attachment_progress(commands::EventHub& hub, std::string_view workspace_id,
                              std::string_view attachment_id, std::string_view status,
                              const std::optional<std::string>& error) {
    core::Json payload = core::Json::object();
    payload["workspaceId"] = std::string(workspace_id);
    payload["attachmentId"] = std::string(attachment_id);
    payload["status"] = std::string(status);
    // The key is present even without an error, as null, so a reader need not test for it.
    payload["error"] = error ? core::Json(*error) : core::Json(nullptr);
    hub.emit(kAttachmentProgressEvent, std::move(payload));
}

}  // namespace qm::workspace_attachments
