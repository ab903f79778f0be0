/*
 * Reduces a run's outcome to the record an acceptance gate judges: its tool calls in order, an
 * empty host call id left unset, and whether a question is pending.
 */
#include "agent/agent_run/acceptance.h"

namespace qm::agent_run {

SettledRunRecord settled_run_record(const PiRunOutcome& outcome) {
    SettledRunRecord record;
    record.tool_calls.reserve(outcome.tool_results.size());
    for (const auto& r : outcome.tool_results) {
        SettledToolCall call{r.tool, r.success, r.arguments, std::nullopt};
        if (!r.host_call_id.empty()) call.tool_call_id = r.host_call_id;
        record.tool_calls.push_back(std::move(call));
    }
    record.question_pending = outcome.questions.has_value();
    return record;
}

}  // namespace qm::agent_run
