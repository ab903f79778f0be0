/*
 * Checks title building, preparation, the sweep, discarding and the stop registry. The workspace
 * tests send JSON arguments to the commands through the shared fixture, then compare the answers
 * with the rows left in the database. A successful preparation also sweeps, so the order in which
 * a test prepares workspaces, sets run states and adds ledger rows decides what gets archived.
 */
#include "casework/contract_workbench/task_workspaces.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "casework/contract_workbench/commands.h"
#include "casework/contract_workbench/stop_registry.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/db_test_support.h"
#include "casework/contract_workbench/contract_task_test_support.h"

namespace qm::contract_workbench {
namespace {

using core::Json;
using testing::ContractTaskFixture;
using testing::error_of;

TEST(ContractTaskTitle, LabelRules) {
    const core::SystemTime t = core::parse_rfc3339("2026-03-18T09:05:00+00:00").value();
    // Cut from the same format_local_seconds call that the title builder uses, so the test holds
    // in any time zone; the pattern only checks the shape of the cut.
    const std::string stamp = core::format_local_seconds(t).substr(5, 11);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d-\d\d \d\d:\d\d)"))) << stamp;
    EXPECT_EQ(build_contract_task_title(std::nullopt, t).value(), "合同工具·" + stamp);
    EXPECT_EQ(build_contract_task_title("  设备采购 ", t).value(), "设备采购·" + stamp);

    const std::string refused(kContractTaskTitleInvalid);
    struct Case {
        std::string label;
        bool ok;
    };
    // The separator and stamp take 12 of the 80 characters, hence the edge between 68 and 69. The
    // label starting with "一" also has 68 characters, but its title is 83 bytes long, so a limit
    // on bytes would refuse it. The last three put a control character inside the label, where
    // trimming can't remove it.
    const Case cases[] = {
        {"", false},
        {" \u3000 ", false},
        {std::string(68, 'a'), true},
        {std::string(69, 'a'), false},
        {"一" + std::string(67, 'b'), true},  // characters, not bytes
        {"合同\t审查", false},
        {"合同\u0085审查", false},
        {"合同\x7f审查", false},
    };
    for (const Case& c : cases) {
        auto title = build_contract_task_title(c.label, t);
        EXPECT_EQ(title.has_value(), c.ok) << c.label;
        if (!c.ok && !title) {
            EXPECT_EQ(title.error(), refused);
        }
    }
}

TEST_F(ContractTaskFixture, EmptySelectionGivesWorkspaceLedgerRowAndConversation) {
    const auto answer = prepare({{"sourcePaths", Json::array()}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    const Json out = Json::parse(answer.body());
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    // The comparison includes the order of the keys, so it also pins the field order of the
    // answer's JsonRecord.
    EXPECT_EQ(keys, (std::vector<std::string>{"workspaceId", "workspaceRevision", "sessionId", "attachmentIds",
                                              "attachments", "skipped"}));
    const std::string ws = out["workspaceId"].get<std::string>();
    EXPECT_EQ(out["workspaceRevision"], 1);
    EXPECT_TRUE(out["attachmentIds"].empty() && out["attachments"].empty() && out["skipped"].empty());
    EXPECT_TRUE(ledger_open(ws));
    // Both parts matter later: the sweep and the discard archive only workspaces with scope
    // "standalone" and purpose "user".
    EXPECT_EQ(text("SELECT scope_kind || '/' || workspace_purpose FROM workbench_workspaces WHERE id = " + q(ws)),
              "standalone/user");
    EXPECT_TRUE(std::regex_match(text("SELECT title FROM workbench_workspaces WHERE id = " + q(ws)),
                                 std::regex("合同工具·\\d\\d-\\d\\d \\d\\d:\\d\\d")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversation_sessions b JOIN workbench_conversations c ON "
                    "c.id = b.conversation_id WHERE c.workspace_id = " + q(ws) + " AND b.session_id = " +
                    q(out["sessionId"].get<std::string>())),
              1);
}

// The two inputs fail at different points: the blank label in the title builder, before the
// transaction opens, and the extra key under deny_unknown_fields. Neither may leave a workspace or
// a ledger row.
TEST_F(ContractTaskFixture, RefusedInputLeavesNothing) {
    const int64_t workspaces_before = count("SELECT COUNT(*) FROM workbench_workspaces");
    const auto blank = prepare({{"sourcePaths", Json::array()}, {"taskLabel", "   "}});
    EXPECT_FALSE(blank.ok());
    EXPECT_EQ(error_of(blank), "合同临时工作区标题须为不超过 80 字的可见文本");
    const auto unknown = prepare({{"sourcePaths", Json::array()}, {"other", 1}});
    EXPECT_FALSE(unknown.ok());
    EXPECT_NE(error_of(unknown).find("unknown field"), std::string::npos) << error_of(unknown);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_workspaces"), workspaces_before);
    EXPECT_EQ(ledger_rows(), 0);
}

TEST_F(ContractTaskFixture, ChosenFilesGoInQuietlyWithTheirSkips) {
    const auto contract = write_file("设备买卖合同.txt", "甲方向乙方购买设备一台，总价十万元，交付后验收。");
    const auto short_md = write_file("短.md", "短");
    const auto missing = dir.path() / "不在.docx";
    // Four paths give one attachment and two skips: the second mention of the contract is dropped
    // without a skip entry, the one-character file is too short, and the last path doesn't exist.
    const Json out = prepared({{"sourcePaths", {contract.string(), contract.string(), short_md.string(), missing.string()}}});
    ASSERT_EQ(out["attachmentIds"].size(), 1u) << "the file chosen twice is taken once: " << out.dump();
    EXPECT_EQ(out["attachments"][0]["id"], out["attachmentIds"][0]);
    EXPECT_EQ(out["attachments"][0]["displayName"], "设备买卖合同.txt");
    EXPECT_EQ(out["attachments"][0]["extractionStatus"], "ready");
    EXPECT_EQ(out["attachments"][0]["hasDerivedText"], true);
    ASSERT_EQ(out["skipped"].size(), 2u) << out.dump();
    EXPECT_EQ(skip_reason(out, "短.md"), "内容过短已跳过（不足 10 个字）");
    EXPECT_NE(skip_reason(out, "不在.docx"), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_attachments WHERE workspace_id = " + q(out["workspaceId"].get<std::string>())),
              1);
    // Preparation swaps out the caller's hub and worker for the intake, so neither list may have
    // gained an entry.
    std::lock_guard guard(events_mu);
    EXPECT_TRUE(events.empty()) << "preparation sends no progress events";
    EXPECT_TRUE(launcher->started.empty());
}

TEST_F(ContractTaskFixture, SecondPreparationRetiresTheFirstUnlessItsRunIsActive) {
    const Json first = prepared({{"sourcePaths", Json::array()}});
    const std::string a = first["workspaceId"].get<std::string>();
    // The run belongs to the first task's session, which is how the next preparation's sweep finds
    // the first workspace busy.
    run_in(first["sessionId"].get<std::string>(), "running");
    const Json second = prepared({{"sourcePaths", Json::array()}});
    const std::string b = second["workspaceId"].get<std::string>();
    EXPECT_TRUE(ledger_open(a)) << "a running task survives";
    EXPECT_FALSE(archived(a));

    db::testing::exec_unguarded(database(), "", "UPDATE agent_runs SET state = 'completed' WHERE session_id = " +
                                                    q(first["sessionId"].get<std::string>()));
    // With no active run left, this one sweep retires both: the first, whose row had stayed open,
    // and the second, which never had a run.
    const Json third = prepared({{"sourcePaths", Json::array()}});
    for (const std::string& gone : {a, b}) {
        EXPECT_FALSE(ledger_open(gone)) << gone;
        EXPECT_TRUE(archived(gone)) << gone;
    }
    EXPECT_TRUE(ledger_open(third["workspaceId"].get<std::string>()));
}

TEST_F(ContractTaskFixture, SweepClosesMissingAndLeavesForeignTargets) {
    // One row points at an id with no workspace, which the sweep closes; the other points at a
    // case workspace, which it must leave alone with the row open.
    const std::string missing = core::new_uuid_v4();
    ledger(missing);
    const std::string case_ws = case_workspace("litigation");
    ledger(case_ws);
    prepared({{"sourcePaths", Json::array()}});
    EXPECT_FALSE(ledger_open(missing));
    EXPECT_TRUE(ledger_open(case_ws)) << "a case workspace is never archived here";
    EXPECT_FALSE(archived(case_ws));
    const auto refused = call("discard_contract_task_workspace", {{"workspaceId", case_ws}});
    EXPECT_EQ(error_of(refused), "合同临时工作区台账目标不是普通独立工作区，拒绝归档");
    EXPECT_TRUE(ledger_open(case_ws));
}

TEST_F(ContractTaskFixture, DiscardArchivesOnceAndRefusesOthers) {
    const std::string ws = prepared({{"sourcePaths", Json::array()}})["workspaceId"].get<std::string>();
    const auto first = call("discard_contract_task_workspace", {{"workspaceId", ws}});
    ASSERT_TRUE(first.ok()) << first.body();
    EXPECT_EQ(first.body(), "null");
    EXPECT_TRUE(archived(ws));
    const std::string closed_at = text("SELECT disposed_at FROM contract_task_workspaces WHERE workspace_id = " + q(ws));
    // A marker in place of the real time exposes a rewrite even if both discards fall within the
    // same clock reading.
    exec("UPDATE contract_task_workspaces SET disposed_at = 'kept' WHERE workspace_id = " + q(ws));
    EXPECT_EQ(call("discard_contract_task_workspace", {{"workspaceId", ws}}).body(), "null");
    EXPECT_EQ(text("SELECT disposed_at FROM contract_task_workspaces WHERE workspace_id = " + q(ws)), "kept");
    EXPECT_FALSE(closed_at.empty());

    // A ledgered id whose workspace is gone still succeeds, because closing the row is all that
    // remains to do.
    const std::string missing = core::new_uuid_v4();
    ledger(missing);
    EXPECT_EQ(call("discard_contract_task_workspace", {{"workspaceId", missing}}).body(), "null");
    EXPECT_FALSE(ledger_open(missing));

    // Being a standalone workspace isn't enough: without a ledger row, discard refuses it.
    const std::string plain = standalone_workspace();
    EXPECT_EQ(error_of(call("discard_contract_task_workspace", {{"workspaceId", plain}})),
              "该工作区不属于合同临时工作区，拒绝归档");
    EXPECT_FALSE(archived(plain));
    // Trimming the padded id would find a closed row and succeed, so the error shows that padding
    // is refused.
    for (const std::string& bad : {std::string(), " " + ws})
        EXPECT_EQ(error_of(call("discard_contract_task_workspace", {{"workspaceId", bad}})), "合同临时工作区标识无效");
}

TEST_F(ContractTaskFixture, StopReachesOnlyTheLatestRegisteredRun) {
    const std::string ws = core::new_uuid_v4();
    EXPECT_EQ(call("stop_contract_workbench_task", {{"workspaceId", ws}}).body(), "false");
    // Held by pointer so that reset() can end the older run while the newer one stays registered.
    auto older = std::make_unique<ContractTaskStopGuard>(register_contract_task_stop(ws));
    ContractTaskStopGuard newer = register_contract_task_stop(ws);
    // The padded id still reaches the run here, unlike in discard.
    EXPECT_EQ(call("stop_contract_workbench_task", {{"workspaceId", " " + ws + " "}}).body(), "true");
    EXPECT_TRUE(newer.signal().take()) << "a stop before the wait stays pending";
    EXPECT_FALSE(older->signal().take());
    older.reset();  // the older run ending keeps the newer run's entry
    EXPECT_EQ(call("stop_contract_workbench_task", {{"workspaceId", ws}}).body(), "true");
    {
        // The registration moves with the guard, so leaving the block ends it and the final stop
        // finds nothing.
        ContractTaskStopGuard moved = std::move(newer);
    }
    EXPECT_EQ(call("stop_contract_workbench_task", {{"workspaceId", ws}}).body(), "false");
}

}  // namespace
}  // namespace qm::contract_workbench
