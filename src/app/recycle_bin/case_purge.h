// The governed purge of an archived case: every row of the case and of its
// workbench, the agent tasks only its analysis owns and the court-delivery
// files of its workspaces, deleted in one write transaction that proves
// before its commit that nothing dangling is left, and otherwise deletes
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/db/pool.h"
#include "app/recycle_bin/deleted_item_purge.h"

namespace qm::recycle_bin {

// Test seams: `after_staging` runs once the court-delivery files are moved
// aside, before anything is deleted.
struct CasePurgeHooks {
    std::function<void()> after_staging;
};

PurgeResult purge_case_file(db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
                            std::string_view case_id, int64_t expected_revision, const CasePurgeHooks& hooks = {});

}  // namespace qm::recycle_bin
