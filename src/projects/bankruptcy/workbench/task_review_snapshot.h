// The review state a task's agent context shows: taken from the last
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

// For a local task: the stored read of the project's own Base under the
// account the read cache is bound to (the task found through the read's
// task mirrors), else of the team's standard Base (the task found through
// the team mirrors); left unread when neither is there.
void add_local_task_review(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                           TaskContextOverview& overview);

// The same choice over one stored collaboration snapshot.
void choose_task_review(const core::Json& snapshot, const std::string& project_id, const std::string& task_id,
                        TaskContextOverview& overview);

}  // namespace qm::bankruptcy
