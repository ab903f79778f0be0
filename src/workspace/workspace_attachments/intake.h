// The intake of files and folders the lawyer picked into a workspace as
// attachments. Each file's place, identity and hash are recorded and its
// native text probed: a text is written as the derived text at once, a file
// that needs recognition is left queued for the text worker, a file of no
// known kind is kept as unsupported. Picked folders are walked with the
// material walk's rules, and each file found keeps its path relative to the
// picked folder as its display name. Problems with single files never fail
// the call: they come back as skipped paths with their reasons.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/pool.h"
#include "case/materials/extraction_gate.h"
#include "case/materials/file_identity.h"
#include "workspace/workspace_attachments/attachments.h"
#include "workspace/workspace_attachments/progress.h"

namespace qm::workspace_attachments {

struct SkippedAttachment {
    std::string display_name;  // the label of the path
    std::string reason;        // a Chinese text or a reason code
};

struct AddAttachmentsResult {
    std::vector<AddedAttachment> added;
    std::vector<SkippedAttachment> skipped;
};

// What the intake works with. `worker` may be null: queued rows then stay
// queued (their progress event is still sent).
struct AttachmentIntake {
    db::Pool* pool = nullptr;
    const base::V5Paths* paths = nullptr;
    const materials::MaterialExtractionPort* extraction = nullptr;
    commands::EventHub* events = nullptr;
    AttachmentWorkerLauncher* worker = nullptr;
    // Test seam of the hashing; with it the files are worked one after
    // another, without the intake's own threads.
    materials::HashProbe* hash_probe = nullptr;
};

// One file to take in: its path, whether a picked folder's walk found it,
// and its label (the file name, or the path relative to the picked folder).
struct AttachmentCandidate {
    std::filesystem::path path;
    bool from_folder = false;
    std::string label;
};

// The picked paths expanded into candidates (sorted by path, duplicates
// dropped) and the entries skipped on the way. System junk files and
// anything below a junk folder are dropped without a trace.
struct ExpandedSelection {
    std::vector<AttachmentCandidate> candidates;
    std::vector<SkippedAttachment> skipped;
};
ExpandedSelection expand_attachment_selection(const std::vector<std::string>& paths_to_add);

// The last component of a path, or the whole path when it has none.
std::string attachment_label_of(const std::filesystem::path& path);

// The text of a reason code of the walk: "direct_text_too_short" in Chinese,
// any other code unchanged.
std::string skip_reason_text(std::string_view reason_code);

// Takes the picked paths into the workspace, filing the new rows under
// `folder_id` when one is given. The workspace is checked before any path
// is looked at. The files are hashed and probed a few at a time on threads
// of the intake's own; their rows are written one by one in the order of
// the answer. Fails with one Chinese text; rows added before a failure
// stay. Blocking.
std::expected<AddAttachmentsResult, std::string> add_workspace_attachments(
    const AttachmentIntake& intake, std::string_view data_space_id, std::string_view workspace_id,
    const std::vector<std::string>& paths_to_add, const std::optional<std::string>& folder_id);

}  // namespace qm::workspace_attachments

template <>
struct qm::core::JsonRecord<qm::workspace_attachments::SkippedAttachment> {
    using T = qm::workspace_attachments::SkippedAttachment;
    static constexpr std::string_view name = "SkippedAttachment";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::display_name>("displayName"),
        json_field<&T::reason>("reason"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workspace_attachments::AddAttachmentsResult> {
    using T = qm::workspace_attachments::AddAttachmentsResult;
    static constexpr std::string_view name = "AddAttachmentsResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::added>("added"),
        json_field<&T::skipped>("skipped"),
    };
};
