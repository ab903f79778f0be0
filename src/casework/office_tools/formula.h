// The small formula language of the agent's spreadsheets: numbers, cells of
// the same worksheet, + - * /, parentheses and SUM, AVERAGE, MIN, MAX,
// COUNT, ROUND, ABS. A formula is checked, written in its canonical form and
// computed before the workbook is written, so its value can be reported and
// stored as the cell's cached result.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::office_tools {

struct CellRef {
    std::uint32_t row = 0;  // 0-based sheet row
    std::uint16_t column = 0;
    bool column_absolute = false, row_absolute = false;
};

enum class FormulaFunction { SUM = 0, AVERAGE = 1, MIN = 2, MAX = 3, COUNT = 4, ROUND = 5, ABS = 6 };

struct FormulaExpr;
struct FormulaRange {
    CellRef first, last;
};
using FormulaArg = std::variant<std::shared_ptr<FormulaExpr>, FormulaRange>;

struct FormulaExpr {
    enum class Kind { Number, Cell, Negate, Arithmetic, Call } kind = Kind::Number;
    double number = 0;
    CellRef cell;
    char op = '+';
    std::shared_ptr<FormulaExpr> left, right;  // Negate: left
    FormulaFunction function = FormulaFunction::SUM;
    std::vector<FormulaArg> args;
};

std::expected<std::shared_ptr<FormulaExpr>, std::string> parse_formula(std::string_view text);
std::string formula_to_text(const FormulaExpr& expr);
std::string column_letters(std::uint32_t column);
std::string cell_a1(std::uint32_t row, std::uint32_t column);  // 0-based
// Integers below 10^15 as integers, else the shortest decimal text.
std::string format_formula_number(double value);

// A cell of a worksheet as the spreadsheet writer holds it.
struct SheetCell {
    enum class Kind { Empty, Boolean, Number, Text, Formula } kind = Kind::Empty;
    bool boolean = false;
    double number = 0;
    std::string text;  // text, or the canonical formula
};

struct FormulaContext {
    const std::vector<std::vector<SheetCell>>* rows = nullptr;
    std::uint32_t header_row = 0;  // 0 without a title row, 1 with one
    std::size_t columns = 0;
    std::string label;
    std::map<std::pair<std::size_t, std::size_t>, double> memo;
    std::set<std::pair<std::size_t, std::size_t>> evaluating;
};

std::expected<double, std::string> evaluate_formula_cell(FormulaContext& context, std::size_t row, std::size_t column,
                                                         std::string_view formula);

}  // namespace qm::office_tools
