/*
 * Renders small PDFs, written into a temporary folder by each test, through render_pdf_page_image
 * and checks the outcome. One test reads the pixel size and format back from the PNG's raw header
 * bytes, without decoding the image; the other compares the refusal texts. The expected sizes
 * depend on the rounding order in the renderer, so a change there can shift them by a pixel.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "fs_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TestPdfPage;
using testing::write_test_pdf;

// Width, height and colour type from the PNG header.
struct PngHeader {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
};

PngHeader png_header(const std::string& png) {
    auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    };
    // The size test comes first because the reads below go up to byte 25. Anything that is not a
    // PNG gives an all-zero header, which fails the size expectations.
    if (png.size() < 26 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {};
    // Offset 16 is the 8 signature bytes plus 4 for the chunk length and 4 for the type IHDR; PNG
    // integers are big-endian.
    return {be32(16), be32(20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

TEST(PageImage, WidthFollowsTheResolutionWithinTheBounds) {
    qm::testing::TempDir dir;
    const fs::path a4 = dir / "a4.pdf";
    ASSERT_TRUE(write_test_pdf(a4, {{595.28, 841.89}, {595.28, 841.89}}));
    const fs::path strip = dir / "strip.pdf";
    ASSERT_TRUE(write_test_pdf(strip, {{100, 14000}}));
    // Wide and low, so that 20000 px stays a small bitmap.
    const fs::path wide = dir / "wide.pdf";
    ASSERT_TRUE(write_test_pdf(wide, {{2000, 10}, {3000, 10}}));
    const struct {
        fs::path file;
        std::int64_t page;
        std::uint32_t dpi;
        std::uint32_t width, height;
    } cases[] = {
        {a4, 1, 72, 595, 841},
        {a4, 2, 110, 909, 1286},
        // 14000 pt at 110 dpi would be 21389 px high: the height is held at
        // 20000 and the width lowered in proportion.
        {strip, 1, 110, 143, 20000},
        // 2000 pt at 720 dpi is exactly 20000 px; 3000 pt would be 30000.
        {wide, 1, 720, 20000, 100},
        {wide, 2, 720, 20000, 67},
    };
    for (const auto& c : cases) {
        auto png = render_pdf_page_image(c.file, c.page, c.dpi);
        ASSERT_TRUE(png) << png.error();
        const auto h = png_header(*png);
        EXPECT_EQ(h.width, c.width) << c.file << " " << c.dpi;
        EXPECT_EQ(h.height, c.height) << c.file << " " << c.dpi;
        EXPECT_EQ(h.bit_depth, 8);
        EXPECT_EQ(h.colour_type, 6);  // RGBA
    }
}

TEST(PageImage, RefusalsNameThePage) {
    qm::testing::TempDir dir;
    const fs::path a4 = dir / "a4.pdf";
    ASSERT_TRUE(write_test_pdf(a4, {{595.28, 841.89}}));
    EXPECT_EQ(render_pdf_page_image(a4, 0, 72).error(), "视觉页码无效");
    // The file does not exist, yet the answer is about the page: the number is tested before
    // anything is opened.
    EXPECT_EQ(render_pdf_page_image(dir / "missing.pdf", -3, 72).error(), "视觉页码无效");
    EXPECT_EQ(render_pdf_page_image(a4, 2, 72).error(), "该 PDF 没有这一页");
    // Does not fit a 32-bit int, so this catches a narrowing done before the range test.
    EXPECT_EQ(render_pdf_page_image(a4, 4'000'000'000LL, 72).error(), "该 PDF 没有这一页");
    EXPECT_TRUE(render_pdf_page_image(dir / "missing.pdf", 1, 72).error().starts_with("PDF 打开失败:"));
}

}  // namespace
}  // namespace qm::pdf
