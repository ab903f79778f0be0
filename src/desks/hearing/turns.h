// The transcript of a hearing: utterances appended one at a time and stage
// marks written with the stage they open, in one numbering per session.
// Turns are never changed: the fast line replays them to the model as one
// growing conversation.
#pragma once

#include <string>

#include "desks/hearing/errors.h"
#include "desks/hearing/records.h"
#include "desks/hearing/sessions.h"

namespace qm::hearing {

struct AppendHearingTurnInput {
    std::string session_id;
    HearingSpeaker speaker = HearingSpeaker::other;
    std::string text;
};

struct SetHearingStageInput {
    std::string session_id;
    HearingStage stage = HearingStage::pleading;
};

// Appends one utterance as the session's next turn (never a stage mark).
// The command counts the feature use first, whatever the outcome.
HearingResult<HearingTurnView> append_hearing_turn(const HearingContext& ctx, const AppendHearingTurnInput& input);

// What set_hearing_stage does after a change to the debate stage: ask for a
// fresh debate card. Null: nothing is asked.
using DebateCardRequest = HearingResult<void> (*)(const HearingContext& ctx, std::string_view session_id);

// Records the stage and its mark in one transaction; returns the session
// detail read afterwards.
HearingResult<HearingSessionDetail> set_hearing_stage(const HearingContext& ctx, const SetHearingStageInput& input,
                                                      DebateCardRequest request_debate_card);

}  // namespace qm::hearing

template <>
struct qm::core::JsonRecord<qm::hearing::AppendHearingTurnInput> {
    using T = qm::hearing::AppendHearingTurnInput;
    static constexpr std::string_view name = "AppendHearingTurnInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
        json_field<&T::speaker>("speaker"),
        json_field<&T::text>("text"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::SetHearingStageInput> {
    using T = qm::hearing::SetHearingStageInput;
    static constexpr std::string_view name = "SetHearingStageInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
        json_field<&T::stage>("stage"),
    };
};
