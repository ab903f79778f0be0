// Purging one recycle-bin item for good, in one write transaction that
// deletes nothing unless it deletes everything that belongs to the item.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::recycle_bin {

// The answer of a purge that ran to a decision.
struct PurgeOutcome {
    enum class Status { Purged, PurgedWithCleanupPending, Blocked, Conflict };
    Status status = Status::Purged;
    std::string reason;  // every status but Purged
    static PurgeOutcome purged() { return {Status::Purged, {}}; }
    static PurgeOutcome blocked(std::string r) { return {Status::Blocked, std::move(r)}; }
    static PurgeOutcome conflict(std::string r) { return {Status::Conflict, std::move(r)}; }
    std::string_view status_text() const;
};

using PurgeResult = std::expected<PurgeOutcome, std::string>;

// {"status": ...} for Purged, {"status": ..., "reason": ...} otherwise.
core::Json purge_outcome_json(const PurgeOutcome& outcome);

// A deleted hearing session with its state, opposing points, turns and slow
// jobs; its assistant conversation is archived, not deleted.
PurgeResult purge_hearing_session(db::Pool& pool, std::string_view data_space_id, std::string_view session_id,
                                  int64_t expected_revision);

// A deleted document of a standalone user workspace, with its versions,
// saves and the rows keyed by it; the workspace's audit events stay.
PurgeResult purge_standalone_document(db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
                                      std::string_view document_id, int64_t expected_revision);

// A deleted contract-review record with its managed copy under
// "contract-review-records".
PurgeResult purge_contract_review_record(db::Pool& pool, std::string_view data_space_id, std::string_view record_id,
                                         int64_t expected_revision);

// Validates the request and dispatches by object type. The error is the
// answer text of a failure.
PurgeResult purge_deleted_item(db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
                               std::string_view object_type, std::string_view item_id, int64_t expected_revision);

}  // namespace qm::recycle_bin
