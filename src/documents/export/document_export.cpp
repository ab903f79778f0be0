/*
 * Turns a Markdown document into the bytes of a PDF, Word or HTML file and writes them to disk.
 * The text is first cleaned of its leading comment and citation tail, then its diagrams are drawn,
 * and the format and template id choose a renderer whose bytes come back with a label. Failures
 * travel up as message texts in std::expected. Exports to a save dialog path check the write grant
 * before rendering and again before writing, and use it up only after the write. Learned templates
 * branch off in the command, ahead of the general routing.
 */
#include "documents/export/document_export.h"

#include "documents/export/design_docx.h"
#include "documents/export/design_templates.h"
#include "documents/export/document_figures.h"

#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "law/citation_authorization/citation_links.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/core/encoding.h"
#include "foundation/core/html.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export/word_copy.h"
#include "documents/export/word_docx.h"
#include "documents/export_design/html_writer.h"
#include "documents/export_design/slide_deck.h"
#include "documents/export_design/identity.h"
#include "documents/export_design/legal_profiles.h"
#include "documents/export_design/typst_writer.h"
#include "documents/export_pdf/cjk_markdown.h"
#include "documents/export_pdf/markdown_pdf.h"
#include "documents/export_pdf/typst_compile.h"
#include "foundation/core/error.h"

namespace qm::exports {

namespace {

// Only the text is lowered, so the prefix must be given in lower case: "legal:" matches "Legal:x",
// while a prefix of "Legal:" would match nothing. A text shorter than the prefix answers false.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && core::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

const std::string kSans = "\"Heiti SC\", SimHei, \"Noto Sans CJK SC\", \"PingFang SC\", \"Microsoft YaHei\", sans-serif";

// The look of headings, text and tables is set under main, so the title header that
// render_document_html puts outside main has its own rule, equal to main h1 in size and weight.
// The mark colours pair with the classes is_kept_inline_html lets through; a new colour needs
// both. In print the body gives up its padding because the @page margin takes its place.
std::string reading_sheet() {
    return R"(
* { box-sizing: border-box }
html { background: #f5f5f4 }
body { margin: 0 auto; max-width: 50rem; min-height: 100vh; padding: 2.5rem 3rem 6rem; background: #fff; color: #1a1a1a; font-family: "Songti SC", "STSong", "SimSun", "Noto Serif SC", serif; font-size: 16px; line-height: 1.9 }
.document-title { margin: 0 0 1.4rem; font-size: 1.45rem; font-weight: 700; line-height: 1.5; text-align: center }
main h1 { margin: 1.6rem 0 1.2rem; font-size: 1.45rem; font-weight: 700; line-height: 1.5; text-align: center }
main h2 { margin: 1.4rem 0 .8rem; font-size: 1.18rem; font-weight: 700; line-height: 1.5 }
main h3 { margin: 1.1rem 0 .6rem; font-size: 1.05rem; font-weight: 700; line-height: 1.5 }
main h4, main h5, main h6 { margin: 1rem 0 .5rem; font-size: 1rem; font-weight: 700; line-height: 1.5 }
main p { margin: .6rem 0; text-align: justify }
main ul, main ol { margin: .6rem 0; padding-left: 1.8rem }
main li { margin: .25rem 0 }
main table { width: 100%; margin: 1rem 0; border-collapse: collapse; table-layout: fixed; font-size: .95rem }
main th, main td { padding: .55rem .7rem; border: 1px solid #c8c8c8; text-align: left; vertical-align: top; word-wrap: break-word }
main th { background: #d6e3f0; font-weight: 700; text-align: center }
main blockquote { margin: .8rem 0; padding-left: 1rem; border-left: 3px solid #d0d0d0; color: #555 }
main hr { margin: 1.5rem 0; border: 0; border-top: 1px solid #d8d8d8 }
main code { padding: .1rem .3rem; border-radius: 3px; background: #f0f0f0; font-family: ui-monospace, "SFMono-Regular", Menlo, monospace; font-size: .9em }
main del { text-decoration: line-through; text-decoration-thickness: .08em }
main u { text-decoration: underline; text-decoration-thickness: .08em; text-underline-offset: .12em }
main mark { padding: 0 .12em; border-radius: .15em }
main mark.hl-green { background: #bbf7d0 }
main mark.hl-blue { background: #a5f3fc }
main mark.hl-pink { background: #fbcfe8 }
main mark.hl-yellow { background: #fef08a }
main pre { margin: .8rem 0; padding: 1rem 1.25rem; overflow-x: auto; border-radius: 10px; background: #f3f4f6; white-space: pre-wrap; overflow-wrap: anywhere; line-height: 1.9 }
main pre code { padding: 0; background: transparent; font-family: inherit; font-size: 1em }
main img { display: block; max-width: 100%; height: auto; margin: 1rem auto }
@media print { main img { max-height: 120mm; width: auto } }
@page { size: A4; margin: 25.4mm }
@media print { html { background: #fff } body { max-width: none; min-height: auto; padding: 0 } h1, h2, h3, h4, h5, h6 { break-after: avoid } table, blockquote, pre { break-inside: avoid } }
)";
}

// On screen the body imitates the A4 sheet: 210mm wide with border-box sizing and 18mm of padding
// on either side, it leaves a 174mm text column. In print the padding drops to zero and an @page
// margin of the same 22mm and 18mm takes over, so the column stays 174mm; change both together.
// The raw string is closed and reopened around each kSans, whose inner quotes belong to the CSS.
std::string letter_sheet() {
    return R"(
* { box-sizing: border-box }
html { background: #e8e6e1 }
body { margin: 0 auto; max-width: 210mm; min-height: 297mm; padding: 22mm 18mm; background: #fbf8f2; color: #2c2418; font-family: "Songti SC", "STSong", "Noto Serif CJK SC", "Noto Serif SC", SimSun, "Source Han Serif SC", serif; font-size: 12pt; line-height: 1.85; box-shadow: 0 0 0 1px #e4d9c5, 0 8px 28px rgba(60,40,10,.08) }
.letterhead { border-bottom: 1.5px solid #8b6914; padding-bottom: .7em; margin-bottom: 1.4em; text-align: center }
.letterhead .firm { font-family: )" + kSans + R"(; font-size: 16pt; letter-spacing: .18em; color: #5c4810 }
.letterhead .meta { margin-top: .55em; font-size: 9.5pt; color: #7a6840 }
.document-title { font-family: )" + kSans + R"(; margin: 0 0 1.2em; font-size: 16pt; font-weight: 700; line-height: 1.55; text-align: center; color: #2a220f }
main h1 { font-family: )" + kSans + R"(; margin: 1.6em 0 1.2em; font-size: 16pt; font-weight: 700; line-height: 1.55; text-align: center; color: #2a220f }
main h2 { font-family: )" + kSans + R"(; margin: 1.6em 0 .7em; font-size: 13pt; color: #3d3010; border-left: 3px solid #c4a35a; padding-left: .55em }
main h3 { font-family: )" + kSans + R"(; margin: 1.2em 0 .5em; font-size: 12pt; color: #4a3c18 }
main h4, main h5, main h6 { margin: 1em 0 .5em; font-size: 11.5pt; font-weight: 700; color: #4a3c18 }
main p { text-indent: 2em; margin: .55em 0; text-align: justify }
main ul, main ol { margin: .5em 0 .8em 1.2em; padding: 0 }
main li { margin: .35em 0 }
main table { width: 100%; margin: 1.1em 0 1.4em; border-collapse: collapse; table-layout: fixed; font-size: 10.5pt; line-height: 1.45; border: 1px solid #d4c4a0; background: #fffdf8 }
main th, main td { padding: 8px 10px; vertical-align: top; word-wrap: break-word; overflow-wrap: anywhere }
main th { background: #efe4cc; color: #4a3c18; border-bottom: 1.5px solid #c4a35a; font-weight: 700; text-align: center; font-family: )" + kSans + R"( }
main td { border-bottom: 1px solid #e8dcc4 }
main tr:nth-child(even) td { background: #faf6ee }
main blockquote { margin: .8rem 0; padding-left: 1rem; border-left: 3px solid #c4a35a; color: #5a4a28; background: #f7f0e4 }
main hr { margin: 1.5rem 0; border: 0; border-top: 1px solid #e0d2b8 }
main code { padding: .1rem .3rem; border-radius: 3px; background: #f0ebe0; font-family: ui-monospace, Menlo, monospace; font-size: .9em }
main del { text-decoration: line-through }
main u { text-decoration: underline; text-underline-offset: .12em }
main mark { padding: 0 .12em; border-radius: .15em }
main mark.hl-green { background: #bbf7d0 }
main mark.hl-blue { background: #a5f3fc }
main mark.hl-pink { background: #fbcfe8 }
main mark.hl-yellow { background: #fef08a }
main pre { margin: .8rem 0; padding: 1rem 1.25rem; overflow-x: auto; border-radius: 6px; background: #f3ebe0; white-space: pre-wrap; overflow-wrap: anywhere; line-height: 1.7 }
main pre code { padding: 0; background: transparent; font-family: inherit; font-size: 1em }
main img { display: block; max-width: 100%; height: auto; margin: 1rem auto }
@media print { main img { max-height: 120mm; width: auto } }
@page { size: A4; margin: 22mm 18mm }
@media print { html { background: #fff } body { max-width: none; min-height: auto; padding: 0; margin: 0; box-shadow: none; background: #fff } h1, h2, h3, h4, h5, h6 { break-after: avoid } table, blockquote, pre { break-inside: avoid } }
)";
}

// The raw HTML a document may carry: formatting that cannot run anything.
bool is_kept_inline_html(std::string_view html) {
    // Whole tags compared byte for byte: a plain u tag passes, the same tag with a style attribute
    // does not, and upper case passes only for U. Raising the array size without adding an entry
    // would leave an empty view in it that matches empty text.
    static constexpr std::array<std::string_view, 17> kKept = {
        "<u>",   "</u>",  "<br>",  "<br/>", "<br />", "<sup>", "</sup>", "<sub>", "</sub>",
        "<mark>", "</mark>", "<mark class=\"hl-green\">", "<mark class=\"hl-blue\">",
        "<mark class=\"hl-pink\">", "<mark class=\"hl-yellow\">", "<U>", "</U>"};
    for (auto kept : kKept)
        if (html == kept) return true;
    return false;
}

// Answers whether a link or image destination must be emptied. Surrounding blanks and letter case
// are ignored, so " JavaScript:x" is judged as "javascript:x".
bool is_script_url(std::string_view url) {
    const std::string lower = core::ascii_lower(core::trim(url));
    for (std::string_view scheme : {"javascript:", "vbscript:", "file:"})
        if (lower.starts_with(scheme)) return true;
    // Data URLs are refused unless they start with one of the four bitmap types:
    // "data:image/png;base64,..." is kept, "data:text/html,..." is not. SVG, which can carry
    // script, is not among them and is refused.
    if (lower.starts_with("data:")) {
        for (std::string_view image : {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/webp"})
            if (lower.starts_with(image)) return false;
        return true;
    }
    return false;
}

// Raw HTML other than the kept formatting becomes text, and script links
// lose their destination, so a page opened from disk runs nothing.
void neutralise_raw_html(cmark_node* root) {
    // Nodes are gathered first and changed afterwards, because freeing a node while the cmark
    // iterator still walks the tree could leave the iterator on a dead node.
    std::vector<cmark_node*> inline_html, block_html, links;
    cmark_iter* iter = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_HTML_INLINE: inline_html.push_back(node); break;
            case CMARK_NODE_HTML_BLOCK: block_html.push_back(node); break;
            case CMARK_NODE_LINK: case CMARK_NODE_IMAGE: links.push_back(node); break;
            default: break;
        }
    }
    cmark_iter_free(iter);
    // Inline HTML arrives one tag at a time, so an underlined word is two nodes with text between
    // them, each judged alone. A rejected tag becomes a text node with the same characters, which
    // the renderer then escapes.
    for (cmark_node* node : inline_html) {
        const char* lit = cmark_node_get_literal(node);
        if (is_kept_inline_html(core::trim(lit ? lit : ""))) continue;
        cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(text, lit ? lit : "");
        // cmark_node_replace unlinks the old node without freeing it, so the free is needed and
        // must come second.
        cmark_node_replace(node, text);
        cmark_node_free(node);
    }
    // HTML blocks are not compared with the kept list. In cmark a text node cannot stand directly
    // under the document, so it is wrapped in a paragraph that takes the block's place; the line
    // break that ends the block is trimmed off.
    for (cmark_node* node : block_html) {
        const char* lit = cmark_node_get_literal(node);
        cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
        cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(text, std::string(core::trim_end(lit ? lit : "")).c_str());
        cmark_node_append_child(para, text);
        cmark_node_replace(node, para);
        cmark_node_free(node);
    }
    // The node itself stays and only its destination is emptied, so a link's label or an image's
    // alternative text is still there to read.
    for (cmark_node* node : links) {
        const char* url = cmark_node_get_url(node);
        if (url && is_script_url(url)) cmark_node_set_url(node, "");
    }
}

// A bare file name such as "a.pdf" has no parent, so "." stands for the current folder. An empty
// path is no directory, and check_export_grant would otherwise take the folder for missing and
// leave the path to the write.
std::filesystem::path parent_folder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string not_ready() { return std::string(kExportRouteNotReadyText); }

// The drawings as the plain PDF places them: SVG pixels are 0.75 pt.
std::vector<export_pdf::PlainFigure> plain_figures(const FiguredMarkdown& drawn) {
    std::vector<export_pdf::PlainFigure> out;
    // A figure 800 pixels wide in PNG is 400 SVG pixels, placed 300 pt wide. Dividing by 2.0 keeps
    // fractions.
    for (const DocumentFigure& figure : drawn.figures) {
        // The PNG is drawn at twice the SVG's size.
        out.push_back({figure.name, figure.svg, figure.width_px / 2.0 * 0.75});
    }
    return out;
}

}  // namespace

// The leading comment goes first, so a CITATIONS marker inside it does not cut the document. A
// comment, a blank line, "Text", then the marker and its list leave "Text".
std::string clean_markdown_for_export(std::string_view markdown) {
    std::string_view text = core::trim_start(markdown);
    if (text.size() >= 4 && text.starts_with("<!--")) {
        // Only one comment is taken, and one that is never closed stays in the text. The 3 skips
        // the closing mark itself.
        if (const auto end = text.find("-->"); end != std::string_view::npos)
            text = core::trim_start(text.substr(end + 3));
    }
    if (const auto cut = text.find("<CITATIONS>"); cut != std::string_view::npos) text = text.substr(0, cut);
    return citation_authorization::split_citation_link_definitions(core::trim_end(text));
}

std::string markdown_to_html(std::string_view markdown) {
    auto doc = export_pdf::parse_export_markdown(markdown);
    // Must run before the rendering: CMARK_OPT_UNSAFE makes the renderer pass raw HTML and link
    // destinations through as they are. Without that option cmark would leave out the kept tags,
    // such as u and mark, as well.
    neutralise_raw_html(doc.get());
    char* html = cmark_render_html(doc.get(), CMARK_OPT_UNSAFE, nullptr);
    std::string out = html ? html : "";
    free(html);
    return out;
}

// Expects Markdown already cleaned and with its diagrams drawn; neither happens here. The title is
// trimmed and escaped because it goes into the page as text twice, in the title element and in the
// heading above main, while the body comes as finished HTML.
std::string render_document_html(std::string_view title, std::string_view markdown, bool letter_style,
                                 const std::vector<DocumentFigure>& figures) {
    // Figures are placed in the finished HTML, after neutralise_raw_html has run, as that step
    // would turn raw markup into visible text.
    const std::string body = place_figures_in_html(markdown_to_html(markdown), figures);
    const std::string shown = core::escape_html(core::trim(title));
    const std::string letterhead =
        letter_style ? "<header class=\"letterhead\"><div class=\"firm\">法律意见书</div><div class=\"meta\">客户专递 · "
                       "内部文件</div></header>"
                     : "";
    std::string page;
    page += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + shown + "</title>\n";
    page += "<meta name=\"generator\" content=\"QuillMark / editor-html\">\n<style>\n";
    page += (letter_style ? letter_sheet() : reading_sheet()) + "\n</style>\n</head>\n<body>\n";
    page += letterhead + "\n";
    page += "<header class=\"document-title\">" + shown + "</header>\n";
    page += "<main>" + body + "</main>\n</body>\n</html>";
    return page;
}

// Draws the diagrams itself, as plain_document_html does, so callers pass the Markdown undrawn;
// cleaning it is left to them.
std::expected<std::string, std::string> plain_document_pdf(export_pdf::TypstEngine& engine, std::string_view title,
                                                           std::string_view markdown) {
    const FiguredMarkdown drawn = draw_document_figures(markdown);
    return export_pdf::export_markdown_pdf(engine, title, drawn.markdown, plain_figures(drawn));
}

std::string plain_document_html(std::string_view title, std::string_view markdown) {
    const FiguredMarkdown drawn = draw_document_figures(markdown);
    return render_document_html(title, drawn.markdown, false, drawn.figures);
}

std::expected<std::string, std::string> render_lecture_html(std::string_view markdown,
                                                            export_design::IdentityContext context) {
    const FiguredMarkdown drawn = draw_document_figures(markdown);
    // One context holding the figures serves both the deck and the page, so the two work from the
    // same drawings. The passed context is moved from here and must not be read afterwards.
    const auto figured = with_document_figures(std::move(context), drawn);
    return export_design::render_report_html(export_design::build_slide_deck(drawn.markdown, figured), figured);
}

// Looks for a line that starts, after leading blanks, with "# "; if there is one, or add is false,
// the Markdown comes back unchanged. "## Part" does not count, as its second character is no
// blank. With add set, title "A" and text "b" give "# A", an empty line and "b".
std::string ensure_title_heading(std::string_view title, std::string_view markdown, bool add) {
    std::size_t start = 0;
    while (start <= markdown.size()) {
        const auto nl = markdown.find('\n', start);
        std::string_view line = markdown.substr(start, nl == std::string_view::npos ? markdown.npos : nl - start);
        line = core::trim_start(line);
        if (line.starts_with("# ")) return std::string(markdown);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!add) return std::string(markdown);
    return "# " + std::string(title) + "\n\n" + std::string(markdown);
}

bool is_legal_profile_template(std::string_view id) { return starts_with_ascii_ci(core::trim(id), "legal:"); }
// Looser than the resolver: "Design:T1" counts as a design id here, yet resolve_design_template
// refuses it, so a true answer does not promise a family.
bool is_design_template(std::string_view id) { return starts_with_ascii_ci(core::trim(id), "design:"); }
bool is_lecture_design_template(std::string_view id) {
    const auto t = core::trim(id);
    // The whole id must match, and "design:d1" is 9 characters, so "design:d10" is no lecture. A
    // lecture id also satisfies is_design_template, so callers must ask for the lecture first.
    return t.size() == 9 && core::ascii_lower(t) == "design:d1";
}

// Lower-case prefixes are removed before upper-case ones, with no way back to the first loop. "
// design:design:T6" gives "t6", while "DESIGN:design:T1" keeps its inner prefix and gives
// "design:t1".
std::string design_family_id(std::string_view reference) {
    std::string_view t = core::trim(reference);
    while (t.starts_with("design:")) t.remove_prefix(7);
    while (t.starts_with("DESIGN:")) t.remove_prefix(7);
    return core::ascii_lower(t);
}

// Families other than T6 pass with any format. The format is lowered for the comparison, so "DOCX"
// passes for T6 too, although render_export_document itself takes only the lower-case names.
std::expected<void, std::string> check_design_export_format(std::string_view reference, std::string_view format) {
    if (design_family_id(reference) == "t6" && core::ascii_lower(format) != "docx")
        return std::unexpected(std::string("合同版式目前只出 Word"));
    return {};
}

// The format picks one of three blocks, and each deals with the lecture, legal and design kinds
// before it falls back to the plain route. An id of none of these kinds is therefore no error.
std::expected<ExportedBytes, std::string> render_export_document(export_pdf::TypstEngine& engine,
                                                                 std::string_view markdown, std::string_view title,
                                                                 std::string_view template_id,
                                                                 std::string_view format) {
    // Formats are matched exactly, so "PDF" is refused, and that happens before any cleaning or
    // drawing.
    if (format != "pdf" && format != "docx" && format != "html")
        return std::unexpected(std::string("仅支持导出 docx、html 或 pdf"));
    // A learned template is never read here: the command and the report
    // export take "custom:" ids to their own route first, so here such an id
    // is a plain one.
    const std::string cleaned = clean_markdown_for_export(markdown);
    // Every format carries the document's diagrams drawn, as the document
    // view shows them.
    const FiguredMarkdown drawn = draw_document_figures(cleaned);
    // Holds drawn by reference, so it must not outlive this call.
    const auto with_figures = [&drawn](export_design::IdentityContext context) {
        return with_document_figures(std::move(context), drawn);
    };
    // The flags overlap: "design:d1" sets both lecture and design. Each block tests lecture before
    // design, or the id would go to resolve_design_template as a family.
    const bool legal = is_legal_profile_template(template_id);
    const bool lecture = is_lecture_design_template(template_id);
    const bool design = is_design_template(template_id);
    if (format == "pdf") {
        if (legal) return std::unexpected(std::string("文种版式目前只出 Word"));
        if (lecture) return std::unexpected(std::string("讲演模板只支持 HTML"));
        if (design) {
            // Has to come before the resolving: T6 resolves without error, so without this check
            // it would go on to the typesetter instead of being refused.
            if (auto ok = check_design_export_format(template_id, "pdf"); !ok) return std::unexpected(ok.error());
            auto spec = resolve_design_template(template_id);
            if (!spec) return std::unexpected(spec.error());
            const auto context = with_figures(export_design::new_export_context(title));
            auto pdf = export_design::prepare_typst_design(engine, *spec, drawn.markdown, context);
            if (!pdf) return std::unexpected(pdf.error());
            return ExportedBytes{std::move(*pdf), "PDF"};
        }
        // The Markdown carries the references and the drawings travel beside it, sized in points
        // by plain_figures.
        auto pdf = export_pdf::export_markdown_pdf(engine, title, drawn.markdown, plain_figures(drawn));
        if (!pdf) return std::unexpected(pdf.error());
        return ExportedBytes{std::move(*pdf), "PDF"};
    }
    if (format == "docx") {
        if (lecture) return std::unexpected(std::string("讲演模板只支持 HTML"));
        if (legal) {
            // The prefix alone does not make a valid style; an id that cannot be parsed ends the
            // export with the parser's message.
            auto kind = export_design::parse_document_style_id(template_id);
            if (!kind) return std::unexpected(kind.error());
            const export_design::DesignSpec spec = export_design::legal_document_profile_styles(*kind);
            const auto context = with_figures(export_design::new_export_context(title));
            // With add false the Markdown goes through as it is, with or without a title heading.
            auto docx = write_design_docx(spec, ensure_title_heading(title, drawn.markdown, false), context);
            if (!docx) return std::unexpected(docx.error());
            return ExportedBytes{std::move(*docx), "docx"};
        }
        if (design) {
            // No format check on this route, as T6, the one restricted family, may be written as
            // Word.
            auto spec = resolve_design_template(template_id);
            if (!spec) return std::unexpected(spec.error());
            const auto context = with_figures(export_design::new_export_context(title));
            auto docx = write_design_docx(*spec, drawn.markdown, context);
            if (!docx) return std::unexpected(docx.error());
            return ExportedBytes{std::move(*docx), "docx"};
        }
        auto docx = render_docx_with_style(title, drawn.markdown, template_id, nullptr, nullptr, docx_figure_images(drawn));
        if (!docx) return std::unexpected(docx.error().text());
        return ExportedBytes{std::move(*docx), "docx"};
    }
    // From here on the format is html, the one value left after the test at the top.
    if (legal) return std::unexpected(std::string("文种版式目前只出 Word"));
    if (lecture) {
        // render_lecture_html draws the diagrams itself, so it gets the cleaned text and a context
        // without figures, not the drawn ones.
        auto html = render_lecture_html(cleaned, export_design::new_export_context(title));
        if (!html) return std::unexpected(std::move(html.error()));
        return ExportedBytes{std::move(*html), "HTML"};
    }
    if (design) {
        if (auto ok = check_design_export_format(template_id, "html"); !ok) return std::unexpected(ok.error());
        auto spec = resolve_design_template(template_id);
        if (!spec) return std::unexpected(spec.error());
        const auto context = with_figures(export_design::new_export_context(title));
        return ExportedBytes{export_design::render_export_style_html(*spec, drawn.markdown, context), "HTML"};
    }
    // The letter sheet needs the id exactly as "opinion_letter", with no trimming or case folding;
    // any other id that gets this far takes the reading sheet.
    return ExportedBytes{render_document_html(title, drawn.markdown, template_id == "opinion_letter", drawn.figures), "HTML"};
}

// A PNG of 800 by 600 pixels is placed at 400 by 300, the size of the SVG it was drawn from.
std::vector<DocxImage> docx_figure_images(const FiguredMarkdown& drawn) {
    std::vector<DocxImage> figures;
    for (const DocumentFigure& figure : drawn.figures)
        figures.push_back({figure.png, figure.width_px / 2, figure.height_px / 2, figure.name});
    return figures;
}

// No trimming or case folding, unlike the legal and design tests: " custom:a" and "Custom:a" are
// not learned ids and take the plain route.
bool is_learned_template(std::string_view id) { return id.starts_with("custom:"); }

// docx_writer is called for docx alone and must then hold a function, as an empty std::function
// throws when called. The pdf and html routes use the plain functions, which draw the diagrams
// themselves and so get the cleaned, undrawn text.
std::expected<ExportedBytes, std::string> render_learned_export(export_pdf::TypstEngine& engine,
                                                                std::string_view markdown, std::string_view title,
                                                                std::string_view format,
                                                                const LearnedDocxWriter& docx_writer) {
    if (format != "pdf" && format != "docx" && format != "html")
        return std::unexpected(std::string("仅支持导出 docx、html 或 pdf"));
    const std::string cleaned = clean_markdown_for_export(markdown);
    if (format == "pdf") {
        auto pdf = plain_document_pdf(engine, title, cleaned);
        if (!pdf) return std::unexpected(pdf.error());
        return ExportedBytes{std::move(*pdf), "PDF"};
    }
    if (format == "html") return ExportedBytes{plain_document_html(title, cleaned), "HTML"};
    // The learned look shapes the Word file; the diagrams are drawn in it as
    // in every other export.
    const FiguredMarkdown drawn = draw_document_figures(cleaned);
    auto docx = docx_writer(title, drawn.markdown, docx_figure_images(drawn));
    if (!docx) return std::unexpected(std::move(docx.error()));
    return ExportedBytes{std::move(*docx), "docx"};
}

// The grant is checked before rendering, so a refused path costs no work, and again in
// write_granted_export, right before the file is written. A rendering error returns before the
// write and leaves both the target and the grant untouched.
std::expected<std::string, std::string> export_workbench_document(export_pdf::TypstEngine& engine,
                                                                  commands::PathGrants& grants,
                                                                  std::string_view markdown, std::string_view title,
                                                                  std::string_view template_id,
                                                                  const std::string& output_path,
                                                                  std::string_view format,
                                                                  const std::function<void()>& before_rename) {
    if (auto refused = check_export_grant(grants, output_path); !refused) return std::unexpected(refused.error());
    auto made = render_export_document(engine, markdown, title, template_id, format);
    if (!made) return std::unexpected(std::move(made.error()));
    return write_granted_export(grants, output_path, *made, before_rename);
}

// Consults no grants, so the caller answers for output_path being a place the program may write
// to.
std::expected<std::string, std::string> export_document_to_file(std::string_view markdown, std::string_view title,
                                                                std::string_view template_id,
                                                                const std::filesystem::path& output_path,
                                                                std::string_view format,
                                                                const std::function<void()>& before_rename) {
    auto made = render_export_document(export_pdf::shared_typst_engine(), markdown, title, template_id, format);
    if (!made) return std::unexpected(std::move(made.error()));
    if (auto written = write_file_atomically(output_path, made->bytes, made->label, before_rename); !written)
        return std::unexpected(written.error().text());
    return output_path.string();
}

// Reads the grants without using them up, so one export can ask both before rendering and before
// writing.
std::expected<void, std::string> check_export_grant(const commands::PathGrants& grants,
                                                    const std::string& output_path) {
    // Only where the user chose to save: a page cannot name any other file.
    // A folder that is gone since the dialog answered fails at the write,
    // which names the missing folder; nothing is written then.
    if (!grants.may_write(output_path) && std::filesystem::is_directory(parent_folder(output_path)))
        return std::unexpected(commands::save_not_granted_text(output_path));
    return {};
}

std::expected<std::string, std::string> write_granted_export(commands::PathGrants& grants,
                                                             const std::string& output_path,
                                                             const ExportedBytes& made,
                                                             const std::function<void()>& before_rename) {
    if (auto refused = check_export_grant(grants, output_path); !refused) return std::unexpected(refused.error());
    if (auto written = write_file_atomically(output_path, made.bytes, made.label, before_rename); !written)
        return std::unexpected(written.error().text());
    // Reached only after a successful write; a failed one leaves the grant in place, so the same
    // path can be tried again.
    grants.consume_write(output_path);
    return output_path;
}

// The source is captured by value, so the handler keeps its own copy. Whether it is empty is
// tested at each call for a learned template, not at registration.
void register_document_export_commands(commands::CommandTable& table, LearnedTemplateSource learned) {
    table.add_async("export_workbench_document", [learned](commands::CommandCall& call) -> commands::CommandAnswer {
        const auto markdown = QM_TRY(call.arg<std::string>("markdown"));
        const auto title = QM_TRY(call.arg<std::string>("title"));
        const auto template_id = QM_TRY(call.arg<std::string>("templateId"));
        const auto output_path = QM_TRY(call.arg<std::string>("outputPath"));
        const auto format = QM_TRY(call.arg<std::string>("format"));
        // Starts out as a success holding an empty string, so each branch must assign it or return
        // before it is read.
        std::expected<std::string, std::string> done;
        if (is_learned_template(template_id)) {
            if (!learned) return commands::CommandAnswer::failure(not_ready());
            // The path is checked before the template is fetched and the document rendered, so a
            // refusal comes without that work; write_granted_export checks it again.
            if (auto refused = check_export_grant(commands::path_grants(), output_path); !refused)
                return commands::CommandAnswer::failure(std::move(refused.error()));
            // Fetched for every format, so a template whose source refuses it ends pdf and html
            // exports too, although those do not use the writer.
            auto writer = learned(call, template_id);
            if (!writer) return commands::CommandAnswer::failure(std::move(writer.error()));
            auto made = render_learned_export(export_pdf::shared_typst_engine(), markdown, title, format, *writer);
            if (!made) return commands::CommandAnswer::failure(std::move(made.error()));
            done = write_granted_export(commands::path_grants(), output_path, *made);
        } else {
            done = export_workbench_document(export_pdf::shared_typst_engine(), commands::path_grants(), markdown,
                                             title, template_id, output_path, format);
        }
        if (!done) return commands::CommandAnswer::failure(std::move(done.error()));
        // Reached only once the file is written, so refused and failed exports are not counted;
        // both branches share this one count.
        commands::count_feature_usage(call.managed_state(), "action:workbench_document_export");
        return commands::CommandAnswer::of(*done);
    });
}

}  // namespace qm::exports
