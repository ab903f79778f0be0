/*
 * Follows a case overview report from Markdown to the rows a board shows. The first tests call the
 * parsers, the payload reader and small naming rules directly. The fixture tests then seed a
 * report head with its document and report versions, turn the body into a payload, store that as a
 * host projection, acknowledge it on the head and read the board back; the last ones draw case
 * facts, parties and an enforcement procedure from the same kind of payload. Fixture rows share
 * ids built from the data space, and a further report version needs add_version before
 * advance_head.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "case/case_detail/case_detail.h"
#include "case/case_detail/legacy_projection_test_support.h"
#include "case/case_domain/gateway_test_support.h"
#include "case/analysis_jobs/analysis_job.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "case/material_actions/material_metadata.h"
#include "projects/overview_projection/overview_projection.h"

namespace qm::overview_projection {
namespace {

using core::Json;

// Reads the fixture file whole at each call, so a test may edit its copy freely. The stream is not
// checked here: a missing file gives an empty string, which shows up as a parse error in the first
// test that uses it.
std::string realistic_report() {
    std::ifstream in(std::string(QM_OVERVIEW_PROJECTION_TESTDATA) + "/report.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The report with its cover left out, so that section seven is the source.
std::string without_cover(std::string body) {
    // Both headings must be in the body. The erase stops right before the second one, so section
    // two keeps its heading. Without the first heading erase throws, and without the second it
    // would cut away the rest of the report, section seven included.
    const size_t a = body.find("## 一、案件要素");
    const size_t b = body.find("## 二、");
    body.erase(a, b - a);
    return body;
}

// --- parsers ---------------------------------------------------------------------------

TEST(CoverParser, ReadsTheCoverAndTheReportTables) {
    // The error text is streamed only in the macro's failure branch, so error() is not called on a
    // result that holds a value. The tests below rely on the same order throughout.
    auto p = parse_case_elements_cover(realistic_report());
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->case_elements);
    const auto& e = *p->case_elements;
    EXPECT_EQ(e.cause, "民间借贷纠纷");
    EXPECT_EQ(e.trial_case_number, "（2025）京0105民初12345号");
    EXPECT_EQ(e.enforcement_case_number, std::nullopt);  // an empty value is no value
    EXPECT_EQ(e.case_domain, "民商事");
    EXPECT_EQ(e.procedure_stage, "一审");
    EXPECT_EQ(e.case_status, "审理中");
    EXPECT_EQ(e.handling_judge, "王五");
    ASSERT_EQ(p->party_contacts.size(), 3u);
    // The side is a value with three states: ours, the other side, or not known. The third contact
    // is a judge and belongs to neither party, so its side has to stay empty instead of reading as
    // false.
    EXPECT_EQ(p->party_contacts[0].is_our_side, true);
    EXPECT_EQ(p->party_contacts[1].is_our_side, false);
    EXPECT_EQ(p->party_contacts[2].is_our_side, std::nullopt);
    EXPECT_EQ(p->party_contacts[2].aliases, "审判长");
    ASSERT_EQ(p->fee_records.size(), 1u);
    EXPECT_EQ(p->fee_records[0].receipt_no, "SJ-001");
    // The cover road finds three timeline nodes where section seven of the same fixture has two.
    // That difference explains the row counts further down: 3 contacts + 1 fee + 3 events + case
    // elements = 8 by the cover, and 7 by section seven.
    ASSERT_EQ(p->case_timeline.size(), 3u);
    EXPECT_EQ(p->case_timeline[1].expires_at, "2025-04-15");
    EXPECT_EQ(p->zero_reason, std::nullopt);
}

TEST(CoverParser, LineFormsAndRefusals) {
    struct Case {
        std::string body;
        // A success is written as field=value and a refusal as the plain error text, so one string
        // covers both outcomes. No error text listed here holds an equals sign, which keeps the
        // two forms apart.
        std::string expect;  // a member's value, or the error
    };
    // 250 characters go in and the note is expected to hold the last 50 behind a prefix, so a
    // cause keeps its first 200 characters and the rest moves to the note instead of being lost.
    const std::string long_cause(250, 'x');
    // The rows pin the line rules one by one: a half-width colon works like the full-width one, an
    // unknown key is passed over, the last of two equal keys wins, and a third-level heading stays
    // inside the section while the next second-level one ends it. The status 进行中 is read only
    // together with a stage: with 二审 it becomes 审理中, alone it gives no value.
    const Case cases[] = {
        {"## 一、案件要素\n立案日期: 2024-05-01\n", "filed_at=2024-05-01"},
        {"## 一、案件要素\n时间: 10：00\n备注：无\n", "note=无"},
        {"## 一、案件要素\n案由：甲\n案由：乙\n", "cause=乙"},
        {"## 一、案件要素\n当前程序阶段：二审阶段\n", "procedure_stage=二审"},
        {"## 一、案件要素\n当前程序阶段：破产清算\n案由：x\n", "procedure_stage=<none>"},
        {"## 一、案件要素\n案件状态：执行完毕\n", "case_status=已结案"},
        {"## 一、案件要素\n当前程序阶段：二审\n案件状态：进行中\n", "case_status=审理中"},
        {"## 一、案件要素\n案件状态：进行中\n", "case_status=<none>"},
        {"## 一、案件要素\n### 小节\n案由：甲\n## 二、其他\n备注：不读\n", "note=<none>"},
        {"## 一、案件要素\n案由：" + long_cause + "\n", "note=案由余下：" + std::string(50, 'x')},
        {"## 一、案件要素\n备注：\n", "案件要素节没有可解析的字段"},
        {"# 案件总览\n案由：甲\n", "报告没有「一、案件要素」封面，Host 不从散文抠格子"},
    };
    for (const auto& c : cases) {
        auto p = parse_case_elements_cover(c.body);
        // A row that should parse but is refused still fails the test, because its field=value
        // text cannot equal an error message.
        if (!p) {
            EXPECT_EQ(p.error(), c.expect) << c.body;
            continue;
        }
        ASSERT_TRUE(p->case_elements);
        const auto& e = *p->case_elements;
        // For a row that expects a refusal but parses, find returns npos and the field becomes the
        // whole error text. The comparison below then appends an equals sign and a value to it, so
        // the mismatch is reported.
        const std::string field = c.expect.substr(0, c.expect.find('='));
        const Text value = field == "filed_at"          ? e.filed_at
                           : field == "note"            ? e.note
                           : field == "cause"           ? e.cause
                           : field == "procedure_stage" ? e.procedure_stage
                                                        : e.case_status;
        EXPECT_EQ(field + "=" + value.value_or("<none>"), c.expect) << c.body;
        // None of the parsed bodies has contacts, fees or timeline nodes in the first three
        // sections, so each carries the reason for its empty lists beside the case elements it did
        // yield.
        EXPECT_EQ(p->zero_reason, "报告前三节未列出联系人、收费或时间轴节点");
    }
}

TEST(SectionSevenParser, ReadsTheFixedTables) {
    // Section seven is read on its own here although the report also has a cover; the two parsers
    // do not look at each other's part.
    auto p = parse_projectable_records_section(realistic_report());
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->party_contacts.size(), 3u);
    EXPECT_EQ(p->party_contacts[0].name, "张三");  // the file citation is dropped
    EXPECT_EQ(p->party_contacts[0].is_our_side, true);
    // The two roles of the judge end up in one contact: the first role stays as the role and the
    // other one moves to the aliases. The cover road, checked further up, gives the same contact
    // the alias 审判长.
    EXPECT_EQ(p->party_contacts[2].role, "审判长");  // two roles of one judge merged
    EXPECT_EQ(p->party_contacts[2].aliases, "审判员（主审）");
    ASSERT_EQ(p->fee_records.size(), 1u);  // the blank row is dropped
    EXPECT_EQ(p->fee_records[0].note, "（依据《委托代理合同》）");
    EXPECT_EQ(p->case_timeline.size(), 2u);  // a blank line does not end a table
    ASSERT_TRUE(p->case_elements);
    EXPECT_EQ(p->case_elements->handling_judge, "王五");
    // Section seven's fixed keys number fifteen and the case domain is not among them, while the
    // stored case elements have sixteen keys. A projection made from this section alone therefore
    // has no domain.
    EXPECT_EQ(p->case_elements->case_domain, std::nullopt);
    // A key the table does not know is counted and skipped, not refused. A missing known key or a
    // repeated one is an error, as the next test shows.
    EXPECT_EQ(p->ignored_case_element_key_count, 1u);
}

TEST(SectionSevenParser, MalformedSectionsAreRefusedWithTheirTexts) {
    // The three tables must come in the order contacts, fees, timeline, and each has a fixed
    // header. The bodies below are put together from these pieces, so that each differs from a
    // readable section in one place.
    const std::string contacts =
        "### 联系人\n| role | name | aliases | phone | email | id_no | address | is_our_side |\n|---|---|---|---|---|---|---|---|\n";
    const std::string fees = "### 收费\n| item | amount | charged_at | receipt_no | note |\n|---|---|---|---|---|\n";
    // Alignment colons on either side of a separator cell are accepted. What counts is the dashes:
    // three are enough, and the fee table with a cell of two dashes below is refused.
    const std::string timeline = "### 时间轴\n| event | date | note | expires_at |\n| :---: | --- | ---: | --- |\n";
    const std::string head = "## 七、可投影记录\n";
    struct Case {
        std::string body, error;
    };
    const Case cases[] = {
        {"# 报告\n正文\n", "案件总览报告缺少“七、可投影记录”章节，无法生成概览表"},
        {head + "### 案件要素\n" + contacts + fees + timeline, "报告第七节缺少固定三级标题“### 联系人”"},
        {head + "说明 | 不是表格\n" + contacts, "报告第七节“联系人”表之前的内容不是合法 Markdown 表格行（每行必须以 | 开头并以 | 结尾）：说明 | 不是表格"},
        {head + "### 联系人\n| role | name |\n|---|---|\n", "联系人表表头或列顺序错误，应为：| role | name | aliases | phone | email | id_no | address | is_our_side |"},
        {head + "### 联系人\n| role | name | aliases | phone | email | id_no | address | is_our_side |\n\n|---|---|---|---|---|---|---|---|\n",
         "联系人表 Markdown 分隔行格式错误"},
        {head + contacts + "### 收费\n| item | amount | charged_at | receipt_no | note |\n| -- | --- | --- | --- | --- |\n",
         "收费表 Markdown 分隔行格式错误"},
        {head + contacts + fees + timeline + "### 附表\n", "报告第七节固定表格之后出现无法识别的表格内容（第 11 行），请只保留固定表格"},
        {head + contacts + "| 原告 | | | | | | | |\n" + fees + timeline, "联系人表第 1 行缺少 name"},
        {head + contacts + "| 原告 | 张三 | | | | | | 是 |\n" + fees + timeline, "联系人表第 1 行的 is_our_side 只能填写 true/false 或留空"},
        {head + contacts + fees + "| | | | | |\n| | 100 | | | |\n" + timeline, "收费表第 2 行缺少 item"},
        {head + contacts + fees + timeline + "| 立案 | 2025-01-01 |\n", "时间轴表第 1 行应有 4 列，实际有 2 列"},
        {head + contacts + fees + timeline + "### 案件要素\n| key | value |\n|---|---|\n| 案由 | 甲 |\n",
         "案件要素表缺少固定 key：审判案号、执行案号、受理法院/承办机关、案件类型、当前程序阶段、案件状态、我方代理立场、委托人、"
         "对方当事人、诉讼金额、立案日期、预计结案日期、承办法官、备注；无依据时应保留 key 并将 value 留空"},
        {head + contacts + fees + timeline + "### 案件要素\n| key | value |\n|---|---|\n| 案由 | 甲 |\n| 案由 | 乙 |\n",
         "案件要素表的已知 key“案由”重复"},
    };
    for (const auto& c : cases) {
        auto p = parse_projectable_records_section(c.body);
        // Streaming the body on failure tells which row of the table was at fault, since the loop
        // has no other label.
        ASSERT_FALSE(p) << c.body;
        EXPECT_EQ(p.error(), c.error) << c.body;
    }
    // Three tables without data rows are a valid section and yield a reason for being empty, not
    // an error. The next second-level heading ends the section, so the extra table under it is not
    // counted as unknown content.
    auto empty = parse_projectable_records_section(head + contacts + fees + timeline + "## 八、其他\n### 附表\n");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->zero_reason, "报告第七节三张表均明确为空");
    EXPECT_FALSE(empty->case_elements);
}

TEST(SectionSevenParser, CellsAndNames) {
    // A trailing citation is cut when it names a file with a known extension. The extension is
    // compared with its case, so .JPG leaves the cell as it was, and a remark that cites a statute
    // instead of a file stays too.
    EXPECT_EQ(clean_table_cell("借条（见《证据3-借条.jpg》）"), "借条");
    EXPECT_EQ(clean_table_cell("借条（见《证据3-借条.JPG》）"), "借条（见《证据3-借条.JPG》）");
    EXPECT_EQ(clean_table_cell("（依据《民法典》）"), "（依据《民法典》）");
    // The name ends where the next official title begins, so a second person run into the same
    // cell is left out. Surrounding blanks, a bracketed title and a closing full stop are dropped
    // as well.
    EXPECT_EQ(normalize_handling_judge("王五执行员赵六"), "王五");
    EXPECT_EQ(normalize_handling_judge(" 李四（审判长）。"), "李四");
    // The level is simply the number of hash signs, here one more than Markdown's six. Signs with
    // no text after them make no heading at all.
    EXPECT_EQ(markdown_heading_level("####### 七级"), 7u);
    EXPECT_EQ(markdown_heading_level("###"), std::nullopt);
    EXPECT_EQ(clean_markdown_cell("**案由**"), "案由");
    // A bold marker that is never closed is removed like a matched pair, so a cell whose emphasis
    // was cut short still compares equal to its key.
    EXPECT_EQ(clean_markdown_cell("**备注"), "备注");
    // Parties are never merged; officials with different phones stay two.
    std::vector<PartyContactProjection> people = {
        {"原告", "张三", {}, {}, {}, {}, {}, {}},
        {"原告", "张三", {}, {}, {}, {}, {}, {}},
        {"审判长", "王五", {}, "1", {}, {}, {}, {}},
        {"审判员", "王五", {}, "2", {}, {}, {}, {}},
    };
    EXPECT_EQ(merge_official_contacts(people).size(), 4u);
}

// --- payload records -------------------------------------------------------------------

TEST(PayloadRecords, StoredFormAndStrictReading) {
    CaseOverviewProjectionPayload p;
    p.zero_reason = "报告前三节未列出联系人、收费或时间轴节点";
    // The stored form leaves out case elements and the ignored key count when there are none,
    // while a contact row writes its empty cells as null. The exact bytes matter, because the
    // payload is sealed by a hash of this text.
    EXPECT_EQ(stored_payload_json(p),
              R"({"party_contacts":[],"fee_records":[],"case_timeline":[],"zero_reason":"报告前三节未列出联系人、收费或时间轴节点"})");
    EXPECT_EQ(party_contact_json({{}, "张三", {}, {}, {}, {}, {}, {}}),
              R"({"role":null,"name":"张三","aliases":null,"phone":null,"email":null,"id_no":null,"address":null,"is_our_side":null})");
    struct Case {
        std::string text;
        bool ok;
    };
    // Reading is strict in both directions: an unknown key, a missing list, a value of the wrong
    // type, a negative count and a repeated key each refuse the whole payload. No part of a bad
    // payload is taken over.
    const Case cases[] = {
        {R"({"party_contacts":[],"fee_records":[],"case_timeline":[],"zero_reason":"x"})", true},
        {R"({"party_contacts":[],"fee_records":[],"case_timeline":[],"zero_reason":"x","extra":1})", false},
        {R"({"party_contacts":[],"fee_records":[]})", false},
        {R"({"party_contacts":[{"is_our_side":"true"}],"fee_records":[],"case_timeline":[]})", false},
        {R"({"party_contacts":[],"fee_records":[],"case_timeline":[],"ignored_case_element_key_count":-1})", false},
        {R"({"party_contacts":[],"party_contacts":[],"fee_records":[],"case_timeline":[]})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_payload_json(c.text).has_value(), c.ok) << c.text;

    CaseOverviewProjectionPayload big;
    // The limit includes its own value: 1536 records pass and the one appended next makes 1537 and
    // is refused.
    big.case_timeline.assign(1536, TimelineProjection{"开庭", {}, {}, {}});
    EXPECT_TRUE(validate_projection_payload(big));
    big.case_timeline.push_back({"开庭", {}, {}, {}});
    EXPECT_EQ(validate_projection_payload(big).error(), "投影记录总数超过 1536");
    CaseOverviewProjectionPayload blank;
    // A cell that holds nothing but a blank does not count as content, so this fee row is an empty
    // row and refuses the payload.
    blank.fee_records.push_back({" ", {}, {}, {}, {}});
    EXPECT_EQ(validate_projection_payload(blank).error(), "投影包含全空行");
}

TEST(PayloadRecords, TimelineRowPayloads) {
    struct Case {
        std::string text;
        std::string expect;  // the event read, or the error
    };
    // Absent keys are allowed and read as no value, and blanks around the object do no harm.
    // Errors start with the row id passed in, so that a caller reading many rows can tell which
    // one was bad.
    const Case cases[] = {
        {R"({"event":"开庭","date":"2025-05-20","note":null,"expires_at":null})", "开庭"},
        {R"(  {"event":"开庭"}  )", "开庭"},
        {R"({"event":"开庭","extra":1})", "r1: unknown field `extra`"},
        {R"({"event":"开庭","event":"立案"})", "r1: duplicate field `event`"},
        {R"({"event":7})", "r1: invalid type: integer `7`, expected a string"},
        {R"(["开庭"])", "r1: invalid type: sequence, expected struct TimelineProjection"},
    };
    for (const auto& c : cases) {
        auto r = parse_timeline_row_payload("r1", c.text);
        // The same column holds the event or the error, so a row that should be refused but reads
        // fails by comparison too.
        EXPECT_EQ(r ? r->event.value_or("<none>") : r.error(), c.expect) << c.text;
    }
    // Text after the closing brace is refused, and so are 200 nested arrays, which have to come
    // back as an error instead of exhausting the stack. The wording of neither message is fixed
    // here.
    EXPECT_FALSE(parse_timeline_row_payload("r1", R"({"event":"开庭"} x)"));
    EXPECT_FALSE(parse_timeline_row_payload("r1", std::string(200, '[') + std::string(200, ']')));
}

TEST(Stance, ContactSidesFromTheConfirmedStance) {
    // The order of these seven people is the order of the sides below. The last two carry one name
    // in opposing roles, which is why they stay undecided under the plaintiff's stance although
    // each role alone would be clear.
    const std::vector<PartyContactProjection> people = {
        {"原告", "甲", {}, {}, {}, {}, {}, {}},     {"被告", "乙", {}, {}, {}, {}, {}, {}},
        {"第三人", "丙", {}, {}, {}, {}, {}, {}},   {"代理律师", "丁", {}, {}, {}, {}, {}, {}},
        {"被上诉人", "戊", {}, {}, {}, {}, {}, {}}, {"原告", "己", {}, {}, {}, {}, {}, {}},
        {"被告", "己", {}, {}, {}, {}, {}, {}},
    };
    using S = ContactSide;
    struct Case {
        std::string stance;
        std::vector<S> sides;
    };
    // Sides are decided only where the stance settles them. For 上诉人 the one contact with the
    // opposite role, 被上诉人, is theirs and plaintiffs and defendants stay open; a third party's
    // stance makes the third party ours and gives nobody to the other side.
    const Case cases[] = {
        {"原告方", {S::ours, S::theirs, S::undecided, S::undecided, S::undecided, S::undecided, S::undecided}},
        {"上诉人", {S::undecided, S::undecided, S::undecided, S::undecided, S::theirs, S::undecided, S::undecided}},
        {"第三人", {S::undecided, S::undecided, S::ours, S::undecided, S::undecided, S::undecided, S::undecided}},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_contact_sides(c.stance, people), c.sides) << c.stance;
}

TEST(CatalogGuards, NamesCategoriesAndSides) {
    // The key is what remains once the folder, a numbered evidence or attachment prefix, a leading
    // number and the extension are gone. Full-width digits and full stops count like the usual
    // ones, so different spellings of one title meet in the same key.
    EXPECT_EQ(catalog_title_key("证据3-借条.pdf"), "借条");
    EXPECT_EQ(catalog_title_key("材料/附件３．借条.jpg"), "借条");
    EXPECT_EQ(catalog_title_key("01 起诉状.docx"), "起诉状");
    // A name of 121 characters is too long to show, and one with a control character such as a tab
    // is refused as well; both come back as no name, not as a shortened or repaired one.
    EXPECT_EQ(acceptable_display_name(std::string(121, 'a')), std::nullopt);
    EXPECT_EQ(acceptable_display_name(std::string("借\t条")), std::nullopt);
    // Categories are matched against a fixed list of full names. 证据 is not on it, while 证据材料 is
    // what the governance test further down stores.
    EXPECT_EQ(allowed_material_category(std::string("证据")), std::nullopt);
    // Repeated sides collapse into one and come out in a fixed order, plaintiff before defendant,
    // whatever order the report used. Roles outside the accepted sides give an empty list.
    EXPECT_EQ(party_sides_of(std::string("被告/原告/被告")), (std::vector<std::string>{"原告", "被告"}));
    EXPECT_TRUE(party_sides_of(std::string("申请人")).empty());
    // The proposed title holds the key of another file in the list, so it may describe the wrong
    // material. In the second call both files reduce to the same key 借条, and a file's own key is
    // no mention of another one.
    EXPECT_TRUE(mentions_other_material("民事起诉状与借款合同", "起诉状.pdf", {"起诉状.pdf", "借款合同.pdf"}));
    EXPECT_FALSE(mentions_other_material("借条照片", "证据3-借条.jpg", {"证据3-借条.jpg", "借条.png"}));
}

TEST(Refill, ClosingMessage) {
    EXPECT_EQ(refill_closing_message({}), "看板已补填，本轮报告与投影均已收口");
    // Seven names go in, five are written out and the count still says 7, so the message stays
    // short without hiding how many files are concerned.
    std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
    EXPECT_EQ(refill_closing_message(seven),
              "看板已补填，本轮报告与投影均已收口；7 份材料原件在本轮分析后已变化或不在原位（a、b、c、d、e 等 7 份），"
              "看板按已落库报告投影、未重读这些原件。如需按新材料更新，请点「重新分析」（会先补扫再分析）");
}

// --- the projection on a seeded report -------------------------------------------------

// A case with an edited report version 1 of the realistic report: its head,
// workspace document and read coverage as the report commit leaves them.
class ProjectionTest : public case_domain::testing::GatewayFixture {
protected:
    void SetUp() override {
        // The base fixture has to run first, because the data space, the case id and the principal
        // used below come from it. Some tests call SetUp again to get a case of their own, so
        // nothing here may assume it runs just once.
        GatewayFixture::SetUp();
        head = "head-" + space;
        doc = "docr-" + space;
        const std::string t = "'2026-03-01T08:00:00+00:00'";
        // These rows point at one another, and some at ids that no row has, such as the analysis
        // job. They go in with foreign keys off and the table's triggers removed, which also frees
        // them from any order.
        exec_unguarded("workbench_workspaces",
                       "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, "
                       "created_at, updated_at) VALUES ('ws-" + space + "', '" + space + "', 'case', '" + case_id +
                           "', '案件台', 1, " + t + ", " + t + ")");
        exec_unguarded("workbench_documents",
                       "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                       "current_body, created_at, updated_at) VALUES ('" + doc + "', '" + space + "', 'ws-" + space +
                           "', '案件总览', 1, '', " + t + ", " + t + ")");
        // The head starts at revision 1 with nothing projected, the state that head_state writes
        // as 1:not_projected: and that the acknowledgement tests start from.
        exec_unguarded("case_overview_report_heads",
                       "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, "
                       "document_id, current_report_version, freshness_state, current_catalog_id, "
                       "current_catalog_manifest_sha256, projection_state, projected_report_version_id, revision, "
                       "created_at, updated_at) VALUES ('" + head + "', '" + space + "', '" + case_id + "', 'ws-" + space +
                           "', '" + doc + "', 1, 'current', 'cat-" + space + "', '" + manifest +
                           "', 'not_projected', NULL, 1, " + t + ", " + t + ")");
        add_version(1, realistic_report());
    }

    // Document version `n` holding `body` and report version `n` with its coverage.
    void add_version(int n, const std::string& body) {
        // The version number doubles as the day of the month behind a fixed zero, so n has to stay
        // between 1 and 9 for the timestamps to be well formed.
        const std::string t = "'2026-03-0" + std::to_string(n) + "T08:00:00+00:00'", v = std::to_string(n);
        // The statements are built as text, so a single quote in the report body has to be doubled
        // or it would end the SQL string early.
        auto quoted = [](const std::string& s) {
            std::string out = "'";
            for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
            return out + "'";
        };
        exec_unguarded("workbench_document_versions",
                       "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
                       "created_at) VALUES ('" + doc + "', " + v + ", " + quoted(body) + ", '" + principal + "', " + t + ")");
        // The report version carries the hash of the body stored just above.
        // load_projectable_report compares the two, so a test that wants another body needs a new
        // version and cannot just edit the document.
        exec_unguarded("case_overview_report_versions",
                       "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                       "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                       "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, "
                       "created_at) VALUES ('rv" + v + "-" + space + "', '" + space + "', '" + case_id + "', '" + head +
                           "', " + v + ", 'edited', 'cat-" + space + "', '" + manifest + "', '" + doc + "', " + v + ", '" +
                           core::sha256_hex(body) + "', 'job-" + space + "', NULL, NULL, " + t + ")");
        // Coverage is stored for each report version under the same catalog and manifest, with one
        // item read in depth. The counts have to agree with the lists beside them: one deep item
        // and none of the others.
        exec_unguarded("case_overview_report_read_coverages",
                       "INSERT INTO case_overview_report_read_coverages (report_version_id, data_space_id, case_file_id, "
                       "catalog_id, catalog_manifest_sha256, deep_item_refs_json, summary_item_refs_json, "
                       "unread_item_refs_json, failed_item_refs_json, deep_count, summary_count, unread_count, "
                       "failed_count, cumulative_input_tokens, created_at) VALUES ('rv" + v + "-" + space + "', '" + space +
                           "', '" + case_id + "', 'cat-" + space + "', '" + manifest +
                           "', '[\"item-1\"]', '[]', '[]', '[]', 1, 0, 0, 0, 100, " + t + ")");
    }

    // The head moves on to report version `n` as a report commit does.
    void advance_head(int n) {
        // This goes through the ordinary exec, with the triggers in place, and that is its point:
        // the update of the head is what makes the storage mark an existing host projection stale.
        // The CASE keeps a head that was never projected at not_projected and turns any other
        // state into stale.
        exec("UPDATE case_overview_report_heads SET current_report_version = " + std::to_string(n) +
             ", revision = revision + 1, projection_state = CASE WHEN projected_report_version_id IS NULL THEN "
             "'not_projected' ELSE 'stale' END, updated_at = '2026-03-0" + std::to_string(n) +
             "T09:00:00+00:00' WHERE id = '" + head + "'");
    }

    // Inserts into a guarded table of the report side, which this module only reads.
    void exec_unguarded(const std::string& table, const std::string& sql) {
        // The named table has to be the one the statement writes, since only that table's triggers
        // are taken away. A failed ASSERT in here leaves just this helper; the calling test goes
        // on with the failure recorded.
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        std::vector<std::pair<std::string, std::string>> triggers;
        {
            // sqlite_master keeps the full CREATE TRIGGER text, so running it again restores each
            // trigger as it was. The inner block ends this read before the schema is changed on
            // the same connection.
            auto t = conn->get().prepare_uncached("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1");
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->bind(1, table));
            while (*t->step()) triggers.emplace_back(t->column_text(0), t->column_text(1));
        }
        for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec("DROP TRIGGER " + tr.first));
        ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = OFF"));
        // The outcome is kept and looked at last. Foreign keys and triggers are back by then, so a
        // statement that fails does not leave the table open for the rest of the test.
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = ON"));
        for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec(tr.second));
        ASSERT_TRUE(done) << done.error().text();
    }

    // Each call reads the head afresh, and the result carries the head revision seen at that
    // moment. Tests hold on to one to play a caller who is behind. A function with a return value
    // cannot use ASSERT, so a failed read is recorded and an empty version handed back.
    analysis_worker::VerifiedReportVersion report() {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto r = load_projectable_report(conn->get(), space, case_id);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : analysis_worker::VerifiedReportVersion{};
    }

    // Gives a null value when the case has no projection to show, which tests check with is_null.
    // The last argument would be the case's own projection, needed just for conflict marks, so it
    // is left out here.
    Json board() {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto b = case_detail::load_case_elements_projection(conn->get(), space, case_id, nullptr);
        EXPECT_TRUE(b) << b.error();
        return b ? *b : Json();
    }

    std::expected<Json, std::string> project_current() {
        return project_current_case_overview(database(), projection_command_services(), space, case_id);
    }

    // The pointer leads into the board passed in, so that board has to outlive it; callers keep it
    // in a named variable. The field is read only where the row has it, because rows of different
    // tables have different fields.
    static const Json* row_of(const Json& b, std::string_view table, std::string_view field, std::string_view value) {
        for (const auto& row : b["rows"])
            if (row["tableName"] == table && row["values"].contains(std::string(field)) &&
                row["values"][std::string(field)] == value)
                return &row;
        return nullptr;
    }

    // A projection of the older, reporter-written family sealing report `r`,
    // as its writer left it.
    case_detail::testing::LegacyProjection legacy_of(const analysis_worker::VerifiedReportVersion& r) {
        // Takes over each identifying value of the report, so the result fits exactly that version
        // at exactly that head revision. The tests then change one value at a time to show that
        // the match is checked.
        case_detail::testing::LegacyProjection p;
        p.id = "lp-" + space;
        p.data_space_id = space;
        p.case_file_id = case_id;
        p.report_head_id = r.report_head_id;
        p.head_revision = r.head_revision;
        p.report_version_id = r.report_version_id;
        p.report_version = r.report_version;
        p.origin_kind = r.origin_kind;
        p.catalog_id = r.catalog_id;
        p.catalog_manifest_sha256 = r.catalog_manifest_sha256;
        p.workbench_document_id = r.workbench_document_id;
        p.workbench_document_version = r.workbench_document_version;
        p.body_sha256 = r.declared_body_sha256;
        // The defendant stands first and both names carry a mark, so a board that shows this
        // family can be told from one built out of the fixture report, by its order as well as by
        // its names.
        p.contacts = {R"({"role":"被告","name":"李四（旧）"})", R"({"role":"原告","name":"张三（旧）"})"};
        return p;
    }
    // The inserts come as pairs of table and statement in the order given by the support code, and
    // each one lifts the guards of its own table only.
    void seed(const case_detail::testing::LegacyProjection& p) {
        for (const auto& [table, sql] : case_detail::testing::legacy_projection_inserts(p)) exec_unguarded(table, sql);
    }
    void clear(const case_detail::testing::LegacyProjection& p) {
        for (const auto& [table, sql] : case_detail::testing::legacy_projection_deletes(p)) exec_unguarded(table, sql);
    }

    // Puts the three values an acknowledgement moves into one string, for example 1:not_projected:
    // before and 2:current:rv1-... after. COALESCE is needed because joining text with NULL gives
    // NULL in SQL.
    std::string head_state() {
        return text("SELECT revision || ':' || projection_state || ':' || COALESCE(projected_report_version_id, '') "
                    "FROM case_overview_report_heads WHERE id = '" + head + "'");
    }

    std::string head, doc;
    // The head, the report versions, their coverage and the catalog all repeat this value, so they
    // agree on which catalog they belong to.
    const std::string manifest = std::string(64, 'e');
};

TEST_F(ProjectionTest, BoardRowsAreBoundToTheProjectedReportVersion) {
    // The projection command does the whole road in one call: it reads the report, parses it,
    // stores the projection, acknowledges the head and returns the board.
    auto view = project_current();
    ASSERT_TRUE(view) << view.error();
    const auto r = report();
    EXPECT_EQ((*view)["reportVersion"], 1);
    EXPECT_EQ((*view)["reportDocumentId"], doc);
    EXPECT_EQ((*view)["reportDocumentVersion"], 1);
    EXPECT_EQ((*view)["bodySha256"], core::sha256_hex(realistic_report()));
    EXPECT_EQ((*view)["status"], "generated_unconfirmed");
    EXPECT_EQ((*view)["rowCount"], 8);  // 3 contacts, 1 fee, 3 events and the case elements
    const auto& rows = (*view)["rows"];
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.back()["tableName"], "case_elements");
    EXPECT_EQ(rows.back()["values"]["procedure_stage"], "一审");
    for (const auto& row : rows) EXPECT_EQ(row["sourceReportVersion"], 1);
    // Ordinals run on through all tables of a projection and do not restart: the contacts take 0,
    // 1 and 2, so the one fee row has ordinal 3.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projections p JOIN case_overview_host_projection_rows x ON "
                     "x.projection_id = p.id WHERE p.case_file_id = '" + case_id + "' AND p.catalog_id = 'cat-" + space +
                     "' AND x.table_name = 'fee_records' AND x.ordinal = 3"),
              1);
    EXPECT_EQ(text("SELECT projection_state || ':' || projected_report_version_id FROM case_overview_report_heads WHERE id = '" +
                   head + "'"),
              "current:rv1-" + space);
    // The catalogue filled nothing here (no frozen catalog entries), and a
    // second request reuses the stored projection.
    const std::string id = (*view)["projectionId"];
    auto again = project_current();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["projectionId"], id);
    // The lower-level call, given the same report and payload, also answers with the stored
    // projection's receipt. Both entrances may therefore be repeated, and the count below stays at
    // 1.
    auto receipt = project_report_payload(database(), report(), *parse_case_elements_cover(realistic_report()));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->projection_id, id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projections WHERE case_file_id = '" + case_id + "'"), 1);
}

// The report read proves its body against the hash ledger and tells the
// reader of a stale head what changed; the receipt read proves the payload.
TEST_F(ProjectionTest, ReportAndReceiptReadsProveWhatTheyHandOn) {
    EXPECT_EQ(report().stale_notice, std::nullopt);
    // Written past the triggers, so that only the head's freshness changes and its revision stays.
    // The same detour puts it back below, because the steps that follow need a current head.
    exec_unguarded("case_overview_report_heads",
                   "UPDATE case_overview_report_heads SET freshness_state = 'stale', stale_reason = "
                   "'material_observation_changed', stale_at = '2026-03-02T00:00:00+00:00' WHERE id = '" + head + "'");
    EXPECT_EQ(report().stale_notice, "该报告对应的材料状态已变化：material_observation_changed");
    exec_unguarded("case_overview_report_heads",
                   "UPDATE case_overview_report_heads SET freshness_state = 'current', stale_reason = NULL, stale_at = NULL "
                   "WHERE id = '" + head + "'");

    // A payload altered after it was sealed is not handed on as a receipt.
    ASSERT_TRUE(project_current());
    {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        // The result has two layers: an error means a stored projection that does not check out,
        // an empty value means there is none. Hence the two assertions in a row.
        auto receipt = load_host_projection_receipt(conn->get(), report());
        ASSERT_TRUE(receipt) << receipt.error();
        ASSERT_TRUE(*receipt);
    }
    // Case elements that no longer match their sealed digest fail the board
    // read as a whole rather than being shown.
    auto read_board = [&] {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        return case_detail::load_case_elements_projection(conn->get(), space, case_id, nullptr);
    };
    const std::string contract = "case_overview_host_projection_contracts";
    // One blank at the end leaves the JSON just as readable but changes its bytes, so what refuses
    // it is the digest and not the parser. The rtrim below brings back the exact text that was
    // sealed.
    exec_unguarded(contract, "UPDATE " + contract + " SET case_elements_json = case_elements_json || ' ' WHERE "
                             "case_file_id = '" + case_id + "'");
    auto refused_board = read_board();
    ASSERT_FALSE(refused_board);
    EXPECT_EQ(refused_board.error(), "案件要素投影合同或 payload hash 不匹配");
    exec_unguarded(contract, "UPDATE " + contract + " SET case_elements_json = rtrim(case_elements_json) WHERE "
                             "case_file_id = '" + case_id + "'");
    // The contract has to be whole again before the payload is altered. The two behave
    // differently: a broken contract fails the board read, a broken payload only makes the board
    // pass the projection over.
    ASSERT_TRUE(read_board().value_or(Json()).is_object());

    exec_unguarded("case_overview_host_projections",
                   "UPDATE case_overview_host_projections SET payload_json = payload_json || ' ' WHERE case_file_id = '" +
                       case_id + "'");
    {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        auto receipt = load_host_projection_receipt(conn->get(), report());
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(), "Host 投影 payload hash 不匹配");
    }
    // The board passes such a projection over; with no other one there is none.
    auto passed_over = read_board();
    ASSERT_TRUE(passed_over) << passed_over.error();
    EXPECT_TRUE(passed_over->is_null()) << passed_over->dump();

    // A document version whose ledger row holds another hash is refused,
    // although its body matches the report version.
    add_version(2, realistic_report() + "\n");
    advance_head(2);
    // The wrong hash goes into the ledger before version 2 is read for the first time, so the read
    // meets an entry that contradicts the body it has just checked.
    exec_unguarded("workbench_document_version_hashes",
                   "INSERT INTO workbench_document_version_hashes (document_id, version, body_sha256, created_at) VALUES ('" +
                       doc + "', 2, '" + std::string(64, 'a') + "', '2026-03-02T08:00:00+00:00')");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto refused = load_projectable_report(conn->get(), space, case_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Workbench 版本 hash 账本冲突");
}

// What a projection seals stays sealed: the storage refuses every change of
// a sealed column and every delete outside a governed purge, and a status
// only moves forward (unconfirmed, stale, superseded).
TEST_F(ProjectionTest, SealedProjectionsRefuseChangeAndRemoval) {
    ASSERT_TRUE(project_current());
    const std::string of_case = " WHERE case_file_id = '" + case_id + "'";
    const std::string projection = text("SELECT id FROM case_overview_host_projections" + of_case);
    const std::string of_projection = " WHERE projection_id = '" + projection + "'";
    struct Case {
        const char* name;
        std::string sql, error;
    } cases[] = {
        {"changed payload", "UPDATE case_overview_host_projections SET payload_json = payload_json || ' '" + of_case,
         "Host projection identity and payload are immutable"},
        {"changed row payload",
         "UPDATE case_overview_host_projection_rows SET payload_json = payload_json || ' '" + of_projection,
         "Host projection row payload is immutable"},
        {"changed receipt", "UPDATE case_overview_host_projection_receipts SET created_at = created_at || ' '" + of_case,
         "Host projection receipts are immutable"},
        {"changed contract",
         "UPDATE case_overview_host_projection_contracts SET ignored_key_count = ignored_key_count + 1" + of_case,
         "case-elements projection contracts are immutable"},
        {"deleted receipt", "DELETE FROM case_overview_host_projection_receipts" + of_case,
         "Host projection receipts are immutable outside governed purge"},
        {"deleted rows", "DELETE FROM case_overview_host_projection_rows" + of_projection,
         "Host projection rows are immutable outside governed purge"},
        {"deleted contract", "DELETE FROM case_overview_host_projection_contracts" + of_case,
         "case-elements projection contracts are immutable outside governed purge"},
        {"deleted projection", "DELETE FROM case_overview_host_projections" + of_case,
         "Host projections are immutable outside governed purge"},
    };
    for (const auto& c : cases) {
        // A connection for each attempt, so one refused statement cannot affect the next.
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(c.sql);
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().text().find(c.error), std::string::npos) << c.name << ": " << done.error().text();
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projections" + of_case), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projection_receipts" + of_case), 1);
    // 3 contacts + 1 fee + 3 events = 7. The case elements are not stored as a row; they live in
    // the contract, and the board adds them as its last row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projection_rows" + of_projection), 7);

    // A new report version marks the projection stale once; a stale one is
    // not marked again, and once superseded neither it nor its rows change.
    auto refused_move = [&](const std::string& status, const std::string& reason, bool rows_too) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        std::vector<std::string> tables{"case_overview_host_projections"};
        if (rows_too) tables.push_back("case_overview_host_projection_rows");
        for (const std::string& table : tables) {
            const std::string where = table == "case_overview_host_projections" ? " WHERE id = '" + projection + "'"
                                                                                 : of_projection;
            auto done = conn->get().exec("UPDATE " + table + " SET status = '" + status + "'" +
                                         (table == "case_overview_host_projections"
                                              ? ", stale_reason = '" + reason + "'"
                                              : std::string()) +
                                         where);
            EXPECT_FALSE(done) << table << " -> " << status;
            if (!done)
                EXPECT_NE(done.error().text().find("state transition"), std::string::npos) << done.error().text();
        }
    };
    std::string body = realistic_report();
    body += "\n补充。\n";
    add_version(2, body);
    advance_head(2);
    // No code of this module ran since the head moved, so the mark comes from the storage itself.
    EXPECT_EQ(text("SELECT status || ':' || stale_reason FROM case_overview_host_projections WHERE id = '" + projection +
                   "'"),
              "stale:report_version_changed");
    refused_move("stale", "report_materials_stale", false);
    // Projecting version 2 closes the old projection as superseded. Its reason stays the one it
    // got when it became stale.
    ASSERT_TRUE(project_current());
    EXPECT_EQ(text("SELECT status || ':' || stale_reason FROM case_overview_host_projections WHERE id = '" + projection +
                   "'"),
              "superseded:report_version_changed");
    refused_move("generated_unconfirmed", "x", true);
    refused_move("stale", "report_materials_stale", true);
}

// The acknowledgement moves the head once per report version, only from the
// revision the report was read at, and never for a stale head.
TEST_F(ProjectionTest, TheHeadIsAcknowledgedOncePerReportVersion) {
    ASSERT_TRUE(project_current());
    auto head_state = [&] {
        return text("SELECT revision || ':' || projection_state || ':' || COALESCE(projected_report_version_id, '') "
                    "FROM case_overview_report_heads WHERE id = '" + head + "'");
    };
    std::string body = realistic_report();
    body += "\n补充。\n";
    add_version(2, body);
    advance_head(2);
    // Read after the head moved, so it carries the revision the acknowledgement will compare with.
    const auto second = report();
    auto payload = parse_case_elements_cover(body);
    ASSERT_TRUE(payload) << payload.error();
    ASSERT_TRUE(project_report_payload(database(), second, *payload));
    const std::string before = head_state();
    // Storing the projection does not touch the head: it still points at version 1 and stays stale
    // until the acknowledgement. The two steps are separate, and only the second one changes what
    // the head says.
    EXPECT_NE(before.find(":stale:rv1-"), std::string::npos) << before;

    auto behind = second;
    // One revision too low stands for a caller whose report was read before another change. The
    // refusal has to leave revision, state and pointer alike untouched.
    behind.head_revision -= 1;
    EXPECT_EQ(ack_case_overview_projection(database(), behind).error(), "Host 投影 ack 的 head revision 已漂移");
    EXPECT_EQ(head_state(), before);

    ASSERT_TRUE(ack_case_overview_projection(database(), second));
    const std::string acked = std::to_string(second.head_revision + 1) + ":current:rv2-" + space;
    EXPECT_EQ(head_state(), acked);
    ASSERT_TRUE(ack_case_overview_projection(database(), second));  // again: nothing to write
    EXPECT_EQ(head_state(), acked);

    // The head is already acknowledged for this very version, yet a stale one is still refused, so
    // freshness is tested before the shortcut for a repeated call.
    exec_unguarded("case_overview_report_heads",
                   "UPDATE case_overview_report_heads SET freshness_state = 'stale', stale_reason = "
                   "'material_observation_changed', stale_at = '2026-03-03T00:00:00+00:00' WHERE id = '" + head + "'");
    EXPECT_EQ(ack_case_overview_projection(database(), report()).error(), "Host 投影 ack 前报告 head 已漂移");
}

// A report sealed only by a projection of the older, reporter-written
// family is acknowledged on that family's own road; a projection that is not
// sealed, complete and intact for exactly this report acknowledges nothing.
TEST_F(ProjectionTest, AnOlderFamilyProjectionIsAcknowledgedOnItsOwnRoad) {
    const auto r = report();
    const auto intact = legacy_of(r);
    const std::string unacknowledged = head_state();
    ASSERT_EQ(unacknowledged, "1:not_projected:");
    using Legacy = case_detail::testing::LegacyProjection;
    // Each entry spoils one thing. Three do it before the rows are inserted; the other two need a
    // finished projection first and change it afterwards with a statement of their own.
    const struct {
        const char* name;
        std::function<void(Legacy&)> change;
        std::string then;  // run on the seeded projection, unguarded
    } broken[] = {
        {"a row whose digest disagrees with its payload", [](Legacy& p) { p.row_sha256 = std::string(64, 'c'); }, ""},
        {"a receipt of another writer run", [](Legacy& p) { p.receipt_writer_run_id = "run-2"; }, ""},
        {"a projection of another document version", [](Legacy& p) { p.workbench_document_version = 2; }, ""},
        {"a payload changed after sealing", [](Legacy&) {},
         "UPDATE case_overview_projections SET payload_json = payload_json || ' ' WHERE id = 'lp-" + space + "'"},
        {"a projection missing one of its rows", [](Legacy&) {},
         "DELETE FROM case_overview_projection_rows WHERE projection_id = 'lp-" + space + "' AND ordinal = 1"},
    };
    for (const auto& b : broken) {
        // A copy for each round, so the changes do not add up.
        auto p = intact;
        b.change(p);
        seed(p);
        if (!b.then.empty())
            exec_unguarded(b.then.starts_with("UPDATE") ? "case_overview_projections" : "case_overview_projection_rows",
                           b.then);
        auto refused = ack_case_overview_projection(database(), r);
        ASSERT_FALSE(refused) << b.name;
        // The five defects share one answer, the same one a case without a projection gets. A
        // projection that does not fit counts as not being there.
        EXPECT_EQ(refused.error(), "Projector ack 前报告 head 已漂移") << b.name;
        EXPECT_EQ(head_state(), unacknowledged) << b.name;
        // Removed again, or the next round would find two projections or trip over the same ids.
        clear(p);
    }

    seed(intact);
    // With an intact projection in place the check goes one step further, and a head revision that
    // is behind gets a message of its own.
    auto behind = r;
    behind.head_revision -= 1;
    EXPECT_EQ(ack_case_overview_projection(database(), behind).error(), "Projector ack 的 head revision 已漂移");
    EXPECT_EQ(head_state(), unacknowledged);

    ASSERT_TRUE(ack_case_overview_projection(database(), r));
    EXPECT_EQ(head_state(), "2:current:rv1-" + space);
    ASSERT_TRUE(ack_case_overview_projection(database(), r));  // again: nothing to write
    EXPECT_EQ(head_state(), "2:current:rv1-" + space);
    // The board is the older family's: no host projection was made.
    const Json b = board();
    // The board carries the older family's id and its two contacts, without a case elements row.
    EXPECT_EQ(b["projectionId"], intact.id);
    EXPECT_EQ(b["rowCount"], 2);
}

// A case whose current report is sealed only by the older family is served
// that projection by the projection command, which acknowledges the head
// and projects nothing anew.
TEST_F(ProjectionTest, TheProjectionCommandReusesAnOlderFamilyProjectionOfTheCurrentReport) {
    const auto legacy = legacy_of(report());
    seed(legacy);
    auto view = project_current();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["projectionId"], legacy.id);
    EXPECT_EQ((*view)["reportVersion"], 1);
    // The revision went from 1 to 2, so the command wrote the acknowledgement and nothing else to
    // the head.
    EXPECT_EQ(head_state(), "2:current:rv1-" + space);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projections WHERE case_file_id = '" + case_id + "'"), 0);
}

// Either road's compare-and-set fails with its own text when the head moved
// between the read and the update, and leaves the head as it was. The test
// trigger stands in for that writer: the update finds no row to change.
TEST_F(ProjectionTest, TheCompareAndSetOfEitherRoadRefusesAHeadThatMovedUnderIt) {
    const auto r = report();
    // RAISE(IGNORE) makes SQLite skip the row without an error, so the update succeeds and changes
    // nothing. The condition picks out this head's move to current and lets other updates through.
    exec("CREATE TRIGGER head_moved_in_test BEFORE UPDATE ON case_overview_report_heads WHEN NEW.id = '" + head +
         "' AND NEW.projection_state = 'current' BEGIN SELECT RAISE(IGNORE); END");
    const struct {
        const char* road;
        std::function<void()> seal;
        std::string error;
    } roads[] = {
        {"older family", [&] { seed(legacy_of(r)); }, "Projector ack 的报告 head CAS 失败"},
        {"host",
         [&] { ASSERT_TRUE(project_report_payload(database(), r, *parse_case_elements_cover(realistic_report()))); },
         "Host 投影 ack 的报告 head CAS 失败"},
    };
    for (const auto& road : roads) {
        road.seal();
        auto refused = ack_case_overview_projection(database(), r);
        ASSERT_FALSE(refused) << road.road;
        EXPECT_EQ(refused.error(), road.error) << road.road;
        EXPECT_EQ(head_state(), "1:not_projected:") << road.road;
    }
    exec("DROP TRIGGER head_moved_in_test");
    // The same report value still works, because the two refused attempts left the head at the
    // revision it was read at.
    ASSERT_TRUE(ack_case_overview_projection(database(), r));
    EXPECT_EQ(head_state(), "2:current:rv1-" + space);
}

// The storage admits a host projection in one order (the projection, its
// rows and its contract, the receipt last and only over a complete
// projection) and at most once per report identity.
TEST_F(ProjectionTest, HostProjectionsAreSealedInOneOrderAndOncePerReport) {
    const auto r = report();  // also enters the body in the hash ledger
    const std::string t = "'2026-03-01T08:10:00+00:00'", id = "hp-manual-" + space;
    const std::string c0 = R"({"role":"原告","name":"甲"})", c1 = R"({"role":"被告","name":"乙"})";
    // Put together from the very texts used for the two rows, because a row is accepted only when
    // it matches the entry of the payload at its ordinal.
    const std::string payload =
        R"({"party_contacts":[)" + c0 + "," + c1 + R"(],"fee_records":[],"case_timeline":[],"zero_reason":null})";
    // Head id, head revision, report version id and report version, in the column order that the
    // projection and its receipt share. The next string does the same for the document, its
    // version and its hash.
    const std::string identity = "'" + head + "', 1, 'rv1-" + space + "', 1";
    const std::string document = "'" + doc + "', 1, '" + r.declared_body_sha256 + "'";
    // The hashes are computed inside the statement by the database's own function, so text and
    // digest agree and a refusal has another cause. The receipt and the contract below do the
    // same.
    auto projection = [&](const std::string& pid, const std::string& body, int rows) {
        return "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
               "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
               "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, status, "
               "payload_json, payload_sha256, row_count, zero_reason, stale_reason, created_at, updated_at) VALUES ('" +
               pid + "', '" + space + "', '" + case_id + "', " + identity + ", 'edited', 'cat-" + space + "', '" +
               manifest + "', " + document + ", 'host_rule', 'case_overview_section_seven_v1', "
               "'generated_unconfirmed', '" + body + "', quillmark_sha256_hex('" + body + "'), " +
               std::to_string(rows) + ", NULL, NULL, " + t + ", " + t + ")";
    };
    auto row = [&](const std::string& row_id, int ordinal, const std::string& contact) {
        // The logical key is derived by a database function from the table name and the contact's
        // text, not chosen by the test. Overrides are later tied to a row by such a key.
        return "INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
               "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES ('" + id +
               "', '" + space + "', '" + row_id + "', 'party_contacts', quillmark_projection_logical_key("
               "'party_contacts', '" + contact + "'), " + std::to_string(ordinal) + ", '" + contact +
               "', quillmark_sha256_hex('" + contact + "'), 'generated_unconfirmed', " + t + ", " + t + ")";
    };
    // The case elements of a contract: the sixteen known keys, with one
    // taken out, one more added, or one holding a number.
    auto elements = [](std::string_view drop, std::string_view add, bool number) {
        Json e = Json::object();
        for (const char* key : {"case_domain", "cause", "trial_case_number", "enforcement_case_number", "authority",
                                "case_type", "procedure_stage", "case_status", "our_side", "client", "opponent",
                                "claim_amount", "filed_at", "expected_close_at", "handling_judge", "note"})
            if (key != drop) e[key] = nullptr;
        e["cause"] = "民间借贷纠纷";
        if (!add.empty()) e[std::string(add)] = nullptr;
        // A number where the contract wants text or null. The amount 500000 would be harmless in
        // meaning, but the form is fixed.
        if (number) e["claim_amount"] = 500000;
        return e.dump();
    };
    auto contract = [&](const std::string& json) {
        return "INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, case_file_id, "
               "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
               "contract_state, case_elements_json, case_elements_sha256, ignored_key_count, rule_version, "
               "created_at) VALUES ('" + id + "', '" + space + "', '" + case_id + "', 'rv1-" + space + "', 1, " +
               document + ", 'case_elements_present', '" + json + "', quillmark_sha256_hex('" + json +
               "'), 0, 'case_overview_case_elements_v1', " + t + ")";
    };
    const std::string receipt =
        "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, projection_id, "
        "report_head_id, head_revision, report_version_id, report_version, workbench_document_id, "
        "workbench_document_version, body_sha256, projection_payload_sha256, provenance_kind, rule_version, "
        "created_at) VALUES ('receipt-" + id + "', '" + space + "', '" + case_id + "', '" + id + "', " + identity +
        ", " + document + ", quillmark_sha256_hex('" + payload + "'), 'host_rule', 'case_overview_section_seven_v1', " +
        t + ")";
    const std::string contract_refused = "case-elements contract must seal the exact Host projection source";
    // The steps build on one another on one database, so their order is part of the test. A
    // refused step has to leave nothing behind, or a later one that should go through would fail.
    const struct {
        const char* step;
        std::string sql, error;  // no error: the write goes through
    } steps[] = {
        {"no records and no zero reason",
         projection("hp-empty-" + space, R"({"party_contacts":[],"fee_records":[],"case_timeline":[],"zero_reason":null})", 0),
         "CHECK constraint failed"},
        {"the projection", projection(id, payload, 2), ""},
        {"its first row", row("row-0", 0, c0), ""},
        {"case elements without case_domain", contract(elements("case_domain", "", false)), contract_refused},
        {"case elements with a seventeenth key", contract(elements("", "court_room", false)), contract_refused},
        {"case elements with a number", contract(elements("", "", true)), contract_refused},
        {"the contract", contract(elements("", "", false)), ""},
        {"a receipt while a row is missing", receipt, "Host projection receipt requires complete exact provenance"},
        {"its second row", row("row-1", 1, c1), ""},
        {"the receipt", receipt, ""},
        {"a row after the receipt", row("row-late", 1, c1), "Host projection row does not match its canonical parsed source"},
        {"a second projection of the same report identity",
         "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, head_revision, "
         "report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
         "workbench_document_version, body_sha256, provenance_kind, rule_version, status, payload_json, payload_sha256, "
         "row_count, zero_reason, stale_reason, created_at, updated_at) SELECT 'hp-copy-" + space + "', data_space_id, "
         "case_file_id, report_head_id, head_revision, report_version_id, report_version, origin_kind, catalog_id, "
         "catalog_manifest_sha256, workbench_document_id, workbench_document_version, body_sha256, provenance_kind, "
         "rule_version, status, payload_json, payload_sha256, row_count, zero_reason, stale_reason, created_at, "
         "updated_at FROM case_overview_host_projections WHERE id = '" + id + "'",
         "UNIQUE constraint failed: case_overview_host_projections.data_space_id"},
    };
    // A step without an error text has to succeed. For the others the text is searched within the
    // message, since the database adds its own wording around it.
    for (const auto& s : steps) {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(s.sql);
        if (s.error.empty()) {
            EXPECT_TRUE(done) << s.step << ": " << done.error().text();
            continue;
        }
        ASSERT_FALSE(done) << s.step;
        EXPECT_NE(done.error().text().find(s.error), std::string::npos) << s.step << ": " << done.error().text();
    }
    // Neither the refused empty projection nor the refused copy left a row, so the manual one is
    // the only one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projections WHERE case_file_id = '" + case_id + "'"), 1);
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // The module's own reader accepts the hand-made projection, so the order and the values used
    // here are the ones it expects as well.
    auto sealed = load_host_projection_receipt(conn->get(), r);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(*sealed);
    EXPECT_EQ((*sealed)->projection_id, id);
}

// A host projection the board may not trust is passed over in the same
// read, and the older family's projection of the case is shown instead.
TEST_F(ProjectionTest, APassedOverHostProjectionFallsBackToTheOlderFamily) {
    auto view = project_current();
    ASSERT_TRUE(view) << view.error();
    const std::string host = (*view)["projectionId"];
    const auto legacy = legacy_of(report());
    // Both families now hold a projection of the same report, and the host one is preferred while
    // it is intact.
    seed(legacy);
    ASSERT_EQ(board()["projectionId"], host);
    const std::string projections = "case_overview_host_projections", rows = "case_overview_host_projection_rows";
    const std::string of_host = " WHERE id = '" + host + "'", of_rows = " WHERE projection_id = '" + host + "'";
    // Each case has a statement that spoils the host projection and one that undoes it exactly, so
    // the cases do not depend on each other.
    const struct {
        const char* name;
        std::string table, spoil, mend;
    } cases[] = {
        {"a payload changed after sealing", projections,
         "UPDATE " + projections + " SET payload_json = payload_json || ' '" + of_host,
         "UPDATE " + projections + " SET payload_json = rtrim(payload_json)" + of_host},
        {"a row out of step with its projection", rows, "UPDATE " + rows + " SET status = 'stale'" + of_rows + " AND ordinal = 0",
         "UPDATE " + rows + " SET status = 'generated_unconfirmed'" + of_rows},
        {"a superseded projection", projections,
         "UPDATE " + projections + " SET status = 'superseded', stale_reason = 'superseded_by_newer_projection'" + of_host,
         "UPDATE " + projections + " SET status = 'generated_unconfirmed', stale_reason = NULL" + of_host},
    };
    for (const auto& c : cases) {
        exec_unguarded(c.table, c.spoil);
        const Json shown = board();
        EXPECT_EQ(shown["projectionId"], legacy.id) << c.name;
        EXPECT_EQ(shown["rowCount"], 2) << c.name;
        ASSERT_EQ(shown["rows"].size(), 2u) << c.name;  // no case elements: that family has no contract
        EXPECT_EQ(shown["rows"][0]["values"]["name"], "李四（旧）") << c.name;
        exec_unguarded(c.table, c.mend);
        // Once mended, the host projection is shown again. Passing it over is a decision of that
        // one read and leaves no mark in the storage.
        EXPECT_EQ(board()["projectionId"], host) << c.name;
    }
}

// Overrides are read as stored: one equal to the report's value is listed
// as not differing, and a stored value that is no JSON fails the board read
// rather than being shown or dropped.
TEST_F(ProjectionTest, OverrideValuesAreReadAsStored) {
    ASSERT_TRUE(project_current());
    const Json before = board();
    const Json* contact = row_of(before, "party_contacts", "name", "李四");
    ASSERT_TRUE(contact);
    // The value written is the one the report already has. It is stored as an override all the
    // same, and the board only flags that it does not differ.
    ASSERT_TRUE(case_detail::write_case_overview_value(
        database().pool(), space, {case_id, "party_contacts", (*contact)["logicalKey"], "phone", "13900000002", 0},
        case_detail::OverviewWriter::manual, std::nullopt));
    // The case elements have a single row with a fixed key, unlike the contacts, whose key has to
    // be taken from the board.
    ASSERT_TRUE(case_detail::write_case_overview_value(
        database().pool(), space, {case_id, "case_elements", "case_elements:overview", "note", "被告已找到", 0},
        case_detail::OverviewWriter::manual, std::nullopt));
    const Json b = board();
    const Json* same = row_of(b, "party_contacts", "name", "李四");
    ASSERT_TRUE(same);
    ASSERT_EQ((*same)["valueOverrides"].size(), 1u);
    EXPECT_EQ((*same)["valueOverrides"][0]["differsFromReport"], false);
    EXPECT_EQ((*same)["values"]["phone"], "13900000002");
    EXPECT_EQ(b["rows"].back()["values"]["note"], "被告已找到");

    // Overrides of record rows and of case elements live in two tables, and a broken value in
    // either has to fail the read in the same way.
    for (const std::string table : {"case_overview_projection_value_overrides", "case_overview_case_element_value_overrides"}) {
        const std::string of_case = " WHERE case_file_id = '" + case_id + "'";
        // Kept so that it can be put back afterwards; otherwise the broken value of the first
        // table would also decide the result for the second.
        const std::string kept = text("SELECT value_json FROM " + table + of_case);
        // A string without its closing quote is no JSON at all, so this differs from a valid value
        // of an unexpected type.
        db::testing::exec_unguarded(database(), table, "UPDATE " + table + " SET value_json = '\"未闭合'" + of_case, true);
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        auto read = case_detail::load_case_elements_projection(conn->get(), space, case_id, nullptr);
        ASSERT_FALSE(read) << table;
        EXPECT_EQ(read.error(), "概览覆盖值 JSON 无效") << table;
        db::testing::exec_unguarded(database(), table,
                                    "UPDATE " + table + " SET value_json = '" + kept + "'" + of_case, true);
    }
    EXPECT_EQ(board()["rows"].back()["values"]["note"], "被告已找到");
}

// A projection made while the head was stale reads as unconfirmed again once
// the head is current at the same version; a projection without records but
// with case elements shows the case elements as its one row.
TEST_F(ProjectionTest, TheBoardFollowsTheHeadAndCountsTheCaseElementsRow) {
    // The head goes stale at the same report version, with its revision unchanged. The projection
    // made next is stored as stale from the start.
    exec_unguarded("case_overview_report_heads",
                   "UPDATE case_overview_report_heads SET freshness_state = 'stale', stale_reason = "
                   "'material_observation_changed', stale_at = '2026-03-02T00:00:00+00:00' WHERE id = '" + head + "'");
    auto elements_only = parse_case_elements_cover(realistic_report());
    ASSERT_TRUE(elements_only) << elements_only.error();
    elements_only->party_contacts.clear();
    elements_only->fee_records.clear();
    elements_only->case_timeline.clear();
    // A payload without records has to give a reason, as the storage refuses one that has neither.
    // Clearing the lists alone would not be enough.
    elements_only->zero_reason = "报告前三节未列出联系人、收费或时间轴节点";
    ASSERT_TRUE(project_report_payload(database(), report(), *elements_only));
    EXPECT_EQ(text("SELECT status || ':' || stale_reason FROM case_overview_host_projections WHERE case_file_id = '" +
                   case_id + "'"),
              "stale:report_materials_stale");
    exec_unguarded("case_overview_report_heads",
                   "UPDATE case_overview_report_heads SET freshness_state = 'current', stale_reason = NULL, stale_at = NULL "
                   "WHERE id = '" + head + "'");
    // The stored status still says stale. The board works out its status from the head at the time
    // of reading, so the warning goes away without the projection being written again.
    const Json b = board();
    EXPECT_EQ(b["status"], "generated_unconfirmed");
    EXPECT_TRUE(b["staleWarning"].is_null()) << b["staleWarning"];
    // No stored rows plus the case elements make 1. Because there is something to show, the reason
    // for being empty is held back.
    EXPECT_EQ(b["rowCount"], 1);
    EXPECT_TRUE(b["zeroReason"].is_null()) << b["zeroReason"];
    ASSERT_EQ(b["rows"].size(), 1u);
    EXPECT_EQ(b["rows"][0]["tableName"], "case_elements");
    EXPECT_EQ(b["rows"][0]["status"], "generated_unconfirmed");
}

// A payload without case elements seals no case elements: the board lists
// the stored records only, with their stored count.
TEST_F(ProjectionTest, APayloadWithoutCaseElementsShowsOnlyItsRecords) {
    auto records_only = parse_case_elements_cover(realistic_report());
    ASSERT_TRUE(records_only) << records_only.error();
    records_only->case_elements.reset();
    records_only->ignored_case_element_key_count = 0;
    ASSERT_TRUE(project_report_payload(database(), report(), *records_only));
    // The contract row is written even without case elements, with a state that says so and both
    // columns NULL. The comparisons yield 1 for true, hence the 1:1 at the end.
    EXPECT_EQ(text("SELECT contract_state || ':' || (case_elements_json IS NULL) || ':' || "
                   "(case_elements_sha256 IS NULL) FROM case_overview_host_projection_contracts WHERE case_file_id = '" +
                   case_id + "'"),
              "legacy_absent:1:1");
    const Json b = board();
    EXPECT_EQ(b["rowCount"], 7);
    ASSERT_EQ(b["rows"].size(), 7u);
    for (const auto& row : b["rows"]) EXPECT_NE(row["tableName"], "case_elements") << row.dump();
}

TEST_F(ProjectionTest, MaterialChangeMarksTheBoardStale) {
    ASSERT_TRUE(project_current());
    // A guarded update, as a change of the materials would make it: the report version stays at 1,
    // but the head's state and revision move, and the board follows.
    exec("UPDATE case_overview_report_heads SET freshness_state = 'stale', stale_reason = 'material_observation_changed', "
         "stale_at = '2026-03-02T00:00:00+00:00', projection_state = 'stale', revision = revision + 1, "
         "updated_at = '2026-03-02T00:00:00+00:00' WHERE id = '" + head + "'");
    Json b = board();
    EXPECT_EQ(b["status"], "stale");
    EXPECT_EQ(b["staleWarning"], "案件材料已变化；这些候选来自旧材料状态。");
    for (const auto& row : b["rows"]) EXPECT_EQ(row["status"], "stale");
    // The stale head does not cause a new projection. The report body is the same, so a second one
    // could say nothing new.
    auto view = project_current();  // the fitting stored board is served as it is
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["status"], "stale");
    EXPECT_EQ(report().stale_reason, "material_observation_changed");
}

TEST_F(ProjectionTest, OverridesSurviveANewReportVersion) {
    ASSERT_TRUE(project_current());
    const Json before = board();
    const Json* contact = row_of(before, "party_contacts", "name", "李四");
    ASSERT_TRUE(contact);
    // The override is tied to the row's logical key, and the phone is not part of it. That is why
    // it still finds the contact in the next version, where the phone differs.
    auto written = case_detail::write_case_overview_value(
        database().pool(), space,
        {case_id, "party_contacts", (*contact)["logicalKey"], "phone", "13911112222", 0},
        case_detail::OverviewWriter::manual, std::nullopt);
    ASSERT_TRUE(written) << written.error();

    std::string body = realistic_report();
    // The fixture has to hold this piece of the row letter for letter, since replace throws when
    // find does not succeed.
    const std::string old_phone = "| 被告 | 李四 | | 13900000002 |";
    body.replace(body.find(old_phone), old_phone.size(), "| 被告 | 李四 | | 13900000003 |");
    add_version(2, body);
    advance_head(2);
    auto view = project_current();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["reportVersion"], 2);
    const Json* row = row_of(*view, "party_contacts", "name", "李四");
    ASSERT_TRUE(row);
    // Three numbers are in play: ...0002 in version 1, ...0003 in version 2 and the lawyer's
    // 13911112222. The lawyer's value is shown, and the report value beside it is the new one, not
    // the one that was there when the override was written.
    EXPECT_EQ((*row)["values"]["phone"], "13911112222");
    ASSERT_EQ((*row)["valueOverrides"].size(), 1u);
    EXPECT_EQ((*row)["valueOverrides"][0]["reportValue"], "13900000003");
    EXPECT_EQ((*row)["valueOverrides"][0]["differsFromReport"], true);
    EXPECT_EQ(text("SELECT status || ':' || stale_reason FROM case_overview_host_projections WHERE report_version = 1 AND "
                   "case_file_id = '" + case_id + "'"),
              "superseded:report_version_changed");
    // The rows have to follow their projection. One that kept its earlier status would be out of
    // step, which makes the board distrust the whole projection.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projection_rows x JOIN case_overview_host_projections p ON "
                     "p.id = x.projection_id WHERE p.report_version = 1 AND p.case_file_id = '" + case_id +
                     "' AND x.status != 'superseded'"),
              0);
}

TEST_F(ProjectionTest, BoardMarksConflictsAndTheProjectStage) {
    ASSERT_TRUE(project_current());
    // The case's own fee row of the same key (ignoring case, blanks and
    // ASCII punctuation) with a confirmed amount that differs.
    case_domain::CaseProjection own;
    case_domain::ProjectedRow fee;
    fee.row_id = "fee-own";
    // Item, date and receipt number identify the fee. Once blanks and punctuation are dropped and
    // case is ignored, SJ-001 from the report and sj001 here are the same, so the two rows meet
    // despite their spelling. The amount is not part of the key but the value in dispute.
    fee.cells["item"] = {Json("代理费"), case_domain::ProjectedFieldState::candidate, std::nullopt};
    fee.cells["charged_at"] = {Json("2025 02 20"), case_domain::ProjectedFieldState::candidate, std::nullopt};
    fee.cells["receipt_no"] = {Json("sj001"), case_domain::ProjectedFieldState::candidate, std::nullopt};
    fee.cells["amount"] = {Json("25000"), case_domain::ProjectedFieldState::confirmed, std::nullopt};
    own.row_tables["fee_records"] = {fee};
    // A project of this installation's workbench (the data space's local user).
    exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at) SELECT 'bp-" +
         space + "', installation_id, '破产项目', '" + case_id +
         "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM execution_principals WHERE data_space_id = '" +
         space + "' AND kind = 'local_user' LIMIT 1");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // Passing the case's own projection is what makes conflicts visible; the board helper of the
    // fixture leaves it out.
    auto b = case_detail::load_case_elements_projection(conn->get(), space, case_id, &own);
    ASSERT_TRUE(b) << b.error();
    const Json* row = row_of(*b, "fee_records", "item", "代理费");
    ASSERT_TRUE(row);
    ASSERT_TRUE((*row)["conflict"].is_object());
    EXPECT_EQ((*row)["conflict"]["currentRowId"], "fee-own");
    EXPECT_EQ((*row)["conflict"]["reason"], "人工确认或锁定值优先，未自动覆盖");
    const Json& elements = (*b)["rows"].back();
    // The linked project sets the stage and, with it, the status. They are laid over the report's
    // values as overrides from the source project and nothing is written to the projection, so the
    // report's 一审 can still be shown beside them.
    EXPECT_EQ(elements["values"]["procedure_stage"], "破产");
    EXPECT_EQ(elements["values"]["case_status"], "破产中");
    ASSERT_EQ(elements["valueOverrides"].size(), 2u);
    EXPECT_EQ(elements["valueOverrides"][0]["valueSource"], "project");
    EXPECT_EQ(elements["valueOverrides"][0]["reportValue"], "一审");
    EXPECT_EQ(elements["valueOverrides"][0]["differsFromReport"], true);
}

TEST_F(ProjectionTest, ReportsWithoutProjectableStructure) {
    struct Case {
        std::string body;
        std::string error_part;
    };
    // The first report has neither a cover nor section seven and is reported as pending. The
    // second has a section seven with an extra table after it, and then that section's own error
    // is passed on, because it names what is wrong.
    const Case cases[] = {
        {"# 案件总览\n\n只有散文。\n", "case_overview_projection_pending: 初次分析真实执行失败：当前报告没有「一、案件要素」封面"},
        {without_cover(realistic_report()) + "\n### 附表\n", "报告第七节固定表格之后出现无法识别的表格内容"},
    };
    // Version 1 comes from SetUp. The two refused reports become 2 and 3, and the readable one
    // after the loop 4.
    int n = 2;
    for (const auto& c : cases) {
        add_version(n, c.body);
        advance_head(n);
        ++n;
        auto view = project_current();
        ASSERT_FALSE(view);
        EXPECT_NE(case_detail::map_case_read_error("project_case_overview", view.error(), false).find(c.error_part),
                  std::string::npos)
            << view.error();
        // A refused report stores nothing, so there is no board, not even an empty one.
        EXPECT_TRUE(board().is_null());
    }
    // Section seven alone is projected when it reads.
    add_version(n, without_cover(realistic_report()));
    advance_head(n);
    auto view = project_current();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["rowCount"], 7);  // 3 contacts, 1 fee, 2 events and the case elements
}

TEST_F(ProjectionTest, RefillProjectsTheSubmittedBoardAndClosesThePartialJob) {
    // The seeded report versions already name this job id, so the job inserted here becomes the
    // one that wrote the report. It has to end as partial, since that is the state a refill
    // accepts.
    const std::string t = "'2026-03-01T08:00:00+00:00'", job = "job-" + space;
    exec("INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES ('task-" + space +
         "', '" + space + "', '案件分析', 'pending', " + t + ", " + t + ")");
    exec_unguarded("analysis_jobs",
                   "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                   "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, phase, revision, created_at, "
                   "updated_at, terminal_at, publication_fence_state, publication_fence_revision) VALUES ('" + job + "', '" +
                       space + "', 'task-" + space + "', 'case_file', '" + case_id + "', 'root-" + space +
                       "', 1, 'initial_case_analysis', 'snap', '{}', 'partial', NULL, 5, " + t + ", " + t + ", " + t +
                       ", 'closed', 2)");
    add_version(2, "# 案件总览\n\n本案为民间借贷纠纷，报告只有散文。\n");
    advance_head(2);
    ASSERT_FALSE(project_current());

    ProjectionCommandServices services;
    int runs = 0;
    // Stands in for the run that would work out the board. It counts its calls and checks that it
    // gets the partial job and the current report version. The payload comes from another text
    // than the stored report, which shows that the refill takes it as submitted.
    services.refill = [&](const analysis_jobs::AnalysisJob& j, const analysis_worker::VerifiedReportVersion& r,
                          core::Deadline)
        -> std::expected<RefillOutcome, std::string> {
        ++runs;
        EXPECT_EQ(j.id, job);
        EXPECT_EQ(r.report_version, 2);
        RefillOutcome out;
        out.payload = *parse_case_elements_cover(realistic_report());
        out.degraded_file_names = {"起诉状.pdf"};
        return out;
    };
    auto view = refill_case_overview_projection(database(), services, space, case_id);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ((*view)["reportVersion"], 2);
    // The file that changed since the analysis is passed through to the view by name and also goes
    // into the closing message on the job.
    EXPECT_EQ((*view)["degradedOriginalFileNames"], Json::array({"起诉状.pdf"}));
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + job + "'"), "succeeded");
    EXPECT_EQ(text("SELECT message FROM analysis_job_failures WHERE analysis_job_id = '" + job +
                   "' AND reason_code = 'overview_projection_refilled'"),
              refill_closing_message({"起诉状.pdf"}));

    // The first refill turned the job to succeeded, so the second is refused. The counter stays at
    // 1, which shows that the job is checked before the service is asked.
    auto again = refill_case_overview_projection(database(), services, space, case_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "初次分析真实执行失败：只有看板待填的部分完成任务才能补填；当前任务已结束或仍在运行");
    EXPECT_EQ(runs, 1);
}

TEST_F(ProjectionTest, AProjectedHearingBecomesAPendingCandidate) {
    ASSERT_TRUE(project_current());
    // The report's timeline holds "第一次开庭 | 2025-05-20": one pending
    // hearing candidate backed by a fact assertion.
    EXPECT_EQ(text("SELECT c.review_state || ':' || f.predicate || ':' || (f.subject LIKE 'timeline:hearing:%') || ':' || "
                   "json_extract(c.payload_json, '$.temporal.localDate') FROM case_schedule_event_candidates c JOIN "
                   "fact_assertions f ON f.id = c.source_fact_assertion_id WHERE c.case_file_id = '" + case_id + "'"),
              "pending:event:1:2025-05-20");
    // The report lists three events, but only the hearing becomes a candidate.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_schedule_event_candidates WHERE case_file_id = '" + case_id + "'"), 1);
    // Projecting the same report again promotes nothing new.
    ASSERT_TRUE(project_report_payload(database(), report(), *parse_case_elements_cover(realistic_report())));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_schedule_event_candidates WHERE case_file_id = '" + case_id + "'"), 1);
}

TEST_F(ProjectionTest, AFailedPromotionKeepsTheCommittedProjection) {
    // Lets the projection itself through and aborts just the operation that promotes the hearing.
    exec("CREATE TRIGGER refuse_promotion_in_test BEFORE INSERT ON domain_operations WHEN NEW.case_file_id = '" +
         case_id + "' AND NEW.operation_kind = 'ai_timeline_hearing_promote' BEGIN SELECT RAISE(ABORT, "
         "'promotion refused'); END");
    // The call still succeeds: the projection is committed before the promotion is tried, and a
    // failure there is only logged. The two counts below show it, one projection and no candidate.
    auto receipt = project_report_payload(database(), report(), *parse_case_elements_cover(realistic_report()));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_host_projections WHERE case_file_id = '" + case_id + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_schedule_event_candidates WHERE case_file_id = '" + case_id + "'"), 0);
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("promote_timeline_hearing_after_host_projection 失败: database error: ") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    exec("DROP TRIGGER refuse_promotion_in_test");
}

TEST_F(ProjectionTest, ProjectionRefusesADriftedReport) {
    auto r = report();
    // The body no longer fits the hash it was read with, and that is noticed before anything is
    // written.
    r.body += "\n改动";
    auto payload = parse_case_elements_cover(realistic_report());
    auto refused = project_report_payload(database(), r, *payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Host 投影写入前报告版本已漂移");
    // With no projection stored the call falls through to the older family's road, hence the other
    // wording.
    EXPECT_EQ(ack_case_overview_projection(database(), report()).error(), "Projector ack 前报告 head 已漂移");
}

TEST_F(ProjectionTest, ReclassificationFollowsTheReportDomain) {
    auto classification = [&] {
        return text("SELECT primary_classification FROM case_files WHERE id = '" + case_id + "'");
    };
    // Three domains in a row: 执行 is a stage more than a field of law and changes nothing, 刑事 is
    // accepted despite the blanks around it, and 行政 comes too late because the case has already
    // left its default.
    align_case_classification_from_report(database(), space, case_id, std::string("执行"));
    EXPECT_EQ(classification(), "civil_commercial");
    align_case_classification_from_report(database(), space, case_id, std::string(" 刑事 "));
    EXPECT_EQ(classification(), "criminal");
    align_case_classification_from_report(database(), space, case_id, std::string("行政"));
    EXPECT_EQ(classification(), "criminal");  // no longer the import default
}

TEST_F(ProjectionTest, LawyerChosenClassificationIsKept) {
    // The lawyer goes to another class and back, so the value ends up equal to the default. It is
    // kept because a lawyer chose it; looking at the value alone could not tell the two cases
    // apart.
    ASSERT_TRUE(case_detail::change_case_classification_for(database().pool(), space, principal, case_id, "administrative"));
    ASSERT_TRUE(case_detail::change_case_classification_for(database().pool(), space, principal, case_id, "civil_commercial"));
    align_case_classification_from_report(database(), space, case_id, std::string("刑事"));
    EXPECT_EQ(text("SELECT primary_classification FROM case_files WHERE id = '" + case_id + "'"), "civil_commercial");
}

}  // namespace
}  // namespace qm::overview_projection

namespace qm::overview_projection {
namespace {

// The frozen catalog of the report: one file per name except two entries of
// the same name, each with its source view.
class GovernanceTest : public ProjectionTest {
protected:
    void SetUp() override {
        // The report, its head and the manifest come from the parent fixture; the catalog added
        // here uses the same catalog id and manifest, or the report would not belong to it.
        ProjectionTest::SetUp();
        root = "root-" + space;
        const std::string t = "'2026-03-01T08:00:00+00:00'";
        exec_unguarded("material_roots",
                       "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                       "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" +
                           case_id + "', '/m', '/m', 'linux:1:" + root + "', " + t + ", " + t + ")");
        // The entry count of 5 has to match the list of names below.
        exec_unguarded("case_overview_material_catalogs",
                       "INSERT INTO case_overview_material_catalogs (id, data_space_id, analysis_job_id, case_file_id, "
                       "material_root_id, catalog_revision, source_manifest_sha256, catalog_manifest_sha256, entry_count, "
                       "created_at) VALUES ('cat-" + space + "', '" + space + "', 'job-" + space + "', '" + case_id +
                           "', '" + root + "', 1, '" + std::string(64, 'd') + "', '" + manifest + "', 5, " + t + ")");
        for (const std::string name : {"起诉状.pdf", "证据3-借条.jpg", "聊天记录.png", "聊天记录.png", "重复扫描件.pdf"}) {
            const std::string document = add_document();
            const std::string link = text("SELECT id FROM document_links WHERE document_id = '" + document + "'");
            // Kept in catalog order, so links[0] belongs to ordinal 1. The two entries of the same
            // name are links[2] and links[3].
            links.push_back(link);
            // 31 letters and one digit make references of 32 characters, so the number of entries
            // has to stay below ten.
            const std::string n = std::to_string(links.size()), ref(31, 'a');
            exec_unguarded("source_views",
                           "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, "
                           "markdown_ref, quality_state, revision, created_at, activated_at) VALUES ('sv" + n + "-" + space +
                               "', '" + space + "', '" + link + "', 'cv-" + n + "', 'active', 'derived/" + n +
                               ".md', 'verified', 1, " + t + ", " + t + ")");
            exec_unguarded("case_overview_material_catalog_entries",
                           "INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, analysis_job_id, "
                           "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, ordinal, "
                           "catalog_item_ref, source_ref, source_view_id, source_view_revision, content_version_id, "
                           "file_name, material_type, controlled_summary, processing_status, page_count, token_estimate, "
                           "created_at) VALUES ('cat-" + space + "', '" + space + "', 'job-" + space + "', '" + case_id +
                               "', '" + root + "', '" + std::string(64, 'd') + "', '" + manifest + "', " + n +
                               ", 'case-material:" + ref + n + "', 'case-source:" + ref + n + "', 'sv" + n + "-" + space +
                               "', 1, 'cv-" + n + "', '" + name + "', 'pdf', '摘要', 'ready', 1, 10, " + t + ")");
        }
    }

    // Gives name, category, importance, revision and sides in one line, with a dash for an empty
    // field. The sides are sorted before they are joined, so the comparison does not depend on the
    // order in which they were stored.
    std::string metadata(const std::string& link) {
        return text("SELECT COALESCE(display_name, '-') || '|' || COALESCE(category, '-') || '|' || "
                    "COALESCE(importance, '-') || '|' || revision || '|' || COALESCE((SELECT group_concat(party_side, '/') "
                    "FROM (SELECT party_side FROM case_material_party_sides s WHERE s.document_link_id = m.document_link_id "
                    "ORDER BY party_side)), '') FROM case_material_metadata m WHERE document_link_id = '" + link + "'");
    }

    std::string root;
    std::vector<std::string> links;
};

TEST_F(GovernanceTest, EmptyMetadataIsFilledAndSuggestionsRecordedOnce) {
    // The lawyer fills in the name and the importance only. Category and sides stay open, which
    // lets the test see that gaps are filled while set values are left alone.
    material_actions::CaseMaterialMetadataUpdate lawyer;
    lawyer.request_id = core::new_uuid_v4();
    lawyer.case_file_id = case_id;
    lawyer.document_link_id = links[1];
    lawyer.display_name = "借条原件";
    lawyer.importance = "high";
    ASSERT_TRUE(material_actions::update_case_material_metadata(database().pool(), space, lawyer));
    auto tables = analysis_worker::parse_report_catalog_tables(realistic_report());
    // The last file is both listed and proposed for exclusion without a reason, so one file has to
    // get metadata as well as a suggestion.
    tables.exclusion_rows.push_back({"重复扫描件.pdf", std::nullopt});
    tables.catalog_rows.push_back({"重复扫描件.pdf", std::string("起诉状复印件"), std::string("其他"), std::nullopt});
    // The second round must not write anything. A repeated write would raise the revisions below
    // or add a second suggestion.
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(apply_catalog_governance(database(), report(), tables));

    // Revision 1 after two rounds means a single write. The next file stands at 2: one write by
    // the lawyer and one that added category and sides.
    EXPECT_EQ(metadata(links[0]), "民事起诉状|起诉状/申请书|-|1|原告");
    EXPECT_EQ(metadata(links[1]), "借条原件|证据材料|high|2|原告/被告");  // the lawyer's name and importance stay
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_material_metadata WHERE document_link_id IN ('" + links[2] + "', '" +
                     links[3] + "')"),
              0);  // an ambiguous name is left alone
    EXPECT_EQ(metadata(links[4]), "起诉状复印件|其他|-|1|");
    EXPECT_EQ(text("SELECT group_concat(state || ':' || reason_code) FROM material_exclusions WHERE data_space_id = '" +
                   space + "'"),
              "suggested:案件总览报告排除建议（未附理由）");
}

}  // namespace
}  // namespace qm::overview_projection

namespace qm::overview_projection {
namespace {

// --- case facts proposed from the case elements ----------------------------------------

constexpr std::string_view kNumber = "（2026）京0105民初1234号";
// Stands in the complaint with blanks between its parts, so finding it shows that the search
// ignores them.
constexpr std::string_view kOlderNumber = "（2025）京0105民初1号";
constexpr std::string_view kCourt = "北京市朝阳区人民法院";

// A case with one recognised two-page complaint naming both case numbers
// (the second letter-spaced, as a PDF's layout leaves it) and the court.
class CaseElementFactsTest : public case_domain::testing::GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        const std::string doc = add_document();
        case_domain::RecognisedMaterial m;
        m.document_id = doc;
        m.relative_path = "起诉状.pdf";
        // The hash is read back from the source view of the document just added, so the material
        // describes the very revision the case holds. A candidate's anchor points at that
        // revision.
        m.source_sha256 = text("SELECT source_sha256 FROM source_view_revisions WHERE document_id = '" + doc + "'");
        m.extracted_text_sha256 = case_domain::testing::kTextHash;
        m.source_view_revision = 1;
        // The numbers are on page 1 and the court is on page 2. The tests check the page of each
        // anchor, so the split matters.
        m.pages = {{1, "民事起诉状\n原审案号（2025）京 0105 民初 1 号，本案案号（2026）京0105民初1234号。"},
                   {2, "此致\n北京市朝阳区人民法院"}};
        m.full_text = m.pages[0].text + "\n\n" + m.pages[1].text;
        materials = {m};
    }

    // Returns the paths that were really written, not those that were asked for. An empty list
    // therefore means either nothing new or, with a failure recorded, an error.
    std::vector<std::string> propose(std::string_view number, std::string_view court = kCourt) {
        CaseElementsProjection e;
        e.trial_case_number = std::string(number);
        e.authority = std::string(court);
        e.cause = "民间借贷纠纷";  // not a field proposed
        auto written = propose_case_element_facts(database(), space, case_id, e, materials);
        EXPECT_TRUE(written) << written.error();
        return written ? *written : std::vector<std::string>{};
    }

    // A field the case does not have comes back as a default value whose state is unknown, which
    // the table below uses to say that nothing was proposed.
    case_domain::ProjectedField field(const std::string& path) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto p = case_domain::load_active_case_projection_json(conn->get(), case_id);
        EXPECT_TRUE(p && *p);
        if (!p || !*p) return {};
        auto it = (*p)->scalar_fields.find(path);
        return it == (*p)->scalar_fields.end() ? case_domain::ProjectedField{} : it->second;
    }

    // Commits the number as a fact of the case, the way a confirmation would, so that later
    // proposals meet a value they may not replace.
    void confirm_number(std::string_view value) {
        auto f = fact(uid("fact"), "case.case_number", Json(std::string(value)));
        commit_ok(patch({f}));
    }

    std::vector<case_domain::RecognisedMaterial> materials;
};

TEST_F(CaseElementFactsTest, TheCaseNumberAndCourtBecomeAnchoredCandidates) {
    // Case number first, then court: the order of the result is fixed. The cause was given as well
    // and is missing here.
    EXPECT_EQ(propose(kNumber), (std::vector<std::string>{"case.case_number", "case.authority"}));
    struct Expect {
        std::string path;
        std::string_view value;
        uint32_t page;
    };
    for (const auto& e : {Expect{"case.case_number", kNumber, 1}, Expect{"case.authority", kCourt, 2}}) {
        SCOPED_TRACE(e.path);
        const auto f = field(e.path);
        EXPECT_EQ(f.state, case_domain::ProjectedFieldState::candidate);
        EXPECT_EQ(f.value, Json(std::string(e.value)));
        ASSERT_TRUE(f.provenance);
        ASSERT_EQ(f.provenance->anchors.size(), 1u);
        EXPECT_EQ(f.provenance->anchors[0].page_number, e.page);
        // The fragment is the text as it stands in the material, so the anchor can be found again
        // on the page.
        EXPECT_EQ(f.provenance->anchors[0].matched_fragment, e.value);
    }
}

TEST_F(CaseElementFactsTest, WhatTheCaseAlreadyHoldsDecidesWhatIsWritten) {
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string_view number;
        std::vector<std::string> written;
        std::string_view shown;
        case_domain::ProjectedFieldState state;
    };
    using S = case_domain::ProjectedFieldState;
    // Each row prepares the case, proposes one number and says which paths are written and what
    // the case shows then. Number and court are decided apart: with a confirmed number or one that
    // no material holds, the court is still written. Bracket styles count as equal, and the
    // spelling of the material is the one shown.
    const std::vector<Case> cases = {
        {"the same values again write nothing", [this] { propose(kNumber); }, kNumber, {}, kNumber, S::candidate},
        {"a changed number is a new candidate", [this] { propose(kOlderNumber); }, kNumber,
         {"case.case_number"}, kNumber, S::candidate},
        {"a confirmed number is never proposed over", [this] { confirm_number(kOlderNumber); }, kNumber,
         {"case.authority"}, kOlderNumber, S::confirmed},
        {"a number no material holds is not proposed", [] {}, "（2026）京0105民初9999号", {"case.authority"}, "",
         S::unknown},
        {"a number letter-spaced in the material is found", [] {}, kOlderNumber,
         {"case.case_number", "case.authority"}, kOlderNumber, S::candidate},
        {"half-width brackets find the court's full-width ones, shown as the material writes them", [] {},
         "(2026)京0105民初1234号", {"case.case_number", "case.authority"}, kNumber, S::candidate},
        {"the shown number spelt with other brackets writes nothing", [this] { propose(kNumber); },
         "〔2026〕京0105民初1234号", {}, kNumber, S::candidate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again by hand for each row, as the framework calls it once for the test. Without it
        // the candidates of one row would be the starting point of the next.
        SetUp();  // a case of its own
        c.before();
        const int64_t before = revision();
        const auto written = propose(c.number);
        EXPECT_EQ(written, c.written);
        // Whatever is proposed in one call is written in one step: one path or two raise the
        // revision by 1, and none leaves it as it is.
        EXPECT_EQ(revision(), before + (written.empty() ? 0 : 1));
        const auto f = field("case.case_number");
        EXPECT_EQ(f.state, c.state);
        // An empty text stands for no value, and then the state alone is checked.
        if (!c.shown.empty()) EXPECT_EQ(f.value, Json(std::string(c.shown)));
    }
}

// A new number does not replace the earlier assertion; both stay and the latest proposal decides
// which one is shown. This is what makes the way back possible.
TEST_F(CaseElementFactsTest, AChangedNumberKeepsTheEarlierCandidate) {
    propose(kOlderNumber);
    propose(kNumber);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM fact_assertions WHERE case_file_id = '" + case_id +
                     "' AND predicate = 'case.case_number'"),
              2);
    // A later report that goes back to the earlier number shows it again.
    EXPECT_EQ(propose(kOlderNumber), std::vector<std::string>{"case.case_number"});
    EXPECT_EQ(field("case.case_number").value, Json(std::string(kOlderNumber)));
}

}  // namespace
}  // namespace qm::overview_projection

namespace qm::overview_projection {
namespace {

// --- the parties a report names ----------------------------------------------------------

TEST(OverviewParties, ClientsAndOpponentsWithTheirRoles) {
    struct Case {
        std::string name;
        Text client, opponent, our_side;
        std::vector<OverviewParty> expected;
    };
    // The role comes from a contact of the same name if there is one. Otherwise a client takes our
    // stance, or 委托人 without one, and an opponent is called 对方当事人. Names are split at the
    // enumeration comma, comma, semicolon and line break, but not at 和 or 及, which occur inside
    // names. A name on both sides is kept once, as ours.
    const std::vector<Case> cases = {
        {"roles from the contacts", "王五", "赵六", "原告", {{"王五", "原告", true}, {"赵六", "被告", false}}},
        {"several names, the stance where no contact names one", "王五、钱七", "赵六，北京某某有限公司", "原告",
         {{"王五", "原告", true}, {"钱七", "原告", true}, {"赵六", "被告", false}, {"北京某某有限公司", "对方当事人", false}}},
        {"和 and 及 stay inside names", "张和平", "北京和平里物业有限公司；李及第\n孙八", "原告",
         {{"张和平", "原告", true},
          {"北京和平里物业有限公司", "对方当事人", false},
          {"李及第", "对方当事人", false},
          {"孙八", "对方当事人", false}}},
        {"no stance", "钱七", std::nullopt, std::nullopt, {{"钱七", "委托人", true}}},
        {"a name on both sides stays ours", "王五", "王五", "原告", {{"王五", "原告", true}}},
        {"nothing named", std::nullopt, " ", "原告", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseOverviewProjectionPayload p;
        // Two contacts are the same for all rows. A name that is not one of them tests the
        // fallback.
        p.party_contacts = {{"原告", "王五"}, {"被告", "赵六"}};
        CaseElementsProjection e;
        e.client = c.client;
        e.opponent = c.opponent;
        e.our_side = c.our_side;
        p.case_elements = e;
        EXPECT_EQ(overview_parties(p), c.expected);
    }
}

TEST_F(ProjectionTest, PartiesJoinTheProcedureTheCaseAlreadyHas) {
    // The report's hearing gives the case its first-instance procedure
    // before field review; the lawyer has already put the client on it, in
    // another role than the report gives.
    ASSERT_TRUE(project_report_payload(database(), report(), *payload_from_report_body(realistic_report())));
    // The id is derived from the case, so the test can name the procedure without looking it up.
    const std::string procedure = "system-procedure:" + case_id;
    const auto entity = uid("pe");
    auto client = party(uid("pp"), procedure, entity);
    client.legal_role = "申请人";
    client.assertion_status = case_domain::AssertionStatus::observed;
    // The lawyer's entry says nothing about the side, so the confirmation has to recognise the
    // client by name and not by that mark.
    client.is_our_side.reset();
    commit_ok(patch({case_domain::PartyEntity{entity, "张三", case_domain::PartyEntityKind::natural_person},
                     case_domain::AddProcedureParty{client}}));

    auto offered = load_overview_parties(database(), space, case_id);
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE((*offered)["confirmable"].get<bool>()) << offered->dump();
    // The revision offered with the parties goes back with the confirmation, which proves that the
    // user decided on what was shown.
    auto done = confirm_overview_parties(database(), space, case_id, (*offered)["domainRevision"].get<int64_t>());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["state"], "confirmed");
    EXPECT_EQ(done->value("notice", ""), "张三（申请人）已在案件的程序中，未再次添加。") << done->dump();

    // The parties stand on that procedure, the client once in the role it
    // had; no procedure is added.
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto q = conn->get().prepare_uncached(
        "SELECT (SELECT group_concat(x, ';') FROM (SELECT pp.procedure_id || '/' || pe.display_name || '/' || "
        "pp.legal_role || '/' || pp.assertion_status AS x FROM procedure_parties pp JOIN party_entities pe ON pe.id = "
        "pp.party_entity_id WHERE pp.case_file_id = ?1 ORDER BY pp.created_at, pp.rowid)), (SELECT group_concat(id) "
        "FROM procedures WHERE case_file_id = ?1)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, case_id));
    ASSERT_TRUE(*q->step());
    // The client's own entry is left alone: still in the lawyer's role and still only observed.
    // Just the opponent is added, and as confirmed.
    EXPECT_EQ(q->column_text(0), procedure + "/张三/申请人/observed;" + procedure + "/李四/被告/confirmed");
    EXPECT_EQ(q->column_text(1), procedure);
    auto again = confirm_overview_parties(database(), space, case_id, revision());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("已经确认"), std::string::npos) << again.error();
}

// An enforcement case's overview: the applicant is ours, the respondent
// the other side; the contacts may or may not name the roles.
CaseOverviewProjectionPayload enforcement_payload(bool roles_in_contacts) {
    auto payload = *payload_from_report_body(realistic_report());
    // A hearing in the timeline would give the case a procedure of its own, and the offer would
    // then no longer be to create one.
    payload.case_timeline.clear();
    payload.party_contacts = {{roles_in_contacts ? Text("申请执行人") : Text("原告"), "张三"},
                              {roles_in_contacts ? Text("被执行人") : Text("被告"), "北京乙公司"}};
    auto& e = *payload.case_elements;
    e.client = "张三";
    e.opponent = "北京乙公司";
    e.our_side = roles_in_contacts ? Text("申请执行人") : Text(std::nullopt);
    e.procedure_stage = "执行";
    // The blanks on both sides are there on purpose; the offer has to show the number without
    // them.
    e.enforcement_case_number = " （2024）京0105执6789号 ";
    e.authority = "北京市朝阳区人民法院";
    return payload;
}

TEST_F(ProjectionTest, AnEnforcementCaseLinksTheProcedureItsOverviewNames) {
    for (bool roles : {true, false}) {
        SCOPED_TRACE(roles ? "roles in the contacts" : "roles by our side");
        // Linking changes the case for good, so the second round needs a new one.
        SetUp();  // a case of its own
        ASSERT_TRUE(project_report_payload(database(), report(), enforcement_payload(roles)));
        auto offered = load_enforcement_procedure_offer(database(), space, case_id);
        ASSERT_TRUE(offered) << offered.error();
        EXPECT_EQ((*offered)["state"], "create") << offered->dump();
        EXPECT_EQ((*offered)["caseNumber"], "（2024）京0105执6789号");
        EXPECT_EQ((*offered)["authority"], "北京市朝阳区人民法院");
        // The roles of an enforcement case are the same in both rounds. In the second, the
        // contacts name plaintiff and defendant and no stance is given, so the roles follow from
        // who is client and who is opponent.
        EXPECT_EQ((*offered)["parties"], Json::parse(R"([{"name":"张三","legalRole":"申请执行人","ourSide":true},)"
                                                     R"({"name":"北京乙公司","legalRole":"被执行人","ourSide":false}])"));
        const int64_t at = (*offered)["domainRevision"].get<int64_t>();
        // The earlier revision is refused first. That attempt must not change the case, or the
        // call with the right revision after it would fail.
        auto stale = link_enforcement_procedure(database(), space, case_id, at - 1);
        ASSERT_FALSE(stale);
        EXPECT_NE(stale.error().find("案件内容已经变化"), std::string::npos) << stale.error();

        auto done = link_enforcement_procedure(database(), space, case_id, at);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ((*done)["state"], "linked") << done->dump();
        // One confirmed enforcement procedure in focus, with the number, the
        // court and both parties confirmed in their roles.
        EXPECT_EQ(text("SELECT group_concat(p.domain || '/' || p.case_number_raw || '/' || p.authority || '/' || "
                              "p.assertion_status) FROM procedures p WHERE p.case_file_id = '" + case_id + "'"),
                  "enforcement/（2024）京0105执6789号/北京市朝阳区人民法院/confirmed");
        // Takes the latest focus event by revision and compares it with the one procedure of the
        // case; 1 means they are the same.
        EXPECT_EQ(text("SELECT (SELECT procedure_id FROM case_focus_events WHERE case_file_id = '" + case_id +
                              "' ORDER BY result_revision DESC LIMIT 1) = (SELECT id FROM procedures WHERE case_file_id = '" +
                              case_id + "')"),
                  "1");
        EXPECT_EQ(text("SELECT group_concat(x, ';') FROM (SELECT pe.display_name || '/' || pp.legal_role || '/' || "
                              "pp.assertion_status AS x FROM procedure_parties pp JOIN party_entities pe ON pe.id = "
                              "pp.party_entity_id WHERE pp.case_file_id = '" + case_id + "' ORDER BY pp.legal_role)"),
                  "张三/申请执行人/confirmed;北京乙公司/被执行人/confirmed");
        auto again = link_enforcement_procedure(database(), space, case_id, revision());
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().find("已经关联"), std::string::npos) << again.error();
    }
}

TEST_F(ProjectionTest, AStandingEnforcementProcedureIsLinkedNotMadeAgain) {
    // The field review's party confirmation made the procedure of the
    // report's stage, without a focus.
    ASSERT_TRUE(project_report_payload(database(), report(), enforcement_payload(true)));
    auto parties = load_overview_parties(database(), space, case_id);
    ASSERT_TRUE(parties) << parties.error();
    ASSERT_TRUE(confirm_overview_parties(database(), space, case_id, (*parties)["domainRevision"].get<int64_t>()));
    auto offered = load_enforcement_procedure_offer(database(), space, case_id);
    ASSERT_TRUE(offered) << offered.error();
    // The offer is now to focus, not to create, and it names the standing procedure. The link has
    // to return that same id and leave the count at one.
    ASSERT_EQ((*offered)["state"], "focus") << offered->dump();
    const std::string procedure = (*offered)["procedureId"].get<std::string>();
    auto done = link_enforcement_procedure(database(), space, case_id, (*offered)["domainRevision"].get<int64_t>());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["state"], "linked");
    EXPECT_EQ((*done)["procedureId"], procedure);
    EXPECT_EQ(text("SELECT count(*) FROM procedures WHERE case_file_id = '" + case_id + "'"), "1");
}

TEST_F(ProjectionTest, ACaseTheDeskDoesNotOpenForLinksNoProcedure) {
    // A civil case whose overview reads as a first instance.
    ASSERT_TRUE(project_report_payload(database(), report(), *payload_from_report_body(realistic_report())));
    // The offer and the link refuse with the same sentence, so the command does not depend on the
    // offer having been asked for first.
    auto offered = load_enforcement_procedure_offer(database(), space, case_id);
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error(), "这不是在办的执行案件，不能关联执行程序");
    auto refused = link_enforcement_procedure(database(), space, case_id, revision());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "这不是在办的执行案件，不能关联执行程序");
}

TEST_F(ProjectionTest, AnOverviewWithoutBothSidesOffersNoProcedure) {
    auto payload = enforcement_payload(true);
    // The opponent has to go from both places, since a contact in the role 被执行人 could still supply
    // it.
    payload.case_elements->opponent.reset();
    payload.party_contacts.pop_back();
    ASSERT_TRUE(project_report_payload(database(), report(), payload));
    auto offered = load_enforcement_procedure_offer(database(), space, case_id);
    ASSERT_TRUE(offered) << offered.error();
    // Reading the offer succeeds here and carries the reason, because the case is of the right
    // kind and only lacks data. The link turns the same reason into its error.
    EXPECT_EQ((*offered)["state"], "unavailable");
    EXPECT_EQ((*offered)["reason"], "案件总览没有同时写出申请执行人和被执行人，还不能确认执行程序。");
    auto refused = link_enforcement_procedure(database(), space, case_id, (*offered)["domainRevision"].get<int64_t>());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "案件总览没有同时写出申请执行人和被执行人，还不能确认执行程序。");
}

TEST_F(ProjectionTest, ConfirmedPartiesBecomeTheCasesParties) {
    auto payload = *payload_from_report_body(realistic_report());
    payload.case_timeline.clear();  // no hearing, so no procedure yet
    ASSERT_TRUE(project_report_payload(database(), report(), payload));
    auto offered = load_overview_parties(database(), space, case_id);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ((*offered)["state"], "candidate");
    ASSERT_TRUE((*offered)["confirmable"].get<bool>()) << offered->dump();
    ASSERT_FALSE((*offered)["parties"].empty());

    struct Attempt {
        std::string name;
        int64_t revision_offset;
        std::optional<std::string> refusal;
    };
    const int64_t at = (*offered)["domainRevision"].get<int64_t>();
    // The stale attempt comes first and has to leave the revision as it was, as the real one uses
    // the same number without an offset.
    for (const auto& a : {Attempt{"a stale revision", -1, "案件内容已经变化"}, Attempt{"the confirmation", 0, std::nullopt}}) {
        SCOPED_TRACE(a.name);
        auto done = confirm_overview_parties(database(), space, case_id, at + a.revision_offset);
        if (a.refusal) {
            ASSERT_FALSE(done);
            EXPECT_NE(done.error().find(*a.refusal), std::string::npos) << done.error();
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ((*done)["state"], "confirmed");
    }
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto p = case_domain::load_active_case_projection_json(conn->get(), case_id);
    ASSERT_TRUE(p && *p);
    std::vector<std::string> clients, opponents;
    for (const auto& i : (*p)->represented_parties.clients) clients.push_back(i.name + "/" + i.legal_role);
    for (const auto& i : (*p)->represented_parties.opponents) opponents.push_back(i.name + "/" + i.legal_role);
    // The parties are known as client and opponent because of the side they were confirmed on, so
    // the basis is the side and not a guess from the roles.
    EXPECT_EQ((*p)->represented_parties.basis, case_domain::RepresentationBasis::side);
    EXPECT_EQ(clients, std::vector<std::string>{"张三/原告"});
    EXPECT_EQ(opponents, std::vector<std::string>{"李四/被告"});
    // Once shown, the parties are not confirmed a second time.
    auto again = confirm_overview_parties(database(), space, case_id, revision());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("已经确认"), std::string::npos) << again.error();

    // A later report with a hearing files it under the confirmed procedure
    // and makes no second first-instance one without parties.
    add_version(2, realistic_report() + "\n");
    advance_head(2);
    ASSERT_TRUE(project_report_payload(database(), report(), *payload_from_report_body(realistic_report())));
    // Counts the procedures of the case and the parties on the one focused last. A second
    // procedure made for the hearing would show up as 2 and 0 instead of 1 and 2.
    auto q = conn->get().prepare_uncached(
        "SELECT COUNT(*), (SELECT count(*) FROM procedure_parties pp WHERE pp.procedure_id = (SELECT procedure_id FROM "
        "case_focus_events f WHERE f.case_file_id = ?1 ORDER BY f.created_at DESC, f.rowid DESC LIMIT 1)) FROM "
        "procedures WHERE case_file_id = ?1");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, case_id));
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->column_int64(0), 1);
    EXPECT_EQ(q->column_int64(1), 2);  // the focused procedure carries the confirmed parties
}

}  // namespace
}  // namespace qm::overview_projection
