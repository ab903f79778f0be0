/*
 * Checks projection submissions from the argument rules up to the tool call, then how reporter
 * tool sets and front doors open. The validator tests pass JSON straight in and compare exact
 * error texts, so rewording a message breaks them. The tool test sends several calls through one
 * shared door to show what stays staged between them. The remaining tests start from a matching
 * set of grants, tools and materials and change one part to provoke a particular refusal.
 */
#include <gtest/gtest.h>

#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {
namespace {

using core::Json;

// Supplies each mandatory key, with zero_reason left out. Called without arguments it is therefore
// refused for having no records, which makes it both a base for other cases and a refusal in its
// own right.
Json args(Json contacts = Json::array(), Json fees = Json::array(), Json timeline = Json::array()) {
    return Json{{"party_contacts", std::move(contacts)}, {"fee_records", std::move(fees)},
                {"case_timeline", std::move(timeline)},  {"case_elements", Json::object()},
                {"material_catalog", Json::array()},     {"exclusion_suggestions", Json::array()}};
}

// Repeats one row n times, to reach the row caps without writing the rows out.
Json rows(size_t n, Json row) {
    Json a = Json::array();
    for (size_t i = 0; i < n; ++i) a.push_back(row);
    return a;
}

TEST(ProjectionSubmission, ValidatesEachTableRowAndField) {
    const std::set<std::string> host{"起诉状.pdf"};
    const Json one_contact = Json::array({Json{{"name", "张三"}}});
    struct Case {
        std::string name;
        Json arguments;
        std::string error;  // empty: accepted
    };
    // Each case expects the first error the validator meets. The 1000 and 537 rows stay under the
    // cap of 1536 separately and exceed it by one together, while their text remains below the
    // byte limit. The 70000-character reason breaks its own limit of 500 as well, but total size
    // is checked first.
    std::vector<Case> cases{
        {"not an object", Json::array(), "submit_case_overview_projection 参数必须是 JSON 对象"},
        {"all empty without a reason", args(), "三张记录表（party_contacts / fee_records / case_timeline）全空时必须填写 zero_reason"},
        {"blank reason", [] { auto a = args(); a["zero_reason"] = "  "; return a; }(),
         "zero_reason 不能是空字符串；没有说明时请传 null"},
        {"over 1536 together", args(rows(1000, Json{{"name", "甲"}}), rows(537, Json{{"item", "律师费"}})),
         "投影记录总数超过 1536"},
        {"aliases as an object", args(Json::array({Json{{"name", "张三"}, {"aliases", Json::object()}}})),
         "party_contacts 第 1 行的 aliases 必须是字符串或 null（收到的是 object）。正确样例：\"申请人；委托人\"。只改被点名的字段。"},
        {"is_our_side as text", args(Json::array({Json{{"name", "张三"}, {"is_our_side", "是"}}})),
         "party_contacts 第 1 行的 is_our_side 只能是 true/false/null"},
        {"missing table", [] { auto a = args(); a.erase("fee_records"); return a; }(), "缺少字段 fee_records"},
        {"catalog category outside the seven",
         [&] {
             // The file is on the host list, so the category is the one thing wrong with the
             // catalog row.
             auto a = args(one_contact);
             a["material_catalog"] = Json::array({Json{{"file_name", "起诉状.pdf"}, {"category", "杂项"}}});
             return a;
         }(),
         "material_catalog 第 1 行的 category「杂项」不是七枚举之一"},
        {"case element of a wrong type",
         [&] {
             // The key is unknown and would merely be counted if its value were a string or null;
             // the number refuses the submission because types are checked first.
             auto a = args(one_contact);
             a["case_elements"] = Json{{"未知字段", 5}};
             return a;
         }(),
         "case_elements 的 key「未知字段」的 value 必须是字符串或 null"},
        {"too large", [] { auto a = args(); a["zero_reason"] = std::string(70000, 'x'); return a; }(),
         "submit_case_overview_projection 总载荷超过 65536 字节"},
    };
    for (const auto& c : cases) {
        auto r = validate_case_overview_projection_args(c.arguments, host);
        // Stops the test on an unexpected success, since error() may be read only when there is no
        // value.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(ProjectionSubmission, SkipsRowsItCannotUseAndNormalisesValues) {
    // The first contact exercises mark removal and list joining. The second name is all asterisks,
    // so it normalises to nothing and the row counts as missing its name. The fee note is one
    // character over its limit of 1000.
    auto a = args(Json::array({Json{{"name", "**张三**"}, {"aliases", Json::array({" 申请人 ", nullptr, "委托人"})}},
                               Json{{"name", "***"}}}),
                  Json::array({Json{{"item", "律师费"}, {"note", std::string(1001, 'x')}}}));
    // Valid as text, but dropped because one contact is accepted.
    a["zero_reason"] = "不应保留";
    // The first key is known and loses its bracketed title; the second is unknown and adds one to
    // the ignored count despite its null value.
    a["case_elements"] = Json{{"承办法官", "李四（审判长）"}, {"外加", nullptr}};
    // The second row is well formed without a category, so its absence from the host list is what
    // drops it.
    a["material_catalog"] = Json::array({Json{{"file_name", "起诉状.pdf"}, {"category", "起诉状/申请书"}},
                                         Json{{"file_name", "别处.pdf"}}});
    auto r = validate_case_overview_projection_args(a, {"起诉状.pdf"});
    ASSERT_TRUE(r) << r.error();
    const Json& p = (*r)["payload"];
    ASSERT_EQ(p["party_contacts"].size(), 1u);
    EXPECT_EQ(p["party_contacts"][0]["name"], "张三");
    EXPECT_EQ(p["party_contacts"][0]["aliases"], "申请人；委托人");
    // The item itself was fine: one over-long optional field removes the whole fee row.
    EXPECT_TRUE(p["fee_records"].empty());
    EXPECT_TRUE(p["zero_reason"].is_null());
    EXPECT_EQ(p["case_elements"]["handling_judge"], "李四");
    EXPECT_EQ(p["ignored_case_element_key_count"], 1);
    EXPECT_EQ((*r)["catalog_rows"].size(), 1u);
    // Skips follow the order of checking, record tables before the catalog, and each number is the
    // row's place in the submitted array, counted from 1.
    EXPECT_EQ(p["skipped_rows"], Json::array({"party_contacts#2:缺少必填字段 name",
                                              "fee_records#1:fee_records 第 1 行的 note 超过 1000 字",
                                              "material_catalog#2:file_name「别处.pdf」不在本轮 Host 清单中，该行已丢弃"}));
}

TEST(ProjectionSubmission, LaterAcceptedCallReplacesTheStagedOneAndRefusalsKeepIt) {
    CaseOverviewFrontDoor::Setup s;
    s.refill = true;
    auto door = std::make_shared<CaseOverviewFrontDoor>(std::move(s));
    auto tool = make_submit_case_overview_projection_tool(door);
    // Returns the text the agent would see. It serves accepted and refused calls alike, because a
    // refusal is ordinary output too.
    auto send = [&](const Json& a) { return tool->call(a, host_tools::ToolCallContext{})->content; };
    // Compared as raw text, so key order and spacing are part of the expectation.
    EXPECT_EQ(send(args(Json::array({Json{{"name", "甲"}}}))),
              "{\"case_timeline\":0,\"fee_records\":0,\"material_catalog\":0,\"party_contacts\":1,"
              "\"projection_disposition\":\"staged_replace\",\"skipped_rows\":[]}");
    send(args(Json::array({Json{{"name", "乙"}}})));
    // No records and no reason, so this is refused after 乙 has already replaced 甲.
    const std::string refused = send(args());
    EXPECT_TRUE(refused.ends_with("\n看板 JSON 未被接受；报告正文仍保留。只改正被点名的表、行和字段后再次调用 submit_case_overview_projection。"));
    EXPECT_EQ(door->last_projection_rejection(),
              "三张记录表（party_contacts / fee_records / case_timeline）全空时必须填写 zero_reason");
    // Taking the projection hands it over and empties the slot: 乙 comes out, untouched by the
    // refusal, and a second take finds nothing.
    auto staged = door->take_staged_projection();
    ASSERT_TRUE(staged);
    EXPECT_EQ((*staged)["payload"]["party_contacts"][0]["name"], "乙");
    EXPECT_FALSE(door->take_staged_projection());
}

}  // namespace
}  // namespace qm::overview_report

namespace qm::overview_report {
namespace {

TEST(ReporterTools, GrantMustEqualTheModesClosedSet) {
    const auto full = reporter_tool_names(ReporterToolMode::Full);
    // Grants the four tools of Full while asking for Incremental, which expects six.
    auto r = check_reporter_tool_grant({full.begin(), full.end()}, ReporterToolMode::Incremental);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Case Overview Reporter tool grant 不是精确闭集（模式 Incremental，应为 6 件，实际 4 件）");
    auto door = std::make_shared<CaseOverviewFrontDoor>(CaseOverviewFrontDoor::Setup{});
    // The refill mode is satisfied by its single tool, so the empty list of case-document tools is
    // enough here.
    auto refill = build_reporter_tool_set(ReporterToolMode::ProjectionRefill, door, {},
                                          {"submit_case_overview_projection"});
    ASSERT_TRUE(refill) << refill.error();
    EXPECT_EQ((*refill)[0]->name(), "submit_case_overview_projection");
    // Without the case-document tools the registry does not close over the grant.
    auto missing = build_reporter_tool_set(ReporterToolMode::Full, door, {}, {full.begin(), full.end()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "案件总览正门 ToolRegistry 与 ExecutionGrant 不闭合");
}

}  // namespace
}  // namespace qm::overview_report

namespace qm::overview_report {
namespace {

// A stub for the case-document tools. The tests compare names, so the description repeats the name
// and call returns an empty JSON object.
class NamedTool final : public host_tools::HostTool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_; }
    core::Json input_schema() const override { return core::Json::object(); }
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&, const host_tools::ToolCallContext&) const override {
        return host_tools::ToolOutput{"{}", {}, 0, false};
    }

private:
    std::string name_;
};

// Builds an opening that is accepted as it stands; a test then breaks one part. The flag changes
// two things that have to agree, the granted names and the incremental basis.
FrontDoorOpening opening(bool incremental) {
    FrontDoorOpening o;
    const auto names = reporter_tool_names(incremental ? ReporterToolMode::Incremental : ReporterToolMode::Full);
    o.granted = {names.begin(), names.end()};
    for (std::string n : {"list_case_docs", "read_case_doc", "find_in_document"})
        o.case_doc_tools.push_back(std::make_unique<NamedTool>(n));
    JobSourceSetEntry e;
    // The catalog entry and the current material below carry the same source_ref, which ties the
    // readable text to its listing.
    e.catalog_item_ref = "case-material:" + std::string(32, 'a');
    e.source_ref = "case-source:" + std::string(32, 'a');
    e.file_name = "起诉状.pdf";
    e.processing_status = "ready";
    o.catalog.entries = {e};
    o.materials.current = {{*e.source_ref, e.file_name, "pdf", "摘要", "verified"}};
    if (incremental) o.incremental = IncrementalReportBasis{};
    return o;
}

TEST(FrontDoorOpening, OpensOnlyOnAnExactGrantAndReadableMaterials) {
    auto inc = open_case_overview_front_door(opening(true));
    ASSERT_TRUE(inc) << inc.error();
    std::vector<std::string> names;
    for (const auto& t : inc->tools) names.push_back(t->name());
    // Vector equality also fixes the order of the tools, not just which ones are present.
    EXPECT_EQ(names, reporter_tool_names(ReporterToolMode::Incremental));
    EXPECT_NE(inc->brief.find("\"must_true_read_before_write\":false"), std::string::npos);
    EXPECT_NE(inc->brief_summary.find("\"material_count\":1"), std::string::npos);

    auto wrong = opening(true);
    const auto full = reporter_tool_names(ReporterToolMode::Full);
    // The basis still says incremental while the grant is that of Full, so the opening is refused
    // with the same message as the direct grant check.
    wrong.granted = {full.begin(), full.end()};
    EXPECT_EQ(open_case_overview_front_door(std::move(wrong)).error(),
              "Case Overview Reporter tool grant 不是精确闭集（模式 Incremental，应为 6 件，实际 4 件）");
    auto none = opening(false);
    none.materials.current.clear();
    EXPECT_EQ(open_case_overview_front_door(std::move(none)).error(), "案件总览正门未找到可读取的当前材料");
    // Again nothing is readable, but one original is listed as changed; that selects the message
    // asking for a new scan instead of the one saying no material was found.
    auto changed = opening(false);
    changed.materials.current.clear();
    changed.materials.original_changed = {{"case-source:" + std::string(32, 'a'), "起诉状.pdf"}};
    EXPECT_EQ(open_case_overview_front_door(std::move(changed)).error(),
              "本案材料的原件在扫描后都已变化或不在原位，请到材料页重新扫描后再分析");

    // A refill opens with no materials at all, unlike the openings above; its brief carries the
    // finished report text instead.
    auto refill = open_case_overview_refill_front_door({"submit_case_overview_projection"}, "# 报告", {}, {});
    ASSERT_TRUE(refill) << refill.error();
    EXPECT_TRUE(refill->brief.starts_with("{\"current_materials\":[],\"report_markdown\":\"# 报告\""));
}

}  // namespace
}  // namespace qm::overview_report
