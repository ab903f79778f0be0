// The checks before a lawyer creates a task for himself in a project's task
// table: the one readable table of a kind, and that he owns the project or
// handles one of its tasks.
#pragma once

#include <expected>
#include <string>

#include "projects/bankruptcy/core/source_types.h"

namespace qm::bankruptcy {

// Logs "[bankruptcy] own_task_error message=…" and gives the message.
std::string own_task_error(std::string message);
// The first table of the kind, readable and the only one of that kind.
std::expected<const SourceTableRead*, std::string> find_unique_base_table(const BaseSourceRead& source, TableKind kind);
// The user is the project's owner, or the handler of a task of only this project.
std::expected<void, std::string> check_own_task_creator_membership(const BaseSourceRead& source,
                                                                   const std::string& project_record_id,
                                                                   const std::string& user_open_id);

}  // namespace qm::bankruptcy
