/*
 * Tests the TIFF counting and the strip arithmetic. The tiff helper builds tiny files with empty
 * directories, and the cases damage single bytes of them to reach each refusal; the expected texts
 * are the messages themselves.
 */
#include "casework/archive/archive_volume_pages.h"

#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace qm::archive {
namespace {

// A little-endian classic TIFF with `n` empty directories chained one after
// another (each: entry count 0, then the next offset).
std::string tiff(int n, bool big_endian = false) {
    // The length is given because the signature contains a zero byte, which would otherwise end
    // the string early.
    std::string out = big_endian ? std::string("MM\0\x2a", 4) : std::string("II\x2a\0", 4);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            const int shift = big_endian ? (3 - i) * 8 : i * 8;
            out.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    u32(8);
    for (int i = 0; i < n; ++i) {
        out.append(2, '\0');
        // An empty directory takes 6 bytes and the first one starts at 8, so the next ones lie at
        // 14, 20 and so on. The last gets 0, which ends the chain.
        u32(i + 1 < n ? static_cast<std::uint32_t>(8 + 6 * (i + 1)) : 0);
    }
    return out;
}

TEST(TiffDirectories, CountedOrRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    std::string loop = tiff(2);
    // The second directory starts at 14 and its next offset at 16, after the 2-byte entry count.
    // Setting the low byte is enough in little-endian order.
    loop[14 + 2] = 8;  // the second directory points back at the first
    std::string big = tiff(1);
    big[2] = 43;
    std::string cut = tiff(1);
    // The whole file is 14 bytes; cutting it to 12 splits the offset at the end of the directory.
    cut.resize(12);
    const std::vector<Case> cases = {
        {"one page", tiff(1), "1"},
        {"three pages", tiff(3), "3"},
        {"big endian", tiff(2, true), "2"},
        {"short", "II*", "文件过短"},
        {"not a tiff", std::string("IM\x2a\0\x08\0\0\0", 8), "不是 TIFF"},
        {"BigTIFF", big, "不是可判断页数的经典 TIFF"},
        {"no directory", std::string("II\x2a\0\0\0\0\0", 8), "没有图像目录"},
        {"a loop", loop, "目录异常"},
        {"cut short", cut, "目录越界"},
        {"65 directories", tiff(65), "目录异常"},
        {"64 directories", tiff(64), "64"},
    };
    for (const Case& c : cases) {
        auto got = count_tiff_directories_in(c.bytes);
        // A count is turned into text so that counts and refusals can be compared in one column.
        EXPECT_EQ(got ? std::to_string(*got) : got.error(), c.answer) << c.name;
    }
}

TEST(TiffDirectories, OnlyASinglePictureIsBound) {
    testing::TempDir dir;
    testing::write_file(dir / "3.tif", tiff(3));
    testing::write_file(dir / "1.tif", tiff(1));
    EXPECT_EQ(require_single_page_tiff(dir / "3.tif").error(), "多页 TIFF 共 3 页，当前不会只插入首页");
    EXPECT_TRUE(require_single_page_tiff(dir / "1.tif"));
    // The reason from the reading step must show up inside the outer message.
    EXPECT_EQ(require_single_page_tiff(dir / "missing.tif").error(), "无法确认 TIFF 页数（无法读取 TIFF），未按首页入卷");
}

TEST(ImageStrips, TallPicturesFillSeveralPages) {
    EXPECT_EQ(image_strip_pages(0, 5000), 1u);
    EXPECT_EQ(image_strip_pages(539, 762), 1u);
    // One row more than the 762 that fit at this width starts a second page.
    EXPECT_EQ(image_strip_pages(539, 763), 2u);
    EXPECT_EQ(image_strip_pages(1080, 1920 * 3), 4u);  // a long chat capture: rows 1526
    EXPECT_EQ(image_strip_pages(1, 1), 1u);
    EXPECT_EQ(image_strip_pages(1, 3), 3u);  // rows never below 1
}

}  // namespace
}  // namespace qm::archive
