// The size of an agent session's conversation: how many messages it holds
// and how many bytes their contents take. The send limits of a turn and the
// workbench's warning near those limits both measure it this way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::agent_store {

struct ConversationUsage {
    std::int64_t content_bytes = 0;  // UTF-8 bytes of all message contents
    std::int64_t message_count = 0;
    bool operator==(const ConversationUsage&) const = default;
};

// The usage of session `session_id` on `conn` (inside the caller's read
// when it holds one); "读取对话额度失败:" and the database's text when it
// cannot be read. An empty session is zero and zero.
std::expected<ConversationUsage, std::string> load_conversation_usage(db::Connection& conn,
                                                                      std::string_view session_id);
// As above, on a connection of the pool.
std::expected<ConversationUsage, std::string> load_conversation_usage(const db::V5Database& database,
                                                                      std::string_view session_id);

}  // namespace qm::agent_store
