/*
 * Turns the text of a worksheet formula into an expression tree, prints that tree back in one
 * canonical form, and computes its value against the rows held in a context. parse_formula refuses
 * bad input with specific messages, then passes the text through tokenise and the recursive
 * descent Parser. evaluate_formula_cell parses a cell's formula, checks its references against the
 * data area and walks the tree; a reference to another formula cell leads back into
 * evaluate_formula_cell. The context carries finished values and the cells still being computed
 * across that recursion. Failures travel upwards as message strings in std::expected.
 */
#include "casework/office_tools/formula.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "foundation/core/utf8.h"

namespace qm::office_tools {

namespace {

using Refusal = std::unexpected<std::string>;
const std::string kSyntax = "公式语法不完整或多了符号";
const std::string kRangeOnlyInCalls = "区间（如 D3:D6）只能放在 SUM / AVERAGE / MIN / MAX / COUNT 里";

// The kind decides which other field counts: number, cell, name (already upper case) or symbol.
// The rest keep their defaults.
struct Token {
    enum class Kind { Number, Cell, Function, Symbol } kind;
    double number = 0;
    CellRef cell;
    std::string name;
    char symbol = 0;
};

// The comparison is case-sensitive against upper-case names, so callers fold the letters first.
std::optional<FormulaFunction> function_named(std::string_view name) {
    static const std::pair<std::string_view, FormulaFunction> table[] = {
        {"SUM", FormulaFunction::SUM}, {"AVERAGE", FormulaFunction::AVERAGE}, {"MIN", FormulaFunction::MIN},
        {"MAX", FormulaFunction::MAX}, {"COUNT", FormulaFunction::COUNT},     {"ROUND", FormulaFunction::ROUND},
        {"ABS", FormulaFunction::ABS}};
    for (const auto& [n, f] : table)
        if (n == name) return f;
    return std::nullopt;
}

// Indexes by the enum's numeric value, so the array must keep the order of FormulaFunction; ROUND
// = 5 picks the sixth entry.
std::string_view function_name(FormulaFunction f) {
    static const std::string_view names[] = {"SUM", "AVERAGE", "MIN", "MAX", "COUNT", "ROUND", "ABS"};
    return names[static_cast<int>(f)];
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Quotes the whole UTF-8 character at the position, not just its first byte, so the message stays
// readable for multi-byte characters. The max keeps at least one byte in the quote if the decoder
// reports a length of zero.
std::string unsupported(std::string_view text, std::size_t at) {
    const auto step = core::decode_utf8_at(text, at);
    return "公式里有不支持的字符「" + std::string(text.substr(at, std::max<std::size_t>(1, step.length))) + "」";
}

// Reads left to right and stops at the first thing it can't use. Tokens are checked for their own
// form here, while their order is left to Parser: "A1 B1" gives two good cell tokens and is
// refused later.
std::expected<std::vector<Token>, std::string> tokenise(std::string_view text) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = core::decode_utf8_at(text, i);
        if (core::is_unicode_whitespace(step.scalar)) {
            i += step.length;
            continue;
        }
        const char c = text[i];
        if (std::string_view("()*+,-/:").find(c) != std::string_view::npos) {
            out.push_back({Token::Kind::Symbol, 0, {}, {}, c});
            ++i;
            continue;
        }
        // Takes digits with at most one dot; a lone "." has no digit and is refused. There is no
        // exponent form: "1E5" becomes the number 1 and the cell E5, which the parser then rejects
        // as a syntax error.
        if (is_digit(c) || c == '.') {
            std::size_t j = i;
            bool dot = false, digit = false;
            while (j < text.size() && (is_digit(text[j]) || (text[j] == '.' && !dot))) {
                dot = dot || text[j] == '.';
                digit = digit || is_digit(text[j]);
                ++j;
            }
            double value = 0;
            const auto parsed = std::from_chars(text.data() + i, text.data() + j, value);
            if (!digit || parsed.ec != std::errc() || parsed.ptr != text.data() + j) return Refusal(unsupported(text, i));
            out.push_back({Token::Kind::Number, value});
            i = j;
            continue;
        }
        if (c == '$' || is_letter(c)) {
            const std::size_t first = i;
            std::size_t j = i;
            Token t{Token::Kind::Cell};
            if (text[j] == '$') t.cell.column_absolute = true, ++j;
            const std::size_t letters = j;
            while (j < text.size() && is_letter(text[j])) ++j;
            const std::size_t count = j - letters;
            const std::size_t error_at = count == 0 ? first : letters;
            if (count == 0) return Refusal(unsupported(text, error_at));
            // Letters directly followed by "(" are a function name, whatever their count, so this
            // test must come before the three-letter limit for columns. With a leading $ the run
            // can only be a column.
            if (j < text.size() && text[j] == '(' && !t.cell.column_absolute) {
                std::string name;
                for (std::size_t k = letters; k < j; ++k) name += upper(text[k]);
                out.push_back({Token::Kind::Function, 0, {}, name});
                i = j;
                continue;
            }
            // The limit of three letters also keeps the column arithmetic below far from overflow.
            if (count > 3) return Refusal(unsupported(text, error_at));
            std::uint32_t column = 0;
            // Base 26 with A as 1 and no zero digit: "AB" gives 1*26 + 2 = 28, stored below as the
            // 0-based column 27.
            for (std::size_t k = letters; k < j; ++k) column = column * 26 + static_cast<std::uint32_t>(upper(text[k]) - 'A' + 1);
            if (j < text.size() && text[j] == '$') t.cell.row_absolute = true, ++j;
            const std::size_t digits = j;
            while (j < text.size() && is_digit(text[j]) && j - digits < 8) ++j;
            if (j == digits || j - digits > 7 || (j < text.size() && is_letter(text[j]))) return Refusal(unsupported(text, error_at));
            std::uint64_t row = 0;
            for (std::size_t k = digits; k < j; ++k) row = row * 10 + static_cast<std::uint64_t>(text[k] - '0');
            // Row 0 has to be refused before the subtraction below, which would wrap. The last
            // column accepted is XFC, 24*676 + 6*26 + 3 = 16383; XFD gives 16384 and is refused.
            if (row < 1 || row > 4294967295ull || column > 16383) return Refusal(unsupported(text, error_at));
            t.cell.row = static_cast<std::uint32_t>(row - 1);
            t.cell.column = static_cast<std::uint16_t>(column - 1);
            out.push_back(t);
            i = j;
            continue;
        }
        return Refusal(unsupported(text, i));
    }
    return out;
}

// Recursive descent with one method per binding level: expression handles + and -, term handles *
// and /, factor handles signs, operands, calls and parentheses. They share the position at, which
// moves forward past consumed tokens and never goes back. The token vector is held by reference
// and must outlive the parser.
struct Parser {
    const std::vector<Token>& tokens;
    std::size_t at = 0;

    bool symbol(char c) const { return at < tokens.size() && tokens[at].kind == Token::Kind::Symbol && tokens[at].symbol == c; }

    std::expected<std::shared_ptr<FormulaExpr>, std::string> expression() {
        auto left = term();
        if (!left) return left;
        for (;;) {
            // A colon after a complete term is a range outside a place that takes one, so "D3:D6"
            // gets the range message instead of the general syntax error.
            if (symbol(':')) return Refusal(kRangeOnlyInCalls);
            if (!symbol('+') && !symbol('-')) return left;
            const char op = tokens[at++].symbol;
            auto right = term();
            if (!right) return right;
            auto node = std::make_shared<FormulaExpr>();
            node->kind = FormulaExpr::Kind::Arithmetic;
            node->op = op;
            node->left = *left;
            node->right = *right;
            // The finished node becomes the left operand of the next one, which makes the
            // operators left-associative: A1-B1-C1 is built as (A1-B1)-C1.
            left = node;
        }
    }
    std::expected<std::shared_ptr<FormulaExpr>, std::string> term() {
        auto left = factor();
        if (!left) return left;
        while (symbol('*') || symbol('/')) {
            const char op = tokens[at++].symbol;
            auto right = factor();
            if (!right) return right;
            auto node = std::make_shared<FormulaExpr>();
            node->kind = FormulaExpr::Kind::Arithmetic;
            node->op = op;
            node->left = *left;
            node->right = *right;
            left = node;
        }
        return left;
    }
    // Leading plus signs are dropped and leave no node. A minus applies to the next factor alone,
    // so -A1*B1 is built as (-A1)*B1, and "+-2.50" becomes the negation of 2.5.
    std::expected<std::shared_ptr<FormulaExpr>, std::string> factor() {
        while (symbol('+')) ++at;
        if (at >= tokens.size()) return Refusal(kSyntax);
        if (symbol('-')) {
            ++at;
            auto operand = factor();
            if (!operand) return operand;
            auto node = std::make_shared<FormulaExpr>();
            node->kind = FormulaExpr::Kind::Negate;
            node->left = *operand;
            return node;
        }
        const Token& t = tokens[at];
        if (t.kind == Token::Kind::Number) {
            ++at;
            auto node = std::make_shared<FormulaExpr>();
            node->number = t.number;
            return node;
        }
        if (t.kind == Token::Kind::Cell) {
            ++at;
            auto node = std::make_shared<FormulaExpr>();
            node->kind = FormulaExpr::Kind::Cell;
            node->cell = t.cell;
            return node;
        }
        if (t.kind == Token::Kind::Function) {
            ++at;
            if (!symbol('(')) return Refusal(kSyntax);
            ++at;
            auto node = std::make_shared<FormulaExpr>();
            node->kind = FormulaExpr::Kind::Call;
            // The dereference depends on parse_formula having looked up the function names before
            // parsing; an unknown name reaching this line would read an empty optional.
            node->function = *function_named(t.name);
            for (;;) {
                // Looks ahead for a cell followed by a colon, because expression would refuse the
                // colon. Anything else, including a single cell, is parsed as an ordinary
                // expression.
                if (at + 2 < tokens.size() + 0 && tokens[at].kind == Token::Kind::Cell && at + 1 < tokens.size() &&
                    tokens[at + 1].kind == Token::Kind::Symbol && tokens[at + 1].symbol == ':') {
                    if (at + 2 >= tokens.size() || tokens[at + 2].kind != Token::Kind::Cell) return Refusal(kSyntax);
                    const CellRef a = tokens[at].cell, b = tokens[at + 2].cell;
                    FormulaRange range;
                    // The corners are put in order, so D6:D3 becomes D3:D6. The loops in evaluate
                    // and the bounds check on the two corners both rely on this. The $ marks are
                    // not copied, and ranges are printed without them.
                    range.first.row = std::min(a.row, b.row);
                    range.first.column = std::min(a.column, b.column);
                    range.last.row = std::max(a.row, b.row);
                    range.last.column = std::max(a.column, b.column);
                    node->args.emplace_back(range);
                    at += 3;
                } else {
                    auto arg = expression();
                    if (!arg) return arg;
                    node->args.emplace_back(*arg);
                }
                if (symbol(',')) {
                    ++at;
                    continue;
                }
                if (!symbol(')')) return Refusal(kSyntax);
                ++at;
                break;
            }
            // Zero stands for any number of arguments. The count is checked before the kind, so
            // ROUND(D3:D6) is refused for its count and ROUND(D3:D6,2) for its range. After these
            // checks evaluate can take the arguments of ROUND and ABS as expressions without
            // testing the variant.
            const auto arity = node->function == FormulaFunction::ROUND ? 2 : node->function == FormulaFunction::ABS ? 1 : 0;
            if (arity && node->args.size() != static_cast<std::size_t>(arity))
                return Refusal(fmt::format("函数 {} 需要正好 {} 个参数", function_name(node->function), arity));
            if (arity)
                for (const auto& a : node->args)
                    if (std::holds_alternative<FormulaRange>(a)) return Refusal(kRangeOnlyInCalls);
            return node;
        }
        if (symbol('(')) {
            ++at;
            auto inner = expression();
            if (!inner) return inner;
            if (!symbol(')')) return Refusal(kSyntax);
            ++at;
            return inner;
        }
        return Refusal(kSyntax);
    }
};

// Higher numbers bind tighter. Numbers, cells, calls and negations count as 3, so as operands they
// get no parentheses: A1*-B1 is printed as it stands.
int precedence(const FormulaExpr& e) {
    if (e.kind != FormulaExpr::Kind::Arithmetic) return 3;
    return e.op == '+' || e.op == '-' ? 1 : 2;
}

std::string ref_text(const CellRef& c) {
    return std::string(c.column_absolute ? "$" : "") + column_letters(c.column) + (c.row_absolute ? "$" : "") +
           std::to_string(static_cast<std::uint64_t>(c.row) + 1);
}

// Gathers references so that they can be checked before anything is computed. Function arguments
// are followed too, however deeply nested.
void collect_refs(const FormulaExpr& e, std::vector<CellRef>& out) {
    switch (e.kind) {
        case FormulaExpr::Kind::Cell: out.push_back(e.cell); break;
        case FormulaExpr::Kind::Negate: collect_refs(*e.left, out); break;
        case FormulaExpr::Kind::Arithmetic:
            collect_refs(*e.left, out);
            collect_refs(*e.right, out);
            break;
        case FormulaExpr::Kind::Call:
            for (const auto& a : e.args) {
                if (const auto* r = std::get_if<FormulaRange>(&a)) {
                    // Two corners are enough: they hold the smallest and largest row and column,
                    // so if both lie in the data area, every cell between them does.
                    out.push_back(r->first);
                    out.push_back(r->last);
                } else {
                    collect_refs(*std::get<std::shared_ptr<FormulaExpr>>(a), out);
                }
            }
            break;
        default: break;
    }
}

std::expected<double, std::string> evaluate(FormulaContext& ctx, const FormulaExpr& e);

// The cell at a sheet position: its value for arithmetic (text refused).
std::expected<std::optional<double>, std::string> cell_value(FormulaContext& ctx, std::uint32_t sheet_row,
                                                             std::uint32_t column, bool for_aggregate) {
    // Converts a 0-based sheet row to an index into the data rows. With header_row 0, A2 has sheet
    // row 1 and gives index 0. The subtraction is unsigned, so references to the header must have
    // been refused earlier, as evaluate_formula_cell does.
    const std::size_t r = sheet_row - ctx.header_row - 1;
    const auto& rows = *ctx.rows;
    // A row may hold fewer cells than the sheet has columns, so a missing cell counts as an empty
    // one. An empty optional tells an aggregate to skip the cell, while plain arithmetic reads 0.
    // Text and booleans are skipped by aggregates in the same way, but in arithmetic text is an
    // error and a boolean is 1 or 0.
    if (r >= rows.size() || column >= rows[r].size()) return for_aggregate ? std::optional<double>() : std::optional<double>(0.0);
    const SheetCell& cell = rows[r][column];
    switch (cell.kind) {
        case SheetCell::Kind::Text:
            if (for_aggregate) return std::optional<double>();
            return Refusal(cell_a1(sheet_row, column) + " 是文字，不能参与计算");
        case SheetCell::Kind::Number: return std::optional<double>(cell.number);
        case SheetCell::Kind::Boolean:
            if (for_aggregate) return std::optional<double>();
            return std::optional<double>(cell.boolean ? 1.0 : 0.0);
        case SheetCell::Kind::Formula: {
            // Computes the other cell on demand, so the order in which formula cells are asked for
            // doesn't matter. Its failure becomes the failure of the formula that refers to it,
            // even inside an aggregate.
            auto v = evaluate_formula_cell(ctx, r, column, cell.text);
            if (!v) return Refusal(v.error());
            return std::optional<double>(*v);
        }
        default: return for_aggregate ? std::optional<double>() : std::optional<double>(0.0);
    }
}

// Applied to the results of operations, so an overflow to infinity or a NaN ends the computation
// with a message instead of flowing into later steps.
std::expected<double, std::string> finite(double v) {
    if (!std::isfinite(v)) return Refusal("公式结果不是有效数字");
    return v;
}

std::expected<double, std::string> evaluate(FormulaContext& ctx, const FormulaExpr& e) {
    switch (e.kind) {
        case FormulaExpr::Kind::Number: return e.number;
        case FormulaExpr::Kind::Cell: {
            auto v = cell_value(ctx, e.cell.row, e.cell.column, false);
            if (!v) return Refusal(v.error());
            // The second dereference is sound because cell_value returns an engaged optional on
            // each successful path when for_aggregate is false.
            return **v;
        }
        case FormulaExpr::Kind::Negate: {
            auto v = evaluate(ctx, *e.left);
            if (!v) return v;
            return finite(-*v);
        }
        case FormulaExpr::Kind::Arithmetic: {
            auto l = evaluate(ctx, *e.left);
            if (!l) return l;
            auto r = evaluate(ctx, *e.right);
            if (!r) return r;
            switch (e.op) {
                case '+': return finite(*l + *r);
                case '-': return finite(*l - *r);
                case '*': return finite(*l * *r);
                default:
                    // Tested before dividing so that the user gets this message and not the
                    // general one from finite.
                    if (*r == 0) return Refusal("公式里出现除以 0");
                    return finite(*l / *r);
            }
        }
        case FormulaExpr::Kind::Call: break;
    }
    if (e.function == FormulaFunction::ROUND) {
        auto x = evaluate(ctx, *std::get<std::shared_ptr<FormulaExpr>>(e.args[0]));
        if (!x) return x;
        auto d = evaluate(ctx, *std::get<std::shared_ptr<FormulaExpr>>(e.args[1]));
        if (!d) return d;
        // A fractional digit count is cut towards zero, so 2.9 acts as 2. Negative counts round to
        // the left of the decimal point: with -2, 1234 is scaled to about 12.34, rounded to 12 and
        // scaled back to 1200.
        const double digits = std::trunc(*d);
        if (std::fabs(digits) > 15) return Refusal("ROUND 的小数位需在 -15 到 15 之间");
        const double m = std::pow(10.0, digits);
        const double v = *x * m;
        // The tiny factor lifts values that binary storage left just under a half. 1.005 * 100
        // comes out as 100.49999999999999, which would round to 100; nudged, it passes 100.5 and
        // gives 101, hence 1.01. Rounding the magnitude and restoring the sign sends halves away
        // from zero, so -2.5 becomes -3.
        const double rounded = std::round(std::fabs(v) * 1.0000000000000009);
        return finite(std::copysign(rounded, v) / m);
    }
    if (e.function == FormulaFunction::ABS) {
        auto x = evaluate(ctx, *std::get<std::shared_ptr<FormulaExpr>>(e.args[0]));
        if (!x) return x;
        return finite(std::fabs(*x));
    }
    std::vector<double> values;
    for (const auto& a : e.args) {
        if (const auto* range = std::get_if<FormulaRange>(&a)) {
            for (auto r = range->first.row; r <= range->last.row; ++r)
                for (auto c = range->first.column; c <= range->last.column; ++c) {
                    auto v = cell_value(ctx, r, c, true);
                    if (!v) return Refusal(v.error());
                    if (*v) values.push_back(**v);
                }
            continue;
        }
        const auto& expr = *std::get<std::shared_ptr<FormulaExpr>>(a);
        // A cell given directly as an argument follows the range rules, so SUM(B2) skips text in
        // B2. Inside a larger expression it doesn't: SUM(B2+1) goes through plain arithmetic and
        // refuses the text.
        if (expr.kind == FormulaExpr::Kind::Cell) {
            auto v = cell_value(ctx, expr.cell.row, expr.cell.column, true);
            if (!v) return Refusal(v.error());
            if (*v) values.push_back(**v);
            continue;
        }
        auto v = evaluate(ctx, expr);
        if (!v) return v;
        values.push_back(*v);
    }
    double total = 0;
    for (double v : values) total += v;
    switch (e.function) {
        case FormulaFunction::SUM: return finite(total);
        case FormulaFunction::AVERAGE:
            if (values.empty()) return Refusal("AVERAGE 没有可计算的数字");
            return finite(total / static_cast<double>(values.size()));
        // With no numbers at all MIN and MAX give 0, which also avoids dereferencing the end
        // iterator; AVERAGE refuses instead, as it would divide by zero.
        case FormulaFunction::MIN: return finite(values.empty() ? 0 : *std::min_element(values.begin(), values.end()));
        case FormulaFunction::MAX: return finite(values.empty() ? 0 : *std::max_element(values.begin(), values.end()));
        default: return static_cast<double>(values.size());
    }
}

}  // namespace

// Takes a 0-based column and works from the last letter to the first. There is no zero digit,
// hence the n - 1 in both places: column 27 starts with n = 28, yields B, continues with n = 1,
// yields A, and gives "AB".
std::string column_letters(std::uint32_t column) {
    std::string out;
    for (std::uint32_t n = column + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

std::string cell_a1(std::uint32_t row, std::uint32_t column) {
    // Widened to 64 bits first, so adding 1 to the largest 32-bit row can't wrap to 0.
    return column_letters(column) + std::to_string(static_cast<std::uint64_t>(row) + 1);
}

std::string format_formula_number(double value) {
    // The magnitude limit keeps the cast within what long long can hold. A whole value loses its
    // decimal point here, so 2.0 is written as 2.
    if (std::trunc(value) == value && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<long long>(value));
    std::string out = fmt::format("{}", value);
    if (out.find('e') == std::string::npos) return out;
    return fmt::format("{:f}", value);  // no exponent
}

// Accepts the text with or without a leading "=". The broad checks come before tokenising because
// they can name the real problem: "Sheet1!A1" would otherwise be reported as an unsupported "S".
std::expected<std::shared_ptr<FormulaExpr>, std::string> parse_formula(std::string_view text) {
    std::string_view t = core::trim_unicode_whitespace(text);
    if (t.starts_with('=')) t.remove_prefix(1);
    if (core::is_blank(t)) return Refusal("公式为空");
    // Counts characters, not bytes, after the "=" is removed. Each level of parser recursion
    // consumes at least one token, so this cap also bounds the depth of the tree.
    if (core::count_scalars(t) > 1000) return Refusal(fmt::format("公式超过 {} 字的上限", 1000));
    if (t.find('!') != std::string_view::npos)
        return Refusal("公式只能引用本工作表的单元格，不支持跨表引用（如 Sheet1!A1）");
    if (t.find('"') != std::string_view::npos) return Refusal("公式里不支持文字常量");
    for (std::size_t i = 0; i < t.size();) {
        // Starts a run at a letter that doesn't continue a reference or number. Runs followed by
        // "(" must be known functions; others, such as column letters, are left to tokenise.
        if (!is_letter(t[i]) || (i > 0 && (t[i - 1] == '$' || is_digit(t[i - 1]) || is_letter(t[i - 1])))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < t.size() && is_letter(t[j])) ++j;
        if (j < t.size() && t[j] == '(') {
            std::string name;
            for (std::size_t k = i; k < j; ++k) name += upper(t[k]);
            if (!function_named(name))
                return Refusal("不支持函数 " + name + "：公式只支持四则运算和 SUM、AVERAGE、MIN、MAX、COUNT、ROUND、ABS");
        }
        i = j;
    }
    auto tokens = tokenise(t);
    if (!tokens) return Refusal(tokens.error());
    Parser parser{*tokens};
    auto expr = parser.expression();
    if (!expr) return expr;
    // expression stops at the first token it can't use, so leftovers have to be caught here; "A1
    // B1" ends with one token unread.
    if (parser.at != tokens->size()) return Refusal(kSyntax);
    return expr;
}

std::string formula_to_text(const FormulaExpr& e) {
    switch (e.kind) {
        case FormulaExpr::Kind::Number: return format_formula_number(e.number);
        case FormulaExpr::Kind::Cell: return ref_text(e.cell);
        case FormulaExpr::Kind::Negate:
            // Parentheses are kept around any arithmetic operand, since a minus read back would
            // otherwise cover just the first factor: -(A1+1) must not turn into -A1+1.
            return e.left->kind == FormulaExpr::Kind::Arithmetic ? "-(" + formula_to_text(*e.left) + ")"
                                                                 : "-" + formula_to_text(*e.left);
        case FormulaExpr::Kind::Arithmetic: {
            const int mine = e.op == '+' || e.op == '-' ? 1 : 2;
            std::string left = formula_to_text(*e.left), right = formula_to_text(*e.right);
            if (mine == 2 && precedence(*e.left) == 1) left = "(" + left + ")";
            const int rp = precedence(*e.right);
            // The right side also needs parentheses at equal precedence after - or /, because
            // parsing groups to the left: A1-(B1-C1) without them would mean (A1-B1)-C1. After +
            // or * they are dropped, so A1+(B1-C1) prints as A1+B1-C1.
            if (rp < mine || (rp == mine && (e.op == '-' || e.op == '/'))) right = "(" + right + ")";
            return left + e.op + right;
        }
        case FormulaExpr::Kind::Call: {
            std::string out = std::string(function_name(e.function)) + "(";
            for (std::size_t i = 0; i < e.args.size(); ++i) {
                if (i) out += ",";
                if (const auto* r = std::get_if<FormulaRange>(&e.args[i]))
                    out += cell_a1(r->first.row, r->first.column) + ":" + cell_a1(r->last.row, r->last.column);
                else
                    out += formula_to_text(*std::get<std::shared_ptr<FormulaExpr>>(e.args[i]));
            }
            return out + ")";
        }
    }
    return {};
}

// Takes a 0-based data row and column. The memo is keyed by that position and not by the text, so
// within one context a cell must keep the same formula and the rows must not change. Failures are
// not stored and are worked out again on the next request.
std::expected<double, std::string> evaluate_formula_cell(FormulaContext& ctx, std::size_t row, std::size_t column,
                                                         std::string_view formula) {
    const auto key = std::pair{row, column};
    if (auto found = ctx.memo.find(key); found != ctx.memo.end()) return found->second;
    const auto sheet_row = static_cast<std::uint32_t>(row + ctx.header_row + 1);
    const std::string here = cell_a1(sheet_row, static_cast<std::uint32_t>(column));
    // The set holds the cells on the current chain of references, so meeting one again means a
    // cycle. The key is left in place here because it belongs to the outer call, which removes it
    // when it fails; the other exits below erase their own key.
    if (ctx.evaluating.contains(key)) return Refusal(fmt::format("{} {} 的公式循环引用", ctx.label, here));
    ctx.evaluating.insert(key);
    const auto failed = [&](const std::string& why) {
        ctx.evaluating.erase(key);
        return Refusal(fmt::format("{} {} 的公式「={}」算不出来：{}", ctx.label, here, formula, why));
    };
    auto expr = parse_formula(formula);
    if (!expr) return failed(expr.error());
    std::vector<CellRef> refs;
    collect_refs(**expr, refs);
    // Both bounds are 1-based, as shown to the user. With header_row 0 and three data rows they
    // are 2 and 4. With no data rows last is below first, so a reference past the header falls
    // into the out-of-range case.
    const std::uint32_t first = ctx.header_row + 2;
    const std::uint32_t last = ctx.header_row + 1 + static_cast<std::uint32_t>(ctx.rows->size());
    // Must run before evaluate, which would read a cell outside the data as empty and quietly
    // count it as 0 or skip it.
    for (const auto& ref : refs) {
        const std::uint32_t sheet = ref.row + 1;
        const std::string target = cell_a1(ref.row, ref.column);
        if (sheet < first) {
            ctx.evaluating.erase(key);
            return Refusal(fmt::format("{} {} 的公式引用了 {}，那是表头或标题行；本表数据在第 {}–{} 行", ctx.label, here, target,
                                       first, last));
        }
        if (sheet > last || ref.column >= ctx.columns) {
            ctx.evaluating.erase(key);
            const std::string extent = ctx.rows->empty()
                                           ? std::string("本表没有数据行")
                                           : fmt::format("本表数据在第 {}–{} 行、A–{} 列", first, last,
                                                         column_letters(static_cast<std::uint32_t>(ctx.columns - 1)));
            return Refusal(fmt::format("{} {} 的公式引用了 {}，超出了数据范围：{}", ctx.label, here, target, extent));
        }
    }
    auto value = evaluate(ctx, **expr);
    if (!value) return failed(value.error());
    ctx.evaluating.erase(key);
    ctx.memo[key] = *value;
    return *value;
}

}  // namespace qm::office_tools
