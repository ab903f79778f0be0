// The pinned-material read: for one frozen source-view identity, the live
// document link of the case that still carries it, under the given
// material root, with a verified content version of the document's bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "case/materials/current_inventory.h"

namespace qm::materials {

// Every matching row, in no fixed order (one is the normal answer; the
// caller decides what none or several mean).
db::DbResult<std::vector<CurrentInventoryMaterialRow>> load_pinned_inventory_material(
    db::Connection& conn, std::string_view material_root_id, const FrozenSourceViewIdentity& frozen,
    std::string_view case_file_id, std::string_view data_space_id);

// The same as a PinnedMaterialReader: a database failure becomes its text.
std::expected<std::vector<CurrentInventoryMaterialRow>, std::string> read_pinned_material(
    db::Connection& conn, const CurrentInventoryQuery& query, const FrozenSourceViewIdentity& frozen);

}  // namespace qm::materials
