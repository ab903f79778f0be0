// Finishing an intake round: the model writes the round's minutes from the
// profile, the state and every statement of the round; one transaction then
// re-checks what they were written from, stores them as a workspace
// document, ends the round and opens the next.
#pragma once

#include <functional>

#include "foundation/commands/event_hub.h"
#include "desks/consultation/records.h"
#include "models/live_assist/fast_call.h"

namespace qm::consultation {

struct FinishSessionContext {
    db::Pool* pool = nullptr;
    std::string data_space_id, principal_id;
    std::function<std::expected<void, std::string>()> read_settings;
    llm_gateway::LlmServiceBases bases;
    llm_gateway::GatewayCallOptions call;
    // As FastLineContext's.
    const credentials::CredentialBroker* broker = nullptr;
    const db::V5Database* database = nullptr;
    commands::EventHub* app = nullptr;
    // Runs after the model answered and before the write (tests add a turn here).
    std::function<void()> after_model_call;
};

bool is_valid_session_summary(std::string_view text);

// The refreshed detail, or the command's Chinese failure text.
std::expected<Json, std::string> finish_consultation_session(const FinishSessionContext& ctx,
                                                             std::string_view consultation_id);

}  // namespace qm::consultation
