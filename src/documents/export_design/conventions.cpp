/*
 * Matches Chinese label text and block shapes to decide what role a piece of a legal document
 * plays, and which style name, column alignment or outline level goes with it. Small line tests
 * for dates, signers and parties feed paragraph_role, which classifies one paragraph by looking at
 * its neighbours. toc_entry_for_block turns that role, or a heading's numbering, into a contents
 * entry. Results depend only on the arguments and constant tables, so no call order is needed.
 * Length limits count characters, while cuts and offsets are in bytes.
 */
#include "documents/export_design/conventions.h"

#include <algorithm>
#include <array>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::export_design {

namespace {

using core::trim_unicode_whitespace;

// Counts Unicode scalars, not bytes. A common Chinese character takes three bytes in UTF-8, so a
// limit of 40 here may span about 120 bytes.
size_t chars(std::string_view s) { return core::count_scalars(s); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Trailing ':' and '：' removed, then trimmed again.
std::string_view without_trailing_colons(std::string_view s) {
    s = core::trim(s);
    // Mixed runs of both colon widths are removed, so "致：:" becomes "致". A space between colons
    // ends the loop: "致: :" yields "致:".
    for (;;) {
        if (s.ends_with(':')) s.remove_suffix(1);
        else if (s.ends_with("：")) s.remove_suffix(std::string_view("：").size());
        else break;
    }
    return core::trim(s);
}

bool starts_with_colon(std::string_view s) { return s.starts_with(':') || s.starts_with("："); }

// Gives an empty string for a block that is not a paragraph as well as for a blank paragraph, so
// callers that care about the difference test the block type themselves. The trimmed view is
// copied so the result does not depend on a temporary.
std::string paragraph_text(const IrBlock& b) {
    const auto* p = std::get_if<IrParagraph>(&b.value);
    return p ? std::string(core::trim(inline_plain_text(p->inlines))) : std::string();
}

// Matched as prefixes by is_party_label_line, which goes on to later entries when one fails. Short
// and long forms such as 被告 and 被告人 can therefore stand in any order.
constexpr std::array<std::string_view, 30> kPartyLabels = {
    "甲方", "乙方", "丙方", "原告", "被告", "被告人", "第三人", "原审原告", "原审被告", "原审第三人",
    "反诉人", "被反诉人", "反诉原告", "反诉被告", "自诉人", "答辩人", "上诉人", "被上诉人", "再审申请人", "申请人",
    "被申请人", "复议申请人", "异议人", "申请执行人", "被执行人", "收件人", "委托人", "法定代表人", "委托诉讼代理人", "委托代理人"};

// Compared with the whole label, after white space is removed from it, by is_signature_line. An
// entry added here also widens what paragraph_role accepts as part of a signing block.
constexpr std::array<std::string_view, 26> kSignerLabels = {
    "具状人", "起诉人", "反诉人", "被反诉人", "反诉原告", "反诉被告", "自诉人", "答辩人", "上诉人",
    "被上诉人", "再审申请人", "申请人", "被申请人", "复议申请人", "异议人", "申请执行人", "被执行人", "提交人",
    "原告", "被告", "第三人", "法定代表人", "负责人", "委托诉讼代理人", "代理人", "日期"};

constexpr std::array<std::string_view, 9> kInfoLabels = {"致", "发自", "日期", "事由", "密级", "承办", "更新", "状态", "案号"};

// Searched for as substrings of a column header, so 日期 also matches "签订日期". The spaces inside an
// entry are part of the match.
constexpr std::array<std::string_view, 14> kCentredColumns = {
    "编号", "序号", "来源", "负责人", "时限", "日期", "证明力", "责任人", "截止", "等级", "持股比例", "质押 / 冻结",
    "目标公司地位", "周期（估）"};

enum class CalloutKind { none, summary, finding, issue, risk };

// Matches by prefix, so "风险提示" is a risk callout. The label is not trimmed here, and a leading
// space makes the result none.
CalloutKind callout_kind(std::string_view label) {
    static constexpr std::pair<std::string_view, CalloutKind> kLabels[] = {
        {"核心结论", CalloutKind::summary}, {"一句话结论", CalloutKind::summary}, {"重要发现", CalloutKind::finding},
        {"争议焦点", CalloutKind::issue},   {"风险", CalloutKind::risk}};
    for (const auto& [name, kind] : kLabels)
        if (label.starts_with(name)) return kind;
    return CalloutKind::none;
}

// True for an empty string, so callers also test that the text is not empty or that it holds a
// date character.
bool only_date_chars(std::string_view s) {
    for (core::Utf8Step step : core::Utf8Scalars(s)) {
        const char32_t c = step.scalar;
        // The circle ○ is a different code point from the numeral 〇 in the list below, and both
        // are accepted as a zero.
        if ((c >= '0' && c <= '9') || c == ' ' || c == U'\u3000' || c == U'○') continue;
        if (std::u32string_view(U"〇一二三四五六七八九十零年月日").find(c) != std::u32string_view::npos) continue;
        return false;
    }
    return true;
}

// Parts are removed one after another, each from the result of the one before, so an early removal
// can join text that a later part then matches.
std::string remove_all(std::string_view s, std::initializer_list<std::string_view> parts) {
    std::string out(s);
    for (std::string_view p : parts) out = core::replace_every(out, p, "");
    return out;
}

}  // namespace

// Splits at the first colon of either width and leaves later ones in the value: "日期：10:30" gives
// "日期" and "10:30". Either side may come back empty; only text without a colon gives no result.
std::optional<std::pair<std::string, std::string>> split_label_value(std::string_view text) {
    const size_t ascii = text.find(':');
    const size_t wide = text.find("：");
    if (ascii == std::string_view::npos && wide == std::string_view::npos) return std::nullopt;
    // Both offsets count bytes in the same text, so the smaller is the earlier colon. In
    // "日期：10:30" the wide one is at 6 and the ASCII one at 11, so the wide one wins.
    const bool use_ascii = wide == std::string_view::npos || (ascii != std::string_view::npos && ascii < wide);
    const size_t at = use_ascii ? ascii : wide;
    const size_t len = use_ascii ? 1 : std::string_view("：").size();
    return std::pair{std::string(core::trim(text.substr(0, at))), std::string(core::trim(text.substr(at + len)))};
}

std::vector<std::string> leading_paragraph_lines(const IrBlocks& blocks) {
    std::vector<std::string> lines;
    // The limit of 20 counts blocks, not lines or paragraphs. Tables and other blocks are skipped
    // but still use it up, while a heading ends the scan.
    for (size_t k = 0; k < blocks.size() && k < 20; ++k) {
        if (std::holds_alternative<IrHeading>(blocks[k].value)) break;
        const auto* p = std::get_if<IrParagraph>(&blocks[k].value);
        if (!p) continue;
        const std::string text = inline_plain_text(p->inlines);
        // One paragraph can give several lines. The text stays in a named local because the pieces
        // may be views into it.
        for (std::string_view piece : core::split_lines(text)) {
            piece = core::trim(piece);
            if (!piece.empty()) lines.emplace_back(piece);
        }
    }
    return lines;
}

// A loose test: one of the words anywhere is enough, or 年 with a later 月, with no digits required.
// trailing_signature_block limits its reach by applying it only to short paragraphs after the last
// rule.
bool looks_like_signature(std::string_view text) {
    const std::string_view t = core::trim(text);
    for (std::string_view w : {"律师事务所", "律师", "事务所", "盖章", "签字", "日期"})
        if (contains(t, w)) return true;
    const size_t year = t.find("年");
    const size_t month = t.find("月");
    return year != std::string_view::npos && month != std::string_view::npos && year < month;
}

// Returns a half-open range that starts at the rule itself. With 10 blocks and the last rule at 7,
// two paragraphs follow and the range is 7 to 10.
std::optional<BlockRange> trailing_signature_block(const DesignSpec& design, const IrBlocks& blocks) {
    if (!design.style("签章")) return std::nullopt;
    size_t rule = blocks.size();
    for (size_t k = blocks.size(); k-- > 0;)
        if (std::holds_alternative<IrRule>(blocks[k].value)) { rule = k; break; }
    // Must come before the subtraction below, which would wrap around if no rule had been found.
    if (rule == blocks.size()) return std::nullopt;
    const size_t after = blocks.size() - rule - 1;
    if (after < 1 || after > 4) return std::nullopt;
    bool signature = false;
    for (size_t k = rule + 1; k < blocks.size(); ++k) {
        // One block of another kind, or one empty or long paragraph, rejects the whole ending,
        // while a single line that looks like a signature is enough to accept it.
        if (!std::holds_alternative<IrParagraph>(blocks[k].value)) return std::nullopt;
        const std::string text = paragraph_text(blocks[k]);
        if (text.empty() || chars(text) > 40) return std::nullopt;
        signature = signature || looks_like_signature(text);
    }
    if (!signature) return std::nullopt;
    return BlockRange{rule, blocks.size()};
}

// Looser than is_party_label_line: no colon is needed, and the party word may stand anywhere in
// the first 12 characters, as in "本案原告张三".
bool is_party_line(std::string_view text) {
    const std::string_view t = core::trim(text);
    if (t.starts_with("委托诉讼代理人") || t.starts_with("委托代理人")) return true;
    const std::string_view head = core::prefix_scalars(t, 12);
    for (std::string_view w : {"原告", "被告", "第三人", "法定代表人", "上诉人", "被上诉人"})
        if (contains(head, w)) return true;
    return false;
}

// Accepts a label, an optional number, an optional bracketed note and then a required colon. In
// "被告2（反诉原告）：" the label leaves "2（反诉原告）：", the number leaves the bracket, its four inner
// characters are within range, and the colon completes the match.
bool is_party_label_line(std::string_view text) {
    const std::string_view t = core::trim(text);
    for (std::string_view label : kPartyLabels) {
        if (!t.starts_with(label)) continue;
        std::string_view rest = core::trim_start_unicode_whitespace(t.substr(label.size()));
        // An optional short number after the label: digits or numerals, not mixed.
        size_t num_bytes = 0, num_chars = 0;
        bool digits = false, numerals = false;
        for (core::Utf8Step step : core::Utf8Scalars(rest)) {
            const bool d = step.scalar >= '0' && step.scalar <= '9';
            const bool n = is_chinese_numeral_char(step.scalar);
            if (!d && !n) break;
            digits = digits || d;
            numerals = numerals || n;
            // Both counts are needed: the characters are checked against the limit of three, and
            // the bytes tell where to cut the view.
            num_bytes += step.length;
            ++num_chars;
        }
        // Goes on to the next label instead of failing, since a longer label may still fit.
        // "甲方12：" passes this test, "甲方1二：" does not.
        if (num_chars > 3 || (digits && numerals)) continue;
        rest = core::trim_start_unicode_whitespace(rest.substr(num_bytes));
        if (starts_with_colon(rest)) return true;
        const bool wide = rest.starts_with("（");
        if (wide || rest.starts_with('(')) {
            const std::string_view open = wide ? "（" : "(";
            // The closing bracket must have the same width as the opening one; a mixed pair does
            // not match.
            const std::string_view close = wide ? "）" : ")";
            const size_t end = rest.find(close, open.size());
            if (end == std::string_view::npos) continue;
            const size_t inner = chars(rest.substr(open.size(), end - open.size()));
            if (inner < 1 || inner > 24) continue;
            if (starts_with_colon(core::trim_start_unicode_whitespace(rest.substr(end + close.size())))) return true;
        }
    }
    return false;
}

// Tries the loosest forms first. The three prefixes are accepted at any length, and only the tests
// after them apply the limit of 18 characters.
bool is_date_line(std::string_view text) {
    const std::string_view t = core::trim(text);
    if (t.starts_with("具状人") || t.starts_with("日期") || t.starts_with("年月日")) return true;
    if (chars(t) > 18) return false;
    if (contains(t, "日期")) {
        // Finds a placeholder such as "[日期占位]": removing the words leaves "[]", and removing the
        // brackets leaves nothing, so the line held no other content.
        const std::string rest = remove_all(t, {"日期", "占位"});
        if (!rest.empty() && remove_all(rest, {" ", "\u3000", "[", "]", "【", "】"}).empty()) return true;
    }
    // Blanks to be filled in by hand are removed first, so "____年__月__日" becomes "年月日", which
    // passes the character test and has all three date characters.
    const std::string bare_owned = remove_all(t, {"[", "]", "【", "】", "＿", "_", "占位"});
    const std::string_view bare = core::trim(bare_owned);
    if (!bare.empty() && chars(bare) <= 18 && only_date_chars(bare) && contains(bare, "年") && contains(bare, "月") &&
        contains(bare, "日"))
        return true;
    // The last form needs 年 and just one of the other two, so "二〇二四年五月" is a date without a day.
    return !t.empty() && only_date_chars(t) && contains(t, "年") && (contains(t, "月") || contains(t, "日"));
}

// A line starting with 具状人 names a signer, though is_date_line accepts it. paragraph_role needs
// the difference because the date line marks the end of a signing block.
bool is_signature_date_line(std::string_view text) {
    return !core::trim(text).starts_with("具状人") && is_date_line(text);
}

// Date lines are accepted before the length test. Other lines must be at most 40 characters and
// have a known signer label before their first colon.
bool is_signature_line(std::string_view text) {
    if (is_date_line(text)) return true;
    const std::string_view t = core::trim(text);
    if (chars(t) > 40) return false;
    const auto split = split_label_value(t);
    if (!split) return false;
    // The label without any white space at all.
    std::string label;
    // Labels may be spaced out for layout: "代 理 人：" must become "代理人" to match the list.
    for (core::Utf8Step step : core::Utf8Scalars(split->first))
        if (!core::is_unicode_whitespace(step.scalar)) core::append_utf8(label, step.scalar);
    return std::find(kSignerLabels.begin(), kSignerLabels.end(), label) != kSignerLabels.end();
}

std::string title_style_name(const DesignSpec& design) {
    for (std::string_view name : {"文书标题", "文首标题", "抬头"})
        if (design.style(name)) return std::string(name);
    return "正文";
}

// Needs the exact single character after trimming, so "高风险" has no level style.
std::optional<std::string> risk_level_style(std::string_view text) {
    const std::string_view t = core::trim(text);
    if (t == "高") return "risk_high";
    if (t == "中") return "risk_mid";
    if (t == "低") return "risk_low";
    return std::nullopt;
}

// Returns the label style, then the body style. Where the design is asked, only the label style is
// looked up, and the body name follows from it.
std::pair<std::string, std::string> block_label_styles(const DesignSpec& design, std::string_view label) {
    switch (callout_kind(label)) {
        case CalloutKind::summary:
            if (design.style("摘要标签")) return {"摘要标签", "摘要正文"};
            if (design.style("要点标签")) return {"要点标签", "要点句"};
            return {"块标签", "块正文"};
        case CalloutKind::finding: return {"发现标签", "发现正文"};
        case CalloutKind::issue: return {"块标签", "块正文"};
        case CalloutKind::risk:
            if (design.style("块标签警示")) return {"块标签警示", "块正文"};
            return {"块标签", "块正文"};
        case CalloutKind::none: break;
    }
    return {"正文", "正文"};
}

// Uses the same classifier as block_label_styles, so a label's text styles and its block spec
// agree on the kind of callout.
std::optional<CalloutBlockSpec> callout_spec_for_label(const DesignSpec& design, std::string_view label) {
    switch (callout_kind(label)) {
        case CalloutKind::summary: return design.blocks.summary;
        case CalloutKind::finding: return design.blocks.finding;
        case CalloutKind::issue: return design.blocks.issue;
        case CalloutKind::risk: return design.blocks.risk;
        case CalloutKind::none: break;
    }
    return std::nullopt;
}

std::optional<std::vector<ColumnDef>> find_table_columns(const DesignSpec& design,
                                                         const std::vector<std::string>& header) {
    for (const auto& [key, def] : design.tables) {
        // Equal counts keep the index below in range. Names must then match exactly and in order,
        // and the first definition that fits is returned.
        if (def.columns.size() != header.size()) continue;
        bool same = true;
        for (size_t k = 0; k < header.size() && same; ++k) same = def.columns[k].name == header[k];
        if (same) return def.columns;
    }
    return std::nullopt;
}

// A listed header centres a column at any position. Otherwise only the first column can be
// centred, and one cell there of more than 4 characters turns it left; with no rows it stays
// centred.
std::string table_column_alignment(std::string_view header, size_t column,
                                   const std::vector<std::vector<std::string>>& rows) {
    if (header.empty()) return "center";
    for (std::string_view name : kCentredColumns)
        if (contains(header, name)) return "center";
    if (column != 0) return "left";
    for (const auto& row : rows)
        if (!row.empty() && chars(row.front()) > 4) return "left";
    return "center";
}

bool is_info_label(std::string_view text) {
    const std::string_view t = without_trailing_colons(text);
    return std::find(kInfoLabels.begin(), kInfoLabels.end(), t) != kInfoLabels.end();
}

// The header row may itself be data, as in "致" beside a name. Either both header cells are info
// labels, or the first header cell and the first cell of each row are.
bool is_label_value_table(const std::vector<IrInlines>& header, const std::vector<std::vector<IrInlines>>& rows) {
    if (header.size() != 2) return false;
    // Also guarantees that the first cell read from each row below exists.
    for (const auto& row : rows)
        if (row.size() != 2) return false;
    if (is_info_label(inline_plain_text(header[0])) && is_info_label(inline_plain_text(header[1]))) return true;
    if (!is_info_label(inline_plain_text(header[0]))) return false;
    for (const auto& row : rows)
        if (!is_info_label(inline_plain_text(row[0]))) return false;
    return true;
}

// Needs one space, ASCII or ideographic, and then an ASCII digit. "表 1 股东" is a caption; "表1" and
// "表格" are not.
bool is_table_caption(std::string_view text) {
    std::string_view t = core::trim(text);
    if (!t.starts_with("表")) return false;
    t.remove_prefix(std::string_view("表").size());
    if (t.starts_with(' ')) t.remove_prefix(1);
    else if (t.starts_with("\u3000")) t.remove_prefix(std::string_view("\u3000").size());
    else return false;
    return !t.empty() && t[0] >= '0' && t[0] <= '9';
}

bool is_source_line(std::string_view text) {
    const std::string_view t = core::trim(text);
    return t.starts_with("资料来源") || t.starts_with("来源:") || t.starts_with("来源：");
}

// Only the opening mark and the length are tested, so text may follow the closing mark.
bool is_book_title_line(std::string_view text) {
    const std::string_view t = core::trim(text);
    return t.starts_with("《") && chars(t) <= 40;
}

// Line breaks and blank text between bold runs do not count against the paragraph, but a paragraph
// with no inlines is not bold.
bool is_bold_only_paragraph(const IrBlock& block) {
    const auto* p = std::get_if<IrParagraph>(&block.value);
    if (!p || p->inlines.empty()) return false;
    for (const IrInline& i : p->inlines) {
        if (std::holds_alternative<IrStrong>(i.value) || std::holds_alternative<IrLineBreak>(i.value)) continue;
        const auto* t = std::get_if<IrText>(&i.value);
        if (t && core::is_blank(t->text)) continue;
        return false;
    }
    return true;
}

bool is_sample_text(std::string_view text) {
    return contains(text, "×") || contains(text, "示例文本") || contains(text, "示例 ·");
}

// Drops the whole text when a marker is found, not just the marker, unless the caller is producing
// a sample.
std::string drop_sample_text(bool sample, std::string_view text) {
    if (!sample && is_sample_text(text)) return {};
    return std::string(text);
}

// Splits "3、 事项" into "3" and "事项". A year such as "2024 年" has too many digits and is left whole.
std::optional<std::pair<std::string, std::string>> split_leading_number(std::string_view text) {
    const std::string_view t = core::trim(text);
    size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits < 1 || digits > 2) return std::nullopt;
    std::string_view rest = t.substr(digits);
    auto separator = [](std::string_view s) -> size_t {
        if (s.starts_with(' ') || s.starts_with('.')) return 1;
        if (s.starts_with("\u3000")) return std::string_view("\u3000").size();
        if (s.starts_with("、")) return std::string_view("、").size();
        return 0;
    };
    // At least one separator is required, so "3人" is not split. After that, all separators in a
    // row are removed.
    if (separator(rest) == 0) return std::nullopt;
    while (size_t n = separator(rest)) rest.remove_prefix(n);
    if (rest.empty()) return std::nullopt;
    return std::pair{std::string(t.substr(0, digits)), std::string(rest)};
}

// With n = 2, "甲乙丙丁戊" gives three lines of 2, 2 and 1 characters. Empty text gives no lines, and n
// = 0 is raised to 1 because the loop divides by it.
std::vector<std::string> split_chars_into_lines(std::string_view text, size_t n) {
    if (n == 0) n = 1;
    std::vector<std::string> lines;
    size_t count = 0;
    for (core::Utf8Step step : core::Utf8Scalars(text)) {
        // The first character opens a line, since the count starts at 0, so the call to back()
        // below has an element to use.
        if (count++ % n == 0) lines.emplace_back();
        core::append_utf8(lines.back(), step.scalar);
    }
    return lines;
}

bool line_uses_multiple(const LineSpec& line) { return line.rule != "exact" && line.multiple > 0; }

}  // namespace qm::export_design

namespace qm::export_design {

namespace {

using core::trim_unicode_whitespace;

bool is_numeral_or_digit(char32_t c) { return (c >= '0' && c <= '9') || is_chinese_numeral_char(c); }

// The leading run of `s` whose characters pass `keep`: (bytes, characters).
template <class Keep>
std::pair<size_t, size_t> leading_run(std::string_view s, Keep keep) {
    size_t bytes = 0, count = 0;
    for (core::Utf8Step step : core::Utf8Scalars(s)) {
        if (!keep(step.scalar)) break;
        bytes += step.length;
        ++count;
    }
    return {bytes, count};
}

// Removes at most one separator. An empty optional means none was there, which differs from a
// match that leaves nothing.
std::optional<std::string_view> strip_one_prefix(std::string_view s, std::initializer_list<std::string_view> seps) {
    for (std::string_view sep : seps)
        if (s.starts_with(sep)) return s.substr(sep.size());
    return std::nullopt;
}

}  // namespace

bool is_chinese_numeral_char(char32_t c) {
    return std::u32string_view(U"〇一二三四五六七八九十百零").find(c) != std::u32string_view::npos;
}

// Accepts a narrower set than is_chinese_numeral_char: 〇, 零 and 百 end the run.
std::string leading_numeral_run(std::string_view text) {
    const auto [bytes, count] = leading_run(text, [](char32_t c) {
        return (c >= '0' && c <= '9') || std::u32string_view(U"一二三四五六七八九十").find(c) != std::u32string_view::npos;
    });
    return std::string(text.substr(0, bytes));
}

// An explicit type wins; otherwise the layout family stands in through one representative type.
// With neither, paragraph_role assigns no roles at all.
std::optional<LegalDocumentType> effective_document_kind(const DesignSpec& design) {
    if (design.document_type) return design.document_type;
    if (design.document_layout && design.document_layout->family) {
        switch (*design.document_layout->family) {
            case LayoutFamily::court: return LegalDocumentType::application;
            case LayoutFamily::analysis: return LegalDocumentType::due_diligence;
            case LayoutFamily::business: return LegalDocumentType::contract;
        }
    }
    return std::nullopt;
}

// Removes a list number and trailing colons before comparing the whole line. "（三）此致：" loses its
// colon and then its bracketed number, leaving "此致", a salutation.
ClosingKind closing_line_kind(std::string_view text) {
    std::string_view s = without_trailing_colons(text);
    const bool wide = s.starts_with("（");
    if (wide || s.starts_with('(')) {
        const std::string_view open = wide ? "（" : "(";
        const std::string_view close = wide ? "）" : ")";
        const size_t end = s.find(close, open.size());
        if (end != std::string_view::npos) {
            const std::string_view inner = s.substr(open.size(), end - open.size());
            const auto [bytes, count] = leading_run(inner, is_numeral_or_digit);
            // The brackets must hold nothing but one to three numerals, so a bracketed word stays
            // and the line falls through to other.
            if (count >= 1 && count <= 3 && bytes == inner.size()) {
                s = core::trim_start_unicode_whitespace(s.substr(end + close.size()));
                if (auto rest = strip_one_prefix(s, {"、", ".", "．"})) s = *rest;
                s = core::trim_start_unicode_whitespace(s);
            }
        }
    } else {
        const auto [bytes, count] = leading_run(s, is_numeral_or_digit);
        if (count >= 1 && count <= 3) {
            // Without brackets the number counts only if a separator follows: "3、附" is an annex
            // line, "三附" is not.
            if (auto rest = strip_one_prefix(s.substr(bytes), {"、", ".", "．"}))
                s = core::trim_start_unicode_whitespace(*rest);
        }
    }
    s = without_trailing_colons(s);
    if (s == "此致") return ClosingKind::salutation;
    if (s == "附" || s == "附项") return ClosingKind::annex;
    return ClosingKind::other;
}

// A design that lacks the 此致 style has no closing headings, and such headings are then handled
// like other ones.
bool is_closing_heading(const DesignSpec& design, std::string_view heading) {
    return design.style("此致") && closing_line_kind(heading) != ClosingKind::other;
}

bool is_annex_heading(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    return t == "附件" || t == "附件清单" || t.starts_with("附件：") || t.starts_with("附件:") || t.starts_with("附：") ||
           t.starts_with("附:");
}

// Finds the heading of a single annex, whereas is_annex_heading also accepts the list of annexes.
bool is_annex_title(const IrBlock& block) {
    const auto* h = std::get_if<IrHeading>(&block.value);
    if (!h) return false;
    const std::string_view t = trim_unicode_whitespace(h->text);
    if (t == "附件清单" || t.starts_with("附：") || t.starts_with("附:")) return false;
    if (t == "附件") return true;
    if (!t.starts_with("附件")) return false;
    const std::string_view rest = t.substr(std::string_view("附件").size());
    const std::string run = leading_numeral_run(rest);
    if (run.empty()) return false;
    // What follows the number decides: "附件一：合同" is a title, but "附件一览" leaves "览" after the
    // numeral and is rejected.
    const std::string_view after = rest.substr(run.size());
    return after.empty() || after.starts_with("：") || after.starts_with(':') || after.starts_with("、") ||
           after.starts_with(' ') || after.starts_with("\u3000");
}

// Compares prefixes and endings of the text as given, so the caller passes it trimmed. With no
// document kind, the tests for lawyer letters do not apply.
bool is_signature_block_line(std::string_view text, std::optional<LegalDocumentType> kind) {
    if (core::count_scalars(text) > 64) return false;
    if (is_signature_line(text) || is_party_label_line(text)) return true;
    if (kind == LegalDocumentType::lawyer_letter)
        return text.ends_with("律师事务所") || text.starts_with("经办律师：") || text.starts_with("律师：");
    return false;
}

// The order of tests decides ties: a party label inside a signing block becomes 落款, not 当事人. Each
// line of the block is classified by its own call, looking ahead to the date.
std::optional<std::string> paragraph_role(const DesignSpec& design, const IrBlocks& blocks, size_t index) {
    const auto kind = effective_document_kind(design);
    if (!kind || index >= blocks.size() || !std::holds_alternative<IrParagraph>(blocks[index].value))
        return std::nullopt;
    const std::string t = paragraph_text(blocks[index]);
    // The first two blocks are never taken as a signing block, and this also makes the read of the
    // previous block below valid.
    if (index >= 2) {
        std::optional<size_t> date_line;
        bool ok = true;
        // Looks at no more than five blocks, the current one included. Running out without a date
        // leaves ok true, so the test after the loop needs both values.
        for (size_t j = index; j < blocks.size() && j < index + 5; ++j) {
            if (!std::holds_alternative<IrParagraph>(blocks[j].value)) { ok = false; break; }
            const std::string s = paragraph_text(blocks[j]);
            if (is_signature_date_line(s)) { date_line = j; break; }
            if (!is_signature_block_line(s, kind)) { ok = false; break; }
        }
        if (ok && date_line) {
            const size_t next = *date_line + 1;
            // The date must end the document or be followed by an annex, a list or a table, which
            // keeps a date in the middle of body text from being taken as a closing.
            bool after_ok = next >= blocks.size();
            if (!after_ok) {
                const IrBlock& b = blocks[next];
                if (const auto* h = std::get_if<IrHeading>(&b.value)) {
                    after_ok = is_annex_heading(h->text) || closing_line_kind(h->text) == ClosingKind::annex ||
                               (design.document_layout && is_annex_title(b));
                } else if (std::holds_alternative<IrParagraph>(b.value)) {
                    after_ok = is_annex_heading(paragraph_text(b));
                } else {
                    after_ok = std::holds_alternative<IrList>(b.value) || std::holds_alternative<IrTable>(b.value);
                }
            }
            // A date line needs a signer line directly before it. With a signer at 7 and the date
            // at 8 as the last block, block 7 finds the date ahead, and block 8 passes through
            // this check.
            if (after_ok && *date_line == index) {
                const IrBlock& before = blocks[index - 1];
                const std::string prev = paragraph_text(before);
                after_ok = std::holds_alternative<IrParagraph>(before.value) && is_signature_block_line(prev, kind) &&
                           !is_signature_date_line(prev);
            }
            if (after_ok) return "落款";
        }
    }
    if (is_party_label_line(t)) return "当事人";
    // Only these two kinds promote bare section names to headings, and the whole line must match,
    // apart from trailing colons.
    if (*kind == LegalDocumentType::application || *kind == LegalDocumentType::complaint) {
        const std::string_view bare = without_trailing_colons(t);
        for (std::string_view h : {"请求事项", "申请事项", "诉讼请求", "答辩请求", "事实与理由", "事实和理由"})
            if (bare == h) return "标题 1";
    }
    return "正文";
}

// Returns the demote flag and the level. "（一）" sets demote and keeps the level, "一、" forces level
// 2, and "(1)" changes nothing because only Chinese numerals count here.
HeadingNumbering heading_numbering_level(const DesignSpec& design, uint8_t level, std::string_view text) {
    if (!design.heading_by_numbering || text.empty()) return {false, level};
    const std::string_view s = core::trim_start_unicode_whitespace(text);
    const bool wide = s.starts_with("（");
    if (wide || s.starts_with('(')) {
        const std::string_view rest = s.substr(wide ? std::string_view("（").size() : 1);
        const auto [bytes, count] = leading_run(rest, is_chinese_numeral_char);
        const std::string_view after = rest.substr(bytes);
        if (count >= 1 && count <= 3 && (after.starts_with(')') || after.starts_with("）"))) return {true, level};
        return {false, level};
    }
    const auto [bytes, count] = leading_run(s, is_chinese_numeral_char);
    if (count >= 1 && count <= 3 && s.substr(bytes).starts_with("、")) return {false, 2};
    return {false, level};
}

std::optional<TocEntry> toc_entry_for_block(const DesignSpec& design, const IrBlocks& blocks, size_t index) {
    if (index >= blocks.size()) return std::nullopt;
    std::string style, text;
    if (const auto* h = std::get_if<IrHeading>(&blocks[index].value)) {
        if (is_closing_heading(design, h->text)) return std::nullopt;
        const HeadingNumbering n = heading_numbering_level(design, h->level, h->text);
        // Demotion replaces the heading style with body text, so the entry's level, if it has one,
        // comes from the style found below and not from the heading.
        style = n.demote ? "正文" : n.level == 1 ? "标题 1" : n.level == 2 ? "标题 2" : "标题 3";
        text = h->text;
    } else if (const auto* p = std::get_if<IrParagraph>(&blocks[index].value)) {
        auto role = paragraph_role(design, blocks, index);
        if (!role) return std::nullopt;
        style = *role;
        text = inline_plain_text(p->inlines);
    } else {
        return std::nullopt;
    }
    const StyleSpec* s = design.style(style);
    // Outline levels count from 0 and contents levels from 1, so 0 becomes 1 and 2 becomes 3;
    // deeper levels get no entry.
    if (!s || !s->outline_level || *s->outline_level > 2 || core::is_blank(text)) return std::nullopt;
    return TocEntry{std::move(text), index, static_cast<uint8_t>(*s->outline_level + 1)};
}

// A quote with a label depends only on the callout spec for that label. The general quote spec
// applies just to quotes without one.
bool is_table_like_block(const DesignSpec& design, const IrBlock& block) {
    if (std::holds_alternative<IrTable>(block.value)) return true;
    if (const auto* q = std::get_if<IrQuote>(&block.value))
        return q->label ? callout_spec_for_label(design, *q->label).has_value() : design.blocks.quote.has_value();
    return false;
}

bool is_signature_table(const DesignSpec& design, const std::vector<IrInlines>& header, size_t row_count) {
    const bool contract_like = design.document_type == LegalDocumentType::contract ||
                               design.document_type == LegalDocumentType::agreement ||
                               (design.document_layout && design.document_layout->family == LayoutFamily::business);
    if (!contract_like || header.size() < 2 || header.size() > 3 || row_count > 6) return false;
    // Each header cell must both start with a party and contain a signing word, as "甲方（盖章）" does;
    // one other cell rejects the table.
    for (const IrInlines& cell : header) {
        const std::string text(trim_unicode_whitespace(inline_plain_text(cell)));
        const bool party = text.starts_with("甲方") || text.starts_with("乙方") || text.starts_with("丙方");
        const bool signs = text.find("签章") != std::string::npos || text.find("签字") != std::string::npos ||
                           text.find("盖章") != std::string::npos || text.find("签署") != std::string::npos;
        if (!party || !signs) return false;
    }
    return true;
}

bool title_is_letter_like(std::string_view title, std::string_view kind_name) {
    const std::string_view t = trim_unicode_whitespace(title);
    const std::string_view k = trim_unicode_whitespace(kind_name);
    // The emptiness test matters because searching for an empty string succeeds at once, which
    // would make each title match.
    if (!k.empty() && t.find(k) != std::string_view::npos) return true;
    for (std::string_view end : {"意见书", "律师函", "报告", "函", "备忘录"})
        if (t.ends_with(end)) return true;
    return false;
}

}  // namespace qm::export_design
