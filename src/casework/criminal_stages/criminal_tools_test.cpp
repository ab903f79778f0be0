/*
 * Exercises the criminal write tools without a database. Tool sets are built from a scope, and
 * their schemas and refusals are compared with exact texts, so changed wording in a tool or
 * validator shows up here. Refused calls go through call() with a context that holds only a case
 * id. Accepted arguments go straight to the readers and validators instead, because a full call
 * would go on to the database check.
 */
#include "casework/criminal_stages/criminal_tools.h"

#include <gtest/gtest.h>

namespace qm::criminal_stages {
namespace {

using core::Json;

// The values follow the field order of CriminalWriteBinding, so "case-1" is the case_file_id. It
// has to equal the default of context() below, or the calls in the argument table would stop at
// the case check.
const CriminalWriteBinding kBinding{"space", "case-1", "run", "turn", "session", "principal"};

// Sets the case id alone and no database, so a call made with it cannot reach a writer.
host_tools::ToolCallContext context(std::optional<std::string> case_id = "case-1") {
    host_tools::ToolCallContext c;
    c.case_id = std::move(case_id);
    return c;
}

// Keeps the order of the set, so a comparison with kThree checks the sequence as well as the
// names.
std::vector<std::string> names(const host_tools::ToolSet& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
}

const std::vector<std::string> kThree = {"record_criminal_stage", "record_custody_measure", "record_custody_deadline"};

TEST(CriminalWriteToolSet, ScopeDecidesTheTools) {
    EXPECT_EQ(names(criminal_write_tool_set(std::nullopt)), kThree);
    EXPECT_EQ(names(criminal_write_tool_set(CriminalRunScope{kBinding})), kThree);
    EXPECT_TRUE(criminal_write_tool_set(CriminalRunScope{std::nullopt}).empty());
    // Unbound tools are used on purpose: what the agent sees of a tool must not depend on a
    // binding.
    for (const auto& t : criminal_write_tool_set(std::nullopt)) {
        EXPECT_TRUE(t->mutates());
        const Json schema = t->input_schema();
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_EQ(t->definition()["function"]["name"], t->name());
    }
}

TEST(CriminalWriteToolSet, SchemasListTheirKeysAndRequiredOnes) {
    const auto tools = criminal_write_tool_set(std::nullopt);
    // Relies on the set's order of stage, measure, deadline.
    const Json stage = tools[0]->input_schema(), measure = tools[1]->input_schema(), deadline = tools[2]->input_schema();
    // Six common person and procedure keys plus action and occurredAt make 8. The measure tool
    // adds six of its own for 12, the deadline tool three for 9.
    EXPECT_EQ(stage["properties"].size(), 8u);
    EXPECT_EQ(stage["required"], Json({"action", "occurredAt"}));
    EXPECT_EQ(measure["properties"].size(), 12u);
    EXPECT_EQ(measure["required"], Json({"action"}));
    // "released" is read by the record but not offered for a start.
    EXPECT_EQ(measure["properties"]["measureKind"]["enum"].size(), 5u);
    // One more than measureKind, because released is a valid result of a change.
    EXPECT_EQ(measure["properties"]["resultingMeasureKind"]["enum"].size(), 6u);
    EXPECT_EQ(deadline["properties"].size(), 9u);
    EXPECT_EQ(deadline["required"], Json({"custodyMeasureId", "title", "dueOn"}));
    EXPECT_EQ(deadline["properties"]["dueOn"]["maxLength"], 10);
    // Pins the whole text, which is joined at run time from a short prefix and the sentence shared
    // by the deadline tool's first-time keys.
    EXPECT_EQ(deadline["properties"]["subjectName"]["description"],
              "人员姓名。只在需要首次建立人员 / 程序时使用；批准机关等信息本工具不记录，写进回复正文。");
}

TEST(CriminalWriteCall, BindingAndCaseAreCheckedBeforeTheArguments) {
    // An array of three numbers fits none of the input records. Getting the binding or case error
    // for it proves that those checks run before the arguments are read.
    const Json malformed = Json::array({1, 2, 3});
    for (const auto& tool : criminal_write_tool_set(std::nullopt)) {
        auto r = tool->call(malformed, context());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "内部错误:刑事写入尚未绑定当前 Host run，拒绝执行");
    }
    for (const auto& tool : criminal_write_tool_set(CriminalRunScope{kBinding})) {
        // Another case and no case at all must give the same refusal.
        for (auto ctx : {context("case-2"), context(std::nullopt)}) {
            auto r = tool->call(malformed, ctx);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "内部错误:刑事写入案件与当前 Host run 不一致");
        }
    }
}

// A null error stands for the long date-time message, which the test keeps once in date_msg.
struct CallCase {
    size_t tool;  // index in the set
    const char* args;
    const char* error;  // the text the agent reads
};

TEST(CriminalWriteCall, ArgumentTable) {
    const auto tools = criminal_write_tool_set(CriminalRunScope{kBinding});
    // Expected for the two rows with a null error: a bare date, and a date-time without offset.
    // Both also break other rules of end, yet only this message may come back.
    const std::string date_msg =
        "参数错误:occurredAt 必须是带 offset 的 RFC3339 时间，例如 2026-09-20T00:00:00+08:00。只知道日期时按当天零点、东八区"
        "补齐，不要只传 YYYY-MM-DD。";
    // Rows with several faults pin the order of the joined messages. Some rows also show what is
    // accepted: "2026-09-20 00:00:00Z" and a fraction with offset -05:30 draw no date message, and
    // a null procedureStage counts as absent. The full-width space before a title counts as a
    // blank, and an empty dueOn reports the blank rule alone, without the format rule.
    const CallCase cases[] = {
        // Unreadable arguments carry the record's title.
        {0, R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","caseId":"x"})",
         "参数错误:刑事阶段参数无效：unknown field `caseId`"},
        {1, R"({"measureKind":"detention"})", "参数错误:强制措施参数无效：missing field `action`"},
        {2, R"({"custodyMeasureId":"m","title":"羁押期限","dueOn":null})", "参数错误:羁押期限参数无效：missing field `dueOn`"},
        {1, R"({"action":"start","measureKind":"house_arrest"})", "参数错误:强制措施参数无效：unknown variant `house_arrest`"},
        {0, R"("enter")", "参数错误:刑事阶段参数无效：invalid type"},
        // The date-time rule fails alone.
        {0, R"({"action":"end","occurredAt":"2026-09-20","authority":" x"})", nullptr},
        {0, R"({"action":"end","occurredAt":"2026-09-20T00:00:00","authority":"x"})", nullptr},
        {0, R"({"action":"end","occurredAt":"2026-09-20T00:00:00+08:00","authority":"某公安局"})",
         "参数错误:end 缺少 subjectPartyEntityId（取 enter 回执里的 subjectPartyEntityId）；end 缺少 procedureId（取 enter "
         "回执里的 procedureId）；end 不接受 authority（end 只接受既有 subjectPartyEntityId 与 procedureId）"},
        {0, R"({"action":"enter","occurredAt":"2026-09-20 00:00:00Z","subjectName":"","procedureStage":null})",
         "参数错误:subjectName 含空值或首尾空白；enter 缺少 Procedure：传 procedureId（取既有回执里的 procedureId）或首次记录时传 "
         "procedureStage"},
        {0, R"({"action":"enter","occurredAt":"2026-09-20T00:00:00.5-05:30","subjectName":"张三 "})",
         "参数错误:subjectName 含空值或首尾空白；enter 缺少 Procedure：传 procedureId（取既有回执里的 procedureId）或首次记录时传 "
         "procedureStage"},
        {1, R"({"action":"start","measureKind":"released","subjectName":"张三","procedureStage":"investigation"})",
         "参数错误:start 的 measureKind 不得为 released（解除请用 action:change）"},
        {1, R"({"action":"start","subjectName":"张三","procedureStage":"investigation","custodyMeasureId":"m","changeKind":"changed","resultingMeasureKind":"arrest"})",
         "参数错误:start 缺少 measureKind（detention/arrest/bail_pending_trial/residential_surveillance/other，不得为 "
         "released）；start 不接受 custodyMeasureId（start 会新建措施并在回执里返回 custodyMeasureId，下一步 change 再带回）；"
         "start 不接受 changeKind、resultingMeasureKind（变更请用 action:change）"},
        {1, R"({"action":"change","subjectPartyEntityId":"p","procedureId":"pr","custodyMeasureId":"m","changeKind":"extended","resultingMeasureKind":"released"})",
         "参数错误:change 的 changeKind 与 resultingMeasureKind 不匹配（released 须成对，非 released 须成对）"},
        {1, R"({"action":"change","subjectPartyEntityId":"p","procedureId":"pr","custodyMeasureId":"m","changeKind":"released","resultingMeasureKind":"arrest"})",
         "参数错误:change 的 changeKind 与 resultingMeasureKind 不匹配（released 须成对，非 released 须成对）"},
        {1, R"({"action":"change","changeKind":"changed","authority":"检察院","custodyPlace":"看守所","measureKind":"arrest"})",
         "参数错误:change 缺少 subjectPartyEntityId（取 start 回执同名字段）；change 缺少 procedureId（取 start 回执同名字段）；"
         "change 缺少 custodyMeasureId（取 start 回执同名字段）；change 缺少 resultingMeasureKind（须与 changeKind 成对：released "
         "配 released，非 released 配非 released）；change 不接受 measureKind（只接受既有编号与成对变更）；change 不接受 "
         "authority、custodyPlace（仅 start 记录；逮捕机关与场所写进回复正文）"},
        {1, R"({"action":"change","subjectPartyEntityId":"p","procedureId":"pr","custodyMeasureId":"m"})",
         "参数错误:change 缺少成对的 changeKind 与 resultingMeasureKind（拘留转逮捕：changeKind:changed + "
         "resultingMeasureKind:arrest；解除：二者 released）"},
        {1, R"({"action":"change","subjectPartyEntityId":"p","procedureId":"pr","custodyMeasureId":"m","resultingMeasureKind":"arrest"})",
         "参数错误:change 缺少 changeKind（须与 resultingMeasureKind 成对：released 配 released，非 released 配非 released）"},
        {2, R"({"custodyMeasureId":"m","title":"羁押期限","dueOn":"2026/11/26"})",
         "参数错误:dueOn 必须是用户确认的 YYYY-MM-DD，例如 2026-11-26，不得计算或改写"},
        {2, R"({"custodyMeasureId":"m","title":"羁押期限","dueOn":"2027-02-30"})",
         "参数错误:dueOn 必须是用户确认的 YYYY-MM-DD，例如 2026-11-26，不得计算或改写"},
        {2, R"({"custodyMeasureId":"m","title":"羁押期限","dueOn":"2026-11-26 "})", "参数错误:dueOn 含空值或首尾空白"},
        {2, R"({"custodyMeasureId":"m","title":"　羁押期限","dueOn":""})",
         "参数错误:title 含空值或首尾空白；dueOn 含空值或首尾空白"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The context matches the binding, so the arguments are the first thing that can fail.
        auto r = tools[c.tool]->call(Json::parse(c.args), context());
        ASSERT_FALSE(r);
        const std::string want = c.error ? c.error : date_msg;
        // Reader errors are compared by prefix only, since rfind(want, 0) equals 0 just when the
        // text starts with want; the reader may add detail after it. Validator texts must match in
        // full.
        if (want.find("无效：") != std::string::npos)
            EXPECT_EQ(r.error().text().rfind(want, 0), 0u) << r.error().text();
        else
            EXPECT_EQ(r.error().text(), want);
        EXPECT_EQ(r.error().code(), "invalid_arguments");
    }
}

TEST(CriminalWriteCall, ValidArgumentsPassTheChecks) {
    // The second row is a positional array in the order of the struct's fields: action, time,
    // subject id, a null name, procedure id. The fields after it may be left out, and lower-case t
    // and z pass as date-time letters.
    const char* stage_ok[] = {
        R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectName":"张三","procedureStage":"investigation"})",
        R"(["end","2026-09-20t00:00:00z","p",null,"pr"])",
    };
    for (const char* a : stage_ok) {
        auto in = read_record_criminal_stage_input(Json::parse(a));
        ASSERT_TRUE(in) << in.error();
        EXPECT_TRUE(validate_record_criminal_stage_input(*in)) << a;
    }
    // Extended with arrest is a valid pair because neither side is released.
    auto change = read_record_custody_measure_input(Json::parse(
        R"({"action":"change","subjectPartyEntityId":"p","procedureId":"pr","custodyMeasureId":"m","changeKind":"extended","resultingMeasureKind":"arrest"})"));
    ASSERT_TRUE(change);
    EXPECT_TRUE(validate_record_custody_measure_input(*change));
    auto deadline = read_record_custody_deadline_input(
        Json::parse(R"({"custodyMeasureId":"m","title":"羁押期限","dueOn":"2026-11-26"})"));
    ASSERT_TRUE(deadline);
    EXPECT_TRUE(validate_record_custody_deadline_input(*deadline));
    // The date must come through exactly as the user confirmed it.
    EXPECT_EQ(deadline->due_on, "2026-11-26");
}

TEST(CriminalStages, ProcedureTypesAndLabels) {
    EXPECT_EQ(procedure_type_id(CriminalProcedureStage::review_prosecution), "criminal_review_prosecution");
    EXPECT_EQ(stage_label(CriminalProcedureStage::supervision_review), "申诉/再审审查");
    // Turns a type id back into its stage, the reverse of procedure_type_id.
    auto back = criminal_stage_from_procedure_type("criminal_retrial");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, CriminalProcedureStage::retrial);
    // An id outside the six criminal ones is an internal error, not an argument error.
    auto civil = criminal_stage_from_procedure_type("trial_first");
    ASSERT_FALSE(civil);
    EXPECT_EQ(civil.error().text(), "内部错误:刑事 Procedure type 不在六阶段闭集");
}

}  // namespace
}  // namespace qm::criminal_stages
