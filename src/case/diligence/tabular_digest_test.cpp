/*
 * Pins down the spreadsheet digest by calling it with small invented tables and comparing the
 * resulting Markdown, mostly character by character. The cases run from which file names qualify,
 * through the full layout and the field line, to the limits on rows, keywords and total length.
 * Wording, blank lines and numeric limits of the digest are repeated here as literals, so changing
 * one of them there means changing it here. No files or database are involved.
 */
#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

// Repeats a string rather than a char, because characters such as "字" take several bytes.
std::string times(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(TabularDigest, OnlySpreadsheetNamesGetOne) {
    for (const char* name : {"台账.XLSX", "台账.xlsx", "旧表.xls", "流水.CSV", "a.tsv"})
        EXPECT_TRUE(build_tabular_digest(name, "a\tb", 12'000)) << name;
    for (const char* name : {"台账.xlsm", "台账.txt", "xlsx", "台账.xlsx.pdf"})
        EXPECT_FALSE(build_tabular_digest(name, "a\tb", 12'000)) << name;
    // Spaces, tabs and carriage returns alone leave no lines, which gives the short digest and not
    // nullopt.
    EXPECT_EQ(build_tabular_digest("台账.xlsx", " \n\r\n\t\n", 12'000), "# 表格材料摘要: 台账.xlsx\n\n- 原始表格文本为空。\n");
}

TEST(TabularDigest, ASmallTableShowsItsFieldsEveryRowAtHeadAndTailAndItsKeywordRows) {
    const std::string text = "姓名\t金额\t日期\r\n  张三\t100\t2025-01-02  \n\n李四\t200\t2025-02-03\n";
    EXPECT_EQ(build_tabular_digest("回款台账.xlsx", text, 12'000),
              "# 表格材料摘要: 回款台账.xlsx\n\n"
              "> 该文件为表格材料,仅保留结构、首尾样本和关键词行供 LLM 分析;完整明细仍保留在本地原始提取文本中。\n\n"
              "## 概览\n\n- 原始字符数: " + std::to_string(core::count_scalars(text)) +
                  "\n- 非空行数: 3\n- 可能字段: 姓名 / 金额 / 日期\n\n"
                  "## 开头样本\n\n```text\n姓名\t金额\t日期\n张三\t100\t2025-01-02\n李四\t200\t2025-02-03\n```\n\n"
                  "## 关键词行\n\n```text\n姓名\t金额\t日期\n```\n\n"
                  "## 结尾样本\n\n```text\n姓名\t金额\t日期\n张三\t100\t2025-01-02\n李四\t200\t2025-02-03\n```\n\n");
}

TEST(TabularDigest, FieldsSplitAtTheLinesOwnSeparator) {
    struct Case {
        // An empty fields value means that no field line may appear at all.
        std::string first_line, fields;
    } cases[] = {
        {"a，b；c", "- 可能字段: a / b；c"},
        {"编号|名称| |金额", "- 可能字段: 编号 / 名称 / 金额"},
        {"项目;面积；单价", "- 可能字段: 项目 / 面积 / 单价"},
        {times("长", 45) + ",b", "- 可能字段: " + times("长", 40) + " / b"},
        {"只有一格", ""},
    };
    for (const auto& c : cases) {
        // The added second line has a single cell, so it cannot supply field names in place of the
        // line under test.
        const auto digest = build_tabular_digest("t.csv", c.first_line + "\n1", 12'000).value();
        const auto at = digest.find("- 可能字段: ");
        const std::string line = at == std::string::npos ? "" : digest.substr(at, digest.find('\n', at) - at);
        EXPECT_EQ(line, c.fields) << c.first_line;
    }
}

TEST(TabularDigest, LongRowsAreCutAndKeywordRowsListedOnceUpTo36) {
    // Both sides of the limit: 260 characters stay whole, 261 are cut to 248 plus the mark.
    EXPECT_EQ(compact_sample_line(times("x", 260)), times("x", 260));
    EXPECT_EQ(compact_sample_line(times("字", 261)), times("字", 248) + "…(已截断)");
    std::string text = "合同甲\n合同甲\n";
    for (int i = 0; i < 40; ++i) text += "付款 第" + std::to_string(i) + "笔\n";
    const std::string digest = build_tabular_digest("付款.csv", text, 100'000).value();
    // Only the keyword section is searched. Of the 42 rows the last 12 are payments 28 to 39, so
    // 第35笔 does appear in the closing sample.
    const auto keywords = digest.substr(digest.find("## 关键词行"), digest.find("## 结尾样本") - digest.find("## 关键词行"));
    EXPECT_EQ(keywords.find("合同甲\n合同甲"), std::string::npos);
    // 合同甲 and the first 35 payments fill the 36 places.
    EXPECT_NE(keywords.find("付款 第34笔\n"), std::string::npos);
    EXPECT_EQ(keywords.find("付款 第35笔"), std::string::npos);
}

TEST(TabularDigest, ALongDigestIsCutInTheMiddleToTheBudget) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "金额" + std::to_string(i) + times("行", 300) + "\n";
    // A budget too large to cause a cut yields the whole digest, from which the expected pieces
    // are taken.
    const std::string full = build_tabular_digest("大表.xlsx", text, 1'000'000).value();
    // The cuts below mean something only if the whole digest exceeds the larger budget.
    ASSERT_GT(core::count_scalars(full), 12'000u);
    const std::string marker = "\n\n【表格摘要已按长度预算截断】\n\n";
    auto tail_of = [&](std::size_t n) {
        return full.substr(core::byte_offset_of_scalar(full, core::count_scalars(full) - n));
    };
    // A budget of 100 is raised to 800, leaving 782 beside the marker: 3 * 782 / 4 = 586 for the
    // head and 196 for the tail.
    for (auto [budget, head, tail] : {std::tuple<std::size_t, std::size_t, std::size_t>{12'000, 8'986, 2'996},
                                      {100, 586, 196}}) {
        const std::string cut = build_tabular_digest("大表.xlsx", text, budget).value();
        EXPECT_EQ(cut, std::string(core::prefix_scalars(full, head)) + marker + tail_of(tail)) << budget;
        EXPECT_EQ(core::count_scalars(cut), std::max<std::size_t>(budget, 800));
    }
}

}  // namespace
}  // namespace qm::diligence
