// The phone card of an ask-user request that a newer question closed: the
// remote task that carried the question gets its final result and the card
// its terminal update, so the lawyer's chat no longer offers stale buttons.
#include <fmt/format.h>

#include <chrono>

#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"

namespace qm::agent_store {

namespace {

// Closes a phone card by finding the rows that tie a request to its remote task and card,
// rewriting the task's waiting result and queuing a terminal update in the delivery outbox. There
// are two ways in: close_remote_ask_user_cards takes requests whose state has already changed,
// while sweep_remote_ask_user_deadlines finds overdue ones and cancels them itself. Both read the
// chain with find_chain, compare the task's stored result with it, and hand over to
// rewrite_parent_ask_user_result. Reading and writing share one immediate transaction per request,
// and an early return leaves it uncommitted.
constexpr std::string_view kDesktopHint = "请回到卷宗台桌面工作台处理。";

// The request's chain to the phone, as the card was published.
struct CardChain {
    std::string request_id;
    // The revision the card's locator must name, computed by the SQL expression given to
    // find_chain. It can be one below the row's current revision, and the delivery key is built
    // from it.
    int64_t published_revision = 0;
    std::string deadline_at, session_id, run_id;
    int64_t run_epoch = 0;
    std::string opaque_ref, binding_id;
    int64_t binding_revision = 0;
    // parent_result_json is kept exactly as read, because the later update compares it with the
    // stored text. initial_delivery_id becomes the parent of the terminal delivery, and
    // task_started_at falls back to the task's creation time.
    std::string receiver, scope_snapshot_id, mapping_id, parent_task_id, parent_result_json, initial_delivery_id,
        task_started_at;
};

struct CardFailure {
    std::string code;   // the bridge's kind name
    std::string error;  // for the log
};

// The chain from a request to its phone card, as the card was published
// with revision `published` (an SQL expression over the request row q).
std::string card_chain_sql(std::string_view published) {
    // The text opens at FROM and ends inside the WHERE clause, so a caller puts its columns in
    // front and appends conditions with AND. The locator is compared with IS because that treats
    // two NULLs as equal: a workspace without a case has a NULL case_id, and a locator without
    // that key yields NULL too, which still matches. published is spliced in as SQL, so it must be
    // a fixed expression such as q.revision, not a value.
    return std::string(
        "FROM workbench_user_input_requests q "
            "JOIN workbench_workspaces w ON w.id = q.workspace_id AND w.data_space_id = q.data_space_id "
            "JOIN remote_opaque_references o ON o.entity_kind = 'user_input_request' AND o.entity_id = q.request_id "
            "AND json_valid(o.locator_json) "
            "JOIN remote_task_queue t ON t.id = json_extract(o.locator_json, '$.parent_remote_task_id') "
            "AND t.binding_id = o.binding_id AND t.binding_revision = o.binding_revision "
            "AND t.scope_snapshot_id = o.scope_snapshot_id AND t.workbench_session_id = q.session_id "
            "AND t.workbench_run_id = q.run_id AND t.workbench_run_epoch = q.run_epoch AND t.state = 'completed' "
            "AND t.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
            "AND t.accepted_read_receipt_sha256 IS NOT NULL AND json_valid(t.result_json) "
            "AND json_extract(t.result_json, '$.result') = 'waiting_user_input' "
            "JOIN remote_channel_bindings b ON b.id = t.binding_id AND b.binding_revision = t.binding_revision "
            "AND b.data_space_id = q.data_space_id AND b.transport = 'feishu' "
            "JOIN remote_scope_snapshots ss ON ss.snapshot_id = t.scope_snapshot_id AND ss.binding_id = b.id "
            "AND ss.binding_revision = b.binding_revision AND ss.data_space_id = q.data_space_id "
            "JOIN remote_transport_conversations m ON m.id = t.transport_conversation_mapping_id "
            "AND m.binding_id = b.id AND m.binding_revision = b.binding_revision AND m.data_space_id = q.data_space_id "
            "AND m.transport = b.transport AND m.workspace_id = q.workspace_id "
            "JOIN agent_sessions s ON s.id = q.session_id AND s.data_space_id = q.data_space_id "
            "AND s.conversation_id = m.workbench_conversation_id "
            "JOIN agent_runs r ON r.id = q.run_id AND r.session_id = q.session_id AND r.state = 'completed' "
            "JOIN agent_run_epochs e ON e.run_id = r.id AND e.session_id = q.session_id AND e.run_epoch = q.run_epoch "
            "JOIN feishu_delivery_outbox d ON d.remote_task_id = t.id AND d.binding_id = b.id "
            "AND d.binding_revision = b.binding_revision AND d.delivery_kind = 'task_card_initial' "
            "AND d.parent_delivery_id IS NULL "
        "WHERE 1 = 1 "
        "AND json_extract(o.locator_json, '$.workspace_id') IS q.workspace_id "
            "AND json_extract(o.locator_json, '$.case_id') IS w.case_id "
            "AND json_extract(o.locator_json, '$.session_id') IS q.session_id "
            "AND json_extract(o.locator_json, '$.run_id') IS q.run_id "
            "AND json_extract(o.locator_json, '$.run_epoch') IS q.run_epoch "
            "AND json_extract(o.locator_json, '$.deadline_at') IS q.deadline_at "
            "AND json_extract(o.locator_json, '$.request_revision') IS " + std::string(published) + " "
            "AND json_extract(o.locator_json, '$.conversation_mapping_id') IS m.id "
            "AND EXISTS (SELECT 1 FROM json_each(ss.capabilities_json) WHERE value = 'task.queue') "
            "AND EXISTS (SELECT 1 FROM json_each(ss.capabilities_json) WHERE value = 'delivery.write') "
            "AND (ss.scope_kind = 'all_active' "
            "  OR EXISTS (SELECT 1 FROM json_each(ss.workspace_ids_json) WHERE value = q.workspace_id) "
            "  OR (w.case_id IS NOT NULL AND EXISTS (SELECT 1 FROM json_each(ss.case_ids_json) WHERE value = w.case_id))) ");
}

// The chain of one request: ?1 its id, ?2 its data space, then `binds` for
// the placeholders of `condition` from ?3 on.
template <class... B>
std::expected<std::optional<CardChain>, CardFailure> find_chain(db::Connection& c, std::string_view published,
                                                                std::string_view condition, std::string_view request_id,
                                                                std::string_view data_space_id, const B&... binds) {
    auto internal = [](const db::DbError& e) { return CardFailure{"Internal", e.text()}; };
    // The column order is a contract with the numbered reads below, from 0 for the request id to
    // 15 for the task's start. LIMIT 1 takes one chain should the joins yield several.
    auto s = QM_TRY_MAP(
        c.prepare("SELECT q.request_id, " + std::string(published) +
                  ", q.deadline_at, q.session_id, q.run_id, q.run_epoch, o.opaque_ref, "
                  "b.id, b.binding_revision, b.user_id, ss.snapshot_id, m.id, t.id, t.result_json, d.id, "
                  "COALESCE(t.started_at, t.created_at) " +
                  card_chain_sql(published) + " AND q.request_id = ?1 AND q.data_space_id = ?2 AND " +
                  std::string(condition) + " LIMIT 1"),
        internal);
    QM_TRY_MAP(s.bind(1, request_id), internal);
    QM_TRY_MAP(s.bind(2, data_space_id), internal);
    // Numbering goes on from ?3 because ?1 and ?2 are taken. The fold runs left to right and stops
    // binding after the first failure; the sweep's now, stale limit and expected revision land in
    // ?3, ?4 and ?5.
    int n = 3;
    bool bound = true;
    ((bound = bound && s.bind(n++, binds).has_value()), ...);
    if (!bound) return std::unexpected(CardFailure{"Internal", "bind failed"});
    // No row is returned as an empty optional, apart from a database error, because the two
    // callers judge a missing chain differently.
    if (!QM_TRY_MAP(s.step(), internal)) return std::optional<CardChain>{};
    CardChain r;
    r.request_id = s.column_text(0);
    r.published_revision = s.column_int64(1);
    r.deadline_at = s.column_text(2);
    r.session_id = s.column_text(3);
    r.run_id = s.column_text(4);
    r.run_epoch = s.column_int64(5);
    r.opaque_ref = s.column_text(6);
    r.binding_id = s.column_text(7);
    r.binding_revision = s.column_int64(8);
    r.receiver = s.column_text(9);
    r.scope_snapshot_id = s.column_text(10);
    r.mapping_id = s.column_text(11);
    r.parent_task_id = s.column_text(12);
    r.parent_result_json = s.column_text(13);
    r.initial_delivery_id = s.column_text(14);
    r.task_started_at = s.column_text(15);
    return std::optional<CardChain>(std::move(r));
}

// The waiting result of the parent task, read strictly.
struct WaitingResult {
    std::string request_ref, deadline_at, run_ref;
    int64_t request_revision = 0, run_epoch = 0;
};
std::expected<WaitingResult, CardFailure> parse_waiting_result(std::string_view text) {
    const CardFailure invalid{"InvalidInput", "remote ask_user task result invalid"};
    if (text.size() > 4096) return std::unexpected(invalid);
    auto j = core::parse_json(text);
    if (!j || !j->is_object() || !j->contains("result") || (*j)["result"] != "waiting_user_input")
        return std::unexpected(invalid);
    const Json& o = *j;
    // Both helpers test contains before reading, since a lookup in the const object cannot create
    // a missing key. An empty string counts as absent, and a number must be an integer of at least
    // 1, so revision 0 is refused.
    auto str = [&](const char* k) { return o.contains(k) && o[k].is_string() && !o[k].get_ref<const std::string&>().empty(); };
    auto num = [&](const char* k) { return o.contains(k) && o[k].is_number_integer() && o[k].get<int64_t>() >= 1; };
    if (!str("user_input_request_ref") || !num("request_revision") || !str("deadline_at") || !str("run_ref") ||
        !num("run_epoch"))
        return std::unexpected(invalid);
    // Filled by position, three strings and then two integers. Swapping two of the same type would
    // still compile but could upset the comparison in still_waiting_on.
    return WaitingResult{o["user_input_request_ref"], o["deadline_at"], o["run_ref"], o["request_revision"],
                         o["run_epoch"]};
}

// Whole seconds, cut off rather than rounded: 12.9 seconds gives 12. A start that cannot be
// parsed, or that lies in the future, gives 0, so the card shows no negative duration.
int64_t elapsed_seconds_since(std::string_view started) {
    auto t = core::parse_rfc3339(started);
    if (!t) return 0;
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *t).count();
    return d < 0 ? 0 : d;
}

// Guards against closing a card for a wait that is over. If the card went out with revision 2 and
// the task's result now names revision 3, this is false. Deadlines are compared as text, so the
// same instant written in another form does not match.
bool still_waiting_on(const WaitingResult& waiting, const CardChain& chain) {
    return waiting.request_ref == chain.opaque_ref && waiting.request_revision == chain.published_revision &&
           waiting.deadline_at == chain.deadline_at && waiting.run_epoch == chain.run_epoch;
}

// The parent task's waiting result becomes final and the card's closing is
// queued, inside the caller's transaction.
std::expected<void, CardFailure> rewrite_parent_ask_user_result(db::Connection& c, const CardChain& chain_row,
                                                                bool timed_out) {
    auto internal = [](const db::DbError& e) { return CardFailure{"Internal", e.text()}; };
    const CardChain* chain = &chain_row;
    Json result = Json::object();
    // The result and the card use different words. A timeout is timed_out in both, while a
    // replaced question is answer_failed with request_changed here, but cancelled with
    // request_superseded on the card.
    result["result"] = timed_out ? "timed_out" : "answer_failed";
    result["user_input_request_ref"] = chain->opaque_ref;
    result["code"] = timed_out ? "request_timed_out" : "request_changed";
    if (!timed_out) result["retryable"] = false;
    Json card = Json::object();
    card["state"] = timed_out ? "timed_out" : "cancelled";
    card["stage"] = timed_out ? "等待已超时" : "等待已结束";
    card["elapsed_seconds"] = elapsed_seconds_since(chain->task_started_at);
    card["content"] = timed_out ? "本次选择已超时，请在桌面工作台重新发起或继续处理。" : "已被新的确认问题取代";
    card["error_code"] = timed_out ? "request_timed_out" : "request_superseded";
    card["remediation"] = kDesktopHint;
    Json update = Json::object();
    update["operation"] = "update_card";
    update["chat_type"] = "p2p";
    update["receive_id"] = chain->receiver;
    update["parent_delivery_id"] = chain->initial_delivery_id;
    update["card"] = std::move(card);
    // The key depends on the request id and the published revision, not on the time, so closing
    // the same card again forms the same key and meets the conflict clause of the insert below.
    const std::string key = timed_out ? ask_user_timeout_delivery_key(chain->request_id, chain->published_revision)
                                      : ask_user_superseded_delivery_key(chain->request_id, chain->published_revision);
    auto result_text = detail::dump_strict(result);
    auto payload = detail::dump_strict(update);
    if (!result_text || !payload) return std::unexpected(CardFailure{"InvalidInput", "card serialisation failed"});
    const std::string now = detail::now();
    // A compare-and-set: the task must still have the identity, the state and the exact result
    // text with which the chain was read.
    const int64_t changed = QM_TRY_MAP(
        c.execute("UPDATE remote_task_queue SET result_json = ?1, updated_at = ?2 WHERE id = ?3 "
                           "AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 "
                           "AND transport_conversation_mapping_id = ?7 AND workbench_session_id = ?8 "
                           "AND workbench_run_id = ?9 AND workbench_run_epoch = ?10 AND state = 'completed' "
                           "AND task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
                           "AND accepted_read_receipt_sha256 IS NOT NULL AND result_json = ?11",
                           *result_text, now, chain->parent_task_id, chain->binding_id, chain->binding_revision,
                           chain->scope_snapshot_id, chain->mapping_id, chain->session_id, chain->run_id,
                           chain->run_epoch, chain->parent_result_json),
        internal);
    // No row changed means the task no longer matches. The error makes the caller return before
    // its commit, so in the sweep the request's cancellation is dropped as well.
    if (changed != 1) return std::unexpected(CardFailure{"RevisionConflict", "parent remote task changed"});
    const std::vector<std::uint8_t> bytes(payload->begin(), payload->end());
    // DO NOTHING keeps a delivery already queued under this key, and the repeat is not an error.
    // The update is stored as pending; nothing is sent from here.
    QM_TRY_MAP(c.execute("INSERT INTO feishu_delivery_outbox (id, binding_id, binding_revision, delivery_kind, "
                                  "idempotency_key, payload, payload_hash, state, attempt_count, created_at, updated_at, "
                                  "remote_task_id, parent_delivery_id) VALUES (?1, ?2, ?3, 'task_card_terminal', ?4, ?5, "
                                  "?6, 'pending', 0, ?7, ?7, ?8, ?9) ON CONFLICT(idempotency_key) DO NOTHING",
                                  core::new_uuid_v4(), chain->binding_id, chain->binding_revision, key, bytes,
                                  core::sha256_hex(*payload), now, chain->parent_task_id, chain->initial_delivery_id),
               internal);
    return {};
}

std::expected<void, CardFailure> close_one_card(const db::V5Database& database, std::string_view data_space_id,
                                                std::string_view request_id, std::string_view state) {
    auto internal = [](const db::DbError& e) { return CardFailure{"Internal", e.text()}; };
    // An immediate transaction takes SQLite's write lock before the chain is read, so no other
    // writer can change the task between the check and the update.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(database), internal);
    // Closing the request is expected to have raised its revision by one, while the locator still
    // names the published one. A card published at revision 1 belongs to a row now at 2, and 2 - 1
    // finds it. The condition on ?3 requires that the row still has the state the caller reported.
    auto chain = QM_TRY(find_chain(txn.conn(), "q.revision - 1", "q.state = ?3", request_id, data_space_id,
                                   std::string(state)));
    if (!chain) return {};  // shown on the desktop only
    const auto waiting = QM_TRY(parse_waiting_result(chain->parent_result_json));
    if (!still_waiting_on(waiting, *chain)) return {};  // the task has moved on (answered on the phone, for one)
    // The words cross over here: a request in state cancelled closes its card as timed out, and a
    // superseded one closes its card as cancelled.
    QM_TRY(rewrite_parent_ask_user_result(txn.conn(), *chain, state == "cancelled"));
    QM_TRY_MAP(txn.commit(), internal);
    return {};
}

// The condition under which a question past its deadline may be closed:
// ?3 now, ?4 the stale limit of a claim.
constexpr std::string_view kTimedOut =
    "q.state IN ('pending', 'claimed') AND julianday(q.deadline_at) <= julianday(?3) "
    "AND (q.state = 'pending' OR julianday(q.updated_at) <= julianday(?4))";

// One question: cancelled and its card closed together, or nothing.
// Whether it was closed; a race lost at the cancel is no failure.
std::expected<bool, CardFailure> time_out_one(const db::V5Database& database, const std::string& request_id,
                                              const std::string& data_space_id, int64_t expected_revision,
                                              const std::string& now, const std::string& stale_limit) {
    auto internal = [](const db::DbError& e) { return CardFailure{"Internal", e.text()}; };
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(database), internal);
    // The candidate was listed outside this transaction, so the deadline, claim age and revision
    // are tested again under the write lock. The request is not cancelled yet, hence its current
    // revision is the published one, without the minus one of close_one_card.
    auto chain = QM_TRY(find_chain(txn.conn(), "q.revision", std::string(kTimedOut) + " AND q.revision = ?5",
                                   request_id, data_space_id, now, stale_limit, expected_revision));
    // A missing chain is a failure here, although close_one_card accepts it, because the listing
    // had just found one.
    if (!chain) return std::unexpected(CardFailure{"ReferenceInvalid", "ask_user request chain changed"});
    const auto waiting = QM_TRY(parse_waiting_result(chain->parent_result_json));
    if (!still_waiting_on(waiting, *chain))
        return std::unexpected(CardFailure{"ReferenceInvalid", "parent result names another request revision"});
    // The sweep's time serves both as the new updated_at and as the moment of comparison. The
    // row's revision goes from, say, 3 to 4, but the chain was read before and keeps 3, which the
    // delivery key needs.
    const int64_t cancelled = QM_TRY_MAP(
        txn.conn().execute("UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1, "
                           "updated_at = ?1 WHERE request_id = ?2 AND data_space_id = ?3 AND revision = ?4 "
                           "AND julianday(deadline_at) <= julianday(?1) AND (state = 'pending' OR (state = 'claimed' "
                           "AND julianday(updated_at) <= julianday(?5)))",
                           now, request_id, data_space_id, expected_revision, stale_limit),
        internal);
    if (cancelled != 1) return false;  // an answer or a cancel came first; rolled back
    QM_TRY(rewrite_parent_ask_user_result(txn.conn(), *chain, true));
    QM_TRY_MAP(txn.commit(), internal);
    return true;
}

}  // namespace

// For request r1 at revision 3 the hashed text is r1:3. The superseded key hashes the same text
// under another prefix, so the two kinds of closing do not collide.
std::string ask_user_timeout_delivery_key(std::string_view request_id, int64_t request_revision) {
    return "ask-user-timeout:" + core::sha256_hex(fmt::format("{}:{}", request_id, request_revision));
}

std::string ask_user_superseded_delivery_key(std::string_view request_id, int64_t request_revision) {
    return "ask-user-superseded:" + core::sha256_hex(fmt::format("{}:{}", request_id, request_revision));
}

void close_remote_ask_user_cards(const db::V5Database& database, std::string_view data_space_id,
                                 const std::vector<std::pair<std::string, std::string>>& closed) {
    for (const auto& [request_id, state] : closed) {
        // Requests in other states are passed over, since the closing texts cover just a timeout
        // and a replacement.
        if (state != "cancelled" && state != "superseded") continue;
        // Each request has its own transaction, so a failed card is logged and the remaining ones
        // are still tried.
        if (auto done = close_one_card(database, data_space_id, request_id, state); !done) {
            base::log_operation_failure("remote-bridge", "ask_user_host_close_card", done.error().error);
            base::append_diagnostic_log_line("[remote-bridge] AskUser host-close card failed: code=" + done.error().code);
        }
    }
}

std::vector<std::string> sweep_remote_ask_user_deadlines(const db::V5Database& database, core::SystemTime now) {
    const std::string now_text = core::format_rfc3339(now);
    // With now at 12:00:00 the limit is 11:55:00: a claim last updated at 11:54:00 may be closed,
    // while one from 11:56:00 is left alone even if its deadline has passed.
    const std::string stale_limit = core::format_rfc3339(now - std::chrono::seconds(300));
    struct Candidate {
        std::string request_id, data_space_id;
        int64_t revision = 0;
    };
    std::vector<Candidate> candidates;
    // The lambda confines the early return of QM_TRY to the listing. Its connection and statement
    // are released when it ends, before the loop below opens its transactions.
    auto listed = [&]() -> std::expected<void, db::DbError> {
        auto conn = QM_TRY(database.acquire());
        // DISTINCT folds repeated join rows of one request. Exactly one initial card is required,
        // so the terminal update has a single delivery to name as its parent.
        auto s = QM_TRY(conn->prepare(
            "SELECT DISTINCT q.request_id, q.data_space_id, q.revision, q.deadline_at, q.updated_at " +
            card_chain_sql("q.revision") + " AND " + std::string(kTimedOut) +
            " AND (SELECT COUNT(*) FROM feishu_delivery_outbox x WHERE x.remote_task_id = t.id "
            "AND x.delivery_kind = 'task_card_initial' AND x.parent_delivery_id IS NULL) = 1 "
            "ORDER BY q.deadline_at, q.updated_at, q.request_id LIMIT 100"));
        // The condition's placeholders are ?3 and ?4.
        QM_TRY(s.bind(1, std::string()));
        // ?1 and ?2 are used by find_chain but do not occur in this query, so what is bound to
        // them has no effect. SQLite still counts parameter slots up to the highest number, here
        // 4.
        QM_TRY(s.bind(2, std::string()));
        QM_TRY(s.bind(3, now_text));
        QM_TRY(s.bind(4, stale_limit));
        while (QM_TRY(s.step())) candidates.push_back({s.column_text(0), s.column_text(1), s.column_int64(2)});
        return {};
    }();
    std::vector<std::string> closed;
    // Rows gathered before a failing step are dropped too, so a failed listing closes nothing in
    // this pass.
    if (!listed) {
        base::append_diagnostic_log_line("[feishu-bot] AskUser timeout sweep failed: code=Internal");
        return closed;
    }
    for (const auto& c : candidates) {
        auto done = time_out_one(database, c.request_id, c.data_space_id, c.revision, now_text, stale_limit);
        if (!done) {
            base::log_operation_failure("remote-bridge", "ask_user_timeout_item", done.error().error);
            base::append_diagnostic_log_line("[remote-bridge] AskUser timeout item failed: code=" + done.error().code);
            continue;
        }
        // False means that another change to the request won the race; it is neither logged nor
        // reported as closed.
        if (*done) closed.push_back(c.request_id);
    }
    return closed;
}

}  // namespace qm::agent_store
