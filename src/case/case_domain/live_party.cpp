#include "case/case_domain/live_party.h"

#include <fmt/format.h>

namespace qm::case_domain {

namespace {

// The latest status of the object `type` whose id is `id_expr`, in the case
// of the row `alias`, is active; an object that never had a status event
// stands unless `needs_event`.
std::string stands(std::string_view alias, std::string_view type, std::string_view id_expr, bool needs_event = false) {
    return fmt::format(
        "coalesce((SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = {0}.data_space_id "
        "AND s.case_file_id = {0}.case_file_id AND s.object_type = '{1}' AND s.object_id = {2} "
        "ORDER BY s.result_revision DESC, s.created_at DESC LIMIT 1), '{3}') = 'active'",
        alias, type, id_expr, needs_event ? "" : "active");
}

}  // namespace

std::string procedure_party_is_live_sql(std::string_view alias) {
    return stands(alias, "procedure_party", fmt::format("{}.id", alias));
}

std::string procedure_party_stands_sql(std::string_view alias) {
    return procedure_party_is_live_sql(alias) + " AND " +
           stands(alias, "procedure", fmt::format("{}.procedure_id", alias));
}

std::string procedure_party_stands_in_recorded_procedure_sql(std::string_view alias) {
    return procedure_party_is_live_sql(alias) + " AND " +
           stands(alias, "procedure", fmt::format("{}.procedure_id", alias), true);
}

}  // namespace qm::case_domain
