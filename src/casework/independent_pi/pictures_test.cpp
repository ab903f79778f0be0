// Pictures of a message: the quick checks, the budget split, pass-through
// of small web pictures, and re-encoding of the others.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <string>

#include "foundation/core/encoding.h"
#include "casework/independent_pi/pictures.h"

namespace qm::independent_pi {
namespace {

// A grey picture of w × h in the given saver's format, as Base64.
std::string picture(int w, int h, const char* saver) {
    // The helper runs for every picture, so this is called many times in one process; vips allows
    // that and returns 0 again.
    EXPECT_EQ(VIPS_INIT("test"), 0);
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
    VipsImage* grey = nullptr;
    // Each band becomes 1.0 × 0 + 128. Without "uchar" vips would hand on float pixels, and the
    // savers would not get a plain 8-bit picture.
    EXPECT_EQ(vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr), 0);
    g_object_unref(black);
    void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(vips_image_write_to_buffer(grey, saver, &data, &size, nullptr), 0) << vips_error_buffer();
    g_object_unref(grey);
    // The size is passed because encoded pictures hold zero bytes. The copy must be made before
    // g_free releases the buffer that vips allocated.
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return core::base64_encode(bytes);
}

std::pair<int, int> size_of(const std::string& base64) {
    auto bytes = core::base64_decode(base64);
    EXPECT_TRUE(bytes);
    // vips reads from this buffer without copying it, so `bytes` has to outlive the image.
    VipsImage* image = vips_image_new_from_buffer(bytes->data(), bytes->size(), "", nullptr);
    EXPECT_NE(image, nullptr);
    // EXPECT_NE records a failure but does not stop, so a null image must leave here before its
    // width is read.
    if (!image) return {0, 0};
    std::pair<int, int> out{vips_image_get_width(image), vips_image_get_height(image)};
    g_object_unref(image);
    return out;
}

TEST(MessagePictures, TheQuickChecksLookAtTypesAndLengthsOnly) {
    struct Case {
        std::string mime;
        size_t length;
        std::string text;
    };
    // 32 MiB is 33,554,432 bytes, and Base64 writes 4 characters for every started group of 3:
    // 11,184,811 × 4 = 44,739,244. One character more is refused. The type is compared with its
    // case, so "IMAGE/PNG" fails.
    const std::vector<Case> cases = {
        {"image/png", 44'739'244, ""},
        {"image/png", 44'739'245, "图片为空或单张原始图片超过 32 MiB，请缩小后再发"},
        {"image/png", 0, "图片为空或单张原始图片超过 32 MiB，请缩小后再发"},
        {"IMAGE/PNG", 8, "只支持图片附件"},
        {"text/plain", 8, "只支持图片附件"},
    };
    for (const auto& c : cases) {
        // A run of 'A' decodes to zero bytes, which are no PNG; that the first row is accepted
        // shows that the content is not looked at.
        auto checked = check_message_images({{std::string(c.length, 'A'), c.mime}});
        EXPECT_EQ(checked ? std::string() : checked.error(), c.text) << c.mime << " " << c.length;
    }
    EXPECT_EQ(prepare_image_inputs({{"AAAA", "IMAGE/PNG"}}).error(), "只支持图片附件");
    EXPECT_TRUE(prepare_image_inputs({})->empty());
}

TEST(MessagePictures, BudgetsKeepPicturesThatFitAndShareTheRestCapped) {
    struct Case {
        std::vector<size_t> lengths, budgets;
    };
    // Row by row: both fit. One picture may not use the whole 12,000,000 because of the cap. After
    // the 100 is kept, 11,999,900 over two would be 5,999,950 each, so the cap applies again. Five
    // equal ones get 12,000,000 / 5 = 2,400,000, below the cap.
    const std::vector<Case> cases = {
        {{1'000'000, 1'000'000}, {1'000'000, 1'000'000}},
        {{5'000'000}, {3'000'000}},
        {{100, 9'000'000, 9'000'000}, {100, 3'000'000, 3'000'000}},
        {{4'000'000, 4'000'000, 4'000'000, 4'000'000, 4'000'000}, {2'400'000, 2'400'000, 2'400'000, 2'400'000, 2'400'000}},
    };
    for (const auto& c : cases) {
        auto budgets = split_image_budget(c.lengths);
        ASSERT_TRUE(budgets);
        EXPECT_EQ(*budgets, c.budgets);
    }
}

TEST(MessagePictures, ASmallWebPicturePassesUnchangedWithItsDetectedType) {
    const std::string png = picture(64, 48, ".png");
    auto prepared = prepare_image_inputs({{png, "image/x-anything"}});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->size(), 1u);
    EXPECT_EQ((*prepared)[0].data_base64, png);
    EXPECT_EQ((*prepared)[0].mime_type, "image/png");
}

TEST(MessagePictures, LargeOrNonWebPicturesAreReencodedWithin4096) {
    auto large = prepare_image_inputs({{picture(5000, 3000, ".png"), "image/png"}});
    ASSERT_TRUE(large) << large.error();
    // Its budget is its own length, so the ladder may go below 4,096; the
    // sides tried keep the aspect ratio.
    const auto [w, h] = size_of((*large)[0].data_base64);
    EXPECT_LE(w, 4096);
    EXPECT_GE(w, 1024);
    // 3000 / 5000 is 0.6. The tolerance covers rounding to whole pixels: 1,024 wide would be 614.4
    // high, and 614 / 1,024 is 0.5996.
    EXPECT_NEAR(static_cast<double>(h) / w, 0.6, 0.01);
    // At 32 × 32 the size gives no reason to re-encode, so a change can only come from the format.
    const std::string tiff = picture(32, 32, ".tif");
    auto small = prepare_image_inputs({{tiff, "image/tiff"}});
    ASSERT_TRUE(small) << small.error();
    EXPECT_NE((*small)[0].data_base64, tiff);
    EXPECT_TRUE((*small)[0].mime_type == "image/png" || (*small)[0].mime_type == "image/jpeg");
}

TEST(MessagePictures, BadPicturesAreRefusedWithTheirPosition) {
    const std::string png = picture(8, 8, ".png");
    struct Case {
        std::string data, text;
    };
    // The first entry fails at decoding, since ':' and ',' are not Base64 characters, although a
    // sound PNG follows. The second decodes well but holds no picture.
    const std::vector<Case> cases = {
        {"data:image/png;base64," + png, "第 2 张图片：图片数据不完整，请重新粘贴"},
        {core::base64_encode("not a picture at all"), "第 2 张图片：图片格式无法识别，请转为 PNG 或 JPG"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prepare_image_inputs({{png, "image/png"}, {c.data, "image/png"}}).error(), c.text);
}

}  // namespace
}  // namespace qm::independent_pi
