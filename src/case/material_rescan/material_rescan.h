// Rescanning a case's material folder: a new sealed inventory generation,
// the durable ledger of what changed since the last complete one (added,
// modified, moved, moved and modified, missing, ambiguous), the import-rule
// exclusions and overrides that the walk honours, the changes still waiting
// for a new overview report, and showing the folder in the file manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class Connection;
class V5Database;
}  // namespace qm::db
namespace qm::commands {
class CommandTable;
}
namespace qm::materials {
class RestoreServices;
struct PreExclusionGroup;
}

namespace qm::material_rescan {

// --- the change ledger ---------------------------------------------------------------

struct MaterialChangeItem {
    std::string kind;  // added, modified, moved, moved_modified, missing, ambiguous
    std::string source_ref;
    std::optional<std::string> previous_relative_path, relative_path;
    std::optional<std::string> previous_source_sha256, source_sha256;
    bool operator==(const MaterialChangeItem&) const = default;
};

struct MaterialChangeCounts {
    uint64_t added = 0, modified = 0, moved = 0, missing = 0, ambiguous = 0;
};

// SHA-256 over the compact JSON array of the items sorted by kind, then source_ref.
std::string material_change_manifest_sha256(const std::vector<MaterialChangeItem>& items);
MaterialChangeCounts count_material_changes(const std::vector<MaterialChangeItem>& items);

struct MaterialChangeSetRow {
    std::string id, data_space_id, case_file_id, material_root_id;
    int64_t baseline_scan_generation = 0, scan_generation = 1;
    std::string created_at;
};
// Inside the caller's write transaction: the set row, then every item (a
// repeated kind and source_ref stored once). Errors carry the persist codes.
std::expected<void, std::string> insert_material_change_set(db::Connection& txn, const MaterialChangeSetRow& set,
                                                            const std::vector<MaterialChangeItem>& items);

// --- the overview report's currency ----------------------------------------------------

// One prelink observation of a generation, as both proofs compare it.
struct EquivalenceMaterial {
    std::string relative_path, source_sha256, access_state;
};
// The root's observations of one generation, in relative-path order.
std::expected<std::vector<EquivalenceMaterial>, std::string> load_equivalence_materials(
    db::Connection& txn, std::string_view data_space_id, std::string_view material_root_id, int64_t scan_generation);
// Digests of a material list: by path, content and access; and by the
// (content, access) multiset alone.
std::string equivalence_material_manifest_sha256(const std::vector<EquivalenceMaterial>& materials);
std::string path_only_material_manifest_sha256(const std::vector<EquivalenceMaterial>& materials);

// On the caller's write transaction, never committing it: put a head made
// stale by a material change back to "current" when the newest generation
// equals the report's one row for row, or when files were only moved. True
// when restored (a receipt and the head update are written), false when the
// proof does not hold (nothing written), else the failure code.
std::expected<bool, std::string> restore_equivalent_report_head(db::Connection& txn, std::string_view data_space_id,
                                                                std::string_view case_file_id,
                                                                std::string_view material_root_id,
                                                                const std::string& now);
std::expected<bool, std::string> restore_path_only_report_head(db::Connection& txn, std::string_view data_space_id,
                                                               std::string_view case_file_id,
                                                               std::string_view material_root_id,
                                                               const std::string& now);
// Whether a path-only receipt of `scan_generation` made the head current and
// the head has not changed since (the proof already holds); else the failure
// code.
std::expected<bool, std::string> path_only_receipt_holds(db::Connection& txn, std::string_view data_space_id,
                                                         std::string_view case_file_id,
                                                         std::string_view material_root_id, int64_t scan_generation);

// --- the rescan ----------------------------------------------------------------------

enum class CaseMaterialRescanStatus { rescanned, unchanged, throttled };
std::string_view rescan_status_text(CaseMaterialRescanStatus s);

struct CaseMaterialRescanOutcome {
    CaseMaterialRescanStatus status = CaseMaterialRescanStatus::rescanned;
    std::string inventory_scan_id;
    std::string scan_completeness;  // complete, partial, failed, legacy_bootstrap
    int64_t scan_generation = 0;
    uint64_t added_count = 0, missing_count = 0, modified_count = 0, moved_count = 0;
    uint64_t pending_added_count = 0, pending_modified_count = 0, pending_missing_count = 0;
    std::optional<int64_t> baseline_generation;
    uint64_t legacy_deferred_count = 0;
    std::vector<std::string> warning_codes;
};
core::Json serialize_rescan_outcome(const CaseMaterialRescanOutcome& outcome);

// The command's window; every other caller passes zero, which never throttles.
inline constexpr std::chrono::milliseconds kCommandThrottleWindow{30'000};

// Inside the caller's write transaction: one folder exclusion per group of
// import-rule findings that has none in force or lifted by the lawyer.
std::expected<void, std::string> persist_import_rule_exclusions(db::Connection& txn, std::string_view ds,
                                                                std::string_view root_id,
                                                                std::vector<materials::PreExclusionGroup> groups);

// Rescans the material root of an unarchived case. Rescans of one root run
// one after another; a complete rescan that finished less than `throttle_window`
// ago answers again as "throttled" without any work.
std::expected<CaseMaterialRescanOutcome, std::string> rescan_case_material_root(
    db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::chrono::milliseconds throttle_window);

// Net changes per material over the change sets since the current report
// version (pure): added, modified (with moved and modified), missing.
struct PendingItem {
    std::string kind, source_ref;
    std::optional<std::string> relative_path, previous_relative_path;
};
struct PendingCounts {
    uint64_t added = 0, modified = 0, missing = 0;
};
PendingCounts fold_pending_changes(const std::vector<PendingItem>& items_in_order);

// --- the root and its reveal ----------------------------------------------------------

// Shows a path selected in the system file manager; the desktop supplies it.
using FileManagerReveal = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// The body of `reveal_case_material_root_v5`; answers nothing or the error code.
std::expected<void, std::string> reveal_case_material_root(db::V5Database& database, std::string_view case_file_id,
                                                           const FileManagerReveal& reveal);

// What the app hands in: the file manager of the desktop.
struct MaterialRootRevealer {
    FileManagerReveal reveal;
};

// The restore of a rule-excluded file, followed by a rescan of its root
// with a zero window.
std::shared_ptr<materials::RestoreServices> make_rescan_restore_services(const db::V5Database& database);

void register_material_rescan_commands(commands::CommandTable& table);

}  // namespace qm::material_rescan
