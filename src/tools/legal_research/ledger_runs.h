// The completed turns of a conversation and the durable tool executions of
// each, as the research ledger and the drafting check read them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_store/run_events.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::legal_research {

struct CompletedResearchRun {
    std::string run_id;
    std::string session_id;
};

// Runs of the conversation that completed with a stored assistant answer,
// in turn order: binding order, then run epoch, then run id.
std::expected<std::vector<CompletedResearchRun>, std::string> list_completed_research_runs(
    db::Connection& conn, std::string_view conversation_id, std::string_view data_space_id);

// The turn number of the i-th completed run (from 0), held at the 32-bit top.
uint32_t research_turn_ordinal(std::size_t index);

struct ResearchToolReceipt {
    std::optional<std::string> tool_call_id;
    agent_store::payload::ToolExecution execution;
};

// The run's durable tool executions in sequence order; a payload that is
// not a readable tool execution is skipped.
std::expected<std::vector<ResearchToolReceipt>, std::string> list_run_tool_receipts(db::Connection& conn,
                                                                                    std::string_view run_id);

// {"toolName", "outcome", "display"}: the form the citation collector reads.
core::Json summarize_tool_execution(const ResearchToolReceipt& receipt);

}  // namespace qm::legal_research
