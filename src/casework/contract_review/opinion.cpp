/*
 * Turns a contract review result into a Chinese opinion in Markdown and exports it to a file the
 * user has granted. resolve_opinion_design picks one of two renderers: the plain one opens with a
 * block of review details, the designed one with a short box of conclusions and a risk table. Both
 * build their text from the same section functions, which append to one string and must run in
 * order, since headings and cross-references rely on it. Risks are sorted once per rendering, and
 * that order supplies the risk numbers used throughout. The export renders everything in memory
 * first, and spends the write grant only after the file is written.
 */
#include "casework/contract_review/opinion.h"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>

#include "casework/contract_review/host_checks.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export/export.h"
#include "documents/export_pdf/markdown_pdf.h"

namespace qm::contract_review {
namespace {

// A run of white space is only remembered, then written as one space before the next visible
// character. Leading and trailing space therefore vanish: "  a  b " gives "a b". It walks whole
// scalars, so full-width spaces count as well and no character is split.
std::string collapsed(std::string_view text) {
    std::string out;
    bool space = false;
    for (auto s : core::Utf8Scalars(text)) {
        if (core::is_unicode_whitespace(s.scalar)) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        core::append_utf8(out, s.scalar);
    }
    return out;
}

// Keeps a value inside one Markdown table cell: a "|" would open another column and a line break
// would end the row.
std::string table_cell(std::string_view text) {
    std::string out = core::replace_every(core::trim_copy(text), "|", "｜");
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// The range check guards the array; a number outside 0 to 7 yields 七.
const char* numeral(int n) {
    static const char* names[] = {"零", "一", "二", "三", "四", "五", "六", "七"};
    return n >= 0 && n < 8 ? names[n] : "七";
}

struct Counts {
    size_t p0 = 0, p1 = 0, p2 = 0;
};
Counts level_counts(const ContractReviewResult& result) {
    Counts c;
    for (const auto& r : result.risks) {
        // Every label other than P0 and P1 counts as P2, so the three counts always add up to the
        // number of risks.
        auto label = risk_level_label(r);
        (label == "P0" ? c.p0 : label == "P1" ? c.p1 : c.p2)++;
    }
    return c;
}

std::string count_sentence(const ContractReviewResult& result) {
    Counts c = level_counts(result);
    return fmt::format("本次共识别 **{}** 项风险:P0(优先处理){} 项、P1(建议修改){} 项、P2(优化项){} 项。", result.risks.size(),
                       c.p0, c.p1, c.p2);
}

// Skipped items were not computed, so they are not mismatches. The number given in section 二 can
// therefore be lower than the number of entries in the 系统核算 section.
size_t count_host_check_findings(const HostChecks& checks) {
    return std::count_if(checks.items.begin(), checks.items.end(),
                         [](const HostCheck& c) { return !c.kind.starts_with("skipped_"); });
}

// Decides whether the 法律依据回查 section appears. A risk whose check holds no items does not open it.
bool has_basis_items(const ContractReviewResult& result) {
    return std::any_of(result.risks.begin(), result.risks.end(),
                       [](const ReviewRisk& r) { return r.basis_check && !r.basis_check->items.empty(); });
}

// Decides which disclaimer closing() prints. One item with a status that is neither blank nor 未回查
// is enough; items that were merely listed do not count as checked.
bool has_checked_basis(const ContractReviewResult& result) {
    for (const auto& r : result.risks)
        if (r.basis_check)
            for (const auto& item : r.basis_check->items) {
                std::string status = core::trim_copy(item.status);
                if (!status.empty() && status != "未回查") return true;
            }
    return false;
}

void section_one(std::string& md, const ContractReviewResult& result) {
    md += "## 一、综合审查意见\n\n";
    if (!core::is_blank(result.conclusion.summary)) md += core::trim_copy(result.conclusion.summary) + "\n\n";
    if (!core::is_blank(result.conclusion.verdict))
        md += "**审查结论:" + core::trim_copy(result.conclusion.verdict) + "**\n\n";
    // Blank entries are dropped before numbering, so the list has no gaps and its heading never
    // stands over nothing.
    std::vector<std::string> preconditions;
    for (const auto& p : result.conclusion.preconditions)
        if (!core::is_blank(p)) preconditions.push_back(core::trim_copy(p));
    if (!preconditions.empty()) {
        md += "**签署前先决事项**:\n\n";
        for (size_t i = 0; i < preconditions.size(); ++i) md += fmt::format("{}. {}\n", i + 1, preconditions[i]);
        md += "\n";
    }
}

void section_two(std::string& md, const ContractReviewResult& result) {
    md += "## 二、风险概览\n\n" + count_sentence(result) + "\n\n";
    // The fixed 4 matches the real heading: a finding means that host_checks.items is not empty,
    // and sections_from_three then always gives that section the first number after 三. Placing
    // another section before it would break this reference.
    if (size_t findings = count_host_check_findings(result.host_checks); findings > 0)
        md += fmt::format("另有系统核算 {} 处对不上，见第 {} 节。\n\n", findings, numeral(4));
}

// Section 三 and the optional sections after it.
void sections_from_three(std::string& md, const ContractReviewResult& result, const std::vector<const ReviewRisk*>& risks,
                         const std::vector<std::string>& not_placed) {
    md += "## 三、详细审查意见\n\n";
    if (risks.empty()) md += "未识别到明显风险点。\n\n";
    for (size_t i = 0; i < risks.size(); ++i) {
        const ReviewRisk& r = *risks[i];
        // This number is the position in the sorted list, and the 风险序号 column further down refers
        // back to it.
        md += fmt::format("### {}. [{}] {}\n\n", i + 1, risk_level_label(r), core::trim_copy(r.title));
        // Fields the review left blank get no line at all, rather than a label without a value.
        auto line = [&](std::string_view label, const std::string& value) {
            if (!core::is_blank(value)) md += fmt::format("- **{}**:{}\n", label, core::trim_copy(value));
        };
        line("条款位置", r.clause_ref);
        line("风险后果", r.consequence);
        line("原条款", r.anchor_text);
        line("整改建议", r.suggestion);
        line("推荐措辞", r.recommended_text);
        line("法律依据", r.basis);
        md += fmt::format("- **处理方式**:{}\n\n", wants_tracked_change(r) ? "已在修订版正文直接修改并批注" : "以批注形式提示");
    }
    // The counter advances only when a section is written, so the numbers stay consecutive. With
    // no host checks, the legal basis section becomes 四 instead of 五.
    int next = 4;
    if (!result.host_checks.items.empty()) {
        md += fmt::format("## {}、系统核算\n\n", numeral(next++));
        // These texts quote the contract. clean_anchor_text puts them on one line and widens
        // "|<>#", so that a clause cannot start a table, tag or heading in the opinion.
        if (std::string summary = clean_anchor_text(result.host_checks.summary, 400); !summary.empty()) md += summary + "\n\n";
        md += "以下为软件按原文数字计算，与模型的审查意见分开列出。\n\n";
        for (size_t i = 0; i < result.host_checks.items.size(); ++i) {
            const HostCheck& c = result.host_checks.items[i];
            const std::string location = clean_anchor_text(c.location, 80);
            const std::string formula = clean_anchor_text(c.formula, 400);
            const std::string note = clean_anchor_text(c.note, 200);
            // With a formula the note follows after "；"; a skipped item has no formula, so its
            // note takes that place after "：". The result reads "1. 第1段：小写 …；请核对原文" or "2.
            // 第3段：未核…".
            if (!formula.empty()) md += fmt::format("{}. {}：{}", i + 1, location, formula) + (note.empty() ? "" : "；" + note);
            else md += fmt::format("{}. {}", i + 1, location) + (note.empty() ? "" : "：" + note);
            md += "\n";
            // No blank line comes before the quoted text, so Markdown keeps it within the same
            // numbered entry.
            if (std::string anchor = clean_anchor_text(c.anchor_text, 200); !anchor.empty()) md += "   原文：" + anchor + "\n";
        }
        md += "\n";
    }
    if (has_basis_items(result)) {
        md += fmt::format("## {}、法律依据回查\n\n", numeral(next++));
        md += "以下由软件按设置的法条来源回查，只附库里的情况与条文开头，是否与该风险点对应仍请逐条核对。\n\n";
        // Source and date are printed once for the whole section, taken from the first risk in
        // sorted order that has a basis check, even if that check lists no items.
        for (const ReviewRisk* r : risks) {
            if (!r->basis_check) continue;
            std::string source = core::trim_copy(r->basis_check->source_label),
                        day = core::trim_copy(r->basis_check->checked_on);
            md += fmt::format("来源：{}；回查日期：{}。\n\n", source.empty() ? "未配置" : source, day.empty() ? "未记录" : day);
            break;
        }
        md += "| 风险序号 | 引用 | 回查情况 | 条文开头节选 |\n| --- | --- | --- | --- |\n";
        // Skipped risks still use up their number, so i + 1 matches the heading in section 三. A
        // risk with several citations fills several rows under the same number.
        for (size_t i = 0; i < risks.size(); ++i) {
            if (!risks[i]->basis_check) continue;
            for (const auto& item : risks[i]->basis_check->items)
                md += fmt::format("| {} | {} | {} | {} |\n", i + 1, table_cell(clean_anchor_text(item.cited, 120)),
                                  table_cell(clean_anchor_text(item.status, 160)),
                                  table_cell(clean_anchor_text(item.excerpt, 120)));
        }
        md += "\n";
        bool any_note = false;
        for (size_t i = 0; i < risks.size(); ++i) {
            if (!risks[i]->basis_check || core::is_blank(risks[i]->basis_check->note)) continue;
            md += fmt::format("> {}：{}\n", i + 1, clean_anchor_text(risks[i]->basis_check->note, 160));
            any_note = true;
        }
        // The blank line ends the quote block; without it the next text could run on as part of
        // the last note.
        if (any_note) md += "\n";
    }
    std::vector<std::string> entries;
    for (const auto& e : not_placed)
        if (!core::is_blank(e)) entries.push_back(core::trim_copy(e));
    if (!entries.empty()) {
        md += fmt::format("## {}、未在 Word 中落痕、仅在本意见书提示的事项\n\n", numeral(next++));
        md += "以下事项因定位限制(如位于表格 / 文本框,或原文无法精确匹配)未在修订版正文落痕,请在本意见书中查阅:\n\n";
        for (size_t i = 0; i < entries.size(); ++i) md += fmt::format("{}. {}\n", i + 1, entries[i]);
        md += "\n";
    }
}

// The pieces up to the first blank line form one quoted paragraph. Only the opening piece carries
// the "> " mark, so no line break may be put between them.
void closing(std::string& md, const ContractReviewResult& result) {
    md += "> **声明**:本意见书基于所提供合同文本及现有信息出具,仅供内部决策参考,不构成对交易最终法律判断;"
          "标注「待核实」「未提及/待补充」处需另行核实。";
    md += has_checked_basis(result)
              ? "法律依据中写出的法律名称与条号由模型生成；系统已按法条库回查条号是否存在并附条文开头，是否与该风险点对应仍请逐条核对现行条文；未能回查的已注明。"
              : "法律依据中写出的法律名称与条号由模型生成、未经系统核对，引用前请逐条核对现行条文。";
    md += "最终签署决策由委托方作出。\n\n";
    md += "> 本意见书由卷宗台合同审查助手生成；审查思路参照已公开发表的合同审查方法，具体审查内容由本系统独立完成。\n";
}

std::string local_today() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // A date such as 2030-01-31 takes ten characters and the terminating zero, so 16 bytes leave
    // room.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

}  // namespace

std::string opinion_title(std::string_view contract_name) {
    std::string name = core::trim_copy(contract_name);
    return name.empty() ? "合同审查意见书" : "《" + name + "》审查意见书";
}

// Accepts several spellings of each side and matches them exactly after trimming. Anything else,
// including a blank value, counts as neutral.
std::string stance_label(std::string_view stance) {
    std::string s = core::trim_copy(stance);
    if (s == "A" || s == "a" || s == "party_a" || s == "甲方") return "甲方";
    if (s == "B" || s == "b" || s == "party_b" || s == "乙方") return "乙方";
    return "中立";
}

// Matching is case-sensitive, so "Lenient" falls through to 常规, as does any unknown or blank
// value.
std::string strictness_label(std::string_view strictness) {
    std::string s = core::trim_copy(strictness);
    if (s == "克制" || s == "lenient") return "克制";
    if (s == "强势" || s == "aggressive") return "强势";
    return "常规";
}

// The pointers refer into result.risks, so the result must outlive them and its vector must not
// change meanwhile. The labels P0, P1 and P2 sort correctly as text, and the stable sort keeps the
// given order within a level: P2, P0, P1, P0 becomes the second, fourth, third and first risk.
std::vector<const ReviewRisk*> risks_by_level(const ContractReviewResult& result) {
    std::vector<const ReviewRisk*> out;
    for (const auto& r : result.risks) out.push_back(&r);
    std::stable_sort(out.begin(), out.end(),
                     [](const ReviewRisk* a, const ReviewRisk* b) { return risk_level_label(*a) < risk_level_label(*b); });
    return out;
}

// A bold label ends before its colon: "**合同类型**:借款合同". A closing
// "**" after punctuation and before a Chinese character would not close
// the emphasis, and readers would see the marks.
std::string render_review_opinion(const ContractReviewResult& result, std::string_view stance,
                                  std::string_view strictness, std::string_view reviewer_name,
                                  const std::vector<std::string>& not_placed, std::string_view today) {
    std::string md;
    if (!core::is_blank(result.contract_type)) md += "**合同类型**:" + core::trim_copy(result.contract_type) + "\n\n";
    // Stance and strictness are printed as passed in, so the caller must convert them with
    // stance_label and strictness_label first. The blank line before "---" matters: directly under
    // text, Markdown would read the dashes as a heading mark.
    md += fmt::format("**审查立场**:{}\n\n**审查口径**:{}\n\n**审阅人**:{}\n\n**出具日期**:{}\n\n---\n\n", stance, strictness,
                      normalize_reviewer_name(reviewer_name), today);
    const auto risks = risks_by_level(result);
    section_one(md, result);
    section_two(md, result);
    sections_from_three(md, result, risks, not_placed);
    md += "---\n\n";
    closing(md, result);
    return md;
}

// Takes no stance, strictness or date, because this layout does not print them. The box at the top
// has up to four lines, in this order: verdict with summary, risk counts, leading titles,
// preconditions.
std::string render_designed_review_opinion(const ContractReviewResult& result, std::string_view reviewer_name,
                                           const std::vector<std::string>& not_placed) {
    const auto risks = risks_by_level(result);
    std::vector<std::string> lines;
    const std::string verdict = collapsed(result.conclusion.verdict), summary = collapsed(result.conclusion.summary);
    if (!verdict.empty()) {
        std::string line = "审查结论：" + verdict;
        // The summary follows on the same line, so the verdict needs a full stop; one that already
        // ends in "。" or "." does not get a second.
        if (!verdict.ends_with("。") && !verdict.ends_with(".")) line += "。";
        lines.push_back(line + summary);
    } else if (!summary.empty()) {
        lines.push_back(summary);
    }
    lines.push_back(count_sentence(result));
    std::vector<std::string> titles;
    // Takes the first three titles that are not blank. As the risks are sorted, the most serious
    // ones come first.
    for (const ReviewRisk* r : risks)
        if (std::string t = collapsed(r->title); !t.empty() && titles.size() < 3) titles.push_back(t);
    if (!titles.empty()) {
        Counts c = level_counts(result);
        std::string joined;
        for (size_t i = 0; i < titles.size(); ++i) joined += (i ? "；" : "") + titles[i];
        // The label 优先处理 needs at least one P0 or P1 risk; if all are P2, the titles are
        // introduced as 已识别事项.
        lines.push_back(fmt::format("{}：{}。", c.p0 + c.p1 > 0 ? "优先处理" : "已识别事项", joined));
    }
    std::vector<std::string> preconditions;
    for (const auto& p : result.conclusion.preconditions)
        if (std::string t = collapsed(p); !t.empty()) preconditions.push_back(t);
    if (!preconditions.empty()) {
        std::string joined;
        for (size_t i = 0; i < preconditions.size(); ++i) joined += (i ? "；" : "") + preconditions[i];
        lines.push_back("签署前先决事项：" + joined + "。");
    }
    // Without risks there is no title line. This sentence fills in for it unless verdict, count
    // and preconditions already make three lines.
    if (result.risks.empty() && lines.size() < 3) lines.push_back("未识别到明显风险点。");
    if (lines.size() > 4) lines.resize(4);
    std::string md = "> **核心结论**\n>\n";
    for (size_t i = 0; i < lines.size(); ++i) md += fmt::format("> {}. {}\n", i + 1, lines[i]);
    md += "\n";
    section_one(md, result);
    section_two(md, result);
    // Follows section_two directly, so the table belongs to 风险概览. Its row numbers match the
    // headings in section 三 because both walk the same sorted list.
    if (!risks.empty()) {
        md += "| 序号 | 风险事项 | 风险等级 | 影响 | 建议动作 |\n| --- | --- | --- | --- | --- |\n";
        for (size_t i = 0; i < risks.size(); ++i) {
            const std::string label = risk_level_label(*risks[i]);
            md += fmt::format("| {} | {} | {} | {} | {} |\n", i + 1, table_cell(risks[i]->title),
                              label == "P0" ? "高" : label == "P1" ? "中" : "低", table_cell(risks[i]->consequence),
                              table_cell(risks[i]->suggestion));
        }
        md += "\n";
    }
    sections_from_three(md, result, risks, not_placed);
    closing(md, result);
    const std::string reviewer = normalize_reviewer_name(reviewer_name);
    // The signature line appears only for a real name; 未署名审阅 would otherwise be printed as the
    // responsible lawyer.
    if (reviewer != "未署名审阅") {
        if (!md.ends_with('\n')) md += '\n';
        md += "\n---\n\n经办律师：" + reviewer + "\n";
    }
    return md;
}

// The order of the tests matters. Family t6 is refused first, a missing or blank id means plain,
// and an id starting with "design:" in any letter case means designed. "editor" is accepted for
// PDF only, and every other id is an error. The format itself is not validated here.
std::expected<OpinionLayout, std::string> resolve_opinion_design(const std::optional<std::string>& template_id,
                                                                 std::string_view format) {
    if (template_id && exports::design_family_id(*template_id) == "t6") return std::unexpected("审查意见书不用合同版式");
    if (!template_id || core::is_blank(*template_id)) return OpinionLayout::plain;
    const std::string id = core::trim_copy(*template_id);
    if (core::ascii_lower(id).starts_with("design:")) return OpinionLayout::designed;
    if (id == "editor" && core::ascii_lower(format) == "pdf") return OpinionLayout::plain;
    return std::unexpected("合同导出暂只支持新模板或默认版式");
}

std::expected<std::string, std::string> export_contract_opinion(export_pdf::TypstEngine& engine,
                                                                commands::PathGrants& grants,
                                                                const OpinionExportInput& input,
                                                                std::string_view format) {
    auto layout = resolve_opinion_design(input.template_id, format);
    if (!layout) return std::unexpected(layout.error());
    // Only where the lawyer chose to save: a page cannot name another file.
    if (!grants.may_write(input.save_path)) return std::unexpected(commands::save_not_granted_text(input.save_path));
    const std::string title = opinion_title(input.contract_name);
    std::string bytes, label;
    if (*layout == OpinionLayout::designed) {
        // template_id can be dereferenced here: the designed layout is returned only when an id is
        // present.
        auto made = exports::render_export_document(
            engine, render_designed_review_opinion(input.result, input.reviewer_name, {}), title,
            core::trim_copy(*input.template_id), format);
        if (!made) return std::unexpected(made.error());
        bytes = std::move(made->bytes);
        label = made->label;
    } else {
        // The empty list means that an exported opinion has no section on items missing from the
        // Word file. The date is that of the export in local time, not that of the review.
        const std::string md = render_review_opinion(input.result, stance_label(input.stance),
                                                     strictness_label(input.strictness), input.reviewer_name, {},
                                                     local_today());
        // Lower-casing lets "PDF" and "pdf" select the same branch. An unknown format returns
        // here, before anything is written.
        const std::string f = core::ascii_lower(format);
        if (f == "pdf") {
            auto pdf = export_pdf::export_markdown_pdf(engine, title, md);
            if (!pdf) return std::unexpected(pdf.error());
            bytes = std::move(*pdf);
            label = "PDF";
        } else if (f == "docx") {
            auto docx = exports::write_markdown_docx(title, md);
            if (!docx) return std::unexpected(docx.error().text());
            bytes = std::move(*docx);
            label = "docx";
        } else if (f == "html") {
            bytes = exports::render_document_html(title, md, false);
            label = "HTML";
        } else {
            return std::unexpected("仅支持导出 docx、html 或 pdf");
        }
    }
    if (auto written = commands::write_granted_file(input.save_path, bytes); !written)
        return std::unexpected(fmt::format("写审查意见书 {} 失败:{}", label, written.error().text()));
    // Consumed last: if rendering or writing fails, the function has already returned and the
    // grant has not been used up.
    grants.consume_write(input.save_path);
    return input.save_path;
}

}  // namespace qm::contract_review
