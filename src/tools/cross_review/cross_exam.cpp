// The checks of a saved cross-examination opinion: its fixed structure (one
// section per charged incident with four fixed parts, a closing appendix),
// its citations block, and whether it cites a law or a case at all. Each
// failure is one sentence that names what must be mended.
#include <algorithm>
#include <set>

#include "agent/output_gates/citations_block.h"
#include "tools/cross_review/cross_exam.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::cross_review {

namespace {

// Compared as a whole, book-title marks included; the heading inside the document, `kH1`, goes
// without them.
constexpr std::string_view kTitle = "《辩方审查报告（整合质证意见）》";
constexpr std::string_view kH1 = "# 辩方审查报告（整合质证意见）";
constexpr std::string_view kAppendix = "## 全案附录";
// Both the wording and the order are the rule. `check_section` also reaches parts by position, 1
// for the evidence and 3 for the closing argument, so moving an entry means changing those
// indexes.
constexpr std::string_view kSectionParts[] = {"### 一、控方指控概述", "### 二、相关证据逐份摘录", "### 三、三性质证意见",
                                              "### 四、围绕构成要件的辩方分析论证"};
constexpr std::string_view kAppendixParts[] = {"### 跨事实证据链", "### 非法证据排除建议", "### 通用书证"};
// The labels of a source line in their required order, for example
// "来源：材料名：笔录；卷宗/文件：卷一；页码：3；日期：2024年1月". The full-width "；" between them is what the line is split
// on, so a value cannot contain one.
constexpr std::string_view kSourcePieces[] = {"来源：材料名：", "卷宗/文件：", "页码：", "日期："};

// `offset` counts bytes from the start of the text that was split, and `text` borrows from that
// text, which has to outlive the line.
struct Line {
    size_t offset;
    std::string_view text;
};

// Splits at "\n" and drops one "\r" before it, while offsets still count both: "a\r\nb" gives "a"
// at 0 and "b" at 3. A final line break adds no empty line, and an empty text gives no lines.
std::vector<Line> lines_of(std::string_view text) {
    std::vector<Line> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back({start, line});
        if (last) break;
        start = end + 1;
    }
    return out;
}

// Sets `len` in bytes, 1 for an ASCII digit and 3 for a Chinese numeral, and leaves it alone when
// the answer is false. `pos` may equal the size of the text but not exceed it, or `substr` throws.
bool is_numeral_at(std::string_view text, size_t pos, size_t* len) {
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        *len = 1;
        return true;
    }
    for (std::string_view n : {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "百", "千", "零"}) {
        if (text.substr(pos).starts_with(n)) {
            *len = n.size();
            return true;
        }
    }
    return false;
}

// The end of a run of numerals starting at `pos`, or npos when there is none.
size_t numerals_end(std::string_view text, size_t pos) {
    size_t len = 0;
    // In "第十二条" a start at byte 3 moves over two numerals of three bytes each and ends at 9, where
    // "条" begins.
    size_t at = pos;
    while (is_numeral_at(text, at, &len)) at += len;
    return at == pos ? std::string_view::npos : at;
}

std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
    return std::string(a) + std::string(b) + std::string(c);
}

// Lets evidence headings be indented, unlike the second and third level headings, which are
// matched from the first byte of the line.
bool starts_after_ws(std::string_view line, std::string_view prefix) {
    return core::trim_start_unicode_whitespace(line).starts_with(prefix);
}

// `section` runs from its own "## " heading up to the next one. The first failure ends the check,
// and later steps rely on earlier ones having passed.
std::optional<std::string> check_section(std::string_view section) {
    const auto lines = lines_of(section);
    // The section's heading opens each message, so the writer can tell which incident has to be
    // mended.
    const std::string s(lines.empty() ? std::string_view{} : lines.front().text);
    std::vector<size_t> at;
    // Each fixed heading has to occur exactly once as a whole line; the offsets are stored in the
    // order of the table, not of the text.
    for (auto h : kSectionParts) {
        const auto offsets = exact_line_offsets(section, h);
        if (offsets.size() != 1) return s + " 缺少或重复固定段落：" + std::string(h) + "。";
        at.push_back(offsets.front());
    }
    std::vector<std::string_view> level3;
    for (const auto& l : lines)
        if (is_level3_heading(l.text)) level3.push_back(l.text);
    // Rejects extra third-level headings and a wrong order in one comparison. After it the offsets
    // in `at` are known to ascend, which the slicing below depends on.
    if (!std::equal(level3.begin(), level3.end(), std::begin(kSectionParts), std::end(kSectionParts))) {
        return s + " 的三级标题必须精确且仅为冻结四段。";
    }
    for (size_t i = 0; i < 4; ++i) {
        const size_t from = at[i] + kSectionParts[i].size();
        const size_t to = i + 1 < 4 ? at[i + 1] : section.size();
        // `from > to` is tested first because the lengths are unsigned and the subtraction would
        // wrap.
        if (from > to || !has_substantive_line(section.substr(from, to - from))) {
            return s + " 的" + std::string(kSectionParts[i]) + "缺少实质正文。";
        }
    }
    // Covers the second part only, so an evidence heading placed in another part is not counted.
    const auto evidence = lines_of(section.substr(at[1], at[2] - at[1]));
    bool any = false;
    for (size_t i = 0; i < evidence.size(); ++i) {
        if (!starts_after_ws(evidence[i].text, "#### 证据")) continue;
        any = true;
        const std::string e(evidence[i].text);
        // The source has to be on the very next line; a blank line in between gives a single empty
        // piece and fails.
        bool source_ok = i + 1 < evidence.size();
        if (source_ok) {
            const std::string_view source = core::trim_unicode_whitespace(evidence[i + 1].text);
            std::vector<std::string_view> pieces;
            for (size_t start = 0;;) {
                const size_t cut = source.find("；", start);
                pieces.push_back(source.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
                if (cut == std::string_view::npos) break;
                start = cut + std::string_view("；").size();
            }
            // Exactly four pieces: a "；" at the end of the line would add an empty fifth and fail.
            source_ok = pieces.size() == 4;
            for (size_t k = 0; source_ok && k < 4; ++k) {
                // Pieces are not trimmed one by one, so a blank between "；" and the next label
                // fails, as does a label with nothing but blanks after it.
                source_ok = pieces[k].starts_with(kSourcePieces[k]) &&
                            !core::is_blank(pieces[k].substr(kSourcePieces[k].size()));
            }
        }
        if (!source_ok) return s + " 的" + e + "缺少完整来源行。";
        bool excerpt = false;
        // The excerpt starts after the source line and ends at the next line that begins with "#",
        // whatever its level, so one item cannot borrow the text of the next.
        for (size_t j = i + 2; j < evidence.size() && !starts_after_ws(evidence[j].text, "#"); ++j) {
            if (!core::is_blank(evidence[j].text)) excerpt = true;
        }
        if (!excerpt) return s + " 的" + e + "缺少实质摘录正文。";
    }
    if (!any) return s + " 的相关证据逐份摘录至少要有一项“#### 证据”。";
    if (section.substr(at[3]).find("分级结论") == std::string_view::npos) return s + " 第四段缺少分级结论。";
    return std::nullopt;
}

// Counts without overlaps. `piece` must not be empty, because the search would then stay at the
// same place for ever.
size_t count_of(std::string_view text, std::string_view piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Judges a title by its ending, after dropping one bracketed note: "刑法（2020年修正）" is judged as
// "刑法". The title is taken by value because the cut rewrites it.
bool names_law_title(std::string title) {
    auto cut_at_last = [&](std::string_view open, std::string_view close) {
        if (!std::string_view(title).ends_with(close)) return false;
        const size_t at = title.rfind(open);
        if (at == std::string::npos) return false;
        title = std::string(core::trim_end_unicode_whitespace(std::string_view(title).substr(0, at)));
        return true;
    };
    // Half-width brackets are tried only when no full-width pair was cut, so at most one note
    // goes.
    if (!cut_at_last("（", "）")) cut_at_last("(", ")");
    const std::string_view t = title;
    if (t.ends_with("条例")) return true;
    // "方法" and "办法" also end in "法" but do not show a statute by themselves; "办法" gets its chance
    // below.
    if (t.ends_with("法") && !t.ends_with("方法") && !t.ends_with("办法")) return true;
    // These endings are common in private papers too, so an issuing body or a typical phrase must
    // be in the title: "最高人民法院关于适用刑法的解释" counts, "公司考勤规定" does not.
    if (t.ends_with("解释") || t.ends_with("规定") || t.ends_with("规则") || t.ends_with("办法")) {
        for (std::string_view issuer : {"最高人民法院", "最高人民检察院", "人民法院", "人民检察院", "国务院", "全国人大",
                                        "公安机关", "司法行政机关", "关于适用", "关于办理", "中华人民共和国"}) {
            if (t.find(issuer) != std::string_view::npos) return true;
        }
    }
    return false;
}

// The clause just before `end`: the last one, or the one before it when the last is empty.
std::string_view clause_before(std::string_view text) {
    std::vector<std::string_view> clauses;
    size_t start = 0;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A byte that cannot be decoded is stepped over as one, so malformed text cannot stall the
        // loop.
        const size_t len = step.length == 0 ? 1 : step.length;
        static const std::u32string_view kCuts = U"\n\r!,.;?！，；？、。";
        if (kCuts.find(step.scalar) != std::u32string_view::npos) {
            clauses.push_back(text.substr(start, pos - start));
            start = pos + len;
        }
        pos += len;
    }
    clauses.push_back(text.substr(start));
    // One closing mark is forgiven: "依照刑法，" gives "依照刑法". After two marks in a row the clause
    // before the last is empty as well, and that is what is returned.
    if (clauses.back().empty() && clauses.size() > 1) return clauses[clauses.size() - 2];
    return clauses.back();
}

}  // namespace

// At least one numeral is needed between "第" and "起": "## 第二起" and "## 第12起盗窃" pass, "## 第起" does
// not. What follows "起" is free.
bool is_case_section_heading(std::string_view line) {
    if (!line.starts_with("## 第")) return false;
    const size_t end = numerals_end(line, std::string_view("## 第").size());
    return end != std::string_view::npos && line.substr(end).starts_with("起");
}

// Compares whole lines without trimming, so a trailing blank makes a heading miss. Callers read
// the number of offsets as missing, unique or repeated.
std::vector<size_t> exact_line_offsets(std::string_view text, std::string_view line) {
    std::vector<size_t> out;
    for (const auto& l : lines_of(text))
        if (l.text == line) out.push_back(l.offset);
    return out;
}

// Blank lines and lines starting with "#" are not content, so a part made up only of sub-headings
// counts as empty.
bool has_substantive_line(std::string_view text) {
    for (const auto& l : lines_of(text)) {
        const std::string_view t = core::trim_unicode_whitespace(l.text);
        if (!t.empty() && !t.starts_with("#")) return true;
    }
    return false;
}

// The blank after the third "#" keeps "#### 证据" out, and an indented heading does not count.
bool is_level3_heading(std::string_view line) { return line.size() > 3 && line.starts_with("### "); }

// Takes the text after the appendix heading and applies the scheme of `check_section`: each title
// once, no others, in the fixed order, with content under each.
std::optional<std::string> check_cross_exam_appendix(std::string_view text) {
    std::vector<size_t> at;
    for (auto a : kAppendixParts) {
        const auto offsets = exact_line_offsets(text, a);
        if (offsets.size() != 1) return "出质证意见全案附录缺少或重复精确标题：" + std::string(a) + "。";
        at.push_back(offsets.front());
    }
    std::vector<std::string_view> level3;
    for (const auto& l : lines_of(text))
        if (is_level3_heading(l.text)) level3.push_back(l.text);
    if (!std::equal(level3.begin(), level3.end(), std::begin(kAppendixParts), std::end(kAppendixParts))) {
        return std::string("出质证意见全案附录的三级标题必须精确且仅为固定三节。");
    }
    for (size_t i = 0; i < 3; ++i) {
        const size_t from = at[i] + kAppendixParts[i].size();
        const size_t to = i + 1 < 3 ? at[i + 1] : text.size();
        if (from > to || !has_substantive_line(text.substr(from, to - from))) {
            return "出质证意见全案附录的" + std::string(kAppendixParts[i]) + "缺少实质正文。";
        }
    }
    return std::nullopt;
}

// Checks from the outside in: title, second-level headings, the text before the first of them, the
// appendix, then each incident. Only the first failure is returned, so an appendix fault hides
// faults in the incidents.
std::optional<std::string> check_cross_exam_report(std::string_view title, std::string_view markdown) {
    if (title != kTitle) return join("出质证意见 artifact 标题必须精确为", kTitle, "。");
    std::vector<Line> headings;
    for (const auto& l : lines_of(markdown))
        if (l.text.starts_with("## ")) headings.push_back(l);
    if (headings.empty()) return std::string("出质证意见必须按“## 第X起...”分别组织，并以“## 全案附录”收束。");
    if (headings.back().text != kAppendix) {
        return std::string("出质证意见的最后一个二级标题必须精确为“## 全案附录”，其后不得再有二级标题。");
    }
    // The last heading is already known to be the appendix, so a second appendix further up fails
    // here as an invalid incident heading.
    for (size_t i = 0; i + 1 < headings.size(); ++i) {
        if (!is_case_section_heading(headings[i].text)) {
            return join("出质证意见二级标题只能是“## 第X起...”或最后的“## 全案附录”：", headings[i].text);
        }
    }
    if (headings.size() == 1) return std::string("出质证意见必须按“## 第X起...”分别组织。");
    // Before the first incident there may be nothing, or the fixed first-level heading once; the
    // same heading twice makes `non_blank` 2 and is refused.
    int non_blank = 0;
    bool only_h1 = true;
    for (const auto& l : lines_of(markdown.substr(0, headings.front().offset))) {
        const std::string_view t = core::trim_unicode_whitespace(l.text);
        if (t.empty()) continue;
        ++non_blank;
        only_h1 = only_h1 && t == kH1;
    }
    if (non_blank > 1 || (non_blank == 1 && !only_h1)) {
        return std::string("出质证意见首个“## 第X起...”前只允许空白或精确 H1“# 辩方审查报告（整合质证意见）”。");
    }
    const Line& appendix = headings.back();
    if (auto failure = check_cross_exam_appendix(markdown.substr(appendix.offset + kAppendix.size()))) return failure;
    for (size_t i = 0; i + 1 < headings.size(); ++i) {
        // For the last incident the next heading is the appendix, so `i + 1` stays within the
        // list.
        const size_t end = headings[i + 1].offset;
        if (auto failure = check_section(markdown.substr(headings[i].offset, end - headings[i].offset))) return failure;
    }
    return std::nullopt;
}

// A document without either tag goes straight to the shared citation check. Once a tag appears,
// the block must meet the stricter rules below before its citations are accepted.
std::expected<output_gates::CheckedCitations, std::string> check_cross_exam_citations(std::string_view markdown) {
    const size_t opens = count_of(markdown, "<CITATIONS>");
    const size_t closes = count_of(markdown, "</CITATIONS>");
    if (opens == 0 && closes == 0) return output_gates::check_reply_doc_citations(markdown, {});
    if (opens != 1 || closes != 1) return std::unexpected(std::string("出质证意见的 <CITATIONS> 必须唯一且完整闭合。"));
    const size_t open = markdown.find("<CITATIONS>") + std::string_view("<CITATIONS>").size();
    const size_t close = markdown.find("</CITATIONS>");
    // Catches a closing tag that comes first, and also a block with nothing at all between its
    // tags.
    if (close <= open) return std::unexpected(std::string("出质证意见的 </CITATIONS> 必须位于唯一 <CITATIONS> 之后。"));
    // Parsed here as well, so that the raw number of entries can be compared with the number the
    // shared check kept: three entries and two citations mean one was dropped, and the whole block
    // is refused.
    auto parsed = core::parse_json(core::trim_unicode_whitespace(markdown.substr(open, close - open)));
    if (!parsed || !parsed->is_array()) return std::unexpected(std::string("出质证意见的 <CITATIONS> 必须是合法 JSON 数组。"));
    if (parsed->empty()) return std::unexpected(std::string("出质证意见的 <CITATIONS> JSON 数组不得为空。"));
    output_gates::CheckedCitations checked = output_gates::check_reply_doc_citations(markdown, {});
    if (checked.citations.size() != parsed->size()) {
        return std::unexpected(std::string("出质证意见的 <CITATIONS> 每个数组项都必须可正常解析；不得混入无效引用。"));
    }
    std::set<uint32_t> refs;
    for (const auto& c : checked.citations) {
        if (c.type != "law" && c.type != "doc" && c.type != "web" && c.type != "case" && c.type != "kb_local") {
            return std::unexpected("出质证意见的 <CITATIONS> 含不支持的 citation type：" + c.type + "。");
        }
        if (core::is_blank(c.source)) return std::unexpected(std::string("出质证意见的每条 citation 都必须有非空 source。"));
        // `insert` reports false for a number already seen, so refs 1, 2, 2 fail at the third
        // entry. Gaps and order are not checked.
        if (c.ref == 0 || !refs.insert(c.ref).second) {
            return std::unexpected(std::string("出质证意见的每条 citation ref 必须大于 0 且在数组内唯一。"));
        }
    }
    return checked;
}

// Looks for three signs in turn: a law title in 《》, an article number after the name of a law, and
// the fixed wording of a guiding or reference case.
bool text_cites_law_or_case(std::string_view text) {
    for (size_t open = text.find("《"); open != std::string_view::npos;) {
        const size_t from = open + std::string_view("《").size();
        const size_t close = text.find("》", from);
        // An unclosed mark ends only the search for titles; the article and case checks below
        // still run.
        if (close == std::string_view::npos) break;
        if (names_law_title(std::string(core::trim_unicode_whitespace(text.substr(from, close - from))))) return true;
        open = text.find("《", close + std::string_view("》").size());
    }
    // Moving on by one byte is enough, because in UTF-8 a match cannot begin in the middle of a
    // character.
    for (size_t at = text.find("第"); at != std::string_view::npos; at = text.find("第", at + 1)) {
        const size_t end = numerals_end(text, at + std::string_view("第").size());
        if (end == std::string_view::npos || !text.substr(end).starts_with("条")) continue;
        // "依照刑法第二百三十四条" leaves the clause "依照刑法", which ends with a listed name and counts;
        // "合同第五条" leaves "合同" and does not.
        const std::string_view clause = clause_before(text.substr(0, at));
        for (std::string_view law : {"刑事诉讼法", "刑诉法", "刑法", "本法", "该法", "条例", "规定", "解释", "规则", "办法"}) {
            if (clause.ends_with(law)) return true;
        }
    }
    return text.find("指导性案例第") != std::string_view::npos || text.find("参考案例第") != std::string_view::npos;
}

}  // namespace qm::cross_review
