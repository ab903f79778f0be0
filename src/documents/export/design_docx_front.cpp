// What the designed Word package puts before the body: the table of
// contents (a field Word fills on opening, or the pre-filled entries linked
// to the headings' bookmarks with its own section and footer) and the
// addressee line.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "documents/export/design_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/pictures.h"

namespace qm::exports {

using namespace export_design;

namespace {

constexpr std::string_view kContentsTitle = "目\u3000录";

// Folds only A to Z, independent of the locale; bytes of multi-byte characters have to match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The contents title's style, also the entries' fallback.
StyleSpec contents_fallback_style(const DesignSpec& d) {
    // Returned by value, so callers can change outline level and paging without touching the
    // design.
    if (const StyleSpec* s = d.style("目录标题")) return *s;
    return docx_style_or(d, "正文", docx_empty_style());
}

// Leaves the entries to Word: the dirty field is filled on opening from heading levels 1 and 2,
// and until then the reader sees the cached notice. The title borrows the 标题 1 role when the
// design has no contents title.
std::string field_form_contents(const DesignSpec& d) {
    std::string out = docx_text_paragraph(d, d.style("目录标题") ? "目录标题" : "标题 1", kContentsTitle);
    const StyleSpec body = docx_style_or(d, "正文", docx_empty_style());
    DocxPpr p;
    p.spacing = docx_spacing(0, 12, body.line, false);
    p.jc = "left";
    out += "<w:p>" + docx_ppr(p) +
           docx_field_runs(docx_run_properties(d, body), R"(TOC \o "1-2" \h \z \u)", "目录将在打开文档后更新", true) +
           "</w:p>";
    out += docx_empty_paragraph();
    return out;
}

std::string prefilled_contents(const DesignSpec& d, const std::vector<TocEntry>& entries) {
    StyleSpec title = contents_fallback_style(d);
    title.outline_level = 9;
    title.keep_with_next = true;
    std::string out = "<w:p>" + docx_paragraph_properties(d, "TOCHeading", title, "") +
                      docx_text_runs(docx_run_properties(d, title), kContentsTitle) + "</w:p>";
    // One field spans all the paragraphs: the first entry opens it and the last closes it, and a
    // single entry does both. An empty list would write neither half; docx_contents_entries
    // rejects that case beforehand.
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const TocEntry& e = entries[j];
        StyleSpec style = docx_style_or(d, "目录 " + std::to_string(e.level), contents_fallback_style(d));
        style.keep_with_next = docx_keep_with_next(style);
        style.outline_level = 9;
        const std::string rpr = docx_run_properties(d, style);
        out += "<w:p>" + docx_paragraph_properties(d, "TOC" + std::to_string(e.level), style, "");
        if (j == 0)
            out += R"(<w:r><w:fldChar w:fldCharType="begin" w:dirty="true"/></w:r>)"
                   R"(<w:r><w:instrText xml:space="preserve"> TOC \o "1-3" \h \z \u </w:instrText></w:r>)"
                   R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r>)";
        // The anchor counts from 1, so the heading in block 4 is linked as QMHeading5. The
        // bookmark written at the heading must use the same rule or the link leads nowhere.
        out += fmt::format(R"(<w:hyperlink w:anchor="QMHeading{}" w:history="1">)", e.block_index + 1);
        out += docx_text_runs(rpr, e.text) + "</w:hyperlink>";
        if (j + 1 == entries.size()) out += R"(<w:r><w:fldChar w:fldCharType="end"/></w:r>)";
        out += "</w:p>";
    }
    // The contents pages end their own section: their footer, numbered i, ii, ...
    std::string section = docx_section_properties(d, false, false);
    // 10 is the length of the opening tag, which docx_section_properties always writes first. The
    // footer reference goes right behind it because the schema wants references before the page
    // settings, and rIdTocFooter must exist in the relationships.
    section.replace(section.find("<w:sectPr>"), 10,
                    R"(<w:sectPr><w:footerReference w:type="default" r:id="rIdTocFooter"/>)");
    constexpr std::string_view decimal = R"(<w:pgNumType w:fmt="decimal" w:start="1"/>)";
    // The replacement no longer contains the searched text, so the loop ends even though the
    // position is not moved on.
    for (std::size_t at = section.find(decimal); at != std::string::npos; at = section.find(decimal, at))
        section.replace(at, decimal.size(), R"(<w:pgNumType w:fmt="lowerRoman" w:start="1"/>)");
    out += "<w:p><w:pPr>" + section + "</w:pPr></w:p>";
    return out;
}

}  // namespace

bool docx_prefilled_contents(const DesignSpec& d) {
    return d.document_layout && d.document_layout->structure == LayoutStructure::cover_toc;
}

// An empty list is a valid result when the contents are not pre-filled. When they are, a body
// without headings is an error, reported to the user and the diagnostic log, since the contents
// page would have nothing on it.
std::expected<std::vector<TocEntry>, std::string> docx_contents_entries(const DesignSpec& d, const IrBlocks& blocks) {
    std::vector<TocEntry> entries;
    if (!docx_prefilled_contents(d)) return entries;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (auto entry = toc_entry_for_block(d, blocks, i)) entries.push_back(std::move(*entry));
    if (entries.empty()) {
        base::append_diagnostic_log_line("[export_design] cover_toc rejected: body has no effective outline heading");
        return std::unexpected(std::string("cover_toc 需要正文中至少一个有效标题，请补充真实章节标题后重试"));
    }
    return entries;
}

std::string docx_toc_block(const DesignSpec& d, const std::vector<TocEntry>& entries) {
    return docx_prefilled_contents(d) ? prefilled_contents(d, entries) : field_form_contents(d);
}

std::optional<std::string> docx_addressee_paragraph(const DesignSpec& d, const IdentityContext& identity) {
    const std::optional<std::string> line = addressee_line(d, identity);
    if (!line) return std::nullopt;
    StyleSpec style = docx_style_or(d, "致送", docx_paragraph_default_style());
    // The addressee starts a new page whatever its style says; docx_front_matter relies on this
    // when it decides about a separate break.
    style.page_break_before = true;
    IrInlines inlines;
    inlines.push_back(IrInline{IrText{*line}});
    std::string out = "<w:p>" + docx_paragraph_properties(d, "致送", style, "");
    docx_inline_runs(d, style, inlines, false, false, out);
    out += "</w:p>";
    return out;
}

std::string docx_front_matter(const DesignSpec& d, const IdentityContext& identity, const IrBlocks& blocks,
                              const std::vector<TocEntry>& entries) {
    std::string out;
    const bool contents = wants_table_of_contents(d, blocks);
    const std::optional<std::string> addressee = docx_addressee_paragraph(d, identity);
    if (contents) out += docx_toc_block(d, entries);
    // For this design the body must not follow the contents on the same page. An addressee already
    // brings its own page break, so the empty breaking paragraph is added only without one; both
    // together would leave an extra blank page.
    if (contents && ascii_iequals(d.id, "t2") && !addressee)
        out += R"(<w:p><w:pPr><w:pageBreakBefore w:val="true"/></w:pPr></w:p>)";
    if (addressee) out += *addressee;
    return out;
}

}  // namespace qm::exports
