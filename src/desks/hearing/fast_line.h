// The fast line: one streamed DeepSeek completion per recorded turn. Every
// request of a session starts with the same three messages (the side's
// system prompt, the case message with the pinned prep pack, the warm-up
// answer) and replays the transcript with each stored answer verbatim, so
// each request is the previous one plus the new material and the
// provider's prefix cache keeps serving the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desks/hearing/errors.h"
#include "desks/hearing/fast_result.h"
#include "desks/hearing/records.h"
#include "desks/hearing/sessions.h"
#include "models/live_assist/fast_call.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::hearing {

struct HearingFastLineCaseFacts {
    std::optional<std::string> case_number, court, cause, plaintiff, defendant;
    OurSide our_side = OurSide::plaintiff;
    std::optional<std::string> mediation_note, prep_note;
};

struct FastLinePack {
    std::int64_t version = 0;
    std::string content;
};

HearingResult<HearingFastLineCaseFacts> hearing_fast_line_load_case(const HearingContext& ctx,
                                                                    const HearingSessionRow& session);
std::string render_fast_line_case_message(const HearingFastLineCaseFacts& facts, const std::optional<FastLinePack>& pack);
// "【对方】…", "【阶段】法庭辩论", …
std::string fast_line_turn_message(std::string_view speaker, std::string_view text);

struct FastLinePrefix {
    std::string case_message, warmup_raw;
    std::int64_t pack_version = 0;
    OurSide our_side = OurSide::plaintiff;
};

// What fast-line work runs against: the hearing context, the fixed DeepSeek
// profile and the streamed call's limits (tests shorten them).
struct FastLineContext {
    HearingContext hearing;
    llm_gateway::LlmProviderProfile profile;
    live_assist::LiveStreamOptions stream;
};
// The fixed profile with the deadlines of the fast line.
FastLineContext fast_line_context(HearingContext hearing, const llm_gateway::LlmServiceBases& bases);

// The stored prefix (fixed from the first turn on), or a new one with its
// warm-up request, stored under "fastLine".
HearingResult<FastLinePrefix> ensure_fast_line_prefix(const FastLineContext& ctx, const HearingSessionRow& session);
// The session's pack, pinning the latest version while none is pinned.
HearingResult<std::optional<FastLinePack>> load_session_prep_pack(const HearingContext& ctx,
                                                                 std::string_view session_id);

// Warm-up of a session opened on the screen; failures are only logged.
HearingResult<void> warm_hearing_fast_line(const FastLineContext& ctx, std::string_view session_id);

struct HearingFastLineOutcome {
    std::string status, turn_id;
    std::int64_t turn_seq = 0;
    std::optional<HearingFastHint> fast_hint;
    std::vector<OpposingPointView> new_opposing_points;
    bool scheduled_slow_line = false;
    std::optional<std::string> stage_suggestion;
};

HearingResult<HearingFastLineOutcome> run_hearing_fast_line_core(const FastLineContext& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view turn_id);

}  // namespace qm::hearing

template <>
struct qm::core::JsonRecord<qm::hearing::HearingFastLineOutcome> {
    using T = qm::hearing::HearingFastLineOutcome;
    static constexpr std::string_view name = "HearingFastLineOutcome";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::status>("status"),
        json_field<&T::turn_id>("turnId"),
        json_field<&T::turn_seq>("turnSeq"),
        json_field<&T::fast_hint>("fastHint"),
        json_field<&T::new_opposing_points>("newOpposingPoints"),
        json_field<&T::scheduled_slow_line>("scheduledSlowLine"),
        json_field<&T::stage_suggestion>("stageSuggestion"),
    };
};
