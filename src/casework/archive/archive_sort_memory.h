// The sort memory of a case folder: the placements the lawyer fixed, bound
// to the content digest of each file, so that the next archive preparation
// of the same folder starts from them; and the two wizard steps that read or
// write it: binding a unit plan to the files on disk and saving the sorting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_scan.h"
#include "foundation/core/json.h"

namespace qm::archive {

// A placement's category or stage fixed by the lawyer or by memory.
bool is_pinned_archive_assignment(const core::Json& assignment);
bool is_stage_pinned_archive_assignment(const core::Json& assignment);
// The trimmed reason unless it is empty or a machine marker (manual,
// manual:…, filename:…, memory:…).
std::optional<std::string> meaningful_reason(std::string_view reason);
bool is_procedure_stage_value(std::string_view stage);

// "file", "pdf_pages:s-e", "image:n".
std::string coverage_text(const core::Json& coverage);
// {relPath, contentSha256, coverage} per source, sorted; or the refusal.
std::expected<core::Json, std::string> unit_source_fingerprints(const core::Json& sources);
// The source paths of the units under review, first seen first.
std::vector<std::string> review_required_rel_paths(const core::Json& units);
// The canonical path of a unit source's file inside the case folder,
// never through a link.
std::expected<std::filesystem::path, std::string> resolve_archive_source(const std::filesystem::path& root,
                                                                         std::string_view rel_path);

struct SortMemory {
    int version = 0;  // 0 for no memory
    std::map<std::string, std::string> by_rel_path, by_stem, stages, content_sha256, stage_sha256;
    std::map<std::string, core::Json> by_unit;
    int unit_memory_version = 0;
    std::map<std::string, core::Json> other;  // kept as read
};

// The key of a file in the memory's "by_stem": the last component of the
// path without its last extension (a name whose only dot starts it keeps
// it); none when that is empty or not valid UTF-8, so a name that is not
// text is neither remembered nor looked up by its stem.
std::optional<std::string> archive_file_stem(std::string_view path);

// 卷宗装订/分类记忆.json under the root.
std::filesystem::path sort_memory_path(const std::filesystem::path& root);
// Never fails: unreadable or invalid gives the empty memory; the legacy
// _archive/sort_memory.json is read when the new file cannot be.
SortMemory load_sort_memory(const std::filesystem::path& root);
std::string sort_memory_json(const SortMemory& memory);
// Atomic replacement; the old file stays on failure.
std::expected<void, std::string> save_sort_memory(const std::filesystem::path& root, const SortMemory& memory);
// The sorting checked against the scanned files and the kind's catalogue:
// every file placed once, by a catalogue code, exclude or unclassified.
std::expected<void, std::string> validate_sort_assignments(ArchiveKind kind, const MaterialRootScan& scan,
                                                           const core::Json& assignments);
// The one lock of a material root's memory: every load-update-save of it
// holds this, so two writers never lose each other's update.
std::unique_lock<std::mutex> lock_sort_memory(const std::filesystem::path& root);
// Remembers the pinned placements with their digests (under the root's lock).
std::expected<void, std::string> remember_sort_assignments(const std::filesystem::path& root,
                                                           const core::Json& assignments, const core::Json& identities);
// After a pack's units are verified: the lawyer's placements of files that
// make up one unit alone and whole remembered by path, and every verified
// unit's placement by its id and exact sources; a file shared by units or
// taken only in part loses its path memory.
std::expected<void, std::string> learn_from_packed_units(const std::filesystem::path& root, const core::Json& units);
// The manual whole-file placements remembered first, then the units.
std::expected<void, std::string> learn_from_pack(const std::filesystem::path& root, const core::Json& units);
// Remembered unit placements applied to verified, unpinned units.
void apply_unit_memory(ArchiveKind kind, const SortMemory& memory, core::Json& units);

// Binds the plan's units to the files: digests re-hashed, verified units
// released from review, identities checked against the stored plan, unit
// memory applied. {units, reviewRelPaths}, or the first failure.
std::expected<core::Json, std::string> bind_unit_plan(const std::filesystem::path& root,
                                                      const std::filesystem::path& v5_dir, std::string_view case_id,
                                                      ArchiveKind kind, core::Json units);

// The sort step's save: the assignments checked against the folder and the
// catalog, pinned ones against their digests, then remembered. Without
// identities nothing is written.
std::expected<void, std::string> save_archive_sort(std::string_view classification, const std::filesystem::path& root,
                                                   const core::Json& assignments,
                                                   const std::optional<core::Json>& identities);

}  // namespace qm::archive
