/*
 * Builds PNG files byte by byte and runs them through check_governed_png, so that a refusal can be
 * provoked by a small change to a good image. The helpers wrap header fields and compressed rows
 * into chunks, which the tests join behind the signature. One test compares a table of layouts
 * with their exact messages; the other checks the returned figure and a failure found only by
 * decoding.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "case/extraction/extraction.h"

namespace qm::extraction {
namespace {

std::string be32(uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// The length field counts data alone, while the CRC runs over type and data together, as the
// checker expects.
std::string chunk(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

std::string zlib(std::string_view raw) {
    // n goes in as the worst-case capacity and comes back as the real compressed size, to which
    // out is then cut.
    uLongf n = compressBound(uLong(raw.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    out.resize(n);
    return out;
}

// A grayscale 8-bit image; `idat` is the compressed scanlines, split into
// the chunks the caller lays out.
struct Png {
    uint32_t w = 1, h = 1;
    // The last five bytes contain NULs, so their count is passed explicitly; 4 + 4 + 5 gives the
    // 13 bytes the checker demands.
    std::string ihdr() const { return chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5)); }
    std::string idat() const {
        std::string raw;
        // Each row opens with a zero filter byte, so a row of width w takes w + 1 bytes.
        for (uint32_t y = 0; y < h; ++y) raw += '\0' + std::string(w, '\x7f');
        return zlib(raw);
    }
};

const std::string kSig = "\x89PNG\r\n\x1a\n";

TEST(GovernedPng, AcceptsPlainImagesAndRefusesEveryBrokenForm) {
    const Png one;
    const std::string data = one.idat();
    const std::string half1 = data.substr(0, data.size() / 2), half2 = data.substr(data.size() / 2);
    const std::string text = chunk("tEXt", std::string("k\0v", 3));
    const std::string iend = chunk("IEND", "");
    std::string bad_crc = chunk("IDAT", data);
    bad_crc.back() ^= 1;
    struct Case {
        std::string name, bytes;
        std::string error;  // empty: accepted
    };
    // The cut chunk keeps 14 bytes, enough to pass the 12-byte minimum and then fail on its
    // declared length. The truncated stream loses three of its four checksum bytes, but its chunk
    // CRC is computed afterwards and matches, so the failure surfaces in the inflate pass.
    const std::vector<Case> cases{
        {"plain", kSig + one.ihdr() + chunk("IDAT", data) + iend, ""},
        {"text before and after the data", kSig + one.ihdr() + text + chunk("IDAT", data) + text + iend, ""},
        {"data split over consecutive chunks", kSig + one.ihdr() + chunk("IDAT", half1) + chunk("IDAT", half2) + iend, ""},
        {"text between data chunks", kSig + one.ihdr() + chunk("IDAT", half1) + text + chunk("IDAT", half2) + iend,
         "受治理 PNG IDAT chunk 不连续"},
        {"one byte after IEND", kSig + one.ihdr() + chunk("IDAT", data) + iend + "x", "受治理 PNG IEND 结构或尾部边界无效"},
        {"animation", kSig + one.ihdr() + chunk("acTL", std::string(8, '\0')) + chunk("IDAT", data) + iend,
         "受治理 PNG 不得包含 APNG 动画 chunk"},
        {"trailing bytes after the stream", kSig + one.ihdr() + chunk("IDAT", data + "zz") + iend,
         "受治理 PNG zlib 流后含尾随字节"},
        {"truncated stream", kSig + one.ihdr() + chunk("IDAT", data.substr(0, data.size() - 3)) + iend,
         "受治理 PNG zlib 流被截断或无法继续"},
        {"corrupt checksum", kSig + one.ihdr() + bad_crc + iend, "受治理 PNG chunk CRC 校验失败"},
        {"signature alone", kSig, "受治理 PNG 缺少精确 EOF 对齐的 IEND"},
        {"no data before IEND", kSig + one.ihdr() + iend, "受治理 PNG IEND 结构或尾部边界无效"},
        {"header not first", kSig + text + one.ihdr() + chunk("IDAT", data) + iend, "受治理 PNG 首个 chunk 不是合法 IHDR"},
        {"two headers", kSig + one.ihdr() + one.ihdr() + chunk("IDAT", data) + iend, "受治理 PNG 包含重复 IHDR"},
        {"cut chunk", kSig + one.ihdr() + chunk("IDAT", data).substr(0, 14), "受治理 PNG chunk 被截断"},
        {"not a PNG", "GIF89a..", "受治理 PNG 格式无效或超过 32 MiB（页图过大，请降低分辨率后再试）"},
        {"one byte over 32 MiB", kSig + std::string(33554433 - 8, '\0'),
         "受治理 PNG 格式无效或超过 32 MiB（页图过大，请降低分辨率后再试）"},
    };
    for (const auto& c : cases) {
        auto r = check_governed_png(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // Every accepted case is a 1 by 1 image, which still fills one tile and so counts as
            // two.
            EXPECT_EQ(*r, 2u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(GovernedPng, SizeFigureCountsSixteenPixelTiles) {
    const Png page{1600, 1200};
    auto r = check_governed_png(kSig + page.ihdr() + chunk("IDAT", page.idat()) + chunk("IEND", ""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 15000u);
    // Scanlines that do not fill the declared image fail in the decoder.
    const Png tall{4, 4};
    // Two rows give 2 * 5 = 10 bytes where the 4 by 4 header needs 20. The stream itself is
    // complete, so the chunk walk and the inflate pass accept it and the decoder's image stage
    // refuses it.
    const Png short_data{4, 2};
    auto cut = check_governed_png(kSig + tall.ihdr() + chunk("IDAT", short_data.idat()) + chunk("IEND", ""));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "受治理 PNG 图像数据或校验和无效");
}

}  // namespace
}  // namespace qm::extraction
