#include "enforcement/enforcement_lookup/lead_research_rows.h"

#include <gtest/gtest.h>

#include <limits>

#include "enforcement/enforcement_lookup/subjects.h"

namespace qm::enforcement_lookup {
namespace {

std::vector<std::string> codes(const std::vector<LeadResearchRow>& rows) {
    std::vector<std::string> out;
    for (const LeadResearchRow& r : rows) out.push_back(r.code);
    return out;
}

const LeadResearchRow& row(const std::vector<LeadResearchRow>& rows, std::string_view code) {
    for (const LeadResearchRow& r : rows)
        if (r.code == code) return r;
    static const LeadResearchRow none;
    ADD_FAILURE() << "no row " << code;
    return none;
}

TEST(LeadResearchRows, VerifiedOrIncomplete) {
    struct Case {
        std::optional<std::string> source, date;
        std::string status;
        std::optional<std::string> note;
    } cases[] = {
        {"  企查查 ", "2024-02-29", "verified", std::nullopt},
        {" ", "2024-02-29", "not_checked", "核验记录缺少来源，需重新核验"},
        {"源", "2023-02-29", "not_checked", "核验记录缺少有效日期，需重新核验"},
        {"源", "2024-2-09", "not_checked", "核验记录缺少有效日期，需重新核验"},
        {std::nullopt, "20240101", "not_checked", "核验记录缺少来源和有效日期，需重新核验"},
    };
    for (const Case& c : cases) {
        const LeadResearchRow r = verified_or_incomplete_row("A1", "企业公开数据", 3, c.source, c.date);
        EXPECT_EQ(r.status, c.status) << c.source.value_or("-") << c.date.value_or("-");
        EXPECT_EQ(r.note, c.note);
    }
    const LeadResearchRow ok = verified_or_incomplete_row("A1", "x", 3, std::string(" 企查查 "), std::string("2024-02-29"));
    EXPECT_EQ(ok.source, std::string("企查查"));
    EXPECT_EQ(ok.sample_count, 3u);
    const LeadVerification good{std::string("s"), std::string("2024-01-01")}, blank{std::string(" "), std::string("2024-01-01")},
        bad{std::string("s"), std::string("2024-13-01")};
    EXPECT_EQ(retain_valid_verifications({&good, &blank, &bad, &good}), (std::vector<const LeadVerification*>{&good, &good}));
}

TEST(LeadResearchRows, RowsByKind) {
    const auto enterprise = build_lead_research_rows("L", "enterprise", std::nullopt, std::nullopt, {}, {});
    EXPECT_EQ(codes(enterprise), (std::vector<std::string>{"A1", "A2", "A3", "A4", "A5", "B1", "B2", "B3", "B4", "B5", "C1",
                                                           "C2", "C3", "C4", "C5", "C6"}));
    const auto person = build_lead_research_rows("L", "natural_person", std::nullopt, std::nullopt, {}, {});
    EXPECT_EQ(codes(person), (std::vector<std::string>{"A2", "A3", "A4", "B1", "B2", "B5", "C1", "C2", "C3", "C4", "C5",
                                                       "C6", "C7", "C8", "C9"}));
    EXPECT_EQ(row(enterprise, "A1").note, std::string("尚未运行线索研究"));
    EXPECT_EQ(row(enterprise, "A2").note, std::string("尚未运行执行信息核查"));
    EXPECT_EQ(row(enterprise, "A5").note, std::string("零命中不留存记录，需重新查中标确认"));
    EXPECT_EQ(row(enterprise, "B3").note, std::string("卷宗台未接入，需人工查询：动产融资统一登记公示系统"));
    EXPECT_EQ(row(person, "C9").status, "not_public");
    EXPECT_EQ(row(person, "C9").note, std::string("婚姻登记机关"));
}

TEST(LeadResearchRows, EnterpriseQueryOutcomes) {
    struct Case {
        LeadEnterpriseQueryResult result;
        std::string status;
        std::optional<std::string> note;
        std::uint64_t count;
    } cases[] = {
        {{"succeeded", 4, "元典", "2025-01-02", {}, {}}, "verified", std::nullopt, 4},
        {{"no_result", 9, "元典", "2025-01-02", {}, {}}, "verified", std::nullopt, 0},
        {{"failed", 0, {}, {}, std::string("超时"), std::string("quota_exhausted")}, "not_checked",
         "企业公开数据查询未完成：超时", 0},
        {{"failed", 0, {}, {}, std::string(" "), std::string("connector_quota_exhausted")}, "not_checked",
         "企业查询额度不足，尚未完成查询", 0},
        {{"failed", 0, {}, {}, {}, std::string("entity_unresolved")}, "not_checked", "企业身份尚未确认，需先核对企业名称和代码", 0},
        {{"failed", 0, {}, {}, {}, std::string("connector_service_state_unknown")}, "not_checked",
         "企业查询服务返回异常，需重新查询", 0},
        {{"partial", 0, {}, {}, {}, std::string("other")}, "not_checked", "企业公开数据只查到部分结果，需重新核验", 0},
        {{"failed", 0, {}, {}, {}, {}}, "not_checked", "企业公开数据查询失败，需重新查询", 0},
    };
    for (const Case& c : cases) {
        const auto rows = build_lead_research_rows("L", "enterprise", c.result, std::nullopt, {}, {});
        EXPECT_EQ(row(rows, "A1").status, c.status) << c.result.status;
        EXPECT_EQ(row(rows, "A1").note, c.note) << c.result.status;
        EXPECT_EQ(row(rows, "A1").sample_count, c.count);
    }
}

TEST(LeadResearchRows, ExecutionChecksAndAssets) {
    const std::vector<LeadExecutionCheck> checks = {
        {"L", "natural_person", std::string("2025-01-01"), {{"shixin", "ok", 9}}},
        {"other", "natural_person", std::string("2025-03-01"), {{"shixin", "ok", 1}}},
        {"L", "enterprise", std::string("2025-03-01"), {{"shixin", "ok", 1}}},  // another kind
        {"L", "unknown", std::string("2025-02-01"), {{"shixin", "ok", 2}, {"xgl", "verification-timeout", 0}}},
    };
    const std::vector<LeadFoundAsset> assets = {
        {"不动产", std::string("登记中心"), std::string("2025-01-05")},
        {"不动产", std::string("登记中心"), std::string("2025-02-05")},
        {"公积金与工资", std::nullopt, std::string("2025-02-05")},
    };
    const auto rows = build_lead_research_rows("L", "natural_person", std::nullopt, std::nullopt, checks, assets);
    EXPECT_EQ(row(rows, "A2").status, "verified");
    EXPECT_EQ(row(rows, "A2").sample_count, 2u);
    EXPECT_EQ(row(rows, "A2").verified_date, std::string("2025-02-01"));
    EXPECT_EQ(row(rows, "A2").source, std::string(kEnforcementSiteHome));
    EXPECT_EQ(row(rows, "A3").note, std::string("等待人工完成验证超时"));
    EXPECT_EQ(row(rows, "A4").note, std::string("本次未执行到该页"));
    EXPECT_EQ(row(rows, "C2").status, "verified");
    EXPECT_EQ(row(rows, "C2").sample_count, 2u);
    EXPECT_EQ(row(rows, "C2").verified_date, std::string("2025-02-05"));
    EXPECT_EQ(row(rows, "C8").note, std::string("核验记录缺少来源，需重新核验"));
    EXPECT_EQ(row(rows, "C1").status, "not_public");
}

// A page's count is unsigned; the row shows at most the largest signed value.
TEST(LeadResearchRows, AnExecutionCountBeyondTheSignedRangeIsCapped) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (const auto& [count, shown] : {std::pair<std::uint64_t, std::uint64_t>{5, 5}, {kMax, kMax}, {kMax + 1, kMax},
                                       {std::numeric_limits<std::uint64_t>::max(), kMax}}) {
        const std::vector<LeadExecutionCheck> checks = {
            {"L", "natural_person", std::string("2025-01-01"), {{"shixin", "ok", count}}}};
        const auto rows = build_lead_research_rows("L", "natural_person", std::nullopt, std::nullopt, checks, {});
        EXPECT_EQ(row(rows, "A2").status, "verified") << count;
        EXPECT_EQ(row(rows, "A2").sample_count, shown) << count;
    }
}

}  // namespace
}  // namespace qm::enforcement_lookup
