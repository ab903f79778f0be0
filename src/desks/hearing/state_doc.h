// The live state document of a session: one JSON object whose top-level
// members each belong to one writer ("fastLine", "issues",
// "evidenceAnswers", "debateCard"). A key write replaces its own member
// under a compare-and-set on the row's revision and keeps the others; the
// text is compact with members in byte order at every level.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "desks/hearing/errors.h"

namespace qm::hearing {

// The parsed document (any JSON type); none when the session has no row.
HearingResult<std::optional<core::Json>> read_state_json_in_tx(db::Connection& txn, std::string_view space,
                                                               std::string_view session_id);
// Replaces one member; the session's row must exist and hold an object.
HearingResult<void> write_state_key_in_tx(db::Connection& txn, std::string_view space, std::string_view session_id,
                                          std::string_view key, const core::Json& value);
// One member of the committed document; none when absent.
HearingResult<std::optional<core::Json>> read_state_key_core(db::Pool& pool, std::string_view space,
                                                             std::string_view session_id, std::string_view key);

// The turn number a job's payload member stands for: an integer that fits
// 64 bits as stored, 0 for anything else (missing, a fraction, too large).
std::int64_t payload_turn_seq(const core::Json& payload, std::string_view member);
// The entries without those answering `turn_seq`; the others keep their order.
core::Json drop_evidence_answers_of_turn(const core::Json& entries, std::int64_t turn_seq);
// The sort key of an entry: its non-zero integer "turnSeq", else 0.
std::int64_t evidence_answer_turn_seq(const core::Json& entry);
// The "evidenceAnswers" list with `entry` in place of any answer to its turn:
// sorted by turn (stable), the 20 highest turns kept. A value that is not a
// list counts as the empty list.
core::Json with_evidence_answer(const core::Json& current, const core::Json& entry, std::int64_t turn_seq);

}  // namespace qm::hearing
