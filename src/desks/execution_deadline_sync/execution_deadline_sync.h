// The deadlines of one enforcement case as its workspace shows them: every
// load keeps one reminder per deadline in the shared reminder feed (through
// the feed's own upsert, so the workspace and the home calendar agree) and
// lists the deadlines whose reminder is still active on the same date.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_deadlines/execution_deadlines.h"

namespace qm::execution_deadline_sync {

struct ExecutionDeadline {
    std::string due_on, title, source_kind, source_ref;
    std::string feed_id;  // empty for a deadline kept under an earlier report version
    std::optional<int64_t> source_document_version;
};
core::Json execution_deadline_json(ExecutionDeadline d);

// Where a test may stop the process: after the writes, before the commit.
struct DeadlineSyncHooks {
    std::function<void()> before_commit;
};

// Writes the reminders of `entries` in one immediate transaction, each
// re-checked against its source inside it; a deadline whose source changed
// meanwhile, or whose reminder key belongs to another case or kind, is
// skipped. Nothing of a failed run persists.
db::DbResult<std::vector<ExecutionDeadline>> sync_execution_deadline_reminders(
    const db::V5Database& database, std::string_view data_space_id,
    const std::vector<execution_deadlines::ExecutionDeadlineCandidate>& entries, const DeadlineSyncHooks& hooks = {});

// Collection of the case's deadlines (every date, however old) and the sync.
db::DbResult<std::vector<ExecutionDeadline>> load_execution_workspace_deadlines(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view case_id,
                                                                                std::string_view today,
                                                                                const DeadlineSyncHooks& hooks = {});

}  // namespace qm::execution_deadline_sync
