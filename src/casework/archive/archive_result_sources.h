// The sources of an archive sorting result: the identity each sorted
// material was sorted from, and the re-check of the case's materials against
// it before the result is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/material_access/material_access.h"

namespace qm::material_access {

// One sorted material of a result: its relative path and the identity it
// was sorted from, six fields joined by "|": relative path, source SHA-256,
// source view id, source view revision (decimal), content key, inventory ref.
struct ArchiveResultItem {
    std::string rel_path, source_key;
};

// The identity of a material as a result records it ("|" in a field is
// written as ",").
std::string archive_source_key(std::string_view rel_path, std::string_view source_sha256,
                               std::string_view source_view_id, int64_t source_view_revision,
                               std::string_view content_key, std::string_view inventory_ref);

struct ArchiveSourceIdentity {
    std::string rel_path, source_sha256, source_view_id, source_view_revision, content_key, inventory_ref;
};
// None unless the key splits into exactly six fields.
std::optional<ArchiveSourceIdentity> parse_archive_source_key(std::string_view key);

// Whether each item still names exactly one listed, unexcluded material of
// the same identity (paths compared with "\" read as "/"); the first
// mismatch as a message for the lawyer.
std::optional<std::string> check_archive_sources_consistent(const std::vector<ArchiveResultItem>& items,
                                                            const std::vector<AccessibleCaseMaterial>& materials);

// The re-check run before a sorting result is shown: the consistency check,
// then each item's original matched in the current inventory, re-hashed and
// compared (SHA-256 letter case ignored). Passed: none; a mismatch: its
// message; a failure of the check itself: the error.
AccessResult<std::optional<std::string>> recheck_archive_result_sources(db::Pool& pool, std::string_view case_file_id,
                                                                        const std::vector<ArchiveResultItem>& items);

}  // namespace qm::material_access
