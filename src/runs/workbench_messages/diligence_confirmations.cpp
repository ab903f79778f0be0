// The answer to a checklist round's confirmation card: the lawyer's choice
// is carried out on the project's current round when the round allows it,
// recorded otherwise, and the round's cards say which.
#include "runs/workbench_messages/diligence_confirmations.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/agent_tools/card_receipts.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/json.h"
#include "foundation/db/host_scope.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "runs/workbench_messages/answer_rules.h"

namespace qm::workbench_messages {
namespace {

using core::Json;
using diligence::DiligenceChecklistError;
using diligence::DiligenceRoundAction;


// Three results have to be kept apart: an error when the database failed, an empty optional when
// no row fits, and the request otherwise. The empty one is ordinary, since answers outside
// diligence matters come this way too, and the caller then leaves the text alone.
std::expected<std::optional<AnsweredRequest>, db::DbError> load_answered_request(
    const db::V5Database& database, std::string_view space, std::string_view request_id,
    std::string_view answer_operation_request_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error());
    // The joins admit only an unarchived case workspace whose case is an unarchived diligence
    // matter in the same data space. The request must be answered, and by this very operation, so
    // a call that carries another operation's id finds nothing and cannot carry out the
    // confirmation.
    auto st = conn->get().prepare(
        "SELECT r.workspace_id, r.questions_json, w.case_id FROM workbench_user_input_requests r "
        "JOIN workbench_workspaces w ON w.id = r.workspace_id AND w.data_space_id = r.data_space_id "
        "AND w.scope_kind = 'case' AND w.case_id IS NOT NULL AND w.archived_at IS NULL "
        "JOIN case_files f ON f.id = w.case_id AND f.data_space_id = r.data_space_id "
        "AND f.matter_kind = 'diligence' AND f.scenario = 'diligence' AND f.archived_at IS NULL "
        "WHERE r.request_id = ?1 AND r.data_space_id = ?2 AND r.state = 'answered' "
        "AND r.answer_operation_request_id = ?3");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, request_id); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, space); !b) return std::unexpected(b.error());
    if (auto b = st->bind(3, answer_operation_request_id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return AnsweredRequest{std::string(request_id), st->column_text(0), st->column_text(1), st->column_text(2)};
}

// These keys are stored in the card next to the Chinese label. Skip leaves the switch and shares
// the final return, which also gives the function a value on every path.
std::string_view choice_key(DiligenceRoundAction a) {
    switch (a) {
        case DiligenceRoundAction::close_received: return "close";
        case DiligenceRoundAction::supplement: return "supplement";
        case DiligenceRoundAction::interview: return "interview";
        case DiligenceRoundAction::skip: break;
    }
    return "skip";
}

// "executed" is derived from the status and is true for "applied" alone. A choice that was
// "recorded" or "skipped" shows as not carried out, so a new status for a finished action would
// need a change here.
Json round_card(DiligenceRoundAction choice, std::string_view status, std::string_view next_step) {
    return Json{{"kind", "round_resolution"},
                {"status", status},
                {"choice", choice_key(choice)},
                {"choice_label", diligence::diligence_round_action_label(choice)},
                {"executed", status == "applied"},
                {"next_step", next_step}};
}

// Carries the choice out on the round: the card's status and next step.
std::pair<std::string, std::string> carry_out(const db::V5Database& database, std::string_view space,
                                              std::string_view principal, std::string_view case_id,
                                              const diligence::DiligenceRoundRecord& round,
                                              DiligenceRoundAction choice) {
    // The rule is asked before anything is written. For a round still in state "sent", for
    // example, a supplement comes back as "recorded" with the note as its next step, and the
    // lawyer's choice stays visible on the card.
    if (auto refusal = diligence_round_action_note(round.state, round.kind, choice))
        return {"recorded", *refusal};
    auto& pool = database.pool();
    // Shared ending for an action that was tried and failed. The full error goes to the log, the
    // card gets the short code, and the status is "recorded", so the card does not claim the
    // action was done.
    const auto failed = [](std::string_view what, std::string_view log, DiligenceChecklistError e) {
        base::append_diagnostic_log_line(fmt::format("[diligence-round] {} failed: {}", log,
                                                     diligence::diligence_checklist_error_text(e)));
        return std::pair<std::string, std::string>{
            "recorded",
            fmt::format("{}未成功（{}），请到清单页操作。", what, diligence::diligence_checklist_error_code(e))};
    };
    switch (choice) {
        case DiligenceRoundAction::close_received:
            // The id and revision are those of the round the note rule has just accepted, so the
            // call names the exact version the decision was tested against. The same holds for the
            // two other actions.
            if (auto r = diligence::transition_diligence_round(pool, space, principal, case_id, round.id,
                                                               round.revision,
                                                               diligence::DiligenceRoundTransition::closed);
                !r)
                return failed("关闭轮次", "close", r.error());
            return {"applied", "本轮已关闭。"};
        case DiligenceRoundAction::supplement: {
            diligence::CreateDiligenceSupplementRoundInput input;
            input.project_id = std::string(case_id);
            input.source_round_id = round.id;
            input.expected_source_revision = round.revision;
            // The input is moved into the call, so it must not be read afterwards; the failure
            // path uses the error alone.
            if (auto r = diligence::create_diligence_supplement_round(pool, space, principal, std::move(input)); !r)
                return failed("创建补充轮", "supplement", r.error());
            return {"applied", "已创建补充清单轮次。"};
        }
        // Reached for a supplement round only, since the note rule turns an interview on an
        // initial round into "recorded" above.
        case DiligenceRoundAction::interview:
            if (auto r = diligence::generate_interview_outline(pool, space, principal, std::string(case_id),
                                                                round.id, round.revision);
                !r)
                return failed("生成访谈提纲", "interview", r.error());
            return {"applied", "已生成访谈提纲草稿。"};
        case DiligenceRoundAction::skip: break;
    }
    return {"skipped", "律师跳过了缺料确认，清单页未改。"};
}

// Tells the pages which part of the case to load again. It is best effort: without a sink nothing
// is sent, and a failed emit is ignored because the data has already been written.
void announce(live_session::WorkbenchEventSink* events, std::string_view case_id, std::string_view scope) {
    if (!events) return;
    (void)events->emit(Json{{"kind", "case-data-changed"}, {"caseFileId", case_id}, {"workspaceId", nullptr},
                            {"scope", scope}});
}

// The round-resolution kind: none when it is not a round confirmation or
// was carried through; else why it could not be written.
std::optional<std::string> apply_round_resolution(const db::V5Database& database, std::string_view space,
                                  live_session::WorkbenchEventSink* events, const AnsweredRequest* request,
                                  std::string_view answer_text) {
    // An empty result means there is nothing to report, which covers both "not this kind of card"
    // and "done". A returned text is the reason that the caller puts into the sentence it
    // forwards.
    const std::string& case_id = request->case_id;
    auto questions = core::parse_json(request->questions_json);
    if (!questions || !questions->is_array()) return std::string("缺料确认问题格式损坏");
    // Lets every other card pass untouched. It has to come before the answer is read, because the
    // parser below gives skip for anything it does not recognise, and skip rewrites the pending
    // card.
    if (std::none_of(questions->begin(), questions->end(), diligence::is_trusted_round_resolution_question))
        return std::nullopt;
    // Free text and unknown options also arrive as skip, so an unclear answer leaves the round as
    // it is.
    const auto choice = diligence::parse_round_resolution_choice(*questions, answer_text);

    // Handled before the principal and the checklist are loaded, since skipping needs neither and
    // so still works when they cannot be read.
    if (choice == DiligenceRoundAction::skip) {
        const Json card = round_card(choice, "skipped", "律师跳过了缺料确认，清单页未改。");
        // The call returns a text when it fails. The failure is logged and no more, and the pages
        // are still told to load the checklist again.
        if (auto e = agent_tools::update_pending_round_resolution_receipt(database, space, case_id, card))
            base::append_diagnostic_log_line("[diligence-round] rewrite skipped card failed: " + *e);
        announce(events, case_id, "diligence_checklist");
        return std::nullopt;
    }

    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) {
        base::append_diagnostic_log_line("[diligence-round] load principal failed: " + principal.error());
        return principal.error();
    }
    // No round is named, so the view picks the round as it stands now and not one remembered with
    // the question. Its state, kind and revision decide below what is possible.
    auto view = diligence::load_diligence_checklist_view(database.pool(), space, case_id, std::nullopt);
    if (!view) {
        base::append_diagnostic_log_line(fmt::format("[diligence-round] load checklist failed: {}",
                                                     diligence::diligence_checklist_error_text(view.error())));
        // The reason holds the short code, because it ends up in a sentence for the conversation;
        // the full text is in the log line above.
        return fmt::format("diligence_checklist_{}", diligence::diligence_checklist_error_code(view.error()));
    }
    // An action that was refused or failed is not an error of this function. It comes back as
    // "recorded" with its next step, the cards show it, and the forwarded text is left unchanged.
    const auto [status, next_step] = carry_out(database, space, *principal, case_id, view->round, choice);
    const Json card = round_card(choice, status, next_step);
    // Leaves a receipt of its own for the answered request: request "r7" is stored under
    // "answered-r7". The call after it puts the same card on the original pending one, so both
    // show the same result. Failures of either are logged only, since the round may already have
    // changed.
    if (auto e = agent_tools::persist_card_receipt(database, space, case_id, fmt::format("answered-{}", request->request_id),
                                                   "round_resolution", card))
        base::append_diagnostic_log_line("[diligence-round] persist card receipt failed: " + *e);
    if (auto e = agent_tools::update_pending_round_resolution_receipt(database, space, case_id, card))
        base::append_diagnostic_log_line("[diligence-round] rewrite original card failed: " + *e);
    announce(events, case_id, "diligence_checklist");
    return std::nullopt;
}

// The case-opening kind: none when it is not a profile confirmation or was
// carried through (nothing to write included); else why it failed.
std::optional<std::string> apply_profile_confirmation(const db::V5Database& database, std::string_view space,
                                  live_session::WorkbenchEventSink* events, const AnsweredRequest* request,
                                  std::string_view answer_text) {
    const std::string& case_id = request->case_id;
    auto questions = core::parse_json(request->questions_json);
    if (!questions || !questions->is_array()) return std::string("开案确认问题格式损坏");
    // Answers to other kinds of card end here without a report, as in the other two appliers.
    if (!diligence::has_trusted_profile_confirmation(*questions)) return std::nullopt;
    auto values = diligence::parse_profile_confirmation_answer(*questions, answer_text);
    // No value could be taken from the answer, so there is nothing to write. The case keeps its
    // profile and no page is told of a change.
    if (values.empty()) return std::nullopt;

    // The case as it stood when the lawyer answered: a change since then
    // makes the write stale instead of overwriting it.
    std::int64_t revision = 0;
    {
        // The connection lives in this block and is given back at its end, before the principal
        // lookup and the update go to the pool again. Widening the scope would hold one connection
        // while asking for another.
        auto conn = database.acquire();
        if (!conn) return conn.error().text();
        auto st = (*conn)->query(
            "SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ?1 AND case_file_id = ?2",
            space, case_id);
        if (!st) return st.error().text();
        auto row = st->step();
        if (!row) return row.error().text();
        // A case without a revision row keeps 0, and the update below is then made against
        // revision 0.
        if (*row) revision = st->column_int64(0);
    }
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) {
        base::append_diagnostic_log_line("[diligence-profile] load principal failed: " + principal.error());
        return principal.error();
    }
    // A local copy of the handle that is not const, because the one passed in is.
    db::V5Database writer = database;
    // Filled by position, so the values must stay in the order of the struct's members: case,
    // revision, target, deal type, base date, focus.
    diligence_projects::UpdateDiligenceProfileInput input{case_id,           revision,         values.target_name,
                                                          values.deal_type, values.base_date, values.review_focus};
    if (auto written = diligence_projects::update_diligence_profile(writer, space, *principal, input); !written) {
        base::append_diagnostic_log_line(fmt::format("[diligence-profile] confirm write failed: {}",
                                                     diligence_projects::diligence_error_text(written.error())));
        return fmt::format("diligence_profile_{}", diligence_projects::diligence_error_code(written.error()));
    }
    announce(events, case_id, "diligence_profile");
    return std::nullopt;
}

// The playbook kind: none when it is not a playbook confirmation or was
// carried through; else why the rule could not be written.
std::optional<std::string> apply_playbook_rule(const db::V5Database& database, std::string_view space,
                                  live_session::WorkbenchEventSink* events, const AnsweredRequest* request,
                                  std::string_view answer_text) {
    // The same shape as the other appliers: test the kind, read the decision, write, announce. The
    // difference is that the rule itself comes from the stored questions and the answer supplies
    // only a yes or no.
    auto questions = core::parse_json(request->questions_json);
    if (!questions || !questions->is_array()) return std::string("团队做法确认问题格式损坏");
    if (std::none_of(questions->begin(), questions->end(), diligence::is_playbook_confirmation_question))
        return std::nullopt;
    // A card from which no rule can be read has nothing to record, so it ends without a report.
    auto rule = diligence::playbook_rule_from_questions(*questions);
    if (!rule) return std::nullopt;
    // Trimmed before both the hash and the comparisons below, so a trailing line break does not
    // change either result.
    const std::string_view answer = core::trim_unicode_whitespace(answer_text);
    // The first attempt compares by hash of the answer. The text comparison that follows runs only
    // when that finds no match, so a decision already made by hash is not overruled.
    auto decision = diligence::match_playbook_confirmation(*questions, core::sha256_hex(answer), *rule);
    if (decision == diligence::PlaybookConfirmation::no_match) {
        // Accepts the option alone or at the end of a line like "要记吗？ → 记下". The arrow is
        // required: "不要记下" ends in the same characters but does not count as consent. In an answer
        // of several lines, only the last can match.
        const auto says = [&](std::string_view option) {
            return answer == option || answer.ends_with(" → " + std::string(option));
        };
        if (says("不记"))
            decision = diligence::PlaybookConfirmation::declined;
        else if (says("记下"))
            decision = diligence::PlaybookConfirmation::confirmed;
    }
    // Declined and still unmatched end the same way: no rule is written without a clear yes, and
    // neither is reported as a failure.
    if (decision != diligence::PlaybookConfirmation::confirmed) return std::nullopt;
    // The rule is checked again just before writing. A returned value is the refusal, and its text
    // becomes the reason given to the conversation.
    if (auto refused = diligence::check_playbook_rule(*rule, std::nullopt)) {
        base::append_diagnostic_log_line("[diligence-playbook] confirm rejected: " + refused->text());
        return refused->text();
    }
    // The entry is stored by workspace and not by case, which is why the request carries both; the
    // announcement below still names the case.
    auto written = diligence_projects::append_playbook_entry(database, space, request->workspace_id, *rule,
                                                             std::nullopt);
    if (!written) {
        base::append_diagnostic_log_line("[diligence-playbook] confirm write failed: " + written.error());
        return written.error();
    }
    announce(events, request->case_id, "artifacts");
    return std::nullopt;
}

}  // namespace

// Runs the three kinds one after another on the same request. Each tests for its own card, so
// normally one acts and the others return nothing. A failure does not stop the next kind, but each
// failure replaces the forwarded text: if both the playbook and the round fail, the round's
// sentence is the one returned. Without a failure the text comes back as it was given.
std::string apply_diligence_confirmation(std::string forwarded, const db::V5Database& database,
                                         std::string_view data_space_id, live_session::WorkbenchEventSink* events,
                                         const AnsweredRequest& request, std::string_view answer_text) {
    if (auto reason = apply_profile_confirmation(database, data_space_id, events, &request, answer_text)) {
        base::append_diagnostic_log_line("[diligence-profile] apply confirmation failed: " + *reason);
        // The answer text is replaced by a sentence that says the write did not happen and where
        // to do it by hand, so the agent does not go on as if it had. URLs and paths are taken out
        // of the reason first.
        forwarded = fmt::format("开案确认未能写入，原因：{}；请到概览页手动填写", base::redact_urls_and_paths(*reason));
    }
    if (auto reason = apply_playbook_rule(database, data_space_id, events, &request, answer_text)) {
        base::append_diagnostic_log_line("[diligence-playbook] apply confirmation failed: " + *reason);
        forwarded = fmt::format("团队做法未能写入，原因：{}；请到成果页核对后重试", base::redact_urls_and_paths(*reason));
    }
    if (auto reason = apply_round_resolution(database, data_space_id, events, &request, answer_text)) {
        base::append_diagnostic_log_line("[diligence-round] apply confirmation failed: " + *reason);
        forwarded = fmt::format("缺料确认未能写入，原因：{}；请到清单页手动处理", base::redact_urls_and_paths(*reason));
    }
    return forwarded;
}

// Entry for callers that hold only the ids. It finds the answered request and passes it on to
// apply_diligence_confirmation.
std::string apply_diligence_confirmation_answer(std::string forwarded, const db::V5Database& database,
                                                std::string_view data_space_id,
                                                live_session::WorkbenchEventSink* events,
                                                std::string_view request_id,
                                                std::string_view answer_operation_request_id,
                                                std::string_view answer_text) {
    // The query asks for state "answered" and this operation's id, so the answer must be stored
    // before this call; earlier, no row would be found and the confirmation would be passed over
    // without a message.
    auto request = load_answered_request(database, data_space_id, request_id, answer_operation_request_id);
    if (!request) {
        // The request could not be read: each kind reports it, the last sentence stands.
        const std::string reason = request.error().text();
        // With the request unread its kind is unknown, so the reason is logged under all three
        // tags and a search for any one of them finds it.
        for (const char* kind : {"[diligence-profile]", "[diligence-playbook]", "[diligence-round]"})
            base::append_diagnostic_log_line(std::string(kind) + " apply confirmation failed: " + reason);
        return fmt::format("缺料确认未能写入，原因：{}；请到清单页手动处理", base::redact_urls_and_paths(reason));
    }
    // Not an answer to a diligence matter, or not one given by this operation: the text goes on
    // unchanged.
    if (!*request) return forwarded;
    return apply_diligence_confirmation(std::move(forwarded), database, data_space_id, events, **request, answer_text);
}

}  // namespace qm::workbench_messages
