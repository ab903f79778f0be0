// The first processing of a court-delivery document: the court e-delivery
// download keeps a managed copy below `court-delivery-inbox` and inserts the
// attachment pending. Its finalisation reads the copy's own text, writes the
// derived text and moves the row, in one compare-and-set, to "ready",
// "needs_ocr" (for the text worker), "unsupported" or "failed", each with a
// fixed code rather than the probe's own words.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/db/pool.h"
#include "case/materials/extraction_gate.h"
#include "workspace/workspace_attachments/attachments.h"

namespace qm::workspace_attachments {

inline constexpr std::string_view kCourtDeliveryInbox = "court-delivery-inbox";

// The row an attachment record is made from.
struct AttachmentRecordRow {
    std::string id, filename, display_name, access_state;
    std::optional<std::string> derived_text_ref;
    std::string extraction_status;
    std::optional<std::string> last_error;
    std::string canonical_path, origin_kind;
};

AddedAttachment attachment_record_from_row(const AttachmentRecordRow& row);

// A file the program keeps in a managed folder below `root`: the folder's
// relative path must be a valid one with no link on the way, the stored path
// must not itself be a link, and it must resolve to an existing regular file
// inside that folder. Answers the resolved path or why not.
std::expected<std::filesystem::path, std::string> resolve_existing_managed_path(const std::filesystem::path& root,
                                                                                std::string_view relative_folder,
                                                                                const std::filesystem::path& stored_path);

// Finalises one pending court delivery for its principal; answers its
// record or one code ("managed_attachment_processing_not_pending", ...).
// Holds the attachment's text lock from its read to its compare-and-set, so
// that of two finalisations of one row the loser never touches the
// winner's text. Blocking.
std::expected<AddedAttachment, std::string> finalize_court_delivery_attachment(
    db::Pool& pool, const base::V5Paths& paths, const materials::MaterialExtractionPort& extraction,
    std::string_view data_space_id, std::string_view workspace_id, std::string_view attachment_id,
    std::string_view principal_id);

}  // namespace qm::workspace_attachments
