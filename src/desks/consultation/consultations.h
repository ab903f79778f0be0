// Creating and editing consultations, their engagement, and the turns of
// the intake rounds with the lawyer's interrupt marks.
#pragma once

#include "desks/consultation/records.h"

namespace qm::consultation {

struct CreateConsultationInput {
    std::string client_name;
    std::optional<std::string> opposing_party, cause_of_action, legal_relationship, claim_amount, background;
};
// The whole skeleton in one transaction: the case row of the consultation
// branch with revision 1 and its operation, the profile, round 1 "首轮接谈",
// the state and the case workspace.
ConsultationResult<ConsultationDetail> create_consultation(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view principal_id,
                                                           const CreateConsultationInput& input);

struct UpdateConsultationStateInput {
    std::string consultation_id;
    std::int64_t expected_revision = 0;
    std::vector<std::string> clarified_facts;
    Json checklist_state;
    std::optional<std::string> provisional_legal_relationship, verified_cause_of_action;
    Json statutes;
    std::string client_name;
    std::optional<std::string> opposing_party, cause_of_action, legal_relationship, claim_amount, background;
    ConsultationManualEditFlags manual_edit_flags;
};
// The lawyer's whole-state edit under the state's revision, mirrored into
// the profile and the case and workspace titles.
ConsultationResult<ConsultationState> update_consultation_state(db::Pool& pool, std::string_view data_space_id,
                                                                const UpdateConsultationStateInput& input);
// Sets the engagement time once; a repeat answers the detail unchanged.
ConsultationResult<ConsultationDetail> confirm_consultation_engagement(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view consultation_id);

struct AppendConsultationTurnInput {
    std::string consultation_id;
    ConsultationSpeaker speaker = ConsultationSpeaker::client;
    std::optional<std::string> speaker_label;
    std::string statement;
    Json prompt_snapshot;
    std::optional<std::string> interrupts_turn_id;
};
// One verbatim turn, numbered through the consultation, into the open
// round with the highest number (a round is opened when none is open).
ConsultationResult<ConsultationTurn> append_consultation_turn(db::Pool& pool, std::string_view data_space_id,
                                                              const AppendConsultationTurnInput& input);

struct MarkConsultationTurnInterruptInput {
    std::string consultation_id, turn_id, interrupts_turn_id;
};
// Names, once, the earlier client turn of the same round that a lawyer turn
// interrupted; the same mark again passes.
ConsultationResult<ConsultationTurn> mark_consultation_turn_interrupt(db::Pool& pool, std::string_view data_space_id,
                                                                      const MarkConsultationTurnInterruptInput& input);

// "首轮接谈" for round 1, "第 N 轮接谈" after it.
std::string intake_round_title(std::int64_t round);

}  // namespace qm::consultation
