// One material's original as the pages and the workbench ask about it by
// its document link: resolved with its content re-checked, or whether it
// is still in place (size, file identity and modification time) without
// reading it, with the last path it was seen at when its folder could not
// be scanned.
#include "case/material_access/material_access.h"
#include "foundation/core/error.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::material_access {

namespace {

// The failure code stands before the colon and the sentence for the reader after it.
constexpr std::string_view kNotInInventory = "case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化";

// Names the material by case and document link alone; the other two ways to refer to it stay
// empty.
MaterialReference by_link(std::string_view case_file_id, std::string_view document_link_id) {
    return MaterialReference{std::string(case_file_id), std::nullopt, std::string(document_link_id), std::nullopt};
}

// Source is the pool or the connection that the inventory match runs on. Exactly one of conn and
// pool is set, the one that source refers to, because the fallback below picks its overload by
// testing conn and dereferences pool otherwise.
template <typename Source>
AccessResult<OriginalAvailability> availability_on(Source& source, db::Connection* conn, db::Pool* pool,
                                                   std::string_view data_space_id, std::string_view case_file_id,
                                                   std::string_view document_link_id) {
    auto record = match_material_in_current_inventory(source, data_space_id, by_link(case_file_id, document_link_id));
    if (!record) {
        // A failure that is not about the inventory itself is final and goes back to the caller as
        // it is. An inventory failure says nothing about this link, so the link is looked up on
        // its own.
        if (!is_inventory_failure(record.error())) return std::unexpected(record.error());
        // The folder could not be scanned; the link may still be there.
        auto path = conn ? last_observed_link_path(*conn, data_space_id, case_file_id, document_link_id)
                         : last_observed_link_path(*pool, data_space_id, case_file_id, document_link_id);
        if (!path) return std::unexpected(path.error());
        // The query worked but the case has no live link with this id, so the answer is a
        // rejection, not an unavailable folder.
        if (!*path) return std::unexpected(std::string(kNotInInventory));
        // The file is not probed here: without a matched record there is nothing to compare it
        // with.
        return OriginalAvailability{std::move(**path), MaterialOriginalAvailability::root_unavailable};
    }
    auto probed = run_original_availability_probe(*record);
    if (!probed) return std::unexpected(probed.error());
    return OriginalAvailability{record->display_relative_path, *probed};
}

}  // namespace

// Each step stops at the first failure: the link must match the current inventory, then the
// content must still be the recorded one, and then the case's exclusions are loaded and applied.
// Unlike the availability check below, an inventory failure has no fallback here, since a last
// seen path can't stand for verified content.
AccessResult<AccessibleCaseMaterial> resolve_case_material_original(db::Pool& pool, std::string_view data_space_id,
                                                                    std::string_view case_file_id,
                                                                    std::string_view document_link_id) {
    auto record = QM_TRY(match_material_in_current_inventory(pool, data_space_id, by_link(case_file_id, document_link_id)));
    if (auto verified = verify_original_content_identity(record); !verified) return std::unexpected(verified.error());
    auto exclusions = QM_TRY(load_material_access_exclusions(pool, data_space_id, case_file_id));
    return accessible_material_of(record, exclusions);
}

// Turns the comparison into a state for display. A missing file and a changed file share one
// state, an unreachable folder has its own, and a failure with another code stays an error so that
// it is not shown as a fact about the file.
AccessResult<MaterialOriginalAvailability> run_original_availability_probe(const MaterialAccessRecord& record) {
    auto unchanged = original_unchanged_since_analysis(record);
    if (unchanged)
        return *unchanged ? MaterialOriginalAvailability::available : MaterialOriginalAvailability::changed_or_missing;
    const std::string& why = unchanged.error();
    const std::string_view code = material_access_failure_code(why);
    if (code == kRootUnavailableCode) return MaterialOriginalAvailability::root_unavailable;
    if (code == kSourceUnavailableCode) return MaterialOriginalAvailability::changed_or_missing;
    return std::unexpected(why);
}

// The result has three levels. An error means the query failed, an empty optional means the case
// has no such live link, and a text is the last path seen or a general word when none was
// recorded.
AccessResult<std::optional<std::string>> last_observed_link_path(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view document_link_id) {
    // The path comes from a subquery, not a join, so a live link without a usable observation
    // still returns a row, with NULL in it. Blank paths are dropped before sorting: with a blank
    // path in generation 3 and "a.pdf" in generation 2, the result is "a.pdf". Equal generations
    // are settled by the higher id.
    auto st = conn.query(
        "SELECT (SELECT o.relative_path FROM material_observations o WHERE o.document_link_id = l.id "
        "AND o.data_space_id = l.data_space_id AND o.relative_path IS NOT NULL "
        "AND length(trim(o.relative_path)) > 0 ORDER BY o.scan_generation DESC, o.id DESC LIMIT 1) "
        "FROM document_links l WHERE l.id = ?1 AND l.data_space_id = ?2 AND l.case_file_id = ?3 "
        "AND l.unlinked_at IS NULL",
        document_link_id, data_space_id, case_file_id);
    if (!st) return std::unexpected(std::string("case_material_access_scope_query_failed"));
    auto row = st->step();
    if (!row) return std::unexpected(std::string("case_material_access_scope_query_failed"));
    if (!*row) return std::optional<std::string>();
    // NULL here means the link exists but no path was ever recorded for it.
    return std::optional<std::string>(st->column_optional_text(0).value_or("材料"));
}

AccessResult<std::optional<std::string>> last_observed_link_path(db::Pool& pool, std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view document_link_id) {
    // The connection is held until the query is done. Failing to get one is reported with the same
    // code as a failed query, so callers have one case to handle.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("case_material_access_scope_query_failed"));
    return last_observed_link_path(conn->get(), data_space_id, case_file_id, document_link_id);
}

AccessResult<OriginalAvailability> check_material_original_availability(db::Pool& pool, std::string_view data_space_id,
                                                                        std::string_view case_file_id,
                                                                        std::string_view document_link_id) {
    return availability_on(pool, nullptr, &pool, data_space_id, case_file_id, document_link_id);
}

AccessResult<OriginalAvailability> check_material_original_availability(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id,
                                                                        std::string_view document_link_id) {
    // Match and fallback both run on the caller's connection, so a caller that already holds one
    // doesn't need a second from the pool.
    return availability_on(conn, &conn, nullptr, data_space_id, case_file_id, document_link_id);
}

}  // namespace qm::material_access
