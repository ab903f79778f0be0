/*
 * Declares the two tool description texts that tools.cpp puts into its definitions.
 */
#pragma once

namespace qm::agent_protocol::detail {
extern const char* const kAskUserDescription;
extern const char* const kUpdateTaskPlanDescription;
}  // namespace qm::agent_protocol::detail
