/*
 * Checks the formula language through its public functions: canonical printing, the exact wording
 * of refusals, and values computed over a small worksheet. Messages are compared in full, so a
 * change of wording in the implementation has to be made here as well. In the worksheet test the
 * first context is shared between expectations, which means later ones can use values memoised by
 * earlier ones.
 */
#include "casework/office_tools/formula.h"

#include <gtest/gtest.h>

namespace qm::office_tools {
namespace {

TEST(SpreadsheetFormula, CanonicalText) {
    struct Case {
        std::string given, text;
    };
    // Covers reversed range corners, dropped and kept parentheses, case folding and a leading
    // plus. A1-(B1-C1) must keep its parentheses, while (A1*B1) loses them.
    const std::vector<Case> cases = {
        {"=sum( d3 : d6 )", "SUM(D3:D6)"}, {"=A1- (B1-C1)", "A1-(B1-C1)"}, {"=(A1*B1)", "A1*B1"},
        {"(A1+B1)*C1", "(A1+B1)*C1"},      {"A1/(B1*C1)", "A1/(B1*C1)"},   {"-(A1+1)", "-(A1+1)"},
        {"+-2.50", "-2.5"},                {"$a$1+B$2", "$A$1+B$2"},       {"SUM(D6:D3,E3)", "SUM(D3:D6,E3)"},
        {"ROUND(A1*1.05,2)", "ROUND(A1*1.05,2)"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_formula(c.given);
        ASSERT_TRUE(parsed) << c.given << ": " << parsed.error();
        EXPECT_EQ(formula_to_text(**parsed), c.text) << c.given;
    }
}

TEST(SpreadsheetFormula, RefusedFormulas) {
    struct Case {
        std::string given, text;
    };
    const std::vector<Case> cases = {
        {" = ", "公式为空"},
        {"Sheet1!A1", "公式只能引用本工作表的单元格，不支持跨表引用（如 Sheet1!A1）"},
        {"A1&\"元\"", "公式里不支持文字常量"},
        {"A1^2", "公式里有不支持的字符「^」"},
        {"VLOOKUP(A1,B1:C2,2)", "不支持函数 VLOOKUP：公式只支持四则运算和 SUM、AVERAGE、MIN、MAX、COUNT、ROUND、ABS"},
        {"D3:D6", "区间（如 D3:D6）只能放在 SUM / AVERAGE / MIN / MAX / COUNT 里"},
        {"ROUND(D3:D6,2)", "区间（如 D3:D6）只能放在 SUM / AVERAGE / MIN / MAX / COUNT 里"},
        {"ROUND(A1)", "函数 ROUND 需要正好 2 个参数"},
        {"ABS(A1,B1)", "函数 ABS 需要正好 1 个参数"},
        {"SUM()", "公式语法不完整或多了符号"},
        {"(A1", "公式语法不完整或多了符号"},
        {"A1 B1", "公式语法不完整或多了符号"},
        {"XFD1", "公式里有不支持的字符「X」"},
        {std::string(1001, '1'), "公式超过 1000 字的上限"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_formula(c.given).error(), c.text) << c.given;
    // Exactly 1000 characters, 2 + 998, sits on the limit and must pass, against 1001 in the list
    // above. XFC1 pairs with the refused XFD1 in the same way.
    EXPECT_TRUE(parse_formula("0." + std::string(998, '0')));
    EXPECT_TRUE(parse_formula("XFC1"));
}

SheetCell number(double v) { return {SheetCell::Kind::Number, false, v, {}}; }
SheetCell text(std::string t) { return {SheetCell::Kind::Text, false, 0, std::move(t)}; }
SheetCell formula(std::string f) { return {SheetCell::Kind::Formula, false, 0, std::move(f)}; }

TEST(SpreadsheetFormula, ValuesOfAWorksheet) {
    // Header in row 1; data rows 2 to 4, columns A to C.
    std::vector<std::vector<SheetCell>> rows = {{number(1.5), text("甲"), formula("A2*2")},
                                                {number(2.675), SheetCell{}, formula("ROUND(A3,2)")},
                                                {formula("SUM(A2:C3)"), formula("AVERAGE(B2:B3)"), formula("C4+1")}};
    // header_row stays 0, so data row 0 is sheet row 2 and the indices (0, 2) mean cell C2.
    FormulaContext ctx;
    ctx.rows = &rows;
    ctx.columns = 3;
    ctx.label = "第 1 个工作表";
    EXPECT_EQ(evaluate_formula_cell(ctx, 0, 2, "A2*2").value_or(-1), 3);
    EXPECT_EQ(evaluate_formula_cell(ctx, 1, 2, "ROUND(A3,2)").value_or(-1), 2.68);
    // The text in B2 and the empty B3 are skipped; C2 and C3 contribute their computed values 3
    // and 2.68.
    EXPECT_DOUBLE_EQ(evaluate_formula_cell(ctx, 2, 0, "SUM(A2:C3)").value_or(-1), 1.5 + 3 + 2.675 + 2.68);
    EXPECT_EQ(evaluate_formula_cell(ctx, 2, 1, "AVERAGE(B2:B3)").error(),
              "第 1 个工作表 B4 的公式「=AVERAGE(B2:B3)」算不出来：AVERAGE 没有可计算的数字");
    // C4 refers to itself: the inner request finds the cell still in progress, and the outer one
    // wraps that message in its own, so the cell is named twice.
    EXPECT_EQ(evaluate_formula_cell(ctx, 2, 2, "C4+1").error(),
              "第 1 个工作表 C4 的公式「=C4+1」算不出来：第 1 个工作表 C4 的公式循环引用");
    struct Case {
        std::string formula, text;
    };
    const std::vector<Case> cases = {
        {"B2+1", "第 1 个工作表 C2 的公式「=B2+1」算不出来：B2 是文字，不能参与计算"},
        {"1/(A2-A2)", "第 1 个工作表 C2 的公式「=1/(A2-A2)」算不出来：公式里出现除以 0"},
        {"ROUND(A2,16)", "第 1 个工作表 C2 的公式「=ROUND(A2,16)」算不出来：ROUND 的小数位需在 -15 到 15 之间"},
        {"A1", "第 1 个工作表 C2 的公式引用了 A1，那是表头或标题行；本表数据在第 2–4 行"},
        {"D2", "第 1 个工作表 C2 的公式引用了 D2，超出了数据范围：本表数据在第 2–4 行、A–C 列"},
    };
    // Each case needs its own context. They all sit in C2, whose value 3 is already memoised in
    // ctx and would be returned without looking at the new formula.
    for (const auto& c : cases) {
        FormulaContext fresh;
        fresh.rows = &rows;
        fresh.columns = 3;
        fresh.label = "第 1 个工作表";
        EXPECT_EQ(evaluate_formula_cell(fresh, 0, 2, c.formula).error(), c.text) << c.formula;
    }
    std::vector<std::vector<SheetCell>> rounding = {{number(1.005), number(-2.5)}};
    FormulaContext r;
    r.rows = &rounding;
    r.columns = 2;
    // Binary storage holds 1.005 slightly low, so plain scaling and rounding would give 1. The
    // next case shows a negative half moving away from zero.
    EXPECT_EQ(evaluate_formula_cell(r, 0, 0, "ROUND(A2,2)").value_or(0), 1.01);
    EXPECT_EQ(evaluate_formula_cell(r, 0, 1, "ROUND(B2,0)").value_or(0), -3);
}

}  // namespace
}  // namespace qm::office_tools
