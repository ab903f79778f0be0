/*
 * Reads a conversation's finished turns and the tool calls recorded for each run from the
 * database, and shapes one call as JSON. A caller first lists the runs, then passes a run id back
 * in to get its receipts; a run's position in that first list gives its turn number. Database
 * errors come back as a message and end the listing, while an unreadable event payload costs just
 * that one event.
 */
#include "tools/legal_research/ledger_runs.h"

#include <limits>

namespace qm::legal_research {

std::expected<std::vector<CompletedResearchRun>, std::string> list_completed_research_runs(
    db::Connection& conn, std::string_view conversation_id, std::string_view data_space_id) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取已完成轮次失败:" + e.text()); };
    // The turn join drops runs that were never answered. The epoch and message conditions use
    // EXISTS, so they test for a matching row without adding rows to the result.
    auto st = conn.query(
        "SELECT r.id, r.session_id FROM workbench_conversation_sessions b "
        "JOIN agent_sessions s ON s.id = b.session_id AND s.data_space_id = ?2 "
        "JOIN agent_runs r ON r.session_id = s.id AND r.data_space_id = ?2 AND r.state = 'completed' "
        "JOIN agent_assistant_turns t ON t.run_id = r.id AND t.session_id = r.session_id "
        "WHERE b.conversation_id = ?1 "
        "AND EXISTS (SELECT 1 FROM agent_run_epochs e WHERE e.run_id = r.id AND e.session_id = t.session_id "
        "AND e.run_epoch = t.run_epoch) "
        "AND EXISTS (SELECT 1 FROM agent_session_messages m WHERE m.session_id = t.session_id "
        "AND m.run_epoch = t.run_epoch AND m.event_id = t.assistant_message_event_id AND m.role = 'assistant') "
        "ORDER BY b.attach_order, t.run_epoch, r.id",
        std::string(conversation_id), std::string(data_space_id));
    if (!st) return fail(st.error());
    std::vector<CompletedResearchRun> runs;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        // A successful step that yields false marks the end of the rows, which is different from
        // the error handled above.
        if (!*row) break;
        runs.push_back({st->column_text(0), st->column_text(1)});
    }
    return runs;
}

uint32_t research_turn_ordinal(std::size_t index) {
    constexpr auto top = std::numeric_limits<uint32_t>::max();
    // The limit is tested before adding one, so index 4294967294 gives 4294967295 and the next
    // index gives the same value instead of wrapping to 0.
    return index >= top ? top : static_cast<uint32_t>(index + 1);
}

std::expected<std::vector<ResearchToolReceipt>, std::string> list_run_tool_receipts(db::Connection& conn,
                                                                                    std::string_view run_id) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取工具回执失败:" + e.text()); };
    auto st = conn.query(
        "SELECT tool_call_id, payload_json FROM agent_run_events WHERE run_id = ?1 "
        "AND event_type = 'tool_execution' AND persistence = 'durable' ORDER BY sequence",
        std::string(run_id));
    if (!st) return fail(st.error());
    std::vector<ResearchToolReceipt> receipts;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto payload = agent_store::parse_run_event_payload(st->column_text(1));
        // One damaged payload must not hide the run's other receipts, so it is passed over without
        // an error.
        if (!payload) continue;
        auto* execution = std::get_if<agent_store::payload::ToolExecution>(&*payload);
        // The event_type column has already been filtered, but the parsed payload decides which
        // type it really holds.
        if (!execution) continue;
        receipts.push_back({st->column_optional_text(0), std::move(*execution)});
    }
    return receipts;
}

core::Json summarize_tool_execution(const ResearchToolReceipt& receipt) {
    const auto& e = receipt.execution;
    // The display key is written as null when there is none, so the object has the same three keys
    // either way.
    return core::Json{{"toolName", e.tool_name},
                      {"outcome", e.outcome},
                      {"display", e.display ? agent_store::tool_execution_display_to_json(*e.display) : core::Json()}};
}

}  // namespace qm::legal_research
