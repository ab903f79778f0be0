/*
 * Compares an original Word file with its revised copy and words the differences as warnings.
 * compare_revised_docx_checked reads both files under a size limit, reduces each to a summary of
 * tracked changes, comment count, kinds of package parts and section settings, and compares the
 * two summaries only. A failure while reading or summarizing ends the comparison with a single
 * warning that names the side at fault. Neither file is changed.
 */
#include "channels/firm_collab/docx_compare.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "foundation/core/fs.h"
#include "foundation/core/words.h"
#include "documents/docx_package/docx_package.h"
#include "documents/word_review/annotations.h"

namespace qm::firm_collab {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLostRevisionsTemplate = "处还没接受或拒绝的修订，在回传稿里不见了（被直接接受或丢弃）";

// Turns "w:sectPr" into "sectPr" and returns a name without a colon whole. The result points into
// the argument and lives no longer than it.
std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::size_t count_of(const std::map<std::string, std::size_t>& counts, std::string_view key) {
    const auto it = counts.find(std::string(key));
    return it == counts.end() ? 0 : it->second;
}

// Collects the text forms of every w:sectPr of the main document, nested
// elements included; everything else is skipped as it streams past.
struct SectionCollector {
    std::vector<std::string> found;
    std::string current;
    // For <w:sectPr><w:pgSz/></w:sectPr> the depth goes 1, 2, 1, 0, and the text stored on
    // reaching 0 is <sectPr><pgSz></pgSz></sectPr>.
    std::size_t depth = 0;  // open elements of the capture, its sectPr included

    // Static because expat calls plain C functions; `self` is the collector given to
    // XML_SetUserData.
    static void on_start(void* self, const XML_Char* name, const XML_Char** attrs) {
        auto& c = *static_cast<SectionCollector*>(self);
        // The name matters only outside a capture. A sectPr nested in another one, as in a tracked
        // section change, becomes part of the outer text and not an entry of its own.
        if (c.depth == 0 && local_name(name) != "sectPr") return;
        std::vector<std::pair<std::string, std::string>> list;
        // Expat passes names and values in turn, ended by a null pointer.
        for (std::size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) list.emplace_back(attrs[i], attrs[i + 1]);
        c.current += section_property_text(name, std::move(list));
        ++c.depth;
    }
    static void on_end(void* self, const XML_Char* name) {
        auto& c = *static_cast<SectionCollector*>(self);
        if (c.depth == 0) return;
        c.current += "</" + std::string(local_name(name)) + ">";
        // Both operations joined by the comma belong to the `if`. The clear is needed because a
        // moved-from string has no guaranteed content, and the next capture appends to it.
        if (--c.depth == 0) c.found.push_back(std::move(c.current)), c.current.clear();
    }
};

// Lets unique_ptr free the parser on every way out of collect_section_properties.
struct ParserCloser {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

std::optional<std::vector<std::string>> collect_section_properties(std::string_view xml) {
    std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return std::nullopt;
    SectionCollector collector;
    XML_SetUserData(parser.get(), &collector);
    XML_SetElementHandler(parser.get(), &SectionCollector::on_start, &SectionCollector::on_end);
    // XML_TRUE marks this as the last piece, so a document that breaks off fails here. The cast to
    // int relies on the caller having checked the size first. Malformed XML gives nullopt, while a
    // well-formed document without sections gives an empty list.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) return std::nullopt;
    return std::move(collector.found);
}

}  // namespace

std::string comparison_failure_warning(std::string_view side, DocxComparisonFailure failure) {
    std::string_view reason = "读取失败";
    if (failure == DocxComparisonFailure::too_large) reason = "超过 20 MB 的比对上限";
    if (failure == DocxComparisonFailure::not_word) reason = "不是可读取的 Word 文档";
    return "没法比对版式（" + std::string(side) + std::string(reason) + "）";
}

std::string section_property_text(std::string_view qualified_name,
                                  std::vector<std::pair<std::string, std::string>> attributes) {
    // Word writes fresh rsid values and relationship ids on every save;
    // neither says anything about the page set-up.
    std::erase_if(attributes, [](const auto& a) {
        return a.first.starts_with("r:") || a.first.find("rsid") != std::string::npos;
    });
    // The order of attributes means nothing in XML, so they are sorted to keep a mere reordering
    // from looking like a change: w:w="11906" w:h="16838" on pgSz becomes <pgSz w:h="16838"
    // w:w="11906">.
    std::stable_sort(attributes.begin(), attributes.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string out = "<" + std::string(local_name(qualified_name));
    for (const auto& [name, value] : attributes) out += " " + name + "=\"" + value + "\"";
    return out + ">";
}

// Runs of whitespace are collapsed so that a revision whose spacing alone changed still matches
// its counterpart.
std::string normalize_revision_text(std::string_view text) { return core::collapse_unicode_whitespace(text); }

// Numbered parts share a category: word/header1.xml and word/header2.xml are both 页眉. A part in a
// subfolder, such as word/x/header1.xml, has none, and unlisted parts are left out of the
// comparison.
std::optional<std::string> docx_part_category(std::string_view path) {
    if (path == "docProps/core.xml") return "文档属性";
    if (path.starts_with("word/theme/") && path.ends_with(".xml")) return "主题配色";
    if (path == "word/numbering.xml") return "编号";
    if (path == "word/fontTable.xml") return "字体设置";
    if (path == "word/settings.xml") return "文档设置";
    if (path == "word/styles.xml") return "样式";
    if (path.starts_with("word/") && path.ends_with(".xml")) {
        const std::string_view name = path.substr(5);
        if (name.find('/') == std::string_view::npos) {
            if (name.starts_with("header")) return "页眉";
            if (name.starts_with("footer")) return "页脚";
        }
    }
    return std::nullopt;
}

std::expected<std::string, DocxComparisonFailure> read_docx_for_comparison(const fs::path& path) {
    std::error_code ec;
    // Asking for the size first avoids reading a file that is plainly too large.
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(DocxComparisonFailure::read_error);
    if (size > kMaxComparedDocxBytes) return std::unexpected(DocxComparisonFailure::too_large);
    // One byte past the limit, so a file that grew meanwhile is still caught.
    auto bytes = core::read_file_prefix(path, kMaxComparedDocxBytes + 1);
    if (!bytes) return std::unexpected(DocxComparisonFailure::read_error);
    if (bytes->size() > kMaxComparedDocxBytes) return std::unexpected(DocxComparisonFailure::too_large);
    return std::move(*bytes);
}

std::expected<DocxComparisonSummary, DocxComparisonFailure> summarize_docx_for_comparison(std::string_view bytes) {
    if (bytes.size() > kMaxComparedDocxBytes) return std::unexpected(DocxComparisonFailure::too_large);
    DocxComparisonSummary summary;
    auto marks = word_review::read_docx_annotations(bytes);
    if (!marks) return std::unexpected(DocxComparisonFailure::not_word);
    for (const auto& r : marks->revisions) {
        // Revisions are counted under author, normalized text and kind, so equal ones add up
        // instead of replacing each other. An insertion is known by its new text, a deletion by
        // the text it removes; other kinds are not counted.
        if (r.kind == "insertion") ++summary.tracked_changes[{r.author, normalize_revision_text(r.new_text), "ins"}];
        if (r.kind == "deletion") ++summary.tracked_changes[{r.author, normalize_revision_text(r.original_text), "del"}];
    }
    summary.comment_count = marks->comments.size();
    auto package = docx_package::open_docx_package(bytes);
    if (!package) return std::unexpected(DocxComparisonFailure::not_word);
    for (const auto& part : package->parts) {
        if (auto category = docx_part_category(part.name)) ++summary.part_categories[*category];
    }
    // Needs its own limit because the package is compressed, so its size says little about the
    // size of the XML inside. It must come before the parse, which narrows the length to int.
    if (package->document_xml.size() > kMaxComparedDocumentXmlBytes) return std::unexpected(DocxComparisonFailure::too_large);
    auto sections = collect_section_properties(package->document_xml);
    if (!sections) return std::unexpected(DocxComparisonFailure::not_word);
    summary.section_properties = std::move(*sections);
    return summary;
}

// Works per key: three equal insertions in the original and one in the revised copy make 2 lost.
// The comparison guards the unsigned subtraction, and surplus revisions in the copy do not make up
// for lost ones under another key.
std::size_t count_lost_revisions(const DocxComparisonSummary& original, const DocxComparisonSummary& revised) {
    std::size_t lost = 0;
    for (const auto& [key, count] : original.tracked_changes) {
        const auto it = revised.tracked_changes.find(key);
        const std::size_t kept = it == revised.tracked_changes.end() ? 0 : it->second;
        if (count > kept) lost += count - kept;
    }
    return lost;
}

bool is_extra_part_category(std::string_view category, const DocxComparisonSummary& original,
                            const DocxComparisonSummary& revised) {
    return count_of(original.part_categories, category) == 0 && count_of(revised.part_categories, category) > 0;
}

std::vector<std::string> compare_docx_summaries(const DocxComparisonSummary& original,
                                                const DocxComparisonSummary& revised) {
    std::vector<std::string> warnings;
    if (const auto lost = count_lost_revisions(original, revised); lost > 0) {
        warnings.push_back("原文件里有 " + std::to_string(lost) + " " + std::string(kLostRevisionsTemplate));
    }
    // Only a drop in the number is reported; added comments are expected to pass, and a comment
    // replaced by another goes unnoticed.
    if (revised.comment_count < original.comment_count) {
        warnings.push_back("原文件有 " + std::to_string(original.comment_count) + " 条批注，回传稿只剩 " +
                           std::to_string(revised.comment_count) + " 条");
    }
    auto joined = [](const std::vector<std::string_view>& names, std::string_view sep) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : std::string(sep)) + std::string(n);
        return out;
    };
    std::vector<std::string> items;
    std::vector<std::string_view> missing;
    for (std::string_view c : {"主题配色", "样式", "编号", "页眉", "页脚", "文档属性"}) {
        // A category is missing only when none of its parts is left: going from three headers to
        // one is not reported.
        if (count_of(original.part_categories, c) > 0 && count_of(revised.part_categories, c) == 0) missing.push_back(c);
    }
    if (!missing.empty()) items.push_back("少了" + joined(missing, "、"));
    // Compares number, order and text of the sections, so an added or removed section counts as a
    // change too.
    if (original.section_properties != revised.section_properties) items.push_back("纸张或页边距变了");
    // New styles are the trigger. New font or settings parts are named along with them, but are
    // not reported when the original already had styles.
    if (count_of(original.part_categories, "样式") == 0 && count_of(revised.part_categories, "样式") > 0) {
        std::vector<std::string_view> extra;
        for (std::string_view c : {"样式", "字体设置", "文档设置"}) {
            if (is_extra_part_category(c, original, revised)) extra.push_back(c);
        }
        items.push_back("多出了整套" + joined(extra, "、"));
    }
    // All layout findings share one warning. Lost theme and headers plus a changed section give
    // the list 少了主题配色、页眉；纸张或页边距变了.
    if (!items.empty()) {
        std::string list;
        for (const auto& i : items) list += (list.empty() ? "" : "；") + i;
        warnings.push_back("格式和原文件对不上（" + list + "），像是整份重新排版，不是在原文件上改的");
    }
    return warnings;
}

DocxRevisionComparison compare_revised_docx_checked(std::string_view file_name, const fs::path& original,
                                                    const fs::path& revised) {
    std::string lower(file_name);
    // Lowers ASCII letters only and leaves the bytes of Chinese characters alone, so 合同.DOCX is
    // accepted. With any other extension the function returns a default result and opens neither
    // file.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    if (lower.size() < 5 || !lower.ends_with(".docx")) return {};
    constexpr std::string_view kOriginal = "原文件";
    constexpr std::string_view kRevised = "回传稿";
    auto original_bytes = read_docx_for_comparison(original);
    // The true marks a comparison that could not be made, as opposed to one that found
    // differences. The original is read first, so when both files are unreadable the warning names
    // only the original.
    const auto unreadable = [](std::string_view side, DocxComparisonFailure failure) {
        return DocxRevisionComparison{{comparison_failure_warning(side, failure)}, true};
    };
    if (!original_bytes) return unreadable(kOriginal, original_bytes.error());
    auto revised_bytes = read_docx_for_comparison(revised);
    if (!revised_bytes) return unreadable(kRevised, revised_bytes.error());
    auto original_summary = summarize_docx_for_comparison(*original_bytes);
    if (!original_summary) return unreadable(kOriginal, original_summary.error());
    auto revised_summary = summarize_docx_for_comparison(*revised_bytes);
    if (!revised_summary) return unreadable(kRevised, revised_summary.error());
    return {compare_docx_summaries(*original_summary, *revised_summary), false};
}

// Drops that mark: the caller gets the warning text of a failed comparison among the ordinary
// ones.
std::vector<std::string> compare_revised_docx(std::string_view file_name, const fs::path& original,
                                              const fs::path& revised) {
    return compare_revised_docx_checked(file_name, original, revised).warnings;
}

}  // namespace qm::firm_collab
