/*
 * Checks the element load and the tool case list against lambdas that play the overview reads, so
 * only the active projection count uses the database. The fixture's case has no active
 * projections, which is why several tests can leave resolve_scope null. Together they pin which
 * failures get a prefix, which pass through unchanged, and which results count as nothing found.
 */
#include "case/case_reads/case_elements.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_domain_test_support.h"

namespace qm::case_reads {
namespace {

class CaseElementsTest : public case_domain::testing::CaseFixture {
protected:
    // The fixture keeps ownership of the database: the shared_ptr has a deleter that does nothing,
    // so dropping a context never destroys it. A context must therefore not outlive the fixture.
    ReadContext ctx() const {
        return ReadContext{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}), space};
    }
};

TEST_F(CaseElementsTest, FirstCaseElementsRowIsTakenWithoutScopeWhenNoActiveProjection) {
    bool scope_asked = false;
    // Starts with a value so that the final check proves the reader ran and was handed an empty
    // scope; an optional that began empty would pass even if the callback were never called.
    std::optional<std::string> seen_scope = "unset";
    OverviewReads reads{
        [&](const ReadContext&, const std::string&) -> std::expected<std::string, std::string> {
            scope_asked = true;
            return "scope";
        },
        [&](const ReadContext&, const std::string&, const std::optional<std::string>& scope)
            -> std::expected<std::optional<std::vector<OverviewProjectionRow>>, std::string> {
            seen_scope = scope;
            // Two rows carry the wanted name with different payloads, so the expected text shows
            // that the scan passes over other tables and stops at the first match.
            return std::vector<OverviewProjectionRow>{
                {"procedures", "[]"}, {"case_elements", R"({"cause":"借款"})"}, {"case_elements", "{}"}};
        }};
    auto got = load_case_elements_json(ctx(), case_id, reads);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->value_or(""), R"({"cause":"借款"})");
    EXPECT_FALSE(scope_asked);
    EXPECT_FALSE(seen_scope);
}

TEST_F(CaseElementsTest, ProjectionFailureIsPrefixedAndMissingRowsGiveNothing) {
    OverviewReads failing{nullptr,
                          [](const ReadContext&, const std::string&, const std::optional<std::string>&)
                              -> std::expected<std::optional<std::vector<OverviewProjectionRow>>, std::string> {
                              return std::unexpected(std::string("boom"));
                          }};
    auto failed = load_case_elements_json(ctx(), case_id, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "读取案件总览报告投影失败：boom");
    // An empty optional from the reader is a success with nothing visible, so the load must also
    // succeed and hold no text.
    OverviewReads none{nullptr,
                       [](const ReadContext&, const std::string&, const std::optional<std::string>&)
                           -> std::expected<std::optional<std::vector<OverviewProjectionRow>>, std::string> {
                           return std::nullopt;
                       }};
    auto empty = load_case_elements_json(ctx(), case_id, none);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

// A null database makes the count fail before either callback is looked at, so the empty
// OverviewReads plays no part in the result.
TEST(CaseElements, FailingCountIsPrefixed) {
    auto got = load_case_elements_json(ReadContext{nullptr, "s"}, "c", OverviewReads{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("读取案件 active projection 状态失败：")) << got.error();
}

TEST_F(CaseElementsTest, CaseListReadsElementsPerCardAndFailsOnlyOnTheHomeProjection) {
    HomeCaseCard card;
    card.case_id = case_id;
    card.title = "测试案件";
    card.eligibility = "active";
    OverviewReads reads{nullptr,
                        [](const ReadContext&, const std::string&, const std::optional<std::string>&)
                            -> std::expected<std::optional<std::vector<OverviewProjectionRow>>, std::string> {
                            return std::vector<OverviewProjectionRow>{{"case_elements", R"({"case_status":"待开庭"})"}};
                        }};
    auto list = list_cases_for_tools(
        ctx(), false, [&]() -> std::expected<std::vector<HomeCaseCard>, std::string> { return std::vector{card}; },
        reads);
    ASSERT_TRUE(list) << list.error();
    EXPECT_NE(list->find("\"case_status\":\"待开庭\""), std::string::npos) << *list;
    // The same working reads are passed again, so the failure can only come from the card loader;
    // its text must arrive without a prefix.
    auto failed = list_cases_for_tools(
        ctx(), false,
        []() -> std::expected<std::vector<HomeCaseCard>, std::string> { return std::unexpected(std::string("首页投影失败")); },
        reads);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "首页投影失败");
}

}  // namespace
}  // namespace qm::case_reads
