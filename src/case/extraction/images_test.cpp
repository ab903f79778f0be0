// Word pictures to PDF, picture-only documents, image previews, volume
// bookmarks and the timeline-parts tool text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <array>
#include <fstream>
#include <tuple>
#include <regex>
#include <sstream>

#include "foundation/commands/command_table.h"
#include "foundation/core/hash.h"
#include "case/extraction/area_average.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::extraction {
namespace {
namespace fs = std::filesystem;
using namespace testing;

// Binary mode keeps the bytes exactly as given. The stream closes when it goes out of scope, so a
// caller can reopen the file as soon as this returns. A file already at that path is replaced.
void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// A picture in the given saver's format ("png", "tiff", ...), grey, with an
// alpha channel of 0 when `transparent`.
std::string picture_bytes(int w, int h, const char* suffix, bool transparent = false, int orientation = 0) {
    // libvips has to be started before its first operation. Repeating the call is harmless, so
    // each helper or test that needs it can make it.
    VIPS_INIT("test");
    VipsImage* black = nullptr;
    vips_black(&black, w, h, "bands", transparent ? 4 : 3, nullptr);
    VipsImage* grey = nullptr;
    const double add[4] = {80, 80, 80, 0};
    const double one[4] = {1, 1, 1, 1};
    // Each band becomes 0 * 1 + add, so the colours are 80 and a fourth band stays 0, fully
    // transparent. With three bands the last entry of both arrays is not read. The "uchar" option
    // keeps the result at 8 bits, where this operation would otherwise give floats.
    vips_linear(black, &grey, one, add, transparent ? 4 : 3, "uchar", TRUE, nullptr);
    g_object_unref(black);
    VipsImage* srgb = nullptr;
    // Marks the bands as sRGB, so that savers take three bands as colour and a fourth as alpha.
    // The copy also gives this function an image of its own, whose metadata may be changed below.
    vips_copy(grey, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(grey);
    grey = srgb;
    // An orientation of 0 writes no tag at all. Callers pass 6 for a picture stored on its side.
    if (orientation) vips_image_set_int(grey, "orientation", orientation);
    void* buf = nullptr;
    size_t len = 0;
    // The suffix picks the saver and may carry its options, as in ".tif[compression=deflate]".
    // libvips works lazily, so the pixels are computed during this call.
    vips_image_write_to_buffer(grey, suffix, &buf, &len, nullptr);
    g_object_unref(grey);
    std::string out(static_cast<const char*>(buf), len);
    // The buffer comes from GLib's allocator and belongs to the caller; the string above already
    // holds its own copy.
    g_free(buf);
    return out;
}

// GoogleTest builds a new fixture for each test, so each test has its own directory and file names
// may repeat between tests.
class Images : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Writes a Word file whose body is the optional text followed by the pictures in order. `ext`
    // affects the part names alone: the bytes are stored as given, so a JPEG can sit under a .png
    // name. An empty picture list gives a document without media.
    fs::path picture_docx(const std::string& name, const std::vector<std::string>& pictures,
                          const std::string& text = "", const std::string& ext = "png") {
        std::string body = text.empty() ? "" : paragraph(text);
        std::vector<Rel> rels;
        Parts media;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const std::string id = "rId" + std::to_string(i + 1);
            body += picture(id);
            // Relationship targets are relative to the word folder, so "media/image1.png" here and
            // "word/media/image1.png" below name the same part. Both use i + 1, as does the id; if
            // they drifted apart, the body would point at a picture that is not in the package.
            rels.push_back({id, "image", "media/image" + std::to_string(i + 1) + "." + ext, ""});
            media.push_back({"word/media/image" + std::to_string(i + 1) + "." + ext, pictures[i]});
        }
        const fs::path p = dir / name;
        write_all(p, docx(body, rels, media));
        return p;
    }
};

TEST_F(Images, WordPicturesBecomeOnePdfPageEach) {
    const fs::path p = picture_docx("scan.docx", {picture_bytes(1000, 2000, ".png")});
    auto pdf_bytes = build_docx_image_pdf(p);
    ASSERT_TRUE(pdf_bytes) << pdf_bytes.error();
    // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
    // The four bytes above 127 in the second line mark the PDF as binary.
    EXPECT_EQ(pdf_bytes->rfind("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 0), 0u);
    // The page is 595 points wide and its height follows the picture: 595 * 2000 / 1000 = 1190.
    EXPECT_NE(pdf_bytes->find("/MediaBox [0 0 595.00 1190.00]"), std::string::npos);
    // Six entries: the reserved entry 0, then objects 1 to 5, which the loop below looks for in
    // ascending file order.
    EXPECT_NE(pdf_bytes->find("xref\n0 6\n"), std::string::npos);
    std::size_t last = 0;
    for (int i = 1; i <= 5; ++i) {
        const auto at = pdf_bytes->find(std::to_string(i) + " 0 obj\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last);
        last = at;
    }
    // The string checks above look at the raw text. Writing the file and counting its pages also
    // proves that a PDF reader accepts the structure.
    write_all(dir / "out.pdf", *pdf_bytes);
    EXPECT_EQ(pdf::pdf_page_count(dir / "out.pdf").value(), 1);
    // The page is a scan to the scan evidence.
    EXPECT_EQ(pdf::pdf_scan_evidence(*pdf_bytes).value(), (pdf::ScanEvidence{1, 1}));
}

TEST_F(Images, TallPicturesAndTransparency) {
    auto tall = build_docx_image_pdf(picture_docx("tall.docx", {picture_bytes(100, 5000, ".png")}));
    ASSERT_TRUE(tall) << tall.error();
    // At 595 points wide this page would be 595 * 5000 / 100 = 29750 points high. The height is
    // held to 14400 instead and the width shrinks with it: 14400 * 100 / 5000 = 288.
    EXPECT_NE(tall->find("/MediaBox [0 0 288.00 14400.00]"), std::string::npos);
    const fs::path clear = picture_docx("clear.docx", {picture_bytes(8, 8, ".png", true)});
    auto made = build_docx_image_pdf(clear);
    ASSERT_TRUE(made) << made.error();
    write_all(dir / "clear.pdf", *made);
    auto doc = pdf::PdfRenderDocument::open(dir / "clear.pdf");
    ASSERT_TRUE(doc);
    auto page = doc->render_gray(0, 72, 1'000'000);
    ASSERT_TRUE(page);
    // The hidden colour is grey 80, so dropping the alpha channel would give a value far below
    // 240. The sample is taken from the middle of the pixel buffer.
    EXPECT_GT(page->pixels[page->pixels.size() / 2], 240);  // white, not black
}

TEST_F(Images, WordPictureRefusals) {
    // An EMF picture (its record header), which no decoder here reads.
    std::string emf(88, '\0');
    // Record type 1 in little-endian order, with the " EMF" signature at offset 40. The other
    // bytes stay zero, enough to recognise the format but not to draw anything.
    emf[0] = 1;
    emf[40] = ' ', emf[41] = 'E', emf[42] = 'M', emf[43] = 'F';
    auto vector_only = build_docx_image_pdf(picture_docx("emf.docx", {emf}, "", "emf"));
    EXPECT_EQ(vector_only.error(), "纯图片 DOCX 第 1/1 张图片（word/media/image1.emf）无法转成 OCR 输入：不支持的图片格式"
                                   "（常见于 EMF/WMF 矢量图，请在 Word 里另存为 PDF 后重新导入）");
    write_all(dir / "none.docx", docx(paragraph("只有文字")));
    EXPECT_EQ(build_docx_image_pdf(dir / "none.docx").error(), "纯图片 DOCX 正文里没有可识别的嵌入图片");
    // The content is all zeros, so it is no picture either. Expecting the size message shows that
    // the size limit is applied before the format is looked at. 70 * 1024 * 1024 bytes are
    // reported as 70.0 MB.
    const fs::path huge = picture_docx("huge.docx", {std::string(70 * 1024 * 1024, '\0')});
    EXPECT_EQ(build_docx_image_pdf(huge).error(), "word/media/image1.png 解压后 70.0 MB,超过单张图片 64 MB 上限");
}

TEST_F(Images, PictureOnlyDocumentsArePrepared) {
    const std::string shot = picture_bytes(40, 60, ".png");
    // The result has two layers: the outer one carries an error, the inner one is empty when the
    // document is not picture-only. The three characters of text do not disqualify it and come
    // back as own_text.
    auto three = prepare_picture_only_docx(picture_docx("扫描件.docx", {shot, shot, shot}, "第一页"));
    ASSERT_TRUE(three) << three.error();
    ASSERT_TRUE(*three);
    const auto& prepared = **three;
    EXPECT_EQ(prepared->display_name, "扫描件.pdf");
    EXPECT_EQ(prepared->own_text, std::optional<std::string>("第一页"));
    EXPECT_EQ(pdf::pdf_page_count(prepared->pdf_path).value(), 3);
    // `prepared` is a reference into `three`, so the path has to be copied out before the reset.
    // Dropping the prepared document also removes its folder, and with it the PDF inside.
    const fs::path folder = prepared->folder;
    three->reset();
    EXPECT_FALSE(fs::exists(folder));

    // Thirty characters of body text make this a text document even though it holds a picture. As
    // with the two cases after it, the answer is a successful but empty value, not an error; a
    // file that is no zip at all is treated the same way.
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "字";
    EXPECT_FALSE(prepare_picture_only_docx(picture_docx("t30.docx", {shot}, thirty)).value());
    EXPECT_FALSE(prepare_picture_only_docx(picture_docx("nopic.docx", {}, "五个字而已")).value());
    write_all(dir / "broken.docx", "not a zip");
    EXPECT_FALSE(prepare_picture_only_docx(dir / "broken.docx").value());
}

TEST_F(Images, TiffPreviews) {
    // Uncompressed, 6000 * 4000 * 3 is 72,000,000 bytes, above the 20 MiB input limit. Deflate
    // brings the flat grey picture under it. The blanks and capitals in the name show that the
    // extension is matched after trimming and without regard to case.
    const std::string tiff = picture_bytes(6000, 4000, ".tif[compression=deflate]");
    auto preview = convert_image_for_preview(tiff, " scan.TIF ");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->mime_type, "image/png");
    // libvips reads from this buffer without copying it, so `preview` must outlive `back`.
    VipsImage* back = vips_image_new_from_buffer(preview->bytes.data(), preview->bytes.size(), "", nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(vips_image_get_width(back), 3000);
    EXPECT_EQ(vips_image_get_height(back), 2000);
    g_object_unref(back);

    // Orientation 6 means a quarter turn, so the stored 40 x 20 comes out as 20 x 40. It also
    // stays at that size: a small preview is not enlarged.
    auto turned = convert_image_for_preview(picture_bytes(40, 20, ".tif", false, 6), "turned.tiff");
    ASSERT_TRUE(turned) << turned.error();
    back = vips_image_new_from_buffer(turned->bytes.data(), turned->bytes.size(), "", nullptr);
    EXPECT_EQ(vips_image_get_width(back), 20);
    EXPECT_EQ(vips_image_get_height(back), 40);
    g_object_unref(back);
}

TEST_F(Images, PreviewRefusals) {
    const std::string png = picture_bytes(4, 4, ".png");
    struct Case {
        std::string bytes, name, error;
    };
    // The rows also fix the order of the checks. 20 MiB is 20,971,520 bytes, so the second input
    // is one byte over and fails on size although its content is no TIFF. The extension is judged
    // next, then the content. The 40,000 x 10 picture has few pixels, so its long side alone is
    // enough to refuse it. The HEIC literal needs an explicit length because it starts with NUL
    // bytes, and it is split because the "f" would otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"", "a.tif", "图片为空或超过 20 MiB 预览上限，请用系统程序打开。"},
        {std::string(20'971'521, 'x'), "a.tif", "图片为空或超过 20 MiB 预览上限，请用系统程序打开。"},
        {png, "photo.jpg", "这种图片格式暂不支持本机转换，请用系统程序打开。"},
        {png, "noextension", "这种图片格式暂不支持本机转换，请用系统程序打开。"},
        {png, "a.tiff", "这份 TIFF 图片内容无法识别，请用系统程序打开。"},
        {picture_bytes(40'000, 10, ".tif"), "wide.tif", "图片尺寸超过本机预览安全上限，请缩小图片或用系统程序打开。"},
        {std::string("\0\0\0\x18" "ftypheic", 12) + std::string(20, '\0'), "a.HEIC",
         "这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。"},
        {png, "fake.heic", "这个文件的扩展名是 HEIC，但内容不是 HEIC 照片。请先导出成 JPG 或 PNG 再试。"},
    };
    for (const auto& c : cases) {
        auto got = convert_image_for_preview(c.bytes, c.name);
        // A fatal check, because reading error() from a successful result would not be valid.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // A TIFF header that claims 9000 x 9000 is refused before decoding.
    auto big = convert_image_for_preview(picture_bytes(9000, 9000, ".tif[compression=deflate]"), "big.tif");
    // Raw, this picture would take 243,000,000 bytes and fail on the byte limit. Deflate keeps it
    // below that, so the message is the one about dimensions.
    EXPECT_EQ(big.error(), "图片尺寸超过本机预览安全上限，请缩小图片或用系统程序打开。");
}

TEST_F(Images, PreviewCommandAnswersBytesAndType) {
    auto ok = prepare_image_preview(picture_bytes(10, 10, ".tif"), "a.tif");
    ASSERT_TRUE(ok.ok());
    ASSERT_TRUE(ok.json());
    EXPECT_EQ((*ok.json())["mimeType"], "image/png");
    EXPECT_TRUE((*ok.json())["bytes"].is_array());
    // The command passes on the converter's own sentence as its error text.
    auto empty = prepare_image_preview("", "a.tif");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error()->text(), "图片为空或超过 20 MiB 预览上限，请用系统程序打开。");
}

TEST_F(Images, VolumeBookmarks) {
    std::vector<pdf::testing::TestPdfPage> pages(16);
    const fs::path master = dir / "完整卷宗.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(master, pages));
    // The head sections take 1 + 2 + 1 + 2 = 6 pages, with the empty one counted as a page, so the
    // materials start on page 7.
    const std::vector<VolumeSection> head = {{"封面", 1}, {"目录", 2}, {"备考表", 0}, {"结案报告", 2}};
    // The three entries cover the ways a page range is found: by file name when both optional
    // fields are empty, otherwise by whichever of the two is set.
    const std::vector<VolumeMaterialEntry> materials = {
        {"起诉状.pdf", "court", "起诉状", std::nullopt, std::nullopt},
        {"证据一.pdf", "evidence", "证据一", std::string("证据1"), std::nullopt},
        {"证据二.pdf", "evidence", "证据二", std::nullopt, std::string("e2")},
    };
    // These pages count from the start of the materials, so the offset of 6 is added: {1, 2}
    // becomes 7 to 8, {3, 3} becomes 9, and {4, 10} becomes 10 to 16.
    const MaterialPageRanges ranges = {{"起诉状.pdf", {1, 2}}, {"证据1", {3, 3}}, {"e2", {4, 10}}};
    const std::map<std::string, std::string> titles = {{"court", "法院文书"}};
    auto outline = volume_outline(head, materials, ranges, titles, {{"封底", 1}});
    ASSERT_TRUE(outline) << outline.error();
    // Four head sections, one entry per material group and one tail section. Materials are nested
    // under their group and do not count at this level.
    ASSERT_EQ(outline->size(), 7u);
    EXPECT_EQ((*outline)[0].page, 1u);
    EXPECT_EQ((*outline)[1].page, 2u);
    EXPECT_EQ((*outline)[2].page, 4u);  // a section of no pages still takes one
    EXPECT_EQ((*outline)[3].page, 5u);
    EXPECT_EQ((*outline)[4].title, "法院文书");
    EXPECT_EQ((*outline)[4].page, 7u);
    // `titles` has no entry for this group, so its key serves as the title.
    EXPECT_EQ((*outline)[5].title, "evidence");
    EXPECT_EQ((*outline)[5].page, 9u);
    ASSERT_EQ((*outline)[5].children.size(), 2u);
    EXPECT_FALSE((*outline)[5].children[0].bold);
    EXPECT_EQ((*outline)[6].page, 17u);

    auto missing = volume_outline(head, {{"缺页.pdf", "g", "缺页", std::nullopt, std::nullopt}}, ranges, titles, {});
    EXPECT_EQ(missing.error(), "缺少材料页码范围：缺页.pdf");
    // The tail section would land on page 17 of a 16-page file. Without it, the call below fits
    // exactly, since the last material ends on page 16.
    EXPECT_EQ(write_volume_bookmarks(master, head, materials, ranges, titles, {{"封底", 1}}).error(),
              "书签页码超出正本范围：17");
    ASSERT_TRUE(write_volume_bookmarks(master, head, materials, ranges, titles, {}));
    EXPECT_TRUE(pdf::pdf_opens_with_outline(master).value());
    EXPECT_EQ(pdf::read_pdf_outline(master)->at(5).children.at(1).page, 10u);
    EXPECT_EQ(require_closing_date(std::nullopt).error(), "结案日期还没填，或不是有效日期。");
    using namespace std::chrono;
    // year_month_day can hold a date that does not exist, so the function has to check it. 2024 is
    // a leap year: the 29th of February passes and the 30th does not.
    EXPECT_FALSE(require_closing_date(year_month_day{year{2024}, month{2}, day{30}}));
    EXPECT_TRUE(require_closing_date(year_month_day{year{2024}, month{2}, day{29}}));
}

TEST(CompactVolumeJpeg, SizeStrideAndWhiteUnderlay) {
    // (width, rows, padding bytes after each row, alpha) → the JPEG's size
    // and colour: reduced in proportion to 1,600 at most, opaque colours
    // kept, transparency laid over white, padded rows read as rows.
    struct Case {
        int width, rows;
        std::size_t padding;
        std::uint8_t alpha;
        int out_width, out_rows;
        std::array<int, 3> colour;
    };
    // The longer side is held to 1,600: 1400 * 1600 / 1981 = 1130.7, rounded to 1131, and 200 *
    // 1600 / 3000 = 106.7, rounded to 107. Smaller pictures keep their size. Alpha 128 over white
    // gives 200 * 128 / 255 + 255 * 127 / 255 = 227 for red, and 147 for the other two.
    const std::vector<Case> cases = {
        {1400, 1981, 0, 255, 1131, 1600, {200, 40, 40}},
        {1131, 1600, 12, 255, 1131, 1600, {200, 40, 40}},
        {3000, 200, 0, 0, 1600, 107, {255, 255, 255}},
        {120, 90, 8, 128, 120, 90, {227, 147, 147}},
    };
    for (const Case& c : cases) {
        const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + c.padding;
        // The fill value 7 stays in the padding bytes. Code that ignored the stride would take
        // them for pixels and shift each following row.
        std::vector<std::uint8_t> rgba(stride * c.rows, 7);
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.width; ++x) {
                std::uint8_t* p = rgba.data() + stride * y + x * 4;
                p[0] = 200, p[1] = 40, p[2] = 40, p[3] = c.alpha;
            }
        auto jpeg = compact_volume_jpeg(rgba.data(), c.width, c.rows, stride);
        ASSERT_TRUE(jpeg) << jpeg.error();
        EXPECT_EQ(jpeg->width, c.out_width) << c.width;
        EXPECT_EQ(jpeg->height, c.out_rows) << c.width;
        auto decoded = decode_picture_rgba(jpeg->jpeg);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, c.out_width);
        // The centre pixel, at row height / 2 and column width / 2. Decoded rows carry no padding,
        // so the index uses the width and not a stride.
        const std::uint8_t* mid = decoded->rgba.data() +
                                  (static_cast<std::size_t>(decoded->height / 2) * decoded->width + decoded->width / 2) * 4;
        // JPEG is lossy, so the colours are compared within 6 steps.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(mid[k], c.colour[k], 6) << c.width << " channel " << k;
    }
}

TEST(TimelineParts, ToolDescription) {
    const std::string_view d = submit_timeline_parts_description();
    EXPECT_EQ(d, "提交本轮时间轴大师产线的部分划分。first / last 必须照抄原文，不许概括。");
    // The size is in UTF-8 bytes, not characters: 29 Chinese characters and full-width marks at 3
    // bytes each make 87, plus 13 ASCII bytes.
    EXPECT_EQ(d.size(), 100u);
}

}  // namespace
}  // namespace qm::extraction

namespace qm::extraction {
namespace {

std::string noise_png(int w, int h) {
    VipsImage* in[3] = {};
    // Noise hardly compresses, which is how a moderate picture becomes a large PNG. A different
    // fixed seed per band keeps the bands unlike each other and the result repeatable. The helper
    // does not start libvips itself; its callers run picture_bytes first, which does.
    for (int i = 0; i < 3; ++i) vips_gaussnoise(&in[i], w, h, "mean", 128.0, "sigma", 60.0, "seed", i + 1, nullptr);
    VipsImage* bands = nullptr;
    vips_bandjoin(in, &bands, 3, nullptr);
    VipsImage* noise = in[0];
    g_object_unref(in[1]);
    g_object_unref(in[2]);
    VipsImage* u = nullptr;
    vips_cast_uchar(bands, &u, nullptr);
    VipsImage* srgb = nullptr;
    vips_copy(u, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    void* buf = nullptr;
    size_t len = 0;
    vips_pngsave_buffer(srgb, &buf, &len, "compression", 1, nullptr);
    // in[1] and in[2] were released after the join, and `noise` is in[0], so each image is
    // released once.
    for (VipsImage* i : {noise, bands, u, srgb}) g_object_unref(i);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

std::pair<int, int> size_of(const std::string& bytes) {
    VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    // Unreadable bytes give {0, 0}, which makes a size comparison fail plainly instead of passing
    // a null image on.
    if (!img) return {0, 0};
    std::pair<int, int> out{vips_image_get_width(img), vips_image_get_height(img)};
    g_object_unref(img);
    return out;
}

TEST(VisionImage, PassThroughLadderAndRefusals) {
    const std::string small = picture_bytes(1800, 1200, ".png");
    auto kept = normalize_image_for_vision(small);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->format, "PNG");
    // An acceptable picture is handed on byte for byte, with no new encoding.
    EXPECT_EQ(kept->bytes, small);
    // The expected value agrees with 1800 / 16 = 112.5 rounded up to 113 and 1200 / 16 = 75,
    // doubled.
    EXPECT_EQ(kept->tile_units, 2u * 113 * 75);

    const std::string big = noise_png(1800, 1200);
    // Guards the premise of this step: the dimensions equal those of the picture kept above, so it
    // is the byte size that forces a new encoding.
    ASSERT_GT(big.size(), 4u * 1024 * 1024);
    auto shrunk = normalize_image_for_vision(big);
    ASSERT_TRUE(shrunk) << shrunk.error();
    EXPECT_EQ(shrunk->format, "JPEG");
    // The long side is brought to 2000 even when that enlarges it, here from 1800.
    EXPECT_EQ(size_of(shrunk->bytes).first, 2000);

    EXPECT_EQ(normalize_image_for_vision(picture_bytes(9000, 9000, ".jpg")).error(),
              "这张图片尺寸过大（超过安全上限），没法处理。请先裁剪或缩小后再试。");
    auto gif = normalize_image_for_vision(picture_bytes(30, 20, ".gif"));
    ASSERT_TRUE(gif) << gif.error();
    // A GIF is turned into a PNG, but a small one keeps its dimensions.
    EXPECT_EQ(gif->format, "PNG");
    EXPECT_EQ(size_of(gif->bytes), (std::pair<int, int>{30, 20}));
    EXPECT_EQ(normalize_image_for_vision(std::string("\0\0\0\x18" "ftypheic", 12) + std::string(20, '\0')).error(),
              "这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。");
    EXPECT_EQ(normalize_image_for_vision("plain text").error(),
              "这份图片的格式无法识别，没法交给视觉模型。请先转成 JPG 或 PNG 再试。");
    std::string broken = small;
    // The signature takes 8 bytes, the chunk's length and type 4 each and its fields 13, so the
    // stored checksum covers offsets 29 to 32. Changing offset 30 leaves width and height intact,
    // so the failure comes from the checksum.
    broken[30] ^= 0x55;  // inside IHDR: its CRC no longer matches
    EXPECT_EQ(normalize_image_for_vision(broken).error(), "受治理 PNG chunk CRC 校验失败");
    EXPECT_EQ(estimate_image_tile_units(0, 5).error(), "受治理 PNG 尺寸无效");
}

TEST(VisionImage, TurnedPhotosComeOutUpright) {
    // A photo turned by EXIF orientation 6 that needs scaling comes out
    // upright: its sides swap.
    VIPS_INIT("test");
    VipsImage* noise = nullptr;
    // Just the dimensions are checked at the end, so no seed is needed here.
    vips_gaussnoise(&noise, 3000, 1000, "mean", 128.0, "sigma", 60.0, nullptr);
    VipsImage* u = nullptr;
    vips_cast_uchar(noise, &u, nullptr);
    VipsImage* tagged = nullptr;
    vips_copy(u, &tagged, nullptr);
    // The tag is set on a copy because libvips images may be shared, and metadata should be
    // changed on a private one.
    vips_image_set_int(tagged, "orientation", 6);
    void* buf = nullptr;
    size_t len = 0;
    vips_jpegsave_buffer(tagged, &buf, &len, "Q", 95, nullptr);
    std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* i : {noise, u, tagged}) g_object_unref(i);
    auto out = normalize_image_for_vision(jpeg);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->format, "JPEG");
    // Stored as 3000 x 1000, upright 1000 x 3000, then scaled to a long side of 2000: 1000 * 2000
    // / 3000 = 666.7, rounded to 667.
    EXPECT_EQ(size_of(out->bytes), (std::pair<int, int>{667, 2000}));
}

// Area averaging on known pixels, one band: every output pixel is the mean of
// the source span it covers, weighted by how much of each pixel lies inside.
TEST(AreaAverage, OutputPixelsAreTheMeansOfTheAreasTheyCover) {
    struct Case {
        const char* name;
        int w, h, tw, th;
        std::vector<std::uint8_t> in, want;
    };
    // Halving takes the mean of a 2 x 2 block: (0 + 100 + 50 + 150) / 4 = 75. From three to two,
    // each output covers one and a half pixels: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 =
    // 150. From two to three, the middle output takes equal parts of both sources, giving 45.
    const std::vector<Case> cases = {
        {"halve", 4, 2, 2, 1, {0, 100, 200, 255, 50, 150, 250, 255}, {75, 240}},
        {"three to two", 3, 1, 2, 1, {0, 90, 180}, {30, 150}},
        {"two to three", 2, 1, 3, 1, {0, 90}, {0, 45, 90}},
        {"column", 1, 3, 1, 1, {10, 20, 60}, {30}},
        {"same size", 2, 1, 2, 1, {7, 9}, {7, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(area_average_resize(c.in, c.w, c.h, 1, c.tw, c.th), c.want);
    }
    // Bands stay apart.
    EXPECT_EQ(area_average_resize({0, 255, 100, 255, 0, 200}, 2, 1, 3, 1, 1),
              (std::vector<std::uint8_t>{128, 128, 150}));
    using P = std::pair<int, int>;
    EXPECT_EQ(fit_into_square(6000, 4000, 3000), P(3000, 2000));
    EXPECT_EQ(fit_into_square(10, 4000, 2000), P(5, 2000));
    // The exact height would be 0.02, so the short side is held at 1 and never reaches zero.
    EXPECT_EQ(fit_into_square(100000, 1, 2000), P(2000, 1));
    // The function also enlarges; a caller that must not enlarge has to decide that before calling
    // it.
    EXPECT_EQ(fit_into_square(500, 300, 2000), P(2000, 1200));
}

// A sharp black edge and a fine stripe pattern on a 2:1 shrink: averaging
// never reaches across the edge and turns each stripe pair into its mean,
// where a filtered resize would blur or ring.
TEST_F(Images, PreviewShrinksByAreaAveraging) {
    VIPS_INIT("test");
    // 6000 wide shrinks to 3000, so output pixel n covers source pixels 2n and 2n + 1. The edge at
    // 3000 therefore falls between outputs 1499 and 1500, with no output pixel covering both
    // sides.
    const int w = 6000, h = 4;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < 3; ++b)
                px[(static_cast<std::size_t>(y) * w + x) * 3 + b] = x < 3000 ? 0 : (x % 2 ? 255 : 55);
    VipsImage* made = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    ASSERT_TRUE(made);
    void* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(vips_image_write_to_buffer(made, ".tif", &buf, &len, nullptr), 0);
    g_object_unref(made);
    const std::string tiff(static_cast<const char*>(buf), len);
    g_free(buf);
    auto preview = convert_image_for_preview(tiff, "edge.tif");
    ASSERT_TRUE(preview) << preview.error();
    VipsImage* back = vips_image_new_from_buffer(preview->bytes.data(), preview->bytes.size(), "", nullptr);
    ASSERT_TRUE(back);
    // The preview has four bands although the source had three. The sampling below steps by 4
    // bytes, so the band count must hold before memory is read.
    ASSERT_EQ(std::tuple(vips_image_get_width(back), vips_image_get_height(back), vips_image_get_bands(back)),
              std::tuple(3000, 2, 4));
    size_t size = 0;
    auto* mem = static_cast<std::uint8_t*>(vips_image_write_to_memory(back, &size));
    // The pixels in `mem` are a separate block owned by this test, so the image can go first.
    g_object_unref(back);
    ASSERT_TRUE(mem);
    std::vector<std::tuple<int, int, int>> got;  // x, red, alpha of the first row
    for (int x : {0, 1498, 1499, 1500, 1501, 2999}) got.emplace_back(x, mem[x * 4], mem[x * 4 + 3]);
    g_free(mem);
    // Each stripe pair averages (55 + 255) / 2 = 155, up to the last column. The outputs next to
    // the edge keep the exact values of their own side.
    const std::vector<std::tuple<int, int, int>> want = {{0, 0, 255},      {1498, 0, 255},   {1499, 0, 255},
                                                         {1500, 155, 255}, {1501, 155, 255}, {2999, 155, 255}};
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qm::extraction
namespace qm::extraction {
namespace {

// The shorter side from the header, for the small-picture rule of the
// recognition route; anything that is not one of our raster pictures has none.
TEST_F(Images, PictureShortSideFromTheHeader) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::uint32_t> side;
    };
    // Landscape and portrait pictures both appear, so neither the width nor the height alone would
    // pass. The refused entries include text under a .png name, so the extension does not decide
    // the answer.
    const Case cases[] = {
        {"wide.png", picture_bytes(1600, 900, ".png"), 900u},
        {"tall.jpg", picture_bytes(300, 2000, ".jpg"), 300u},
        {"scan.tif", picture_bytes(1100, 1400, ".tif"), 1100u},
        {"photo.webp", picture_bytes(64, 48, ".webp"), 48u},
        {"empty.png", "", std::nullopt},
        {"notes.png", "这不是图片，只是一段文字。", std::nullopt},
        {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        write_all(p, c.bytes);
        EXPECT_EQ(picture_short_side(p), c.side);
    }
    // A file that does not exist gives no value, just like one that is not a picture.
    EXPECT_EQ(picture_short_side(dir / "missing.png"), std::nullopt);
}

}  // namespace
}  // namespace qm::extraction
namespace qm::extraction {
namespace {

// Which materials have a picture to look at: by the extension, and for a
// Word document by what it holds.
TEST_F(Images, VisionSourcesByExtensionAndWordContent) {
    const std::string shot = picture_bytes(40, 60, ".png");
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "字";
    const std::string no_picture = "这种材料没有可看的画面，看图补正只支持图片、PDF 与纯图片 Word 文档。";
    struct Case {
        fs::path path;
        std::optional<materials::VisionSourceKind> kind;
        std::uint32_t pictures = 0;
        std::string refusal;
    };
    // The entries built with `dir /` name files that are not created, so for them the extension
    // alone decides, in upper or lower case. The Word files are real because their content counts:
    // two characters of text still make a picture document, thirty do not.
    const Case cases[] = {
        {dir / "scan.PDF", materials::VisionSourceKind::Pdf},
        {dir / "photo.JPEG", materials::VisionSourceKind::Image},
        {dir / "x.heic", materials::VisionSourceKind::Image},
        {picture_docx("扫描.docx", {shot, shot}, "附图"), materials::VisionSourceKind::PictureOnlyDocx, 2},
        {picture_docx("正文.docx", {shot}, thirty), std::nullopt, 0, "这份 Word 文档是文字型的。" + no_picture},
        {dir / "notes.doc", std::nullopt, 0, no_picture},
        {dir / "a.txt", std::nullopt, 0, no_picture},
        {dir / "README", std::nullopt, 0, no_picture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto got = classify_vision_source(c.path);
        if (!c.kind) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.refusal);
            // A refused result has no kind or picture count to compare.
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->kind, *c.kind);
        EXPECT_EQ(got->picture_count, c.pictures);
    }
}

TEST_F(Images, VisualPagesOfAWordDocument) {
    const std::string one = picture_bytes(40, 60, ".png"), two = picture_bytes(50, 30, ".png");
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "字";
    const fs::path scan = picture_docx("扫描.docx", {one, two}, "附图");
    const fs::path text = picture_docx("正文.docx", {one}, thirty);
    // The SHA-256 of the whole file as lower-case hex, which the caller passes along so that a
    // file changed since then is noticed.
    const auto digest = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return core::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    // Pages count from 1 and follow the order of the pictures in the document, and the picture's
    // original bytes come back. The text document is refused even for page 1, although it does
    // hold a picture.
    const struct {
        fs::path path;
        std::int64_t page;
        std::string picture;  // empty: refused with `error`
        std::string error;
    } cases[] = {
        {scan, 1, one, ""},
        {scan, 2, two, ""},
        {scan, 3, "", "这份 Word 文档没有该页码对应的图片"},
        {text, 1, "", "这份 Word 文档是文字型的。这种材料没有可看的画面，看图补正只支持图片、PDF 与纯图片 Word 文档。"},
    };
    for (const auto& c : cases) {
        auto got = read_visual_page_source(c.path, digest(c.path), c.page);
        if (c.picture.empty()) {
            ASSERT_FALSE(got) << c.path << " " << c.page;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.picture);
        }
    }
    // The page image compares the digest exactly: upper case is a change.
    std::string upper = digest(scan);
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'f') ch = char(ch - 'a' + 'A');
    EXPECT_EQ(read_visual_page_source(scan, upper, 1).error(), "当前材料原件内容身份已变化，请刷新后重试");
}

// The first page as a model gets it: a PDF's first page drawn as a PNG that
// passes the governed check, a Word document's first picture, a picture
// brought within the vision sizes; refusals carry the user's sentence.
TEST_F(Images, FirstPagesForTheVisionModel) {
    ASSERT_TRUE(pdf::testing::write_test_pdf(dir / "两页.pdf", {{595, 842, "第一页"}, {595, 842, "第二页"}}));
    auto page = build_vision_page_payload(dir / "两页.pdf", {materials::VisionSourceKind::Pdf, 0});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->mime_type, "image/png");
    EXPECT_TRUE(check_governed_png(page->bytes));
    // 595 * 110 / 72 = 909.0 and 842 * 110 / 72 = 1286.4, both taken to whole pixels.
    EXPECT_EQ(size_of(page->bytes), (std::pair<int, int>{909, 1286}));  // A4 at 110 dpi

    // The second picture holds JPEG bytes but is stored as image2.png. The payload is the first
    // picture unchanged, so the second has no effect on it.
    const std::string first = picture_bytes(40, 60, ".png"), second = picture_bytes(70, 20, ".jpg");
    auto picture = build_vision_page_payload(picture_docx("两图.docx", {first, second}),
                                             {materials::VisionSourceKind::PictureOnlyDocx, 2});
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->bytes, first);
    EXPECT_EQ(picture->mime_type, "image/png");

    write_all(dir / "大图.jpg", noise_png(1800, 1200));  // a PNG under a JPEG name, too big to pass through
    auto big = build_vision_page_payload(dir / "大图.jpg", {materials::VisionSourceKind::Image, 0});
    ASSERT_TRUE(big) << big.error();
    // The output is JPEG because the noise was encoded anew, not because of the file name: the
    // input is a PNG.
    EXPECT_EQ(big->mime_type, "image/jpeg");
    EXPECT_EQ(size_of(big->bytes).first, 2000);

    write_all(dir / "照片.heic", std::string("\0\0\0\x18" "ftypheic", 12) + std::string(20, '\0'));
    EXPECT_EQ(build_vision_page_payload(dir / "照片.heic", {materials::VisionSourceKind::Image, 0}).error(),
              "这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。");
    EXPECT_EQ(build_vision_page_payload(dir / "不在.png", {materials::VisionSourceKind::Image, 0}).error(),
              "当前材料原件不可读");
    // A pipe put under a picture's name is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "管道.png").c_str(), 0600), 0);
    EXPECT_EQ(build_vision_page_payload(dir / "管道.png", {materials::VisionSourceKind::Image, 0}).error(),
              "当前材料原件不可读");
    // Reaches the classifier through the object that material_vision_pages() returns. The .webp
    // file does not exist, so its extension is enough.
    EXPECT_TRUE(material_vision_pages().classify_vision_source(dir / "x.webp"));
}

}  // namespace
}  // namespace qm::extraction
