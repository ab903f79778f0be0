// Hearing sessions (the lawyer's hearing cards): the case check every
// hearing command makes, creation with its state row, reading, listing,
// editing, ending and reopening, an opposing point's status, the move to the
// recycle bin, and the change notice the case screens follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "foundation/db/pool.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/records.h"

namespace qm::commands {
class EventHub;
}

namespace qm::hearing {

// What every hearing operation runs against: the business database, the
// host data space and the page notifier (null: nothing is announced).
struct HearingContext {
    const db::V5Database* database = nullptr;
    db::Pool* pool = nullptr;
    std::string space;
    commands::EventHub* app = nullptr;
};

struct CreateHearingSessionInput {
    std::string case_id;
    OurSide our_side = OurSide::plaintiff;
    std::optional<std::string> title;
};

struct UpdateHearingSessionMetaInput {
    std::string session_id;
    std::optional<std::string> title;
    std::optional<OurSide> our_side;
    std::optional<std::string> mediation_note;
};

struct SetHearingPointStatusInput {
    std::string point_id;
    OpposingPointStatus status = OpposingPointStatus::pending;
};

// An active litigation or administrative case of the data space.
HearingResult<void> ensure_litigation_case(db::Pool& pool, std::string_view space, std::string_view case_id);
HearingResult<std::int64_t> load_turn_count(db::Pool& pool, std::string_view space, std::string_view session_id);
// Session, turns, points and state of a session not in the recycle bin.
HearingResult<HearingSessionDetail> load_session_detail(db::Pool& pool, std::string_view space,
                                                        std::string_view session_id);
// "workbench-event" for the session's case, scope "artifacts"; never fails.
void emit_session_artifacts_event(const HearingContext& ctx, std::string_view session_id);
void emit_case_artifacts_event(const HearingContext& ctx, std::string_view case_id);

HearingResult<HearingSessionDetail> create_hearing_session(const HearingContext& ctx,
                                                           const CreateHearingSessionInput& input);
HearingResult<std::vector<HearingSessionView>> list_hearing_sessions(const HearingContext& ctx,
                                                                     std::string_view case_id);
HearingResult<HearingSessionView> update_hearing_session_meta(const HearingContext& ctx,
                                                              const UpdateHearingSessionMetaInput& input);
// ended true ends (or moves the end time), false reopens.
HearingResult<HearingSessionView> set_hearing_session_ended(const HearingContext& ctx, std::string_view session_id,
                                                            bool ended);
HearingResult<OpposingPointView> set_hearing_point_status(const HearingContext& ctx,
                                                          const SetHearingPointStatusInput& input);
// Moves the session to the recycle bin and ends its live background jobs.
HearingResult<HearingSessionView> delete_hearing_session(const HearingContext& ctx, std::string_view session_id,
                                                         std::optional<std::int64_t> expected_revision);

}  // namespace qm::hearing

template <>
struct qm::core::JsonRecord<qm::hearing::CreateHearingSessionInput> {
    using T = qm::hearing::CreateHearingSessionInput;
    static constexpr std::string_view name = "CreateHearingSessionInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_id>("caseId"),
        json_field<&T::our_side>("ourSide"),
        json_field<&T::title>("title"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::UpdateHearingSessionMetaInput> {
    using T = qm::hearing::UpdateHearingSessionMetaInput;
    static constexpr std::string_view name = "UpdateHearingSessionMetaInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
        json_field<&T::title>("title"),
        json_field<&T::our_side>("ourSide"),
        json_field<&T::mediation_note>("mediationNote"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::SetHearingPointStatusInput> {
    using T = qm::hearing::SetHearingPointStatusInput;
    static constexpr std::string_view name = "SetHearingPointStatusInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::point_id>("pointId"),
        json_field<&T::status>("status"),
    };
};
