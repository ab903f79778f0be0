/*
 * Checks the family name test and the font choice on fixed lists, then the one promise about the
 * real machine that holds whatever fonts it has: no name occurs twice.
 */
#include "documents/export_pdf/pdf_fonts.h"

#include <gtest/gtest.h>

namespace qm::export_pdf {
namespace {

using Fonts = std::vector<std::string>;

TEST(ChineseFonts, FamiliesThatCount) {
    for (const char* yes : {"Noto Sans CJK SC", "Noto Serif CJK SC", "Source Han Serif", "SimSun", "宋体", "Microsoft YaHei",
                            "方正书宋", "PingFang SC"})
        EXPECT_TRUE(is_chinese_font_family(yes)) << yes;
    // Latin names are refused in whatever case they are written, and a name of spaces is trimmed
    // to nothing.
    for (const char* no : {"Times", "TIMES", "times new roman", "Arial", "DejaVu Sans", "  ", ""})
        EXPECT_FALSE(is_chinese_font_family(no)) << no;
}

TEST(ChineseFonts, ChoiceOverAGivenList) {
    // SimSun preferred but absent: the machine's Noto CJK family from the fallback list.
    const Fonts machine = {"DejaVu Sans", "Noto Sans CJK SC", "Noto Serif CJK SC", "Liberation Serif"};
    auto noto = choose_chinese_pdf_fonts({"SimSun", "Liberation Serif"}, machine, machine);
    ASSERT_TRUE(noto.has_value());
    EXPECT_EQ(*noto, (Fonts{"Liberation Serif", "Noto Sans CJK SC", "Noto Serif CJK SC"}));

    // "arial" matches "Arial" and takes its spelling. It is not Chinese, so the fallback adds the
    // Chinese family behind it.
    auto latin = choose_chinese_pdf_fonts({"arial"}, {"Arial", "Microsoft YaHei"}, {"Arial", "Microsoft YaHei"});
    ASSERT_TRUE(latin.has_value());
    EXPECT_EQ(*latin, (Fonts{"Arial", "Microsoft YaHei"}));

    // A preferred Chinese family was found, so the fallback's Noto family must not be added.
    auto alone = choose_chinese_pdf_fonts({"simsun"}, {"SimSun", "Noto Sans CJK SC"}, {"Noto Sans CJK SC"});
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, Fonts{"SimSun"});

    // Neither list holds a Chinese family, which has to give the error text instead of a
    // Latin-only choice.
    auto none = choose_chinese_pdf_fonts({"SimSun"}, {"Times New Roman", "Calibri"}, {"Times New Roman", "Calibri"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "本机没有可用的中文字体（宋体 / 黑体 / 微软雅黑），无法导出 PDF");
}

TEST(ChineseFonts, TheMachineListHasEachFamilyOnce) {
    const Fonts machine = machine_font_families();
    // Compares each pair once; with no fonts installed there is no pair and the test passes.
    for (std::size_t i = 0; i < machine.size(); ++i)
        for (std::size_t k = i + 1; k < machine.size(); ++k) EXPECT_NE(machine[i], machine[k]);
}

}  // namespace
}  // namespace qm::export_pdf
