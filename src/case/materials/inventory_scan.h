// Sealing inventory revisions into `material_inventory_scans` and
// `material_inventory_items`, and loading them back with their checks. The
// seal runs inside the caller's write transaction under a savepoint of its
// own, so the caller decides when everything commits.
#pragma once

#include <memory>

#include <optional>
#include <string_view>
#include <vector>

#include "case/materials/inventory_revision.h"

namespace qm::db {
class Connection;
}

namespace qm::materials {

InventoryResult<InventoryRevision> seal_inventory_revision(db::Connection& txn, const InventoryRevisionInput& input);

struct LoadedInventory {
    InventoryRevision revision;
    bool has_identity_incomplete = false;
};

// Newest scan of the case in 'complete', 'partial', 'failed' or 'legacy_bootstrap'.
InventoryResult<std::optional<LoadedInventory>> load_latest_sealed_inventory_scan(db::Connection& conn,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view case_file_id);
// The same, shared: a sealed revision never changes, so the revisions read
// last are kept, and a read whose newest scan row still names one of them
// (see same_sealed_scan) reuses it instead of loading and checking all its
// items again. Null without a sealed scan.
InventoryResult<std::shared_ptr<const LoadedInventory>> load_latest_sealed_inventory_shared(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id);
// The items of the sealed scan `scan`, shared and kept in the same way.
InventoryResult<std::shared_ptr<const LoadedInventory>> load_sealed_inventory_shared(db::Connection& conn,
                                                                                   const InventoryScanRow& scan);
// Whether a kept revision is the one the newest scan row `head` (as
// load_latest_sealed_inventory_scan_summary reads it) names: the same
// revision, generations, state, warnings, manifest and counts.
bool same_sealed_scan(const InventoryRevision& kept, const InventoryRevision& head);
// The newest sealed scan as its scan row records it (state, counts, warnings,
// manifest), with no items: for answers that need no more than that.
InventoryResult<std::optional<InventoryRevision>> load_latest_sealed_inventory_scan_summary(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id);
// The same, restricted to 'complete' and 'legacy_bootstrap'.
InventoryResult<std::optional<LoadedInventory>> load_latest_complete_inventory_scan(db::Connection& conn,
                                                                                    std::string_view data_space_id,
                                                                                    std::string_view case_file_id);
InventoryResult<std::optional<InventoryRevision>> load_inventory_scan_by_id(db::Connection& conn,
                                                                           std::string_view data_space_id,
                                                                           std::string_view revision_id);
// The scan row alone, without its items.
InventoryResult<std::optional<InventoryScanRow>> load_inventory_scan_row_by_id(db::Connection& conn,
                                                                              std::string_view data_space_id,
                                                                              std::string_view revision_id);
InventoryResult<InventoryRevision> list_inventory_items(db::Connection& conn, const InventoryScanRow& scan);

// The columns of a scan row as the loaders select them.
inline constexpr std::string_view kInventoryScanColumns =
    "id, data_space_id, case_file_id, material_root_id, scan_generation, baseline_generation, state, "
    "observed_count, processable_count, excluded_count, unsupported_count, failed_count, warning_codes_json, "
    "manifest_sha256";

}  // namespace qm::materials
