// The read coverage a report rests on, and the document body the host saves:
// a coverage header of its own, a separator and the model's Markdown.
#include <algorithm>

#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

// Turns the error into the message shown to people. InvalidInput and JobInterrupted share one
// prefix, so their texts differ only by the message itself. Message is returned bare, while
// MissingCatalogProvenance and PublicationFenceClosed use fixed texts and drop whatever message
// was set.
std::string ReportError::text() const {
    switch (kind) {
        case Kind::Database: return "AnalysisJob manager 数据库失败：" + message;
        case Kind::MissingCatalogProvenance: return "AnalysisJob capability snapshot 缺少真实 Pi catalog provenance";
        case Kind::InvalidInput:
        case Kind::JobInterrupted: return "AnalysisJob manager 输入无效：" + message;
        case Kind::Message: return message;
        case Kind::InvalidState: return "AnalysisJob manager 内部状态无效：" + message;
        case Kind::PublicationFenceClosed: return "AnalysisJob publication fence 已关闭或取消";
    }
    // Reached only by a value outside the listed kinds; it yields the raw message without a
    // prefix.
    return message;
}

// The returned views point at string literals, so they stay valid for the whole program. A value
// outside the enum reads as "failed".
std::string_view disposition_text(ItemDisposition d) {
    switch (d) {
        case ItemDisposition::current_deep_read: return "current_deep_read";
        case ItemDisposition::inherited_deep: return "inherited_deep";
        case ItemDisposition::inherited_summary: return "inherited_summary";
        case ItemDisposition::inherited_unread: return "inherited_unread";
        case ItemDisposition::failed: return "failed";
    }
    return "failed";
}

// Works on its own copy and sorts each list, so the same coverage gathered in another order
// encodes to the same text. Duplicates are kept on purpose of the later check:
// build_case_overview_document must still see a ref listed twice and refuse it.
ReportReadCoverage normalize_report_coverage(ReportReadCoverage c) {
    for (auto* list : {&c.deep_item_refs, &c.summary_item_refs, &c.unread_item_refs, &c.failed_item_refs,
                       &c.original_changed_item_refs, &c.too_large_item_refs})
        std::sort(list->begin(), list->end());
    return c;
}

// Names come out in catalogue order, whatever the order of the refs. A ref that matches no entry
// adds nothing, and an empty ref list gives an empty string.
std::string join_catalog_file_names(const std::vector<JobSourceSetEntry>& entries,
                                    const std::vector<std::string>& refs) {
    const std::set<std::string> wanted(refs.begin(), refs.end());
    std::string out;
    for (const auto& e : entries) {
        if (!wanted.contains(e.catalog_item_ref)) continue;
        if (!out.empty()) out += "；";
        out += e.file_name;
    }
    return out;
}

// Checks everything before it builds anything, so a refusal never leaves a partial document. The
// coverage header is derived from the lists and the catalogue, never from what the Markdown
// claims.
ReportResult<std::string> build_case_overview_document(std::string_view markdown,
                                                       const std::vector<JobSourceSetEntry>& entries,
                                                       const ReportReadCoverage& c) {
    // The limit counts Unicode scalars, not bytes, and is taken before trimming: exactly 250000
    // passes, 250001 is refused.
    if (core::is_blank(markdown) || entries.empty() || core::count_scalars(markdown) > 250000)
        return std::unexpected(ReportError::invalid_input("案件总览 Markdown 或目录无效"));
    if (c.deep_item_refs.empty())
        return std::unexpected(ReportError::invalid_input("案件总览写入前必须至少深读一份受治理正文"));
    std::set<std::string> catalog_refs;
    for (const auto& e : entries) catalog_refs.insert(e.catalog_item_ref);
    std::set<std::string> listed;
    size_t total = 0;
    // The four lists must split the catalogue with no gap and no overlap, which takes both the sum
    // and the union. With catalogue {a, b}, deep {a} and unread {a} give the right total of 2 but
    // the union {a}; deep {a} and summary {a, b} give the right union but a total of 3. Both are
    // refused.
    for (const auto* list : {&c.deep_item_refs, &c.summary_item_refs, &c.unread_item_refs, &c.failed_item_refs}) {
        total += list->size();
        listed.insert(list->begin(), list->end());
    }
    if (total != catalog_refs.size() || listed != catalog_refs)
        return std::unexpected(ReportError::invalid_input("案件总览覆盖集合不完整或重复"));
    // Changed originals and oversized files are reasons for being unread, not further classes.
    // They are therefore left out of the total above and only have to lie within the unread list.
    const std::set<std::string> unread(c.unread_item_refs.begin(), c.unread_item_refs.end());
    for (const auto& ref : c.original_changed_item_refs)
        if (!unread.contains(ref))
            return std::unexpected(ReportError::invalid_input("案件总览「原件已变化」条目必须属于未读集合"));
    for (const auto& ref : c.too_large_item_refs)
        if (!unread.contains(ref))
            return std::unexpected(ReportError::invalid_input("案件总览「文件过大」条目必须属于未读集合"));
    const std::set<std::string> failed(c.failed_item_refs.begin(), c.failed_item_refs.end());
    for (const auto& e : entries) {
        const bool failed_status = e.processing_status == "failed" || e.processing_status == "excluded";
        // Compares both ways: an "excluded" entry missing from the failed list is refused, and so
        // is a ref in that list whose entry has any other status.
        if (failed_status != failed.contains(e.catalog_item_ref))
            return std::unexpected(ReportError::invalid_input("案件总览失败/排除覆盖与冻结目录不一致"));
    }
    std::string body = "# 案件总览\n\n> Host 覆盖口径：总计 " + std::to_string(entries.size()) + " 份；深读 " +
                       std::to_string(c.deep_item_refs.size()) + " 份；目录摘要 " +
                       std::to_string(c.summary_item_refs.size()) + " 份；未读 " +
                       std::to_string(c.unread_item_refs.size()) + " 份；失败/排除 " +
                       std::to_string(c.failed_item_refs.size()) + " 份。\n>\n> 深读文件：" +
                       join_catalog_file_names(entries, c.deep_item_refs);
    // The bare ">" line keeps the header one Markdown quote while starting a new paragraph in it.
    // A class without files still gets its label, with nothing after it.
    body += "\n>\n> 目录摘要文件：" + join_catalog_file_names(entries, c.summary_item_refs);
    body += "\n>\n> 未读文件：" + join_catalog_file_names(entries, c.unread_item_refs);
    body += "\n>\n> 失败/排除文件：" + join_catalog_file_names(entries, c.failed_item_refs);
    // Unlike the four classes, this line and the next one appear only when they have files; those
    // files are named under the unread line as well.
    if (!c.original_changed_item_refs.empty())
        body += "\n>\n> 原件已变化未读：" + join_catalog_file_names(entries, c.original_changed_item_refs) +
                "（请到材料页重新扫描后再分析）";
    if (!c.too_large_item_refs.empty())
        body += "\n>\n> 未读取（文件过大）：" + join_catalog_file_names(entries, c.too_large_item_refs);
    body += "\n\n---\n\n";
    // Trimming leaves exactly one blank line between the separator and the model's text, however
    // the model padded it.
    body += core::trim_unicode_whitespace(markdown);
    return body;
}

// Keeps the given order, so a stable text needs a sorted list. One ref that is not valid UTF-8
// fails the whole list instead of being skipped or repaired.
ReportResult<std::string> encode_item_refs_json(const std::vector<std::string>& refs) {
    core::Json array = core::Json::array();
    for (const auto& r : refs) {
        if (!core::is_valid_utf8(r)) return std::unexpected(ReportError::invalid_input("案件总览 coverage 无法规范编码"));
        array.push_back(r);
    }
    return core::to_json_text(array);
}

// Encodes only the four classes that split the catalogue; the changed and oversized lists are not
// part of the result. The first list that fails ends the call with its error.
ReportResult<EncodedCoverage> encode_coverage_lists(const ReportReadCoverage& c) {
    EncodedCoverage out;
    out.deep = QM_TRY(encode_item_refs_json(c.deep_item_refs));
    out.summary = QM_TRY(encode_item_refs_json(c.summary_item_refs));
    out.unread = QM_TRY(encode_item_refs_json(c.unread_item_refs));
    out.failed = QM_TRY(encode_item_refs_json(c.failed_item_refs));
    return out;
}

// Uses the same function as the receipt recovery in the report store, so both derive one identity
// from the same encoded texts. All four lists are plain string views: swapping two of them
// compiles, so keep the order deep, summary, unread, failed.
std::string case_overview_report_coverage_sha256(std::string_view deep, std::string_view summary,
                                                 std::string_view unread, std::string_view failed,
                                                 uint64_t cumulative_input_tokens) {
    return analysis_worker::report_coverage_identity(deep, summary, unread, failed, cumulative_input_tokens);
}

// Collects second-level headings in document order, repeats included. Lines are trimmed first, so
// indentation and a trailing carriage return do not matter: "  ##  Facts" gives "Facts". "###
// Facts" is passed over because its third character is not a space.
std::vector<std::string> chapter_headings(std::string_view markdown) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= markdown.size()) {
        size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        const std::string_view line = core::trim_unicode_whitespace(markdown.substr(start, end - start));
        if (line.starts_with("## ")) {
            const std::string_view rest = core::trim_unicode_whitespace(line.substr(3));
            if (!rest.empty()) out.emplace_back(rest);
        }
        // Leaves after the last line. For text ending in a newline, start then equals the size,
        // which substr still accepts, and one empty line is looked at before the loop ends here.
        if (end == markdown.size()) break;
        start = end + 1;
    }
    return out;
}

}  // namespace qm::overview_report
