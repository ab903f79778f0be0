// The case analysis report page: the cleaned Markdown as HTML, level-2
// headings numbered as anchors and, with two or more, a contents section.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/core/html.h"
#include "documents/export/case_report_page.h"
#include "documents/export/document_export.h"
#include "documents/export/word_copy.h"
#include "documents/export/word_docx.h"
#include "documents/export/word_templates.h"
#include "documents/export_pdf/markdown_pdf.h"

namespace qm::exports {

namespace {

// Serif system fonts only: the page fetches nothing when opened.
constexpr std::string_view kReportSheet =
    "\n"
    "* {\n"
    "  box-sizing: border-box;\n"
    "  margin: 0;\n"
    "  padding: 0;\n"
    "}\n"
    ":root {\n"
    "  --parchment: #f5f4ed;\n"
    "  --ivory: #faf9f5;\n"
    "  --sand: #e8e6dc;\n"
    "  --border: #e8e6dc;\n"
    "  --border-soft:#e5e3d8;\n"
    "  --brand: #1B365D;\n"
    "  --brand-tint: #EEF2F7;\n"
    "  --brand-tint-2: #E4ECF5;\n"
    "  --near-black: #141413;\n"
    "  --dark-warm: #3d3d3a;\n"
    "  --charcoal: #4d4c48;\n"
    "  --olive: #504e49;\n"
    "  --stone: #6b6a64;\n"
    "  --serif: \"Songti SC\", \"STSong\", \"SimSun\", \"FangSong\", serif;\n"
    "  --sans: var(--serif);\n"
    "  --shadow-soft: 0 8px 32px rgba(20, 20, 19, 0.06);\n"
    "}\n"
    "@page {\n"
    "  size: A4;\n"
    "  margin: 20mm 22mm 22mm 22mm;\n"
    "  background: var(--parchment);\n"
    "}\n"
    "@page:first {\n"
    "  margin: 0;\n"
    "}\n"
    "html, body {\n"
    "  background: var(--parchment);\n"
    "  color: var(--near-black);\n"
    "  font-family: var(--serif);\n"
    "  font-size: 10.5pt;\n"
    "  line-height: 1.65;\n"
    "  letter-spacing: 0.3pt;\n"
    "  -webkit-font-smoothing: antialiased;\n"
    "  widows: 3;\n"
    "  orphans: 3;\n"
    "}\n"
    "@media screen {\n"
    "  body {\n"
    "    max-width: 210mm;\n"
    "    margin: 0 auto;\n"
    "    padding: 16mm 22mm 22mm 22mm;\n"
    "    background: var(--ivory);\n"
    "    box-shadow: var(--shadow-soft);\n"
    "    min-height: 100vh;\n"
    "  }\n"
    "}\n"
    ".cover {\n"
    "  min-height: 250mm;\n"
    "  padding: 36mm 0 0 0;\n"
    "  display: flex;\n"
    "  flex-direction: column;\n"
    "  break-after: page;\n"
    "}\n"
    ".cover-eyebrow {\n"
    "  font-size: 10pt;\n"
    "  color: var(--brand);\n"
    "  letter-spacing: 1.5pt;\n"
    "  font-weight: 500;\n"
    "  margin-bottom: 18pt;\n"
    "}\n"
    ".cover-title {\n"
    "  font-family: var(--serif);\n"
    "  font-size: 32pt;\n"
    "  font-weight: 500;\n"
    "  color: var(--near-black);\n"
    "  line-height: 1.18;\n"
    "  letter-spacing: 0.3pt;\n"
    "  margin-bottom: 12pt;\n"
    "}\n"
    ".cover-sub {\n"
    "  font-size: 13pt;\n"
    "  color: var(--olive);\n"
    "  margin-bottom: 28pt;\n"
    "}\n"
    ".cover-meta {\n"
    "  font-size: 10.5pt;\n"
    "  color: var(--stone);\n"
    "  line-height: 1.9;\n"
    "  margin-bottom: 24pt;\n"
    "}\n"
    ".cover-meta-row {\n"
    "  display: flex;\n"
    "  gap: 14pt;\n"
    "  align-items: baseline;\n"
    "}\n"
    ".cover-meta-row strong {\n"
    "  display: inline-block;\n"
    "  min-width: 60pt;\n"
    "  color: var(--dark-warm);\n"
    "  font-weight: 500;\n"
    "  letter-spacing: 0.5pt;\n"
    "}\n"
    ".cover-meta-row span {\n"
    "  color: var(--charcoal);\n"
    "}\n"
    ".cover-summary {\n"
    "  margin-top: 12pt;\n"
    "  padding: 14pt 18pt;\n"
    "  background: var(--brand-tint);\n"
    "  border-left: 2.5pt solid var(--brand);\n"
    "  border-radius: 0 2pt 2pt 0;\n"
    "  max-width: 90%;\n"
    "}\n"
    ".cover-summary-label {\n"
    "  display: block;\n"
    "  font-size: 9.5pt;\n"
    "  letter-spacing: 1.2pt;\n"
    "  color: var(--brand);\n"
    "  font-weight: 500;\n"
    "  margin-bottom: 6pt;\n"
    "}\n"
    ".cover-summary p {\n"
    "  font-size: 11pt;\n"
    "  color: var(--near-black);\n"
    "  line-height: 1.7;\n"
    "}\n"
    ".cover-foot {\n"
    "  margin-top: auto;\n"
    "  padding-top: 24pt;\n"
    "  font-size: 9pt;\n"
    "  color: var(--stone);\n"
    "  letter-spacing: 0.6pt;\n"
    "}\n"
    ".toc {\n"
    "  break-after: page;\n"
    "  padding-top: 8mm;\n"
    "}\n"
    ".toc-h {\n"
    "  font-size: 22pt;\n"
    "  font-weight: 500;\n"
    "  margin-bottom: 16pt;\n"
    "  border-left: 2.5pt solid var(--brand);\n"
    "  padding-left: 8pt;\n"
    "  color: var(--near-black);\n"
    "}\n"
    ".toc-item {\n"
    "  display: flex;\n"
    "  align-items: baseline;\n"
    "  gap: 12pt;\n"
    "  padding: 7pt 0;\n"
    "  border-bottom: 0.3pt dotted var(--border);\n"
    "  font-size: 11pt;\n"
    "  text-decoration: none;\n"
    "  color: var(--near-black);\n"
    "}\n"
    ".toc-item:last-of-type {\n"
    "  border-bottom: none;\n"
    "}\n"
    ".toc-num {\n"
    "  color: var(--brand);\n"
    "  font-weight: 500;\n"
    "  min-width: 30pt;\n"
    "  font-variant-numeric: tabular-nums;\n"
    "}\n"
    ".toc-title {\n"
    "  flex: 1;\n"
    "  color: var(--near-black);\n"
    "}\n"
    ".toc-item:hover {\n"
    "  background: var(--brand-tint);\n"
    "}\n"
    ".report-body h2 {\n"
    "  font-family: var(--serif);\n"
    "  font-size: 16pt;\n"
    "  font-weight: 500;\n"
    "  line-height: 1.25;\n"
    "  margin: 22pt 0 8pt;\n"
    "  color: var(--near-black);\n"
    "  border-left: 2.5pt solid var(--brand);\n"
    "  border-radius: 1.5pt;\n"
    "  padding-left: 8pt;\n"
    "  break-after: avoid;\n"
    "}\n"
    ".report-body h2:first-child {\n"
    "  margin-top: 0;\n"
    "}\n"
    ".report-body h3 {\n"
    "  font-size: 12pt;\n"
    "  font-weight: 500;\n"
    "  color: var(--near-black);\n"
    "  margin: 14pt 0 6pt;\n"
    "  break-after: avoid;\n"
    "}\n"
    ".report-body p {\n"
    "  margin: 6pt 0;\n"
    "  color: var(--dark-warm);\n"
    "  line-height: 1.7;\n"
    "  text-align: justify;\n"
    "}\n"
    ".report-body strong {\n"
    "  color: var(--near-black);\n"
    "  font-weight: 500;\n"
    "}\n"
    ".report-body ul, .report-body ol {\n"
    "  margin: 8pt 0 8pt 18pt;\n"
    "  color: var(--dark-warm);\n"
    "}\n"
    ".report-body li {\n"
    "  margin: 4pt 0;\n"
    "  line-height: 1.7;\n"
    "}\n"
    ".report-body li::marker {\n"
    "  color: var(--brand);\n"
    "}\n"
    ".report-body blockquote {\n"
    "  margin: 12pt 0;\n"
    "  padding: 10pt 16pt;\n"
    "  border-left: 2.5pt solid var(--brand);\n"
    "  background: var(--brand-tint);\n"
    "  border-radius: 0 2pt 2pt 0;\n"
    "  color: var(--near-black);\n"
    "  font-style: normal;\n"
    "}\n"
    ".report-body code {\n"
    "  background: var(--sand);\n"
    "  padding: 1pt 6pt;\n"
    "  border-radius: 2pt;\n"
    "  font-family: \"SF Mono\", \"JetBrains Mono\", Consolas, monospace;\n"
    "  font-size: 9.5pt;\n"
    "  color: var(--brand);\n"
    "}\n"
    ".report-body pre {\n"
    "  background: var(--near-black);\n"
    "  color: var(--sand);\n"
    "  padding: 12pt 16pt;\n"
    "  border-radius: 4pt;\n"
    "  overflow-x: auto;\n"
    "  margin: 12pt 0;\n"
    "  font-family: \"SF Mono\", \"JetBrains Mono\", Consolas, monospace;\n"
    "  font-size: 9pt;\n"
    "  line-height: 1.5;\n"
    "}\n"
    ".report-body pre code {\n"
    "  background: transparent;\n"
    "  border: 0;\n"
    "  color: inherit;\n"
    "  padding: 0;\n"
    "}\n"
    ".report-body table {\n"
    "  border-collapse: collapse;\n"
    "  width: 100%;\n"
    "  margin: 12pt 0;\n"
    "  font-size: 10pt;\n"
    "}\n"
    ".report-body th, .report-body td {\n"
    "  border: 0.5pt solid var(--border);\n"
    "  padding: 7pt 10pt;\n"
    "  text-align: left;\n"
    "  vertical-align: top;\n"
    "}\n"
    ".report-body th {\n"
    "  background: var(--brand-tint);\n"
    "  font-weight: 500;\n"
    "  color: var(--near-black);\n"
    "  font-size: 9.5pt;\n"
    "  letter-spacing: 0.3pt;\n"
    "  border-bottom: 1pt solid var(--brand);\n"
    "}\n"
    ".report-body hr {\n"
    "  margin: 20pt 0;\n"
    "  border: 0;\n"
    "  height: 0.5pt;\n"
    "  background: var(--border);\n"
    "}\n"
    ".report-body a {\n"
    "  color: var(--brand);\n"
    "  text-decoration: none;\n"
    "  border-bottom: 0.5pt solid var(--brand-tint-2);\n"
    "}\n"
    ".report-body a:hover {\n"
    "  border-bottom-color: var(--brand);\n"
    "}\n"
    ".report-footer {\n"
    "  margin-top: 36pt;\n"
    "  padding-top: 12pt;\n"
    "  border-top: 0.5pt solid var(--border);\n"
    "  display: flex;\n"
    "  justify-content: space-between;\n"
    "  align-items: center;\n"
    "  font-size: 9pt;\n"
    "  color: var(--stone);\n"
    "  letter-spacing: 0.3pt;\n"
    "}\n"
    ".footer-note {\n"
    "  font-style: italic;\n"
    "}\n"
    "@media print {\n"
    "  body {\n"
    "    background: white;\n"
    "    padding: 0;\n"
    "    max-width: 100%;\n"
    "    box-shadow: none;\n"
    "  }\n"
    "  .cover, .toc, .report-body h2, .report-body h3 {\n"
    "    page-break-after: avoid;\n"
    "  }\n"
    "  .toc-item {\n"
    "    page-break-inside: avoid;\n"
    "  }\n"
    "  .report-body table {\n"
    "    page-break-inside: auto;\n"
    "  }\n"
    "  .report-body blockquote, .report-body pre {\n"
    "    page-break-inside: avoid;\n"
    "  }\n"
    "}";

// One heading found by number_sections and read by table_of_contents. The id is written both as
// the heading's anchor and as the target of its contents link, so the two must come from this one
// field.
struct Section {
    std::string id;
    // The heading's inner HTML without its tags: still HTML text, its "&"
    // and "<" written as entities, so it is placed as it stands.
    std::string text;
};

// Copies only the characters outside "<...>", using one flag and no parser: "<strong>争议</strong>
// 焦点" gives "争议 焦点". Entities are not decoded. "&lt;" holds no "<" character, so it passes through
// as text and stays valid HTML.
std::string without_tags(std::string_view html) {
    std::string out;
    bool in_tag = false;
    for (char c : html) {
        // A ">" met outside a tag fails the first two tests and is kept as text by the last one.
        if (c == '<') in_tag = true;
        else if (c == '>' && in_tag) in_tag = false;
        else if (!in_tag) out += c;
    }
    return out;
}

// Every bare "<h2>" with a closing tag after it becomes <h2 id="sec-N">;
// headings with attributes and other levels stay as they are.
std::string number_sections(const std::string& body, std::vector<Section>& sections) {
    constexpr std::string_view kOpen = "<h2>", kClose = "</h2>";
    std::string out;
    std::size_t at = 0;
    while (true) {
        // Everything before `at` has already been copied to the output, so each search starts
        // where the last heading ended.
        const std::size_t open = body.find(kOpen, at);
        if (open == std::string::npos) break;
        const std::size_t close = body.find(kClose, open + kOpen.size());
        // An opening tag with no closing tag after it ends the loop. The append below the loop
        // then copies that tag and the rest of the body unchanged.
        if (close == std::string::npos) break;
        Section s;
        // The number comes from the count of sections gathered so far, so the first heading is
        // "sec-1" when the caller passes an empty vector. It has to be read before the push_back
        // below.
        s.id = "sec-" + std::to_string(sections.size() + 1);
        // A view into `body`, which is not changed here, so it stays valid while the pieces go
        // into the separate output string.
        const std::string_view inner(body.data() + open + kOpen.size(), close - open - kOpen.size());
        s.text = without_tags(inner);
        // The stretch between the previous heading and this one, copied as it is.
        out.append(body, at, open - at);
        out += "<h2 id=\"" + s.id + "\">";
        // The heading keeps its inner tags in the body; only the copy in Section::text loses them.
        out += inner;
        out += kClose;
        // Going past the closing tag keeps the loop moving forward and avoids looking at the same
        // heading twice.
        at = close + kClose.size();
        sections.push_back(std::move(s));
    }
    // The tail after the last heading. Without a numbered heading `at` is still 0 and the whole
    // body is copied; when the body ends with a heading, `at` equals its size, which append
    // accepts and adds nothing.
    out.append(body, at, std::string::npos);
    return out;
}

// Builds one link per section in vector order, so the vector must already have been filled by
// number_sections. The links only work if the body with the matching ids lands on the same page.
std::string table_of_contents(const std::vector<Section>& sections) {
    // With no heading or a single one the result is an empty string, which the page inserts as it
    // is.
    if (sections.size() < 2) return {};
    std::string items;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        // Room for the 20 digits of the largest 64-bit value and the ending zero.
        char num[24];
        // Pads to two digits without cutting longer numbers: index 0 gives "01", index 11 gives
        // "12", index 99 gives "100". It matches the number in the id because both count the same
        // vector from one.
        std::snprintf(num, sizeof num, "%02zu", k + 1);
        // Neither part is escaped here: the id is made of "sec-" and digits, and the text is HTML
        // already.
        items += "<a class=\"toc-item\" href=\"#" + sections[k].id + "\"><span class=\"toc-num\">" + num +
                 "</span><span class=\"toc-title\">" + sections[k].text + "</span></a>";
    }
    // This heading is added after the body has been numbered, so it gets no anchor and does not
    // list itself.
    return "<section class=\"toc\">\n  <h2 class=\"toc-h\">目录</h2>\n  " + items + "\n</section>";
}

// "%Y-%m-%d %H:%M" at the fixed offset UTC+8.
std::string beijing_minute(std::chrono::system_clock::time_point now) {
    // 28800 seconds are 8 hours. The shift is made before the split into date and time, so the
    // day, month and year roll over by themselves: 16:30 UTC on the 17th becomes 00:30 on the
    // 18th.
    const std::time_t t = std::chrono::system_clock::to_time_t(now) + 28800;
    std::tm tm{};
    // The UTC split is used because the offset is already in the value; a local-time split would
    // add the machine's own zone on top. The _r form fills the caller's struct instead of a shared
    // static one.
    gmtime_r(&t, &tm);
    // A four-digit year gives 16 characters, such as "2026-12-17 09:30", plus the ending zero.
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &tm);
    return out;
}

}  // namespace

// Prepares the body, title and time first, then joins the page from top to bottom. The body has to
// come first although the contents stand before it on the page, because numbering the body is what
// fills the section list.
std::string render_case_report_html(std::string_view title, std::string_view markdown,
                                    std::chrono::system_clock::time_point now,
                                    const std::vector<DocumentFigure>& figures) {
    std::vector<Section> sections;
    // The calls run from the inside out: clean, convert to HTML, place the figures, number the
    // headings. Numbering looks for "<h2>" and so needs the HTML. On the way from
    // export_report_in_format the Markdown was cleaned once already, and the cleaning runs here
    // again.
    const std::string body = number_sections(
        place_figures_in_html(markdown_to_html(clean_markdown_for_export(markdown)), figures), sections);
    // Escaped once and used both in the title element and on the cover. The title is plain text,
    // unlike the body and the contents, which are HTML and must not be escaped again.
    const std::string shown = core::escape_html(title);
    // Formatted once, so that the cover and the footer show the same minute.
    const std::string generated = beijing_minute(now);
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1.0\">\n";
    page += "<title>" + shown + " · 案件分析报告</title>\n";
    page += "<meta name=\"author\" content=\"QuillMark\">\n";
    page += "<meta name=\"generator\" content=\"QuillMark / lumo long-doc\">\n";
    page += "<style>\n";
    // The sheet starts with its own line feed, which leaves an empty line after the style tag; the
    // tests look for exactly that.
    page += kReportSheet;
    page += "\n</style>\n</head>\n<body>\n";
    page += "  <!-- 封面 -->\n  <section class=\"cover\">\n";
    page += "    <div class=\"cover-eyebrow\">卷宗台 · QUILLMARK</div>\n";
    page += "    <h1 class=\"cover-title\">" + shown + "</h1>\n";
    page += "    <div class=\"cover-sub\">案件分析报告</div>\n";
    // The empty block and the indented blank line after it are matched literally by a test.
    page += "    <div class=\"cover-meta\"></div>\n    \n";
    page += "    <div class=\"cover-foot\">报告生成于 " + generated + "</div>\n  </section>\n\n";
    // With fewer than two sections only the HTML comment and blank lines remain here.
    page += "  <!-- 目录(可选) -->\n  " + table_of_contents(sections) + "\n\n";
    // The class on the article limits the ".report-body" rules to the report text, so the heading
    // rules there do not touch the cover or the contents.
    page += "  <!-- 正文 -->\n  <article class=\"report-body\">\n    " + body + "\n  </article>\n\n";
    page += "  <footer class=\"report-footer\">\n";
    page += "    <span>报告由 QuillMark 自动生成 · " + generated + "</span>\n";
    page += "    <span class=\"footer-note\">数据来源:案件全部文档,经 LLM 通读分析整理</span>\n";
    // The page ends without a line feed, which a test checks.
    page += "  </footer>\n</body>\n</html>";
    return page;
}

// Takes the generation time from the system clock and passes no figures, so a caller that has
// drawn figures needs the longer form.
std::string render_case_report_html(std::string_view title, std::string_view markdown) {
    return render_case_report_html(title, markdown, std::chrono::system_clock::now());
}

// Checks the format and the save path, makes the bytes in memory, then writes them in one place.
// Every failure returns before the write, so a report that cannot be rendered does not reach
// write_granted_export.
std::expected<std::string, std::string> export_report_in_format(export_pdf::TypstEngine& engine,
                                                                 commands::PathGrants& grants, std::string_view title,
                                                                 std::string_view markdown, std::string_view format,
                                                                 const std::string& save_path) {
    // Has to come first: the last branch below handles whatever is neither "html" nor "pdf" as
    // docx and relies on this check. The comparison is exact, so "PDF" is refused.
    if (format != "pdf" && format != "html" && format != "docx")
        return std::unexpected(std::string("报告导出格式只支持 html、docx 或 pdf"));
    // Asked before the rendering, so a refused path costs no work. Despite its name, `refused`
    // holds an error only when the check fails; that error goes to the caller as it is.
    if (auto refused = check_export_grant(grants, save_path); !refused) return std::unexpected(refused.error());
    ExportedBytes made;
    made.label = std::string(format);
    // A figure block is drawn as the document view draws it, in every format.
    const std::string cleaned = clean_markdown_for_export(markdown);
    if (format == "html") {
        // The Markdown and the figures in this result belong together: the page is built from the
        // rewritten text and puts these figures into it. Passing `cleaned` with them would break
        // the pair.
        const FiguredMarkdown drawn = draw_document_figures(cleaned);
        // The clock is read here because the short form of the renderer takes no figures.
        made.bytes = render_case_report_html(title, drawn.markdown, std::chrono::system_clock::now(), drawn.figures);
    } else if (format == "pdf") {
        // The PDF writer gets the cleaned text itself, without the drawing step of the other two
        // branches.
        auto pdf = plain_document_pdf(engine, title, cleaned);
        if (!pdf) return std::unexpected(pdf.error());
        made.bytes = std::move(*pdf);
    } else {
        // Word takes the pictures as a separate argument, so both the text and the images must
        // come from this one drawing result.
        const FiguredMarkdown drawn = draw_document_figures(cleaned);
        auto docx = write_markdown_docx(title, drawn.markdown, WordLayout::Base, base_word_template(), nullptr, nullptr,
                                        nullptr, nullptr, docx_figure_images(drawn));
        // This writer reports its own error type, which is turned into the plain text that this
        // function returns.
        if (!docx) return std::unexpected(docx.error().text());
        made.bytes = std::move(*docx);
    }
    // The one write for all three formats; its result, path or error, is the result of the export.
    return write_granted_export(grants, save_path, made);
}

// Chooses the route by template: none, learned, or any other. The format is passed on unchecked,
// so on the template routes it is up to the called functions to judge it.
std::expected<std::string, std::string> export_case_report(export_pdf::TypstEngine& engine,
                                                           commands::PathGrants& grants, std::string_view title,
                                                           std::string_view markdown,
                                                           const std::optional<std::string>& template_id,
                                                           std::string_view format, const std::string& save_path,
                                                           const LearnedDocxWriter* learned) {
    // Only a missing id means the default look; an id that is present, even an empty one, goes on
    // to the tests below.
    if (!template_id) return export_report_in_format(engine, grants, title, markdown, format, save_path);
    // Must be tested before the general route at the end, which would otherwise receive learned
    // ids too.
    if (is_learned_template(*template_id)) {
        // The writer is optional for callers, so a null pointer ends here with a message; the next
        // call dereferences it.
        if (!learned) return std::unexpected(std::string(kExportRouteNotReadyText));
        // Markdown comes before title here and in the call at the end, but after it in
        // export_report_in_format. Both are string views, so a swap would still compile.
        auto made = render_learned_export(engine, markdown, title, format, *learned);
        if (!made) return std::unexpected(std::move(made.error()));
        return write_granted_export(grants, save_path, *made);
    }
    // Takes the save path before the format, the reverse of export_report_in_format.
    return export_workbench_document(engine, grants, markdown, title, *template_id, save_path, format);
}

}  // namespace qm::exports
