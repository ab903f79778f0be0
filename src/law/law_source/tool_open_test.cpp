/*
 * Checks that a tool call gets either an open local source or the matching tool error, for a
 * missing file, the off choice, bad input and a busy service.
 */
#include "law/law_source/tool_open.h"

#include "law/law_source/law_source_test_support.h"

namespace qm::law_source {
namespace {

class ToolOpenTest : public testing::LawSourceTest {};

TEST_F(ToolOpenTest, OpensTheChoiceOrAnswersTheToolError) {
    auto opened = open_law_source_for_tool(LocalChoice{sample_copy()});
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->is_local());
    // The open handed ownership to the test, so the test closes the handle itself.
    close_law_source(std::move(*opened));

    // Counted before the failing open and compared as a difference, so matching lines already in
    // the log do not disturb the result.
    const auto unavailable = count_lines("[law-db] unavailable: 文件不存在");
    auto missing = open_law_source_for_tool(LocalChoice{(base_ / "none.db").string()});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, LawDbToolError::Kind::Unavailable);
    EXPECT_EQ(missing.error().text,
              "法条库不可用：文件不存在。请跳过本机法条库，改用元典或本地知识库，并在结论里说明本次没有核对本机法条库。");
    EXPECT_EQ(count_lines("[law-db] unavailable: 文件不存在"), unavailable + 1);

    // Off is a failure of its own kind here, not an outcome.
    auto off = open_law_source_for_tool(OffChoice{});
    ASSERT_FALSE(off.has_value());
    EXPECT_TRUE(off.error().text.starts_with("NAS 法条库不可用：")) << off.error().text;

    // The conversion is called directly with hand-made errors, so no source has to produce them.
    EXPECT_EQ(law_db_tool_error_from_source(LawDbError::invalid_input("条号不能为空")).kind,
              LawDbToolError::Kind::InvalidArguments);
    EXPECT_TRUE(law_db_tool_error_from_source(LawDbError::coded("busy", "忙")).text.starts_with("法条库这次检索超时或繁忙：忙。"));
}

}  // namespace
}  // namespace qm::law_source
