/*
 * Pins the exact wording of the error messages, mostly through the factory functions, so that a
 * changed prefix, colon or nested text fails here. SourceViewBuildError is checked with one row
 * per kind; the other two error types are sampled.
 */
#include "case/materials/source_view_errors.h"

#include <gtest/gtest.h>

namespace qm::materials {
namespace {

TEST(SourceViewErrors, DisplayTexts) {
    // InvalidPrelinkRootBinding has no factory function, so its row builds the struct directly. A
    // new kind needs its own row here.
    const std::pair<SourceViewBuildError, std::string> cases[] = {
        {SourceViewBuildError::excluded(), "材料已排除"},
        {SourceViewBuildError::ignored("direct_text_too_short"), "材料已忽略: direct_text_too_short"},
        {SourceViewBuildError::invalid("内容版本尚未验证"), "SourceView candidate 无效: 内容版本尚未验证"},
        {SourceViewBuildError::direct_failed("x"), "直抽失败: x"},
        {SourceViewBuildError::ocr_failed("y"), "OCR 执行失败: y"},
        {SourceViewBuildError::missing_host_grant(), "OCR 执行缺少 Host grant"},
        {SourceViewBuildError::unsupported("z"), "材料格式不支持: z"},
        {SourceViewBuildError{SourceViewBuildError::Kind::InvalidPrelinkRootBinding, {}, {}}, "pre-link root binding 无效"},
        {SourceViewBuildError::content_generation(EvidenceRuleError::corrupt("m")),
         "SourceView 内容代际登记失败: EvidenceAnchor 数据损坏：m"},
        {SourceViewBuildError::database(db::DbError::row_not_found()),
         "SourceView 数据库失败: no rows returned by a query that expected to return at least one row"},
    };
    // EXPECT_EQ does not stop the test, so one wrong text still lets the later rows be compared.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    EXPECT_EQ(PipelineError::not_found().text(), "材料管道对象不存在");
    EXPECT_EQ(PipelineError::invalid_input("d").text(), "材料管道输入无效：d");
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ((EvidenceRuleError{EvidenceRuleError::Kind::InvalidField, "page_number", "必须大于 0"}).text(),
              "EvidenceAnchor page_number 无效：必须大于 0");
}

}  // namespace
}  // namespace qm::materials
