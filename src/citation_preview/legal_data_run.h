// The independent agent's road to the legal-data service for work that no
// workbench turn owns (a cited-law fetch, a re-check, a knowledge-base
// lookup): an agent session named by a label, a new run in it that records
// its purpose and the run it serves, and one legal-data tool call at a time
// through the connector road under that run, so every call is authorised,
// metered and settled in the ledger like a workbench call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connector_road/road.h"
#include "core/json.h"
#include "db/database.h"

namespace qm::citation_preview {

struct YuandianRunIdentity {
    std::string data_space_id, session_id, run_id, principal_id, workspace_id;
};

// In one transaction: the label's session in the data space (created when
// missing; refused when it belongs to another data space or a conversation),
// a capability snapshot and a running run whose envelope records `purpose`
// and `source_run_id`. "无法为本轮建立运行身份（{step}）" on failure.
std::expected<YuandianRunIdentity, std::string> open_yuandian_run_binding(const db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         std::string_view session_label,
                                                                         std::string_view run_id,
                                                                         const std::optional<std::string>& source_run_id,
                                                                         std::string_view purpose);

// Ends the run: calls still open become unknown (their reservations keep
// counting), the run moves to `final_state`.
std::expected<void, std::string> close_yuandian_run(const db::V5Database& database, const YuandianRunIdentity& run,
                                                    std::string_view final_state);

// The connector road as the program composed it.
struct LegalDataRoad {
    std::shared_ptr<const connector_road::ConnectorFamilies> families;
    std::shared_ptr<const connector_road::RoadServices> services;
};

// One legal-data tool (public or "yuandian_" name) under the run; the road's
// own result.
host_tools::ToolResult<host_tools::ToolOutput> run_yuandian_tool_call(const LegalDataRoad& road,
                                                                     std::string_view tool,
                                                                     const core::Json& arguments,
                                                                     const YuandianRunIdentity& run,
                                                                     std::string_view call_id);

}  // namespace qm::citation_preview
