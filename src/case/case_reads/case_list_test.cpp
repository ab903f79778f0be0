/*
 * Pins the list filters, the precedence of elements over cards, the overview cut and the choice of
 * case numbers, all on in-memory data. The list tests build cards with shared fallback values and
 * feed elements through Loader, then parse the returned text, so they check the JSON that readers
 * receive. Cards are identified by position in the result, which relies on the list keeping the
 * input order.
 */
#include "case/case_reads/case_list.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace qm::case_reads {
namespace {

using nlohmann::json;

// Fills number, court and parties with recognisable card values, so a test can tell a fallback
// from a value taken out of the elements.
HomeCaseCard card(std::string id, std::string eligibility) {
    HomeCaseCard c;
    c.case_id = std::move(id);
    c.title = "案件" + c.case_id;
    c.classification = "civil_commercial";
    c.eligibility = std::move(eligibility);
    c.analysis_status_label = "分析完成";
    c.case_number = "（卡片）号";
    c.court_label = "卡片法院";
    c.party_summary = "卡片当事人";
    return c;
}

// An id without an entry gives a successful load with nothing in it, which is different from the
// error stored for a failing case.
struct Loader {
    std::map<std::string, ElementsLoad> by_case;
    ElementsLoad operator()(const std::string& id) const {
        auto it = by_case.find(id);
        return it == by_case.end() ? ElementsLoad{std::nullopt} : it->second;
    }
};

// Reading through a const json does not check that a key exists, so the parsed list must contain
// "cases" and each item a "case_id".
std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list["cases"]) out.push_back(c["case_id"]);
    return out;
}

// Cards b and d have ended and e is active but in the bankruptcy stage. The default list is
// therefore a and c, where c shows that "unknown" is kept; asking for ended cases adds b and d,
// yet not e.
TEST(CaseList, EndedCasesHiddenUnlessAskedAndBankruptcyNeverListed) {
    std::vector<HomeCaseCard> cards{card("a", "active"), card("b", "ended_closed"), card("c", "unknown"),
                                    card("d", "ended_mediated"), card("e", "active")};
    cards[4].procedure_stage_label = "破产";
    const json hidden = json::parse(build_case_list(cards, false, Loader{}));
    EXPECT_EQ(ids(hidden), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(hidden["total"], 2);
    EXPECT_EQ(hidden["includes_ended"], false);
    const json all = json::parse(build_case_list(cards, true, Loader{}));
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(all["includes_ended"], true);
    EXPECT_EQ(all["note"], std::string(kCaseListNote));
}

TEST(CaseList, ElementsOverrideCardAndFailuresOnlyMarkTheItem) {
    std::vector<HomeCaseCard> cards{card("both", "active"), card("client", "active"), card("opp", "active"),
                                    card("fail", "active"), card("none", "active")};
    Loader load;
    // Holds both numbers, the trial one padded with spaces, so the expected result shows both the
    // precedence and the trimming.
    load.by_case["both"] = std::optional<std::string>(
        R"({"trial_case_number":" (2026)京01民初1号 ","enforcement_case_number":"执1号","client":"甲","opponent":"乙","authority":"北京一中院","case_status":"待开庭"})");
    // Covers values that are present but do not count: a blank opponent and a numeric authority.
    // The court must fall back to the card and the parties must be the client alone.
    load.by_case["client"] = std::optional<std::string>(R"({"client":"甲","opponent":"  ","enforcement_case_number":"执2号","authority":7})");
    load.by_case["opp"] = std::optional<std::string>(R"({"opponent":"乙"})");
    load.by_case["fail"] = std::unexpected(std::string("读取案件总览报告投影失败：boom"));
    const json list = json::parse(build_case_list(cards, false, load));
    ASSERT_EQ(list["cases"].size(), 5u);
    const json& both = list["cases"][0];
    EXPECT_EQ(both["case_number"], "(2026)京01民初1号");
    EXPECT_EQ(both["court"], "北京一中院");
    EXPECT_EQ(both["party_summary"], "甲 vs 乙");
    EXPECT_EQ(both["case_status"], "待开庭");
    EXPECT_FALSE(both.contains("elements_unavailable"));
    const json& client = list["cases"][1];
    EXPECT_EQ(client["case_number"], "执2号");
    EXPECT_EQ(client["court"], "卡片法院");  // a number is not a court text
    EXPECT_EQ(client["party_summary"], "甲");
    EXPECT_EQ(list["cases"][2]["party_summary"], "乙");
    const json& fail = list["cases"][3];
    // A failed load leaves the item in the list with its card values plus the mark, while the card
    // with no elements at the end carries no mark.
    EXPECT_EQ(fail["elements_unavailable"], true);
    EXPECT_EQ(fail["case_number"], "（卡片）号");
    EXPECT_EQ(fail["court"], "卡片法院");
    EXPECT_EQ(fail["party_summary"], "卡片当事人");
    EXPECT_TRUE(fail["case_status"].is_null());
    EXPECT_FALSE(list["cases"][4].contains("elements_unavailable"));
}

// Each character takes 3 bytes, so 8001 of them are 24003 bytes and the cut must land at 24000; a
// limit counted in bytes would fail here. Shrinking to exactly 8000 characters checks the
// boundary, where nothing is cut.
TEST(CaseBrief, OverviewCutCountsUnicodeScalars) {
    std::string s;
    for (int i = 0; i < 8001; ++i) s += "字";
    auto cut = cut_overview_body(s);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.total_chars, 8001u);
    EXPECT_EQ(cut.body.size(), 8000u * 3);
    s.resize(8000 * 3);
    cut = cut_overview_body(s);
    EXPECT_FALSE(cut.truncated);
    EXPECT_EQ(cut.total_chars, 8000u);
    EXPECT_EQ(cut.body, s);
}

TEST(CaseBrief, ElementNumbersFillOnlyASingleProcedureOfTheirKind) {
    const std::optional<std::string> elements = R"({"enforcement_case_number":"执9号","trial_case_number":"民1号"})";
    // Two enforcement procedures make the elements' number ambiguous, so neither gets it, and the
    // blank number of p2 counts as missing. The trial procedure is alone in its group and takes
    // "民1号" even though it is closed.
    std::vector<BriefProcedure> two{{"p1", "执行一", "enforcement", "active", std::nullopt, true},
                                    {"p2", "执行二", "enforcement", "active", "  ", false},
                                    {"p3", "一审", "trial", "closed", std::nullopt, false}};
    json out = json::parse(brief_case_numbers(two, elements));
    EXPECT_TRUE(out[0]["case_no"].is_null());
    EXPECT_TRUE(out[1]["case_no_source"].is_null());
    EXPECT_EQ(out[2]["case_no"], "民1号");
    EXPECT_EQ(out[2]["case_no_source"], "case_elements");
    // One procedure in each group: the first has no number and takes it from the elements, while
    // the second keeps its own, trimmed, and is reported with source "procedure".
    std::vector<BriefProcedure> one{{"p1", "执行", "enforcement", "active", std::nullopt, true},
                                    {"p2", "二审", "appeal", "active", " (2026)二审号 ", false}};
    out = json::parse(brief_case_numbers(one, elements));
    EXPECT_EQ(out[0]["case_no"], "执9号");
    EXPECT_EQ(out[0]["case_no_source"], "case_elements");
    EXPECT_EQ(out[1]["case_no"], "(2026)二审号");
    EXPECT_EQ(out[1]["case_no_source"], "procedure");
    EXPECT_EQ(out[0]["current"], true);
}

}  // namespace
}  // namespace qm::case_reads
