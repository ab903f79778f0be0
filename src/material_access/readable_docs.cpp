// The list of a case's readable materials handed to an agent: each named
// by its opaque doc id, with the lawyer's labels. A run on a frozen catalog
// gets exactly the materials it was frozen against, or nothing.
#include <algorithm>

#include <sqlite3.h>

#include "core/error.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "material_access/material_access.h"
#include "materials/current_inventory.h"
#include "materials/inventory_scan.h"

namespace qm::material_access {

namespace {

bool blank(std::string_view v) { return core::trim_unicode_whitespace(v).empty(); }

CaseDocListError internal(std::string message) { return CaseDocListError{false, std::move(message)}; }

bool well_formed(const FrozenCatalogEntry& e) {
    return !blank(e.source_view_id) && !blank(e.content_version_id) && e.source_view_revision >= 1;
}

constexpr std::string_view kMetadataSql = R"SQL(
SELECT m.display_name AS display_name, m.importance AS importance, m.category AS organized_category,
       m.evidence_attitude AS evidence_attitude, m.submission_stage AS submission_stage,
       (SELECT GROUP_CONCAT(p.party_side, '/') FROM case_material_party_sides p
         WHERE p.data_space_id = ?1 AND p.document_link_id = ?2) AS party_side
  FROM case_material_metadata m
 WHERE m.data_space_id = ?3 AND m.document_link_id = ?4
 LIMIT 1)SQL";

AccessResult<MaterialMetadataRow> read_metadata(db::Connection& conn, std::string_view space, std::string_view link) {
    auto run = [&]() -> db::DbResult<std::optional<AccessResult<MaterialMetadataRow>>> {
        auto stmt = QM_TRY(conn.prepare(kMetadataSql));
        QM_TRY(stmt.bind(1, space));
        QM_TRY(stmt.bind(2, link));
        QM_TRY(stmt.bind(3, space));
        QM_TRY(stmt.bind(4, link));
        if (!QM_TRY(stmt.step())) return std::optional<AccessResult<MaterialMetadataRow>>();
        return std::optional(decode_material_metadata_row(stmt));
    };
    auto r = run();
    if (!r) return std::unexpected(r.error().text());
    if (!*r) return MaterialMetadataRow{};
    return std::move(**r);
}

}  // namespace

AccessResult<std::vector<MaterialAccessRecord>> load_frozen_inventory_materials(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id, const FrozenMaterialCatalog& frozen,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id) {
    materials::CurrentInventoryQuery q;
    q.data_space_id = std::string(data_space_id);
    q.case_file_id = std::string(case_file_id);
    q.material_root_id = frozen.material_root_id;
    q.scan_generation = frozen.scan_generation;
    q.inventory_ref_selector = inventory_ref;
    q.document_link_selector = document_link_id;
    for (const auto& e : frozen.entries) q.frozen.push_back({e.source_view_id, e.content_version_id, e.source_view_revision});
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("case_material_access_inventory_query_failed"));
    auto loaded = materials::load_current_inventory_materials(conn->get(), q);
    if (!loaded) return std::unexpected(loaded.error());
    if (!loaded->inventory) return std::vector<MaterialAccessRecord>{};
    return build_material_access_records(loaded->rows, *loaded->inventory, inventory_ref, document_link_id);
}

std::string CaseDocListError::text() const { return (database ? "数据库错误:" : "内部错误:") + message; }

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
        const int type = row.column_type(*index);
        if (type == SQLITE_NULL) continue;
        if (type != SQLITE_TEXT)
            return std::unexpected("材料标签列 " + std::string(name) + " 不是文本");
        *slot = row.column_text(*index);
    }
    return out;
}

std::expected<std::vector<CaseDocEntry>, CaseDocListError> list_readable_case_docs(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<FrozenMaterialCatalog>& frozen) {
    std::vector<AccessibleCaseMaterial> materials;
    if (!frozen) {
        auto listed = list_accessible_case_materials(pool, data_space_id, case_file_id);
        if (!listed) return std::unexpected(internal(listed.error()));
        materials = std::move(*listed);
    } else {
        std::vector<MaterialAccessRecord> records;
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
        if (records.size() != frozen->entries.size()) {
            return std::unexpected(internal("case_material_access_scope_rejected:冻结目录与库存材料不能一一对应(catalog=" +
                                            std::to_string(frozen->entries.size()) +
                                            ", inventory=" + std::to_string(records.size()) + ")"));
        }
        for (const auto& r : records)
            if (!r.markdown_ref || blank(*r.markdown_ref))
                return std::unexpected(internal("case_material_access_SourceView_catalog_markdown_ref_missing"));
        auto exclusions = load_material_access_exclusions(pool, data_space_id, case_file_id);
        if (!exclusions) return std::unexpected(internal(exclusions.error()));
        for (const auto& r : records) materials.push_back(accessible_material_of(r, *exclusions));
    }

    std::vector<CaseDocEntry> out;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(CaseDocListError{true, conn.error().text()});
    for (auto& m : materials) {
        if (!m.has_derived_text) continue;
        auto meta = read_metadata(conn->get(), data_space_id, m.document_link_id);
        if (!meta) return std::unexpected(CaseDocListError{true, meta.error()});
        CaseDocEntry e;
        e.doc_id = m.document_link_id;
        e.relative_path = m.display_relative_path;
        e.quality_state = m.quality_state;
        e.source_view_revision = m.source_view_revision;
        e.display_name = std::move(meta->display_name);
        e.importance = std::move(meta->importance);
        e.organized_category = std::move(meta->organized_category);
        e.evidence_attitude = std::move(meta->evidence_attitude);
        e.submission_stage = std::move(meta->submission_stage);
        e.party_side = std::move(meta->party_side);
        e.exclusion = m.exclusion;
        e.material = std::move(m);
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(), [](const CaseDocEntry& a, const CaseDocEntry& b) {
        if (a.relative_path != b.relative_path) return a.relative_path < b.relative_path;
        return a.doc_id < b.doc_id;
    });
    return out;
}

}  // namespace qm::material_access
