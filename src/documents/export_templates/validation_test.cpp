/*
 * Pins down which profiles pass validation and the exact message for each refusal. A table of
 * small changes is applied one at a time to a profile known to pass, so a refusal can come only
 * from the change. Numbering formats and admission have tests of their own, because their edge
 * cases concern a single text and the untouched input. The messages are compared in full, so a
 * change in wording or in the order of the checks shows up here.
 */
#include "documents/export_templates/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace qm::export_templates {
namespace {

// The refusal text, or empty when it passed.
template <class T>
std::string error_text(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// The base that each case alters. Version 2 is needed because version 1 may carry neither
// presentation nor learning. The cases reach straight into the presentation's parts, so the
// built-in presentation must contain colours, numbering, quote, table, contents, cover and
// caption. The empty learning block is valid: it has no sources and no counts to contradict each
// other.
StoredStyleProfile good() {
    StoredStyleProfile p = stored_profile_from_template(*exports::find_word_template("legal_presentation"));
    p.schema_version = 2;
    p.presentation = builtin_presentation();
    p.learning = StoredLearningMetadata{};
    return p;
}

// Builds texts of a known length in characters, whatever number of bytes each one takes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ProfileValidation, RulesAndTheirMessages) {
    // One row of the table: a label for failure output, the change to make and the expected
    // answer.
    struct Case {
        const char* what;
        // Changes the profile in place, which is why the loop must give it a copy of its own.
        std::function<void(StoredStyleProfile&)> change;
        std::string message;  // empty: passes
    };
    // Two margins of this size add up to more than 32 bits can hold. The addition stops at the
    // maximum, so the page check still refuses them.
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // Limits are mostly tested from both sides: 128 and 129 characters, spacing 4800 and 4801,
    // table width 100000 and 100001. Margins that fill the width exactly fail, and one unit less
    // passes. Some cases fix the order of the checks, such as a bad version together with bad
    // margins, where the version message wins. Others fix exact spelling: "PCT" and "middledot"
    // are refused, while "AUTO" passes as a border colour. The learning cases show that five
    // samples are refused when the source is extracted, and two are too few when it is inferred.
    const Case cases[] = {
        {"built-in base", [](StoredStyleProfile&) {}, ""},
        {"version 3", [](auto& p) { p.schema_version = 3; }, "不支持的导出模板排版参数版本: 3"},
        {"bad version hides bad margins", [](auto& p) { p.schema_version = 0; p.margin_left = p.page_width; },
         "不支持的导出模板排版参数版本: 0"},
        {"v1 with learning", [](auto& p) { p.schema_version = 1; p.presentation.reset(); },
         "旧版导出模板不能携带 v2 呈现参数"},
        {"margins equal width", [](auto& p) { p.margin_left = p.page_width - p.margin_right; },
         "导出模板页面尺寸或页边距超出允许范围"},
        {"margins one less", [](auto& p) { p.margin_left = p.page_width - p.margin_right - 1; }, ""},
        {"overflowing margins", [=](auto& p) { p.margin_top = max; p.margin_bottom = max; },
         "导出模板页面尺寸或页边距超出允许范围"},
        {"zero width", [](auto& p) { p.page_width = 0; }, "导出模板页面尺寸或页边距超出允许范围"},
        {"blank font", [](auto& p) { p.roles[2].east_asia = "   "; }, "导出模板字体不能为空"},
        {"128 Chinese characters", [](auto& p) { p.roles[1].east_asia = repeat("宋", 128); }, ""},
        {"129 Chinese characters", [](auto& p) { p.roles[1].east_asia = repeat("宋", 129); },
         "导出模板字体名称不能超过 128 个字符"},
        {"half point 0", [](auto& p) { p.roles[4].half_point = 0; }, "导出模板字号超出允许范围"},
        {"half point 201", [](auto& p) { p.roles[4].half_point = 201; }, "导出模板字号超出允许范围"},
        {"half point 1 and 200", [](auto& p) { p.roles[0].half_point = 1; p.roles[1].half_point = 200; }, ""},
        {"ampersand in font", [](auto& p) { p.roles[0].ascii = "A&B"; }, "导出模板字体包含非法 XML 字符"},
        {"line 4800", [](auto& p) { p.body_line_spacing = LineSpacing::exact(4800); }, ""},
        {"line 4801", [](auto& p) { p.paragraph_spacing[1].line = LineSpacing::multiple(4801); },
         "导出模板行距超出允许范围"},
        {"line 0", [](auto& p) { p.body_line_spacing = LineSpacing::exact(0); }, "导出模板行距超出允许范围"},
        {"page text line break", [](auto& p) { p.page_number = StoredPageNumberStyle{"第\n", "页", "", "", false}; }, ""},
        {"page text NUL", [](auto& p) { p.page_number = StoredPageNumberStyle{std::string("a\0b", 3), "", "", "", false}; },
         "导出模板页码文字包含非法字符"},
        {"colour with #", [](auto& p) { p.presentation->colors->roles[0] = "#263238"; }, "导出模板颜色包含非法值"},
        {"levels 2,0,2", [](auto& p) { p.presentation->numbering->levels = {{2, "{1:cjk}"}, {0, "{1:cjk}"}, {2, "{1:cjk}"}}; },
         "导出模板编号层级重复或超出允许范围"},
        {"levels 8,0", [](auto& p) { p.presentation->numbering->levels = {{8, "第{1:cjk}条"}, {0, "{1:decimal}.{2:decimal}"}}; }, ""},
        {"format with <", [](auto& p) { p.presentation->numbering->levels = {{0, "<{1:cjk}"}}; },
         "导出模板字体包含非法 XML 字符"},
        {"sides with spaces", [](auto& p) { p.presentation->quote->border_sides = "top , left"; }, ""},
        {"side twice", [](auto& p) { p.presentation->quote->border_sides = "left,left"; },
         "导出模板引用块边框方向不支持或包含非法值"},
        {"empty sides", [](auto& p) { p.presentation->quote->border_sides = ""; },
         "导出模板引用块边框方向不支持或包含非法值"},
        {"trailing comma", [](auto& p) { p.presentation->quote->border_sides = "left,"; },
         "导出模板引用块边框方向不支持或包含非法值"},
        {"quote width 97", [](auto& p) { p.presentation->quote->border_width = 97; }, "导出模板引用块边框参数超出允许范围"},
        {"quote AUTO colour", [](auto& p) { p.presentation->quote->border_color = "AUTO"; }, ""},
        {"quote auto fill", [](auto& p) { p.presentation->quote->fill = "auto"; }, "导出模板颜色包含非法值"},
        {"quote line 0", [](auto& p) { p.presentation->quote->line_spacing = 0; }, "导出模板引用块行距超出允许范围"},
        {"table kind", [](auto& p) { p.presentation->table->border_kind = "grid"; }, "导出模板表格边框类型不支持"},
        {"table border style", [](auto& p) { p.presentation->table->left.val = "wave"; }, "导出模板边框样式不支持"},
        {"table border width", [](auto& p) { p.presentation->table->top.width = 97; }, "导出模板边框粗细超出允许范围"},
        {"width type PCT", [](auto& p) { p.presentation->table->width_type = "PCT"; }, "导出模板表格宽度参数不支持"},
        {"width 100000", [](auto& p) { p.presentation->table->width_value = 100000; }, ""},
        {"width 100001", [](auto& p) { p.presentation->table->width_value = 100001; }, "导出模板表格宽度参数不支持"},
        {"toc from 0", [](auto& p) { p.presentation->toc->from_level = 0; }, "导出模板目录层级超出允许范围"},
        {"toc 3-2", [](auto& p) { p.presentation->toc->from_level = 3; p.presentation->toc->to_level = 2; },
         "导出模板目录层级超出允许范围"},
        {"toc to 9", [](auto& p) { p.presentation->toc->to_level = 9; }, ""},
        {"toc to 10", [](auto& p) { p.presentation->toc->to_level = 10; }, "导出模板目录层级超出允许范围"},
        {"leader middledot", [](auto& p) { p.presentation->toc->toc2.right_tab_leader = "middledot"; },
         "导出模板目录制表位参数不支持"},
        {"sections 0", [](auto& p) { p.presentation->sections_cover->section_count = 0; },
         "导出模板目前只支持单节、封面与正文两节，或封面、目录、正文三节"},
        {"sections 4", [](auto& p) { p.presentation->sections_cover->section_count = 4; },
         "导出模板目前只支持单节、封面与正文两节，或封面、目录、正文三节"},
        {"caption auto colour", [](auto& p) { p.presentation->caption->text.color = "auto"; }, "导出模板颜色包含非法值"},
        {"inferred with 2", [](auto& p) { p.learning = StoredLearningMetadata{{{"a", FieldSource::Inferred}}, {{"a", 2}}}; },
         "推断字段缺少至少三个有效样本"},
        {"inferred without count", [](auto& p) { p.learning = StoredLearningMetadata{{{"a", FieldSource::Inferred}}, {}}; },
         "推断字段缺少至少三个有效样本"},
        {"extracted with count", [](auto& p) { p.learning = StoredLearningMetadata{{{"a", FieldSource::Extracted}}, {{"a", 5}}}; },
         "非推断字段不能携带样本数"},
        {"count without source", [](auto& p) { p.learning = StoredLearningMetadata{{}, {{"a", 5}}}; },
         "导出模板样本数缺少对应证据来源"},
        {"blank key", [](auto& p) { p.learning = StoredLearningMetadata{{{" ", FieldSource::Fallback}}, {}}; },
         "导出模板学习证据键非法"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so no change leaks into the next one.
        StoredStyleProfile p = good();
        c.change(p);
        const auto r = validate_style_profile(p);
        // An empty message stands for an expected pass. The error is read only if the expectation
        // fails, because the streamed text is evaluated only then; reading it from a successful
        // result would be undefined.
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        } else {
            // Has to be fatal: the next line reads the error, which exists only after a refusal.
            // The first case that passes against expectation therefore ends the whole test.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.message) << c.what;
        }
    }
}

TEST(ProfileValidation, NumberingFormats) {
    // Covers text around a placeholder, several placeholders in one format, full-width brackets,
    // which are ordinary text here, and a level with a plus sign.
    for (const char* ok : {"第{1:cjk}条", "{1:decimal}.{2:decimal}", "（{4:decimal}）", "{+3:cjk}"})
        EXPECT_TRUE(validate_numbering_format(ok)) << ok;
    // Each text breaks the placeholder syntax in its own way: none at all, level 0 or 10 outside 1
    // to 9, an unknown kind, no colon, an unclosed brace, a stray brace after or before, a sign
    // without digits, and 256, which no longer fits in 8 bits.
    for (const char* bad : {"第一条", "{0:cjk}", "{10:cjk}", "{1:roman}", "{1cjk}", "{1:cjk", "{1:cjk}}", "}{1:cjk}",
                            "{+:cjk}", "{256:cjk}"})
        EXPECT_EQ(error_text(validate_numbering_format(bad)), "导出模板编号格式包含非法占位符") << bad;
    // Length is checked before placeholders, so an empty format gets the length message although
    // it has no placeholder either.
    EXPECT_EQ(error_text(validate_numbering_format("")), "导出模板编号格式为空或过长");
    // The placeholder is valid, but 7 + 58 makes 65 characters, one over the limit of 64.
    EXPECT_EQ(error_text(validate_numbering_format("{1:cjk}" + repeat("条", 58))), "导出模板编号格式为空或过长");
}

// The flag is set on a profile that is otherwise valid, so admission succeeds and the only
// difference to look for is the flag.
TEST(ProfileValidation, AdmissionClearsTheTrustedHeaderOnACopy) {
    StoredStyleProfile p = good();
    p.has_trusted_header = true;
    auto admitted = admit_style_profile(p);
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_FALSE(admitted->has_trusted_header);
    // The caller's profile keeps its flag, so callers must go on with the returned copy and not
    // with what they passed in.
    EXPECT_TRUE(p.has_trusted_header);
}

}  // namespace
}  // namespace qm::export_templates
