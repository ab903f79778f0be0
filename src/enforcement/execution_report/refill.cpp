/*
 * Fills in the execution board of a saved report whose board is still pending, by running one
 * agent turn in the lawyer's own conversation. The refill asks for the pending notice, finds the
 * conversation, checks that its last run is over, builds the request and passes it to a run
 * callback that has to wait for the end. It then reads the board again from the database, because
 * the end of a run does not prove that a board was written. The command supplies the callback from
 * managed state and answers with the projection as JSON.
 */
#include "enforcement/execution_report/refill.h"

#include "foundation/core/ids.h"
#include "foundation/db/host_scope.h"
#include "models/promptvault/scenario_contract.h"
#include "workspace/workbench/workspaces.h"

namespace qm::execution_report {

using execution_ledgers::execution_board_pending_notice;
using execution_ledgers::execution_board_projection_json;
using execution_ledgers::execution_report_expects_board_projection;
using execution_ledgers::latest_execution_report_version;
using execution_ledgers::load_execution_board_projection;

namespace {

using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view text) { return Refusal(std::string(text)); }

// The lawyer's live execution conversation of the case with its session.
struct ExecutionConversation {
    std::string workspace_id, scope_kind, workspace_purpose, conversation_id, session_id;
    std::int64_t workspace_revision = 0, session_revision = 0;
    std::optional<std::string> matter_kind, scenario;
};

// The most recently active user conversation of the case's user workspace
// that is not a hearing assistant's, with its newest active session.
std::expected<std::optional<ExecutionConversation>, std::string> find_execution_conversation(
    const db::V5Database& database, std::string_view space, std::string_view case_id) {
    // One message stands for every database failure in this function; the underlying error is not
    // passed on.
    constexpr std::string_view kFailed = "读取执行会话失败";
    auto conn = database.acquire();
    if (!conn) return refuse(kFailed);
    // The inner joins drop a conversation without an active session, so the choice falls to the
    // next one: if A was updated last but has no active session and B has one, B is taken. Within
    // a conversation the highest attach_order wins. Creation time and id settle ties between
    // conversations updated at the same moment.
    auto st = conn->get().query(
        "SELECT w.id, w.revision, w.scope_kind, w.workspace_purpose, c.matter_kind, c.scenario, cv.id, s.id, "
        "s.revision FROM workbench_workspaces w "
        "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL "
        "JOIN workbench_conversations cv ON cv.workspace_id = w.id AND cv.data_space_id = w.data_space_id "
        "AND cv.archived_at IS NULL AND cv.purpose = 'user' "
        "AND NOT EXISTS (SELECT 1 FROM hearing_sessions h WHERE h.data_space_id = w.data_space_id "
        "AND h.assistant_conversation_id = cv.id) "
        "JOIN workbench_conversation_sessions b ON b.conversation_id = cv.id "
        "JOIN agent_sessions s ON s.id = b.session_id AND s.data_space_id = w.data_space_id AND s.state = 'active' "
        "WHERE w.data_space_id = ?1 AND w.case_id = ?2 AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
        "ORDER BY cv.updated_at DESC, cv.created_at DESC, cv.id DESC, b.attach_order DESC LIMIT 1",
        space, case_id);
    if (!st) return refuse(kFailed);
    auto row = st->step();
    if (!row) return refuse(kFailed);
    // No match is not a failure: the empty optional lets the caller give its own reason.
    if (!*row) return std::optional<ExecutionConversation>{};
    ExecutionConversation out;
    out.workspace_id = st->column_text(0);
    out.workspace_revision = st->column_int64(1);
    out.scope_kind = st->column_text(2);
    out.workspace_purpose = st->column_text(3);
    out.matter_kind = st->column_optional_text(4);
    out.scenario = st->column_optional_text(5);
    out.conversation_id = st->column_text(6);
    out.session_id = st->column_text(7);
    out.session_revision = st->column_int64(8);
    return std::optional<ExecutionConversation>{std::move(out)};
}

// The state of the run of the session's highest epoch; none when the
// session has not run or that run's state is unknown.
std::expected<std::optional<std::string>, std::string> latest_run_state(const db::V5Database& database,
                                                                        std::string_view space,
                                                                        std::string_view session_id) {
    constexpr std::string_view kFailed = "读取执行会话状态失败";
    auto conn = database.acquire();
    if (!conn) return refuse(kFailed);
    // The left join keeps the highest epoch even when its run row is missing. With epochs 2 and 3
    // and no run for 3, the state is null; an inner join would report the run of epoch 2 as the
    // latest.
    auto st = conn->get().query(
        "SELECT r.state FROM agent_run_epochs e LEFT JOIN agent_runs r ON r.id = e.run_id "
        "AND r.session_id = e.session_id AND r.data_space_id = ?1 "
        "WHERE e.session_id = ?2 ORDER BY e.run_epoch DESC LIMIT 1",
        space, session_id);
    if (!st) return refuse(kFailed);
    auto row = st->step();
    if (!row) return refuse(kFailed);
    if (!*row) return std::optional<std::string>{};
    return st->column_optional_text(0);
}

// Any other state, including one unknown here, counts as still running and so blocks a refill.
bool run_is_over(std::string_view state) { return state == "failed" || state == "completed" || state == "cancelled"; }

}  // namespace

std::expected<ExecutionBoardProjection, std::string> refill_execution_board_projection(
    const db::V5Database& database, const BoardRefillRun& run, std::string_view case_file_id) {
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return Refusal(space.error());

    auto pending = execution_board_pending_notice(database, *space, case_file_id);
    if (!pending) return Refusal(pending.error());
    // Without a notice there are three cases: no saved report, a report that expects a board and
    // already has it, and a report that expects none. Each gets its own text.
    if (!*pending) {
        // Say why there is nothing to refill; nothing is started.
        auto latest = latest_execution_report_version(database, *space, case_file_id);
        if (!latest) return Refusal(latest.error());
        if (!*latest) return refuse("没有已保存的执行工作报告，不能补填执行看板");
        auto expects = execution_report_expects_board_projection(database, *space, **latest);
        if (!expects) return Refusal(expects.error());
        if (*expects) return refuse("当前报告的执行看板已经投影，无需再补填");
        return refuse("当前执行工作报告不是新流程生成的，不能补填执行看板");
    }
    // The report version is fixed here, before the run, and travels with the turn as its source.
    const ExecutionReportVersion source = (*pending)->report;

    auto conversation = find_execution_conversation(database, *space, case_file_id);
    if (!conversation) return Refusal(conversation.error());
    if (!*conversation) return refuse("没有可用的执行会话，请先打开执行助手再补填");
    const ExecutionConversation& c = **conversation;

    auto state = latest_run_state(database, *space, c.session_id);
    if (!state) return Refusal(state.error());
    // A session without a known state passes, so one that has never run can be used.
    if (*state && !run_is_over(**state)) return refuse("执行助手正在处理，请稍后再补填执行看板");

    auto scenario = promptvault::resolve_workbench_scenario(c.matter_kind, c.scenario);
    if (!scenario) return refuse("执行案件场景无效，不能补填执行看板");
    // The answer becomes attachments_only in the request, so a failed lookup is refused and not
    // replaced by a default.
    auto general_chat = workbench::is_general_chat_workspace(database.pool(), *space, c.workspace_id);
    if (!general_chat) return refuse("读取执行工作区附件作用域失败");

    BoardRefillTurn turn;
    auto& r = turn.request;
    r.data_space_id = *space;
    // A new id for each call makes a repeated refill a request of its own.
    r.request_id = core::new_uuid_v4();
    r.workspace_id = c.workspace_id;
    r.scope_kind = c.scope_kind;
    r.workspace_purpose = c.workspace_purpose;
    r.conversation_id = c.conversation_id;
    r.session_id = c.session_id;
    // Both revisions were read in the same row as the ids above, so the request describes one
    // consistent reading of workspace and session.
    r.workspace_revision = c.workspace_revision;
    r.session_revision = c.session_revision;
    r.case_id = std::string(case_file_id);
    r.content = std::string(kBoardRefillTurnContent);
    r.page_context = workbench_messages::CaseDetailPageContext::execution_report;
    r.execution_report_kind = workbench_messages::ExecutionReportGenerationKind::execution_report;
    r.scenario = static_cast<int>(*scenario);
    r.attachments_only = *general_chat;
    turn.board_refill_source = source;

    // Tested last, so a missing callback is reported only when there is a board to refill and a
    // conversation to do it in; otherwise the more specific refusals above come first.
    if (!run) return refuse(kBoardRefillRunUnavailable);
    auto ended = run(turn);
    if (!ended) return Refusal(ended.error());
    // A run that was merely handed over may still be working, and the check below would then judge
    // the board too early.
    if (*ended == BoardRefillRunEnd::handed_over_without_waiting)
        return refuse("执行看板补填运行意外以非等待方式结束");

    // Only what the agent really submitted counts.
    auto after = execution_board_pending_notice(database, *space, case_file_id);
    if (!after) return Refusal(after.error());
    if (*after) return refuse("补填未能写入执行看板，请再试一次。");
    // The notice being gone is not enough: the projection is the result, so it has to load as
    // well.
    auto projection = load_execution_board_projection(database, *space, case_file_id);
    if (!projection) return refuse("补填后执行看板仍未投影，不能收口");
    return std::move(*projection);
}

// The callback shares ownership of the context, which therefore lives as long as the port does. A
// null context is accepted here and refused on each call.
BoardRefillRunPort board_refill_run_port(std::shared_ptr<const run_contract::AssemblyContext> context) {
    return {[context](const BoardRefillTurn& turn) -> std::expected<BoardRefillRunEnd, std::string> {
        if (!context) return std::unexpected(std::string(kBoardRefillRunUnavailable));
        run_contract::AssemblyOptions options;
        // Asks the assembly to return only after the run; the refill depends on this.
        options.wait_for_completion = true;
        options.board_refill_source = turn.board_refill_source;
        auto receipt = run_contract::assemble_workbench_run_contract(*context, turn.request, options);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        // A completion in the receipt means the run ended, not that it succeeded. Its outcome is
        // not examined here, since the refill looks at the board itself.
        return receipt->completion ? BoardRefillRunEnd::ended : BoardRefillRunEnd::handed_over_without_waiting;
    }};
}

void register_execution_board_refill_commands(commands::CommandTable& table) {
    table.add_async("refill_execution_board_projection_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto* port = call.managed_state().get<BoardRefillRunPort>();
        // Without a registered port an empty callback is passed, so the command still gives the
        // refill's own refusals and does not fail at the lookup.
        auto refilled = refill_execution_board_projection(*database, port ? port->run : BoardRefillRun{}, case_file_id);
        if (!refilled) return commands::CommandAnswer::failure(refilled.error());
        return commands::CommandAnswer(execution_board_projection_json(*refilled));
    });
}

}  // namespace qm::execution_report
