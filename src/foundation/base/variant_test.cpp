/*
 * Pins the exact texts around the application variant: which inputs parse, which names a variant
 * yields and how the two error kinds read. Parsing runs through a table of accepted and refused
 * texts, the error for an absent build text is constructed directly, and the last step of the
 * chain is checked by asking for the variant linked into the test executable. The tests share no
 * state, so their order does not matter.
 */
#include "foundation/base/variant.h"

#include <gtest/gtest.h>

namespace qm::base {
namespace {

TEST(AppVariantTest, ParseIsExactAndNeverFallsBackToStable) {
    // An empty variant marks a text that must be refused; message is compared only for those rows.
    struct Case {
        std::string_view text;
        std::optional<AppVariant> variant;
        std::string message;
    };
    const Case cases[] = {
        {"stable", AppVariant::Stable, ""},
        {"dev", AppVariant::Dev, ""},
        {"Stable", std::nullopt, "未知 QuillMark AppVariant：Stable"},
        {"stable ", std::nullopt, "未知 QuillMark AppVariant：stable "},
        {"DEV", std::nullopt, "未知 QuillMark AppVariant：DEV"},
        {"", std::nullopt, "未知 QuillMark AppVariant："},
    };
    for (const auto& c : cases) {
        auto parsed = parse_app_variant(c.text);
        if (c.variant) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.variant);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // An empty text counts as Unknown, not Missing. The brackets keep an empty or
            // space-ended text visible in a failure report.
            EXPECT_EQ(parsed.error().kind, AppVariantError::Kind::Unknown) << "[" << c.text << "]";
            EXPECT_EQ(parsed.error().value, c.text);
            EXPECT_EQ(parsed.error().text(), c.message);
        }
    }
}

TEST(AppVariantTest, MissingBuildTextHasItsOwnMessage) {
    EXPECT_EQ((AppVariantError{AppVariantError::Kind::Missing, {}}).text(),
              "缺少 QUILLMARK_APP_VARIANT，拒绝推断 Stable 身份");
}

TEST(AppVariantTest, TestsLinkTheStableBuild) {
    // Depends on the link: the executable has to carry the stable variant library for this to
    // hold.
    auto v = current_app_variant();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, AppVariant::Stable);
}

TEST(AppVariantTest, NamesPerVariant) {
    EXPECT_EQ(app_variant_name(AppVariant::Stable), "stable");
    EXPECT_EQ(app_variant_name(AppVariant::Dev), "dev");
    EXPECT_EQ(app_variant_debug_name(AppVariant::Dev), "Dev");
    EXPECT_EQ(app_variant_data_folder_name(AppVariant::Stable), "QuillMark 5");
    EXPECT_EQ(app_variant_data_folder_name(AppVariant::Dev), "QuillMark Dev");
    EXPECT_EQ(app_variant_product_name(AppVariant::Stable), "卷宗台");
    EXPECT_EQ(app_variant_product_name(AppVariant::Dev), "卷宗台 Dev");
    EXPECT_EQ(app_variant_webview_namespace(AppVariant::Stable), "quillmark.v5");
    EXPECT_EQ(app_variant_webview_namespace(AppVariant::Dev), "quillmark.v5.dev");
}

}  // namespace
}  // namespace qm::base
