/*
 * Measures one session's stored conversation with a single aggregate query, so both figures come
 * from the same read. The pool overload only acquires a connection and hands it to the connection
 * overload; either way a database error comes back as text behind one fixed prefix.
 */
#include "agent/agent_store/conversation_usage.h"

#include "foundation/core/error.h"

namespace qm::agent_store {

namespace {

constexpr std::string_view kUsageFailed = "读取对话额度失败:";

db::DbResult<ConversationUsage> read_usage(db::Connection& conn, std::string_view session_id) {
    // LENGTH of a BLOB counts bytes, while on text it would count characters: "额度" is 2 characters
    // but 6 bytes in UTF-8. SUM over no rows is NULL, which COALESCE turns into 0.
    auto stmt = QM_TRY(conn.query("SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(content AS BLOB))), 0) FROM "
                                  "agent_session_messages WHERE session_id = ?1",
                                  std::string(session_id)));
    QM_TRY(stmt.step_row());
    // The query selects the count first but the struct holds bytes first, hence column 1 before
    // column 0.
    return ConversationUsage{stmt.column_int64(1), stmt.column_int64(0)};
}

}  // namespace

std::expected<ConversationUsage, std::string> load_conversation_usage(db::Connection& conn,
                                                                      std::string_view session_id) {
    auto usage = read_usage(conn, session_id);
    if (!usage) return std::unexpected(std::string(kUsageFailed) + usage.error().text());
    return *usage;
}

std::expected<ConversationUsage, std::string> load_conversation_usage(const db::V5Database& database,
                                                                      std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string(kUsageFailed) + conn.error().text());
    return load_conversation_usage(conn->get(), session_id);
}

}  // namespace qm::agent_store
