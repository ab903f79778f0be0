// The runtime route parser.
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_internal.h"

namespace qm::agent_store {

// Absent text means none. Text that is blank or not recognised, even by letter case alone, still
// selects pi.
RuntimeRoute parse_runtime_route(std::optional<std::string_view> text) {
    if (!text) return RuntimeRoute::none;
    return core::trim_unicode_whitespace(*text) == "fallback_direct" ? RuntimeRoute::fallback_direct : RuntimeRoute::pi;
}

}  // namespace qm::agent_store
