// 补填 over seeded rows: why there is nothing to refill, which conversation
// the turn runs in, when the assistant is busy, the turn it hands the run
// contract, and what counts afterwards.
#include "enforcement/execution_report/refill.h"

#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "enforcement/execution_report/execution_context.h"
#include "enforcement/execution_ledgers/execution_test_rows.h"

namespace qm::execution_report {
namespace {

using execution_ledgers::testing::ExecutionRows;

// A board that reads: its applicant is text. A later case stores a number there instead and is not
// accepted as a board.
constexpr const char* kBoard = R"({"enforcementCaseNumber":"（2025）沪0101执123号","applicant":"张三"})";

// A report whose run promised a board for version 2.
void pending_report(ExecutionRows& s) {
    s.document("doc-a");
    s.version("doc-a", 1, "第一版", "run-1", "2026-01-01");
    s.version("doc-a", 2, "第二版", "run-2", "2026-01-02");
    // Only version 2 gets a receipt, so it is the version whose board is owed; version 1 was saved
    // by a run but has none.
    s.receipt("doc-a", 2, "1");
}
// The smallest seed that gives a refill somewhere to run: one conversation with one session. The
// cases that need a busy assistant add runs to se-1, and the hearing case turns cv-1 into a
// hearing conversation.
void execution_conversation(ExecutionRows& s) {
    s.conversation("cv-1", "2026-01-05");
    s.session("cv-1", "se-1", 1);
}

// Records the turn it is handed; `act` stands for what the run did.
struct RecordingRun {
    std::vector<BoardRefillTurn> turns;
    std::function<std::expected<BoardRefillRunEnd, std::string>()> act = [] { return BoardRefillRunEnd::ended; };
    // The returned function keeps a pointer to this recorder, so the recorder must outlive it and
    // stay where it is. It reads `act` only when the turn runs, after recording the turn, so a run
    // that fails is still counted.
    BoardRefillRun port() {
        return [this](const BoardRefillTurn& t) {
            turns.push_back(t);
            return act();
        };
    }
};

// Each row seeds a fresh case with one obstacle and expects that obstacle's own sentence. The
// empty list of turns shows that the check comes before the run is started, so a refusal costs the
// lawyer nothing in the conversation.
TEST(BoardRefill, RefusesWithoutStartingAnything) {
    struct Row {
        std::string name;
        std::function<void(ExecutionRows&)> seed;
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {"no report a run saved",
         [](ExecutionRows& s) {
             s.document("doc-a");
             // No run id on the version means that no run saved it. The case has a report
             // document, yet it is refused as if there were none to refill.
             s.version("doc-a", 1, "律师自己写的", std::nullopt, "2026-01-01");
         },
         "没有已保存的执行工作报告，不能补填执行看板"},
        {"its board is projected",
         [](ExecutionRows& s) {
             pending_report(s);
             s.projection("bp-2", "doc-a", 2, kBoard, "2026-01-03");
         },
         "当前报告的执行看板已经投影，无需再补填"},
        {"an identical earlier version's board stands for it",
         [](ExecutionRows& s) {
             s.document("doc-a");
             s.version("doc-a", 1, "同文", "run-1", "2026-01-01");
             // Both versions carry the same body, so the board projected for version 1 answers for
             // version 2, although version 2 has a receipt and no projection of its own.
             s.version("doc-a", 2, "同文", "run-2", "2026-01-02");
             s.receipt("doc-a", 2, "1");
             s.projection("bp-1", "doc-a", 1, kBoard, "2026-01-01");
         },
         "当前报告的执行看板已经投影，无需再补填"},
        {"not written through the receipt flow",
         [](ExecutionRows& s) {
             s.document("doc-a");
             // A run saved this version but no receipt was recorded for it. That is the only
             // difference from a report that owes a board, and it earns a sentence of its own.
             s.version("doc-a", 1, "旧流程", "run-1", "2026-01-01");
         },
         "当前执行工作报告不是新流程生成的，不能补填执行看板"},
        {"no conversation", pending_report, "没有可用的执行会话，请先打开执行助手再补填"},
        {"only a hearing assistant's conversation",
         [](ExecutionRows& s) {
             pending_report(s);
             execution_conversation(s);
             // The same conversation that would serve in the other cases stops counting once it is
             // marked as a hearing one.
             s.hearing("cv-1");
         },
         "没有可用的执行会话，请先打开执行助手再补填"},
        {"only system conversations and closed sessions",
         [](ExecutionRows& s) {
             pending_report(s);
             // Each conversation fails on one condition: cv-sys is newer and has a live session
             // but is a system conversation, while cv-1 is a user conversation whose only session
             // is closed. Neither may make up for the other.
             s.conversation("cv-sys", "2026-01-05", "system");
             s.session("cv-sys", "se-sys", 1);
             s.conversation("cv-1", "2026-01-04");
             s.session("cv-1", "se-1", 1, "closed");
         },
         "没有可用的执行会话，请先打开执行助手再补填"},
        {"the latest run is accepted",
         [](ExecutionRows& s) {
             pending_report(s);
             execution_conversation(s);
             s.run("se-1", 1, "failed");
             // The later run decides. Run 1 failed and would not block a refill, but run 2 is
             // accepted and not finished, so the assistant counts as busy.
             s.run("se-1", 2, "accepted");
         },
         "执行助手正在处理，请稍后再补填执行看板"},
        {"the latest run is running",
         [](ExecutionRows& s) {
             pending_report(s);
             execution_conversation(s);
             s.run("se-1", 1, "running");
         },
         "执行助手正在处理，请稍后再补填执行看板"},
        {"the case's scenario cannot be resolved",
         [](ExecutionRows& s) {
             pending_report(s);
             execution_conversation(s);
             // The rows are otherwise fit for a refill; only the matter kind is changed, so the
             // refusal can come from nothing but the scenario.
             s.exec("case_files", "UPDATE case_files SET matter_kind = 'diligence' WHERE id = 'case-1'");
         },
         "执行案件场景无效，不能补填执行看板"},
    };
    for (const auto& row : rows) {
        ExecutionRows s;
        row.seed(s);
        RecordingRun run;
        auto refilled = refill_execution_board_projection(s.db, run.port(), s.case_id);
        // Must be an assertion that stops the test: reading error() from a result that holds a
        // board is undefined behaviour.
        ASSERT_FALSE(refilled) << row.name;
        EXPECT_EQ(refilled.error(), row.refusal) << row.name;
        EXPECT_TRUE(run.turns.empty()) << row.name;
    }
}

// The seed offers several wrong choices beside the right one, so the request shows which
// conversation and session were picked. The run submits nothing, which keeps the board owed and
// lets the same refill be called again at the end.
TEST(BoardRefill, RunsOneTurnInTheLawyersExecutionConversation) {
    ExecutionRows s;
    pending_report(s);
    // The newest user conversation, and in it the last attached live session.
    s.conversation("cv-old", "2026-01-01");
    s.session("cv-old", "se-old", 1);
    s.conversation("cv-1", "2026-01-05");
    s.session("cv-1", "se-first", 1);
    // Sequence 2 with session revision 7, a value that differs from the other sessions' so that
    // the request proves where it was read. The paused session at sequence 3 was attached later
    // but is not live, so se-1 wins.
    s.session("cv-1", "se-1", 2, "active", 7);
    s.session("cv-1", "se-paused", 3, "paused");
    s.run("se-1", 1, "completed");
    s.run("se-1", 2, "failed");  // a failed run may be refilled

    RecordingRun run;
    auto refilled = refill_execution_board_projection(s.db, run.port(), s.case_id);
    ASSERT_FALSE(refilled);
    // The agent submitted nothing: the board is still owed.
    EXPECT_EQ(refilled.error(), "补填未能写入执行看板，请再试一次。");
    ASSERT_EQ(run.turns.size(), 1u);
    const auto& turn = run.turns.front();
    const auto& r = turn.request;
    EXPECT_EQ(r.data_space_id, s.space);
    EXPECT_EQ(r.workspace_id, "ws-1");
    EXPECT_EQ(r.scope_kind, "case");
    EXPECT_EQ(r.workspace_purpose, "user");
    EXPECT_EQ(r.conversation_id, "cv-1");
    EXPECT_EQ(r.session_id, "se-1");
    EXPECT_EQ(r.workspace_revision, 3);
    EXPECT_EQ(r.session_revision, 7);
    EXPECT_EQ(r.case_id, std::optional<std::string>("case-1"));
    EXPECT_EQ(r.content, "补填执行看板");
    // The id is made anew for each refill, so only its form can be checked here; the last lines
    // compare two of them.
    EXPECT_TRUE(core::is_uuid_v4(r.request_id));
    EXPECT_EQ(r.page_context, workbench_messages::CaseDetailPageContext::execution_report);
    EXPECT_EQ(r.execution_report_kind, workbench_messages::ExecutionReportGenerationKind::execution_report);
    EXPECT_EQ(r.scenario, std::optional<int>(2));
    EXPECT_FALSE(r.attachments_only);
    EXPECT_TRUE(r.references.empty());
    EXPECT_FALSE(r.editing_target_id || r.execution_report_correction || r.governed_action || r.quick_action ||
                 r.inline_quote || r.answer);
    // The owed version travels beside the request, not in its text, so the run contract knows
    // which body to read.
    EXPECT_EQ(turn.board_refill_source, (ExecutionReportVersion{"doc-a", 2}));

    // The turn passes the execution pages' gates with the execution
    // workspace's ports still empty, and carries the owed version's body.
    ExecutionTurn execution;
    // The context is prepared from the request's own values and not from the seed, so a request
    // with a wrong page, kind or case would fail here.
    execution.data_space_id = r.data_space_id;
    execution.workspace_id = r.workspace_id;
    execution.case_id = r.case_id;
    execution.page_context = r.page_context;
    execution.report_kind = r.execution_report_kind;
    execution.board_refill_source = turn.board_refill_source;
    auto context = prepare_execution_report_context(s.db, execution, {});
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->board_refill_body, "第二版");
    EXPECT_FALSE(context->workspace_context);

    // Every refill is a new request.
    (void)refill_execution_board_projection(s.db, run.port(), s.case_id);
    // The first refill left the board unprojected, so the second passes the same checks and starts
    // another turn.
    ASSERT_EQ(run.turns.size(), 2u);
    EXPECT_NE(run.turns[0].request.request_id, run.turns[1].request.request_id);
}

// Here the seed is fixed and the run's behaviour varies. A refill succeeds only when the run ended
// and a readable board is projected afterwards; a run that merely ended is not enough.
TEST(BoardRefill, WhatCountsAfterTheRun) {
    struct Row {
        std::string name;
        // Receives the rows so that it can write, during the turn, what an agent would have
        // submitted. An absent refusal below means the refill must succeed.
        std::function<std::expected<BoardRefillRunEnd, std::string>(ExecutionRows&)> act;
        std::optional<std::string> refusal;
    };
    const std::vector<Row> rows = {
        {"the agent submitted the board",
         [](ExecutionRows& s) -> std::expected<BoardRefillRunEnd, std::string> {
             s.projection("bp-2", "doc-a", 2, kBoard, "2026-01-06");
             return BoardRefillRunEnd::ended;
         },
         std::nullopt},
        {"the run contract refused the turn",
         [](ExecutionRows&) -> std::expected<BoardRefillRunEnd, std::string> {
             return std::unexpected(std::string("冻结执行报告受控输入失败:执行上下文已失效"));
         },
         "冻结执行报告受控输入失败:执行上下文已失效"},
        {"handed over without waiting",
         [](ExecutionRows& s) -> std::expected<BoardRefillRunEnd, std::string> {
             // The board is there, yet the refill is refused: how the run ended is judged before
             // any board is answered, because without the wait nothing says the run has finished.
             s.projection("bp-2", "doc-a", 2, kBoard, "2026-01-06");
             return BoardRefillRunEnd::handed_over_without_waiting;
         },
         "执行看板补填运行意外以非等待方式结束"},
        {"a board that does not read is not a board",
         [](ExecutionRows& s) -> std::expected<BoardRefillRunEnd, std::string> {
             // The projection row exists, but its applicant is a number, so it does not read as a
             // board. The sentence differs from the one for a run that submitted nothing at all.
             s.projection("bp-2", "doc-a", 2, R"({"applicant":1})", "2026-01-06");
             return BoardRefillRunEnd::ended;
         },
         "补填后执行看板仍未投影，不能收口"},
    };
    for (const auto& row : rows) {
        ExecutionRows s;
        pending_report(s);
        execution_conversation(s);
        RecordingRun run;
        // Holds the row and the case by reference, which is sound because the refill waits for the
        // run inside this pass of the loop.
        run.act = [&] { return row.act(s); };
        auto refilled = refill_execution_board_projection(s.db, run.port(), s.case_id);
        // One turn in every case, the failed ones included: a refill does not try again by itself.
        EXPECT_EQ(run.turns.size(), 1u) << row.name;
        if (row.refusal) {
            ASSERT_FALSE(refilled) << row.name;
            EXPECT_EQ(refilled.error(), *row.refusal) << row.name;
        } else {
            ASSERT_TRUE(refilled) << row.name << ": " << refilled.error();
            EXPECT_EQ(refilled->projection_id, "bp-2");
            EXPECT_EQ(refilled->source_document_version, 2);
            EXPECT_EQ(refilled->board["applicant"], "张三");
        }
    }
}

// Follows one case through the command table: refused without a run port, answered once the port
// is installed, then refused again because the board is there.
TEST(BoardRefill, TheCommand) {
    ExecutionRows s;
    pending_report(s);
    execution_conversation(s);
    commands::CommandTable table;
    register_execution_board_refill_commands(table);
    commands::ManagedState state;
    // Looks at the table and the managed state by reference, so each call sees what has been
    // installed up to then.
    auto call = [&](core::Json args) {
        return commands::call_command(
            table, state, commands::CommandRequest{"refill_execution_board_projection_v5",
                                                   commands::CommandPayload::json(std::move(args)), {}});
    };
    // The command gets a copy of the database handle. The port below writes through the rows' own
    // handle, and the command must see that board.
    state.manage(std::make_shared<db::V5Database>(s.db));

    // No run contract installed: nothing can run, and the refusal says so.
    auto refused = call({{"caseFileId", s.case_id}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->text(), "工作台运行服务尚未就绪");
    EXPECT_FALSE(call(core::Json::object()).ok());

    auto port = std::make_shared<BoardRefillRunPort>();
    port->run = [&s](const BoardRefillTurn&) -> std::expected<BoardRefillRunEnd, std::string> {
        s.projection("bp-2", "doc-a", 2, kBoard, "2026-01-06");
        return BoardRefillRunEnd::ended;
    };
    // Installed after the commands were registered and after a refused call, so the port has to be
    // looked up at each call.
    state.manage(port);
    auto answered = call({{"caseFileId", s.case_id}});
    ASSERT_TRUE(answered.ok()) << answered.error()->text();
    const core::Json& view = *answered.json();
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they are iterated, which is not alphabetical, so the
    // order of the answer's fields is part of what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"projectionId", "board", "zeroReason", "sourceDocumentId",
                                              "sourceDocumentVersion", "createdAt"}));
    EXPECT_EQ(view["board"]["enforcementCaseNumber"], "（2025）沪0101执123号");

    // Once projected there is nothing left to refill.
    auto again = call({{"caseFileId", s.case_id}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error()->text(), "当前报告的执行看板已经投影，无需再补填");
}

}  // namespace
}  // namespace qm::execution_report
