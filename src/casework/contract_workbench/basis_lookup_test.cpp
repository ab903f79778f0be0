/*
 * Exercises the lookup stage end to end and its receipt wording in isolation. One test runs real
 * lookups against a sample library and checks the logged counts. Another uses choices that never
 * start a lookup, so the citation caps can be observed without a library. The last feeds
 * hand-built outcomes straight to the receipt builder. Expected strings are compared in full, so a
 * change of wording in the stage has to be repeated here.
 */
#include "casework/contract_workbench/basis_lookup.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "law/law_db/law_db_test_support.h"

namespace qm::contract_workbench {
namespace {

using contract_review::ContractReviewResult;
using contract_review::ReviewRisk;

ContractReviewResult with_bases(std::vector<std::string> bases) {
    ContractReviewResult result;
    for (auto& b : bases) {
        ReviewRisk risk;
        risk.basis = std::move(b);
        result.risks.push_back(std::move(risk));
    }
    return result;
}

// Renders each item as "cited → status", so one comparison covers the order, number and outcome of
// the receipts. The risk must already have a `basis_check`.
std::vector<std::string> statuses(const ReviewRisk& risk) {
    std::vector<std::string> out;
    for (const auto& item : risk.basis_check->items) out.push_back(item.cited + " → " + item.status);
    return out;
}

// Matches a substring of any recent log line, so a test can give just the counts it cares about.
bool logged(std::string_view line) {
    for (const auto& l : base::recent_log_lines())
        if (l.find(line) != std::string::npos) return true;
    return false;
}

// Adds nothing to the law database fixture beyond a suite name of its own.
class BasisLookupTest : public law_db::testing::LawDbTest {};

TEST_F(BasisLookupTest, ReceiptsFromTheSampleLibrary) {
    // By index: an article in force, an empty basis, an unknown law beside an unknown article,
    // text without a citation, and a law no longer in force.
    ContractReviewResult result = with_bases({
        "《民法典》第五百八十五条",
        "",
        "《某某不存在的管理法》第一条；《民法典》第九千九百九十九条",
        "相关法律法规",
        "《合同法》第一百一十四条",
    });
    lookup_contract_basis(result, law_source::LocalChoice{sample_copy()});

    const auto& found = *result.risks[0].basis_check;
    EXPECT_EQ(found.source_label, "本机法条库");
    // Only the length is checked, because the date depends on the day the test runs.
    EXPECT_EQ(found.checked_on.size(), 10u);
    ASSERT_EQ(found.items.size(), 1u);
    EXPECT_EQ(found.items[0].status, "法条库标注为现行（数据截至 2024-07-01）");
    EXPECT_EQ(found.items[0].library_title, "中华人民共和国民法典");
    EXPECT_TRUE(found.items[0].excerpt.starts_with("节选：当事人可以约定")) << found.items[0].excerpt;
    EXPECT_EQ(found.note, "");

    EXPECT_FALSE(result.risks[1].basis_check.has_value()) << "an empty basis gets no receipt";
    EXPECT_EQ(statuses(result.risks[2]), (std::vector<std::string>{"《某某不存在的管理法》第一条 → 这部法不在法条库里",
                                                                    "《民法典》第九千九百九十九条 → 法条库里没有这一条"}));
    EXPECT_EQ(statuses(result.risks[3]),
              (std::vector<std::string>{"相关法律法规 → 未回查：未识别到“《法名》第N条”写法"}));
    EXPECT_EQ(result.risks[4].basis_check->items[0].status, "法条库标注为非现行");
    // Four of five bases are non-empty. They give 1 + 2 + 1 + 1 = 5 items, and the one without a
    // recognised citation is not checked, which leaves 4. Missing and non-current results count as
    // answered.
    EXPECT_TRUE(logged("[contract-workbench] basis_lookup risks=4 items=5 checked=4"));
}

TEST_F(BasisLookupTest, PerRiskAndWholeReviewCaps) {
    // Five counted citations: three get receipts, the rest and anything after them none.
    ContractReviewResult result = with_bases({
        "《刑法》第一百二十条之一；《民法典》第一条；《民法典》第二条；《民法典》第三条；《民法典》第四条；《民法典》第五条",
    });
    // The 刑法 mention carries a note and takes no place, so 民法典 articles 1 to 3 fill the three
    // places. Article 4 then triggers the note and ends the loop, and article 5 is never reached.
    lookup_contract_basis(result, law_source::NotConfiguredChoice{});
    const auto& check = *result.risks[0].basis_check;
    EXPECT_EQ(check.source_label, "未配置");
    EXPECT_EQ(check.note, "另有引用未回查：每条最多 3 处");
    EXPECT_EQ(statuses(result.risks[0]), (std::vector<std::string>{
                                             "《刑法》第一百二十条 → 未回查：「之一」分条不在核验范围",
                                             "《民法典》第一条 → 未回查：未配置法条来源",
                                             "《民法典》第二条 → 未回查：未配置法条来源",
                                             "《民法典》第三条 → 未回查：未配置法条来源",
                                         }));
    EXPECT_TRUE(logged("checked=0"));

    // Forty-one distinct pairs over fourteen risks; a repeat of a queued pair is still looked up.
    std::vector<std::string> bases;
    // Article numbers run on across risks as r * 3 + a, so no pair repeats. The risk at index 13
    // cites articles 40, 41 and 42, and thus straddles the cap.
    for (int r = 0; r < 14; ++r) {
        std::string b;
        for (int a = 1; a <= 3; ++a) b += "《民法典》第" + std::to_string(r * 3 + a) + "条；";
        bases.push_back(b);
    }
    // Article 1 was queued by the first risk, so this citation passes although the set is already
    // full.
    bases.push_back("《民法典》第1条");
    ContractReviewResult many = with_bases(bases);
    lookup_contract_basis(many, law_source::OffChoice{});
    const auto& fourteenth = *many.risks[13].basis_check;
    // Article 40 arrives when 39 keys are queued and still fits; 41 and 42 find 40 and are turned
    // away. The status shows the source's reason, which proves the item was queued.
    EXPECT_EQ(fourteenth.items[0].status, "未回查：已选不用法条库");  // pair 40
    EXPECT_EQ(fourteenth.items[1].status, "未回查：超过全份 40 处上限");
    EXPECT_EQ(fourteenth.items[2].status, "未回查：超过全份 40 处上限");
    EXPECT_EQ(fourteenth.note, "另有引用未回查：全份最多 40 处");
    EXPECT_EQ(many.risks[14].basis_check->items[0].status, "未回查：已选不用法条库");
    EXPECT_EQ(many.risks[14].basis_check->note, "");
}

// Needs no fixture, since the receipt builder works on the outcome value alone.
TEST(BasisReceipt, NotFetchedOutcomes) {
    namespace ls = law_source;
    const std::vector<std::string> five = {"甲法", "乙法", "丙法", "丁法", "戊法"};
    struct Case {
        ls::CitedArticleCheck check;
        std::string status, title;
        bool answered;
    };
    // The number after the candidate names is the raw reason that the builder casts to its
    // enumeration. The `CheckCurrent` case has an empty data cutoff and a cited short name, so it
    // covers both the undated wording and the alias suffix.
    const Case cases[] = {
        {ls::CheckNameToConfirm{five, 0}, "法名对得上不止一部：甲法、乙法、丙法 等", "甲法", true},
        {ls::CheckNameToConfirm{{"甲法"}, 1}, "未取条：写法不带序号，库内有：甲法", "甲法", true},
        {ls::CheckNameToConfirm{{"甲法"}, 3}, "未取条：写法带年份或文号，库内相近的是《甲法》，请确认版本", "甲法", true},
        {ls::CheckNameToConfirm{{"甲法"}, 4}, "未取条：库内同名文件带（试行）：《甲法》", "甲法", true},
        {ls::CheckCurrent{"中华人民共和国民事诉讼法", "节选：x", "", std::string("民诉法")},
         "法条库标注为现行（数据日期未标注）；按《中华人民共和国民事诉讼法》取条", "中华人民共和国民事诉讼法", true},
        {ls::CheckNotRetrieved{}, "未回查：法条库没取到这一条", "", false},
        {ls::CheckSourceUnavailable{}, "未回查：法条来源暂时不可用", "", false},
    };
    for (const Case& c : cases) {
        // A fresh item for each case keeps one outcome's title or status from satisfying the next.
        contract_review::BasisCheckItem item;
        build_basis_receipt(c.check, item);
        EXPECT_EQ(item.status, c.status);
        EXPECT_EQ(item.library_title, c.title);
        EXPECT_EQ(basis_check_answered(c.check), c.answered) << c.status;
    }
}

}  // namespace
}  // namespace qm::contract_workbench
