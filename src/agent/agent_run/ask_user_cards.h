// The questions of an ask-user call as the question cards show them, with
// the trusted confirmations a card may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/ask_question.h"
#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

using agent_protocol::AskQuestion;
using agent_protocol::TrustedCaseOverviewConfirmationProposal;
using agent_protocol::TrustedDiligenceKindProposal;
using agent_protocol::TrustedDiligencePlaybookConfirmationProposal;
using agent_protocol::TrustedDiligenceProfileConfirmationProposal;
using agent_protocol::TrustedExecutionLeadCandidateConfirmationProposal;

// The questions of the model's tool call, tidied: trimmed texts, options
// without repeats, bounds within the options, proposals only where they fit.
std::optional<std::string> ask_option_text(const Json& value);
std::optional<AskQuestion> parse_ask_question(const Json& value);
std::vector<AskQuestion> parse_ask_user_questions(const Json& args);

}  // namespace qm::agent_run
