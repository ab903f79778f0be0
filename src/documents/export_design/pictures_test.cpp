/*
 * Pins down the picture lookup rules and a few small layout decisions with literal inputs and
 * exact results. Logo, named pictures and base64 data URIs all go through resolve_image_bytes,
 * with an IdentityContext built in the test as the store. The last test changes the same spec and
 * context step by step, so its checks depend on the assignments above them.
 */
#include "documents/export_design/pictures.h"

#include <gtest/gtest.h>

#include "foundation/core/encoding.h"
#include "foundation/settings/export_identity_logo_test_support.h"

namespace qm::export_design {
namespace {

using settings::testing::make_png;

IdentityContext context_with_logo(std::optional<std::string> logo) {
    IdentityContext c;
    c.logo_png = std::move(logo);
    return c;
}

TEST(ExportPictures, NamesInDocumentOrderOnce) {
    // Five images give three names: one.png comes back inside the quote and counts once, and the
    // image with an empty source is left out.
    const IrBlocks blocks =
        read_markdown_blocks("![a](one.png)\n\n- ![b](two.png)\n\n> ![c](one.png)\n>\n> ![d](three.png)\n\n![e]()\n");
    EXPECT_EQ(collect_image_sources(blocks), (std::vector<std::string>{"one.png", "two.png", "three.png"}));
    // A usable logo adds its reserved name after the document's own pictures; without a logo the
    // count stays at 3.
    EXPECT_EQ(document_image_names(context_with_logo(make_png(10, 10)), blocks),
              (std::vector<std::string>{"one.png", "two.png", "three.png", "export-identity-logo"}));
    EXPECT_EQ(document_image_names(context_with_logo(std::nullopt), blocks).size(), 3u);
}

TEST(ExportPictures, LogoChecks) {
    std::string bad_crc = make_png(10, 10);
    // Signature 8, chunk length 4, chunk type 4 and IHDR data 13 add up to 29, the offset of the
    // first checksum byte.
    bad_crc[29] ^= 0x01;  // inside the IHDR checksum
    const struct {
        std::optional<std::string> logo;
        bool usable;
    } cases[] = {
        {make_png(1, 1), true},      {make_png(20000, 3), true}, {make_png(20001, 3), false},
        {make_png(0, 3), false},     {bad_crc, false},           {std::string("\x89PNG"), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        const IdentityContext ctx = context_with_logo(c.logo);
        EXPECT_EQ(identity_logo_png(ctx).has_value(), c.usable);
        EXPECT_EQ(resolve_image_bytes(ctx, "export-identity-logo").has_value(), c.usable);
    }
}

TEST(ExportPictures, ResolvesSources) {
    IdentityContext ctx;
    ctx.images["seal.png"] = "SEAL";
    // The whole data URI is the key here, so the expected result is the stored text and not the
    // decoded AAAA.
    ctx.images["data:image/jpeg;base64,AAAA"] = "JPEG";
    ctx.images["export-identity-logo"] = "NAMED";
    const std::string png = make_png(2, 2);
    // Spaces after the comma and at the end must not spoil the decoding.
    EXPECT_EQ(resolve_image_bytes(ctx, "data:image/png;base64, " + core::base64_encode(png) + " "), png);
    EXPECT_EQ(resolve_image_bytes(ctx, "data:image/png;base64,@@"), std::nullopt);
    EXPECT_EQ(resolve_image_bytes(ctx, "data:image/jpeg;base64,AAAA"), "JPEG");
    EXPECT_EQ(resolve_image_bytes(ctx, "seal.png"), "SEAL");
    EXPECT_EQ(resolve_image_bytes(ctx, "Seal.png"), std::nullopt);
    EXPECT_EQ(resolve_image_bytes(ctx, ""), std::nullopt);
    // Without a usable logo the reserved name is looked up like any other.
    EXPECT_EQ(resolve_image_bytes(ctx, "export-identity-logo"), "NAMED");
}

TEST(ExportPictures, SmallDecisions) {
    EXPECT_EQ(find_risk_column({"事项", "风险 ", "说明"}), 1u);
    EXPECT_EQ(find_risk_column({"事项", "风险等级"}), 1u);
    EXPECT_EQ(find_risk_column({"事项", "主要风险"}), std::nullopt);
    EXPECT_EQ(callout_kind_of_label("风险提示"), "risk");
    EXPECT_EQ(callout_kind_of_label("主要风险"), "quote");
    EXPECT_EQ(callout_kind_of_label("一句话结论"), "summary");

    DesignSpec t2;
    t2.id = "T2";
    // Two headings after the title are too few for T2; a third one, even at level 2, is enough.
    EXPECT_FALSE(wants_table_of_contents(t2, read_markdown_blocks("# t\n\n# a\n\n# b\n")));
    EXPECT_TRUE(wants_table_of_contents(t2, read_markdown_blocks("# t\n\n# a\n\n# b\n\n## c\n")));
    DesignSpec t4;
    t4.id = "t4";
    EXPECT_TRUE(wants_table_of_contents(t4, {}));
    // An explicit structure overrides what the id t4 gives by itself.
    t4.document_layout = DocumentLayout{std::nullopt, LayoutStructure::cover, std::nullopt};
    EXPECT_FALSE(wants_table_of_contents(t4, {}));
    t4.document_layout->structure = LayoutStructure::cover_toc;
    EXPECT_TRUE(wants_table_of_contents(t4, {}));

    const std::string placeholder = "××律师事务所 · 备忘录";
    IdentityContext c;
    EXPECT_EQ(memo_footer_left_text(c, placeholder), "");
    EXPECT_EQ(memo_footer_left_text(c, "某所"), "某所");
    c.sample = true;
    EXPECT_EQ(memo_footer_left_text(c, placeholder), placeholder);
    c.sample = false;
    // With an identity but no firm name, the firm part and its separator go; a blank value keeps a
    // line to fill in.
    c.identity_present = true;
    EXPECT_EQ(memo_footer_left_text(c, placeholder), "备忘录");
    c.firm_name = IdentityValue::blank();
    EXPECT_EQ(memo_footer_left_text(c, placeholder), "＿＿＿＿＿＿ · 备忘录");
    c.firm_name = IdentityValue::of(" 某某律师事务所 ");
    EXPECT_EQ(memo_footer_left_text(c, placeholder), "某某律师事务所 · 备忘录");
}

}  // namespace
}  // namespace qm::export_design
