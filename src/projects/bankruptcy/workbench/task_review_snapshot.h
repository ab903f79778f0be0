// The review state a Feishu task's agent context shows: taken from the last
// collaboration read this device stored for the task's Base, never read
// from Feishu while a turn starts.
#pragma once

#include <string>

#include "projects/bankruptcy/workbench/task_context.h"
#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// From the stored collaboration read of the binding's Base and account: the
// latest verified submission of the binding's project and task ("submitted"
// with its time, result and opinion) or "notSubmitted"; left unread when
// the copy is missing, another account's or unreadable.
void add_cached_task_review(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                            TaskContextOverview& overview);

// The same choice over one stored collaboration snapshot.
void choose_task_review(const core::Json& snapshot, const std::string& project_id, const std::string& task_id,
                        TaskContextOverview& overview);

}  // namespace qm::bankruptcy
