// The materials of a case exactly as they were frozen for a run or a
// catalog: the sealed inventory revision of one generation and, for every
// frozen source-view identity, the one live document link that still
// carries it. Reads only; answers machine codes.
#pragma once

#include <memory>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/materials/inventory_scan.h"
#include "case/materials/material_read_records.h"

namespace qm::db {
class Connection;
}

namespace qm::materials {

struct FrozenSourceViewIdentity {
    std::string source_view_id;
    std::string content_version_id;
    int64_t source_view_revision = 0;
};

struct CurrentInventoryQuery {
    std::string data_space_id, case_file_id, material_root_id;
    std::vector<FrozenSourceViewIdentity> frozen;
    int64_t scan_generation = 0;
    std::optional<std::string> inventory_ref_selector;
    std::optional<std::string> document_link_selector;
};

// The pinned-material read of one frozen identity: every matching row (the
// caller refuses none and several), or the database error text.
using PinnedMaterialReader = std::function<std::expected<std::vector<CurrentInventoryMaterialRow>, std::string>(
    db::Connection&, const CurrentInventoryQuery&, const FrozenSourceViewIdentity&)>;

// What the material access records are built from.
struct CurrentInventoryMaterials {
    std::vector<CurrentInventoryMaterialRow> rows;
    std::shared_ptr<const LoadedInventory> inventory;  // none: the answer is an empty list
};

// Steps up to the rows; `build_material_access_records` of material access
// turns the result into its records. Without a reader the rows come from
// the pinned-material read of the business database.
std::expected<CurrentInventoryMaterials, std::string> load_current_inventory_materials(
    db::Connection& conn, const CurrentInventoryQuery& query, const PinnedMaterialReader& read_pinned = {});

}  // namespace qm::materials
