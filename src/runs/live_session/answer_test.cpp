// The final answer, the report correction outcome, the runtime admission
// and the installation identity of a turn.
#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "runs/live_session/answer.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"

namespace qm::live_session {
namespace {

namespace cd = case_domain;
using Record = run_control::ToolExecutionRecord;

// Builds a record with just the fields the answer code is tested on; the rest keep their defaults.
// The id comes from the tool's name, so two calls of one tool in a case share an id, and no
// expectation here may depend on ids telling them apart.
Record call(std::string tool, bool success, Json result = Json::object(), std::optional<std::string> error = {}) {
    Record r;
    r.tool_name = std::move(tool);
    r.success = success;
    r.result = std::move(result);
    r.error = std::move(error);
    r.tool_call_id = "call-" + r.tool_name;
    return r;
}

// Each row gives the model's text, the tool records and an optional override, and states the whole
// answer expected. Comparing whole strings also fixes the order and the blank line between a
// warning and the text.
TEST(FinalAnswer, WhatTheLawyerMayRelyOn) {
    const std::string partial_notice =
        "报告正文已保存，但执行看板或报告表格未能全部更新。请检查执行工作台，当前投影不能视为完整结果。";
    const std::string warning =
        "⚠️ 本回复声称已核验，但本轮没有任何核验工具成功返回（核验服务不可用 / 替代路径未成功），请勿当作已核验结论";
    // The call itself succeeds while its result says that the verification service was
    // unavailable. The rows using it show that such a success does not count as a verification.
    const Record unavailable = call("verify_legal_citations", true, Json{{"verify_unavailable", true}});
    struct Case {
        std::string name, text;
        std::vector<Record> records;
        std::optional<std::string> override_text;
        std::string answer;
    };
    // The first row carries both a partial save and an override, so it fixes which of them wins.
    // The fourth row claims verification with no verifier call at all and is expected unchanged:
    // the warning needs a recorded verifier that was down, not the claim alone.
    const std::vector<Case> cases = {
        {"partial correction wins over the override", "已改好",
         {call("save_execution_report_correction", true, Json{{"status", "partial"}})}, "覆盖", partial_notice},
        {"a failed partial correction is no notice", "已改好",
         {call("save_execution_report_correction", false, Json{{"status", "partial"}})}, std::nullopt, "已改好"},
        {"override", "模型的话", {}, "Host 已写入", "Host 已写入"},
        {"verified claim without any verifier call", "法条已核验。", {}, std::nullopt, "法条已核验。"},
        {"verifier down and no fallback", "法条已核验。", {unavailable}, std::nullopt, warning + "\n\n法条已核验。"},
        {"verifier down and a failed fallback", "法条已核验。", {unavailable, call("search_laws", false)}, std::nullopt,
         warning + "\n\n法条已核验。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compose_final_answer(c.text, c.records, c.override_text, 0), c.answer) << c.name;

    // The gate reports a finding for whatever answer it gets, so the differing results below come
    // from the task kind alone: 10 appends the note, 0 leaves the text as it was.
    DiligenceEvaluationGate gate = [](std::string_view) { return std::optional<std::string>("越界作出法律评价"); };
    EXPECT_EQ(compose_final_answer("尽调结论", {}, std::nullopt, 10, gate),
              "尽调结论\n\n> 质量提示: 本轮输出可能不满足任务契约,请复核后再作为正式办案依据。\n> - 越界作出法律评价\n");
    EXPECT_EQ(compose_final_answer("尽调结论", {}, std::nullopt, 0, gate), "尽调结论");
    EXPECT_EQ(contract_quality_note({}), "");
}

// The first case has a failed call followed by a successful one of the same tool, and the failed
// call's error text still supplies the reason. Without records the wording follows the reply text:
// a date alone asks for the date, while amount and date together ask for the amount. A message
// other than the unsaved one passes through unchanged.
TEST(ReportCorrection, GuidanceAfterAnUnsavedCorrection) {
    const std::string unsaved = "本次报告修改未保存。";
    EXPECT_EQ(add_correction_guidance(unsaved, "",
                                      {call("save_execution_report_correction", false, {}, "原文匹配多处：3"),
                                       call("save_execution_report_correction", true)}),
              unsaved + "\n\n原因：待修改原文在报告中出现多次。请再次点击“修改报告”，写明要改的原文（带上前后几个字，能在报告里唯一找到）和改后的内容，一次写全再试。");
    EXPECT_EQ(add_correction_guidance(unsaved, "请把日期改为三月", {}),
              unsaved + "\n\n请再次点击“修改报告”，写明要改的原文和改后的日期或时间，一次写全后发送。");
    EXPECT_EQ(add_correction_guidance(unsaved, "金额和日期都要改", {}),
              unsaved + "\n\n请再次点击“修改报告”，写明要改的原文和改后的金额，一次写全后发送。");
    EXPECT_EQ(add_correction_guidance("报告正文及投影已保存。", "", {}), "报告正文及投影已保存。");
}

TEST(ReportCorrection, TheNewestReceiptOfTheRunAndSessionDecides) {
    auto& db = db::testing::shared_business_database();
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), run = core::new_uuid_v4(),
                      session = core::new_uuid_v4();
    // The receipts below all carry this one time, so the time cannot order them; the expected
    // results follow the order of insertion.
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    db::testing::exec_on(db, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t +
                                 ");INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                 "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                                 core::new_uuid_v4() + "', " + t + ")");
    // The status is spliced into the SQL as written, so a caller passes its own quotes: "'saved'"
    // becomes a JSON string, and a bare NULL becomes a JSON null.
    auto receipt = [&](const std::string& session_id, const std::string& status) {
        db::testing::exec_on(
            db, "INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
                "detail_json, principal_id, occurred_at) VALUES ('" + space + "', 'ws', 'document', 'doc', "
                "'execution_report_receipt', json_object('schema', 'execution_report_receipt/v1', 'runId', '" + run +
                "', 'sessionId', '" + session_id + "', 'correctionProjectionStatus', " + status + "), '" + principal +
                "', " + t + ")");
    };
    EXPECT_EQ(report_correction_outcome(db, space, run, session, false), "本次报告修改未保存。");
    EXPECT_EQ(report_correction_outcome(db, space, run, session, true), "任务已停止，本次报告修改未保存。");
    // The session's own receipts go from partial to saved, and then another session of the same
    // run adds a partial one. The saved text is expected, so the last insert is passed over
    // because its session differs.
    receipt(session, "'partial'");
    receipt(session, "'saved'");
    receipt("other-session", "'partial'");
    EXPECT_EQ(report_correction_outcome(db, space, run, session, true), "报告正文及投影已保存，任务在保存后停止。");
    // A newest receipt without a status makes the outcome unknown; the earlier saved receipt is
    // not used in its place.
    receipt(session, "NULL");
    EXPECT_EQ(report_correction_outcome(db, space, run, session, false), "暂时无法确认报告是否保存，请检查执行工作台。");
}

TEST(RuntimeAdmission, TheFrozenRouteDecides) {
    using K = RuntimeAdmission::Kind;
    // Freezes one of two runtimes into the envelope. The route number is given separately, so a
    // case can make the two disagree.
    auto envelope = [](bool native, cd::RunInvocation invocation) {
        agent_store::AgentRunEnvelope e;
        if (native) e.runtime.value = cd::NativeRuntime{"quillmark-custom", "m"};
        else e.runtime.value = cd::PiRuntime{"1.0.0", "deepseek", "deepseek-chat", "off"};
        e.invocation = std::move(invocation);
        return e;
    };
    const cd::RunInvocation interactive{cd::InteractiveInvocation{"conv"}};
    const cd::RunInvocation external{cd::ExternalConversationInvocation{"conv", "b", 1}};
    const cd::RunInvocation skill{cd::SkillTaskInvocation{"task", "conv", "skill"}};
    const cd::RunInvocation material{cd::MaterialBackgroundInvocation{"job"}};
    const std::string mismatch = "运行时偏好与本次运行已冻结的 Runtime 不一致；QuillMark 已停止启动，未改写或重放本次运行。";
    struct Case {
        std::uint8_t route;
        std::optional<std::string> reason;
        bool native;
        cd::RunInvocation invocation;
        K kind;
        std::string message;
    };
    // Rows four and five are the two ways in which route and frozen runtime disagree, and both
    // give the same refusal. One reason is shown word for word, while "health" is shown as
    // handshake_failed. On the fallback route the interactive and external conversations start,
    // and the skill and background runs are refused.
    const std::vector<Case> cases = {
        {1, std::nullopt, false, interactive, K::StartPi, ""},
        {1, "missing_binary", false, interactive, K::RefusePiUnreachable,
         "Ru Zezaduv 连接失败（missing_binary）。本次运行没有切到薄兜底，也没有自动重放。"},
        {1, "health", false, interactive, K::RefusePiUnreachable,
         "Ru Zezaduv 连接失败（handshake_failed）。本次运行没有切到薄兜底，也没有自动重放。"},
        {1, std::nullopt, true, interactive, K::RefuseRouteMismatch, mismatch},
        {2, std::nullopt, false, interactive, K::RefuseRouteMismatch, mismatch},
        {2, std::nullopt, true, interactive, K::StartThinFallback, ""},
        {2, std::nullopt, true, external, K::StartThinFallback, ""},
        {2, std::nullopt, true, skill, K::RefuseFallbackUnsupported, "薄兜底不支持 SkillTask；任务已暂停，请恢复 Pi 后重试。"},
        {2, std::nullopt, true, material, K::RefuseFallbackUnsupported,
         "薄兜底不支持 MaterialBackground；任务已暂停，请恢复 Pi 后重试。"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto a = admit_runtime_route(c.route, c.reason, envelope(c.native, c.invocation));
        EXPECT_EQ(a.kind, c.kind) << i;
        EXPECT_EQ(a.refusal.message, c.message) << i;
    }
}

TEST(InstallationId, HeldStateFirstThenTheEarliestPrincipal) {
    auto& db = db::testing::shared_business_database();
    const std::string space = core::new_uuid_v4(), early = core::new_uuid_v4(), late = core::new_uuid_v4();
    db::testing::exec_on(db, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                 "', 'personal', '2026-01-01T00:00:00Z')");
    // With no principal the lookup succeeds and holds no value, which is different from a failed
    // lookup.
    EXPECT_EQ(*resolve_installation_id(db, space, std::nullopt), std::nullopt);
    // The later principal is inserted first, so taking the first row by insertion would give the
    // wrong answer; only the creation time leads to the early one.
    for (auto [inst, at] : {std::pair{late, "2026-02-01T00:00:00Z"}, std::pair{early, "2026-01-01T00:00:00Z"}})
        db::testing::exec_on(db, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                 "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'local_user', '" +
                                 inst + "', '" + at + "')");
    EXPECT_EQ(*resolve_installation_id(db, space, std::nullopt), early);
    EXPECT_EQ(*resolve_installation_id(db, space, std::string("held")), "held");
}

}  // namespace
}  // namespace qm::live_session
