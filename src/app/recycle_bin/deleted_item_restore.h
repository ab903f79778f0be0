// Bringing one recycle-bin item back: its deletion marker is cleared by
// compare-and-set on the revision the list showed, in one write transaction
// (a diligence project in a transaction of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"

namespace qm::recycle_bin {

// "restored" carries no reason; "conflict" says what to refresh.
struct RestoreOutcome {
    bool restored = false;
    std::string reason;  // conflict
    static RestoreOutcome done() { return {true, {}}; }
    static RestoreOutcome conflict(std::string r) { return {false, std::move(r)}; }
};

// The error is the answer text of a failure.
std::expected<RestoreOutcome, std::string> restore_deleted_item(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view principal_id,
                                                                std::string_view object_type,
                                                                std::string_view item_id, int64_t expected_revision);

}  // namespace qm::recycle_bin
