// The live state document of a session: one JSON object whose top-level
// members each belong to one writer ("fastLine", "issues",
// "evidenceAnswers", "debateCard"). A key write replaces its own member
// under a compare-and-set on the row's revision and keeps the others; the
// text is compact with members in byte order at every level.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"
#include "db/connection.h"
#include "db/pool.h"
#include "hearing/errors.h"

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

}  // namespace qm::hearing
