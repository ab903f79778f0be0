/*
 * Recomputes the arithmetic of a contract's price tables and reports rows and totals that do not
 * agree. The header row is classified first, giving each column a kind, a tax basis and a unit
 * multiplier; tables with fewer than three priced columns are passed over, and others that cannot
 * be compared leave a note. Detail rows are then checked for price × quantity, amount × rate and
 * amount + tax, while the money columns are summed for comparison with a single total row.
 * Findings and notes share one list, whose size is held against the caller's limit between tables
 * and between rows. The arithmetic runs on integers with overflow checks.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "casework/contract_review/host_checks.h"
#include "foundation/core/utf8.h"

namespace qm::contract_review {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// Headers are matched by substring, so blanks and line breaks inside a cell have to go first: "单
// 价" must still be found as "单价".
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (auto s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

Fen abs_diff(Fen a, Fen b) { return a > b ? a - b : b - a; }

// The place a check item points to: the first paragraph of the first cell that has one, or nothing
// when the row's cells are all without paragraphs.
std::optional<size_t> first_paragraph(const std::vector<TableCell>& cells) {
    for (const auto& cell : cells)
        if (!cell.paragraph_indices.empty()) return cell.paragraph_indices.front();
    return std::nullopt;
}

// Uses the contract's own header wording in a formula, and the fallback when the column is absent,
// outside the headers or blank.
std::string column_label(const std::vector<std::string>& headers, std::optional<size_t> column,
                         std::string_view fallback) {
    if (!column || *column >= headers.size()) return std::string(fallback);
    std::string_view trimmed = core::trim_unicode_whitespace(headers[*column]);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

constexpr std::string_view kCheckNote = "请核对原文";
// Chosen in place of kCheckNote when a row differs by exactly one fen.
constexpr std::string_view kRoundingNote = "差额在逐行四舍五入可能产生的范围内，请核对原文";

// Running sum of one money column over the detail rows. It may be compared with the total row only
// if at least one cell was read, none was blank or unreadable (incomplete) and the sum did not
// overflow (unusable).
struct MoneyColumn {
    size_t column = 0;
    Fen sum = 0;
    size_t count = 0;
    bool incomplete = false;
    bool unusable = false;
};

}  // namespace

// Derives kind, tax basis and unit from the header wording alone. The order of the tests decides,
// as several terms contain others: "价税合计" must be seen before "合计", and "不含税" before "含税". For
// example "不含税单价（万元）" becomes a unit price, tax excluded, multiplier 10000.
ColumnClass classify_header_cell(std::string_view header_text) {
    ColumnClass out;
    std::string text = without_whitespace(header_text);
    if (text.empty()) return out;
    // "税率" makes a rate column only when no price or tax amount is named beside it, so "金额（税率13%）"
    // stays an amount.
    if (!contains_any(text, {"单价", "金额", "价"}) && !contains(text, "税额") && contains(text, "税率"))
        out.kind = ColumnKind::tax_rate;
    else if (contains(text, "税额")) out.kind = ColumnKind::tax_amount;
    else if (contains(text, "单价")) out.kind = ColumnKind::unit_price;
    else if (contains(text, "数量")) out.kind = ColumnKind::quantity;
    else if (contains(text, "价税合计")) out.kind = ColumnKind::gross_amount;
    else if (contains(text, "不含税")) out.kind = ColumnKind::net_amount;
    else if (contains(text, "含税")) out.kind = ColumnKind::gross_amount;
    else if (contains(text, "小计")) out.kind = ColumnKind::subtotal;
    else if (contains_any(text, {"合计", "总计"})) out.kind = ColumnKind::total;
    else if (contains_any(text, {"金额", "合价", "价款", "总价"})) out.kind = ColumnKind::amount;

    // The basis is taken separately from the kind, because a unit price column may also state it
    // and the row multiplication depends on it.
    if (contains(text, "不含税")) out.tax_basis = TaxBasis::excluded;
    else if (contains(text, "含税")) out.tax_basis = TaxBasis::included;

    switch (out.kind) {
        case ColumnKind::unit_price: case ColumnKind::amount: case ColumnKind::net_amount:
        case ColumnKind::tax_amount: case ColumnKind::gross_amount:
            // "万元" and "千元" both contain "元", so the bare unit has to be tested last.
            if (contains(text, "万元")) out.multiplier = 10000;
            else if (contains(text, "千元")) out.multiplier = 1000;
            else if (contains(text, "元")) out.multiplier = 1;
            else {
                // Without any "元" the first bracket is examined for a foreign or odd unit. npos is
                // the largest value, so min picks whichever bracket form comes first.
                size_t open = std::min(text.find("（"), text.find('('));
                if (open != std::string::npos) {
                    // A full-width bracket takes three bytes in UTF-8 and an ASCII one a single
                    // byte; the text inside starts after that many.
                    size_t open_len = text.compare(open, 1, "(") == 0 ? 1 : std::string_view("（").size();
                    size_t close = std::min(text.find("）", open), text.find(')', open));
                    if (close != std::string::npos) {
                        std::string_view inside = std::string_view(text).substr(open + open_len, close - open - open_len);
                        // "单价（含税）" is harmless, while "金额（万）" is flagged, since its scale would
                        // have to be guessed.
                        if (!inside.empty() && !contains_any(inside, {"含税", "元", "人民币", "税率", "%", "％"}))
                            out.unit_unrecognized = true;
                    }
                }
            }
            break;
        default: break;
    }
    out.percent = contains_any(text, {"%", "％"});
    return out;
}

// A cell holding nothing but a dash or slash means "no value" and becomes empty. "-5" is left
// alone, so that negative amounts can be recognised later.
std::string normalize_cell_text(std::string_view cell_text) {
    std::string_view trimmed = core::trim_unicode_whitespace(cell_text);
    for (std::string_view dash : {"-", "/", "—", "–", "－", "−", "／"})
        if (trimmed == dash) return {};
    return std::string(trimmed);
}

// The multiplier goes into the mantissa and the scale stays: 1.5 under a 万元 header is mantissa 15,
// scale 1, then 150000, scale 1, which is 15000 yuan. Too many decimals or an overflow gives no
// value.
std::optional<Fen> parse_cell_fen(std::string_view cell_text, __int128 multiplier) {
    auto value = parse_amount_text(cell_text);
    if (!value || value->scale > 20) return std::nullopt;
    if (__builtin_mul_overflow(value->mantissa, multiplier, &value->mantissa)) return std::nullopt;
    return to_fen(*value);
}

// A percent sign in the cell or in the header settles how the number is meant. Without either,
// just a fraction below 1 is accepted: 0.13 passes, but a bare 13 is refused because its meaning
// is unclear.
std::optional<ScaledDecimal> parse_rate_cell(std::string_view cell_text, bool percent_header) {
    std::string_view text = core::trim_unicode_whitespace(cell_text);
    if (contains_any(text, {"%", "％"})) return parse_tax_rate(text);
    if (percent_header) return parse_tax_rate(std::string(text) + "%");
    auto rate = parse_tax_rate(text);
    if (!rate) return std::nullopt;
    // Builds 10 to the power of the scale, the mantissa that would equal 1. For 0.13 that is 100,
    // and 13 lies below it.
    __int128 one = 1;
    for (std::uint32_t i = 0; i < rate->scale; ++i)
        if (__builtin_mul_overflow(one, 10, &one)) return std::nullopt;
    if (rate->mantissa >= one) return std::nullopt;
    return rate;
}

// Runs through the tables in order and collects findings, notes, counters and the stated totals.
// Tables and rows left out for a known reason mostly leave a "未核" item, so that silence is not
// taken for agreement.
PriceTableCheck check_price_tables(const std::vector<ContractParagraph>& paragraphs,
                                   const std::vector<ContractTable>& tables, size_t limit) {
    PriceTableCheck out;
    // Gathered up front for all tables, so the set is complete even when a table is passed over
    // below or the limit ends the loop early.
    for (const auto& table : tables)
        for (const auto& row : table.rows)
            for (const auto& cell : row) out.table_paragraphs.insert(cell.paragraph_indices.begin(), cell.paragraph_indices.end());

    for (const auto& table : tables) {
        // Tested between tables and between rows; a single row can add several items and so carry
        // the list past the limit.
        if (out.items.size() >= limit) break;
        std::string label = tables.size() == 1 ? "价格表" : fmt::format("价格表{}", table.index + 1);
        if (table.rows.size() < 2) continue;
        const auto& header_cells = table.rows.front();
        std::vector<std::string> headers;
        std::vector<ColumnClass> classes;
        for (const auto& cell : header_cells) {
            headers.push_back(table_cell_text(cell, paragraphs));
            classes.push_back(classify_header_cell(headers.back()));
        }
        // The range test relies on the order in which ColumnKind declares its values; moving or
        // inserting kinds there changes which tables count as price tables.
        size_t priced = std::count_if(classes.begin(), classes.end(), [](const ColumnClass& c) {
            return c.kind >= ColumnKind::unit_price && c.kind <= ColumnKind::gross_amount;
        });
        if (priced < 3) continue;
        // Counts the table as a price table even if one of the tests below then leaves it
        // unchecked; checked_tables is counted separately.
        ++out.price_tables;

        auto header_paragraph = first_paragraph(header_cells);
        std::string header_joined = join(headers, "");
        // Records the reason, anchored at the header, but does not leave the loop. Callers that
        // give up the whole table need their own continue; others drop one kind of check and go
        // on.
        auto skip_table = [&](std::string_view reason) {
            out.items.push_back(HostCheck{"skipped_table", header_paragraph, clean_anchor_text(join(headers, "｜"), 140),
                                          label, "", fmt::format("未核：{}", reason)});
        };
        // Column positions cannot be relied on with merged cells, so nothing is compared. The note
        // is written only if the header names money.
        if (table.merged_or_nested) {
            if (contains_any(header_joined, {"单价", "金额", "税额", "价款", "价税"})) skip_table("表格含合并单元格或嵌套表");
            continue;
        }
        auto foreign = [](std::string_view text) {
            return contains_any(text, {"$", "US$", "美元", "欧元", "€", "港元", "港币", "HKD", "日元", "JPY", "英镑", "GBP",
                                       "USD", "EUR"});
        };
        bool has_foreign = foreign(header_joined);
        // Data rows are searched as well, because the currency may stand in a cell and not in the
        // header; one hit is enough to leave the table out.
        for (size_t r = 1; r < table.rows.size() && !has_foreign; ++r) {
            std::string joined;
            for (const auto& cell : table.rows[r]) joined += table_cell_text(cell, paragraphs);
            has_foreign = foreign(joined);
        }
        if (has_foreign) {
            skip_table("表中含外币或外币单位");
            continue;
        }
        // An unknown unit means an unknown multiplier, and every comparison in that column could
        // then be off by a constant factor.
        if (std::any_of(classes.begin(), classes.end(), [](const ColumnClass& c) { return c.unit_unrecognized; })) {
            skip_table("表头单位认不出");
            continue;
        }

        auto first_of = [&](ColumnKind kind) -> std::optional<size_t> {
            for (size_t i = 0; i < classes.size(); ++i)
                if (classes[i].kind == kind) return i;
            return std::nullopt;
        };
        auto count_of = [&](std::initializer_list<ColumnKind> kinds) {
            return std::count_if(classes.begin(), classes.end(), [&](const ColumnClass& c) {
                return std::find(kinds.begin(), kinds.end(), c.kind) != kinds.end();
            });
        };
        auto price_col = first_of(ColumnKind::unit_price);
        auto qty_col = first_of(ColumnKind::quantity);
        auto tax_col = first_of(ColumnKind::tax_amount);
        auto rate_col = first_of(ColumnKind::tax_rate);
        auto gross_col = first_of(ColumnKind::gross_amount);
        // A net amount is preferred over a plain one, as it is the clearer base for tax; the plain
        // amount serves when there is none.
        auto amount_col = first_of(ColumnKind::net_amount);
        if (!amount_col) amount_col = first_of(ColumnKind::amount);
        TaxBasis p = price_col ? classes[*price_col].tax_basis : TaxBasis::unspecified;
        TaxBasis a = amount_col ? classes[*amount_col].tax_basis : TaxBasis::unspecified;
        // Both bases are stated and contradict each other, so the whole table is left. An unstated
        // basis passes here and is judged again for the multiplication.
        if (p != TaxBasis::unspecified && a != TaxBasis::unspecified && p != a) {
            skip_table("含税口径未核：单价与金额一列含税、一列不含税");
            continue;
        }
        bool discount_column = contains_any(header_joined, {"折扣", "折后", "优惠", "下浮", "让利"});
        bool one_each = count_of({ColumnKind::unit_price}) == 1 && count_of({ColumnKind::quantity}) == 1 &&
                        count_of({ColumnKind::amount, ColumnKind::net_amount}) == 1;
        // A net price with an unmarked amount is still multiplied. A tax-inclusive price with an
        // unmarked amount is not, nor is an unmarked price with an amount that states its basis.
        bool bases_agree = p == a || (p == TaxBasis::excluded && a == TaxBasis::unspecified);
        bool multiply = !discount_column && one_each && bases_agree;
        // Gives up only the multiplication and says why; tax, gross and total checks continue for
        // this table.
        if (price_col && qty_col && amount_col && !multiply) {
            if (discount_column) skip_table("表内另有折扣 / 优惠列，逐行乘法未核");
            else if (!one_each) skip_table("同类金额列多于一个，逐行乘法未核");
            else skip_table("含税口径未核：逐行乘法");
        }
        // Column 0 serves as the name column if no header matches. It is used to recognise
        // discount rows.
        size_t name_col = 0;
        for (size_t i = 0; i < headers.size(); ++i) {
            if (contains_any(headers[i], {"品名", "名称", "项目", "货物", "服务", "内容", "摘要"})) {
                name_col = i;
                break;
            }
        }
        // Unit prices and quantities are left out, as their sums mean nothing in a total row.
        std::vector<MoneyColumn> money;
        for (size_t i = 0; i < classes.size(); ++i) {
            auto k = classes[i].kind;
            if (k == ColumnKind::amount || k == ColumnKind::net_amount || k == ColumnKind::tax_amount ||
                k == ColumnKind::gross_amount)
                money.push_back(MoneyColumn{i});
        }
        bool row_checks = price_col || tax_col || amount_col || gross_col;

        size_t total_rows = 0;
        // Fen by column index, holding only the total cells that could be read.
        std::map<size_t, Fen> total_values;
        std::optional<size_t> total_paragraph;
        bool attempted = false;
        size_t checked_rows = 0;
        for (size_t r = 1; r < table.rows.size(); ++r) {
            if (out.items.size() >= limit) break;
            const auto& row = table.rows[r];
            std::vector<std::string> cells;
            for (const auto& cell : row) cells.push_back(normalize_cell_text(table_cell_text(cell, paragraphs)));
            if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); })) continue;
            std::string joined = join(cells, "｜");
            // Subtotals repeat amounts already summed, so they must be left out before the sums
            // are touched. This comes ahead of the total test, so a row with both words counts as
            // a subtotal.
            if (contains(joined, "小计")) continue;
            if (contains_any(joined, {"合计", "总计"})) {
                // Keeps the values of the latest total row; with more than one such row they are
                // not used at all.
                total_values.clear();
                for (const auto& m : money)
                    if (m.column < cells.size() && !cells[m.column].empty())
                        if (auto v = parse_cell_fen(cells[m.column], classes[m.column].multiplier)) total_values[m.column] = *v;
                ++total_rows;
                total_paragraph = first_paragraph(row);
                continue;
            }
            // Detail rows below the total are not covered by it and are neither summed nor
            // checked, while further total rows are still counted above.
            if (total_rows > 0) continue;
            // Summing happens before the row can be skipped below, so a discount row whose amount
            // is readable still counts towards the column, as it does in the contract's total.
            for (auto& m : money) {
                std::optional<Fen> v;
                if (m.column < cells.size() && !cells[m.column].empty())
                    v = parse_cell_fen(cells[m.column], classes[m.column].multiplier);
                // One missing amount makes the sum too small, so the column is marked and later
                // reported as unchecked, not as a mismatch.
                if (!v) {
                    m.incomplete = true;
                    continue;
                }
                ++m.count;
                // On overflow the wrapped result is stored in the sum; the flag keeps it from
                // being compared.
                if (__builtin_add_overflow(m.sum, *v, &m.sum)) m.unusable = true;
            }
            if (!row_checks) continue;
            // Set before the skip tests, so a table whose rows are all skipped still counts as
            // checked, with no checked rows added.
            attempted = true;

            const auto row_paragraph = first_paragraph(row);
            const std::string anchor = clean_anchor_text(joined, 120);
            // The header is row 1 for the reader, so the first data row, r = 1, is named row 2.
            const std::string location = fmt::format("{}第{}行", label, r + 1);
            // Like skip_table, this only adds the note; the caller decides whether the remaining
            // checks of the row still run.
            auto skip_row = [&](std::string_view reason) {
                out.items.push_back(HostCheck{"skipped_row", row_paragraph, anchor, location, "", fmt::format("未核：{}", reason)});
            };
            auto finding = [&](std::string formula, Fen diff) {
                out.items.push_back(HostCheck{"table_row", row_paragraph, anchor, location, std::move(formula),
                                              std::string(diff == 1 ? kRoundingNote : kCheckNote)});
            };
            // Null means that the column does not exist or the row is too short, whereas an empty
            // string means a blank cell. The tests below treat the two differently.
            auto cell = [&](std::optional<size_t> col) -> const std::string* {
                return col && *col < cells.size() ? &cells[*col] : nullptr;
            };
            auto negative = [](const std::string* c) {
                return c && (c->starts_with("-") || c->starts_with("－") || c->starts_with("−"));
            };
            if (contains_any(name_col < cells.size() ? cells[name_col] : std::string(), {"折扣", "优惠", "减免", "折让"})) {
                skip_row("该行为折扣 / 优惠 / 减免行");
                continue;
            }
            if (negative(cell(price_col)) || negative(cell(qty_col)) || negative(cell(amount_col)) ||
                negative(cell(tax_col)) || negative(cell(gross_col))) {
                skip_row("该行金额或数量为负数");
                continue;
            }
            // Collects the columns that the possible checks of this table need. A blank among them
            // ends the row with a note; a cell missing from a short row does not count as blank
            // here.
            std::vector<std::optional<size_t>> required;
            if (price_col && qty_col && amount_col) required.insert(required.end(), {price_col, qty_col});
            if (tax_col && rate_col && amount_col) required.insert(required.end(), {amount_col, rate_col, tax_col});
            if (tax_col && gross_col && amount_col) required.insert(required.end(), {amount_col, tax_col, gross_col});
            if (std::any_of(required.begin(), required.end(), [&](auto col) { auto c = cell(col); return c && c->empty(); })) {
                skip_row("该行有空单元格");
                continue;
            }
            // The price stays an exact decimal and is not rounded to fen first: 0.125 × 8 must
            // give 1.00, which a price rounded to two decimals would miss.
            std::optional<ScaledDecimal> price, quantity;
            if (multiply && cell(price_col) && cell(qty_col)) {
                price = parse_amount_text(*cell(price_col));
                quantity = parse_amount_text(*cell(qty_col));
                // The unit multiplier applies to the price and not to the quantity. If it does not
                // fit, both are cleared and the multiplication is left out for this row.
                if (price && (price->scale > 20 ||
                              __builtin_mul_overflow(price->mantissa, classes[*price_col].multiplier, &price->mantissa))) {
                    price.reset();
                    quantity.reset();
                }
            }
            auto read_fen = [&](std::optional<size_t> col) -> std::optional<Fen> {
                auto c = cell(col);
                return c && !c->empty() ? parse_cell_fen(*c, classes[*col].multiplier) : std::nullopt;
            };
            auto amount = read_fen(amount_col);
            auto tax = read_fen(tax_col);
            auto gross = read_fen(gross_col);
            std::optional<ScaledDecimal> rate;
            if (auto c = cell(rate_col); c && !c->empty()) {
                rate = parse_rate_cell(*c, classes[*rate_col].percent);
                // A rate that cannot be read ends the row here, before the multiplication is
                // compared.
                if (!rate) {
                    skip_row("税率口径不明");
                    continue;
                }
            }
            bool compared = false;
            if (price && quantity && amount) {
                __int128 product;
                std::optional<Fen> expected;
                // Mantissas multiply and scales add: 12.50 × 3 is 1250 × 3 = 3750 at scale 2, or
                // 37.50. The result is turned into fen once, at the end. An overflow leaves a
                // note, and the tax checks still run.
                if (price->scale + quantity->scale <= 20 &&
                    !__builtin_mul_overflow(price->mantissa, quantity->mantissa, &product))
                    expected = to_fen(ScaledDecimal{product, price->scale + quantity->scale});
                if (!expected) {
                    skip_row("该行乘法溢出，未核");
                } else {
                    compared = true;
                    if (*expected != *amount)
                        finding(fmt::format("单价 {} × 数量 {} = {}；表中金额 {}；相差 {}",
                                            format_decimal(price->mantissa, price->scale),
                                            format_decimal(quantity->mantissa, quantity->scale), format_fen(*expected),
                                            format_fen(*amount), format_fen(abs_diff(*expected, *amount))),
                                abs_diff(*expected, *amount));
                }
            }
            // Both checks below start from the amount, so a row without one ends here.
            if (!amount) {
                if (compared) ++checked_rows;
                continue;
            }
            if (rate && tax) {
                // Tax computed on the amount as a net figure: 100.00 at 13% expects 13.00. This is
                // also the value a finding quotes, even if the tax-inclusive reading was tried.
                auto e1 = mul_scaled_round(*amount, rate->mantissa, rate->scale);
                std::optional<Fen> expected = e1;
                bool passes = false;
                // Unless the header says tax is excluded, the amount may already contain it. The
                // stated tax then passes if it fits either reading, which avoids false findings on
                // tables with unmarked amounts.
                if (a != TaxBasis::excluded) {
                    auto e2 = tax_from_gross(*amount, rate->mantissa, rate->scale);
                    passes = (e1 && *e1 == *tax) || (e2 && *e2 == *tax);
                }
                if (!expected && !passes) {
                    skip_row("该行税额溢出，未核");
                } else {
                    compared = true;
                    // passes has to be tested first: it can be true through the second reading
                    // while the first one overflowed and left expected empty.
                    if (!passes && *expected != *tax)
                        finding(fmt::format("{} {} × 税率 {} = 税额 {}；表中税额 {}；相差 {}",
                                            column_label(headers, amount_col, "金额"), format_fen(*amount),
                                            format_decimal(rate->mantissa, rate->scale), format_fen(*expected),
                                            format_fen(*tax), format_fen(abs_diff(*expected, *tax))),
                                abs_diff(*expected, *tax));
                }
            }
            if (tax && gross) {
                Fen sum;
                // An exact comparison in fen, 100.00 + 13.00 = 113.00; a difference of one fen is
                // reported too, with the rounding note.
                if (__builtin_add_overflow(*amount, *tax, &sum)) {
                    skip_row("该行含税金额溢出，未核");
                } else {
                    compared = true;
                    if (sum != *gross)
                        finding(fmt::format("{} {} + {} {} = {}；表中{} {}；相差 {}",
                                            column_label(headers, amount_col, "金额"), format_fen(*amount),
                                            column_label(headers, tax_col, "税额"), format_fen(*tax), format_fen(sum),
                                            column_label(headers, gross_col, "含税金额"), format_fen(*gross),
                                            format_fen(abs_diff(sum, *gross))),
                                abs_diff(sum, *gross));
                }
            }
            // Counts the row once, however many of its comparisons were made; rows ended by a note
            // above do not get here.
            if (compared) ++checked_rows;
        }
        if (attempted) {
            ++out.checked_tables;
            out.checked_rows += checked_rows;
        }
        // With several total rows it is unclear which details each one covers, so none is compared
        // and no total is handed on.
        if (total_rows >= 2) {
            skip_table("表内有多处合计行，合计未核");
        } else if (total_rows == 1) {
            bool problem = false;
            for (const auto& m : money) {
                auto it = total_values.find(m.column);
                if (it == total_values.end()) continue;
                // The flag is raised for the table and reported once after the loop, while columns
                // that were read in full are still compared.
                if (m.incomplete || m.count == 0 || m.unusable) {
                    problem = true;
                    continue;
                }
                if (m.sum != it->second)
                    out.items.push_back(HostCheck{
                        "table_total", total_paragraph, clean_anchor_text(label, 140), label + "合计行",
                        fmt::format("{} {}；表中合计 {}；相差 {}",
                                    fmt::format("{}明细合计", column_label(headers, m.column, "金额")), format_fen(m.sum),
                                    format_fen(it->second), format_fen(abs_diff(m.sum, it->second))),
                        std::string(kCheckNote)});
            }
            if (problem) skip_table("明细行有未核 / 负数 / 空金额，合计未核");
            // The net or plain amount column supplies the table's total, and the gross column
            // steps in when that total was not readable. It is passed on as stated in the
            // contract, whether or not the detail sum agreed.
            std::optional<Fen> total;
            if (amount_col && total_values.contains(*amount_col)) total = total_values[*amount_col];
            else if (gross_col && total_values.contains(*gross_col)) total = total_values[*gross_col];
            if (total) {
                PriceTableTotal t;
                t.total = *total;
                // Holds every total that was read, in column order, so a caller can match a
                // contract sum against the net, tax or gross figure.
                for (const auto& [col, value] : total_values) t.row_values.push_back(value);
                t.has_tax_columns = tax_col || rate_col || gross_col;
                out.table_totals.push_back(std::move(t));
            }
        }
    }
    return out;
}

}  // namespace qm::contract_review
