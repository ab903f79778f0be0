/*
 * Exercises the logo rules on generated PNG bytes and then on a real file in a temporary folder.
 * The first test pairs inputs on both sides of a limit with the exact sentence they produce, so a
 * change of wording or of check order shows up here. The second follows one path from absent, to
 * valid, to overwritten with other content.
 */
#include "foundation/settings/export_identity_logo.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "foundation/settings/export_identity_logo_test_support.h"

namespace qm::settings {
namespace {

using testing::make_png;

TEST(ExportLogoRules, SizeShapeAndDamageEachHaveTheirSentence) {
    EXPECT_TRUE(validate_logo_png(make_png(1200, 1200)).has_value());
    // The limit is inclusive: a file of exactly 524,288 bytes passes.
    EXPECT_TRUE(validate_logo_png(make_png(64, 32, kMaxLogoBytes)).has_value());
    ASSERT_EQ(make_png(64, 32, kMaxLogoBytes).size(), kMaxLogoBytes);

    EXPECT_EQ(validate_logo_png(make_png(64, 32, kMaxLogoBytes + 1)).error(), "标志图太大（513KB），请压到 512KB 以内");
    EXPECT_EQ(validate_logo_png(make_png(1201, 10)).error(), "标志图边长不能超过 1200 像素（当前 1201×10）");
    // 20000 is still a plausible side, so the sentence names the dimensions; 20001 falls to the
    // general one.
    EXPECT_EQ(validate_logo_png(make_png(10, 20000)).error(), "标志图边长不能超过 1200 像素（当前 10×20000）");
    EXPECT_EQ(validate_logo_png(make_png(0, 10)).error(), "只支持 PNG 图片");
    EXPECT_EQ(validate_logo_png(make_png(20001, 10)).error(), "只支持 PNG 图片");

    const std::string damaged_text = "这张标志图已损坏或不是 PNG，请换一张再试";
    std::string bad_crc = make_png(10, 10);
    bad_crc[bad_crc.size() - 20] ^= 0x01;  // inside the IDAT data
    std::string trailing = make_png(10, 10) + "x";
    std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(100, '\0');
    std::string no_iend = make_png(10, 10);
    // The last 12 bytes are the whole IEND chunk, so the walk runs out of data at a chunk
    // boundary.
    no_iend.resize(no_iend.size() - 12);
    // Both chunks carry correct CRCs, which leaves the missing IHDR as the only reason to refuse.
    std::string idat_first = "\x89PNG\r\n\x1a\n" + testing::png_chunk("IDAT", "x") + testing::png_chunk("IEND", "");
    for (const std::string& bytes : {bad_crc, trailing, jpeg, no_iend, idat_first, std::string()}) {
        EXPECT_FALSE(is_well_formed_png(bytes));
        EXPECT_EQ(validate_logo_png(bytes).error(), damaged_text);
    }
}

TEST(ExportLogoFile, ANameCountsOnlyWhileItsFileIsThere) {
    qm::testing::TempDir dir;
    base::V5Paths paths;
    paths.v5_dir = dir.path() / "v5";
    const auto path = export_identity_logo_path(paths);
    EXPECT_EQ(path, dir.path() / "v5" / "export-identity" / "logo.png");

    // Neither the folder nor the file exists yet, so the right name alone gives nothing.
    EXPECT_FALSE(normalize_logo_file(std::string("logo.png"), path).has_value());
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(core::atomic_replace_file(path, make_png(5, 5)).has_value());
    EXPECT_EQ(normalize_logo_file(std::string(" logo.png "), path), "logo.png");
    EXPECT_FALSE(normalize_logo_file(std::string("other.png"), path).has_value());
    EXPECT_FALSE(normalize_logo_file(std::nullopt, path).has_value());
    EXPECT_FALSE(normalize_logo_file(std::string("logo.png"), std::nullopt).has_value());

    EXPECT_EQ(read_logo_png(std::string("logo.png"), path), make_png(5, 5));
    // The entry still exists, so only the content check can refuse it.
    ASSERT_TRUE(core::atomic_replace_file(path, "not a png").has_value());
    EXPECT_FALSE(read_logo_png(std::string("logo.png"), path).has_value());
}

}  // namespace
}  // namespace qm::settings
