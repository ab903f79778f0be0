// The lawyer's standalone AI workspaces as the front end lists them, newest
// activity first, and their move to the recycle bin. Case workspaces, the
// skill assistant's own workspace and contract-task workspaces are never
// listed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/ai_workspace/ai_workspace.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/workspace_rules.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::workbench {


// RFC 3339 (a space in place of "T" accepted), else "%Y-%m-%d %H:%M:%S" with
// an optional fraction read as UTC; none otherwise.
std::optional<core::SystemTime> parse_activity_timestamp(std::string_view text);
// The latest of `created_at` and the further times that parse; the first of
// equal instants wins; `created_at` unchanged when nothing parses.
std::string latest_activity_timestamp(std::string_view created_at, const std::vector<std::string>& times);

std::expected<std::vector<AiWorkspaceListItem>, std::string> list_ai_workspaces(db::Pool& pool,
                                                                                std::optional<std::string_view> kind);
// Archives one standalone user workspace at `expected_revision`, then drops
// its live-projection entries.
std::expected<void, std::string> archive_ai_workspace(db::Pool& pool, workbench_events::WorkbenchLiveProjection* live,
                                                      std::string_view workspace_id, int64_t expected_revision);

}  // namespace qm::workbench
