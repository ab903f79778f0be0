/*
 * Finds the finished scan of one generation, loads its sealed inventory and then resolves every
 * frozen identity to exactly one row. The answer is an empty result without an inventory when
 * there is nothing to answer from, an error code when a read or a check fails, or the inventory
 * with its rows. The scan comes first, so the reads for single identities start only after the
 * inventory has loaded.
 */
#include "case/materials/current_inventory.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "case/materials/pinned_material_read.h"

namespace qm::materials {
namespace {


const std::string kInventoryFailed = "case_material_access_inventory_query_failed";

}  // namespace

std::expected<CurrentInventoryMaterials, std::string> load_current_inventory_materials(
    db::Connection& conn, const CurrentInventoryQuery& q, const PinnedMaterialReader& read_pinned) {
    if (q.frozen.empty()) return CurrentInventoryMaterials{};
    // One malformed identity empties the whole answer, not just its own row. The test runs before
    // the scope check below, so a bad identity combined with a blank case id still gives an empty
    // result and no error.
    for (const auto& f : q.frozen)
        if (core::is_blank(f.source_view_id) || core::is_blank(f.content_version_id) || f.source_view_revision < 1)
            return CurrentInventoryMaterials{};
    if (core::is_blank(q.data_space_id) || core::is_blank(q.case_file_id) || core::is_blank(q.material_root_id) || q.scan_generation <= 0)
        return std::unexpected(kInventoryFailed);

    auto st = conn.prepare(fmt::format(
        "SELECT {} FROM material_inventory_scans WHERE data_space_id = ?1 AND case_file_id = ?2 AND "
        "material_root_id = ?3 AND scan_generation = ?4 AND state IN ('complete', 'legacy_bootstrap') LIMIT 1",
        kInventoryScanColumns));
    if (!st) return std::unexpected(kInventoryFailed);
    if (!st->bind_text(1, q.data_space_id) || !st->bind_text(2, q.case_file_id) ||
        !st->bind_text(3, q.material_root_id) || !st->bind_int64(4, q.scan_generation))
        return std::unexpected(kInventoryFailed);
    auto row = st->step();
    if (!row) return std::unexpected(kInventoryFailed);
    // The query accepts only finished states, so an unfinished scan and an absent one look alike
    // here: both give the empty result.
    if (!*row) return CurrentInventoryMaterials{};
    // The column numbers follow the order of kInventoryScanColumns; a change to that list must be
    // matched here.
    InventoryScanRow scan;
    scan.id = st->column_text(0);
    scan.data_space_id = st->column_text(1);
    scan.case_file_id = st->column_text(2);
    scan.material_root_id = st->column_text(3);
    scan.scan_generation = st->column_int64(4);
    scan.baseline_generation = st->column_optional_int64(5);
    scan.state = st->column_text(6);
    scan.observed_count = st->column_int64(7);
    scan.processable_count = st->column_int64(8);
    scan.excluded_count = st->column_int64(9);
    scan.unsupported_count = st->column_int64(10);
    scan.failed_count = st->column_int64(11);
    scan.warning_codes_json = st->column_text(12);
    scan.manifest_sha256 = st->column_optional_text(13);
    (void)st->reset();
    // A frozen run checks its materials one by one against the same sealed
    // scan: its items are loaded and checked once, not for every material.
    auto inventory = load_sealed_inventory_shared(conn, scan);
    if (!inventory) return std::unexpected(kInventoryFailed);

    CurrentInventoryMaterials out;
    out.inventory = std::move(*inventory);
    // Rows keep the order of q.frozen, and the first failure discards those gathered so far.
    for (const auto& f : q.frozen) {
        auto rows = read_pinned ? read_pinned(conn, q, f) : read_pinned_material(conn, q, f);
        // The reader's own error text is dropped; the caller sees only this code.
        if (!rows) return std::unexpected(std::string("case_material_access_scope_query_failed"));
        if (rows->empty())
            return std::unexpected(std::string("case_material_access_scope_rejected:frozen SourceView identity is missing"));
        if (rows->size() > 1)
            return std::unexpected(
                std::string("case_material_access_scope_rejected:frozen SourceView identity is not unique"));
        out.rows.push_back(std::move(rows->front()));
    }
    return out;
}

}  // namespace qm::materials
