// The acceptance of a settled run: a gate that a run's request may carry
// judges what the run did before its outcome counts. The loop hands the gate
// the run's own record; a rejection ends the run as unfinished, with the
// gate's sentence as its reason.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/agent_run/run_loop.h"

namespace qm::agent_run {

// One host tool call of the run, in call order.
struct SettledToolCall {
    std::string tool;
    bool success = false;
    Json arguments;
    std::optional<std::string> tool_call_id;
};

// What a gate sees of a settled run.
struct SettledRunRecord {
    std::vector<SettledToolCall> tool_calls;
    // The run ended waiting on an ask_user question.
    bool question_pending = false;
};

// The record of a settled run's outcome.
SettledRunRecord settled_run_record(const PiRunOutcome& outcome);

class RunAcceptanceGate {
 public:
    virtual ~RunAcceptanceGate() = default;
    // Nothing: the run passes; otherwise the one sentence that rejects it.
    virtual std::optional<std::string> check(const SettledRunRecord& run) const = 0;
};

}  // namespace qm::agent_run
