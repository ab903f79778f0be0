// The hearing slow line's queue: one job row per slot and kind (the case's
// prep pack under "case", a session's evidence answer, rebuttal and debate
// card under the session's id), and the scheduler that folds a new request
// into that row by the kind's rule: keep (prep pack), replace (evidence),
// unite the point ids (rebuttal), replace with a 45-second hold (debate
// card); a request arriving while the job runs waits parked behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/records.h"
#include "desks/hearing/sessions.h"

namespace qm::hearing {

struct HearingSlowJobError {
    enum class Kind { InvalidInput, NotFound, StateChanged, CorruptState, Persistence };
    Kind kind = Kind::Persistence;
    std::string text() const;  // the fixed display text, never the database's
};

struct HearingSlowJobRecord {
    std::string id, case_id, slot_key;
    HearingSlowJobKind kind = HearingSlowJobKind::prep_pack;
    std::string state, input_signature;
    std::optional<std::string> error_code;
    std::optional<std::int64_t> turn_seq;
    std::string created_at, updated_at;
};

// The hearing error a slow-job failure becomes (logged where it says so).
HearingError hearing_error_from_slow_job(const HearingSlowJobError& error);

// SHA-256 of "hearing-slow-line-input:v1", a zero byte and the compact
// canonical text of {"kind": code, "payload": payload}.
std::string hearing_slow_job_input_signature(HearingSlowJobKind kind, const core::Json& payload);

std::vector<std::string> payload_point_ids(const core::Json& payload);
core::Json merge_point_ids(const core::Json& base, const core::Json& addition);
core::Json subtract_point_ids(const core::Json& payload, const core::Json& taken);
// Now plus 45 seconds, RFC 3339.
std::string debate_card_not_before();

std::expected<HearingSlowJobRecord, HearingSlowJobError> schedule_hearing_slow_job_core(
    db::Pool& pool, std::string_view space, std::string_view case_id, std::string_view slot_key,
    HearingSlowJobKind kind, const core::Json& payload, std::string_view signature);

// Schedules (or refreshes) the session's debate card for its newest turn.
HearingResult<void> enqueue_hearing_debate_card(const HearingContext& ctx, std::string_view session_id);

}  // namespace qm::hearing
