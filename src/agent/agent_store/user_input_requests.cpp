// Ask-user requests: the one durable question of a run, answered once
// wherever it is answered.
#include <fmt/format.h>

#include "agent/agent_store/ask_user.h"
#include "models/agent_protocol/ask_question.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"

namespace qm::agent_store {

namespace {

// Keeps the questions a run puts to the user in workbench_user_input_requests, one row for a run,
// with the run id as request id. begin_user_input_request does its work in one write transaction:
// it checks the scope, closes questions of the session's other runs, inserts the row and reads
// back what the table holds. A row starts as pending, and finish_claimed_user_input_request takes
// a claimed one on to answered or back to pending. The loaders compare the stored SHA-256 with the
// question text before they use it. Database failures while beginning a request reach the caller
// as one fixed code, with the detail in the logs.
constexpr std::string_view kPersistFailed = "user_input_request_persist_failed";

// Writes the database error to both logs under the name of the failed step, and gives the caller
// only the fixed code. The operation name is thus what tells the failures of one begin apart.
std::string persist_failure(std::string_view operation, const db::DbError& e) {
    base::log_operation_failure("agent-runtime", operation, e.text());
    base::append_diagnostic_log_line(
        fmt::format("[agent-runtime] operation={} reason={} error={}", operation, kPersistFailed, e.text()));
    return std::string(kPersistFailed);
}

// For a row that exists but belongs to another scope or asks something else. The caller gets the
// same code as for a database failure; only the operation name in the logs tells the two apart.
std::string identity_conflict() {
    base::log_operation_failure("agent-runtime", "user_input_request_identity", "identity_conflict");
    base::append_diagnostic_log_line(
        fmt::format("[agent-runtime] operation=user_input_request_identity reason={}", kPersistFailed));
    return std::string(kPersistFailed);
}

// A row as stored, before check_row has looked at it. Keeping it apart from UserInputRequest lets
// the identity comparison run on the raw values first.
struct RawRequestRow {
    std::string request_id;
    int64_t revision = 0;
    std::string state, workspace_id, session_id, run_id;
    int64_t run_epoch = 0;
    std::string deadline_at, questions_json, questions_sha256;
};

// read_raw takes these columns by position, so a column added or moved here must be added or moved
// there as well.
constexpr std::string_view kRowColumns =
    "request_id, revision, state, workspace_id, session_id, run_id, run_epoch, deadline_at, questions_json, "
    "questions_sha256";

// The statement must stand on a row selected with kRowColumns. The values are copied out, so the
// statement can be reset afterwards.
RawRequestRow read_raw(const db::Statement& s) {
    return RawRequestRow{s.column_text(0), s.column_int64(1), s.column_text(2), s.column_text(3), s.column_text(4),
                         s.column_text(5), s.column_int64(6), s.column_text(7), s.column_text(8), s.column_text(9)};
}

// Turns a raw row into a request, or says what is wrong with it. Only pending and claimed pass, so
// an answered or closed row is refused even when its content is intact.
std::expected<UserInputRequest, std::string> check_row(const RawRequestRow& r) {
    if (r.state != "pending" && r.state != "claimed") return std::unexpected("ask_user 待答请求状态无效");
    // The hash is taken over the exact stored text and compared before parsing. Rewriting the JSON
    // in the table, even with the same meaning, makes the row unreadable unless the hash is
    // renewed too.
    if (core::sha256_hex(r.questions_json) != r.questions_sha256) return std::unexpected("ask_user 待答请求校验失败");
    auto questions = core::parse_json(r.questions_json);
    // Being JSON is not enough: the protocol decoder must accept the questions as well. Its result
    // is only a test; the request carries the parsed JSON.
    if (!questions || !agent_protocol::decode_ask_questions(r.questions_json))
        return std::unexpected("ask_user 待答请求格式损坏");
    // Only tests that the deadline can be read; the request keeps the stored text.
    if (!core::parse_rfc3339(r.deadline_at)) return std::unexpected("ask_user 待答请求 deadline 损坏");
    return UserInputRequest{r.request_id, r.revision, r.state, r.workspace_id, r.session_id,
                            r.run_id,     r.run_epoch, r.deadline_at, std::move(*questions)};
}

}  // namespace

// Makes the one text form in which questions are stored and hashed. It takes an array of one to
// eight objects; what is inside each object is not looked at here but when a row is checked.
std::expected<std::string, std::string> encode_ask_user_questions(const Json& questions) {
    if (!questions.is_array() || questions.empty() || questions.size() > 8) return std::unexpected("ask_user 问题数量无效");
    for (const auto& q : questions)
        if (!q.is_object()) return std::unexpected("ask_user 问题格式无效");
    // With sorted keys, {"b":1,"a":2} and {"a":2,"b":1} give the same text and so the same hash.
    // Without this, repeating a question with its keys in another order would count as a different
    // question.
    auto text = detail::dump_strict(core::with_sorted_keys(questions));
    if (!text) return std::unexpected("ask_user 问题序列化失败");
    // The limit is in bytes, not characters: a Chinese character usually takes three in UTF-8. A
    // text of exactly 65,536 bytes still passes.
    if (text->size() > 65'536) return std::unexpected("ask_user 问题超出本地持久化边界");
    return std::move(*text);
}

// Asking again for the same run doesn't make a second row: the insert gives way to the existing
// one, and the reload decides what is returned. The result says through second_ask_ignored whether
// the caller's questions were dropped in favour of those already open.
std::expected<BegunUserInputRequest, std::string> begin_user_input_request(const db::V5Database& database,
                                                                           const UserInputRequestScope& scope,
                                                                           const Json& questions) {
    if (scope.run_epoch < 1) return std::unexpected("ask_user run epoch 无效");
    const std::string questions_json = QM_TRY(encode_ask_user_questions(questions));
    const std::string questions_sha256 = core::sha256_hex(questions_json);
    // One instant for all three, so the deadline is never a moment past the
    // 30 minutes the table allows.
    const auto instant = std::chrono::system_clock::now();
    const std::string now = core::format_rfc3339(instant);
    const std::string deadline = core::format_rfc3339(instant + std::chrono::seconds(1800));
    // A claim last touched at or before this instant counts as abandoned. At 10:05:00 that takes
    // in a claim updated at 10:00:00, but not one updated at 10:00:01.
    const std::string stale_claim = core::format_rfc3339(instant - std::chrono::seconds(300));

    // An immediate transaction takes the write lock at once, so no other writer can change the
    // rows between the scope check, the closing updates and the insert. The encoding and hashing
    // are done before it, to keep the lock short.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(persist_failure("user_input_request_begin", txn.error()));
    db::Connection& c = txn->conn();

    {
        // The run must have this epoch and session, and the session must be bound to a
        // conversation of the given workspace. Conversation and workspace must not be archived,
        // and both must be in the run's data space. EXISTS gives one row in either case, holding 0
        // or 1.
        auto in_scope = c.prepare(
            "SELECT EXISTS (SELECT 1 FROM agent_runs run "
            "JOIN agent_run_epochs epoch ON epoch.run_id = run.id AND epoch.session_id = run.session_id "
            "JOIN workbench_conversation_sessions binding ON binding.session_id = run.session_id "
            "JOIN workbench_conversations conv ON conv.id = binding.conversation_id "
            "AND conv.data_space_id = run.data_space_id AND conv.archived_at IS NULL "
            "JOIN workbench_workspaces ws ON ws.id = conv.workspace_id AND ws.data_space_id = run.data_space_id "
            "AND ws.archived_at IS NULL "
            "WHERE run.id = ?1 AND run.data_space_id = ?2 AND run.session_id = ?3 AND epoch.run_epoch = ?4 "
            "AND ws.id = ?5)");
        if (!in_scope) return std::unexpected(persist_failure("user_input_request_scope", in_scope.error()));
        // The lambda is called on the spot: it lets QM_TRY leave early with a database error, and
        // all those exits are then reported in one place below.
        auto bind = [&]() -> db::DbResult<bool> {
            QM_TRY(in_scope->bind(1, scope.run_id));
            QM_TRY(in_scope->bind(2, scope.data_space_id));
            QM_TRY(in_scope->bind(3, scope.session_id));
            QM_TRY(in_scope->bind(4, scope.run_epoch));
            QM_TRY(in_scope->bind(5, scope.workspace_id));
            QM_TRY(in_scope->step_row());
            const bool ok = in_scope->column_int64(0) != 0;
            in_scope->reset();
            return ok;
        }();
        if (!bind) return std::unexpected(persist_failure("user_input_request_scope", bind.error()));
        // Being out of scope is not a database failure, so it has its own message and no log entry
        // here.
        if (!*bind) return std::unexpected("ask_user 待答请求越过当前工作区范围");
    }

    // Close the stale questions of other runs of the session before the new
    // one takes the session's one open place.
    auto close = [&](const char* sql) -> db::DbResult<std::vector<std::string>> {
        auto stmt = QM_TRY(c.prepare(sql));
        QM_TRY(stmt.bind(1, now));
        QM_TRY(stmt.bind(2, scope.data_space_id));
        QM_TRY(stmt.bind(3, scope.workspace_id));
        QM_TRY(stmt.bind(4, scope.session_id));
        QM_TRY(stmt.bind(5, scope.run_id));
        // Only the first statement has a sixth parameter, and SQLite refuses to bind a number that
        // the statement doesn't have.
        if (stmt.parameter_count() >= 6) QM_TRY(stmt.bind(6, stale_claim));
        std::vector<std::string> ids;
        while (QM_TRY(stmt.step())) ids.push_back(stmt.column_text(0));
        return ids;
    };
    // Takes pending questions whose deadline has come and claims that have gone stale. A claim
    // touched within the last 300 seconds is left alone by both updates, even if its deadline has
    // passed. julianday compares instants, so differently written times still compare correctly.
    auto cancelled = close(
        "UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1, updated_at = ?1 "
        "WHERE data_space_id = ?2 AND workspace_id = ?3 AND session_id = ?4 AND run_id <> ?5 AND ("
        "(state = 'pending' AND julianday(deadline_at) <= julianday(?1)) OR "
        "(state = 'claimed' AND julianday(updated_at) <= julianday(?6))) RETURNING request_id");
    if (!cancelled) return std::unexpected(persist_failure("user_input_request_close_stale", cancelled.error()));
    // Takes the pending questions that still had time left. The two conditions don't overlap: a
    // deadline equal to now is cancelled above, and one even slightly later is superseded here.
    auto superseded = close(
        "UPDATE workbench_user_input_requests SET state = 'superseded', revision = revision + 1, updated_at = ?1 "
        "WHERE data_space_id = ?2 AND workspace_id = ?3 AND session_id = ?4 AND run_id <> ?5 "
        "AND state = 'pending' AND julianday(deadline_at) > julianday(?1) RETURNING request_id");
    if (!superseded) return std::unexpected(persist_failure("user_input_request_close_stale", superseded.error()));

    // ?1 fills both request_id and run_id. If the run already has a row, the conflict clause
    // leaves it untouched, with its own questions, state, revision and deadline. That is no error,
    // so the outcome has to be read from the table.
    auto inserted = c.execute(
        "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
        "run_epoch, questions_json, questions_sha256, state, revision, answer_operation_request_id, created_at, "
        "updated_at, answered_at, deadline_at) VALUES (?1, ?2, ?3, ?4, ?1, ?5, ?6, ?7, 'pending', 1, NULL, ?8, ?8, "
        "NULL, ?9) ON CONFLICT(run_id) DO NOTHING",
        scope.run_id, scope.data_space_id, scope.workspace_id, scope.session_id, scope.run_epoch, questions_json,
        questions_sha256, now, deadline);
    if (!inserted) return std::unexpected(persist_failure("user_input_request_persist", inserted.error()));

    RawRequestRow row;
    {
        // Read whether or not the insert took effect: an earlier row may have a higher revision or
        // another deadline than the values prepared above.
        auto reload = c.prepare(fmt::format("SELECT {} FROM workbench_user_input_requests "
                                            "WHERE request_id = ?1 AND data_space_id = ?2",
                                            kRowColumns));
        if (!reload) return std::unexpected(persist_failure("user_input_request_reload", reload.error()));
        auto read = [&]() -> db::DbResult<RawRequestRow> {
            QM_TRY(reload->bind(1, scope.run_id));
            QM_TRY(reload->bind(2, scope.data_space_id));
            QM_TRY(reload->step_row());
            auto r = read_raw(*reload);
            reload->reset();
            return r;
        }();
        if (!read) return std::unexpected(persist_failure("user_input_request_reload", read.error()));
        row = std::move(*read);
    }
    // An earlier row of the same run is accepted only with the same epoch. If the run asked in
    // epoch 1 and asks again in epoch 2, the stored 1 differs from 2 and the request is refused
    // before the commit.
    if (row.workspace_id != scope.workspace_id || row.session_id != scope.session_id || row.run_id != scope.run_id ||
        row.run_epoch != scope.run_epoch)
        return std::unexpected(identity_conflict());
    bool second_ask_ignored = false;
    // Equal hashes mean the same questions asked again, and the existing row is simply returned.
    // With different questions an open row wins and the new ones are ignored.
    if (row.questions_sha256 != questions_sha256) {
        // Once the row is no longer open there is no question left to fall back on, so different
        // questions are a conflict.
        if (row.state != "pending" && row.state != "claimed") return std::unexpected(identity_conflict());
        second_ask_ignored = true;
        base::append_diagnostic_log_line(fmt::format(
            "[agent-runtime] operation=user_input_request_second_ask_ignored state={} revision={}", row.state,
            row.revision));
    }
    if (auto committed = txn->commit(); !committed)
        return std::unexpected(persist_failure("user_input_request_commit", committed.error()));

    // Pairs each closed request with the state it ended in. The ids can be moved out, as nothing
    // below needs the two lists again.
    std::vector<std::pair<std::string, std::string>> closed;
    for (auto& id : *cancelled) closed.emplace_back(std::move(id), "cancelled");
    for (auto& id : *superseded) closed.emplace_back(std::move(id), "superseded");
    // Comes after the commit, so that no remote card is closed for an update that didn't last. It
    // also comes before the row check, so a damaged row doesn't keep the other requests' cards
    // open.
    close_remote_ask_user_cards(database, scope.data_space_id, closed);

    // Here the changes are already committed. Repeating the same questions after they were
    // answered gets this far, because the hashes agree, and is refused for its state.
    auto checked = QM_TRY(check_row(row));
    return BegunUserInputRequest{std::move(checked), second_ask_ignored};
}

// Gives the newest open question of a session. No such row is a normal, empty result, while a row
// that fails its checks is an error, so the caller can tell damage from absence.
std::expected<std::optional<UserInputRequest>, std::string> load_open_user_input_request(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, std::string_view session_id) {
    constexpr std::string_view kFailed = "读取 ask_user 待答请求失败";
    // The deadline is tested besides the state, because an expired row keeps saying pending until
    // a later begin closes it. Unlike there, a claimed row is also left out once its deadline has
    // passed.
    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM workbench_user_input_requests WHERE data_space_id = ?1 AND workspace_id = ?2 "
        "AND session_id = ?3 AND state IN ('pending', 'claimed') AND julianday(deadline_at) > julianday(?4) "
        "ORDER BY created_at DESC, request_id DESC LIMIT 1",
        kRowColumns));
    if (!stmt) return std::unexpected(std::string(kFailed));
    if (!stmt->bind(1, data_space_id) || !stmt->bind(2, workspace_id) || !stmt->bind(3, session_id) ||
        !stmt->bind(4, detail::now()))
        return std::unexpected(std::string(kFailed));
    auto found = stmt->step();
    if (!found) return std::unexpected(std::string(kFailed));
    if (!*found) return std::optional<UserInputRequest>{};
    auto row = read_raw(*stmt);
    stmt->reset();
    auto checked = QM_TRY(check_row(row));
    return std::optional<UserInputRequest>(std::move(checked));
}

// Moves a claimed request on only if revision, answering operation and state are still those the
// caller saw. From claimed at revision 2, answered gives revision 3. Otherwise the row returns to
// pending, still at revision 2, and its operation id is cleared so that it can be claimed anew.
// The deadline plays no part.
db::DbResult<bool> finish_claimed_user_input_request(db::Connection& conn, std::string_view request_id,
                                                     std::string_view data_space_id, int64_t revision,
                                                     std::string_view answer_operation_request_id, bool answered) {
    const std::string now = detail::now();
    const int64_t changed = QM_TRY(conn.execute(
        answered ? "UPDATE workbench_user_input_requests SET state = 'answered', revision = revision + 1, "
                   "answered_at = ?1, updated_at = ?1 WHERE request_id = ?2 AND data_space_id = ?3 AND revision = ?4 "
                   "AND answer_operation_request_id = ?5 AND state = 'claimed'"
                 : "UPDATE workbench_user_input_requests SET state = 'pending', answer_operation_request_id = NULL, "
                   "updated_at = ?1 WHERE request_id = ?2 AND data_space_id = ?3 AND revision = ?4 "
                   "AND answer_operation_request_id = ?5 AND state = 'claimed'",
        now, request_id, data_space_id, revision, answer_operation_request_id));
    // No changed row means that the claim was no longer the caller's, or that the request is not
    // in this data space. That is reported as false, not as an error.
    return changed == 1;
}

// Pairs answered requests with the user messages that answered them, in two reads joined in
// memory, since the link is partly a hash of the message text. Requests for which no message is
// found are left out of the result.
std::expected<std::vector<AnsweredAskUserRequest>, std::string> list_answered_ask_user_requests(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, std::string_view session_id) {
    // content_sha256 is empty when the answering operation was not found or has no hash; the
    // matching below then falls back on the epoch.
    struct Kept {
        std::string request_id;
        Json questions;
        int64_t run_epoch;
        std::optional<std::string> content_sha256;
    };
    std::vector<Kept> kept;
    {
        constexpr std::string_view kFailed = "读取已回答 ask_user 请求失败";
        // The left join keeps requests without an operation. The order by epoch matters as well:
        // earlier requests get the first choice of messages.
        auto stmt = conn.prepare(
            "SELECT r.request_id, r.questions_json, r.questions_sha256, r.run_epoch, op.content_sha256 "
            "FROM workbench_user_input_requests r LEFT JOIN workbench_message_operations op "
            "ON op.request_id = r.answer_operation_request_id AND op.data_space_id = r.data_space_id "
            "WHERE r.data_space_id = ?1 AND r.workspace_id = ?2 AND r.session_id = ?3 AND r.state = 'answered' "
            "ORDER BY r.run_epoch ASC, r.request_id ASC");
        if (!stmt || !stmt->bind(1, data_space_id) || !stmt->bind(2, workspace_id) || !stmt->bind(3, session_id))
            return std::unexpected(std::string(kFailed));
        while (true) {
            auto more = stmt->step();
            if (!more) return std::unexpected(std::string(kFailed));
            if (!*more) break;
            const std::string json = stmt->column_text(1);
            // A damaged row is skipped here, and so is one whose questions are not a non-empty
            // array. One bad entry doesn't hide the rest of the answered history.
            if (core::sha256_hex(json) != stmt->column_text(2)) continue;
            auto parsed = core::parse_json(json);
            if (!parsed || !parsed->is_array() || parsed->empty()) continue;
            std::optional<std::string> hash;
            if (!stmt->column_is_null(4)) hash = stmt->column_text(4);
            kept.push_back({stmt->column_text(0), std::move(*parsed), stmt->column_int64(3), std::move(hash)});
        }
    }
    std::vector<AnsweredAskUserRequest> out;
    if (kept.empty()) return out;
    // The used mark makes sure that a message answers at most one request.
    struct Message {
        std::string run_id;
        int64_t run_epoch;
        std::string content;
        bool used = false;
    };
    std::vector<Message> messages;
    {
        constexpr std::string_view kFailed = "读取 ask_user 回答消息失败";
        // The join with the epochs supplies the run a message belongs to. Ordered by epoch and
        // revision, the first match found below is also the earliest.
        auto stmt = conn.prepare(
            "SELECT epoch.run_id, message.run_epoch, message.content FROM agent_session_messages message "
            "JOIN agent_run_epochs epoch ON epoch.session_id = message.session_id AND epoch.run_epoch = message.run_epoch "
            "WHERE message.session_id = ?1 AND message.role = 'user' ORDER BY message.run_epoch ASC, message.revision ASC");
        if (!stmt || !stmt->bind(1, session_id)) return std::unexpected(std::string(kFailed));
        while (true) {
            auto more = stmt->step();
            if (!more) return std::unexpected(std::string(kFailed));
            if (!*more) break;
            messages.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_text(2)});
        }
    }
    for (auto& k : kept) {
        for (auto& m : messages) {
            if (m.used) continue;
            // With a hash, the message must come from a later epoch and have exactly that content.
            // Say requests of epochs 1 and 2 were both answered "yes", in epochs 3 and 4: the
            // first takes the message of epoch 3, the second finds it used and takes that of epoch
            // 4. Without a hash only the very next epoch counts, so a request of epoch 4 takes a
            // message of epoch 5.
            const bool match = k.content_sha256 ? (m.run_epoch > k.run_epoch && core::sha256_hex(m.content) == *k.content_sha256)
                                                 : m.run_epoch == k.run_epoch + 1;
            if (!match) continue;
            m.used = true;
            // The message id is built from the run of the answer, not from the run that asked.
            // Moving the questions out is fine, since the break leaves this request for good.
            out.push_back({k.request_id, m.content, "message:" + m.run_id + ":user", std::move(k.questions)});
            break;
        }
    }
    return out;
}

// Lists the open questions of a whole data space, across its workspaces and oldest first. Unlike
// the list of answered requests, it fails as a whole when one row is damaged, so the caller never
// gets a list with a pending question silently missing.
std::expected<Json, std::string> list_pending_user_inputs(db::Pool& pool, std::string_view space) {
    constexpr std::string_view kQueryFailed = "读取待确认请求失败";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(kQueryFailed));
    // The columns have their own order here, not that of kRowColumns: 6 is the deadline, 7 and 8
    // are the questions and their hash. Requests in archived workspaces and in diligence cases
    // drop out. The task is optional: if the run's envelope leads to none, columns 12 and 13 are
    // null and the request stays in the list.
    auto stmt = (*conn)->prepare(
        "SELECT r.request_id, r.revision, r.state, r.workspace_id, r.session_id, r.run_id, r.deadline_at, "
        "r.questions_json, r.questions_sha256, ws.scope_kind, ws.case_id, ws.case_series_id, task.id, task.title "
        "FROM workbench_user_input_requests r "
        "JOIN workbench_workspaces ws ON ws.id = r.workspace_id AND ws.data_space_id = r.data_space_id "
        "AND ws.archived_at IS NULL "
        "JOIN agent_runs run ON run.id = r.run_id AND run.data_space_id = r.data_space_id "
        "LEFT JOIN agent_tasks task ON task.data_space_id = r.data_space_id AND json_valid(run.envelope_json) "
        "AND task.id = json_extract(run.envelope_json, '$.invocation.task_id') "
        "WHERE r.data_space_id = ?1 AND r.state IN ('pending', 'claimed') "
        "AND julianday(r.deadline_at) > julianday(?2) "
        "AND NOT (ws.scope_kind = 'case' AND EXISTS (SELECT 1 FROM case_files cf WHERE cf.id = ws.case_id "
        "AND cf.data_space_id = r.data_space_id AND cf.matter_kind = 'diligence' AND cf.scenario = 'diligence')) "
        "ORDER BY r.created_at ASC, r.request_id ASC");
    if (!stmt || !stmt->bind(1, space) || !stmt->bind(2, detail::now())) return std::unexpected(std::string(kQueryFailed));
    Json out = Json::array();
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::string(kQueryFailed));
        if (!*more) break;
        const db::Statement& s = *stmt;
        const std::string questions_json = s.column_text(7);
        if (core::sha256_hex(questions_json) != s.column_text(8)) return std::unexpected("待确认请求校验失败");
        auto questions = core::parse_json(questions_json);
        if (!questions || !agent_protocol::decode_ask_questions(questions_json))
            return std::unexpected("待确认请求格式损坏");
        const std::string deadline = s.column_text(6);
        if (!core::parse_rfc3339(deadline)) return std::unexpected("待确认请求 deadline 损坏");
        const std::string scope_kind = s.column_text(9);
        // The scope kind and the two ids must agree: a case has only a case id, a series only a
        // series id, standalone work neither. The combination picks the label and the place to
        // open, and a mismatch fails the list rather than sending the user to the wrong place.
        const bool has_case = !s.column_is_null(10), has_series = !s.column_is_null(11);
        Json source = Json::object();
        if (scope_kind == "case" && has_case && !has_series) {
            source["label"] = "案件助手";
            source["location"] = Json{{"caseId", s.column_text(10)}, {"focus", "conversation"}, {"kind", "case-workbench"}};
        } else if (scope_kind == "case_series" && !has_case && has_series) {
            source["label"] = "组案助手";
            source["location"] =
                Json{{"focus", "conversation"}, {"kind", "case-series-workbench"}, {"seriesId", s.column_text(11)}};
        } else if (scope_kind == "standalone" && !has_case && !has_series) {
            source["label"] = "材料起草台";
            source["location"] = Json{{"kind", "independent-work"}, {"workspaceId", s.column_text(3)}};
        } else {
            return std::unexpected("待确认请求工作区范围无效");
        }
        Json item = Json::object();
        item["id"] = s.column_text(0);
        item["revision"] = s.column_int64(1);
        item["state"] = s.column_text(2);
        item["workspaceId"] = s.column_text(3);
        item["sessionId"] = s.column_text(4);
        item["runId"] = s.column_text(5);
        item["deadlineAt"] = deadline;
        // Without a task the key is still written, as null, and the title is a general one. With a
        // task titled "起草合同" the title becomes "起草合同需要补充信息".
        if (s.column_is_null(12)) {
            item["taskId"] = nullptr;
            item["title"] = "任务需要补充信息";
        } else {
            item["taskId"] = s.column_text(12);
            item["title"] = s.column_text(13) + "需要补充信息";
        }
        item["questions"] = std::move(*questions);
        item["source"] = std::move(source);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace qm::agent_store
