/*
 * Checks the picker conversions and the text helpers on literal JSON, with no database or
 * services. The list tests mix good and malformed elements in one input, so that they show both
 * what is skipped and that the rest keeps its order. Written JSON is mostly parsed again before it
 * is compared, which keeps the checks independent of spacing.
 */
#include "case/case_reads/pickers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::case_reads {
namespace {

TEST(LinkableCases, EntriesAreTrimmedDefaultedAndKeepOrder) {
    // Seven elements, of which five survive: the one with a blank id and the bare number are
    // dropped, so "b" moves up to index 1.
    const auto cases = to_linkable_cases(R"({"cases":[
        {"case_id":" a ","title":"  ","case_number":"","court":" 法院 ","eligibility":"ended_mediated"},
        {"case_id":"   ","title":"丢弃"},
        7,
        {"case_id":"b","title":"乙案","eligibility":"unknown","case_status":"执行中","party_summary":"甲 vs 乙"},
        {"case_id":"c","eligibility":"active"},
        {"case_id":"d","eligibility":"ended"},
        {"case_id":"e"}]})");
    ASSERT_EQ(cases.size(), 5u);
    EXPECT_EQ(cases[0].case_id, "a");
    EXPECT_EQ(cases[0].title, "（未命名案件）");
    EXPECT_FALSE(cases[0].case_number);
    EXPECT_EQ(cases[0].court, "法院");
    // "ended_mediated" here and the bare "ended" of "d" both count as ended; "unknown", "active"
    // and the missing value of "e" do not.
    EXPECT_TRUE(cases[0].ended);
    EXPECT_EQ(cases[1].case_id, "b");
    EXPECT_FALSE(cases[1].ended);
    EXPECT_EQ(cases[1].status, "执行中");
    EXPECT_FALSE(cases[2].ended);
    EXPECT_TRUE(cases[3].ended);
    EXPECT_FALSE(cases[4].ended);
    // Parsed into the ordered type, because the plain one would sort the keys and hide a wrong
    // member order from the check below.
    const auto json = nlohmann::ordered_json::parse(linkable_cases_json(cases));
    EXPECT_EQ(json[1]["partySummary"], "甲 vs 乙");
    EXPECT_TRUE(json[0]["caseNumber"].is_null());
    EXPECT_EQ(json[0]["caseId"], "a");
    // The record's own member order.
    std::vector<std::string> keys;
    for (const auto& item : json[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"caseId", "title", "caseNumber", "court", "status", "partySummary",
                                              "ended"}));
}

TEST(LinkableCases, AnswerWithoutCasesArrayIsEmpty) {
    // Covers each early return: no "cases" member, "cases" of the wrong type, an outer array, and
    // text that is not JSON.
    for (const char* answer : {"{}", R"({"cases":{}})", "[]", "not json", R"({"cases":null})"})
        EXPECT_TRUE(to_linkable_cases(answer).empty()) << answer;
    EXPECT_EQ(linkable_cases_json({}), "[]");
}

TEST(ProjectCaseMaterials, ListOutputIsReadIntoFrontEndRecords) {
    // Five elements give two records: those with no id, with a numeric id, and the bare string are
    // skipped.
    const auto materials = to_project_case_materials(R"([
        {"doc_id":"d1","display_name":"起诉状.pdf","relative_path":"一审/起诉状.pdf","organized_category":"诉状",
         "importance":"high","party_side":"ours","evidence_attitude":null,"submission_stage":"first_instance",
         "quality_state":"ok","excluded":true,"source_view_id":"ignored"},
        {"display_name":"没有 doc_id"},
        {"doc_id":7},
        "d-text",
        {"doc_id":"d2","excluded":"yes","importance":3}])");
    ASSERT_TRUE(materials);
    ASSERT_EQ(materials->size(), 2u);
    const auto out = nlohmann::ordered_json::parse(project_case_materials_json(*materials));
    // Comparing the whole object also proves that "source_view_id" is not carried over and that a
    // null attitude stays null.
    EXPECT_EQ(out[0], nlohmann::ordered_json::parse(R"({"docId":"d1","displayName":"起诉状.pdf",
        "relativePath":"一审/起诉状.pdf","organizedCategory":"诉状","importance":"high","partySide":"ours",
        "evidenceAttitude":null,"submissionStage":"first_instance","qualityState":"ok","excluded":true})"));
    // "d2" has values of the wrong type: the text "yes" does not exclude it, and the number 3 is
    // read as no importance.
    EXPECT_EQ(out[1]["docId"], "d2");
    EXPECT_EQ(out[1]["excluded"], false);
    EXPECT_TRUE(out[1]["importance"].is_null());
    EXPECT_EQ(project_case_materials_json({}), "[]");
}

TEST(ProjectCaseMaterials, OutputThatIsNotAnArrayIsRefused) {
    // The same kinds of input give an empty list for cases but are refused here. A JSON null is
    // refused too, while "[]" is a valid empty list.
    for (const char* output : {"{}", R"({"docs":[]})", "not json", "null"})
        EXPECT_FALSE(to_project_case_materials(output)) << output;
    EXPECT_TRUE(to_project_case_materials("[]")->empty());
}

TEST(MaterialToolResult, DocIdInvalidFlagNeedsABooleanTrue) {
    struct Case {
        const char* output;
        bool flagged;
    };
    // The text "true" is not enough, and neither is a true value outside an object.
    for (const Case& c : {Case{R"({"doc_id_invalid":true})", true}, Case{R"({"document_id_invalid":true})", true},
                          Case{R"({"doc_id_invalid":"true"})", false}, Case{R"({"doc_id_invalid":false})", false},
                          Case{"[true]", false}, Case{"plain text", false}, Case{"{}", false}})
        EXPECT_EQ(output_flags_doc_id_invalid(c.output), c.flagged) << c.output;
}

TEST(MaterialToolResult, FailureTextsGainHintAndPublicToolName) {
    EXPECT_TRUE(is_doc_id_argument_error(true, "缺少有效 doc_id"));
    EXPECT_TRUE(is_doc_id_argument_error(true, "材料不存在"));
    // The same words without the argument-error mark are not about the caller's id, so no hint
    // would follow.
    EXPECT_FALSE(is_doc_id_argument_error(false, "材料不存在"));
    EXPECT_FALSE(is_doc_id_argument_error(true, "缺少有效 query"));
    EXPECT_EQ(shape_tool_failure("参数错误:缺少有效 doc_id", true), "参数错误:缺少有效 doc_id。请用 list_case_docs 获取文档 id。");
    // The name occurs twice, to show that the replacement does not stop at the first.
    EXPECT_EQ(shape_tool_failure("find_in_document 与 find_in_document 失败", false),
              "find_in_case_doc 与 find_in_case_doc 失败");
}

TEST(MaterialToolResult, CaseIdArgumentIsDroppedFromObjectsOnly) {
    EXPECT_EQ(nlohmann::json::parse(strip_case_id_argument(R"({"case_id":"other","doc_id":"d1"})")),
              nlohmann::json({{"doc_id", "d1"}}));
    // Here "case_id" is an array element, not a member, so it stays.
    EXPECT_EQ(strip_case_id_argument(R"(["case_id"])"), R"(["case_id"])");
    EXPECT_EQ(strip_case_id_argument("null"), "null");
    EXPECT_EQ(strip_case_id_argument(R"("s")"), R"("s")");
}

}  // namespace
}  // namespace qm::case_reads
