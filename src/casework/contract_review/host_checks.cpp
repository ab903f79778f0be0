/*
 * Recomputes the amounts of money in a contract and reports where they disagree, leaving the
 * judgement to the reader. The price tables are checked first; then each paragraph outside them is
 * searched for amounts written both in digits and in capital numerals, and for a mention of the
 * contract total. A single total is compared with a single table total, while an ambiguous case
 * becomes a "skipped_total" item instead of a difference. At the end the items are sorted by
 * paragraph, cut to the limits and summed up in one sentence. Amounts are compared as Fen values,
 * not as text.
 */
#include "casework/contract_review/host_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/utf8.h"

namespace qm::contract_review {
namespace {

constexpr size_t kTableItemLimit = 20;
constexpr size_t kPairItemLimit = 20;
// Applied to findings and to skipped items separately, so up to 40 items can come out.
constexpr size_t kListedLimit = 20;
// Counted in characters, not bytes: 40 Chinese characters take 120 bytes in UTF-8.
constexpr size_t kPairGapChars = 40;

// True when `text`, trimmed, is made only of white space and `tokens`;
// `comma_ok` decides whether a comma may stand at the given remainder.
bool only_tokens(std::string_view text, std::initializer_list<std::string_view> tokens, bool allow_comma) {
    text = core::trim_unicode_whitespace(text);
    while (!text.empty()) {
        auto step = core::decode_utf8_at(text, 0);
        if (core::is_unicode_whitespace(step.scalar)) {
            text.remove_prefix(step.length);
            continue;
        }
        bool matched = false;
        // The first token that fits is taken and never reconsidered, so a longer token must stand
        // before one that it begins with. With "（" ahead of "（含税）", the rest "含税）" would match
        // nothing and the text would be refused.
        for (std::string_view token : tokens) {
            if (text.starts_with(token)) {
                text.remove_prefix(token.size());
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // A comma passes only when a word that introduces the other amount follows: "，大写" goes on,
        // "，另付" ends with false.
        if (allow_comma && (text.starts_with("，") || text.starts_with(","))) {
            text.remove_prefix(text.starts_with(",") ? 1 : std::string_view("，").size());
            std::string_view after = core::trim_start_unicode_whitespace(text);
            if (after.starts_with("大写") || after.starts_with("小写") || after.starts_with("即") || after.starts_with("计"))
                continue;
        }
        return false;
    }
    return true;
}

struct Pair {
    FigureAmount figure;
    CapitalAmount capital;
    // The two amounts may stand in either order, so the span runs from the earlier start to the
    // later end. All offsets are bytes in the paragraph's text.
    size_t start() const { return std::min(figure.start, capital.start); }
    size_t end() const { return std::max(figure.end, capital.end); }
};

struct TotalMention {
    size_t paragraph_index;
    Fen fen;
    std::string excerpt;
    std::string location;
    // Says only that tax is mentioned near the amount, not whether it is included, since "不含税"
    // contains "含税" too.
    bool tax;
};

// Collects the amounts in capital numerals in text order. Each unbroken run of such characters is
// handed to the parser once and then skipped whole.
std::vector<CapitalAmount> capital_amounts(std::string_view text) {
    std::vector<CapitalAmount> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t run = cn_upper_prefix_len(text.substr(pos));
        if (run > 0) {
            parse_cn_upper_amount(text, pos, pos + run, out);
            pos += run;
        } else {
            // Moves on by a whole character, and by at least one byte so that the loop always
            // ends.
            pos += std::max<size_t>(1, core::decode_utf8_at(text, pos).length);
        }
    }
    return out;
}

// Returns at most one mention per paragraph. The labels are tried in the order of the list, not of
// the text, and only the first occurrence of each is looked at; a label that fails a test gives
// way to the next.
std::optional<TotalMention> total_mention(std::string_view text, size_t index) {
    for (std::string_view label : {"合同总价", "合同总金额", "合同总额", "合同金额", "总价款", "合同价款", "合同价格"}) {
        size_t at = text.find(label);
        if (at == std::string_view::npos) continue;
        size_t after_label = at + label.size();
        auto figures = find_figure_amounts(text.substr(after_label));
        if (figures.empty()) continue;
        const FigureAmount& amount = figures.front();
        std::string_view gap = text.substr(after_label, amount.start);
        // Only filler may stand between label and amount. "合同总价为人民币100元" passes, while
        // "合同总价的30%即100元" is refused because of "的".
        if (!only_tokens(gap, {"人民币", "（含税）", "(含税)", "（", "）", "(", ")", "大写", "小写", "¥", "￥", "整", "正",
                               "共计", "合计", "为", "是", "：", ":"},
                         false))
            continue;
        std::string_view before = core::trim_end_unicode_whitespace(text.substr(0, at));
        // The label must begin the text or follow a listed word, a digit or a listed punctuation
        // mark or clause word. This keeps out longer terms: in "分包合同总价" the character before the
        // label is "包", so it is not taken.
        bool before_ok = before.empty();
        for (std::string_view end : {"本合同", "本协议", "本条", "本款", "含税", "不含税", "本"})
            if (before.ends_with(end)) before_ok = true;
        if (!before_ok) {
            // The last character before the label.
            size_t last = before.size();
            // The text before the label is not empty here, so the first step back cannot wrap
            // around. The loop stops at the start of the last whole character.
            do --last;
            while (last > 0 && !core::is_char_boundary(before, last));
            std::string_view c = before.substr(last);
            if ((c.size() == 1 && c[0] >= '0' && c[0] <= '9') ||
                std::string_view("。；;：:，,、）)条款项.").find(c) != std::string_view::npos)
                before_ok = true;
        }
        if (!before_ok) continue;
        size_t amount_end = after_label + amount.end;
        std::string_view rest = core::trim_start_unicode_whitespace(text.substr(amount_end));
        // An amount followed by a slash or "每" is a rate, as in "100元/吨", and not a total.
        if (rest.starts_with("/") || rest.starts_with("／") || rest.starts_with("每")) continue;
        std::string_view window = core::prefix_scalars(text.substr(amount_end), 30);
        bool tax = gap.find("含税") != std::string_view::npos || window.find("含税") != std::string_view::npos ||
                   window.find("增值税") != std::string_view::npos;
        return TotalMention{index, amount.fen, clean_anchor_text(text.substr(at, amount_end - at), 120),
                            clause_location_label(text, index), tax};
    }
    return std::nullopt;
}

}  // namespace

bool HostChecks::empty() const { return core::is_blank(summary) && items.empty(); }

core::Json host_checks_to_json(const HostChecks& checks) {
    core::Json items = core::Json::array();
    for (const auto& item : checks.items) {
        core::Json j = core::Json::object();
        j["kind"] = item.kind;
        // The key is written even without a paragraph, with null as its value.
        j["paragraph_index"] = item.paragraph_index ? core::Json(*item.paragraph_index) : core::Json(nullptr);
        j["anchor_text"] = item.anchor_text;
        j["location"] = item.location;
        j["formula"] = item.formula;
        j["note"] = item.note;
        items.push_back(std::move(j));
    }
    core::Json out = core::Json::object();
    out["summary"] = checks.summary;
    out["items"] = std::move(items);
    return out;
}

HostChecks run_host_checks(const ContractDocument& document) {
    const auto& paragraphs = document.paragraphs;
    auto tables = extract_tables(document.document_xml, paragraphs);
    PriceTableCheck table_check = check_price_tables(paragraphs, tables, kTableItemLimit);

    std::vector<HostCheck> pair_items;
    size_t pair_count = 0;
    std::vector<TotalMention> mentions;
    for (const auto& paragraph : paragraphs) {
        // Amounts in these paragraphs were left to the table check, so they are neither paired nor
        // taken as a total here.
        if (table_check.table_paragraphs.contains(paragraph.index)) continue;
        std::string text = paragraph.text();
        if (core::is_blank(text)) continue;

        auto figures = find_figure_amounts(text);
        auto capitals = capital_amounts(text);
        if (!figures.empty() && !capitals.empty()) {
            // A figure can belong to one pair only. The capital amounts choose in text order, so
            // an earlier one can take a figure that a later one would also fit.
            std::vector<bool> used(figures.size(), false);
            std::vector<Pair> pairs;
            for (const auto& capital : capitals) {
                std::optional<size_t> best;
                size_t best_gap = 0;
                for (size_t f = 0; f < figures.size(); ++f) {
                    if (used[f]) continue;
                    const auto& figure = figures[f];
                    size_t gap_start, gap_end;
                    // The gap is what lies between the two amounts, whichever comes first.
                    // Overlapping amounts have no gap and are passed over.
                    if (figure.end <= capital.start) gap_start = figure.end, gap_end = capital.start;
                    else if (capital.end <= figure.start) gap_start = capital.end, gap_end = figure.start;
                    else continue;
                    std::string_view gap = std::string_view(text).substr(gap_start, gap_end - gap_start);
                    size_t chars = core::count_scalars(gap);
                    if (chars > kPairGapChars) continue;
                    if (!only_tokens(gap, {"（", "）", "(", ")", "：", ":", "¥", "￥", "大写", "小写", "金额", "人民币", "RMB",
                                           "即", "计", "整", "正"},
                                     true))
                        continue;
                    // The nearest figure wins; at equal distance the earlier one stays, because
                    // the comparison is strict.
                    if (!best || chars < best_gap) best = f, best_gap = chars;
                }
                if (best) {
                    used[*best] = true;
                    pairs.push_back(Pair{figures[*best], capital});
                }
            }
            // Counts the agreeing pairs as well, since the summary states how much was checked and
            // not how much was wrong.
            pair_count += pairs.size();
            // The pairs were made in the order of the capital amounts. Sorting by start lets the
            // item limit keep those that come first in the paragraph.
            std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.start() < y.start(); });
            for (const auto& pair : pairs) {
                if (pair_items.size() >= kPairItemLimit) break;
                if (pair.figure.fen == pair.capital.fen) continue;
                Fen diff;
                // A difference that does not fit the type cannot be stated, so the pair gives no
                // item.
                if (__builtin_sub_overflow(pair.figure.fen, pair.capital.fen, &diff)) continue;
                if (diff < 0) diff = -diff;
                pair_items.push_back(HostCheck{
                    "amount_pair", paragraph.index,
                    clean_anchor_text(std::string_view(text).substr(pair.start(), pair.end() - pair.start()), 160),
                    clause_location_label(text, paragraph.index),
                    fmt::format("小写 {} 元；大写 {} 元；相差 {} 元", format_fen(pair.figure.fen), format_fen(pair.capital.fen),
                                format_fen(diff)),
                    "请核对原文"});
            }
        }
        if (auto mention = total_mention(text, paragraph.index)) {
            // Only different amounts count as several totals. The same total repeated in three
            // clauses stays one mention, with the excerpt and location of the first.
            bool seen = std::any_of(mentions.begin(), mentions.end(), [&](const TotalMention& m) { return m.fen == mention->fen; });
            if (!seen) mentions.push_back(std::move(*mention));
        }
    }

    std::vector<HostCheck> total_items;
    if (!mentions.empty()) {
        const TotalMention& first = mentions.front();
        auto item = [&](std::string kind, std::string formula, std::string note) {
            total_items.push_back(HostCheck{std::move(kind), first.paragraph_index, first.excerpt, first.location,
                                            std::move(formula), std::move(note)});
        };
        // The ambiguous cases come first and end the chain, so at most one total item is made.
        // Without any table total there is nothing to compare and no item either.
        if (mentions.size() >= 2) {
            item("skipped_total", "", "未核：总价出现多处");
        } else if (table_check.price_tables >= 2) {
            item("skipped_total", "", "未核：认出多张价格表");
        } else if (table_check.table_totals.size() >= 2) {
            item("skipped_total", "", "未核：存在多张价格表合计");
        } else if (table_check.table_totals.size() == 1) {
            const auto& table_total = table_check.table_totals.front();
            // The total agrees if it equals the table's total or any one of the row_values. This
            // is settled before the tax question, so a match never leads to a skipped item.
            bool equal = first.fen == table_total.total ||
                         std::find(table_total.row_values.begin(), table_total.row_values.end(), first.fen) !=
                             table_total.row_values.end();
            Fen diff;
            if (equal) {
            } else if (table_total.has_tax_columns || first.tax) {
                item("skipped_total", "", "未核：表格含税口径不明");
            } else if (!__builtin_sub_overflow(first.fen, table_total.total, &diff)) {
                item("total_vs_table",
                     fmt::format("正文合同总价 {}；价格表合计 {}；相差 {}", format_fen(first.fen), format_fen(table_total.total),
                                 format_fen(diff < 0 ? -diff : diff)),
                     "请核对原文");
            }
        }
    }

    std::vector<HostCheck> all = std::move(table_check.items);
    all.insert(all.end(), total_items.begin(), total_items.end());
    all.insert(all.end(), pair_items.begin(), pair_items.end());
    std::stable_sort(all.begin(), all.end(), [](const HostCheck& x, const HostCheck& y) {
        // Items without a paragraph go to the end. Within one paragraph the stable sort keeps the
        // order of joining: table items, total item, pairs.
        if (x.paragraph_index.has_value() != y.paragraph_index.has_value()) return x.paragraph_index.has_value();
        return x.paragraph_index.value_or(0) < y.paragraph_index.value_or(0);
    });
    std::vector<HostCheck> findings, skipped;
    size_t not_listed = 0;
    for (auto& item : all) {
        if (item.kind.starts_with("skipped_")) {
            if (skipped.size() < kListedLimit) skipped.push_back(std::move(item));
        } else if (findings.size() < kListedLimit) {
            findings.push_back(std::move(item));
        } else {
            // Counts the findings beyond the limit, not the skipped items.
            ++not_listed;
        }
    }
    HostChecks out;
    out.items = std::move(findings);
    // Findings come before skipped items, each group in paragraph order. The skipped ones are
    // copied, not moved, because they are counted again below.
    out.items.insert(out.items.end(), skipped.begin(), skipped.end());
    // When nothing is to be reported the summary stays empty too, even if amounts were checked and
    // agreed.
    if (out.items.empty()) return out;

    std::vector<std::string> parts;
    if (pair_count > 0) parts.push_back(fmt::format("{} 对大小写金额", pair_count));
    if (table_check.checked_tables > 0)
        parts.push_back(fmt::format("{} 张价格表（{} 行）", table_check.checked_tables, table_check.checked_rows));
    // Reached when there are only items for things that could not be checked, such as a skipped
    // table.
    if (parts.empty()) {
        out.summary = "未找到可核算的价格表或大小写金额。";
    } else {
        out.summary = "已核算 ";
        // Two pairs and one table of eight rows give "已核算 2 对大小写金额、1 张价格表（8 行）。".
        for (size_t i = 0; i < parts.size(); ++i) out.summary += (i ? "、" : "") + parts[i];
        out.summary += "。";
    }
    // Counted after the cut, so the number matches the skipped tables that are listed.
    size_t skipped_tables = std::count_if(skipped.begin(), skipped.end(), [](const HostCheck& c) { return c.kind == "skipped_table"; });
    if (skipped_tables > 0) out.summary += fmt::format("另有 {} 张表结构或单位未核，见下列。", skipped_tables);
    if (not_listed > 0) out.summary += fmt::format("另有 {} 处未列出。", not_listed);
    return out;
}

}  // namespace qm::contract_review
