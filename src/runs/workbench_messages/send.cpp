// Sending one workbench message: the ledger row is written "prepared" and
// committed before the turn starts, the message is admitted twice (before
// the ledger row and again just before the dispatch), and the final state is
// written in a transaction of its own.
#include <fmt/format.h>

#include <algorithm>

#include "agent/agent_store/ask_user.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "runs/workbench_messages/admission.h"
#include "runs/workbench_messages/lead_confirmation.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {
namespace {

using Outcome = WorkbenchMessageOutcome;

// An internal failure travels on the error side of the expected, while rejections, unavailability
// and uncertainty are ordinary Outcome values that callers receive as results.
std::unexpected<std::string> internal() { return std::unexpected(std::string(kMessageInternal)); }

// Used once a prepared row exists and its end cannot be established, and also for a replay that
// finds such a row.
Outcome uncertain() { return uncertain_outcome(); }

// The settlement of a lead confirmation runs once the turn's outcome is
// known; a failed step leaves the message uncertain and names itself in the log.
bool settle_lead_confirmation(db::Connection& conn, std::string_view space, std::string_view request_id,
                              bool accepted) {
    // The caller folds the returned false into its own ok flag and then skips the commit, so the
    // ledger update made earlier in that transaction does not persist either.
    auto settled = finish_lead_confirmation_receipts(conn, space, request_id, accepted);
    if (!settled) base::append_diagnostic_log_line(settled.error().log_line());
    return settled.has_value();
}

// Runs a query and returns its first row with each column as optional text. Three results must be
// kept apart: an error when the database fails, an empty optional when no row matches, and a
// vector in which SQL NULL appears as nullopt. The arguments bind to ?1, ?2 and so on in the order
// they are passed.
template <class... Args>
std::expected<std::optional<std::vector<std::optional<std::string>>>, db::DbError> row_of(db::Connection& conn,
                                                                                          std::string_view sql,
                                                                                          const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int i = 1;
    // A default-constructed expected<void> holds success, so the first bind runs. Once a bind
    // fails, the conditional keeps passing that error along and the remaining binds are not
    // evaluated. The comma fold works left to right, which is what ties the first argument to ?1.
    std::expected<void, db::DbError> bound;
    ((bound = bound ? st->bind(i++, args) : bound), ...);
    if (!bound) return std::unexpected(bound.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<std::vector<std::optional<std::string>>>();
    std::vector<std::optional<std::string>> out;
    for (int c = 0; c < st->column_count(); ++c) out.push_back(st->column_optional_text(c));
    return std::optional(std::move(out));
}

// One ledger row as a replay needs it: the identity and hashes to compare with the incoming
// request, and the state and code from which the earlier outcome is rebuilt.
struct LedgerRow {
    std::string workspace_id, session_id, principal_id, payload_sha256, content_sha256, state;
    std::int64_t workspace_revision = 0, session_revision = 0;
    // Stays empty while the row is prepared, since the insert writes NULL and the code arrives
    // with the final state.
    std::optional<std::string> outcome_code;
};

std::expected<std::optional<LedgerRow>, db::DbError> load_message_operation(db::Connection& conn,
                                                                              std::string_view space,
                                                                              std::string_view request_id) {
    auto r = row_of(conn,
                    "SELECT workspace_id, workspace_revision, session_id, session_revision, principal_id, "
                    "payload_sha256, content_sha256, state, outcome_code FROM workbench_message_operations "
                    "WHERE data_space_id = ?1 AND request_id = ?2",
                    space, request_id);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<LedgerRow>();
    // The positions v[0] to v[8] follow the SELECT list above, so a column added or moved there
    // must be moved here too. NULL text becomes an empty string and a NULL revision becomes 0.
    const auto& v = **r;
    LedgerRow row;
    row.workspace_id = v[0].value_or("");
    row.workspace_revision = std::stoll(v[1].value_or("0"));
    row.session_id = v[2].value_or("");
    row.session_revision = std::stoll(v[3].value_or("0"));
    row.principal_id = v[4].value_or("");
    row.payload_sha256 = v[5].value_or("");
    row.content_sha256 = v[6].value_or("");
    row.state = v[7].value_or("");
    row.outcome_code = v[8];
    return std::optional(std::move(row));
}

// Moves a prepared row to its final state; true when exactly one row moved.
std::expected<bool, db::DbError> finish_message_operation(db::Connection& conn, std::string_view space,
                                                          std::string_view request_id, std::string_view state,
                                                          std::string_view code) {
    // The condition on 'prepared' makes a final state permanent: a second attempt to finish the
    // same request matches no row and yields false, which callers treat as a failed settlement
    // rather than overwriting the recorded result.
    auto n = conn.execute("UPDATE workbench_message_operations SET state = ?1, outcome_code = ?2, updated_at = ?3 "
                          "WHERE data_space_id = ?4 AND request_id = ?5 AND state = 'prepared'",
                          state, code, core::now_rfc3339(), space, request_id);
    if (!n) return std::unexpected(n.error());
    return *n == 1;
}

// Writes the workspace row without altering it, by setting updated_at to its own value. Both
// admitting transactions do this before they read the ledger or admit. Only a database error is
// reported; an id that matches no row still returns success.
std::expected<void, db::DbError> lock_workspace_row(db::Connection& conn, std::string_view workspace_id,
                                                    std::string_view space) {
    auto n = conn.execute("UPDATE workbench_workspaces SET updated_at = updated_at WHERE id = ?1 AND data_space_id = ?2",
                          workspace_id, space);
    if (!n) return std::unexpected(n.error());
    return {};
}

// Tells a user why an answer could not claim its question. It reads after the failed claim, on its
// own connection, and changes nothing.
std::expected<Outcome, std::string> explain_unclaimable_user_input(const db::V5Database& database,
                                                                   std::string_view space,
                                                                   std::string_view request_id) {
    auto conn = database.acquire();
    if (!conn) return internal();
    // SELECT EXISTS yields a row holding 0 or 1, so a missing row counts as an internal failure.
    // Closed means cancelled, superseded, or past the deadline while pending or claimed. An
    // unknown question, or a live one with another revision, gives 0 and so "not pending". A
    // deadline equal to the current time counts as passed, matching the claim, which demands a
    // strictly later deadline.
    auto r = row_of(conn->get(),
                    "SELECT EXISTS (SELECT 1 FROM workbench_user_input_requests WHERE request_id = ?1 AND "
                    "data_space_id = ?2 AND (state IN ('cancelled', 'superseded') OR (state IN ('pending', 'claimed') "
                    "AND julianday(deadline_at) <= julianday(?3))))",
                    request_id, space, core::now_rfc3339());
    if (!r || !*r) return internal();
    return reject_with_code((**r)[0].value_or("0") == "1" ? "workbench_user_input_closed"
                                                           : "workbench_user_input_not_pending");
}

// A letter or a digit of the scripts a title is written in: ASCII, the
// Latin, Greek and Cyrillic letters, kana, Hangul, CJK ideographs and the
// full-width forms.
bool is_title_char(char32_t c) {
    // The gaps are deliberate boundaries: 0xD7 and 0xF7 are the multiplication and division signs,
    // 0x387 is a Greek punctuation mark, and 0x482 to 0x489 are Cyrillic signs and combining
    // marks. None of them makes a title readable on its own.
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x386 && c <= 0x3FF && c != 0x387) ||
           (c >= 0x400 && c <= 0x481) || (c >= 0x48A && c <= 0x52F) || (c >= 0x3041 && c <= 0x3096) ||
           (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF10 && c <= 0xFF19) ||
           (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Decides whether a reused request id is a true replay or a conflict. Every identifying field,
// both revisions and both hashes must agree; the content is hashed after trimming, so outer
// whitespace alone does not change its hash. A row with a NULL principal loads as an empty string
// and therefore never matches.
bool is_same_message_request(const LedgerRow& row, const WorkbenchMessageInput& input, std::string_view payload) {
    return row.workspace_id == input.workspace_id && row.workspace_revision == input.expected_workspace_revision &&
           row.session_id == input.session_id && row.session_revision == input.expected_session_revision &&
           row.payload_sha256 == payload && row.content_sha256 == trimmed_text_sha256(input.content) &&
           !row.principal_id.empty();
}

}  // namespace

// ---------------------------------------------------------------- titles

std::optional<std::string> derive_conversation_title(std::string_view content,
                                                     std::optional<std::string_view> quick_action_label) {
    // A quick action's conversation is named after the action.
    if (quick_action_label) return base::redact_secret_tokens(*quick_action_label);
    // Redaction comes before any cutting, because a token shortened by the title limit might no
    // longer be recognised as a secret.
    const std::string redacted = base::redact_secret_tokens(content);
    // The first sentence only.
    std::string first;
    {
        std::size_t pos = 0;
        while (pos < redacted.size()) {
            auto step = core::decode_utf8_at(redacted, pos);
            const char32_t c = step.scalar;
            // An ASCII full stop is not in this list, so "v1.2" stays whole. Content that begins
            // with a line break yields an empty sentence and, in the end, no title.
            if (c == U'\n' || c == U'\r' || c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U'!' ||
                c == U'?' || c == U';')
                break;
            first.append(redacted, pos, step.length);
            pos += step.length;
        }
    }
    std::string stripped = first;
    // Greetings and polite openings that say nothing about the topic. "好啊" stands before "好"
    // because removing "好" first would leave "啊", which no entry matches.
    static const std::vector<std::string> prefixes = {"你", "您", "好啊", "好", "帮我", "帮忙", "请问", "请",
                                                      "麻烦", "我想", "我要", "，", ",", "、", " ", "\t"};
    // Repeats until a full pass removes nothing, since one prefix can hide another. "你好，请帮我分析合同条款"
    // loses "你", "好" and "，" in the first pass, "请" in the second and "帮我" in the third, leaving
    // "分析合同条款". The loop ends because no entry is empty, so each removal shortens the text.
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& p : prefixes)
            if (stripped.starts_with(p)) {
                stripped.erase(0, p.size());
                changed = true;
            }
    }
    // If fewer than four characters remain, the whole sentence is the better title: "帮我翻译" strips
    // to "翻译", two characters, so "帮我翻译" is kept.
    std::string title = core::count_scalars(stripped) < 4 ? first : stripped;
    const std::string_view marker = base::kRedactedPlaceholder;
    // A placeholder that starts within the first sixteen characters is kept whole, since the plain
    // cut could slice through it. With ten characters before it, the title becomes the first six
    // plus the placeholder, and the text after it is dropped. One that starts at the seventeenth
    // character or later falls outside the plain cut.
    if (auto at = title.find(marker); at != std::string::npos && core::count_scalars(title.substr(0, at)) < 16) {
        title = std::string(core::prefix_scalars(title.substr(0, at), 6)) + std::string(marker);
    } else {
        title = std::string(core::prefix_scalars(title, 16));
    }
    // Trimmed after the length cut, because the cut itself can leave a comma or a particle at the
    // end. Passes repeat for the same reason as with the prefixes: "结果，了" loses "了" in the first
    // pass and "，" only in the second.
    static const std::vector<std::string> trailing = {"，", ",", "、", "：", ":", "。", ".", "!", "！", "?", "？", "的", "了"};
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& t : trailing)
            if (title.ends_with(t)) {
                title.erase(title.size() - t.size());
                changed = true;
            }
    }
    // A title made purely of symbols, such as "……", or an empty one gives no title, and the send
    // then leaves the conversation's current name alone.
    bool has_text = false;
    for (std::size_t pos = 0; pos < title.size();) {
        auto step = core::decode_utf8_at(title, pos);
        if (is_title_char(step.scalar)) has_text = true;
        pos += step.length;
    }
    if (!has_text) return std::nullopt;
    return title;
}

// ---------------------------------------------------------------- outcomes

Outcome stored_message_outcome(std::string_view state, const std::optional<std::string>& code) {
    // The ledger keeps no stale reference notice, so a replayed acceptance returns a default
    // Outcome without the one the first reply may have carried.
    if (state == "accepted") return {};
    if (state == "rejected") return reject_with_code(code.value_or("workbench_message_scope_rejected"));
    if (state == "unavailable") {
        // Starts with the stored text itself as the code; the JSON below replaces it when it
        // parses as an object. Text in another form is thus still returned as the code, without a
        // reason.
        Outcome o{Outcome::Status::Unavailable, code.value_or(std::string(kDispatchUnavailable)), std::nullopt,
                  std::nullopt};
        if (code)
            if (auto parsed = core::parse_json(*code); parsed && parsed->is_object()) {
                // The send stores {"code": ..., "reason": ...} for a failed dispatch, and each
                // field is taken only if it is a string. The reason is redacted again on reading,
                // so the reply does not depend on how the row was written.
                if (parsed->contains("code") && (*parsed)["code"].is_string()) o.code = (*parsed)["code"];
                if (parsed->contains("reason") && (*parsed)["reason"].is_string())
                    o.reason = base::redact_secrets_and_personal_info((*parsed)["reason"].get<std::string>());
            }
        return o;
    }
    // A row still 'prepared' ends here, as does an unknown state. Its turn may or may not have
    // been dispatched, so the replay reports uncertainty instead of sending again.
    return uncertain();
}

// ---------------------------------------------------------------- the send

std::expected<Outcome, std::string> send_workbench_message(const WorkbenchMessageInput& input,
                                                           std::string_view payload,
                                                           const std::optional<AnswerContext>& answer,
                                                           const db::V5Database& database, std::string_view space,
                                                           const TurnDispatch& dispatch, bool remote_chat) {
    if (auto code = validate_workbench_message_input(input)) return reject_with_code(*code);
    // The reply flag and the answer context must come together: a flag without a context, or a
    // context without the flag, is rejected before the database is touched.
    if (input.ask_user_reply != answer.has_value()) return reject_with_code("workbench_message_input_rejected");
    // What the turn will need first starts now, while the message is checked
    // and recorded; a message that is not dispatched drops it.
    const std::shared_ptr<TurnHeadStart> head_start = dispatch.head_start();
    // Must use the same hash function as is_same_message_request, or a genuine replay would be
    // reported as a conflict.
    const std::string content_sha = trimmed_text_sha256(input.content);
    // Quoted originals are checked on disk before any transaction opens.
    const QuotedMaterialStates quoted = check_quoted_materials(database.pool(), space, input);
    // An answer that continues a lead research also settles the lead
    // confirmation it gives.
    const bool continues_lead =
        answer && input.governed_action == WorkbenchGovernedAction::execution_lead_research_continue;

    // First transaction: replay or admit, claim the question, record the
    // prepared row. It answers an outcome to end with, or none to go on.
    bool unclaimable = false;
    // Returns an error, an Outcome that ends the send, or an empty optional. Every return before
    // the commit abandons the transaction, so the question's claim, the lead claim, the ledger row
    // and the new title take effect together or not at all.
    auto first = [&]() -> std::expected<std::optional<Outcome>, std::string> {
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return internal();
        if (!lock_workspace_row(txn->conn(), input.workspace_id, space)) return internal();
        // Looked up before admission so that a retry gets its recorded result even if the
        // workspace or session has since moved on and admission would now refuse it.
        auto stored = load_message_operation(txn->conn(), space, input.request_id);
        if (!stored) return internal();
        if (*stored) {
            // A replay never admits, dispatches or changes a row.
            if (!is_same_message_request(**stored, input, payload))
                return reject_with_code("workbench_message_request_conflict");
            return stored_message_outcome((*stored)->state, (*stored)->outcome_code);
        }
        auto admitted = admit_workbench_message(txn->conn(), space, input, answer, quoted, remote_chat);
        if (admitted.kind == MessageAdmission::Kind::Rejected) return reject_with_code(admitted.code);
        if (admitted.kind == MessageAdmission::Kind::Failed) return internal();
        const std::string now = core::now_rfc3339();
        if (answer) {
            // State, revision and deadline are tested inside the UPDATE, so checking and claiming
            // are one step and the number of changed rows tells whether the claim succeeded.
            // Storing this message's request id marks whose claim it is; the second transaction
            // and the final settlement both rely on it.
            auto claimed = txn->conn().execute(
                "UPDATE workbench_user_input_requests SET state = 'claimed', answer_operation_request_id = ?1, "
                "updated_at = ?2 WHERE request_id = ?3 AND data_space_id = ?4 AND state = 'pending' AND revision = ?5 "
                "AND julianday(deadline_at) > julianday(?2)",
                input.request_id, now, answer->pending_request_id, space, answer->expected_revision);
            if (!claimed) return internal();
            if (*claimed != 1) {
                // An empty optional alone would mean "go on", so this flag must be checked before
                // the send proceeds. Returning without a commit also leaves no ledger row, and the
                // same request id can be used again.
                unclaimable = true;
                return std::optional<Outcome>();
            }
            // A confirmation that no longer fits (its run moved on, its
            // receipt already issued) claims nothing: the answer still goes
            // out as an ordinary one, and the research's continue finds no
            // receipt of it.
            if (continues_lead) {
                auto lead = claim_lead_confirmation(txn->conn(), space, answer->pending_request_id,
                                                    answer->expected_revision, input.request_id,
                                                    admitted.turn.principal_id, content_sha);
                if (!lead) {
                    base::append_diagnostic_log_line(lead.error().log_line());
                    // This failure passes on its own text to the caller, unlike the other database
                    // failures here, which give the general internal error.
                    return std::unexpected(lead.error().text());
                }
            }
        }
        // The principal comes from admission rather than from the input. The state starts as
        // 'prepared' with no code, which is the one state finish_message_operation can move.
        auto inserted = txn->conn().execute(
            "INSERT INTO workbench_message_operations (data_space_id, request_id, workspace_id, workspace_revision, "
            "session_id, session_revision, principal_id, payload_sha256, content_sha256, state, outcome_code, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'prepared', NULL, ?10, ?10)",
            space, input.request_id, input.workspace_id, input.expected_workspace_revision, input.session_id,
            input.expected_session_revision, admitted.turn.principal_id, payload, content_sha, now);
        if (!inserted) return internal();
        // The first message of a session names a conversation whose title
        // is still automatic.
        auto others = row_of(txn->conn(),
                             "SELECT COUNT(*) FROM workbench_message_operations WHERE data_space_id = ?1 AND "
                             "session_id = ?2 AND request_id <> ?3",
                             space, input.session_id, input.request_id);
        if (!others || !*others) return internal();
        if ((**others)[0].value_or("1") == "0")
            if (auto title = derive_conversation_title(
                    input.content, input.quick_action ? std::optional(quick_action_label(*input.quick_action))
                                                      : std::nullopt)) {
                // Matching no conversation is not an error: a title whose origin is not 'auto' and
                // an archived conversation simply stay as they are.
                auto renamed = txn->conn().execute(
                    "UPDATE workbench_conversations SET title = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND "
                    "title_origin = 'auto' AND archived_at IS NULL AND id IN (SELECT conversation_id FROM "
                    "workbench_conversation_sessions WHERE session_id = ?4)",
                    *title, now, space, input.session_id);
                if (!renamed) return internal();
            }
        if (!txn->commit()) return internal();
        return std::optional<Outcome>();
    };
    {
        // The order of these checks matters: an error or a final outcome ends the send first, and
        // the flag then separates a lost claim from permission to continue.
        auto ended = first();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) return **ended;
        // Read on a fresh connection, after the claim was rolled back.
        if (unclaimable) return explain_unclaimable_user_input(database, space, answer->pending_request_id);
    }

    // From here on the ledger row exists "prepared": a process that ends
    // now leaves an uncertain message that is never dispatched again.
    WorkbenchTurnRequest turn;
    {
        // Time has passed since the first commit, so the message is admitted again under a new
        // transaction, and a change in between can still stop the turn.
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return internal();
        if (!lock_workspace_row(txn->conn(), input.workspace_id, space)) return internal();
        auto admitted = admit_workbench_message(txn->conn(), space, input, answer, quoted, remote_chat);
        // In the first transaction a failed admission leaves no row and is an internal error. Here
        // the prepared row is already committed, so the answer is uncertain, the same as a replay
        // would read.
        if (admitted.kind == MessageAdmission::Kind::Failed) return uncertain();
        if (admitted.kind == MessageAdmission::Kind::Rejected) {
            // A late rejection closes the ledger row, then the question's claim, then the lead
            // confirmation, all in one commit. If a step fails, the later ones are skipped and
            // nothing is committed; the row stays prepared and the message is reported as
            // uncertain.
            auto finished = finish_message_operation(txn->conn(), space, input.request_id, "rejected", admitted.code);
            bool ok = finished && *finished;
            if (ok && answer) {
                auto released = agent_store::finish_claimed_user_input_request(
                    txn->conn(), answer->pending_request_id, space, answer->expected_revision, input.request_id, false);
                ok = released && *released;
            }
            if (ok && continues_lead)
                ok = settle_lead_confirmation(txn->conn(), space, input.request_id, false);
            if (!ok || !txn->commit()) return uncertain();
            return reject_with_code(admitted.code);
        }
        if (answer) {
            // Confirms that the question is still claimed by this very message at the expected
            // revision. If it has moved, the turn is not dispatched and the message ends
            // uncertain.
            auto still = row_of(txn->conn(),
                                "SELECT 1 FROM workbench_user_input_requests WHERE request_id = ?1 AND data_space_id = ?2 "
                                "AND state = 'claimed' AND revision = ?3 AND answer_operation_request_id = ?4",
                                answer->pending_request_id, space, answer->expected_revision, input.request_id);
            if (!still) return internal();
            if (!*still) return uncertain();
        }
        if (!txn->commit()) return internal();
        // The dispatched turn comes from this second admission, so it reflects the state just
        // checked and not that of the first transaction.
        turn = std::move(admitted.turn);
    }
    turn.head_start = head_start;

    // The dispatch runs with no transaction open.
    Outcome outcome = accepted_outcome(stale_reference_notice(turn.unreadable_materials));
    std::string final_state = "accepted", final_code = "accepted";
    // An empty dispatch function is turned into an ordinary dispatch error, so it is recorded and
    // answered along the same path as a dispatch that fails.
    auto dispatched = dispatch ? dispatch(turn) : std::expected<void, std::string>(std::unexpected("没有可用的工作台运行入口"));
    if (!dispatched) {
        // Redacted once, before it reaches either the ledger or the reply, so both carry the same
        // text.
        const std::string reason = base::redact_secrets_and_personal_info(dispatched.error());
        final_state = "unavailable";
        // Uses the two field names that stored_message_outcome reads, which lets a later replay
        // return the same status and code as this reply.
        final_code = core::to_json_text(Json{{"code", kDispatchUnavailable}, {"reason", reason}});
        outcome = {Outcome::Status::Unavailable, std::string(kDispatchUnavailable), reason, std::nullopt};
    }

    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) return internal();
    // Finishes the ledger row first; if it is no longer prepared, the question and the lead
    // confirmation are left untouched and the send ends uncertain.
    auto finished = finish_message_operation(txn->conn(), space, input.request_id, final_state, final_code);
    bool ok = finished && *finished;
    if (ok && answer) {
        // The last argument reports whether the dispatch was accepted, so an unavailable turn does
        // not settle the question as answered by an accepted message.
        auto moved = agent_store::finish_claimed_user_input_request(txn->conn(), answer->pending_request_id, space,
                                                                    answer->expected_revision, input.request_id,
                                                                    final_state == "accepted");
        ok = moved && *moved;
    }
    if (ok && continues_lead)
        ok = settle_lead_confirmation(txn->conn(), space, input.request_id, final_state == "accepted");
    // The dispatch has already run, so a failed settlement cannot be reported as accepted or
    // unavailable. The row remains prepared, and a retry with the same request id reads uncertain
    // instead of starting a second turn.
    if (!ok || !txn->commit()) return uncertain();
    return outcome;
}

}  // namespace qm::workbench_messages
