// The workbench's road from a listed material to its file: a case material
// named by its document link (its case must lie in the workspace's scope,
// then the case-material routines take over), or a workspace attachment
// named by its id (checked wholly here). Every call checks again, in a fixed
// order, that the material still belongs to the active workspace, is no
// system junk file, has the content key the listing gave and that its file
// is still the recorded one. An attachment's original is checked and read
// through one descriptor, opened without following a link and only when it
// is a regular file; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "case/material_access/material_access.h"

namespace qm::material_access {

// The one material a call names: a document link or an attachment.
struct WorkbenchMaterialRef {
    enum class Kind { document_link, attachment };
    Kind kind = Kind::document_link;
    std::string id;
};

// Exactly one of the two ids, not blank; else "material_access_invalid_reference".
AccessResult<WorkbenchMaterialRef> validate_material_reference(const std::optional<std::string>& document_link_id,
                                                               const std::optional<std::string>& attachment_id);
// The inventory reference, given and not blank; else
// "material_access_inventory_ref_required".
AccessResult<std::string> require_inventory_ref(const std::optional<std::string>& inventory_ref);

// The case of a live document link whose case is the workspace's case or a
// member of its case series.
AccessResult<std::string> resolve_workspace_document_link_case(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view workspace_id,
                                                               std::string_view document_link_id);

// For a court-delivery attachment, the principal bound to the calling
// window's workbench surface (refused without `surfaces`); nothing for any
// other origin.
AccessResult<std::optional<std::string>> check_attachment_origin_scope(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view workspace_id,
                                                                       std::string_view attachment_id,
                                                                       std::string_view window_label,
                                                                       const WorkbenchSurfaceCheck* surfaces);

// An attachment as the access query gives it.
struct WorkspaceAttachmentAccessRow {
    std::string source_path;     // the path the user picked
    std::string canonical_path;  // recorded when it was added
    std::string file_identity;
    std::string access_state;
    int64_t byte_size = 0;
    std::string source_sha256;
    std::optional<std::string> markdown_ref;  // the derived text, relative to `source-views`
    std::string content_key;  // id:file_identity:source_sha256:(derived_text_sha256 | "no-derived")
    std::string origin_kind;  // "user_selected" or "court_delivery"
};

// The attachment after the scope, junk, content-key and access-state checks.
AccessResult<WorkspaceAttachmentAccessRow> load_workspace_attachment_access(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id, std::string_view attachment_id,
    std::string_view content_key, const std::optional<std::string>& principal_id);

// "managed_original_requires_host_stream" for a court-delivery original.
AccessResult<void> ensure_not_managed_original(std::string_view origin_kind, bool reads_original);

// The original opened through its canonical path (no link followed, a
// regular file only), its open descriptor's identity and size checked
// against the row. Nothing is read yet.
AccessResult<VerifiedOriginal> resolve_attachment_original_path(const WorkspaceAttachmentAccessRow& row);
// The same, then the whole descriptor hashed and compared.
AccessResult<VerifiedOriginal> verify_attachment_original(const WorkspaceAttachmentAccessRow& row);
// The original's bytes (at most 128 MiB, refused on the recorded size
// before the file is touched), read from the checked descriptor.
AccessResult<std::string> read_attachment_original_bytes(const WorkspaceAttachmentAccessRow& row);
// The derived text under `source-views`, its empty table cells compacted.
AccessResult<std::string> read_attachment_derived_text(const base::V5Paths& paths,
                                                       const WorkspaceAttachmentAccessRow& row);

void register_workbench_material_access_commands(commands::CommandTable& table);

}  // namespace qm::material_access
