#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/commands/path_grants.h"
#include "foundation/core/process.h"
#include "documents/export/case_report_page.h"
#include "documents/export/export.h"
#include "documents/export/word_docx.h"
#include "documents/export_pdf/typst_compile.h"

namespace qm::exports {
namespace {

namespace fs = std::filesystem;

// A loan with a guarantee: three parties, two relations, the way a drafted
// document embeds it.
const std::string kLoanMap =
    "```quillmark-visual\n"
    "{\"layout\": \"legal_relation\", \"title\": \"借款担保关系\",\n"
    " \"nodes\": [{\"id\": \"lender\", \"label\": \"出借人张伟\"}, {\"id\": \"borrower\", \"label\": \"借款人李强\"},\n"
    "           {\"id\": \"guarantor\", \"label\": \"保证人王芳\"}],\n"
    " \"relations\": [{\"from\": \"lender\", \"to\": \"borrower\", \"label\": \"民间借贷\"},\n"
    "               {\"from\": \"guarantor\", \"to\": \"lender\", \"label\": \"连带保证\", \"style\": \"dashed\"}]}\n"
    "```\n";

const std::string kDocument = "# 案件分析\n\n一、当事人之间的关系如下。\n\n" + kLoanMap + "\n二、结论：借款成立。\n";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto done = core::run_process(core::ProcessSpec{.program = program, .args = args});
    return done ? done->stdout_data : std::string();
}

// Images pdfimages lists (the lines after its two header lines).
size_t listed_images(const fs::path& pdf) {
    std::istringstream lines(run("pdfimages", {"-list", pdf.string()}));
    std::string line;
    size_t n = 0;
    for (int i = 0; std::getline(lines, line); ++i)
        if (i >= 2 && !line.empty()) ++n;
    return n;
}

std::string pdf_text(const fs::path& pdf) {
    std::string text = run("pdftotext", {pdf.string(), "-"});
    std::erase(text, ' ');
    return text;
}

// A binary part of a package, empty when it is missing.
std::string media_part(const std::string& bytes, const char* name) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    std::string out;
    if (zip_file_t* file = archive ? zip_fopen(archive, name, 0) : nullptr) {
        char buffer[8192];
        for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        zip_fclose(file);
    }
    if (archive) zip_discard(archive);
    else if (source) zip_source_free(source);
    zip_error_fini(&error);
    return out;
}

struct WordBox {
    int page = 0;
    double top = 0, bottom = 0;
};

// The first word holding `piece`, as pdftotext -bbox places it.
std::optional<WordBox> find_word(const std::string& bbox, std::string_view piece) {
    int page = 0;
    size_t at = 0;
    while (true) {
        const size_t next_page = bbox.find("<page ", at), word = bbox.find("<word ", at);
        if (word == std::string::npos) return std::nullopt;
        if (next_page < word) {
            ++page;
            at = next_page + 1;
            continue;
        }
        const size_t close = bbox.find("</word>", word);
        const std::string element = bbox.substr(word, close - word);
        at = close;
        if (element.find(piece) == std::string::npos) continue;
        auto number = [&](std::string_view key) {
            const size_t k = element.find(key);
            return std::stod(element.substr(k + key.size() + 2));
        };
        return WordBox{page, number("yMin"), number("yMax")};
    }
}

// Dark pixels of a page at 72 dpi (one pixel a point) in rows [top, bottom).
size_t dark_pixels(const fs::path& pdf, int page, double top, double bottom) {
    const std::string p = std::to_string(page);
    const std::string pgm = run("pdftoppm", {"-r", "72", "-gray", "-f", p, "-l", p, pdf.string()});
    std::istringstream in(pgm);
    std::string magic;
    int width = 0, height = 0, depth = 0;
    in >> magic >> width >> height >> depth;
    in.get();
    const std::string pixels = pgm.substr(size_t(in.tellg()));
    size_t dark = 0;
    for (int y = std::max(0, int(top)); y < std::min(height, int(bottom)); ++y)
        for (int x = 0; x < width; ++x)
            if (static_cast<unsigned char>(pixels[size_t(y) * size_t(width) + size_t(x)]) < 160) ++dark;
    return dark;
}

// Chromium's own path, empty when it is not installed.
std::string chromium() {
    for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
        if (fs::exists(candidate)) return candidate;
    return {};
}

// The page as Chromium prints it, to `pdf`.
void print_page(const std::string& browser, const fs::path& html, const fs::path& pdf, const fs::path& profile) {
    run(browser, {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile.string(),
                  "--no-pdf-header-footer", "--print-to-pdf=" + pdf.string(), "file://" + html.string()});
}

class DocumentFiguresTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-document-figures-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { if (!std::getenv("QM_KEEP")) fs::remove_all(dir_); }

    fs::path export_to(const std::string& markdown, const std::string& template_id, const std::string& name) {
        const fs::path path = dir_ / name;
        auto done = export_document_to_file(markdown, "案件分析", template_id, path, path.extension() == ".pdf" ? "pdf" : "docx");
        EXPECT_TRUE(done) << template_id << ": " << (done ? "" : done.error());
        return path;
    }

    fs::path dir_;
};

TEST(DrawDocumentFigures, ARelationBlockBecomesAPictureAndABadOneStaysAsCode) {
    const std::string bad_json = "```quillmark-visual\n{\"layout\": \"legal_relation\", \"nodes\": [\n```\n";
    const std::string refused =
        "```quillmark-visual\n{\"layout\": \"legal_relation\", \"nodes\": [{\"id\": \"a\", \"name\": \"甲\"}], \"edges\": []}\n```\n";
    const std::string other = "```quillmark-visual\n{\"layout\": \"timeline\"}\n```\n";
    const FiguredMarkdown drawn = draw_document_figures("前文\n\n" + kLoanMap + "\n" + bad_json + "\n" + refused + "\n" + other);
    ASSERT_EQ(drawn.figures.size(), 1u);
    const DocumentFigure& figure = drawn.figures[0];
    EXPECT_TRUE(figure.svg.starts_with("<svg")) << figure.svg.substr(0, 80);
    EXPECT_TRUE(figure.png.starts_with("\x89PNG")) << "a PNG";
    EXPECT_GT(figure.width_px, 100u);
    EXPECT_GT(figure.height_px, 100u);
    EXPECT_NE(drawn.markdown.find("![](" + figure.name + ")"), std::string::npos) << drawn.markdown;
    EXPECT_EQ(drawn.markdown.find("民间借贷"), std::string::npos) << "the drawn block's source is gone";
    // The blocks that cannot be drawn stay, each after the line saying why.
    EXPECT_NE(drawn.markdown.find("不是有效的 JSON"), std::string::npos) << drawn.markdown;
    EXPECT_LT(drawn.markdown.find("不是有效的 JSON"), drawn.markdown.find(bad_json));
    EXPECT_NE(drawn.markdown.find("这张法律关系图画不出来"), std::string::npos) << drawn.markdown;
    EXPECT_LT(drawn.markdown.find("这张法律关系图画不出来"), drawn.markdown.find(refused));
    // A visual block of another kind is left as the document view leaves it.
    EXPECT_NE(drawn.markdown.find(other), std::string::npos);
    EXPECT_EQ(drawn.markdown.find("\\n\\n（", drawn.markdown.find(refused)), std::string::npos);
}

// The typeset PDF, plain and designed, draws the diagram between the
// paragraphs around its block, as vector art with its party names as text;
// the map's JSON is not printed.
TEST_F(DocumentFiguresTest, TypesetPdfDrawsTheDiagram) {
    for (const std::string id : {"", "design:t1", "design:T2"}) {
        const fs::path pdf = export_to(kDocument, id, "分析" + id.substr(id.find(':') + 1) + ".pdf");
        const std::string text = pdf_text(pdf);
        ASSERT_NE(text.find("借款成立"), std::string::npos) << id << "\n" << text;
        for (std::string_view source : {"quillmark-visual", "legal_relation", "\"from\"", "relations", "{"})
            EXPECT_EQ(text.find(source), std::string::npos) << id << " prints " << source << "\n" << text;
        const size_t before = text.find("关系如下"), name = text.find("出借人张伟"), after = text.find("借款成立");
        EXPECT_TRUE(before < name && name < after) << id << "\n" << text;
        const std::string bbox = run("pdftotext", {"-bbox", pdf.string(), "-"});
        const auto above = find_word(bbox, "关系如下"), below = find_word(bbox, "借款成立");
        ASSERT_TRUE(above && below) << id;
        ASSERT_EQ(above->page, below->page) << id;
        // Boxes, arrows and labels: far more ink than the few names alone.
        EXPECT_GT(dark_pixels(pdf, above->page, above->bottom + 2, below->top - 2), 800u) << id;
    }
    // Without the diagram the same stretch of page is blank.
    const fs::path plain = export_to("# 案件分析\n\n一、当事人之间的关系如下。\n\n二、结论：借款成立。\n", "", "无图.pdf");
    const std::string bbox = run("pdftotext", {"-bbox", plain.string(), "-"});
    const auto above = find_word(bbox, "关系如下"), below = find_word(bbox, "借款成立");
    ASSERT_TRUE(above && below);
    EXPECT_LT(dark_pixels(plain, above->page, above->bottom + 2, below->top - 2), 50u);
}

// The Word copy (the results folder's routes: a design family or a document
// kind's layout; and the built-in Word templates) holds the drawing as a
// picture part that LibreOffice shows.
TEST_F(DocumentFiguresTest, WordCopyHoldsThePicture) {
    std::vector<fs::path> copies;
    for (const std::string id : {"design:t1", "legal:agreement", "editor", "legal_filing", "legal_presentation"}) {
        const fs::path docx = export_to(kDocument, id, "分析" + id.substr(id.find(':') + 1) + ".docx");
        const std::string bytes = read(docx);
        auto document = read_docx_part(bytes, "word/document.xml");
        ASSERT_TRUE(document) << id << " " << document.error();
        EXPECT_NE(document->find("<pic:pic"), std::string::npos) << id;
        EXPECT_EQ(document->find("legal_relation"), std::string::npos) << id;
        EXPECT_EQ(document->find("民间借贷"), std::string::npos) << id << ": the map's source stays out";
        // The designed writers number their pictures, the plain one its figures.
        std::string media = media_part(bytes, "word/media/image1.png");
        if (media.empty()) media = media_part(bytes, "word/media/figure1.png");
        EXPECT_TRUE(media.starts_with("\x89PNG")) << id;
        copies.push_back(docx);
    }
    if (run("soffice", {"--version"}).empty()) GTEST_SKIP() << "LibreOffice is not installed";
    std::vector<std::string> args = {"-env:UserInstallation=file://" + (dir_ / "profile").string(), "--headless",
                                     "--convert-to", "pdf", "--outdir", (dir_ / "lo").string()};
    for (const fs::path& docx : copies) args.push_back(docx.string());
    run("soffice", args);
    for (const fs::path& docx : copies) {
        const fs::path pdf = dir_ / "lo" / (docx.stem().string() + ".pdf");
        ASSERT_TRUE(fs::exists(pdf)) << pdf;
        EXPECT_EQ(listed_images(pdf), 1u) << docx.filename();
        const std::string text = pdf_text(pdf);
        EXPECT_NE(text.find("借款成立"), std::string::npos) << text;
        EXPECT_EQ(text.find("legal_relation"), std::string::npos) << text;
    }
}

// The case page's report export in its default look draws the diagram in
// every format, as the document view does; the map's source is not printed.
TEST_F(DocumentFiguresTest, TheCaseReportsDefaultLookDrawsTheDiagram) {
    commands::PathGrants grants;
    auto exported = [&](const std::string& format) {
        const fs::path path = dir_ / ("报告." + format);
        grants.grant_save(path.string());
        auto done = export_report_in_format(export_pdf::shared_typst_engine(), grants, "案件分析", kDocument, format,
                                            path.string());
        EXPECT_TRUE(done) << format << ": " << (done ? "" : done.error());
        return path;
    };
    const fs::path pdf = exported("pdf");
    const std::string text = pdf_text(pdf);
    EXPECT_NE(text.find("借款成立"), std::string::npos) << text;
    EXPECT_EQ(text.find("legal_relation"), std::string::npos) << text;
    const std::string bbox = run("pdftotext", {"-bbox", pdf.string(), "-"});
    const auto above = find_word(bbox, "关系如下"), below = find_word(bbox, "借款成立");
    ASSERT_TRUE(above && below);
    ASSERT_EQ(above->page, below->page);
    EXPECT_GT(dark_pixels(pdf, above->page, above->bottom + 2, below->top - 2), 800u);

    auto document = read_docx_part(read(exported("docx")), "word/document.xml");
    ASSERT_TRUE(document) << document.error();
    EXPECT_NE(document->find("<pic:pic"), std::string::npos);
    EXPECT_EQ(document->find("legal_relation"), std::string::npos);

    const std::string html = read(exported("html"));
    EXPECT_NE(html.find("data:image/svg+xml;base64,"), std::string::npos);
    EXPECT_EQ(html.find("legal_relation"), std::string::npos);
}

// The HTML pages (plain, letter and designed) show the drawing as a picture
// where the block stood, and not the map's JSON; printed by a browser, the
// page holds the picture between the paragraphs around it.
TEST_F(DocumentFiguresTest, HtmlPagesShowTheDrawing) {
    std::vector<fs::path> pages;
    for (const std::string id : {"", "opinion_letter", "design:t1"}) {
        const fs::path html = dir_ / ("分析" + std::to_string(pages.size()) + ".html");
        auto done = export_document_to_file(kDocument, "案件分析", id, html, "html");
        ASSERT_TRUE(done) << id << ": " << done.error();
        const std::string page = read(html);
        EXPECT_EQ(page.find("legal_relation"), std::string::npos) << id;
        EXPECT_EQ(page.find("民间借贷"), std::string::npos) << id << ": the map's source stays out";
        // The designed page places the picture, the plain pages the SVG itself.
        const size_t picture = std::min(page.find("<img src=\"data:image/png;base64,"), page.find("<img src=\"data:image/svg+xml;base64,"));
        ASSERT_NE(picture, std::string::npos) << id;
        EXPECT_EQ(page.find("<img", picture + 1), std::string::npos) << id << ": one picture";
        EXPECT_TRUE(page.find("关系如下") < picture && picture < page.find("借款成立")) << id;
        pages.push_back(html);
    }
    const std::string browser = chromium();
    if (browser.empty()) GTEST_SKIP() << "Chromium is not installed";
    for (const fs::path& html : pages) {
        const fs::path pdf = dir_ / (html.stem().string() + ".pdf");
        print_page(browser, html, pdf, dir_ / "browser");
        ASSERT_TRUE(fs::exists(pdf)) << pdf;
        const std::string text = pdf_text(pdf);
        EXPECT_NE(text.find("借款成立"), std::string::npos) << text;
        // On one page, between the paragraphs around it: the picture as one
        // image, or the SVG drawn by the browser.
        const std::string bbox = run("pdftotext", {"-bbox", pdf.string(), "-"});
        const auto above = find_word(bbox, "关系如下"), below = find_word(bbox, "借款成立");
        ASSERT_TRUE(above && below) << html.filename();
        ASSERT_EQ(above->page, below->page) << html.filename();
        EXPECT_LE(listed_images(pdf), 1u) << html.filename();
        EXPECT_GT(dark_pixels(pdf, above->page, above->bottom + 2, below->top - 2), 800u) << html.filename();
        EXPECT_EQ(text.find("legal_relation"), std::string::npos) << text;
    }
}

// The lecture deck gives the drawing a slide of its own, after the paragraph
// that leads to it, and prints no line of the map's JSON: printed by a
// browser, that slide is the one page with the lead-in above and the
// drawing's ink below it.
TEST_F(DocumentFiguresTest, LectureDeckShowsTheDrawing) {
    const std::string markdown = "# 案件分析\n\n# 当事人\n\n一、当事人之间的关系如下。\n\n" + kLoanMap + "\n二、结论：借款成立。\n";
    const fs::path html = dir_ / "讲演.html";
    auto done = export_document_to_file(markdown, "案件分析", "design:d1", html, "html");
    ASSERT_TRUE(done) << done.error();
    const std::string page = read(html);
    EXPECT_EQ(page.find("legal_relation"), std::string::npos);
    EXPECT_EQ(page.find("民间借贷"), std::string::npos) << "the map's source stays out, notes included";
    const size_t slide = page.find("data-kind=\"figure\"");
    ASSERT_NE(slide, std::string::npos);
    const size_t picture = page.find("<img class=\"drawing\" alt=\"图\" src=\"data:image/svg+xml;base64,");
    ASSERT_NE(picture, std::string::npos);
    EXPECT_EQ(page.find("<img", picture + 1), std::string::npos) << "one picture";
    EXPECT_TRUE(slide < page.find("关系如下", slide) && page.find("关系如下", slide) < picture);
    EXPECT_LT(picture, page.find("</section>", slide));

    const std::string browser = chromium();
    if (browser.empty()) GTEST_SKIP() << "Chromium is not installed";
    const fs::path pdf = dir_ / "讲演.pdf";
    print_page(browser, html, pdf, dir_ / "browser");
    ASSERT_TRUE(fs::exists(pdf)) << pdf;
    const std::string text = pdf_text(pdf);
    EXPECT_NE(text.find("借款成立"), std::string::npos) << text;
    for (std::string_view source : {"quillmark-visual", "legal_relation", "\"from\"", "relations", "{"})
        EXPECT_EQ(text.find(source), std::string::npos) << "prints " << source << "\n" << text;
    const std::string bbox = run("pdftotext", {"-bbox", pdf.string(), "-"});
    const auto lead = find_word(bbox, "关系如下"), after = find_word(bbox, "借款成立");
    ASSERT_TRUE(lead && after);
    EXPECT_EQ(after->page, lead->page + 1) << "the paragraph after the drawing goes on the next slide";
    // The slide is 1600 by 900 pixels, 675 points high; its page number sits
    // in the last 40.
    EXPECT_EQ(listed_images(pdf), 0u) << "drawn by the browser as vector art";
    EXPECT_GT(dark_pixels(pdf, lead->page, lead->bottom + 2, 675 - 40), 800u);
}

// A block that cannot be drawn stays as its code, after the reason.
TEST_F(DocumentFiguresTest, ABlockThatCannotBeDrawnStaysAsCode) {
    const std::string markdown = "# 案件分析\n\n```quillmark-visual\n{\"layout\": \"legal_relation\", \"nodes\": [\n```\n\n"
                                 "```quillmark-visual\n{\"layout\": \"legal_relation\", \"nodes\": [{\"id\": \"a\", "
                                 "\"name\": \"甲\"}], \"edges\": []}\n```\n\n结论。\n";
    const std::string text = pdf_text(export_to(markdown, "", "坏图.pdf"));
    EXPECT_NE(text.find("不是有效的JSON"), std::string::npos) << text;
    EXPECT_NE(text.find("这张法律关系图画不出来"), std::string::npos) << text;
    EXPECT_NE(text.find("\"layout\""), std::string::npos) << text;
    const fs::path docx = export_to(markdown, "design:t1", "坏图.docx");
    auto document = read_docx_part(read(docx), "word/document.xml");
    ASSERT_TRUE(document) << document.error();
    EXPECT_NE(document->find("这张法律关系图画不出来"), std::string::npos);
    EXPECT_NE(document->find("legal_relation"), std::string::npos);
    EXPECT_EQ(document->find("<pic:pic"), std::string::npos);
}

}  // namespace
}  // namespace qm::exports
