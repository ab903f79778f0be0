// The questions of an ask-user call as the question cards show them, with
// the trusted confirmations a card may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_run/agent_run.h"

namespace qm::agent_run {

// Carries the questions put to the user as plain values, read from JSON by three functions that
// take an option, one question and a call's arguments. Proposals sit in optional fields beside the
// question text, so a question without them is still complete.
struct TrustedCaseOverviewConfirmationProposal { std::string field_name, candidate_option; };
struct TrustedExecutionLeadCandidateConfirmationProposal { std::string candidate_id, candidate_option; };
struct TrustedDiligenceProfileConfirmationProposal { std::string field; };
struct TrustedDiligenceKindProposal { std::string kind; };

struct AskQuestion {
    std::string question;
    std::vector<std::string> options;
    bool allow_input = false;
    bool multiple = false;
    // An unset bound is distinct from a bound of 0, so test for presence before reading the
    // number.
    std::optional<std::uint64_t> min_selections, max_selections;
    std::optional<TrustedCaseOverviewConfirmationProposal> trusted_confirmation;
    std::optional<TrustedExecutionLeadCandidateConfirmationProposal> trusted_execution_lead_confirmation;
    std::optional<TrustedDiligenceProfileConfirmationProposal> trusted_diligence_profile_confirmation;
    // This and the next two fields share one type: which field is set, not the value, tells what
    // `kind` refers to.
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_round_resolution;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_eval_angle;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_playbook_confirmation;
};
std::optional<std::string> ask_option_text(const Json& value);
std::optional<AskQuestion> parse_ask_question(const Json& value);
// Unlike the optional results above, an empty list carries no reason.
std::vector<AskQuestion> parse_ask_user_questions(const Json& args);

}  // namespace qm::agent_run
