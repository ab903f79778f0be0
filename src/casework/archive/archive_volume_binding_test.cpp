/*
 * Binds small generated PDFs, pictures and stubbed Word texts into a volume, then reads the
 * finished PDF back and judges it by page text, sampled colours and embedded picture sizes. The
 * usual path is `entry`, then `bind_entries`, which prepares the materials and hands them to the
 * binder; the tests of groups, progress and numbering run those two steps themselves. Prepared
 * materials live in a scratch folder that has to exist first and last until the binding is done.
 * The drawing helpers take the PDF library lock themselves. The closing tests cover the preview
 * store's case limit, its cancel flags and the resolution picked for a width.
 */
#include "casework/archive/archive_volume_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "casework/archive/archive_volume_pages.h"
#include "foundation/core/fs.h"
#include "documents/export_pdf/markdown_pdf.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

// The engine is borrowed, so it must outlive the tools. `docx_text` and `compact` stay empty here;
// a test that binds Word files or compact entries sets them itself.
VolumeBindingTools picture_tools(export_pdf::TypstEngine* engine) {
    VolumeBindingTools tools;
    tools.engine = engine;
    tools.decode_picture = [](const fs::path& path) -> std::expected<VolumePicture, std::string> {
        // A read failure and a decode failure both come back as plain text, which the binding puts
        // into its own message.
        auto bytes = core::read_file(path);
        if (!bytes) return std::unexpected(bytes.error().text());
        auto picture = extraction::decode_picture_rgba(*bytes);
        if (!picture) return std::unexpected(picture.error());
        return VolumePicture{picture->width, picture->height, std::move(picture->rgba)};
    };
    return tools;
}

// A w × h PNG of one colour (RGBA).
void write_png(const fs::path& path, int w, int h, std::array<std::uint8_t, 4> rgba) {
    // The cast comes first so that the whole product is computed in `size_t` rather than `int`.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(rgba.begin(), rgba.end(), pixels.begin() + i);
    auto png = extraction::encode_rgba_png(pixels, w, h);
    // A fatal assertion leaves this helper but not the test that called it, so the test then runs
    // on without the file.
    ASSERT_TRUE(png) << png.error();
    testing::write_file(path, *png);
}

// A start and end of 0 stand for the whole file.
PackedEntry entry(const fs::path& path, std::string kind, std::string title, std::uint32_t start = 0,
                  std::uint32_t end = 0) {
    PackedEntry e;
    // The start page is part of the id, so two spans of one file get different page keys: 证据.pdf
    // bound whole and from page 2 gives "u-证据.pdf0" and "u-证据.pdf2".
    e.unit_id = "u-" + path.filename().string() + std::to_string(start);
    e.rel_path = path.filename().string();
    e.path = path;
    e.kind = std::move(kind);
    e.title = std::move(title);
    e.start = start;
    e.end = end;
    return e;
}

struct Bound {
    fs::path pdf;
    BoundVolume volume;
};

// Runs both steps without any forms, so printed numbers begin at 1 on the first material page. An
// error from either step is passed on unchanged; when preparing fails, the binder is not reached
// and no volume.pdf is written.
std::expected<Bound, std::string> bind_entries(const fs::path& dir, const std::vector<PackedEntry>& entries,
                                               const VolumeBindingTools& tools, bool copies = false) {
    fs::create_directories(dir / "scratch");
    auto materials = prepare_volume_materials(entries, copies, tools, dir / "scratch");
    if (!materials) return std::unexpected(materials.error());
    const fs::path out = dir / "volume.pdf";
    auto bound = bind_volume_file({}, *materials, {}, out);
    if (!bound) return std::unexpected(bound.error());
    return Bound{out, *bound};
}

// Mean difference of each colour channel between the image box of volume
// page `volume_index` and source page `source_index`, both drawn at 36 dpi.
double box_difference(const fs::path& volume, int volume_index, const fs::path& source, int source_index,
                      double source_width, double source_height) {
    // Held until return, so both documents are opened, drawn and closed under the lock.
    std::lock_guard held(pdf::pdf_library_lock());
    auto v = pdf::PdfRenderDocument::open(volume);
    auto s = pdf::PdfRenderDocument::open(source);
    // A huge difference stands for failure, so a volume that cannot be opened or drawn cannot pass
    // an upper limit such as 8.
    if (!v || !s) return 1e9;
    const double scale = 36.0 / 72.0;
    const int vw = static_cast<int>(std::lround(pdf::kVolumePageWidth * scale));
    const int vh = static_cast<int>(std::lround(pdf::kVolumePageHeight * scale));
    auto vpage = v->render_rgb(volume_index, vw, vh);
    // Repeats the size the page had when it was drawn for the volume: 595 × 842 at 1,400 pixels
    // wide is 1400 × 842 / 595, rounded to 1981. The box must come from this rounded height, or it
    // could sit slightly off the real picture.
    const double rendered_height = std::round(pdf::kVolumeRenderWidth * source_height / source_width);
    const pdf::ImagePlacement box = pdf::volume_image_placement(pdf::kVolumeRenderWidth, rendered_height);
    const int bx = static_cast<int>(std::lround(box.x * scale));
    // PDF coordinates rise from the bottom edge while bitmap rows run down from the top, so the
    // box's top edge is the page height less its y and its height.
    const int by = static_cast<int>(std::lround((pdf::kVolumePageHeight - box.y - box.height) * scale));
    const int bw = static_cast<int>(std::lround(box.width * scale));
    const int bh = static_cast<int>(std::lround(box.height * scale));
    // The source is drawn straight at the box's size, so the two bitmaps can be compared pixel for
    // pixel without resampling.
    auto spage = s->render_rgb(source_index, bw, bh);
    if (!vpage || !spage) return 1e9;
    double sum = 0;
    std::uint64_t n = 0;
    // The second bound keeps a box that rounding pushed over the page edge from reading past the
    // bitmap.
    for (int y = 0; y < bh && by + y < vh; ++y) {
        for (int x = 0; x < bw && bx + x < vw; ++x) {
            std::uint32_t a, b;
            // Rows are found by stride, as a row may be longer than its pixels; the copy reads
            // four bytes without assuming alignment.
            std::memcpy(&a, vpage->pixels.data() + (by + y) * vpage->stride + (bx + x) * 4, 4);
            std::memcpy(&b, spage->pixels.data() + y * spage->stride + x * 4, 4);
            // The three colour bytes count and the fourth byte of the pixel is left out.
            for (int shift : {0, 8, 16}) {
                sum += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
                ++n;
            }
        }
    }
    // With no pixel compared there is no mean, and the result must not look like a perfect match.
    return n ? sum / static_cast<double>(n) : 1e9;
}

// The colour at a point of a volume page (points from the top left).
std::uint32_t colour_at(const fs::path& volume, int index, double x, double y) {
    std::lock_guard held(pdf::pdf_library_lock());
    auto v = pdf::PdfRenderDocument::open(volume);
    // Failure reads as black, a colour none of the callers expect, so it shows up as a mismatch.
    if (!v) return 0;
    // A4 at half a pixel per point, 595.28 × 841.89 rounding to 298 × 421, which is why the
    // coordinates below are halved. The point must lie on the page, since it is not checked
    // against the bitmap.
    auto page = v->render_rgb(index, 298, 421);
    if (!page) return 0;
    std::uint32_t c;
    const int px = static_cast<int>(x / 2), py = static_cast<int>(y / 2);
    std::memcpy(&c, page->pixels.data() + py * page->stride + px * 4, 4);
    // Drops the fourth byte; what remains reads as 0xRRGGBB, so pure red is 0xff0000.
    return c & 0xffffff;
}

// Three pages from the whole file and two from the span 2-3 make five. The same source is used
// twice on purpose, so a span that began at the wrong page would show in the picture comparison.
TEST(VolumeBinding, PdfPagesAreDrawnOntoA4WithinEightBitsOfTheirSource) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    // A portrait page with a black block, a text-only page, a landscape page.
    const fs::path src = dir.path() / "证据.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, {{595, 842, "first page", true},
                                                   {595, 842, "second page", false},
                                                   {842, 595, "wide page", true}}));
    auto bound = bind_entries(dir.path(), {entry(src, "pdf", "证据全", 0, 0), entry(src, "pdf", "证据后两页", 2, 3)},
                      picture_tools(&engine));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->volume.page_count, 5u);
    EXPECT_TRUE(bound->volume.notes.empty());

    auto inspected = pdf::inspect_pdf(bound->pdf);
    ASSERT_TRUE(inspected);
    ASSERT_EQ(inspected->pages.size(), 5u);
    {
        // The block gives the lock back before `box_difference` asks for it further down.
        std::lock_guard held(pdf::pdf_library_lock());
        auto doc = pdf::PdfRenderDocument::open(bound->pdf);
        ASSERT_TRUE(doc);
        for (int i = 0; i < 5; ++i) {
            auto size = doc->page_size(i);
            ASSERT_TRUE(size);
            // The landscape source page is also placed on an upright A4 page, so one size holds
            // for all five.
            EXPECT_NEAR(size->width, 595.2756, 0.01);
            EXPECT_NEAR(size->height, 841.8898, 0.01);
        }
    }
    // The page's own text is gone: only its printed number is text.
    for (std::size_t i = 0; i < 5; ++i) {
        std::string text = inspected->pages[i].text;
        // Text extraction may add spaces, line ends and form feeds around the number; without them
        // the whole page text can be compared with it.
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
        EXPECT_EQ(text, std::to_string(i + 1)) << i;
    }
    // Volume page → source page: the whole file, then the span 2-3.
    const std::vector<std::pair<int, int>> pairs = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 2}};
    for (const auto& [v, s] : pairs) {
        // Source page index 2 is the landscape one, so its width and height are swapped.
        const double w = s == 2 ? 842 : 595, h = s == 2 ? 595 : 842;
        EXPECT_LE(box_difference(bound->pdf, v, src, s, w, h), 8.0) << v;
    }
    // The comparison tells pages apart: the block-less page is not the first.
    EXPECT_GT(box_difference(bound->pdf, 1, src, 0, 595, 842), 8.0);
}

TEST(VolumeBinding, PicturesFillTheBoxAndTallOnesAreCutIntoStrips) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    write_png(dir.path() / "红.png", 100, 100, {255, 0, 0, 255});
    write_png(dir.path() / "长图.png", 100, 500, {0, 0, 255, 255});
    write_png(dir.path() / "透明.png", 40, 40, {0, 0, 0, 0});
    // At the box's width of 539.28 points this picture would be about 2,696 points tall, more than
    // three A4 pages of 841.89, so it needs a fourth.
    ASSERT_EQ(image_strip_pages(100, 500), 4u);
    auto bound = bind_entries(dir.path(),
                      {entry(dir.path() / "红.png", "png", "红"), entry(dir.path() / "长图.png", "png", "长图"),
                       entry(dir.path() / "透明.png", "png", "透明")},
                      picture_tools(&engine));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->volume.page_count, 1u + 4u + 1u);
    // The square picture is enlarged to the box's width, centred in it.
    const pdf::ImagePlacement box = pdf::volume_image_placement(100, 100);
    EXPECT_NEAR(box.width, 539.2756, 1e-6);
    // `colour_at` measures from the top, the placement from the bottom, so the middle of the box
    // has to be turned over first.
    const double middle_from_top = pdf::kVolumePageHeight - box.y - box.height / 2;
    EXPECT_EQ(colour_at(bound->pdf, 0, pdf::kVolumePageWidth / 2, middle_from_top), 0xff0000u);
    EXPECT_EQ(colour_at(bound->pdf, 0, 10, 10), 0xffffffu);  // the margin stays white
    // Index 0 is the red square and index 5 the transparent picture, leaving 1 to 4 for the blue
    // strips.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(colour_at(bound->pdf, i, pdf::kVolumePageWidth / 2, pdf::kVolumePageHeight / 2), 0x0000ffu) << i;
    // Transparent pixels are laid over white.
    EXPECT_EQ(colour_at(bound->pdf, 5, pdf::kVolumePageWidth / 2, pdf::kVolumePageHeight / 2), 0xffffffu);
}

TEST(VolumeBinding, PictureGroupsTakeTheirStripsInOrder) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    write_png(dir.path() / "a.png", 100, 500, {0, 255, 0, 255});
    write_png(dir.path() / "b.png", 100, 100, {255, 0, 0, 255});
    PackedEntry group = entry(dir.path() / "a.png", "png", "聊天记录");
    // A group is one entry with several pictures: it becomes a single material whose pages are the
    // sum of its members', here 4 strips + 1 page = 5.
    group.images = {{dir.path() / "a.png", 0}, {dir.path() / "b.png", 1}};
    fs::create_directories(dir.path() / "scratch");
    auto tools = picture_tools(&engine);
    auto materials = prepare_volume_materials({group}, false, tools, dir.path() / "scratch");
    ASSERT_TRUE(materials) << materials.error();
    ASSERT_EQ(materials->materials.size(), 1u);
    EXPECT_EQ(materials->materials[0].pages, 5u);
    // The group has one page key, so the plan gives it one range over all its pictures.
    EXPECT_EQ(plan_volume_pages(*materials, 1).at(group.unit_id), (PageRange{1, 5}));
    auto bound = bind_volume_file({}, *materials, {}, dir.path() / "v.pdf");
    ASSERT_TRUE(bound) << bound.error();
    // The fifth page is red, so b.png follows the last strip of a.png.
    EXPECT_EQ(colour_at(dir.path() / "v.pdf", 4, pdf::kVolumePageWidth / 2, pdf::kVolumePageHeight / 2), 0xff0000u);
}

// A little-endian classic TIFF with `n` empty directories.
std::string tiff(int n) {
    // The length is given because the header ends in a zero byte, at which a plain C string would
    // stop.
    std::string out("II\x2a\0", 4);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
    };
    // The first directory follows the 8-byte header directly.
    u32(8);
    for (int i = 0; i < n; ++i) {
        out.append(2, '\0');
        // A directory here is 6 bytes, a zero entry count and the offset of the next one. For n =
        // 3 they start at 8, 14 and 20 and point to 14, 20 and 0, where 0 ends the chain.
        u32(i + 1 < n ? static_cast<std::uint32_t>(8 + 6 * (i + 1)) : 0);
    }
    return out;
}

// These failures end the whole binding, unlike an unsupported format or a broken PDF, which takes
// placeholder pages.
TEST(VolumeBinding, PicturesThatCannotBeBoundEndTheBinding) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    testing::write_file(dir.path() / "扫描.tif", tiff(3));
    testing::write_file(dir.path() / "坏图.jpg", "not a picture");
    write_png(dir.path() / "好图.png", 10, 10, {1, 2, 3, 255});
    PackedEntry group = entry(dir.path() / "好图.png", "png", "照片组");
    // The good picture comes first, so the group fails on its second member after one has already
    // been accepted.
    group.images = {{dir.path() / "好图.png", 0}, {dir.path() / "坏图.jpg", 1}};
    struct Case {
        const char* name;
        PackedEntry e;
        // The decoder's own words stand in the middle of the message and are not pinned down; an
        // empty `ends` matches any ending.
        std::string starts, ends;
    };
    const std::vector<Case> cases = {
        {"multi-page TIFF", entry(dir.path() / "扫描.tif", "tif", "扫描件"),
         "扫描件：多页 TIFF 共 3 页，当前不会只插入首页。原件未改动，未按已导出处理。", ""},
        {"undecodable picture", entry(dir.path() / "坏图.jpg", "jpg", "坏图"), "坏图：无法解码图片（",
         "）。原件未改动，不能按已导出处理。原件未改动，未按已导出处理。"},
        {"a group with a bad member", group, "照片组：无法解码图片（", "。原件仍在原处。"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so the check for volume.pdf cannot be misled by another
        // case.
        const fs::path sub = dir.path() / c.name;
        fs::create_directories(sub);
        auto bound = bind_entries(sub, {c.e}, picture_tools(&engine));
        ASSERT_FALSE(bound) << c.name;
        EXPECT_TRUE(bound.error().starts_with(c.starts)) << c.name << ": " << bound.error();
        EXPECT_TRUE(bound.error().ends_with(c.ends)) << c.name << ": " << bound.error();
        EXPECT_FALSE(fs::exists(sub / "volume.pdf")) << c.name;
    }
}

TEST(VolumeBinding, UnconvertibleMaterialsTakePlaceholderPictures) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    testing::write_file(dir.path() / "合同.doc", "old word");
    testing::write_file(dir.path() / "坏.pdf", "not a pdf");
    const fs::path src = dir.path() / "证据.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, {{595, 842, "a"}, {595, 842, "b"}}));
    // The third entry asks for pages 2 to 4 of a two-page file. It takes 4 - 2 + 1 = 3
    // placeholders, even for page 2, which exists, so later page numbers do not shift.
    auto bound = bind_entries(dir.path(),
                      {entry(dir.path() / "合同.doc", "doc", "合同"), entry(dir.path() / "坏.pdf", "pdf", "坏文件"),
                       entry(src, "pdf", "超出页段", 2, 4)},
                      picture_tools(&engine));
    ASSERT_TRUE(bound) << bound.error();
    // One placeholder for the Word file, one for the broken PDF, three for the span.
    EXPECT_EQ(bound->volume.page_count, 5u);
    ASSERT_EQ(bound->volume.notes.size(), 3u);
    EXPECT_EQ(bound->volume.notes[0], "合同：当前格式不支持自动转换，已插入待补页");
    // The reader's own error text follows this opening, so the rest is left open.
    EXPECT_TRUE(bound->volume.notes[1].starts_with("坏文件：读取 PDF 页数失败：")) << bound->volume.notes[1];
    EXPECT_EQ(bound->volume.notes[2], "超出页段：无法读取页数，已插入待补页");
    // Placeholders are pictures too: their text is only the page number.
    auto inspected = pdf::inspect_pdf(bound->pdf);
    ASSERT_TRUE(inspected);
    for (std::size_t i = 0; i < inspected->pages.size(); ++i) {
        std::string text = inspected->pages[i].text;
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
        EXPECT_EQ(text, std::to_string(i + 1)) << i;
    }
}

TEST(VolumeBinding, WordMaterialsAreTypesetFromTheirText) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    testing::write_file(dir.path() / "代理词.docx", "word");
    testing::write_file(dir.path() / "坏.docx", "word");
    VolumeBindingTools tools = picture_tools(&engine);
    // Records the calls, to show that each Word file is read once and in entry order.
    std::vector<fs::path> read;
    tools.docx_text = [&](const fs::path& path) -> std::optional<std::string> {
        read.push_back(path);
        // No text means the file could not be read, which leads to a placeholder rather than an
        // error.
        if (path.filename() == "坏.docx") return std::nullopt;
        std::string text;
        for (int i = 0; i < 90; ++i) text += "第" + std::to_string(i) + "段：借款已经实际交付。\n\n";
        return text;
    };
    auto bound = bind_entries(dir.path(),
                              {entry(dir.path() / "代理词.docx", "docx", ""), entry(dir.path() / "坏.docx", "docx", "坏件")},
                              tools);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(read, (std::vector<fs::path>{dir.path() / "代理词.docx", dir.path() / "坏.docx"}));
    ASSERT_EQ(bound->volume.notes.size(), 2u);
    // The first entry has an empty title, so its note falls back to the file's relative path.
    EXPECT_EQ(bound->volume.notes[0], "代理词.docx：Word 已按文字重新排版，不是原版式");
    EXPECT_EQ(bound->volume.notes[1], "坏件：无法读取 Word 文字，已插入待补页");
    // Ninety paragraphs take more than one page, then one placeholder.
    EXPECT_GE(bound->volume.page_count, 3u);
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// The embedded pictures of a PDF as "filter width×height", from its bytes.
std::vector<std::string> embedded_images(const fs::path& pdf) {
    // A file that cannot be read gives an empty list, which fails the comparison in the caller.
    const std::string bytes = core::read_file(pdf).value_or("");
    std::vector<std::string> out;
    for (std::size_t at = bytes.find("/Subtype /Image"); at != std::string::npos;
         at = bytes.find("/Subtype /Image", at + 1)) {
        // Takes the nearest "<<" before the match and the first ">>" after it. This holds as long
        // as the image dictionary has no other dictionary nested inside it.
        const std::size_t start = bytes.rfind("<<", at), end = bytes.find(">>", at);
        const std::string dict = bytes.substr(start, end - start);
        auto number = [&](const std::string& key) {
            const std::size_t k = dict.find(key);
            // `atoi` stops at the first character that is not a digit, so the rest of the
            // dictionary does no harm. A missing key gives "?", which no expected size contains.
            return k == std::string::npos ? std::string("?") : std::to_string(std::atoi(dict.c_str() + k + key.size()));
        };
        const bool jpeg = dict.find("/DCTDecode") != std::string::npos;
        out.push_back(std::string(jpeg ? "jpeg " : "other ") + number("/Width ") + "x" + number("/Height "));
    }
    return out;
}

TEST(VolumeBinding, CompactEntriesEmbedSmallJpegsWhereTheFullPictureWouldBe) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    write_png(dir.path() / "宽图.png", 2000, 1000, {0, 128, 0, 128});
    const fs::path src = dir.path() / "证据.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, {{595, 842, "page"}}));
    auto tools = picture_tools(&engine);
    tools.compact = extraction::compact_volume_jpeg;
    std::vector<PackedEntry> entries = {entry(dir.path() / "宽图.png", "png", "宽图"), entry(src, "pdf", "证据")};
    // Compact mode needs both the flag on the entry and an encoder in the tools.
    for (PackedEntry& e : entries) e.compact = true;
    auto bound = bind_entries(dir.path(), entries, tools);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->volume.page_count, 2u);
    // 2000 × 1000 → 1600 × 800; the rendered 1400 × 1981 page → 1131 × 1600.
    EXPECT_EQ(embedded_images(bound->pdf), (std::vector<std::string>{"jpeg 1600x800", "jpeg 1131x1600"}));
    // Half-transparent green over white, at the full picture's place.
    const std::uint32_t c = colour_at(bound->pdf, 0, pdf::kVolumePageWidth / 2, pdf::kVolumePageHeight / 2 - 40);
    // Alpha 128 of 255 is about 0.502. Red is 255 × 0.498 ≈ 127, and green is 128 × 0.502 + 127 ≈
    // 191. The tolerance of 8 leaves room for JPEG loss.
    EXPECT_NEAR(static_cast<int>((c >> 16) & 0xff), 127, 8);
    EXPECT_NEAR(static_cast<int>((c >> 8) & 0xff), 191, 8);
    // The picture is twice as wide as tall, so at 539.28 points wide it is about 270 tall and
    // leaves white paper above and below.
    EXPECT_EQ(colour_at(bound->pdf, 0, pdf::kVolumePageWidth / 2, 40), 0xffffffu);  // above the wide picture
    EXPECT_LE(box_difference(bound->pdf, 1, src, 0, 595, 842), 8.0);

    // Without compact mode the same picture is embedded whole, not as JPEG.
    for (PackedEntry& e : entries) e.compact = false;
    fs::create_directories(dir.path() / "full");
    auto full = bind_entries(dir.path() / "full", {entries[0]}, tools);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(embedded_images(full->pdf), (std::vector<std::string>{"other 2000x1000"}));
}

// The long side of the small form is at most 1,600 pixels. The strip is drawn at 1400 × 14000 and
// shrinks by 1600 / 14000 to 160 × 1600, while 1400 × 1600 stays as it is.
TEST(VolumeBinding, CompactPdfPagesAreDrawnAtTheVolumeWidthAndReducedOnce) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    // Page size in points → the drawing the encoder is handed (1,400 pixels
    // wide) and the small form the draft embeds.
    struct Case {
        double width, height;
        std::string drawn, embedded;
    };
    const std::vector<Case> cases = {
        {595, 842, "1400x1981", "1131x1600"},    // A4 reduced
        {842, 595, "1400x989", "1400x989"},      // landscape: already fits
        {200, 2000, "1400x14000", "160x1600"},   // a tall strip reduced
        {1000, 1143, "1400x1600", "1400x1600"},  // exactly at the limit
    };
    std::vector<pdf::testing::TestPdfPage> pages;
    for (const Case& c : cases) pages.push_back({c.width, c.height, "page", true, 0.3});
    const fs::path src = dir.path() / "证据.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, pages));
    // Pages are encoded side by side: the encoder is handed them in no
    // fixed order, while the draft embeds them in page order.
    std::mutex handing;
    std::vector<std::string> handed;
    auto tools = picture_tools(&engine);
    tools.compact = [&](const std::uint8_t* rgba, int width, int rows, std::size_t stride) {
        {
            std::lock_guard hold(handing);
            handed.push_back(std::to_string(width) + "x" + std::to_string(rows));
        }
        return extraction::compact_volume_jpeg(rgba, width, rows, stride);
    };
    PackedEntry e = entry(src, "pdf", "证据");
    e.compact = true;
    auto bound = bind_entries(dir.path(), {e}, tools);
    ASSERT_TRUE(bound) << bound.error();
    std::vector<std::string> drawn, want, embedded;
    for (const Case& c : cases) {
        drawn.push_back(c.drawn);
        want.push_back(c.embedded);
    }
    // Cuts off the five characters of "jpeg ". A picture that was not JPEG would keep a leading
    // space and fail to match.
    for (const std::string& image : embedded_images(bound->pdf)) embedded.push_back(image.substr(5));
    // The handed sizes arrive in any order, so both lists are sorted before they are compared.
    // `embedded` is left unsorted because its order is the page order under test. Equal lists also
    // show that no page was encoded twice.
    std::ranges::sort(handed);
    std::ranges::sort(drawn);
    EXPECT_EQ(handed, drawn);
    EXPECT_EQ(embedded, want);
    // Each small page sits where its 1,400 pixel picture would, within
    // eight bits of its source (the strip is too narrow at 36 dpi to tell).
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].width >= 595)
            EXPECT_LE(box_difference(bound->pdf, static_cast<int>(i), src, static_cast<int>(i), cases[i].width,
                                     cases[i].height),
                      8.0)
                << cases[i].embedded;
}

// The PDF adds 3 pages and the tall picture 4 strips, 7 in all. Stopping at 2 falls inside the PDF
// and stopping at 5 falls between the strips, so both kinds of material must check after every
// page.
TEST(VolumeBinding, ProgressCountsPagesAndItsCheckStopsTheBinding) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    const fs::path src = dir.path() / "证据.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, {{595, 842, "a"}, {595, 842, "b"}, {595, 842, "c"}}));
    write_png(dir.path() / "长图.png", 100, 500, {0, 0, 255, 255});
    const std::vector<PackedEntry> entries = {entry(src, "pdf", "证据"), entry(dir.path() / "长图.png", "png", "长图")};
    auto tools = picture_tools(&engine);
    struct Case {
        std::uint32_t stop_after;  // 0: never
        std::string error;
        std::uint32_t counted;
    };
    const std::string cancelled = "这次整卷预览已被取消或被新的请求取代";
    for (const Case& c : std::vector<Case>{{0, "", 7}, {2, cancelled, 2}, {5, cancelled, 5}}) {
        const fs::path sub = dir.path() / std::to_string(c.stop_after);
        fs::create_directories(sub);
        // Made anew for each case, so its counter starts at zero.
        BindProgress progress;
        progress.check = [&]() -> std::optional<std::string> {
            if (c.stop_after && progress.pages->load() >= c.stop_after) return cancelled;
            return std::nullopt;
        };
        auto materials = prepare_volume_materials(entries, false, tools, sub, &progress);
        // Checked before success or failure is told apart: a count above the stop value would mean
        // that work went on after the check had refused.
        EXPECT_EQ(progress.pages->load(), c.counted) << c.stop_after;
        if (c.error.empty()) {
            ASSERT_TRUE(materials) << materials.error();
            EXPECT_EQ(plan_volume_pages(*materials, 1).size(), 2u);
        } else {
            ASSERT_FALSE(materials) << c.stop_after;
            EXPECT_EQ(materials.error(), c.error);
        }
    }
}

TEST(VolumeBinding, NumberingStartsAtTheRegisterOrAfterTheLeadingForms) {
    testing::TempDir dir;
    export_pdf::TypstEngine engine;
    const fs::path src = dir.path() / "证据.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, {{595, 842, "a", false}}));
    // The folder is made inside the argument, so it exists before preparing begins.
    auto materials = prepare_volume_materials({entry(src, "pdf", "证据")}, false, picture_tools(&engine), [&] {
        fs::create_directories(dir.path() / "scratch");
        return dir.path() / "scratch";
    }());
    ASSERT_TRUE(materials) << materials.error();
    struct Form {
        std::string name;
        std::size_t pages;
    };
    struct Case {
        std::vector<Form> leading, trailing;
        // The forms are blank and the material is a picture, so a page's text is its printed
        // number or nothing.
        std::vector<std::string> numbers;  // printed text of every page, "" when none
    };
    const std::vector<Case> cases = {
        // cover 1, directory 2, register 1: the register's page is 1.
        {{{"00-律师业务档案卷宗.pdf", 1}, {"03-卷宗目录.pdf", 2}, {"01-案件受理登记表.pdf", 1}},
         {{"04-办案小结.pdf", 1}, {"06-卷底.pdf", 1}},
         {"", "", "", "1", "2", "3", ""}},
        // No register among the leading forms: numbering starts after them.
        {{{"00-律师业务档案卷宗.pdf", 1}, {"03-卷宗目录.pdf", 2}}, {{"06-卷底.pdf", 1}}, {"", "", "", "1", ""}},
        // Two registers: the last one counts.
        {{{"01-案件受理登记表.pdf", 1}, {"x/01-案件受理登记表.pdf", 1}}, {}, {"", "1", "2"}},
        // No forms at all: every page is numbered.
        {{}, {}, {"1"}},
    };
    // The one prepared material is bound again for each case, which works because binding takes it
    // as const and leaves its PDF in place.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const fs::path sub = dir.path() / ("c" + std::to_string(k));
        fs::create_directories(sub);
        auto forms = [&](const std::vector<Form>& list) {
            std::vector<fs::path> out;
            for (const Form& f : list) {
                const fs::path path = sub / f.name;
                // Needed for the form under "x/", which shows that a register is known by its file
                // name and not by its folder.
                fs::create_directories(path.parent_path());
                std::vector<pdf::testing::TestPdfPage> pages(f.pages, {595, 842, "", false});
                // Not a fatal assertion, because those return nothing and this lambda has to
                // return its list.
                EXPECT_TRUE(pdf::testing::write_test_pdf(path, pages)) << f.name;
                out.push_back(path);
            }
            return out;
        };
        const std::vector<fs::path> leading = forms(c.leading), trailing = forms(c.trailing);
        auto bound = bind_volume_file(leading, *materials, trailing, sub / "volume.pdf");
        ASSERT_TRUE(bound) << k << ": " << bound.error();
        auto inspected = pdf::inspect_pdf(sub / "volume.pdf");
        ASSERT_TRUE(inspected) << k;
        std::vector<std::string> numbers;
        for (const auto& page : inspected->pages) {
            std::string text = page.text;
            std::erase_if(text, [](char ch) { return ch == ' ' || ch == '\n' || ch == '\f'; });
            numbers.push_back(text);
        }
        EXPECT_EQ(numbers, c.numbers) << k;
    }
}

}  // namespace
}  // namespace qm::archive

#include "casework/archive/archive_volume_preview.h"

namespace qm::archive {
namespace {

// Slots are counted by case, not by request: a to d fill all four, e is turned away, and a second
// request for a takes over its own slot.
TEST(VolumePreviewStore, FourCasesAtMostAndANewerRequestCancelsTheOlder) {
    ArchiveVolumePreviewStore store;
    for (const char* c : {"a", "b", "c", "d"}) ASSERT_TRUE(store.begin(c, "r1")) << c;
    EXPECT_EQ(store.begin("e", "r1").error(), "请先关闭其他案件的整卷预览，再重新预览");
    // A case that already has a preview is never refused on this ground.
    const CancelFlag old = store.cancel_flag("a", "r1");
    ASSERT_TRUE(store.begin("a", "r2"));
    EXPECT_TRUE(old->load());
    EXPECT_FALSE(store.is_current("a", "r1"));
    EXPECT_TRUE(store.is_current("a", "r2"));
    EXPECT_TRUE(store.cancel_flag("a", "r1")->load());  // not current: already raised
    EXPECT_FALSE(store.cancel_flag("a", "r2")->load());
    // A draft of a replaced request is not kept, and its folder goes.
    DraftVolume late;
    late.folder = PreviewFolder::create().value();
    // Copied now, because the draft is moved into `attach` below and its folder can no longer be
    // asked for.
    const fs::path folder = late.folder->path();
    EXPECT_FALSE(store.attach("a", "r1", std::move(late)));
    EXPECT_FALSE(fs::exists(folder));
    // Closing d frees its slot, so e, refused above, can now begin.
    store.close("d", "r1", std::nullopt);
    EXPECT_TRUE(store.begin("e", "r1"));
}

// The resolution is the width over the A4 width, times 72: 595 gives 72, and 320 gives 38.7,
// rounded to 39. A width of 100 would give about 12 but is held at 39, and 2400 would give about
// 290 but is held at 288.
TEST(VolumePreviewStore, PageResolutionFollowsTheWidth) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {100, 39}, {320, 39}, {595, 72}, {2400, 288}, {5000, 288}};
    for (const auto& [width, dpi] : cases) EXPECT_EQ(volume_preview_dpi(width), dpi) << width;
}

}  // namespace
}  // namespace qm::archive
