// A case folder moved to another place on disk: found again by its file
// identity, checked to be the case's own folder, and the case's material
// root and document links moved to the new place in one transaction, then
// rescanned. Paths here are Linux paths: "/" separates, and names compare
// byte for byte (case-sensitively).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"

namespace qm::case_import {

// True when `path` has at least the components of `root` and they are equal.
bool path_is_within(std::string_view path, std::string_view root);
// `path` moved from under `old_root` to under `new_root`; none when it is not under it.
std::optional<std::string> rebase_path_under_root(std::string_view path, std::string_view old_root,
                                                  std::string_view new_root);
// Rebased from the old canonical root, else from the old display root, else unchanged.
std::string rebase_document_link_path(std::string_view path, std::string_view old_canonical_root,
                                      std::string_view old_display_root, std::string_view new_canonical_root,
                                      std::string_view new_display_root);

struct RelocationFolder {
    std::string display_path, canonical_path, file_identity;
};
struct RelocationCandidate {
    std::string case_id, root_id, canonical_path, display_path, file_identity;
};

// Roots of unarchived litigation cases of the data space at another path
// with the folder's file identity, ordered by case id.
std::expected<std::vector<RelocationCandidate>, db::DbError> find_roots_by_identity(db::V5Database& database,
                                                                                   std::string_view data_space_id,
                                                                                   const RelocationFolder& folder);

// Tries to move the candidate's root to the folder; answers the outcome code
// for the import's warnings. Never fails: declines and failures are codes.
std::string relocate_material_root(db::V5Database& database, std::string_view data_space_id,
                                   std::string_view principal_id, const RelocationCandidate& candidate,
                                   const RelocationFolder& folder);

}  // namespace qm::case_import
