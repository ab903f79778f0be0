/*
 * Sends reviews to the fake Feishu tool with different kinds of white space in the comment or the
 * operation id, and then with a project or record that stops the review. The fixture tests judge a
 * review by its error text, by how many tool runs and writes it caused, and by the record left in
 * the Base. The log test runs two blocks against one Base, so the first block restores what it
 * changed before the second begins.
 */
#include <gtest/gtest.h>

#include "projects/bankruptcy/submissions/submission_review_fixture.h"
#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

struct ReviewText : ReviewFixture {};

// A 退回 needs a comment with something other than white space, whatever
// kind of space an input method types; an ordinary comment goes through.
TEST_F(ReviewText, ABlankReturnCommentIsRefusedWhateverItsSpaces) {
    struct Case {
        const char* what;
        std::string comment;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"two ideographic spaces", "\u3000\u3000", true},
        {"tabs and a line break", "\t\t\n", true},
        {"no-break and em spaces", " \u00A0\u2003\u202F", true},
        {"an ordinary comment between wide spaces", "\u3000请补充债权申报材料\u3000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both counts are taken anew for each case, because the fake and its Base live through the
        // whole loop and keep the totals of earlier cases.
        const std::size_t calls = fake.invocations().size();
        const std::size_t before = writes();
        auto r = review(review_input("退回", c.comment));
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "退回时请填写审查意见。");
            // An unchanged number of tool runs shows that the blank comment is refused before
            // Feishu is asked anything.
            EXPECT_EQ(fake.invocations().size(), calls);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(writes(), before + 1);
            const Json records = submissions();
            ASSERT_EQ(records.size(), 1u);
            // The comment is stored as typed: the U+3000 at each end survives.
            EXPECT_EQ(records[0]["审查意见"], c.comment);
        }
    }
}

// GoogleTest does not let TEST and TEST_F share a suite name, hence ReviewTexts beside ReviewText.
TEST(ReviewTexts, AnOperationIdOfOnlySpacesIsNotReviewable) {
    const std::pair<const char*, bool> cases[] = {
        {"op-1", true}, {"\u3000", false}, {" \t", false}, {"\u2002\u3000", false}, {"", false}};
    for (const auto& [operation, reviewable] : cases) {
        SCOPED_TRACE(operation);
        // The state stays 完整 in each case, so the id alone decides the result.
        const Json record = {{"核验状态", Json::array({"完整"})}, {"操作标识", operation}};
        auto ok = require_reviewable_submission(record);
        EXPECT_EQ(ok.has_value(), reviewable);
        if (!ok) {
            EXPECT_EQ(ok.error(), "仅可审查核验状态为完整且有操作标识的提交记录。");
        }
    }
}

// When the scope or the record's scope fails, that step's own failure line
// is logged with its label, besides the command's.
TEST_F(ReviewText, AFailedScopeStepLogsItsOwnFailureLine) {
    const auto step_lines = [](const base::testing::LogMark& mark, const std::string& label) {
        return mark.lines_with("[bankruptcy] command_failed op=" + label + " elapsed_ms=");
    };
    {
        edit([](Json& base) { base["records"]["tblP"][0]["项目负责人"] = Json::array({{{"id", "ou_carol"}}}); });
        base::testing::LogMark mark;
        auto r = review(review_input("通过", ""));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "只有此项目的项目负责人可以审查提交记录。");
        const auto lines = step_lines(mark, "review_scope");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(" error_class=host_error message=只有此项目的项目负责人可以审查提交记录。"))
            << lines[0];
        EXPECT_TRUE(step_lines(mark, "review_record_scope").empty());
        // Alice must be the head again, or the next block would stop at review_scope and never
        // reach the missing record.
        edit([](Json& base) { base["records"]["tblP"][0]["项目负责人"] = Json::array({{{"id", "ou_alice"}}}); });
    }
    {
        edit([](Json& base) { base["records"]["tblS"] = Json::array(); });
        base::testing::LogMark mark;
        auto r = review(review_input("通过", ""));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "提交记录已不存在或当前账号不可读。");
        const auto lines = step_lines(mark, "review_record_scope");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(" error_class=host_error message=提交记录已不存在或当前账号不可读。")) << lines[0];
        EXPECT_TRUE(step_lines(mark, "review_scope").empty());
    }
}

}  // namespace
}  // namespace qm::bankruptcy
