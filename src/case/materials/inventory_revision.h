// Sealed inventory revisions: their records, the checks before sealing and
// after loading, the derived item ids and inventory refs, the manifest
// digest, revision equality and the file identity check of an item. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/materials/root_observation.h"

namespace qm::materials {

enum class InventoryCompleteness : uint8_t { complete = 0, partial = 1, failed = 2, legacy_bootstrap = 3 };
std::string_view completeness_name(InventoryCompleteness c);

// The completeness an observation is sealed with. A walk that could not
// read some folders, each of them named in its warnings, is a whole
// inventory of what can be read: it is sealed complete and analysed, and a
// later scan takes those folders in once they can be read. A walk that left
// out something it cannot name (the root itself, folders past the list's
// limit) is partial, or failed when it observed nothing.
InventoryCompleteness observed_completeness(const MaterialRootObservation& observation);

struct InventoryError {
    enum class Kind { Database, InvalidInput, VersionConflict, NotSealed, CorruptData, Json };
    Kind kind;
    std::string message;
    std::string text() const;
    static InventoryError invalid(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static InventoryError conflict(std::string m) { return {Kind::VersionConflict, std::move(m)}; }
    static InventoryError corrupt(std::string m) { return {Kind::CorruptData, std::move(m)}; }
    static InventoryError database(std::string m) { return {Kind::Database, std::move(m)}; }
};

template <typename T>
using InventoryResult = std::expected<T, InventoryError>;

struct InventoryRevisionInput {
    std::optional<int64_t> baseline_generation;
    std::string revision_id;
    std::string data_space_id, case_file_id, material_root_id;
    std::vector<std::string> warning_codes;
    std::vector<ObservedInventoryItem> items;
    int64_t scan_generation = 1;
    InventoryCompleteness completeness = InventoryCompleteness::complete;
};

struct InventoryItem {
    std::optional<int64_t> byte_size;
    std::string id;
    std::string inventory_ref;
    std::string native_path_codec;
    std::string native_relative_path;  // bytes
    std::string display_relative_path, display_file_name;
    std::string observed_at;
    std::optional<std::string> source_ref, file_identity, source_sha256, modified_at, reason_code;
    bool identity_incomplete = false;
    HandlingState handling_state = HandlingState::processable;
    AccessState access_state = AccessState::accessible;
};

struct InventoryRevision {
    std::optional<int64_t> baseline_generation;
    std::string revision_id, data_space_id, case_file_id, material_root_id;
    std::vector<std::string> warning_codes;
    std::string manifest;
    std::vector<InventoryItem> items;
    int64_t scan_generation = 0;
    int64_t observed_count = 0, processable_count = 0, excluded_count = 0, unsupported_count = 0, failed_count = 0;
    InventoryCompleteness completeness = InventoryCompleteness::complete;
};

// A scan row as the loaders read it.
struct InventoryScanRow {
    std::string id, data_space_id, case_file_id, material_root_id;
    int64_t scan_generation = 0;
    std::optional<int64_t> baseline_generation;
    std::string state;
    int64_t observed_count = 0, processable_count = 0, excluded_count = 0, unsupported_count = 0, failed_count = 0;
    std::string warning_codes_json;
    std::optional<std::string> manifest_sha256;
};

struct InventoryItemRow {
    std::string id;
    std::optional<std::string> source_ref;
    std::string native_path_codec;
    std::string native_relative_path;
    std::string display_relative_path, display_file_name;
    std::optional<std::string> file_identity, source_sha256;
    std::optional<int64_t> byte_size;
    std::optional<std::string> modified_at;
    std::string access_state, handling_state;
    std::optional<std::string> reason_code;
    std::string observed_at;
};

InventoryResult<InventoryRevision> validate_inventory_revision(const InventoryRevisionInput& input);
// A revision of the scan row alone: its completeness, identity and warnings,
// without items or counts.
InventoryResult<InventoryRevision> inventory_revision_head(const InventoryScanRow& scan);
InventoryResult<InventoryRevision> rebuild_inventory_revision(const InventoryScanRow& scan,
                                                              std::vector<InventoryItemRow> rows);
std::string compute_inventory_manifest(const std::vector<InventoryItem>& items);
std::string inventory_ref_for_path(std::string_view data_space_id, std::string_view material_root_id,
                                   std::string_view codec_name, std::string_view native_bytes);
std::string inventory_item_id(std::string_view revision_id, std::string_view codec_name, std::string_view native_bytes);
bool inventory_revisions_equal(const InventoryRevision& stored, const InventoryRevision& requested);

struct MaterialFileIdentity {
    std::string relative_path, file_name, source_ref, file_identity, source_sha256;
    uint64_t byte_size = 0;
};
enum class MaterialFileIdentityError {
    dot_dot_segment, backslash, leading_slash, drive_prefix, blank_name, non_utf8, empty_or_dot_segment, missing_identity,
    nul_byte
};
std::string_view material_file_identity_error_name(MaterialFileIdentityError e);

std::expected<MaterialFileIdentity, MaterialFileIdentityError> validate_material_file_identity(const InventoryItem& item);
bool has_incomplete_file_identity(const InventoryItem& item);
// The one rule of a material's relative path: refused when empty (or only
// spaces, which the stored tables trim away), absolute, holding a NUL byte,
// or with an empty, "." or ".." segment. Every other byte is a name
// character, "\" and "C:" among them. In `windows_form` (paths that came
// from the Windows generation of the data) "\" and a drive prefix are
// still refused, as they were there.
std::optional<MaterialFileIdentityError> relative_path_violation(std::string_view text, bool windows_form = false);

}  // namespace qm::materials
