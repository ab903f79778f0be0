/*
 * Reads a session's stored messages, measures them and turns away a conversation over its caps. An
 * error changes form on its way up: read_rows returns a database error, read_session_history
 * reduces it to text, and load_turn_session_history adds the prefix and sanitises the whole. The
 * caps are checked on the rows just read, so the size always matches the history returned.
 */
#include "assembly/run_contract/history.h"

#include "foundation/core/error.h"
#include "assembly/run_contract/failure_text.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::run_contract {

namespace {

db::DbResult<std::vector<SessionHistoryEntry>> read_rows(const db::V5Database& database, std::string_view session_id) {
    auto conn = QM_TRY(database.acquire());
    // The LEFT JOIN keeps messages whose epoch has no label; an inner join would drop them. A
    // second label row for one session and epoch would return its messages twice.
    auto stmt = QM_TRY(
        conn->query("SELECT m.role, m.content, l.history_label FROM agent_session_messages m "
                    "LEFT JOIN agent_run_page_labels l ON l.session_id = m.session_id AND l.run_epoch = m.run_epoch "
                    "WHERE m.session_id = ?1 ORDER BY m.run_epoch, m.revision",
                    session_id));
    std::vector<SessionHistoryEntry> out;
    while (QM_TRY(stmt.step())) {
        SessionHistoryEntry e;
        e.role = QM_TRY(stmt.get<std::string>(0));
        e.content = QM_TRY(stmt.get<std::string>(1));
        e.history_label = QM_TRY(stmt.get<std::optional<std::string>>(2));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::expected<std::vector<SessionHistoryEntry>, std::string> read_session_history(const db::V5Database& database,
                                                                                  std::string_view session_id) {
    auto rows = read_rows(database, session_id);
    if (!rows) return std::unexpected(rows.error().text());
    return std::move(*rows);
}

ConversationUsage conversation_usage_of(const std::vector<SessionHistoryEntry>& history) {
    ConversationUsage usage;
    usage.message_count = static_cast<std::int64_t>(history.size());
    // size() counts bytes, not characters, so a Chinese character of three UTF-8 bytes adds 3.
    for (const auto& e : history) usage.content_bytes += static_cast<std::int64_t>(e.content.size());
    return usage;
}

std::expected<std::vector<SessionHistoryEntry>, std::string> load_turn_session_history(const db::V5Database& database,
                                                                                       std::string_view session_id) {
    auto history = read_session_history(database, session_id);
    if (!history) return std::unexpected(wrap_failure(kSessionHistoryPrefix, history.error()));
    const ConversationUsage usage = conversation_usage_of(*history);
    if (auto notice = workbench_messages::conversation_cap_notice(usage.message_count, usage.content_bytes))
        return std::unexpected(wrap_failure(kSessionHistoryPrefix, "invalid session input: " + *notice));
    return std::move(*history);
}

}  // namespace qm::run_contract
