/*
 * Pins down the read scope against a real case row and against a context with no pool. The fixture
 * tests cover trimming, a foreign data space and archiving; the plain tests use the null pool to
 * show which checks come before the database and how a failure is worded.
 */
#include "case/case_reads/read_scope.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_domain_test_support.h"

namespace qm::case_reads {
namespace {

class ReadScopeTest : public case_domain::testing::CaseFixture {
protected:
    ReadContext ctx() const {
        // The shared test database lives for the whole process; no ownership taken.
        return ReadContext{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}), space};
    }
};

TEST_F(ReadScopeTest, ActiveCaseIsFoundByTrimmedIdOnlyInItsOwnSpace) {
    EXPECT_EQ(is_active_case(ctx(), "  " + case_id + " \t").value(), true);
    ReadContext other = ctx();
    // Only the data space differs from the call above, so the false answer comes from the space
    // condition in the query.
    other.data_space_id = "another-space";
    EXPECT_EQ(is_active_case(other, case_id).value(), false);
    EXPECT_TRUE(require_active_case_id(ctx(), " " + case_id + " ").has_value());
}

TEST_F(ReadScopeTest, ArchivedCaseIsOutOfScopeAndNamedTrimmed) {
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_EQ(is_active_case(ctx(), case_id).value(), false);
    auto r = require_active_case_id(ctx(), "  " + case_id + "  ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "找不到案件「" + case_id +
                             "」：它不存在、不属于当前数据空间，或已归档。请先调用 list_my_cases 获取在办案件。");
}

TEST(ReadScope, BlankIdFailsWithoutTouchingTheDatabase) {
    ReadContext none{nullptr, "space"};  // a query would fail on the missing pool
    EXPECT_EQ(is_active_case(none, "   ").value(), false);
    auto r = require_active_case_id(none, " \t ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "case_id 必填。请先调用 list_my_cases 获取在办案件。");
}

TEST(ReadScope, FailingQueryIsWrappedWithTheListHint) {
    ReadContext none{nullptr, "space"};
    // A non-blank id gets past the first check and stops at the missing pool, which exercises the
    // error-wrapping branch.
    auto r = require_active_case_id(none, "case-1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("案件状态查询失败：")) << r.error();
    EXPECT_TRUE(r.error().ends_with("。请先调用 list_my_cases 获取在办案件。")) << r.error();
}

}  // namespace
}  // namespace qm::case_reads
