// The lawyer's answer to a question the agent asked: checked, sent as an
// ordinary message of the session that asked (on a diligence round card,
// with the Host's note when the checklist page cannot follow the decision),
// and, once accepted, applied to the case overview value the question
// proposed.
#include <fmt/format.h>

#include <algorithm>

#include "agent/agent_run/ask_user_cards.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"
#include "runs/live_session/events.h"
#include "foundation/workbench_events/workbench_event.h"
#include "runs/workbench_messages/answer_rules.h"
#include "runs/workbench_messages/diligence_confirmations.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {
namespace {

using Outcome = WorkbenchMessageOutcome;

// Characters are counted as Unicode scalars. The byte limit is four times the character limit (4 *
// 32,768 = 131,072), the most that many scalars can take in UTF-8.
constexpr std::size_t kMaxContentChars = 32'768, kMaxContentBytes = 131'072;

// These notices are returned once the answer has already been accepted. They concern the overview
// value alone and do not turn the answer into a rejection.
constexpr std::string_view kOverviewChanged = "案件总览已变化，请重新确认";
constexpr std::string_view kOverviewNotWritable = "总览暂不可写，请稍后或重新分析";
constexpr std::string_view kOverviewNotRecorded = "这次回答没有写进总览，请在总览里直接修改";

std::unexpected<std::string> internal() { return std::unexpected(std::string(kMessageInternal)); }

// The answered request as read before the send.
struct PendingRow {
    // Filled positionally from the first five columns of the pending-request query in
    // answer_workbench_user_input, so the order of these fields and of those columns must change
    // together.
    std::string workspace_id, session_id, questions_json;
    std::int64_t workspace_revision = 0, session_revision = 0;
};

// The field and candidate a single trusted question proposes, both
// trimmed, when the question can confirm them.
std::optional<std::pair<std::string, std::string>> trusted_overview_binding(
    const std::vector<agent_run::AskQuestion>& qs) {
    // The reply is one text, so it can confirm a value only when exactly one question was asked.
    if (qs.size() != 1 || !qs.front().trusted_confirmation) return std::nullopt;
    const auto& q = qs.front();
    // Free input or multiple choice would allow replies that are not one listed option, and with
    // fewer than two options there is nothing to choose between.
    if (q.allow_input || q.multiple || q.options.size() < 2) return std::nullopt;
    std::string field(core::trim_unicode_whitespace(q.trusted_confirmation->field_name));
    std::string candidate(core::trim_unicode_whitespace(q.trusted_confirmation->candidate_option));
    // The candidate is trimmed but the options are compared as they stand, so it has to equal one
    // of them exactly.
    if (std::find(q.options.begin(), q.options.end(), candidate) == q.options.end()) return std::nullopt;
    if (!case_detail::is_allowed_overview_candidate(field, candidate)) return std::nullopt;
    return std::pair{field, candidate};
}

// Emits one of two shapes. With an object as response, the overview is named as the changed target
// and the new value travels along. With the default null, the target list is empty, which still
// tells listeners of the case that the projection event happened. Without a notifier nothing is
// sent, and the result of emit is ignored, so a failed delivery does not affect the answer.
void emit_projection_changed(live_session::WorkbenchEventSink* notifier, std::string_view case_id,
                             const Json& response = nullptr) {
    if (!notifier) return;
    Json event{{"kind", "case-projection-changed"}, {"caseFileId", case_id}};
    if (response.is_object()) {
        event["changedTargets"] = Json::array({{{"tableName", "case_elements"},
                                                {"logicalKey", "case_elements:overview"}}});
        event["reportProjectionChanged"] = true;
        event["value"] = response;
    } else {
        event["changedTargets"] = Json::array();
        event["reportProjectionChanged"] = false;
    }
    (void)notifier->emit(event);
}

// Applies the case overview confirmation the answered question carries;
// the notice for the lawyer when it could not be applied as answered.
std::optional<std::string> apply_answered_overview_confirmation(const db::V5Database& database,
                                                                std::string_view space,
                                                                const PendingUserInputAnswerInput& input,
                                                                live_session::WorkbenchEventSink* notifier) {
    auto& pool = database.pool();
    // Shared by both paths below, the confirmation bound when the question was asked and the one
    // recorded afterwards. A confirmed outcome emits the new value and gives no notice. An
    // unconfirmed one emits the event without a value and tells the lawyer to confirm again.
    auto accept = [&](const case_detail::PendingOverviewConfirmation& pending) -> std::optional<std::string> {
        auto outcome = case_detail::accept_overview_confirmation(pool, space, pending, input.content, input.request_id);
        if (outcome.confirmed) {
            emit_projection_changed(notifier, outcome.case_file_id, outcome.response);
            return std::nullopt;
        }
        emit_projection_changed(notifier, outcome.case_file_id);
        return std::string(kOverviewChanged);
    };
    // The result has three cases: an error ends quietly without a notice, a value is accepted at
    // once, and an empty optional falls through to the late binding below.
    auto bound = case_detail::load_pending_overview_confirmation(pool, space, input.pending_request_id, input.request_id);
    if (!bound) return std::nullopt;
    if (*bound) return accept(**bound);

    // Not bound when it was asked: read the answered question back.
    std::string questions_json;
    case_detail::OverviewConfirmationRecord record;
    std::int64_t revision = 0, recorded = 0;
    std::optional<std::string> case_id;
    {
        // The block ends the statement and gives the connection back before the case_detail calls
        // below are handed the pool.
        auto conn = database.acquire();
        if (!conn) return std::nullopt;
        // The row must already be 'answered', so this works only after the send was accepted. The
        // first subquery yields NULL when the workspace is archived or is not of scope 'case'. The
        // second counts confirmation rows for the request whatever their state.
        auto st = conn->get().prepare(
            "SELECT r.questions_json, r.workspace_id, r.session_id, r.run_id, r.run_epoch, r.revision, "
            "(SELECT w.case_id FROM workbench_workspaces w WHERE w.id = r.workspace_id AND w.data_space_id = "
            "r.data_space_id AND w.scope_kind = 'case' AND w.archived_at IS NULL), "
            "(SELECT COUNT(*) FROM workbench_case_overview_confirmations c WHERE c.data_space_id = r.data_space_id "
            "AND c.user_input_request_id = r.request_id) "
            "FROM workbench_user_input_requests r WHERE r.request_id = ?1 AND r.data_space_id = ?2 "
            "AND r.state = 'answered'");
        if (!st || !st->bind(1, input.pending_request_id) || !st->bind(2, space)) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        questions_json = st->column_text(0);
        record.workspace_id = st->column_text(1);
        record.session_id = st->column_text(2);
        record.run_id = st->column_text(3);
        record.run_epoch = st->column_int64(4);
        revision = st->column_int64(5);
        case_id = st->column_optional_text(6);
        recorded = st->column_int64(7);
    }

    auto parsed = core::parse_json(questions_json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    const auto questions = agent_run::parse_ask_user_questions(Json{{"questions", *parsed}});
    const auto binding = trusted_overview_binding(questions);
    // A confirmation row that already exists was not offered as pending by the load above, so it
    // is left alone and no second one is recorded. A question without a trusted binding ends here
    // too, which is the normal way out for ordinary cards.
    if (!binding || recorded > 0) return std::nullopt;
    const auto& [field, candidate] = *binding;
    // From here on the question is known to propose an overview value, so failing to write it is
    // reported to the lawyer instead of passing silently.
    if (!case_id) return std::string(kOverviewNotWritable);
    auto expectations = case_detail::load_overview_confirmation_expectations(pool, space, *case_id, field);
    if (!expectations) return std::nullopt;
    // An empty result, unlike an error, means the case has no projection this field could be
    // written to. That is logged and gets its own notice.
    if (!*expectations) {
        base::append_diagnostic_log_line(
            fmt::format("[case-overview] case_overview_confirmation_unbound reason=no_writable_projection field={}",
                        case_detail::overview_field_log_label(field)));
        emit_projection_changed(notifier, *case_id);
        return std::string(kOverviewNotWritable);
    }
    record.case_file_id = *case_id;
    record.user_input_request_id = input.pending_request_id;
    // The row was read after it was answered, and the record takes the revision just below it: an
    // answered row at revision 2 is recorded with 1.
    record.user_input_request_revision = revision - 1;
    record.field_name = field;
    record.candidate = candidate;
    // The JSON is the element as stored in the row, while the text comes from the parsed question.
    record.question_json = core::to_json_text((*parsed)[0]);
    record.question_text = questions.front().question;
    // The report version and override revision loaded above go into the record as the state the
    // confirmation expects to find.
    record.expected_report_version = (*expectations)->first;
    record.expected_override_revision = (*expectations)->second;
    auto not_recorded = [&] {
        base::append_diagnostic_log_line(
            fmt::format("[case-overview] case_overview_confirmation_unbound reason=writable_but_not_recorded field={}",
                        case_detail::overview_field_log_label(field)));
        emit_projection_changed(notifier, *case_id);
        return std::optional<std::string>(std::string(kOverviewNotRecorded));
    };
    // An answered revision below 2 would put a pending revision of 0 or less in the record, and
    // answer_workbench_user_input accepts only pending revisions above 0.
    if (revision < 2 || !case_detail::record_overview_confirmation(pool, space, record)) return not_recorded();
    // The new record is read back through the same loader as a confirmation bound at asking time,
    // so accept gets the same kind of value on both paths. An empty result here means the record
    // did not become a pending confirmation.
    auto pending = case_detail::load_pending_overview_confirmation(pool, space, input.pending_request_id, input.request_id);
    if (!pending) return std::nullopt;
    if (!*pending) return not_recorded();
    return accept(**pending);
}

// The first column of the first row of a statement over the request id and
// the data space, or none.
std::expected<std::optional<std::optional<std::string>>, db::DbError> request_text(db::Connection& c,
                                                                                     std::string_view sql,
                                                                                     std::string_view request_id,
                                                                                     std::string_view space) {
    // Callers must tell three levels apart: an error is a failed database call, an empty outer
    // optional is no matching row, and an empty inner optional is a row whose column is NULL. The
    // statement must use ?1 for the request id and ?2 for the data space.
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, request_id); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, space); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return std::optional(st->column_optional_text(0));
}

// The Host note line a round card's answer is sent as, when the decision
// it picks needs one for the case's current round.
std::optional<std::string> diligence_round_note(const db::V5Database& database, std::string_view space,
                                                const PendingUserInputAnswerInput& input) {
    // Every failure in this function returns none, and the caller then sends the lawyer's own
    // words. A note that cannot be worked out therefore never blocks the answer.
    auto conn = database.acquire();
    if (!conn) {
        base::append_diagnostic_log_line("[diligence-round] load pending questions failed: " + conn.error().text());
        return std::nullopt;
    }
    auto& c = conn->get();
    // 'answered' is accepted beside 'pending' so that a repeated request, whose question has been
    // answered in the meantime, can still have its note worked out before the repeat is looked up.
    auto asked = request_text(c,
                              "SELECT questions_json FROM workbench_user_input_requests WHERE request_id = ?1 "
                              "AND data_space_id = ?2 AND state IN ('pending', 'answered')",
                              input.pending_request_id, space);
    if (!asked) {
        base::append_diagnostic_log_line("[diligence-round] load pending questions failed: " + asked.error().text());
        return std::nullopt;
    }
    if (!*asked || !**asked) return std::nullopt;
    const std::string questions_json = ***asked;
    auto questions = core::parse_json(questions_json);
    if (!questions || !questions->is_array()) return std::nullopt;
    // Cards without a trusted round question leave here, before the case and its round are looked
    // up.
    if (std::none_of(questions->begin(), questions->end(), diligence::is_trusted_round_resolution_question)) return std::nullopt;
    const auto decision = diligence::parse_round_resolution_choice(*questions, input.content);

    auto case_row = request_text(c,
                                 "SELECT w.case_id FROM workbench_user_input_requests r JOIN workbench_workspaces w "
                                 "ON w.id = r.workspace_id AND w.data_space_id = r.data_space_id WHERE r.request_id = ?1 "
                                 "AND r.data_space_id = ?2",
                                 input.pending_request_id, space);
    if (!case_row) {
        base::append_diagnostic_log_line("[diligence-round] load pending case failed: " + case_row.error().text());
        return std::nullopt;
    }
    if (!*case_row || !**case_row) return std::nullopt;
    const std::string case_id = ***case_row;
    auto round = diligence::select_diligence_round(c, space, case_id, std::nullopt);
    if (!round) {
        base::append_diagnostic_log_line("[diligence-round] load checklist for answer note failed: " +
                                         round.error().text());
        return std::nullopt;
    }
    if (!*round) return std::nullopt;
    // No note means the round's state allows the decision and the answer goes out as written.
    // Closing a round in state "received" gives none, while closing one in another state gives a
    // note.
    auto note = diligence_round_action_note((*round)->state, (*round)->kind, decision);
    if (!note) return std::nullopt;
    std::string line = diligence_round_note_line(decision, *note);
    // The caller measured input.content, not this line, which may be longer because it adds the
    // label and the note. It is therefore held to the same limits here, and past them the plain
    // answer is sent.
    if (const auto chars = core::count_scalars(line); chars > kMaxContentChars || line.size() > kMaxContentBytes) {
        base::append_diagnostic_log_line(fmt::format(
            "[diligence-round] host note exceeds message limit ({} chars); sending the lawyer's answer unchanged", chars));
        return std::nullopt;
    }
    return line;
}

}  // namespace

// Identifies an answer so that a repeated request id can be matched to its first use. The content
// goes in as the hash of its trimmed text, so outer whitespace makes no difference. It is the
// lawyer's content that is hashed and not the Host note, so the value stays the same when the
// round changes between two tries. Changing the layout of the text changes the hash and breaks the
// match with stored operations.
std::string answer_payload_sha256(const PendingUserInputAnswerInput& input) {
    // Keys in byte order, no spaces.
    const std::string text = fmt::format(R"({{"contentSha256":"{}","expectedPendingRevision":{},"pendingRequestId":{},"requestId":{}}})",
                                         trimmed_text_sha256(input.content), input.expected_pending_revision,
                                         core::to_json_text(Json(input.pending_request_id)),
                                         core::to_json_text(Json(input.request_id)));
    return core::sha256_hex(text);
}

// Works in three stages. First come the reads: a repeated request id is answered from the stored
// operation, otherwise the question must still be pending. Then the message is sent with the
// revisions found. Only after acceptance are the overview and diligence confirmations applied and
// the event emitted, and trouble in that last stage can change outcome.notice but not the accepted
// status.
std::expected<Outcome, std::string> answer_workbench_user_input(const PendingUserInputAnswerInput& input,
                                                                std::string_view space,
                                                                const db::V5Database& database,
                                                                live_session::WorkbenchEventSink* notifier,
                                                                const TurnDispatch& dispatch) {
    if (core::count_scalars(input.content) > kMaxContentChars || input.content.size() > kMaxContentBytes)
        return reject_with_code("workbench_message_input_too_long");
    // Pending revisions start above 0, so 0 or a negative number is refused before the database is
    // touched.
    if (!core::is_uuid(input.pending_request_id) || !core::is_uuid(input.request_id) ||
        input.expected_pending_revision <= 0 || input.content.empty())
        return reject_with_code("workbench_message_input_rejected");

    // On a diligence round card a decision the checklist page cannot carry
    // out goes to the agent with the Host's note in place of the answer.
    std::string text = input.content;
    // From here two texts are in play. `text` is what the session receives and what the lead check
    // hashes; input.content remains the lawyer's words and is used for the payload hash and for
    // the confirmations applied afterwards.
    if (auto line = diligence_round_note(database, space, input)) text = std::move(*line);

    const std::string payload = answer_payload_sha256(input);

    PendingRow pending;
    // The page label the asking run was opened with.
    struct {
        // Tells a run without a label row from one whose label has empty values, since the label
        // comes from a LEFT JOIN.
        bool present = false;
        std::string history_label;
        std::optional<std::string> page_context, editing_target_id;
    } label;
    bool confirms_lead = false;
    std::optional<std::string> editing_target;
    std::optional<AnswerTurnPage> page;
    {
        // One connection serves all the reads before the send, and the block returns it before
        // send_workbench_message is called with the database.
        auto conn = database.acquire();
        if (!conn) return internal();
        auto& c = conn->get();
        // A request id seen before answers what it answered then; the stored
        // content may be the note sent in place of the answer.
        {
            // This lookup has to come before the pending query. After a first successful try the
            // question is no longer pending, and the repeat would be rejected instead of getting
            // its stored outcome.
            auto st = c.prepare("SELECT payload_sha256, content_sha256, principal_id, state, outcome_code FROM "
                                "workbench_message_operations WHERE data_space_id = ?1 AND request_id = ?2");
            if (!st || !st->bind(1, space) || !st->bind(2, input.request_id)) return internal();
            auto row = st->step();
            if (!row) return internal();
            if (*row) {
                const std::string stored = st->column_text(1);
                // The payload must match and the stored content must be either text. If the plain
                // answer was sent first and the round has changed since so that a note now
                // applies, the comparison with input.content still recognises the repeat. An
                // operation with an empty principal_id is treated as a conflict.
                if (st->column_text(0) != payload || st->column_text(2).empty() ||
                    (stored != trimmed_text_sha256(text) && stored != trimmed_text_sha256(input.content)))
                    return reject_with_code("workbench_message_request_conflict");
                // Returns before the send, so a repeat neither sends the message again nor applies
                // confirmations or emits events.
                return stored_message_outcome(st->column_text(3), st->column_optional_text(4));
            }
        }
        // The request must be pending at exactly the revision the lawyer saw, in a workspace that
        // is not archived and a session that is active. julianday compares the deadline as a point
        // in time instead of as text; a deadline it cannot read gives NULL, and the row does not
        // match.
        auto st = c.prepare(
            "SELECT r.workspace_id, r.session_id, r.questions_json, w.revision, s.revision, "
            "l.session_id IS NOT NULL, l.history_label, l.page_context, l.editing_target_id "
            "FROM workbench_user_input_requests r "
            "JOIN workbench_workspaces w ON w.id = r.workspace_id AND w.data_space_id = r.data_space_id "
            "AND w.archived_at IS NULL "
            "JOIN agent_sessions s ON s.id = r.session_id AND s.data_space_id = r.data_space_id AND s.state = 'active' "
            "LEFT JOIN agent_run_page_labels l ON l.session_id = r.session_id AND l.run_epoch = r.run_epoch "
            "AND l.run_id = r.run_id "
            "WHERE r.request_id = ?1 AND r.data_space_id = ?2 AND r.state = 'pending' AND r.revision = ?3 "
            "AND julianday(r.deadline_at) > julianday(?4)");
        if (!st || !st->bind(1, input.pending_request_id) || !st->bind(2, space) ||
            !st->bind(3, input.expected_pending_revision) || !st->bind(4, core::now_rfc3339()))
            return internal();
        auto row = st->step();
        if (!row) return internal();
        if (!*row) {
            // No row can have several causes. Cancelled, superseded or past its deadline is
            // reported as closed. Anything else, such as a different revision, an answered request
            // or an unknown id, is reported as not pending.
            auto closed = c.prepare(
                "SELECT EXISTS (SELECT 1 FROM workbench_user_input_requests WHERE request_id = ?1 AND "
                "data_space_id = ?2 AND (state IN ('cancelled', 'superseded') OR (state IN ('pending', 'claimed') "
                "AND julianday(deadline_at) <= julianday(?3))))");
            if (!closed || !closed->bind(1, input.pending_request_id) || !closed->bind(2, space) ||
                !closed->bind(3, core::now_rfc3339()))
                return internal();
            auto r = closed->step();
            // SELECT EXISTS yields a row holding 0 or 1, so a missing row counts as an internal
            // failure and not as "no".
            if (!r || !*r) return internal();
            return reject_with_code(closed->column_int64(0) == 1 ? "workbench_user_input_closed"
                                                                  : "workbench_user_input_not_pending");
        }
        pending = {st->column_text(0), st->column_text(1), st->column_text(2), st->column_int64(3), st->column_int64(4)};
        if (st->column_int64(5) == 1)
            label = {true, st->column_text(6), st->column_optional_text(7), st->column_optional_text(8)};

        // An answer that picks the lead candidate the question proposed
        // continues the lead research.
        auto lead = c.prepare(
            "SELECT EXISTS (SELECT 1 FROM execution_lead_candidate_confirmations x JOIN workbench_user_input_requests r "
            "ON r.request_id = x.user_input_request_id AND r.data_space_id = x.data_space_id WHERE x.data_space_id = ?1 "
            "AND x.user_input_request_id = ?2 AND x.user_input_request_revision = ?3 AND x.state = 'pending' "
            "AND r.state = 'pending' AND r.revision = ?3 AND x.selected_answer_sha256 = ?4)");
        // Returned to the caller in place of the general internal message; the database detail
        // goes to the log alone.
        constexpr std::string_view kLeadCheckFailed = "读取执行线索候选确认失败";
        const auto lead_check_failed = [&](const db::DbError& e) {
            base::append_diagnostic_log_line("[execution-lead] confirmation step failed: " +
                                             std::string(kLeadCheckFailed) + " detail=" + e.text());
            return std::unexpected(std::string(kLeadCheckFailed));
        };
        if (!lead) return lead_check_failed(lead.error());
        // All four binds run while the list is built, and the loop then reports the first that
        // failed. Parameter 3 is used twice in the statement, for the revision of the confirmation
        // and that of the request. The hash is taken of the text to be sent, so when a note
        // replaces the answer it is the note that is compared.
        for (const auto& bound : {lead->bind(1, space), lead->bind(2, input.pending_request_id),
                                  lead->bind(3, input.expected_pending_revision),
                                  lead->bind(4, core::sha256_hex(text))})
            if (!bound) return lead_check_failed(bound.error());
        auto found = lead->step();
        if (!found) return lead_check_failed(found.error());
        if (!*found) return internal();
        confirms_lead = lead->column_int64(0) == 1;

        // The draft the run was editing goes with the answer while it is
        // still a draft of this workspace.
        page = answer_turn_page(confirms_lead, label.history_label,
                                label.present ? label.page_context : std::nullopt, label.editing_target_id);
        // A draft that is archived, belongs to another workspace or is listed in
        // material_workspace_documents is not an error. It is logged, and the answer goes out
        // without an editing target. A failed query, by contrast, rejects the answer.
        if (page && page->report_document_id) {
            auto draft = c.prepare(
                "SELECT EXISTS (SELECT 1 FROM workbench_documents d WHERE d.id = ?1 AND d.data_space_id = ?2 "
                "AND d.workspace_id = ?3 AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                "material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id))");
            auto fail = [](const db::DbError& e) {
                base::append_diagnostic_log_line("[workbench-answer] source_report_draft_selectable_failed error=" +
                                                 e.text());
            };
            // The comma expression logs first and then returns the internal error.
            if (!draft) return fail(draft.error()), internal();
            if (auto b = draft->bind(1, *page->report_document_id); !b) return fail(b.error()), internal();
            if (auto b = draft->bind(2, space); !b) return fail(b.error()), internal();
            if (auto b = draft->bind(3, pending.workspace_id); !b) return fail(b.error()), internal();
            auto selectable = draft->step();
            if (!selectable) return fail(selectable.error()), internal();
            if (*selectable && draft->column_int64(0) == 1)
                editing_target = page->report_document_id;
            else
                base::append_diagnostic_log_line("[workbench-answer] source_report_draft_unselectable");
        }
    }

    WorkbenchMessageInput message;
    message.workspace_id = pending.workspace_id;
    // Both expected revisions come from the read above and not from the input, so the send is told
    // which state of workspace and session this answer was prepared against.
    message.expected_workspace_revision = pending.workspace_revision;
    message.session_id = pending.session_id;
    message.expected_session_revision = pending.session_revision;
    message.request_id = input.request_id;
    message.content = text;
    message.editing_target_id = editing_target;
    message.ask_user_reply = true;
    if (page) message.page_context = page->page;
    if (confirms_lead) message.governed_action = WorkbenchGovernedAction::execution_lead_research_continue;
    // The middle member, the summary of the answered questions, starts empty and is set just below
    // for execution pages when no lead is being confirmed.
    AnswerContext context{input.pending_request_id, std::nullopt, input.expected_pending_revision};
    if (!confirms_lead && page && is_execution_page(page->page))
        context.answered_questions_summary = answered_questions_summary(pending.questions_json);
    auto sent = send_workbench_message(message, payload, context, database, space, dispatch);
    // A rejected or otherwise unaccepted send is passed back as it is. The steps below rely on the
    // request being in state 'answered' and must not run before acceptance.
    if (!sent || sent->status != Outcome::Status::Accepted) return sent;

    Outcome outcome = *sent;
    if (auto notice = apply_answered_overview_confirmation(database, space, input, notifier)) outcome.notice = *notice;
    // A diligence confirmation is carried out once the request is answered;
    // the lawyer learns when it could not be written.
    if (carries_trusted_diligence_marker(pending.questions_json)) {
        // Returns input.content unchanged when there is nothing to tell the lawyer. Different text
        // becomes the notice and replaces one left by the overview step.
        std::string applied = apply_diligence_confirmation_answer(input.content, database, space, notifier,
                                                                  input.pending_request_id, input.request_id,
                                                                  input.content);
        if (applied != input.content) outcome.notice = std::move(applied);
    }

    // The pages learn that the question was answered.
    if (notifier)
        if (auto conn = database.acquire()) {
            // Read again after the send because the event carries the revision of the answered
            // row, not the pending one from the input. If this read fails the event is skipped and
            // the accepted outcome is still returned.
            auto st = conn->get().prepare(
                "SELECT session_id, run_id, run_epoch, revision FROM workbench_user_input_requests WHERE request_id = ?1 "
                "AND data_space_id = ?2 AND state = 'answered'");
            if (st && st->bind(1, input.pending_request_id) && st->bind(2, space))
                if (auto row = st->step(); row && *row) {
                    const std::string run_id = st->column_text(1);
                    const std::int64_t epoch = st->column_int64(2);
                    (void)notifier->emit(workbench_events::workbench_event_json(workbench_events::UserInputAnsweredEvent{
                        // The fourth value joins run and epoch: run "r1" in epoch 2 gives "r1:2".
                        run_id, st->column_text(0), epoch, run_id + ":" + std::to_string(epoch),
                        input.pending_request_id, st->column_int64(3)}));
                }
        }
    return outcome;
}

}  // namespace qm::workbench_messages
