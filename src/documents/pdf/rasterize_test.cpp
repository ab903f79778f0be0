/*
 * Checks the picture-only copies by drawing source PDFs with cairo, rebuilding them and reading
 * the results back. Poppler supplies page sizes and text, PdfRenderDocument draws source and copy
 * for comparison, and a regex over the raw bytes finds the pixel sizes of the pictures. The
 * fixture points TMPDIR into the test's own folder, which lets the tests see whether temporary
 * folders are gone after success, a move or a refusal.
 */
#include "documents/pdf/pdf.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "fs_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::pdf {
namespace {
namespace fs = std::filesystem;
using testing::TestPdfPage;
using testing::write_test_pdf;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pixel sizes of the images a PDF carries, in file order.
std::vector<std::pair<int, int>> image_sizes(const std::string& pdf) {
    std::vector<std::pair<int, int>> out;
    // Matches the raw bytes, so it depends on the picture's dictionary being uncompressed and
    // listing these three keys in this order. A writer with another order would give an empty
    // list, not an error.
    const std::regex image(R"(/Subtype\s*/Image\s*/Width\s+(\d+)\s*/Height\s+(\d+))");
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), image); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return out;
}

// Average grey difference per pixel, from 0 for equal pages to 255 for black against white. Both
// pages must have the same dimensions and at least one pixel: b is indexed by a's length, which is
// also the divisor.
double mean_difference(const GrayPage& a, const GrayPage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

class Rasterize : public ::testing::Test {
protected:
    // Declared before tmp, whose initializer builds its path from it.
    qm::testing::TempDir dir;
    // The rebuilt copies go under the test's own folder, so what is left
    // behind can be seen.
    qm::testing::ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
    // temp_directory_path reports an error for a folder that does not exist, so it has to be there
    // before a test rasterizes anything.
    void SetUp() override { fs::create_directories(dir / "tmp"); }
    bool temp_is_empty() const { return fs::is_empty(dir / "tmp"); }
};

TEST_F(Rasterize, EveryPageBecomesOneFullPageImageOfTheSameSize) {
    const auto src = dir / "two sizes.pdf";
    // Two different sizes, one upright and one wide, show that each page keeps its own size
    // instead of taking the first one's.
    ASSERT_TRUE(write_test_pdf(src, {{595, 842, "First page text"}, {420, 297, "Second page text"}}));

    auto out = rasterize_pdf_pages(src, 72);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->file().filename(), "rasterized.pdf");
    EXPECT_EQ(out->file().parent_path(), out->dir());
    EXPECT_EQ(out->dir().parent_path(), dir / "tmp");

    std::unique_ptr<poppler::document> before(poppler::document::load_from_file(src.string()));
    std::unique_ptr<poppler::document> after(poppler::document::load_from_file(out->file().string()));
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->pages(), 2);
    auto source_view = PdfRenderDocument::open(src);
    auto copy_view = PdfRenderDocument::open(out->file());
    ASSERT_TRUE(source_view && copy_view);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<poppler::page> a(before->create_page(i)), b(after->create_page(i));
        EXPECT_NEAR(b->page_rect(poppler::media_box).width(), a->page_rect(poppler::media_box).width(), 0.01) << i;
        EXPECT_NEAR(b->page_rect(poppler::media_box).height(), a->page_rect(poppler::media_box).height(), 0.01) << i;
        // The source must have text to begin with, or the next check would prove nothing.
        EXPECT_FALSE(a->text_list().empty()) << i;
        EXPECT_TRUE(b->text_list().empty()) << "the copy carries no text layer, page " << i;
        // Drawn again, the copy looks like the source.
        auto ga = source_view->render_gray(i, 72, 1u << 24), gb = copy_view->render_gray(i, 72, 1u << 24);
        ASSERT_TRUE(ga && gb);
        // Equal dimensions are asserted first because mean_difference relies on them.
        ASSERT_EQ(ga->width, gb->width);
        ASSERT_EQ(ga->height, gb->height);
        // The copy is a resampled picture of the source, so edges and letters may differ slightly
        // in grey; a lost or shifted block would cost far more.
        EXPECT_LT(mean_difference(*ga, *gb), 8.0) << i;
        // The block covers 10 to 40 percent of both sides, so the point at a quarter of each is
        // its centre: about x 148, y 210 on the 595 x 842 page. The limit of 40 leaves room for a
        // black that is not quite 0.
        EXPECT_LT(gb->pixels[static_cast<std::size_t>(gb->height / 4) * gb->width + gb->width / 4], 40) << "the black block";
    }
    // At 72 dots per inch a point is a pixel.
    EXPECT_EQ(image_sizes(read_all(out->file())), (std::vector<std::pair<int, int>>{{595, 842}, {420, 297}}));

    // The folder goes with the handle, also after a move.
    const fs::path folder = out->dir();
    {
        RasterizedPdf moved = std::move(*out);
        EXPECT_EQ(moved.dir(), folder);
        EXPECT_TRUE(out->dir().empty());
        EXPECT_TRUE(fs::exists(moved.file()));
    }
    // The emptied handle is still alive here, so it was the end of moved that deleted the folder.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(Rasterize, BitmapWidthFollowsTheResolutionWithinItsLimits) {
    struct Case {
        double points;
        int dpi;
        int width;
    };
    // 595 points at 200 dpi is 1652.8, rounded to 1653. At 72 dpi, 0.2 rounds to 0 and is raised
    // to 1, while 0.5 rounds up to 1 by itself. 14400 points would need 40000 pixels and is held
    // at 20000, 7200 lands exactly on that limit, and 7199.5 gives 19998.6, just under it.
    for (const Case& c : {Case{595, 200, 1653}, Case{72, 72, 72}, Case{0.2, 72, 1}, Case{0.5, 72, 1},
                         Case{14400, 200, 20000}, Case{7200, 200, 20000}, Case{7199.5, 200, 19999}})
        EXPECT_EQ(rasterized_width(c.points, c.dpi), c.width) << c.points << "pt at " << c.dpi;

    // The height follows the page's proportions, also when the width is held
    // at its limits.
    struct PageCase {
        double width, height;
        int dpi;
        std::pair<int, int> pixels;
    };
    // In the second case 1 point at 20 dpi is 0.28 pixels, raised to 1, and the height follows
    // that raised width: 50, where 20 dpi alone would give 14. The last case touches no limit and
    // simply doubles both sides.
    for (const PageCase& c : {PageCase{14400, 72, 200, {20000, 100}}, PageCase{1, 50, 20, {1, 50}},
                             PageCase{300, 150, 144, {600, 300}}}) {
        const auto src = dir / "page.pdf";
        ASSERT_TRUE(write_test_pdf(src, {{c.width, c.height, ""}}));
        auto out = rasterize_pdf_pages(src, c.dpi);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(image_sizes(read_all(out->file())), (std::vector<std::pair<int, int>>{c.pixels}))
            << c.width << "x" << c.height << " at " << c.dpi;
    }
}

// A well-formed PDF whose page tree is empty.
std::string pageless_pdf() {
    const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"};
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The cross-reference table needs the exact byte position at which each object starts.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 3\n0000000000 65535 f \n";
    // The format wants entries of exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, and a two-byte line end made here of a space and a newline.
    for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

TEST_F(Rasterize, Refusals) {
    const auto good = dir / "good.pdf";
    // The inner braces make one page with the default values; an empty list would make
    // write_test_pdf return false.
    ASSERT_TRUE(write_test_pdf(good, {{}}));
    for (int dpi : {0, -72}) {
        auto out = rasterize_pdf_pages(good, dpi);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "渲染分辨率无效");
    }

    qm::testing::write_file(dir / "broken.pdf", "this is not a PDF at all");
    // Both files fail after the temporary folder has been made, so they also feed the check at the
    // end that it is removed again.
    for (const auto& p : {dir / "broken.pdf", dir / "missing.pdf"}) {
        auto out = rasterize_pdf_pages(p, 200);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("PDF 打开失败:")) << out.error();
        EXPECT_GT(out.error().size(), std::string("PDF 打开失败:").size()) << "the reason is given";
    }

    qm::testing::write_file(dir / "empty.pdf", pageless_pdf());
    auto empty = rasterize_pdf_pages(dir / "empty.pdf", 200);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "这份 PDF 没有可渲染的页");

    // A page whose bitmap would be taller than an image can be is refused
    // before anything is drawn.
    ASSERT_TRUE(write_test_pdf(dir / "ribbon.pdf", {{595, 842, "fine"}, {10, 100000, ""}}));
    auto ribbon = rasterize_pdf_pages(dir / "ribbon.pdf", 72);
    ASSERT_FALSE(ribbon);
    EXPECT_TRUE(ribbon.error().starts_with("PDF 第 2 页转图片失败:")) << ribbon.error();

    // A folder that cannot be made says so, with the system's reason.
    {
        // A regular file in place of a folder makes the lookup of the temporary directory fail.
        qm::testing::ScopedEnv nowhere{"TMPDIR", (dir / "good.pdf").string()};
        auto out = rasterize_pdf_pages(good, 72);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("创建临时目录失败:")) << out.error();
        EXPECT_GT(out.error().size(), std::string("创建临时目录失败:").size()) << "the reason is given";
    }
    EXPECT_TRUE(temp_is_empty()) << "nothing is left behind by a refusal";
}

}  // namespace
}  // namespace qm::pdf
