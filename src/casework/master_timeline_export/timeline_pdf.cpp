/*
 * This code writes the PDF export as Typst source and compiles it: one A4 page with the timeline
 * picture, then an index of sources and the omission sections. The canvas size read from the SVG
 * decides the page orientation and is checked against the A4 limits before anything is compiled.
 * The SVG is passed to the compiler as an extra file under the name that the source refers to.
 * Text taken from rows is escaped on its way into the markup.
 */
#include "documents/charts/charts.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/typst_compile.h"
#include "documents/export_pdf/typst_text.h"
#include "casework/master_timeline_export/master_timeline_export.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::master_timeline_export {

namespace {

// The image call in the source and the extra file given to the compiler both use this name; they
// have to agree or the picture is not found.
constexpr std::string_view kPictureFile = "master-timeline.svg";

std::string cell(std::string_view text) { return "  [" + export_pdf::escape_typst_text(text) + "],\n"; }

// The heads go in without escaping, between the stars that make them bold, so this is meant for
// fixed wording and not for text from a map.
std::string bold_cells(std::initializer_list<std::string_view> heads) {
    std::string out = " ";
    for (std::string_view h : heads) out += " [*" + std::string(h) + "*],";
    return out + "\n";
}

// The order matters, as a Typst font list is tried from front to back: the plain families come
// first, then the family of each remaining face as a fallback for missing glyphs. The search in
// add keeps a family with several faces from being listed more than once.
std::vector<std::string> family_list(const export_pdf::FontLibrary& library) {
    std::vector<std::string> families;
    auto add = [&](const std::string& name) {
        if (std::find(families.begin(), families.end(), name) == families.end()) families.push_back(name);
    };
    for (const std::string& name : export_pdf::plain_font_families(library)) add(name);
    for (const export_pdf::FontFace& face : library.faces) add(face.family);
    return families;
}

}  // namespace

// Undated rows become a bullet list and unplotted rows a table with their category. Each part
// appears with its heading only if it has rows, so an empty input gives an empty string.
std::string master_timeline_review_sections(const std::vector<OmissionRow>& rows) {
    const auto [undated, unplotted] = partition_undated_rows(rows);
    std::string out;
    if (!undated.empty()) {
        out += "\n== 未能确定时间的事项\n\n下列选中事件未被图上事项引用，请结合来源核对时间和内容。\n\n";
        for (const OmissionRow& r : undated) {
            out += "- " + export_pdf::escape_typst_text(r.number) + "：" + export_pdf::escape_typst_text(r.text) + "\n";
        }
    }
    if (!unplotted.empty()) {
        out += "\n== 未上图的原文\n\n"
               "本图是摘要图，卡片只放一行标题。下列事项的原句有部分内容没有画到图上，请据此核对；"
               "「涉及」一列标出其中的限制性表述。\n\n";
        out += "#table(\n  columns: (auto, auto, 1fr),\n  stroke: none,\n  inset: 5pt,\n  table.hline(stroke: 0.8pt),\n";
        out += bold_cells({"图上编号", "涉及", "未上图的原文"});
        out += "  table.hline(stroke: 0.5pt),\n";
        // Typst fills a table cell by cell, so each row must supply exactly three cells to match
        // the three columns declared above.
        for (const OmissionRow& r : unplotted) out += cell(r.number) + cell(r.involved) + cell(r.text);
        out += "  table.hline(stroke: 0.8pt),\n)\n";
    }
    return out;
}

std::string master_timeline_pdf_source(std::string_view title, bool landscape, const std::vector<std::string>& families,
                                       const std::vector<SourceIndexRow>& rows,
                                       const std::vector<OmissionRow>& omissions) {
    std::string out;
    out += "#set document(title: " + export_pdf::typst_string_literal(title) + ")\n";
    out += "#set page(paper: \"a4\", flipped: " + std::string(landscape ? "true" : "false") +
           ", margin: (top: 12.7mm, bottom: 12.7mm, left: 12.7mm, right: 12.7mm))\n";
    // The families are written as one font tuple, in the order they were given.
    out += "#set text(font: " + export_pdf::typst_font_tuple(families) +
           ", size: 10.5pt, fill: black, lang: \"zh\", region: \"CN\")\n";
    out += "#set heading(numbering: none)\n#show heading: set text(weight: \"bold\")\n\n";
    out += "#align(center)[#image(" + export_pdf::typst_string_literal(kPictureFile) +
           ", width: 100%, fit: \"contain\")]\n";
    // Without index rows the picture is the whole document.
    if (rows.empty()) return out;
    // The page break keeps the picture alone on the first page.
    out += "\n#pagebreak()\n\n== 溯源索引\n\n本表说明图上各元素分别出自材料何处，仅列对应关系，不含任何评价。\n\n";
    out += "#table(\n  columns: (auto, 1fr, auto, auto, 2fr),\n  stroke: none,\n  inset: 5pt,\n"
           "  table.hline(stroke: 0.8pt),\n";
    out += bold_cells({"图上编号", "卡片文字", "出自材料", "定位", "原文摘录"});
    out += "  table.hline(stroke: 0.5pt),\n";
    for (const SourceIndexRow& r : rows) {
        // Five cells for the five columns; one more or fewer would shift the rows that follow.
        out += cell(r.number) + cell(r.card) + cell(r.material) + cell(r.locator) + cell(r.quote);
    }
    out += "  table.hline(stroke: 0.8pt),\n)\n";
    if (!omissions.empty()) out += master_timeline_review_sections(omissions);
    return out;
}

Result render_master_timeline_pdf(export_pdf::TypstEngine& engine, std::string_view title, const std::string& svg,
                                  const std::vector<SourceIndexRow>& rows, const std::vector<OmissionRow>& omissions) {
    const auto [width, height] = timeline_chart::svg_size(svg);
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    // svg_size reports a size it cannot read as zero, which ends here.
    if (!(width > 0) || !(height > 0)) return std::unexpected(std::string("无法从图形读出画布尺寸"));
    // A square canvas counts as portrait.
    const bool landscape = width > height;
    // One unit of slack: a canvas drawn to the page's exact size may carry a
    // rounding remainder.
    const charts::A4CanvasBudget limits = charts::a4_canvas_limits(landscape);
    // The limits depend on the orientation just chosen, and one side over its limit is enough to
    // refuse the picture with a note instead of shrinking it.
    if (width > limits.width + 1 || height > limits.height + 1) {
        return std::unexpected(charts::a4_canvas_budget_note(width, height, landscape));
    }
    const auto& library = engine.font_library();
    if (!library) return std::unexpected(library.error());
    std::string shown(core::trim_unicode_whitespace(title));
    // A title made of blanks alone would leave the document title empty, so a fixed one is used.
    if (shown.empty()) shown = "时间轴";
    const std::string source = master_timeline_pdf_source(shown, landscape, family_list(*library), rows, omissions);
    export_pdf::CompileExtras extras;
    extras.files.emplace_back(std::string(kPictureFile), svg);
    return engine.compile(source, extras);
}

}  // namespace qm::master_timeline_export
