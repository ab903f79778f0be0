// The list of a case's readable materials handed to an agent: each named
// by its opaque doc id, with the lawyer's labels. A run on a frozen catalog
// gets exactly the materials it was frozen against, or nothing.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/pool.h"
#include "case/material_access/material_access.h"
#include "case/materials/current_inventory.h"
#include "case/materials/inventory_scan.h"

namespace qm::material_access {

namespace {

// Unicode spaces count as blank too, so an identifier made only of full-width spaces is refused
// like an empty one.
bool blank(std::string_view v) { return core::trim_unicode_whitespace(v).empty(); }

// Sets the database flag to false, which makes text() begin with 内部错误.
CaseDocListError internal(std::string message) { return CaseDocListError{false, std::move(message)}; }

// One entry that fails this keeps the whole catalog from being loaded, and the count check in
// list_readable_case_docs then rejects the run.
bool well_formed(const FrozenCatalogEntry& e) {
    return !blank(e.source_view_id) && !blank(e.content_version_id) && e.source_view_revision >= 1;
}

// The lawyer's labels of the listed links, in one statement.
constexpr std::string_view kMetadataSql = R"SQL(
SELECT m.document_link_id AS document_link_id, m.display_name AS display_name, m.importance AS importance,
       m.category AS organized_category, m.evidence_attitude AS evidence_attitude,
       m.submission_stage AS submission_stage,
       (SELECT GROUP_CONCAT(p.party_side, '/') FROM case_material_party_sides p
         WHERE p.data_space_id = m.data_space_id AND p.document_link_id = m.document_link_id) AS party_side
  FROM json_each(?2) AS j
  JOIN case_material_metadata m ON m.data_space_id = ?1 AND m.document_link_id = j.value)SQL";

// A link without labels has none; a link listed twice is read once.
AccessResult<std::map<std::string, MaterialMetadataRow>> read_metadata(db::Connection& conn, std::string_view space,
                                                                       const std::vector<AccessibleCaseMaterial>& listed) {
    // The links travel as one JSON array that json_each unfolds, so the statement stays the same
    // for any number of materials. The has_derived_text filter matches the one in
    // list_readable_case_docs, which drops the other materials anyway.
    nlohmann::json links = nlohmann::json::array();
    for (const auto& m : listed)
        if (m.has_derived_text) links.push_back(m.document_link_id);
    if (links.empty()) return std::map<std::string, MaterialMetadataRow>{};
    // Two layers of result: the outer one carries database failures, the inner one a row that
    // could not be decoded. Both end up as plain text for the caller.
    auto run = [&]() -> db::DbResult<AccessResult<std::map<std::string, MaterialMetadataRow>>> {
        auto stmt = QM_TRY(conn.prepare(kMetadataSql));
        QM_TRY(stmt.bind(1, space));
        QM_TRY(stmt.bind(2, links.dump()));
        std::map<std::string, MaterialMetadataRow> out;
        while (QM_TRY(stmt.step())) {
            auto row = decode_material_metadata_row(stmt);
            if (!row) return AccessResult<std::map<std::string, MaterialMetadataRow>>(std::unexpected(row.error()));
            // emplace keeps the first row of a link, so the second row that json_each yields for a
            // repeated link changes nothing.
            out.emplace(stmt.column_text(0), std::move(*row));
        }
        return AccessResult<std::map<std::string, MaterialMetadataRow>>(std::move(out));
    };
    auto r = run();
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace

// Keeps the loaded rows together with their inventory, so that several picks can be made from one
// query.
struct LoadedFrozenInventory {
    materials::CurrentInventoryMaterials loaded;
};

// Loads the inventory the catalog was frozen against, fixed by its material root, its scan
// generation and the (view, content version, revision) triple of each entry. The result is shared
// and const, so callers can hold on to it but not alter it.
AccessResult<std::shared_ptr<const LoadedFrozenInventory>> load_frozen_inventory(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view case_file_id,
                                                                                 const FrozenMaterialCatalog& frozen) {
    materials::CurrentInventoryQuery q;
    q.data_space_id = std::string(data_space_id);
    q.case_file_id = std::string(case_file_id);
    q.material_root_id = frozen.material_root_id;
    q.scan_generation = frozen.scan_generation;
    for (const auto& e : frozen.entries) q.frozen.push_back({e.source_view_id, e.content_version_id, e.source_view_revision});
    auto conn = pool.acquire();
    // A pool failure is reported under this fixed code, without the database's own text.
    if (!conn) return std::unexpected(std::string("case_material_access_inventory_query_failed"));
    auto loaded = materials::load_current_inventory_materials(conn->get(), q);
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_shared<const LoadedFrozenInventory>(LoadedFrozenInventory{std::move(*loaded)});
}

// Works on loaded data alone, with no database access. The two optional arguments are handed on to
// build_material_access_records as they are.
AccessResult<std::vector<MaterialAccessRecord>> pick_frozen_inventory_materials(
    const LoadedFrozenInventory& inventory, const std::optional<std::string>& inventory_ref,
    const std::optional<std::string>& document_link_id) {
    // No inventory means no records, not an error. For a catalog with entries,
    // list_readable_case_docs turns that into a rejection when it compares the counts.
    if (!inventory.loaded.inventory) return std::vector<MaterialAccessRecord>{};
    return build_material_access_records(inventory.loaded.rows, *inventory.loaded.inventory, inventory_ref,
                                         document_link_id);
}

// Load and pick in one step, for a caller that needs the inventory once.
AccessResult<std::vector<MaterialAccessRecord>> load_frozen_inventory_materials(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id, const FrozenMaterialCatalog& frozen,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id) {
    auto inventory = QM_TRY(load_frozen_inventory(pool, data_space_id, case_file_id, frozen));
    return pick_frozen_inventory_materials(*inventory, inventory_ref, document_link_id);
}

std::string CaseDocListError::text() const { return (database ? "数据库错误:" : "内部错误:") + message; }

// Finds columns by name, so a query may order them freely but must supply all six names; that is
// why kMetadataSql aliases category as organized_category and the joined sides as party_side.
AccessResult<MaterialMetadataRow> decode_material_metadata_row(const db::Statement& row) {
    MaterialMetadataRow out;
    const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
        {"display_name", &out.display_name},         {"importance", &out.importance},
        {"organized_category", &out.organized_category}, {"evidence_attitude", &out.evidence_attitude},
        {"submission_stage", &out.submission_stage}, {"party_side", &out.party_side},
    };
    for (auto [name, slot] : fields) {
        auto index = row.column_index(name);
        if (!index) return std::unexpected("材料标签缺少列 " + std::string(name));
        // The stored type is checked before reading, because SQLite would otherwise convert a
        // number to text without complaint. NULL leaves the field unset.
        const int type = row.column_type(*index);
        if (type == SQLITE_NULL) continue;
        if (type != SQLITE_TEXT)
            return std::unexpected("材料标签列 " + std::string(name) + " 不是文本");
        *slot = row.column_text(*index);
    }
    return out;
}

// Takes the materials either from the live listing or, for a frozen run, from the inventory behind
// the catalog, then joins the labels and sorts. The frozen branch is all or nothing: one entry
// that cannot be matched refuses the whole list.
std::expected<std::vector<CaseDocEntry>, CaseDocListError> list_readable_case_docs(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<FrozenMaterialCatalog>& frozen, const std::optional<std::string>& document_link_id) {
    std::vector<AccessibleCaseMaterial> materials;
    if (!frozen) {
        auto listed = list_accessible_case_materials(pool, data_space_id, case_file_id, document_link_id);
        if (!listed) return std::unexpected(internal(listed.error()));
        materials = std::move(*listed);
    } else {
        std::vector<MaterialAccessRecord> records;
        // all_of is true for an empty range, hence the separate test for entries below. An empty
        // catalog loads nothing, passes the count check as 0 against 0 and yields an empty list.
        const bool all_well_formed = std::all_of(frozen->entries.begin(), frozen->entries.end(), well_formed);
        if (all_well_formed && !frozen->entries.empty()) {
            auto loaded = load_frozen_inventory_materials(pool, data_space_id, case_file_id, *frozen, std::nullopt,
                                                          std::nullopt);
            if (!loaded) return std::unexpected(internal(loaded.error()));
            // An item given twice in the catalog finds the same material
            // twice; counted once, it cannot pass as one for one.
            for (auto& r : *loaded) {
                const bool seen = std::any_of(records.begin(), records.end(), [&](const MaterialAccessRecord& x) {
                    return x.document_link_id == r.document_link_id;
                });
                if (!seen) records.push_back(std::move(r));
            }
        }
        // Malformed, missing and repeated entries all surface here. A catalog of three entries
        // naming A, A and B leaves two records after the duplicates are dropped, and 2 against 3
        // is rejected.
        if (records.size() != frozen->entries.size()) {
            return std::unexpected(internal("case_material_access_scope_rejected:冻结目录与库存材料不能一一对应(catalog=" +
                                            std::to_string(frozen->entries.size()) +
                                            ", inventory=" + std::to_string(records.size()) + ")"));
        }
        // A record without recognised text is refused here, before has_derived_text could quietly
        // drop it from the list further down.
        for (const auto& r : records)
            if (!r.markdown_ref || blank(*r.markdown_ref))
                return std::unexpected(internal("case_material_access_SourceView_catalog_markdown_ref_missing"));
        // Exclusions are read at the time of the call and are not part of the frozen catalog. They
        // do not remove a material; each one is passed on in the exclusion field of its entry.
        auto exclusions = load_material_access_exclusions(pool, data_space_id, case_file_id);
        if (!exclusions) return std::unexpected(internal(exclusions.error()));
        for (const auto& r : records) materials.push_back(accessible_material_of(r, *exclusions));
    }

    std::vector<CaseDocEntry> out;
    // Taken only now, when the loads above have finished with the pool. Failures from here on
    // carry the database flag.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(CaseDocListError{true, conn.error().text()});
    auto labels = read_metadata(conn->get(), data_space_id, materials);
    if (!labels) return std::unexpected(CaseDocListError{true, labels.error()});
    for (auto& m : materials) {
        if (!m.has_derived_text) continue;
        const auto found = labels->find(m.document_link_id);
        // One shared empty row stands in for materials without labels, so the copies below need no
        // special case.
        static const MaterialMetadataRow none;
        const MaterialMetadataRow* meta = found == labels->end() ? &none : &found->second;
        CaseDocEntry e;
        e.doc_id = m.document_link_id;
        e.relative_path = m.display_relative_path;
        e.quality_state = m.quality_state;
        e.source_view_revision = m.source_view_revision;
        e.display_name = meta->display_name;
        e.importance = meta->importance;
        e.organized_category = meta->organized_category;
        e.evidence_attitude = meta->evidence_attitude;
        e.submission_stage = meta->submission_stage;
        e.party_side = meta->party_side;
        e.exclusion = m.exclusion;
        // The move comes last because the fields above are copied out of m; moved earlier, they
        // would be read from an emptied object.
        e.material = std::move(m);
        out.push_back(std::move(e));
    }
    // The doc id breaks ties between equal paths, so the order does not depend on how the
    // materials were loaded.
    std::stable_sort(out.begin(), out.end(), [](const CaseDocEntry& a, const CaseDocEntry& b) {
        if (a.relative_path != b.relative_path) return a.relative_path < b.relative_path;
        return a.doc_id < b.doc_id;
    });
    return out;
}

}  // namespace qm::material_access
