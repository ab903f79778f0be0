/*
 * Checks the sniffing on hand-made first bytes, and the size readers on small files written to the
 * directory named by QM_TEST_HOME, which has to be set. The good pictures come from the encoders
 * in the test support, so each reader is tried on a whole file of its format. The refusals use
 * heads cut short or pointing past the end.
 */
#include "file_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_pages.h"

namespace qm::ocr_box {
namespace {

TEST(FileProbe, KindsFromTheFirstBytes) {
    EXPECT_EQ(sniff_file_kind("%PDF-1.7\n"), FileKind::Pdf);
    EXPECT_EQ(sniff_file_kind("\x89PNG\r\n\x1a\n...."), FileKind::Png);
    EXPECT_EQ(sniff_file_kind("\xFF\xD8\xFF\xE0"), FileKind::Jpeg);
    // The length is passed because the bytes hold zeros; a plain literal would end at the first
    // one.
    EXPECT_EQ(sniff_file_kind(std::string_view("II*\0\x08\0\0\0", 8)), FileKind::Tiff);
    EXPECT_EQ(sniff_file_kind(std::string_view("MM\0*\0\0\0\x08", 8)), FileKind::Tiff);
    EXPECT_EQ(sniff_file_kind(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), FileKind::Webp);
    // A sound file shares the RIFF head and differs only in the name at byte 8.
    EXPECT_FALSE(sniff_file_kind(std::string_view("RIFF\x10\0\0\0WAVEfmt ", 16)));
    EXPECT_FALSE(sniff_file_kind("GIF89a"));
    EXPECT_FALSE(sniff_file_kind("<html>"));
    EXPECT_FALSE(sniff_file_kind(""));
}

TEST(FileProbe, PictureSizeFromEveryHeader) {
    using namespace testing;
    Scan scan;
    // The sides differ, so a swapped width and height would show, and 321 does not fit one byte,
    // so a wrong byte order would show too.
    scan.width = 321;
    scan.height = 123;
    scan.gray.assign(static_cast<std::size_t>(scan.width) * scan.height, 200);
    const auto dir = std::filesystem::path(std::getenv("QM_TEST_HOME"));
    struct Case {
        FileKind kind;
        std::string bytes;
    };
    for (const Case& c : {Case{FileKind::Png, encode_png(scan)}, Case{FileKind::Jpeg, encode_jpeg(scan, 80)},
                          Case{FileKind::Tiff, encode_tiff(scan)}, Case{FileKind::Webp, encode_webp(scan)}}) {
        const auto path = dir / ("probe." + std::string(file_kind_name(c.kind)));
        std::ofstream(path, std::ios::binary) << c.bytes;
        // Sixteen bytes are what the sniffing asks for at least.
        ASSERT_EQ(sniff_file_kind(c.bytes.substr(0, 16)), c.kind);
        auto size = probe_picture_size(path, c.kind);
        ASSERT_TRUE(size) << file_kind_name(c.kind);
        EXPECT_EQ(size->width, 321u) << file_kind_name(c.kind);
        EXPECT_EQ(size->height, 123u) << file_kind_name(c.kind);
    }
}

TEST(FileProbe, TruncatedHeadersAreRefused) {
    const auto path = std::filesystem::path(std::getenv("QM_TEST_HOME")) / "short.bin";
    for (auto [kind, bytes] : {std::pair{FileKind::Png, std::string("\x89PNG\r\n\x1a\n\0\0")},
                               std::pair{FileKind::Jpeg, std::string("\xFF\xD8\xFF\xE0\0\x10JF")},
                               std::pair{FileKind::Tiff, std::string("II*\0\xff\xff\0\0", 8)},
                               std::pair{FileKind::Webp, std::string("RIFF\x10\0\0\0WEBPVP8X")}}) {
        // The cases share one path, so each has to replace the bytes of the one before.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_FALSE(probe_picture_size(path, kind)) << file_kind_name(kind);
    }
}

}  // namespace
}  // namespace qm::ocr_box
