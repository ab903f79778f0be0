// The conversation a turn continues: the stored messages of its agent
// session with the page label of the turn each was written in, the size of
// that conversation, and the read a turn makes of it, which stops a
// conversation that has reached its caps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_store/conversation_usage.h"
#include "foundation/db/database.h"

namespace qm::run_contract {

// One stored message, with the history label ("general", "execution",
// "execution_report") of the run epoch it was written in; none for an
// epoch without a label.
struct SessionHistoryEntry {
    std::string role, content;
    std::optional<std::string> history_label;
    bool operator==(const SessionHistoryEntry&) const = default;
};

// The session's messages in the order of their run epoch, then their
// revision. The error is the database's text.
std::expected<std::vector<SessionHistoryEntry>, std::string> read_session_history(const db::V5Database& database,
                                                                                  std::string_view session_id);

using agent_store::ConversationUsage;
using agent_store::load_conversation_usage;
ConversationUsage conversation_usage_of(const std::vector<SessionHistoryEntry>& history);

// What a refused history read of a turn starts with.
inline constexpr std::string_view kSessionHistoryPrefix = "读取会话历史失败：";

// The history of the session for a turn. A conversation past its caps (200
// messages, 524,288 bytes) refuses the turn with "读取会话历史失败：invalid
// session input: " and the cap notice; a failed read with the prefix and
// the database's text. Refusals are sanitised for the lawyer.
std::expected<std::vector<SessionHistoryEntry>, std::string> load_turn_session_history(const db::V5Database& database,
                                                                                       std::string_view session_id);

}  // namespace qm::run_contract
