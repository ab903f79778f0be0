// The conversation side of the snapshot: a session's transcript with the
// trace of each answered turn, and a run's activity, tool calls and the
// reason it failed.
#include <algorithm>
#include <map>
#include <set>

#include "agent/agent_store/run_events.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/snapshot_values.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;

// Turns stored messages, turns, citations, events and control messages into what the snapshot
// shows of a conversation. Row readers return database errors, which the exported loaders turn
// into one text with a prefix naming the step that failed. The transcript loader reads its side
// tables once per session, groups them by run, attaches a trace to each recorded answer and then
// slots steering messages in. The other loaders each answer for a single run. Nothing here writes
// to the database, and the order of results comes from the queries.
Fail fail(std::string_view prefix, const db::DbError& error) { return Fail(std::string(prefix) + error.text()); }

// A count the store keeps as an integer; a negative one is not shown.
std::optional<uint64_t> unsigned_or_none(std::optional<int64_t> v) {
    // A stored -1 becomes no value instead of a huge unsigned number, while 0 stays a real count
    // of 0.
    if (!v || *v < 0) return std::nullopt;
    return static_cast<uint64_t>(*v);
}

// One message with the run of its epoch. The model, the counts and turn_run_id come from an outer
// join and are empty unless this very message is the recorded answer of a turn; epoch_run_id and
// run_state are there for every message.
struct MessageRow {
    std::string epoch_run_id, role, content;
    std::optional<std::string> model_id;
    std::optional<int64_t> input_tokens, output_tokens, elapsed_ms;
    std::optional<std::string> turn_run_id;
    std::string run_state;
    int64_t run_epoch = 0;
};

// The ordinal later serves, as text, as the citation's id within its answer. A document citation
// without a source id is still shown but cannot be backed.
struct CitationRow {
    int64_t ordinal = 0;
    std::string kind;
    std::optional<std::string> source_id;
    std::string title, quote;
};

db::DbResult<std::vector<MessageRow>> read_messages(db::Connection& conn, std::string_view session_id) {
    // The inner joins drop a message whose epoch or run is missing; the outer join keeps messages
    // that have no recorded turn, such as the user's. Matching on the event id as well gives the
    // trace only to the answer it was recorded for. The column order must stay in step with the
    // indexes read below.
    auto stmt = QM_TRY(conn.query(
        "SELECT e.run_id, m.role, m.content, t.model_id, t.input_tokens, t.output_tokens, t.elapsed_ms, t.run_id, "
        "r.state, m.run_epoch FROM agent_session_messages m "
        "JOIN agent_run_epochs e ON e.session_id = m.session_id AND e.run_epoch = m.run_epoch "
        "JOIN agent_runs r ON r.id = e.run_id "
        "LEFT JOIN agent_assistant_turns t ON t.run_id = e.run_id AND t.session_id = m.session_id AND "
        "t.run_epoch = m.run_epoch AND t.assistant_message_event_id = m.event_id "
        "WHERE m.session_id = ?1 ORDER BY m.run_epoch, m.revision",
        session_id));
    std::vector<MessageRow> out;
    while (QM_TRY(stmt.step())) {
        MessageRow m;
        m.epoch_run_id = QM_TRY(stmt.get<std::string>(0));
        m.role = QM_TRY(stmt.get<std::string>(1));
        m.content = QM_TRY(stmt.get<std::string>(2));
        m.model_id = QM_TRY(stmt.get<std::optional<std::string>>(3));
        m.input_tokens = QM_TRY(stmt.get<std::optional<int64_t>>(4));
        m.output_tokens = QM_TRY(stmt.get<std::optional<int64_t>>(5));
        m.elapsed_ms = QM_TRY(stmt.get<std::optional<int64_t>>(6));
        m.turn_run_id = QM_TRY(stmt.get<std::optional<std::string>>(7));
        m.run_state = QM_TRY(stmt.get<std::string>(8));
        m.run_epoch = QM_TRY(stmt.get<int64_t>(9));
        out.push_back(std::move(m));
    }
    return out;
}

db::DbResult<std::map<std::string, WorkbenchInlineQuote>> read_quotes(db::Connection& conn,
                                                                      std::string_view session_id) {
    auto stmt = QM_TRY(conn.query("SELECT run_id, document_id, document_title, quote_text FROM "
                                  "workbench_user_message_quotes WHERE session_id = ?1",
                                  session_id));
    std::map<std::string, WorkbenchInlineQuote> out;
    while (QM_TRY(stmt.step())) {
        std::string run = QM_TRY(stmt.get<std::string>(0));
        WorkbenchInlineQuote q{QM_TRY(stmt.get<std::string>(1)), QM_TRY(stmt.get<std::string>(2)),
                               QM_TRY(stmt.get<std::string>(3))};
        // One quote is kept per run; if a run has several rows, the one read later replaces the
        // earlier.
        out.insert_or_assign(std::move(run), std::move(q));
    }
    return out;
}

// The citations of every recorded turn of the session, by run, in ordinal order.
db::DbResult<std::map<std::string, std::vector<CitationRow>>> read_citations(db::Connection& conn,
                                                                               std::string_view session_id) {
    // The citations are found through recorded turns, which carry the session, so a run without
    // such a turn contributes none.
    auto stmt = QM_TRY(conn.query("SELECT c.run_id, c.ordinal, c.citation_kind, c.source_item_id, c.source_title, "
                                  "c.quote FROM agent_assistant_turn_citations c JOIN agent_assistant_turns t ON "
                                  "t.run_id = c.run_id WHERE t.session_id = ?1 ORDER BY c.run_id, c.ordinal",
                                  session_id));
    std::map<std::string, std::vector<CitationRow>> out;
    while (QM_TRY(stmt.step())) {
        CitationRow c;
        std::string run = QM_TRY(stmt.get<std::string>(0));
        c.ordinal = QM_TRY(stmt.get<int64_t>(1));
        c.kind = QM_TRY(stmt.get<std::string>(2));
        c.source_id = QM_TRY(stmt.get<std::optional<std::string>>(3));
        c.title = QM_TRY(stmt.get<std::string>(4));
        c.quote = QM_TRY(stmt.get<std::string>(5));
        // Indexing creates the run's list on first sight, and appending keeps the ordinal order of
        // the query. Runs without citations have no entry, so callers must look them up with find.
        out[run].push_back(std::move(c));
    }
    return out;
}

// The call id is a column of its own beside the payload and may be NULL, so it has to travel along
// to build the record.
struct ToolRow {
    std::optional<std::string> tool_call_id;
    std::string payload_json;
};

// The tool-call records of durable tool_execution rows, in their order.
std::expected<std::vector<core::Json>, std::string> tool_call_records(const std::vector<ToolRow>& rows) {
    std::vector<core::Json> out;
    for (const ToolRow& row : rows) {
        auto payload = agent_store::parse_run_event_payload(row.payload_json);
        // A payload that cannot be parsed costs only its own record. One that parses as a
        // different kind of event contradicts the row's type and fails the whole load just below.
        if (!payload) continue;
        auto* execution = std::get_if<agent_store::payload::ToolExecution>(&*payload);
        if (!execution) return Fail(std::string("tool_execution 事件类型损坏"));
        // A call stored without display data has nothing to show and is left out, so the result
        // can be shorter than the rows.
        if (!execution->display) continue;
        out.push_back(agent_store::tool_execution_record_from_payload(std::move(*execution), row.tool_call_id));
    }
    return out;
}

// The durable tool_execution rows of the session's runs, by run, in sequence order.
db::DbResult<std::map<std::string, std::vector<ToolRow>>> read_session_tool_rows(db::Connection& conn,
                                                                                 std::string_view session_id) {
    // Filters on the session through the epochs, then on durable tool events. Ordering by run and
    // sequence lets the loop append each call to its run's list in the order it happened.
    auto stmt = QM_TRY(conn.query("SELECT e.run_id, e.tool_call_id, e.payload_json FROM agent_run_epochs p JOIN "
                                  "agent_run_events e ON e.run_id = p.run_id WHERE p.session_id = ?1 AND "
                                  "e.event_type = 'tool_execution' AND e.persistence = 'durable' ORDER BY e.run_id, "
                                  "e.sequence",
                                  session_id));
    std::map<std::string, std::vector<ToolRow>> out;
    while (QM_TRY(stmt.step())) {
        std::string run = QM_TRY(stmt.get<std::string>(0));
        out[run].push_back({QM_TRY(stmt.get<std::optional<std::string>>(1)), QM_TRY(stmt.get<std::string>(2))});
    }
    return out;
}

// The citations of one answer with their flags. A law citation is backed
// only when exactly one of the turn's law receipts confirms its identity.
std::vector<WorkbenchTurnCitation> build_turn_citations(const std::vector<CitationRow>& rows,
                                                        std::string_view run_state,
                                                        const std::vector<core::Json>& tool_calls) {
    // Most answers cite nothing: their tool calls need not be read for receipts.
    if (rows.empty()) return {};
    const std::vector<DocumentRead> reads = turn_document_references(tool_calls);
    // The state is given as completed whatever the run's real one, so receipts are collected for
    // unfinished or failed runs too. The real state is applied once, when linkable is decided.
    const auto receipts = citation_receipts::collect_detail_citations(
        core::Json{{"state", "completed"}, {"toolExecutions", tool_calls}});
    std::vector<WorkbenchTurnCitation> out;
    out.reserve(rows.size());
    for (const CitationRow& row : rows) {
        WorkbenchTurnCitation c;
        c.citation_id = std::to_string(row.ordinal);
        c.kind = row.kind;
        c.source_id = row.source_id;
        c.title = row.title;
        c.quote = row.quote;
        // Stays false for any kind other than document or law, and for a document without a source
        // id, so such citations appear but are never linkable.
        bool backed = false;
        if (row.kind == "document" && row.source_id) {
            // Two documents cited under one title cannot be told apart.
            std::set<std::string_view> same_title;
            // Collects the distinct sources cited under this title. If d1 and d2 are both cited as
            // "Contract", the set has two members and neither citation is backed; d1 cited twice
            // leaves one member and can pass. The views point into `rows`, which outlives the set.
            for (const CitationRow& other : rows)
                if (other.kind == "document" && other.source_id && other.title == row.title)
                    same_title.insert(*other.source_id);
            // Being the only source under the title is not enough: the turn's own tool calls must
            // also show a read that backs this id and title.
            backed = same_title.size() == 1 && is_document_citation_backed(*row.source_id, row.title, reads);
        } else if (row.kind == "law") {
            // The law is looked up by the cited title, since the source id plays no part here.
            // Identity and currency are filled in even when the run did not complete, so the
            // reader still sees them without a link.
            if (auto law = citation_receipts::resolve_citation_against_receipts(row.title, receipts)) {
                c.law_identity = LawIdentity{law->title, law->article, law->version};
                c.non_current = law->non_current;
                backed = true;
            }
        }
        // Compares the stored run state, not the display form. A citation from a run that failed
        // or is still going is not linkable, however well it is backed.
        c.linkable = run_state == "completed" && backed;
        out.push_back(std::move(c));
    }
    return out;
}

// A control message to be shown among the user's messages. Its epoch is what places it in the
// transcript.
struct EchoRow {
    std::string request_id, content;
    int64_t run_epoch = 0;
};

db::DbResult<std::vector<EchoRow>> read_echoes(db::Connection& conn, std::string_view session_id) {
    // The request id breaks ties between messages of one epoch with the same time, so repeated
    // loads give the same order.
    auto stmt = QM_TRY(conn.query("SELECT request_id, content, run_epoch FROM workbench_control_messages WHERE "
                                  "session_id = ?1 ORDER BY run_epoch, created_at, request_id",
                                  session_id));
    std::vector<EchoRow> out;
    while (QM_TRY(stmt.step()))
        out.push_back({QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1)),
                       QM_TRY(stmt.get<int64_t>(2))});
    return out;
}

}  // namespace

// Builds the stored messages first and inserts the steering messages afterwards, because their
// positions depend on the finished list. A failure to read messages, tool calls, citations or
// steering messages fails the whole load; only the quotes may be missing.
std::expected<std::vector<WorkbenchTranscriptMessage>, std::string> load_session_transcript(
    db::Connection& conn, std::string_view session_id) {
    auto rows = read_messages(conn, session_id);
    if (!rows) return fail("读取工作台会话消息失败:", rows.error());
    auto quotes = read_quotes(conn, session_id);
    if (!quotes) {
        base::append_diagnostic_log_line("[workbench-snapshot] 读取选段引用回显失败，按无引用处理: " +
                                         quotes.error().text());
        // An empty map takes the place of the failed read, so the lookups below need no second
        // error check and the messages simply appear without quotes.
        quotes = std::map<std::string, WorkbenchInlineQuote>();
    }

    // The traces' tool calls and citations, each read once for the session.
    const bool traced = std::any_of(rows->begin(), rows->end(),
                                    [](const MessageRow& r) { return r.role == "assistant" && r.turn_run_id; });
    std::map<std::string, std::vector<ToolRow>> tool_rows;
    std::map<std::string, std::vector<CitationRow>> citations;
    // Tool calls and citations are used only in traces, so a session with no recorded answer, for
    // instance one holding just a first question, skips both queries.
    if (traced) {
        auto tools = read_session_tool_rows(conn, session_id);
        if (!tools) return fail("读取工作台工具活动失败:", tools.error());
        tool_rows = std::move(*tools);
        auto cited = read_citations(conn, session_id);
        if (!cited) return fail("读取工作台逐轮引用失败:", cited.error());
        citations = std::move(*cited);
    }
    // Shared empty lists let the lookups below bind a reference in both cases, without copying a
    // run's rows or pointing at a temporary.
    static const std::vector<ToolRow> kNoTools;
    static const std::vector<CitationRow> kNoCitations;

    std::vector<WorkbenchTranscriptMessage> transcript;
    // Runs parallel to the transcript: entry i is the epoch of message i. Both must grow together,
    // or steering messages would be placed by the wrong epochs.
    std::vector<int64_t> epochs;
    transcript.reserve(rows->size());
    epochs.reserve(rows->size());
    for (MessageRow& row : *rows) {
        WorkbenchTranscriptMessage m;
        // Built from stored keys, so it is the same on each load: an answer of run r1 becomes
        // "message:r1:assistant". Steering messages use the prefix "control:" and cannot collide
        // with it.
        m.id = "message:" + row.epoch_run_id + ":" + row.role;
        m.role = row.role;
        // An assistant message without a recorded turn keeps its text but gets no trace.
        if (row.role == "assistant" && row.turn_run_id) {
            WorkbenchTurnTrace trace;
            const auto tools = tool_rows.find(row.epoch_run_id);
            // A run without tool events gets an empty list, but an event of the wrong kind ends
            // the whole transcript load with its error.
            trace.tool_calls = QM_TRY(tool_call_records(tools == tool_rows.end() ? kNoTools : tools->second));
            const auto cited = citations.find(row.epoch_run_id);
            const auto& run_citations = cited == citations.end() ? kNoCitations : cited->second;
            trace.run_id = row.epoch_run_id;
            trace.state = display_run_state(row.run_state);
            trace.model = std::move(row.model_id);
            trace.input_tokens = unsigned_or_none(row.input_tokens);
            trace.output_tokens = unsigned_or_none(row.output_tokens);
            trace.elapsed_ms = unsigned_or_none(row.elapsed_ms);
            // Has to come after tool_calls is filled, because backing is judged from those
            // records. It is given the stored state and not trace.state, since the check compares
            // with the stored word "completed".
            trace.citations = build_turn_citations(run_citations, row.run_state, trace.tool_calls);
            m.turn_trace = std::move(trace);
        }
        if (row.role == "user") {
            // Only the first user message of a run shows its quote.
            if (auto it = quotes->find(row.epoch_run_id); it != quotes->end()) {
                m.inline_quote = std::move(it->second);
                quotes->erase(it);
            }
        }
        m.text = std::move(row.content);
        transcript.push_back(std::move(m));
        epochs.push_back(row.run_epoch);
    }

    auto echoes = read_echoes(conn, session_id);
    if (!echoes) return fail("读取工作台引导回显失败:", echoes.error());
    for (EchoRow& echo : *echoes) {
        // A blank steering message is left out of the transcript, though its row remains stored.
        if (core::is_blank(echo.content)) continue;
        // The position is worked out anew for each message because earlier insertions have shifted
        // the list. The rows come in sending order within an epoch, and each one already placed is
        // visible to the next lookup.
        const std::size_t at = steer_echo_position(transcript, epochs, echo.run_epoch);
        WorkbenchTranscriptMessage m;
        m.id = "control:" + echo.request_id;
        m.role = "user";
        m.text = std::move(echo.content);
        transcript.insert(transcript.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
        // Mirrors the insertion above at the same index. If epochs are 1, 1, 2, 2 and a message of
        // epoch 1 goes to index 1, the list becomes 1, 1, 1, 2, 2 and still matches the
        // transcript.
        epochs.insert(epochs.begin() + static_cast<std::ptrdiff_t>(at), echo.run_epoch);
    }
    return transcript;
}

std::expected<std::vector<WorkbenchActivityItem>, std::string> load_run_activities(db::Connection& conn,
                                                                                   std::string_view run_id) {
    // The lambda gives QM_TRY a function that returns database errors; the outer function returns
    // text, so the conversion happens once, after the call.
    auto read = [&]() -> db::DbResult<std::vector<WorkbenchActivityItem>> {
        auto stmt = QM_TRY(conn.query("SELECT sequence, event_type, tool_call_id, payload_json FROM agent_run_events "
                                      "WHERE run_id = ?1 AND persistence = 'durable' ORDER BY sequence",
                                      run_id));
        std::vector<WorkbenchActivityItem> out;
        while (QM_TRY(stmt.step())) {
            RunEventRow row;
            row.sequence = QM_TRY(stmt.get<int64_t>(0));
            row.event_type = QM_TRY(stmt.get<std::string>(1));
            row.tool_call_id = QM_TRY(stmt.get<std::optional<std::string>>(2));
            row.payload_json = QM_TRY(stmt.get<std::string>(3));
            // Each durable event gives one item, whatever its type; diagnostic events were already
            // excluded by the query.
            out.push_back(activity_item_from_run_event(run_id, row));
        }
        return out;
    };
    auto items = read();
    if (!items) return fail("读取工作台运行活动失败:", items.error());
    return std::move(*items);
}

std::expected<std::vector<core::Json>, std::string> load_run_tool_executions(db::Connection& conn,
                                                                             std::string_view run_id) {
    auto read = [&]() -> db::DbResult<std::vector<ToolRow>> {
        // The same choice of events as in the session-wide reader, but for one run and without
        // asking for a recorded answer, so it also serves a run that has not answered.
        auto stmt = QM_TRY(conn.query("SELECT tool_call_id, payload_json FROM agent_run_events WHERE run_id = ?1 AND "
                                      "event_type = 'tool_execution' AND persistence = 'durable' ORDER BY sequence",
                                      run_id));
        std::vector<ToolRow> out;
        while (QM_TRY(stmt.step()))
            out.push_back({QM_TRY(stmt.get<std::optional<std::string>>(0)), QM_TRY(stmt.get<std::string>(1))});
        return out;
    };
    auto rows = read();
    if (!rows) return fail("读取工作台工具活动失败:", rows.error());
    return tool_call_records(*rows);
}

std::expected<std::optional<RunFailureReason>, std::string> load_run_failure_reason(db::Connection& conn,
                                                                                    std::string_view run_id) {
    auto read = [&]() -> db::DbResult<std::vector<std::string>> {
        // Failure steps are stored as diagnostic events, which the activity and tool queries leave
        // out. Newest first means that the first payload to pass the checks below is the latest
        // known reason.
        auto stmt = QM_TRY(conn.query("SELECT payload_json FROM agent_run_events WHERE run_id = ?1 AND event_type = "
                                      "'agent_step' AND persistence = 'diagnostic' ORDER BY sequence DESC",
                                      run_id));
        std::vector<std::string> out;
        while (QM_TRY(stmt.step())) out.push_back(QM_TRY(stmt.get<std::string>(0)));
        return out;
    };
    auto payloads = read();
    if (!payloads) return fail("读取 run 失败原因失败:", payloads.error());
    constexpr std::string_view prefix = "run_failed:";
    for (const std::string& text : *payloads) {
        auto payload = agent_store::parse_run_event_payload(text);
        if (!payload) continue;
        const auto* step = std::get_if<agent_store::payload::AgentStep>(&*payload);
        if (!step || !step->step_kind.starts_with(prefix)) continue;
        // Keeps what follows the prefix: "run_failed:tool_failure_fuse" yields
        // "tool_failure_fuse".
        std::string code = step->step_kind.substr(prefix.size());
        // An unreadable payload, another kind of step or an unknown code is passed over and the
        // search goes on to older events, so one odd row does not hide an earlier valid reason.
        if (!agent_store::is_run_failure_code(code)) continue;
        RunFailureReason reason;
        // Only this code carries the first failing tool and its reason; for other codes both stay
        // unset even if the step has them. The comparison must precede the move of `code` below.
        if (code == "tool_failure_fuse") {
            reason.first_tool = step->first_tool;
            reason.first_reason = step->first_reason;
        }
        reason.code = std::move(code);
        return std::optional<RunFailureReason>(std::move(reason));
    }
    // Finding no reason is a success with an empty value, which callers can tell apart from a
    // failed read.
    return std::optional<RunFailureReason>();
}

}  // namespace qm::workbench
