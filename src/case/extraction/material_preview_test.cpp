/*
 * Tests the page arithmetic and the digest check directly from tables, then renders whole previews
 * from files written to a temporary case folder. The fixture takes the digest from the file as it
 * stands when a request is built, so a file has to be written before its request, and changing it
 * afterwards makes the digest stale. Rendered pages are judged by the size in the PNG header, and
 * cut pictures also by a red value that tells which source row came first. Several refusals are
 * matched by their full message, so rewording one in the code means changing it here as well.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/hash.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::extraction {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Binary mode keeps the bytes exact for hashing. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the size straight from the header: after the 8-byte signature come the chunk's length and
// type, four bytes each, then width at offset 16 and height at 20, both big-endian. Anything too
// short or without the signature gives 0 by 0, which fails the size expectations.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    };
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    return {be32(16), be32(20)};
}

// A PNG whose rows carry their index in the red channel (modulo 256), so a
// cut page shows which rows it took.
std::string striped_png(int width, int height) {
    std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* px = rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
            // The index wraps at 256, so row 268 is stored as 12. Full alpha keeps the colour
            // independent of any transparency handling.
            px[0] = std::uint8_t(y), px[1] = 0, px[2] = 0, px[3] = 255;
        }
    return *encode_rgba_png(rgba, width, height);
}

// The pair 1526 and 1527 sits on either side of a page boundary at width 1080. Widths 1 and 2 show
// the rounding down at its strongest: about 1.4 and 2.8 rows become 1 and 2, hence 5000 and 2500
// pages.
TEST(MaterialPreview, VirtualPagesOfAPicture) {
    const struct {
        std::uint32_t width, height, pages;
    } counts[] = {
        {1080, 4000, 3},  // pages 1526 rows high
        {1080, 1526, 1}, {1080, 1527, 2}, {0, 4000, 1}, {1080, 0, 1}, {1, 5000, 5000}, {2, 5000, 2500},
    };
    for (const auto& c : counts) EXPECT_EQ(picture_virtual_page_count(c.width, c.height), c.pages) << c.width << "x" << c.height;
    const struct {
        std::uint32_t height, pages, page, top, rows;
    } cuts[] = {
        {4000, 3, 1, 0, 1334},
        {4000, 3, 3, 2668, 1332},
        {4000, 3, 9, 3999, 1},  // past the end: the last row
        {0, 1, 1, 0, 1},
    };
    for (const auto& c : cuts) {
        const PictureRows rows = picture_page_rows(c.height, c.pages, c.page);
        EXPECT_EQ(rows.top, c.top) << c.page;
        EXPECT_EQ(rows.height, c.rows) << c.page;
    }
}

// The last two cases keep the comparison strict: a digest one character short and one with a
// leading space are mismatches, while a blank one counts as missing.
TEST(MaterialPreview, TheDigestGuard) {
    const std::string bytes = "原件的字节";
    const std::string digest = core::sha256_hex(bytes);
    const std::string none = "没有已核验摘要，缩略图没有生成。原件未改动。";
    const std::string differs = "原图和已核验摘要不一致，缩略图没有生成。原件未改动。";
    const struct {
        std::optional<std::string> digest;
        std::string error;  // empty: passes
    } cases[] = {
        {digest, ""},
        {upper(digest), ""},
        {std::nullopt, none},
        {"  \t", none},
        {core::sha256_hex("别的字节"), differs},
        {digest.substr(0, 63), differs},
        {" " + digest, differs},
    };
    for (const auto& c : cases) {
        const auto got = check_verified_digest(bytes, c.digest);
        EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.digest.value_or("(none)");
    }
}

class MaterialPreviewFiles : public ::testing::Test {
protected:
    // Stands for the case folder; recorded paths are relative to it.
    qm::testing::TempDir root;
    // Hashes the file at the moment of the call, so a request keeps describing the old contents if
    // the file changes later. With `verified` false the digest stays unset.
    MaterialPreviewRequest request(const std::string& name, std::uint32_t page, bool verified = true) {
        MaterialPreviewRequest r;
        r.case_root = root.path();
        r.recorded_path = name;
        if (verified) r.verified_digest = core::sha256_hex(read_all(root / name));
        r.page = page;
        return r;
    }
};

TEST_F(MaterialPreviewFiles, PdfPagesAt72Dpi) {
    ASSERT_TRUE(pdf::testing::write_test_pdf(root / "起诉状.pdf", {{595.28, 841.89}, {595.28, 841.89}, {300, 300}}));
    auto first = render_material_page_preview(request("起诉状.pdf", 1));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(png_size(first->png), std::make_pair(595u, 841u));
    EXPECT_EQ(first->page, 1u);
    EXPECT_EQ(first->total_pages, 3);
    auto third = render_material_page_preview(request("起诉状.pdf", 3));
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(png_size(third->png), std::make_pair(300u, 300u));

    // The first two requests carry a matching digest, so it is the page number that gets refused;
    // the third has a valid page and lacks only the digest.
    const struct {
        MaterialPreviewRequest request;
        std::string error;
    } refusals[] = {
        {request("起诉状.pdf", 5), "页码超出物理页数：第 5 页（共 3 页）。"},
        {request("起诉状.pdf", 0), "页码无效。"},
        {request("起诉状.pdf", 1, false), "没有已核验摘要，缩略图没有生成。原件未改动。"},
    };
    for (const auto& r : refusals) EXPECT_EQ(render_material_page_preview(r.request).error(), r.error);
    auto upper_case = request("起诉状.pdf", 2);
    upper_case.verified_digest = upper(*upper_case.verified_digest);
    EXPECT_TRUE(render_material_page_preview(upper_case));
    // The request is built before the append, so it holds the digest of the earlier bytes. The
    // temporary stream closes at the end of its statement, which puts the change on disk before
    // the preview reads.
    auto stale = request("起诉状.pdf", 1);
    std::ofstream(root / "起诉状.pdf", std::ios::app) << "\n% changed";
    EXPECT_EQ(render_material_page_preview(stale).error(), "原图和已核验摘要不一致，缩略图没有生成。原件未改动。");
}

TEST_F(MaterialPreviewFiles, PicturePagesAreCutAndScaled) {
    {
        // The upper-case extension also checks that the renderer is chosen regardless of case.
        std::ofstream(root / "长图.PNG", std::ios::binary) << striped_png(108, 400);
    }
    // 108 px wide: pages 152 rows high, so 3 pages cut 134 rows each.
    const struct {
        std::uint32_t page;
        std::uint32_t width, height;
        // Red of the top left pixel, which is the source row modulo 256. These pages stay under
        // 480 on both sides, so no averaging mixes the stripes and the value is exact.
        std::uint8_t first_row;
    } pages[] = {
        {1, 108, 134, 0},
        {3, 108, 132, std::uint8_t(268)},
    };
    for (const auto& p : pages) {
        auto got = render_material_page_preview(request("长图.PNG", p.page));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->total_pages, 3);
        EXPECT_EQ(png_size(got->png), std::make_pair(p.width, p.height));
        auto decoded = decode_picture_rgba(got->png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->rgba[0], p.first_row) << p.page;
    }
    EXPECT_EQ(render_material_page_preview(request("长图.PNG", 4)).error(), "页码超出这张图片的分页：第 4 页（共 3 页）。");

    // At width 1200 a page is 1696 rows high, so all 900 rows are one page and only the scaling is
    // tested.
    std::ofstream(root / "大图.png", std::ios::binary) << striped_png(1200, 900);
    auto big = render_material_page_preview(request("大图.png", 1));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(png_size(big->png), std::make_pair(480u, 360u)) << "the longer side at most 480";

    // Only the start of the message is compared, since the decoder's own reason follows inside the
    // brackets.
    std::ofstream(root / "坏图.jpg", std::ios::binary) << "not a picture";
    EXPECT_TRUE(render_material_page_preview(request("坏图.jpg", 1)).error().starts_with("无法解码这张图片（"));
    // A text file is no format the archive preview opens: refused before any read.
    std::ofstream(root / "笔记.txt") << "x";
    EXPECT_EQ(render_material_page_preview(request("笔记.txt", 1)).error(), "这种格式不能从归档预览打开");
    // A well-formed digest of other bytes: the picture decodes and the page exists, so the
    // mismatch alone stops it.
    auto unverified = request("长图.PNG", 1);
    unverified.verified_digest = core::sha256_hex("其他");
    EXPECT_EQ(render_material_page_preview(unverified).error(), "原图和已核验摘要不一致，缩略图没有生成。原件未改动。");
}

TEST_F(MaterialPreviewFiles, APathOutsideTheCaseIsRefused) {
    qm::testing::TempDir outside;
    std::ofstream(outside / "x.png", std::ios::binary) << striped_png(4, 4);
    // Climbs out of the case folder by way of its parent. The digest is then set to match the
    // outside file, so the refusal cannot come from the digest check.
    auto r = request("../" + outside.path().filename().string() + "/x.png", 1, false);
    r.verified_digest = core::sha256_hex(read_all(outside / "x.png"));
    EXPECT_FALSE(render_material_page_preview(r));
}

}  // namespace
}  // namespace qm::extraction
