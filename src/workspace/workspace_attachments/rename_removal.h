// Renaming an attachment (only the name shown, which the folder tree also
// reads as its relative path) and taking it out of its workspace (the row
// is kept with `removed_at` set and only its derived text file is deleted).
// Neither touches the source file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/db/pool.h"

namespace qm::workspace_attachments {

inline constexpr std::size_t kMaxAttachmentNameChars = 120;

// The name trimmed of white space, or the refusal: empty, more than 120
// characters, a "/" or "\" (they would read as folder levels), a control
// character.
std::expected<std::string, std::string> validate_attachment_display_name(std::string_view raw);

// Renames the active attachment of this workspace.
std::expected<void, std::string> rename_workspace_attachment(db::Pool& pool, std::string_view data_space_id,
                                                             std::string_view workspace_id,
                                                             std::string_view attachment_id,
                                                             std::string_view display_name);

// Removes the active attachment of this workspace and deletes its derived
// text file (a file already gone is no failure).
std::expected<void, std::string> remove_workspace_attachment(db::Pool& pool, const base::V5Paths& paths,
                                                             std::string_view data_space_id,
                                                             std::string_view workspace_id,
                                                             std::string_view attachment_id);

}  // namespace qm::workspace_attachments
