// The pre-link observations of a sealed, complete inventory revision: the
// older path-based record of a root's material files at one generation,
// still read by materialisation and the overview reporter. Written inside
// the caller's write transaction under a savepoint of its own.
#pragma once

#include <string>
#include <vector>

#include "case/materials/inventory_revision.h"

namespace qm::db {
class Connection;
}

namespace qm::materials {

struct LegacyProjectionOutcome {
    std::string revision_id;
    uint64_t projected_count = 0;
    std::vector<std::string> skipped_refs;  // sorted, no duplicates
};

// Eligible: processable, or unsupported awaiting transcription.
bool is_item_ready_or_audio_pending(const InventoryItem& item);

InventoryResult<LegacyProjectionOutcome> record_prelink_material_observation(db::Connection& txn,
                                                                             const InventoryRevision& revision);

}  // namespace qm::materials
