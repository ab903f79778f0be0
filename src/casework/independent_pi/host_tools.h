// Host tool calls of a turn, around the independent agent's dispatcher
// (host_dispatch.h): which names the independent catalog knows and the
// stop race around a dispatch.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_runtime/native_lines.h"
#include "foundation/core/cancel.h"
#include "casework/independent_pi/turn.h"

namespace qm::independent_pi {

struct IndependentHostTools;

// One of the 61 names of the independent tool catalog.
bool is_independent_host_tool(std::string_view tool);

enum class HostToolStopReason { UserStopped, RunEnded };
std::string host_tool_stopped_message(std::string_view tool, HostToolStopReason reason);

// What the answers of one turn share.
struct HostToolTurn {
    std::shared_ptr<const IndependentHostTools> tools;
    core::CancelToken stop, closed;
    std::string request_id;
    HostToolRunBinding run;
};
// The answer to one call: the unknown-tool answer when the name is not in
// the catalog or the turn offers no arm for it, cut short by a stop (not an
// error), else the dispatcher's.
agent_runtime::NativeHostToolAnswer answer_independent_host_tool(const HostToolTurn& turn,
                                                                 const agent_runtime::NativeHostToolContext& context,
                                                                 const agent_runtime::NativeHostToolCall& call);

}  // namespace qm::independent_pi
