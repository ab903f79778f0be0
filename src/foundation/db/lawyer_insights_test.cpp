/*
 * Checks how case data becomes a practice profile and how that profile is written out. The builder
 * tests pass in-memory cases straight to build_lawyer_insights, while the loader tests insert rows
 * first and let load_lawyer_insights read them back. The loader tests on the fixture share one
 * migrated database, so rows outlive the test that adds them and separate data spaces keep the
 * tests apart. Report sentences, table rows and JSON keys are compared as exact text, so a change
 * of wording, punctuation or order fails here.
 */
#include "foundation/db/lawyer_insights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/db/db_test_support.h"

namespace qm::db {
namespace {

using testing::TempDir;

// The defaults are the placeholder labels that count as unrecognised, so a test spells out just
// the fields it varies. A left-out amount stays nullopt, which is "not recorded" and differs from
// a recorded 0. The closed and analyzed flags are left alone; a test that needs them sets them on
// the returned case.
InsightCase make_case(std::string cause, std::string court = "未识别法院", std::string side = "未识别立场",
                      std::optional<double> amount = std::nullopt) {
    InsightCase c;
    c.amount = amount;
    c.cause = std::move(cause);
    c.court = std::move(court);
    c.our_side = std::move(side);
    c.stage = "民商事 · 阶段字段尚未迁移";
    return c;
}

// Walks the report line by line and keeps the data rows of one section, dropping the column header
// and the alignment row. The heading is passed without its "## " and must equal the rest of that
// line; a heading that does not occur gives an empty vector, so check the size before indexing
// when the section may be missing.
std::vector<std::string> table_rows(const std::string& md, std::string_view heading) {
    std::vector<std::string> rows;
    std::istringstream in(md);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Each "## " line decides anew, so the next heading closes the wanted section and rows of
        // later tables are not collected.
        if (line.starts_with("## ")) inside = (line == "## " + std::string(heading));
        else if (inside && line.starts_with("| ") && !line.starts_with("| 排名") && !line.starts_with("| ---"))
            rows.push_back(line);
    }
    return rows;
}

// One migrated database for the whole executable's loader tests.
class LawyerInsightsDb : public ::testing::Test {
protected:
    // gtest builds a fresh fixture object for each test, so the shared database has to live in
    // statics that are filled once here. The spaces and principals must exist before add_case
    // refers to them. li-empty gets no principal and no case, which keeps it empty whatever order
    // the tests run in.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto db = open_v5_pool(testing::fresh_layout(*dir_));
        ASSERT_TRUE(db) << db.error().text();
        db_ = new V5Database(std::move(*db));
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES "
             "('li-ds1', 'personal', '2025-01-01T00:00:00Z'), ('li-ds2', 'personal', '2025-01-01T00:00:00Z'),"
             "('li-empty', 'personal', '2025-01-01T00:00:00Z');"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
             "('li-p1', 'li-ds1', 'local_user', 'i', '2025-01-01T00:00:00Z'),"
             "('li-p2', 'li-ds2', 'local_user', 'i', '2025-01-01T00:00:00Z');");
    }
    // The database goes before the directory that holds its file. Deleting null is harmless, so
    // this also works when the open failed and db_ was never set.
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // A failed ASSERT returns from this helper only, not from the test that called it; the test is
    // still marked as failed. The SQL is printed with the error because one call can carry several
    // statements.
    static void exec(const std::string& sql) {
        auto conn = db_->acquire();
        ASSERT_TRUE(conn) << conn.error().text();
        auto r = conn->get().exec(sql);
        ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
    }
    // Binds seven values in column order, which is not the parameter order: classification comes
    // before principal, and matter_kind and scenario come last. The archived flag becomes a fixed
    // archived_at or no value, and the loader derives the closed count and the archived stage
    // label from such a row.
    static void add_case(const std::string& id, const std::string& space, const std::string& principal,
                         const std::string& matter_kind, const std::string& scenario,
                         const std::optional<std::string>& classification,
                         bool archived) {
        auto conn = db_->acquire();
        ASSERT_TRUE(conn) << conn.error().text();
        auto r = conn->get().execute(
            "INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, "
            "archived_at, created_at, updated_at, matter_kind, scenario) VALUES (?, ?, '案件', ?, ?, ?, "
            "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', ?, ?)",
            id, space, classification, principal,
            archived ? std::optional<std::string>("2025-02-01T00:00:00Z") : std::nullopt, matter_kind, scenario);
        ASSERT_TRUE(r) << r.error().text();
    }

    static TempDir* dir_;
    static V5Database* db_;
};
TempDir* LawyerInsightsDb::dir_ = nullptr;
V5Database* LawyerInsightsDb::db_ = nullptr;

// A space without cases is a successful result, not an error. The average is absent rather than 0,
// since there is nothing to divide by. The four questions are still produced, with general wording
// where a leading cause or court would be named.
TEST_F(LawyerInsightsDb, AnEmptyDataSpaceGivesTheEmptyProfile) {
    auto r = load_lawyer_insights(db_->pool(), "li-empty");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total_cases, 0u);
    EXPECT_EQ(r->active_cases + r->closed_cases + r->analyzed_cases + r->amount_cases, 0u);
    EXPECT_EQ(r->total_claim_amount, 0.0);
    EXPECT_FALSE(r->average_claim_amount);
    EXPECT_TRUE(r->top_causes.empty() && r->top_courts.empty() && r->our_side_mix.empty() && r->stage_mix.empty());
    EXPECT_EQ(r->strengths, std::vector<std::string>{"还没有足够案件数据,暂时不能形成办案画像。"});
    EXPECT_EQ(r->data_gaps, std::vector<std::string>{"暂无案件数据。"});
    ASSERT_EQ(r->next_questions.size(), 4u);
    EXPECT_EQ(r->next_questions[0], "把高频案由案件单独导出,复盘常见争点、证据缺口和胜败因素。");
    EXPECT_EQ(r->next_questions[1], "围绕主要法院/区域案件,整理当地流程习惯、平均周期和裁判口径。");
    // With no cases the report ends after the notice: it has no tables, and the questions held in
    // next_questions are not printed.
    EXPECT_EQ(r->markdown,
              "# 办案画像报告\n\n"
              "> 说明:本报告仅基于 QuillMark 本机案件结构化字段生成,不读取或修改案件原文件;未采集字段不会被推断。\n\n"
              "暂无案件数据。\n");

    const auto j = lawyer_insights_to_json(*r);
    // The missing average is written as null under its key instead of being left out. The const
    // operator[] of nlohmann json requires the key to exist, so the key has to be there for this
    // line to be valid.
    EXPECT_TRUE(j["average_claim_amount"].is_null());
    EXPECT_TRUE(j["top_causes"].is_array() && j["top_causes"].empty());
}

// Five rows go in and three may come out for li-ds1: li-dd falls away by its matter kind and
// li-other by its data space. Archiving li-c2 moves it from active to closed without removing it
// from the total, giving 2 + 1 = 3.
TEST_F(LawyerInsightsDb, ReadsOnlyTheLitigationCasesOfTheDataSpaceArchivedOnesIncluded) {
    add_case("li-c1", "li-ds1", "li-p1", "litigation", "litigation", "civil_commercial", false);
    add_case("li-c2", "li-ds1", "li-p1", "litigation", "litigation", "civil_commercial", true);
    add_case("li-c3", "li-ds1", "li-p1", "litigation", "litigation", "civil_commercial", false);
    add_case("li-dd", "li-ds1", "li-p1", "diligence", "diligence", std::nullopt, false);
    add_case("li-other", "li-ds2", "li-p2", "litigation", "criminal", "criminal", false);

    auto r = load_lawyer_insights(db_->pool(), "li-ds1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total_cases, 3u);
    EXPECT_EQ(r->active_cases, 2u);
    EXPECT_EQ(r->closed_cases, 1u);
    EXPECT_EQ(r->analyzed_cases, 0u);
    ASSERT_EQ(r->top_causes.size(), 1u);
    // The classification does not stand in for a cause. All three cases therefore share the
    // placeholder label, which makes one entry with ratio 3/3.
    EXPECT_EQ(r->top_causes[0].label, "未识别案由");
    EXPECT_EQ(r->top_causes[0].count, 3u);
    EXPECT_EQ(r->top_causes[0].ratio, 1.0);
    EXPECT_EQ(r->top_causes[0].amount_total, 0.0);
    ASSERT_EQ(r->stage_mix.size(), 2u);
    EXPECT_EQ(r->stage_mix[0].label, "民商事 · 阶段字段尚未迁移");
    EXPECT_EQ(r->stage_mix[0].count, 2u);
    // 2/3 is 0.6667 and is kept as 0.667, shown as 67% in the table below; 1/3 becomes 0.333 and
    // 33%.
    EXPECT_DOUBLE_EQ(r->stage_mix[0].ratio, 0.667);
    EXPECT_EQ(r->stage_mix[1].label, "民商事 · 已归档");
    EXPECT_DOUBLE_EQ(r->stage_mix[1].ratio, 0.333);
    // Placeholder labels lead every ranking here, and a placeholder never counts as a strength, so
    // the cautious fallback appears. It is a different sentence from the one for a space without
    // cases.
    EXPECT_EQ(r->strengths,
              std::vector<std::string>{"当前数据较分散,更适合作为案件盘点底稿,暂不强行下办案特长结论。"});
    EXPECT_EQ(r->data_gaps, (std::vector<std::string>{
                                "标的金额仅覆盖 0/3 件案件,金额画像会偏向已抽取/已填写样本。",
                                "案由识别不足,建议先对案件跑一次全局分析或手动补正案由。",
                                "法院/地域字段不足,暂不能形成稳定地域画像。",
                                "我方代理立场不足,会影响“擅长原告/被告/执行应对”等判断。",
                                "当前卷宗台尚未稳定采集案源渠道、律师费收入、胜诉率和客户复购,这些指标不能直接推断。",
                            }));
    EXPECT_NE(r->markdown.find("| 已识别标的金额 | 0 件 / 3 |\n| 标的金额合计 | 0.00 元 |\n| 平均标的金额 | 暂无 |\n"),
              std::string::npos);
    EXPECT_EQ(table_rows(r->markdown, "五、案件阶段/状态"),
              (std::vector<std::string>{"| 1 | 民商事 · 阶段字段尚未迁移 | 2 | 67% | 0.00 元 |",
                                        "| 2 | 民商事 · 已归档 | 1 | 33% | 0.00 元 |"}));

    // The case in li-ds2 has the scenario "criminal" and still loads, so the scenario does not
    // filter; it also shows that li-ds1 left it out because of its space.
    auto other = load_lawyer_insights(db_->pool(), "li-ds2");
    ASSERT_TRUE(other) << other.error();
    ASSERT_EQ(other->stage_mix.size(), 1u);
    EXPECT_EQ(other->stage_mix[0].label, "刑事 · 阶段字段尚未迁移");
}

// The error is the fixed prefix followed by what the database reported. Only the table name is
// looked for in that second half, so the exact wording of the SQLite message is not pinned.
TEST(LawyerInsightsLoad, AFailedQueryCarriesTheFixedPrefix) {
    TempDir dir;
    auto pool = testing::open_test_pool(dir.path() / "bare.db");  // no schema: the table is missing
    ASSERT_TRUE(pool) << pool.error().text();
    auto r = load_lawyer_insights(pool->pool(), "ds");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("读取 0.5 办案画像失败:")) << r.error();
    EXPECT_NE(r.error().find("case_files"), std::string::npos) << r.error();
}

// Four values have labels of their own; an unlisted value such as "bankruptcy" falls back to the
// unrecognised label instead of failing.
TEST(LawyerInsightsLabels, ClassificationLabels) {
    const std::pair<const char*, const char*> cases[] = {
        {"civil_commercial", "民商事"}, {"criminal", "刑事"},      {"administrative", "行政"},
        {"enforcement", "执行"},        {"bankruptcy", "未识别分类"}, {"", "未识别分类"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(classification_label(in), out) << in;
}

// The unit is chosen from the raw amount before rounding. Amounts below 10,000 stay in 元, those
// below 10,000,000 are divided by 10,000, and larger ones by 100,000,000. So 9,999,999 prints as
// 1000.00 万元, while 10,000,000 already prints as 0.10 亿元.
TEST(LawyerInsightsFormat, AmountsInYuanWanAndYi) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.00 元"},          {5'000, "5000.00 元"},      {9'999.99, "9999.99 元"}, {10'000, "1.00 万元"},
        {50'000, "5.00 万元"},   {9'999'999, "1000.00 万元"}, {10'000'000, "0.10 亿元"}, {12'000'000, "0.12 亿元"},
        {350'000'000, "3.50 亿元"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_amount_cny(in), out) << in;
}

// Eight cases give exact ties, because 1/8 and 7/8 have exact binary values. 12.5 goes to the even
// 12 and 87.5 to the even 88; rounding halves up would print 13% in the first row checked.
TEST(LawyerInsightsBuild, RatiosRoundToThreeDecimalsAndPercentTiesToEven) {
    std::vector<InsightCase> cases;
    cases.push_back(make_case("借款合同纠纷"));
    for (int i = 0; i < 7; ++i) cases.push_back(make_case("买卖合同纠纷"));
    const auto r = build_lawyer_insights(cases);
    ASSERT_EQ(r.top_causes.size(), 2u);
    EXPECT_EQ(r.top_causes[1].label, "借款合同纠纷");
    EXPECT_DOUBLE_EQ(r.top_causes[1].ratio, 0.125);
    EXPECT_EQ(table_rows(r.markdown, "二、高频案由")[1], "| 2 | 借款合同纠纷 | 1 | 12% | 0.00 元 |");
    EXPECT_EQ(table_rows(r.markdown, "二、高频案由")[0], "| 1 | 买卖合同纠纷 | 7 | 88% | 0.00 元 |");
}

// Each key decides one step. C leads with two cases although it has no amount; B, 乙 and 甲 tie on
// one case and 100, so bytes order them, with B (42) ahead of both. A has the lowest label but
// only 50, so it comes last.
TEST(LawyerInsightsBuild, RankingByCountThenAmountThenLabelBytes) {
    std::vector<InsightCase> cases = {
        make_case("乙", "未识别法院", "未识别立场", 100.0),
        make_case("甲", "未识别法院", "未识别立场", 100.0),
        make_case("B", "未识别法院", "未识别立场", 100.0),
        make_case("A", "未识别法院", "未识别立场", 50.0),
        make_case("C"), make_case("C"),
    };
    const auto r = build_lawyer_insights(cases);
    std::vector<std::string> labels;
    for (const auto& it : r.top_causes) labels.push_back(it.label);
    // "乙" (E4 B9 99) sorts before "甲" (E7 94 B2) in UTF-8 bytes.
    EXPECT_EQ(labels, (std::vector<std::string>{"C", "B", "乙", "甲", "A"}));
}

// Ten causes with one case each tie on count and amount, so the labels order them and a to h are
// the rows that stay. The cut applies to the table only: the profile keeps all ten, and the
// percentages are still taken of ten cases.
TEST(LawyerInsightsBuild, ReportCutsDistributionsToEightRows) {
    std::vector<InsightCase> cases;
    for (char c = 'a'; c <= 'j'; ++c) cases.push_back(make_case(std::string(1, c)));
    const auto r = build_lawyer_insights(cases);
    EXPECT_EQ(r.top_causes.size(), 10u);
    const auto rows = table_rows(r.markdown, "二、高频案由");
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.front(), "| 1 | a | 1 | 10% | 0.00 元 |");
    EXPECT_EQ(rows.back(), "| 8 | h | 1 | 10% | 0.00 元 |");
    // A section without items keeps its header lines.
    EXPECT_NE(r.markdown.find("## 四、我方代理立场\n\n| 排名 | 项目 | 件数 | 占比 | 标的金额合计 |\n"
                              "| ---: | --- | ---: | ---: | ---: |\n| 1 | 未识别立场 |"),
              std::string::npos);
}

// Two of the four amounts count. The negative and the infinite one are treated as not recorded, so
// the total is 30,000 + 10,000 = 40,000 and the average divides by 2, not by 4.
TEST(LawyerInsightsBuild, RecognisedConcentrationsGiveStrengthsAndOnlyRecordedAmountsCount) {
    std::vector<InsightCase> cases = {
        make_case("建设工程施工合同纠纷", "杭州市西湖区人民法院", "原告", 30'000.0),
        make_case("建设工程施工合同纠纷", "未识别法院", "原告", 10'000.0),
        make_case("建设工程施工合同纠纷", "未识别法院", "原告", -5.0),
        make_case("未识别案由", "未识别法院", "被告", std::numeric_limits<double>::infinity()),
    };
    cases[0].closed = true;
    cases[1].analyzed = true;
    const auto r = build_lawyer_insights(cases);
    EXPECT_EQ(r.amount_cases, 2u);
    EXPECT_EQ(r.total_claim_amount, 40'000.0);
    ASSERT_TRUE(r.average_claim_amount);
    EXPECT_EQ(*r.average_claim_amount, 20'000.0);
    EXPECT_EQ(r.active_cases, 3u);
    EXPECT_EQ(r.analyzed_cases, 1u);
    EXPECT_EQ(r.strengths, (std::vector<std::string>{
                               "案件明显集中在建设工程施工合同纠纷方向,已形成可复盘的同类案件经验样本(3件,75%)。",
                               "代理立场以原告为主,可围绕该立场继续沉淀证据组织和攻防模板(3件,75%)。",
                               "已录入标的金额案件的平均标的为2.00 万元,可作为案件价值分层和精力分配的基础指标。",
                           }))
        << "the court leads with 未识别法院 (3 of 4), so it gives no strength";
    // The cause and side warnings are absent because three of four causes and all four sides are
    // recognised. One recognised court in four is still too few, so the court warning stays.
    EXPECT_EQ(r.data_gaps, (std::vector<std::string>{
                               "标的金额仅覆盖 2/4 件案件,金额画像会偏向已抽取/已填写样本。",
                               "法院/地域字段不足,暂不能形成稳定地域画像。",
                               "当前卷宗台尚未稳定采集案源渠道、律师费收入、胜诉率和客户复购,这些指标不能直接推断。",
                           }));
    // The court question skips the unrecognised leader.
    EXPECT_EQ(r.next_questions[1], "围绕杭州市西湖区人民法院案件,整理当地流程习惯、平均周期和裁判口径。");
    EXPECT_NE(r.markdown.find("| 标的金额合计 | 4.00 万元 |\n| 平均标的金额 | 2.00 万元 |\n"), std::string::npos);
    EXPECT_NE(r.markdown.find("## 八、下一步可深挖的问题\n\n- 把建设工程施工合同纠纷案件单独导出"), std::string::npos);
    // A report with cases closes its last list with a blank line, unlike the empty report, which
    // ends in a single newline.
    EXPECT_TRUE(r.markdown.ends_with("排期参考。\n\n"));
}

// Iteration follows the JSON object's own order. The default nlohmann::json sorts its keys, which
// would put active_cases first, so this holds only while an insertion-ordered type is returned.
TEST(LawyerInsightsJson, KeysInTheirFixedOrder) {
    const auto r = build_lawyer_insights({make_case("A", "B", "C", 1234.567)});
    const auto j = lawyer_insights_to_json(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"total_cases", "active_cases", "closed_cases", "analyzed_cases",
                                              "amount_cases", "total_claim_amount", "average_claim_amount",
                                              "top_causes", "top_courts", "our_side_mix", "stage_mix", "strengths",
                                              "data_gaps", "next_questions", "markdown"}));
    // Money is rounded to two decimals in the JSON, for the totals and for the amount of each
    // ranked item alike: 1234.567 becomes 1234.57.
    EXPECT_EQ(j["total_claim_amount"].get<double>(), 1234.57);
    EXPECT_EQ(j["average_claim_amount"].get<double>(), 1234.57);
    const auto& item = j["top_causes"][0];
    std::vector<std::string> item_keys;
    for (const auto& [k, v] : item.items()) item_keys.push_back(k);
    EXPECT_EQ(item_keys, (std::vector<std::string>{"label", "count", "ratio", "amount_total"}));
    EXPECT_EQ(item["amount_total"].get<double>(), 1234.57);
    EXPECT_EQ(j["markdown"].get<std::string>(), r.markdown);
}

TEST(LawyerInsightsExport, WritesTheTextAndReportsAFailedWrite) {
    TempDir dir;
    const auto path = dir.path() / "画像.md";
    {
        // The old content is longer than the new, so a write that did not truncate would leave a
        // visible tail. The block closes this stream before the export opens the same path.
        std::ofstream old(path);
        old << "an older and much longer report that must not survive";
    }
    const std::string md = "# 办案画像报告\n\n暂无案件数据。\n";
    ASSERT_TRUE(write_lawyer_insights_markdown(path, md));
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, md);  // replaced, no byte-order mark

    // The parent directory does not exist and is not created by the export; the operating system's
    // reason is appended to the fixed prefix.
    auto failed = write_lawyer_insights_markdown(dir.path() / "missing" / "a.md", md);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写 Markdown 失败:No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::db
