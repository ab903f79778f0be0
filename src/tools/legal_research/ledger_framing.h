// What the ledger reads of a conversation besides its tool results: the
// stance, region and time point the lawyer gave in answer to the agent's
// questions, and the documents the agent wrote (the drafts it checks).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent_store/ask_user.h"
#include "tools/legal_research/ledger_packet.h"
#include "tools/legal_research/ledger_runs.h"

namespace qm::legal_research {

// Lines "1. question → answer"; none as soon as one line does not read.
std::optional<std::vector<std::tuple<uint64_t, std::string, std::string>>> parse_numbered_answer_lines(
    const std::vector<std::string>& lines);

// Fills stance, region and time point; the question is left as it is.
void framing_from_ask_user(const std::vector<agent_store::AnsweredAskUserRequest>& answered,
                           ResearchFraming& framing);

// The document a successful write call produced.
std::optional<std::string> written_draft_target(const ResearchToolReceipt& record);

// The current UTC time, whole seconds, "Z".
std::string now_rfc3339_seconds();

}  // namespace qm::legal_research
