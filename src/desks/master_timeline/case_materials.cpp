/*
 * Confirms that a case can be used and gathers the material texts for a timeline run. Loading
 * first tries the access scope of the latest frozen catalog and otherwise builds a plain scope
 * from the case itself; both then go through the same listing, reading and classifying steps.
 * Problems with the catalog only cause that fallback, while a failed listing or a failed material
 * ends the load with an error. Loading does not itself check that the case is active; that is the
 * separate job of ensure_case_file_active.
 */
#include "desks/master_timeline/case_materials.h"

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/catalog_material_text.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "projects/overview_report/overview_report.h"

namespace qm::master_timeline {

namespace {

// The id of the case's latest frozen catalog, if any; a failed query counts
// as none, since the run can go on through the case's own inventory.
std::optional<std::string> latest_catalog_id(const db::V5Database& database, std::string_view space,
                                             std::string_view case_id) {
    auto conn = database.pool().acquire();
    if (!conn) return std::nullopt;
    // Ordering by id after the revision makes the choice definite when two catalogs share a
    // revision.
    auto st = (*conn)->prepare(
        "SELECT id FROM case_overview_material_catalogs WHERE data_space_id = ?1 AND case_file_id = ?2 "
        "ORDER BY catalog_revision DESC, id DESC LIMIT 1");
    if (!st || !st->bind_all(space, case_id)) return std::nullopt;
    auto step = st->step();
    // Two separate tests: the step failed, or it succeeded without a row.
    if (!step || !*step) return std::nullopt;
    return st->column_text(0);
}

// Any failure here returns none, which load_run_materials answers with its fallback, so no error
// text reaches the lawyer from this path.
std::optional<case_reads::CaseDocToolState> catalog_state(const std::shared_ptr<const db::V5Database>& database,
                                                          const base::V5Paths& paths, std::string_view space,
                                                          std::string_view case_id) {
    const auto id = latest_catalog_id(*database, space, case_id);
    if (!id) return std::nullopt;
    auto conn = database->pool().acquire();
    if (!conn) return std::nullopt;
    auto loaded = overview_report::load_catalog_on(**conn, space, *id);
    if (!loaded || !*loaded) return std::nullopt;
    // Refers into loaded, which therefore has to stay alive until the input has been used.
    const auto& frozen = **loaded;
    case_reads::FrozenCatalogInput input{frozen.data_space_id, frozen.case_id, frozen.analysis_job_id,
                                         frozen.material_root_id, {}};
    for (const auto& e : frozen.entries)
        input.entries.push_back({e.processing_status, e.source_view_id, e.content_version_id, e.source_view_revision});
    auto state = case_reads::resolve_catalog_access_scope(database, paths, space, case_id, input);
    if (!state) return std::nullopt;
    return std::move(*state);
}

}  // namespace

std::expected<void, std::string> ensure_case_file_active(const db::V5Database& database, std::string_view case_file_id) {
    // The prefix keeps a database failure distinct from a case that was looked for and not found.
    const auto read_failed = [](const std::string& error) { return "读取案件失败：" + error; };
    const std::string id(core::trim_unicode_whitespace(case_file_id));
    if (id.empty()) return std::unexpected(std::string("案件编号无效"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database.pool()));
    auto conn = database.pool().acquire();
    if (!conn) return std::unexpected(read_failed(conn.error().text()));
    // The data space is part of the condition, so a case of another space gets the same answer as
    // a missing or archived one.
    auto st = (*conn)->prepare(
        "SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL LIMIT 1");
    if (!st) return std::unexpected(read_failed(st.error().text()));
    if (auto bound = st->bind_all(id, space); !bound) return std::unexpected(read_failed(bound.error().text()));
    auto step = st->step();
    if (!step) return std::unexpected(read_failed(step.error().text()));
    if (!*step) return std::unexpected(std::string("找不到该案件"));
    return {};
}

std::expected<std::vector<MaterialFile>, std::string> load_run_materials(std::shared_ptr<const db::V5Database> database,
                                                                         const base::V5Paths& paths,
                                                                         std::string_view case_file_id) {
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    std::optional<case_reads::CaseDocToolState> state = catalog_state(database, paths, space, case_file_id);
    if (!state) {
        // Without a catalog the state carries just the paths, data space, case and database, and
        // the listing works from those.
        state.emplace();
        state->paths = paths;
        state->data_space_id = space;
        state->case_file_id = std::string(case_file_id);
        state->database = database;
    }
    auto listed = case_reads::list_catalog_materials(*state);
    if (!listed) return std::unexpected(listed.error().message);
    std::vector<MaterialFile> out;
    std::size_t skipped = 0;
    for (const case_reads::CaseDocRecord& record : *listed) {
        // Skipped before any read, so an excluded material can neither fail the run nor add to the
        // skipped count.
        if (record.exclusion) continue;
        auto outcome = case_reads::classify_catalog_read(case_reads::read_catalog_material_text(*state, record));
        if (auto* read = std::get_if<case_reads::CatalogRead>(&outcome)) {
            // Blank text is dropped silently; it is not counted as a changed original.
            if (core::is_blank(read->text)) continue;
            out.push_back({record.relative_path, std::move(read->text)});
        } else if (std::holds_alternative<case_reads::CatalogDegraded>(outcome)) {
            ++skipped;
        } else {
            // One failed material ends the whole load and discards the texts collected so far,
            // unlike a degraded one, which is only counted.
            return std::unexpected(std::get<case_reads::CatalogFailed>(outcome).error.message);
        }
    }
    // Logged even when other texts remain: with three materials, two degraded and one readable,
    // the log says count=2 and one text is returned. If all three are degraded, the lawyer gets
    // the request to scan again.
    if (skipped > 0) {
        base::append_diagnostic_log_line("[master-timeline] materials_skipped kind=original_changed count=" +
                                         std::to_string(skipped));
        if (out.empty())
            return std::unexpected(std::string(
                "本案材料的原件在扫描后都已变化或不在原位，请到材料页重新扫描后再生成时间线"));
    }
    // May be empty without an error, when nothing was listed or the materials were all excluded or
    // blank, so callers must handle an empty list.
    return out;
}

}  // namespace qm::master_timeline
