/*
 * Stores questions as database rows that begin as pending and leave that state when answered or
 * superseded, and offers listing and answering as two commands. Recording retires the session's
 * earlier pending row for the same tool and inserts the new one in a single transaction. Answering
 * claims the row with a conditional update, commits, and only then carries out the confirmation,
 * so the effects of an answer lie outside the claiming transaction. The answering command finally
 * submits the resulting text as a turn to the session named in the claimed row.
 */
#include "desks/diligence_agent/questions.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "casework/independent_pi/commands.h"
#include "casework/independent_pi/turn.h"
#include "runs/live_session/events.h"
#include "runs/workbench_messages/diligence_confirmations.h"

namespace qm::diligence_agent {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

// Given when the claiming update matches no row, so an unknown id, or an id that belongs to
// another case or data space, gets this text as well.
constexpr std::string_view kGone = "这个确认已回答或已失效，请刷新后再看。";

bool is_proposal_tool(std::string_view tool) {
    return tool == "propose_diligence_profile" || tool == "propose_diligence_round_resolution" ||
           tool == "append_diligence_playbook_rule";
}

}  // namespace

std::expected<std::optional<std::string>, std::string> record_session_question(
    const db::V5Database& database, std::string_view space, std::string_view case_id, std::string_view session_id,
    std::string_view tool_call_id, std::string_view tool, std::string_view receipt) {
    // The tool name is checked before the receipt is parsed, so another tool's receipt is ignored
    // even if it says `pending_confirmation` and carries questions.
    if (!is_proposal_tool(tool)) return std::nullopt;
    auto parsed = core::parse_json(receipt);
    // The object check must come before value(), which throws on other JSON types. A missing
    // status reads as an empty string and so fails the comparison.
    if (!parsed || !parsed->is_object() || parsed->value("status", "") != "pending_confirmation") return std::nullopt;
    auto questions = parsed->find("questions");
    // One to eight questions are accepted. A list of nine gives nullopt, which is not an error,
    // and leaves an earlier pending row as it was because no transaction has begun yet.
    if (questions == parsed->end() || !questions->is_array() || questions->empty() || questions->size() > 8)
        return std::nullopt;
    const std::string request_id = "diligence-question-" + core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    // Retiring the old row and adding the new one share one commit. With two commits, a failed
    // insert could leave the session with its old question gone and nothing in its place.
    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) return std::unexpected(txn.error().text());
    auto& c = txn->conn();
    // The session is part of the match, so the same tool asking in another session keeps its own
    // pending row. The state condition keeps rows already answered from being rewritten, and
    // matching no row at all is fine.
    if (auto done = c.execute("UPDATE diligence_agent_questions SET state = 'superseded' WHERE data_space_id = ?1 AND "
                              "case_id = ?2 AND session_id = ?3 AND tool_name = ?4 AND state = 'pending'",
                              space, case_id, session_id, tool);
        !done)
        return std::unexpected(done.error().text());
    // Only the `questions` array is stored, not the whole receipt. It later serves both the
    // listing and the carrying out of the answer.
    if (auto done = c.execute("INSERT INTO diligence_agent_questions (request_id, data_space_id, case_id, session_id, "
                              "tool_call_id, tool_name, questions_json, state, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                              "?6, ?7, 'pending', ?8)",
                              request_id, space, case_id, session_id, tool_call_id, tool, questions->dump(), now);
        !done)
        return std::unexpected(done.error().text());
    if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
    return request_id;
}

std::expected<std::vector<SessionQuestion>, std::string> list_session_questions(const db::V5Database& database,
                                                                                std::string_view space,
                                                                                std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // request_id settles the order of rows with equal timestamps, so repeated listings do not
    // shuffle them.
    auto st = (*conn)->query(
        "SELECT request_id, session_id, tool_name, created_at, questions_json FROM diligence_agent_questions WHERE "
        "data_space_id = ?1 AND case_id = ?2 AND state = 'pending' ORDER BY created_at, request_id",
        space, case_id);
    if (!st) return std::unexpected(st.error().text());
    std::vector<SessionQuestion> out;
    // step() gives an error, true for a row or false at the end. An error partway discards the
    // rows gathered so far instead of returning a partial list.
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        // Stored text that does not parse becomes an empty array, so one such row does not make
        // the whole listing fail.
        auto questions = core::parse_json(st->column_text(4));
        out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                       questions ? std::move(*questions) : Json::array()});
    }
    return out;
}

std::expected<AnsweredSessionQuestion, std::string> answer_session_question(
    const db::V5Database& database, std::string_view space, std::string_view case_id, std::string_view request_id,
    std::string_view answer_text, live_session::WorkbenchEventSink* events) {
    // The trimmed text is what gets stored, hashed and forwarded. An answer of whitespace alone
    // ends here, before anything is read from the database.
    const std::string answer(core::trim_unicode_whitespace(answer_text));
    if (answer.empty()) return std::unexpected(std::string("请先选择或填写回答。"));
    db::V5Database reader = database;
    auto project = diligence_projects::load_diligence_project(reader, space, case_id);
    if (!project) {
        if (project.error() == diligence_projects::DiligenceError::not_found)
            return std::unexpected(std::string("尽调项目不存在"));
        return std::unexpected("读取尽调项目失败:" + std::string(diligence_projects::diligence_error_text(project.error())));
    }
    // This has to precede the claim: a refused answer leaves the row pending, so it can still be
    // answered once the project is no longer archived.
    if (project->archived_at) return std::unexpected(std::string("这个尽调项目已归档，不能继续操作。"));

    // `questions_json` is filled in below from the row that the claim returns.
    workbench_messages::AnsweredRequest request{std::string(request_id), project->workspace_id, "", std::string(case_id)};
    std::string session_id;
    {
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return std::unexpected("保存回答失败:" + txn.error().text());
        {
        // The condition on `pending` makes this update the claim: of two answers to one id, the
        // first changes the row and the second gets nothing back from RETURNING. The inner block
        // ends the statement before the commit, since SQLite refuses to commit while a writing
        // statement is still in progress.
        auto st = txn->conn().query(
            "UPDATE diligence_agent_questions SET state = 'answered', answer_text = ?1, answer_sha256 = ?2, "
            "answered_at = ?3 WHERE request_id = ?4 AND data_space_id = ?5 AND case_id = ?6 AND state = 'pending' "
            "RETURNING session_id, questions_json",
            answer, core::sha256_hex(answer), core::now_rfc3339(), request_id, space, case_id);
        if (!st) return std::unexpected("保存回答失败:" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("保存回答失败:" + row.error().text());
        if (!*row) return std::unexpected(std::string(kGone));
        session_id = st->column_text(0);
        request.questions_json = st->column_text(1);
        }
        if (auto done = txn->commit(); !done) return std::unexpected("保存回答失败:" + done.error().text());
    }
    // The claim is already committed, so a confirmation that fails does not put the question back
    // to pending. The failure travels in the returned text, and this function still reports
    // success.
    std::string forwarded =
        workbench_messages::apply_diligence_confirmation(answer, database, space, events, request, answer);
    return AnsweredSessionQuestion{std::move(session_id), std::move(forwarded)};
}

void register_session_question_commands(commands::CommandTable& table) {
    table.add_async("list_diligence_agent_questions_v5", [](CommandCall& call) -> CommandAnswer {
        const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        auto listed = list_session_questions(*database, *space, project_id);
        if (!listed) {
            base::append_diagnostic_log_line("[diligence-question] list failed: " + listed.error());
            return CommandAnswer::failure("读取待确认问题失败:" + listed.error());
        }
        Json out = Json::array();
        for (auto& q : *listed)
            out.push_back(Json{{"requestId", q.request_id}, {"sessionId", q.session_id}, {"tool", q.tool_name},
                               {"createdAt", q.created_at}, {"questions", std::move(q.questions)}});
        return CommandAnswer(std::move(out));
    });
    table.add_async("answer_diligence_agent_question_v5", [](CommandCall& call) -> CommandAnswer {
        const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
        const auto request_id = QM_TRY(call.arg<std::string>("requestId"));
        const auto answer = QM_TRY(call.arg<std::string>("answer"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // Held in a local so that the raw pointer passed on the next line stays valid during the
        // call.
        auto sink = live_session::event_hub_sink(call.managed_state().get<commands::EventHub>());
        auto answered = answer_session_question(*database, *space, project_id, request_id, answer, sink.get());
        if (!answered) return CommandAnswer::failure(answered.error());
        // The session hears the answer (or why it could not be carried out)
        // as its next message.
        independent_pi::IndependentTurnRequest turn;
        turn.session_id = answered->session_id;
        turn.message = answered->forwarded;
        Json out = Json{{"forwarded", answered->forwarded}, {"sessionId", answered->session_id}};
        auto submitted = independent_pi::submit_independent_turn(independent_pi::turn_services(call), turn);
        // By now the answer is stored and acted on, so a turn that cannot be submitted is reported
        // in `turnError` within a successful result. Failing the command would invite a retry,
        // which could only find the question already answered.
        if (submitted) {
            out["turnRequestId"] = *submitted;
        } else {
            base::append_diagnostic_log_line("[diligence-question] forward answer failed: " + submitted.error());
            out["turnError"] = submitted.error();
        }
        return CommandAnswer(std::move(out));
    });
}

}  // namespace qm::diligence_agent
