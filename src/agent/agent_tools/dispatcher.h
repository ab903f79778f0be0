// The tool layers, the workbench dispatcher: one tool call of a workbench
// run over the run's tool set (the interface of
// models/host_tools/host_tools.h), and what happened shaped as the
// outcome; the call refused before dispatch, and the names of a tool set
// as one text. The independent agent's calls go through its own
// dispatcher (casework/independent_pi/host_dispatch.h). Which layer does
// what: models/README.md, "The tool layers".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::agent_tools {

struct HostToolCallOutcome {
    std::string tool_call_id;
    std::string tool_name;
    // What the model reads: the tool's text (host-only members removed) or
    // the error object's JSON text.
    std::string content;
    std::vector<host_tools::ToolEffect> effects;  // empty on failure
    std::optional<std::string> error_message;     // display text, no hint
    std::optional<std::string> error_code;
    core::Json args;
    std::optional<core::Json> result_preview;
    int64_t started_at_ms = 0;
    int64_t finished_at_ms = 0;
    uint32_t credits_used = 0;
    bool success = false;
    bool kb_hit = false;
    bool credits_recorded = false;  // already counted in the month by the connector ledger
};

// The entry of a workbench run's loop: finds `tool_name` in the run's tool set,
// runs it with the arguments as the runtime sent them and shapes what
// happened. Never fails; a failure is an outcome whose `success` is false.
HostToolCallOutcome dispatch_host_tool_call(std::string tool_call_id, std::string tool_name, core::Json arguments,
                                            const host_tools::ToolSet& tools,
                                            const host_tools::ToolCallContext& context,
                                            const core::Clock& clock = core::system_clock_instance());

// The outcome of a call refused before it was dispatched (a chat hook's
// refusal is `policy_denied`): no preview, start and end at the same time.
HostToolCallOutcome refused_tool_call_outcome(std::string tool_call_id, std::string tool_name, core::Json arguments,
                                              std::string code, std::string message,
                                              const core::Clock& clock = core::system_clock_instance());

// The tool names of the set joined by "/": at most 8 names while the text
// stays within 120 characters; "无" when none fits.
std::string available_tool_names_text(const host_tools::ToolSet& tools);

}  // namespace qm::agent_tools
