// The case assistant beside a hearing: the conversation bound to a hearing
// session (created and bound once), and the host tool `read_hearing_turns`
// that runs of that conversation get, which reads the live record of the
// bound session only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "assembly/run_contract/desk_providers.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/records.h"
#include "desks/hearing/sessions.h"
#include "models/host_tools/host_tools.h"

namespace qm::hearing {

// The session's assistant conversation and its agent session; created,
// attached and bound on the first call, the same pair afterwards.
HearingResult<HearingAssistantConversation> ensure_hearing_assistant_conversation(const HearingContext& ctx,
                                                                                  std::string_view session_id);

// The tool of a conversation bound to a live hearing session; none for any
// other conversation.
std::expected<std::unique_ptr<host_tools::HostTool>, std::string> hearing_tool_for_conversation(
    const db::V5Database& database, std::string_view space, std::string_view conversation_id);

// The same tool as the tool list a run of the conversation adds: the one
// tool, or an empty list.
std::expected<host_tools::ToolSet, std::string> hearing_assistant_tools(const db::V5Database& database,
                                                                       std::string_view space,
                                                                       std::string_view conversation_id);

// The hearing desk among the run's desks: it takes no turn of its own, and
// gives every run of a conversation bound to a live hearing that tool.
inline constexpr std::string_view kHearingDeskName = "hearing";
std::shared_ptr<const run_contract::DeskProvider> hearing_desk();
void register_hearing_desk(run_contract::DeskProviders& desks);

core::Json read_hearing_turns_input_schema();

// The tool's result text for the session (no scope check).
host_tools::ToolResult<std::string> run_read_hearing_turns(db::Pool& pool, std::string_view space,
                                                           std::string_view session_id, std::int64_t offset_seq,
                                                           std::int64_t max_turns, bool include_prep_pack);

}  // namespace qm::hearing
