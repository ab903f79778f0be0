// The lawyer's decisions about who a lead subject of an enforcement case is
// (this enterprise, a natural person, or skip it), one per case and identity
// key, and the cancelling of a lead research run of the case.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::execution_leads {

// The failures of lead research; the front end is answered the message.
struct ExecutionLeadError {
    enum class Kind { InvalidInput, OutOfScope, CandidateNotExpandable, IdentityNotAmongCandidates, Persistence, Corrupt };
    Kind kind = Kind::Persistence;
    std::string text() const;
};

// Only these exact texts are decisions.
bool is_identity_decision(std::string_view text);

struct LeadIdentityOverride {
    std::string decision;
    std::optional<std::string> external_entity_id, external_display_name;
};
// The case's decisions by identity key.
std::expected<std::map<std::string, LeadIdentityOverride>, ExecutionLeadError> load_lead_subject_identity_overrides(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id);

struct DecideIdentityInput {
    std::string case_file_id, identity_key, decision;
    std::optional<std::string> external_entity_id, external_display_name;
};
// Records or changes the decision for the key; a repeated decision keeps the
// row's id and creation time. The answer is the stored row as JSON.
std::expected<core::Json, ExecutionLeadError> decide_execution_lead_subject_identity(
    const db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    const DecideIdentityInput& input);

// Whether a decision was withdrawn.
std::expected<bool, ExecutionLeadError> clear_execution_lead_subject_identity(const db::V5Database& database,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_file_id,
                                                                              std::string_view identity_key);

// Called between reading a run's state and the update that cancels it;
// tests use it to finish the run in that gap.
using BeforeCancelUpdate = void (*)(const db::V5Database&, std::string_view run_id);

// Cancels a run still open ("awaiting_identity_confirmation", "running",
// "partial"). The update holds only while the run keeps the state read, so a
// run that ended in the meantime keeps its final state and is answered with
// it as already terminal. {"runId", "state", "alreadyTerminal"}.
std::expected<core::Json, ExecutionLeadError> cancel_execution_lead_research(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view run_id, BeforeCancelUpdate before_update = nullptr);

}  // namespace qm::execution_leads
