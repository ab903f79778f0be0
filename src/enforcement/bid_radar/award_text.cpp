/*
 * Reads winners, credit codes and amounts out of the HTML of award notices in two independent
 * ways. The table reader lets a header row fix the column numbers and turns the rows below it into
 * award parts. The text reader removes the tags and looks for values behind known labels, giving
 * at most one part. Both need a winner before they produce a part, leave other fields unset when
 * nothing usable is found, and keep no state between calls.
 */
#include "enforcement/bid_radar/award_text.h"

#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

// Tried from first to last, so a longer label must stand before a shorter one that begins it. With
// 中标人 ahead of 中标人名称, the text 中标人名称：甲公司 would give a value starting at 名称.
constexpr std::string_view kWinnerLabels[] = {"中标供应商名称", "成交供应商名称", "中标供应商", "成交供应商",
                                              "中标单位",       "中标人名称",     "中标人",     "成交人"};
constexpr std::string_view kCodeLabels[] = {"统一社会信用代码", "社会信用代码"};
constexpr std::string_view kAmountLabels[] = {"中标金额", "成交金额", "中标价格", "成交价格", "中标价", "成交价"};

// A clause ends at these; a value never runs past one.
bool ends_clause(char32_t c) {
    // An ASCII comma does not end one: amounts are written "80,000.00".
    return c == U'\n' || c == U'\r' || c == U'；' || c == U';' || c == U'，' || c == U'。' ||
           core::is_unicode_whitespace(c);
}

// The order of the labels outranks their place in the text: a later label is tried only when the
// earlier ones gave no value, even if it stands nearer the start.
template <size_t N>
std::optional<std::string> first_after(std::string_view text, const std::string_view (&labels)[N], size_t max) {
    for (std::string_view label : labels)
        if (auto v = text_after_label(text, label, max)) return v;
    return std::nullopt;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// Takes th and td cells alike, so header and data rows are counted the same way. Empty cells are
// kept as empty strings, because dropping one would shift the columns after it.
std::vector<std::string> row_cells(std::string_view row) {
    std::vector<std::string> cells;
    for (const auto& m : QM_REGEX("(?is)<t[dh]\\b[^>]*>(.*?)</t[dh]>", "award table cell").find_all(row))
        cells.push_back(strip_tags_and_entities(m.str(1)));
    return cells;
}

// Column numbers of an award table's header row; none when the row names no
// winner column.
struct AwardColumns {
    size_t winner;
    std::optional<size_t> code, amount, lot;
    // Set when the amount heading itself says 万元, which means that bare numbers below it count ten
    // thousands.
    bool ten_thousands = false;
};

// Finds the winner column first, since a row without one is no header, then takes the first match
// for each other column. A winner heading needs a word from each of the first two lists and none
// from the third: 中标供应商名称 qualifies, while 供应商地址 is ruled out by 地址.
std::optional<AwardColumns> award_columns(const std::vector<std::string>& header) {
    std::optional<AwardColumns> cols;
    for (size_t i = 0; i < header.size() && !cols; ++i) {
        const std::string& h = header[i];
        if (has_any(h, {"中标", "成交", "供应商"}) && has_any(h, {"人", "单位", "供应商", "名称"}) &&
            !has_any(h, {"地址", "代码", "金额", "价", "日期", "时间", "公告"}))
            cols = AwardColumns{i, {}, {}, {}, false};
    }
    if (!cols) return std::nullopt;
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string& h = header[i];
        // Keeps a heading such as 分包中标供应商 from also being taken as the lot column, which would
        // hide a real 包号 column further right.
        if (i == cols->winner) continue;
        if (!cols->code && h.find("信用代码") != std::string::npos) cols->code = i;
        if (!cols->amount && has_any(h, {"金额", "价格", "总价", "报价", "中标价", "成交价"})) {
            cols->amount = i;
            cols->ten_thousands = h.find("万元") != std::string::npos;
        }
        if (!cols->lot && has_any(h, {"包号", "标包", "分包", "包件", "标段", "合同包"})) cols->lot = i;
    }
    return cols;
}

}  // namespace

std::vector<AwardPart> parse_award_tables(std::string_view html) {
    std::vector<AwardPart> parts;
    for (const auto& table : QM_REGEX("(?is)<table\\b[^>]*>(.*?)</table>", "award table").find_all(html)) {
        // Starts empty for each table, so column numbers do not carry over from the table before.
        std::optional<AwardColumns> cols;
        for (const auto& row : QM_REGEX("(?is)<tr\\b[^>]*>(.*?)</tr>", "award table row").find_all(table.str(1))) {
            const auto cells = row_cells(row.str(1));
            // Rows above the header, such as a title row, are passed over until one names a winner
            // column. The header row itself gives no part, and a table without one adds nothing.
            if (!cols) {
                cols = award_columns(cells);
                continue;
            }
            // Only a missing winner cell drops the row. The other columns are checked one by one
            // below, so a short row still gives a part with those fields unset.
            if (cells.size() <= cols->winner) continue;
            auto winner = clean_award_value(cells[cols->winner]);
            if (!winner) continue;
            AwardPart part;
            part.winner_name = std::move(winner);
            if (cols->code && *cols->code < cells.size()) part.winner_credit_code = normalize_credit_code(cells[*cols->code]);
            if (cols->amount && *cols->amount < cells.size()) {
                std::string value = cells[*cols->amount];
                // "中标金额（万元）" puts the unit in the header.
                if (cols->ten_thousands && value.find("万") == std::string::npos) value += "万元";
                part.award_amount_cents = parse_award_amount(value);
                // A second attempt on the same text, made only when parse_award_amount gave no
                // amount.
                if (!part.award_amount_cents) part.award_amount_cents = parse_amount_cents(value, true);
            }
            if (cols->lot && *cols->lot < cells.size()) part.package_no = cells[*cols->lot];
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

// Looks at the first occurrence of the label only and counts characters, not bytes. With the label
// 中标人, the text 中标人： 甲公司，地址 loses the colon and the space, is copied up to the comma, and hands
// 甲公司 to clean_award_value.
std::optional<std::string> text_after_label(std::string_view text, std::string_view label, std::size_t max_chars) {
    const size_t at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    size_t pos = at + label.size();
    // Skip the separator: colons and spaces.
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // Whitespace includes line breaks, so a value in the next cell or paragraph is still
        // reached. Bytes that do not decode end the skipping.
        if (!(step.valid && (step.scalar == U':' || step.scalar == U'：' || core::is_unicode_whitespace(step.scalar))))
            break;
        pos += step.length;
    }
    std::string value;
    size_t taken = 0;
    while (pos < text.size() && taken < max_chars) {
        const auto step = core::decode_utf8_at(text, pos);
        // Takes at least one byte, so pos moves on even where decoding reports no length. Such a
        // byte also uses up one of max_chars.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (step.valid && ends_clause(step.scalar)) break;
        value.append(text.substr(pos, len));
        pos += len;
        ++taken;
    }
    return clean_award_value(value);
}

std::vector<AwardPart> parse_award_text(std::string_view html) {
    // Block tags end a line, so values in neighbouring paragraphs or cells
    // stay apart once the tags are gone.
    std::string spaced(html);
    // The break goes in front of the tag and the tag itself stays, to be removed by the stripping
    // below.
    for (std::string_view tag : {"<br", "<p", "<div", "<tr", "<td", "<li", "</p", "</div", "</td"})
        spaced = core::replace_every(spaced, tag, "\n" + std::string(tag));
    const std::string text = strip_tags_and_entities(spaced);
    std::vector<AwardPart> parts;
    const auto winner = first_after(text, kWinnerLabels, 60);
    if (!winner) return parts;
    AwardPart part;
    part.winner_name = winner;
    // Eighteen characters is the length of a unified social credit code, so text running on
    // directly behind it is cut off. A value that does not normalize leaves the field unset.
    if (auto code = first_after(text, kCodeLabels, 18); code && normalize_credit_code(*code))
        part.winner_credit_code = normalize_credit_code(*code);
    // Unlike first_after, this moves on to the next label also when a value was found but did not
    // parse as an amount. The first label whose value parses wins.
    for (std::string_view label : kAmountLabels) {
        if (auto amount = text_after_label(text, label, 40)) {
            // "中标金额（万元）：12.5": the unit stands before the number.
            std::string value = *amount;
            bool ten_thousands = false;
            // For 中标金额（万元）：12.5 the value starts with the unit. Unit and colon are cut off,
            // leaving 12.5, and 万元 is put behind it again before parsing. A heading in 元 is cut
            // off the same way and adds nothing.
            for (std::string_view unit : {"（万元）", "(万元)", "（元）", "(元)"}) {
                if (value.starts_with(unit)) {
                    ten_thousands = unit.find("万") != std::string_view::npos;
                    value = std::string(core::trim_start_unicode_whitespace(value.substr(unit.size())));
                    // The substr below counts bytes: the full-width colon takes three in UTF-8,
                    // the ASCII colon one.
                    while (value.starts_with("：") || value.starts_with(":"))
                        value = value.substr(value.starts_with(":") ? 1 : 3);
                    break;
                }
            }
            if (ten_thousands) value += "万元";
            part.award_amount_cents = parse_amount_cents(value, true);
            if (part.award_amount_cents) break;
        }
    }
    parts.push_back(std::move(part));
    return parts;
}

}  // namespace qm::bid_radar
