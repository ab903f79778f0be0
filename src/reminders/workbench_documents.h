// The case workbench's documents as the home page asks about them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.h"

namespace qm::reminders {

// The newest live document (by its last change, then id) of the case's live
// workspace whose title begins with `title_prefix`, as (id, title).
db::DbResult<std::optional<std::pair<std::string, std::string>>> list_case_workbench_documents(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view title_prefix);

}  // namespace qm::reminders
