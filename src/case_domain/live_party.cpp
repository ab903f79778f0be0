#include "case_domain/live_party.h"

#include <fmt/format.h>

namespace qm::case_domain {

std::string procedure_party_is_live_sql(std::string_view alias) {
    return fmt::format(
        "coalesce((SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = {0}.data_space_id "
        "AND s.case_file_id = {0}.case_file_id AND s.object_type = 'procedure_party' AND s.object_id = {0}.id "
        "ORDER BY s.result_revision DESC, s.created_at DESC LIMIT 1), 'active') = 'active'",
        alias);
}

}  // namespace qm::case_domain
