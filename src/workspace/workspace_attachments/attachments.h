// A workspace attachment is a file on the lawyer's disk attached to a
// workbench workspace. The source file is never copied or written; the row
// records where and which file it is and the state of its text. This header
// holds the vocabulary the other attachment code reads from the rows: the
// markers at the start of `last_error`, the status word and error text the
// front end sees, the front-end record of one attachment, and the one
// condition saying which workspaces take user-selected attachments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "case/case_domain/attachment_workspaces.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/pool.h"

namespace qm::workspace_attachments {

// Markers at the start of `last_error`, each ending in one space.
inline constexpr std::string_view kQueuedMarker = "[workspace_ocr:queued] ";
inline constexpr std::string_view kProcessingMarker = "[workspace_ocr:processing] ";
inline constexpr std::string_view kSuspectMarker = "[direct_text_quality:suspect] ";
inline constexpr std::string_view kPartialMarker = "[vision_transcription:partial] ";

// The text shown for a failed court delivery, whatever its stored error.
inline constexpr std::string_view kCourtAttachmentFailedCode = "court_attachment_processing_failed";

// The status word of a row: "partial", "review" or "ready" for a ready
// row by its marker, "processing" or "queued" for one that needs OCR, any
// other status as stored.
std::string attachment_display_status(std::string_view extraction_status, const std::optional<std::string>& last_error);

// The error text the front end may show: a failed row's stored text (a
// court delivery only its fixed code), a ready row's suspect or partial
// note, otherwise none.
std::optional<std::string> attachment_public_error(std::string_view extraction_status, bool court_delivery,
                                                   const std::optional<std::string>& last_error);

// One attachment as the front end sees it.
struct AddedAttachment {
    std::string id;
    std::string filename;
    std::string display_name;
    std::string access_state;
    bool has_derived_text = false;
    std::string extraction_status;  // the status word
    std::optional<std::string> last_error;  // the public error text
};

// The workspaces that take user-selected attachments, as a condition on
// `workbench_workspaces` aliased "workspace": active standalone user
// workspaces and the user workspaces of consultation cases. It is the
// user-selected branch of the table's insert guard.
inline const std::string USER_ATTACHMENT_WORKSPACE_SQL = case_domain::user_attachment_workspace_condition("workspace");

// Whether the workspace of this id and data space takes user attachments;
// otherwise the Chinese text to answer.
std::expected<void, std::string> verify_user_attachment_workspace(db::Pool& pool, std::string_view workspace_id,
                                                                  std::string_view data_space_id);

}  // namespace qm::workspace_attachments

template <>
struct qm::core::JsonRecord<qm::workspace_attachments::AddedAttachment> {
    using T = qm::workspace_attachments::AddedAttachment;
    static constexpr std::string_view name = "AddedAttachment";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::filename>("filename"),
        json_field<&T::display_name>("displayName"),
        json_field<&T::access_state>("accessState"),
        json_field<&T::has_derived_text>("hasDerivedText"),
        json_field<&T::extraction_status>("extractionStatus"),
        json_field<&T::last_error>("lastError"),
    };
};
