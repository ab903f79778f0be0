/*
 * Checks the cover writers as text: the gap arithmetic, the choice and order of lines on both
 * covers, and their place in the whole document. A small fixture holds design, identity, Markdown
 * and pictures. A case changes these first and then asks for a cover, since the writer context is
 * built from them at that call. Expected paragraphs come from the same paragraph writer the covers
 * use, so a wrong role, text or order is caught, but a change in the paragraph markup itself is
 * not. No Typst compiler runs here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "documents/export_design/design_family.h"
#include "documents/export_design/typst_writer.h"

namespace qm::export_design {
namespace {

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// A design that does not parse is recorded as a failure with its error, and a default DesignSpec
// is returned so that the rest of the test can still run.
DesignSpec family(std::string_view id) {
    auto design = parse_design_family(builtin_design_family_json(id));
    EXPECT_TRUE(design) << design.error();
    return design ? *design : DesignSpec{};
}

// The pieces appear in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& pieces) {
    // The search resumes behind the last match, so a piece listed twice needs two occurrences.
    // Text between two pieces is allowed; where adjacency matters, both parts have to stand in one
    // piece.
    size_t at = 0;
    for (const std::string& p : pieces) {
        const size_t found = text.find(p, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << p << "\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// Builds the first 29 bytes of a PNG: signature, chunk length 13 with the type IHDR, width, height
// and five more header bytes. There is no checksum and no pixel data, which is enough here because
// the picture is never decoded.
std::string png_header(uint32_t w, uint32_t h) {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    // The explicit length is needed: the text starts with zero bytes, and a plain C string would
    // end at the first one.
    b += std::string("\0\0\0\x0dIHDR", 8);
    // Width and height are written with the high byte first, as PNG stores them: 400 becomes 00 00
    // 01 90.
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xFF));
    return b + std::string("\x08\x06\0\0\0", 5);
}

// Feeds cover_geometry a normal page and one too short for its content, so that the defaults and
// both ends of the clamp on the second gap are reached.
TEST(TypstCovers, Geometry) {
    PageSpec t2{};
    t2.height_mm = 297;
    t2.margin_top_mm = 30;
    t2.margin_bottom_mm = 28;
    // 60 mm is less than the fixed parts of the cover need, which drives both gaps to their lower
    // limits, 4 and 8.
    PageSpec tiny{};
    tiny.height_mm = 60;
    tiny.margin_top_mm = 10;
    tiny.margin_bottom_mm = 10;
    const struct {
        PageSpec page;
        double frac, date_from_bottom;
        std::string first;
        double reserve, second;
    } cases[] = {
        {t2, 0.32, 20, "51.040000000000006", 20, 22},
        {t2, 0, 20, "51.040000000000006", 20, 22},  // no fraction: a third of the page
        {t2, 0.32, 5, "51.040000000000006", 12, 22},
        {t2, 0.32, 0, "51.040000000000006", 20, 22},
        {tiny, 0.32, 20, "4", 20, 8},
    };
    for (const auto& c : cases) {
        DesignSpec d;
        d.page = c.page;
        d.cover.title_from_page_frac = c.frac;
        d.cover.date_from_bottom_mm = c.date_from_bottom;
        const CoverGeometry g = cover_geometry(d);
        // Compared as text because this exact number appears in the generated markup; the cover
        // tests below search for the same digits. The other two values come out of limits or
        // defaults as whole numbers and compare exactly.
        EXPECT_EQ(typst_number(g.first_gap_mm), c.first) << c.frac << " " << c.page.height_mm;
        EXPECT_EQ(g.date_reserve_mm, c.reserve) << c.date_from_bottom;
        EXPECT_EQ(g.second_gap_mm, c.second) << c.page.height_mm;
    }
}

// Starts with the T2 design, no identity, no title and no pictures. A test sets what it needs
// before calling letterhead or band; both read the members at the time of the call.
struct Cover {
    DesignSpec design = family("T2");
    IdentityContext identity;
    std::string markdown;
    std::vector<TypstImage> images;
    std::string letterhead() {
        TypstWriterContext c{design, identity, typst_font_stacks(design), images};
        return typst_letterhead_cover(c, read_markdown_blocks(markdown));
    }
    std::string band() {
        TypstWriterContext c{design, identity, typst_font_stacks(design), images};
        return typst_band_cover(c, read_markdown_blocks(markdown));
    }
    // Gives the markup expected for one paragraph under the current design. It has to be called
    // after the design is changed, as a case that swaps or erases styles would otherwise compare
    // against the old ones.
    std::string line(std::string_view role, std::string_view text) {
        TypstWriterContext c{design, identity, typst_font_stacks(design), images};
        return write_typst_text_paragraph(c, role, text);
    }
};

// Each case pairs a setup with a check. The check gets the fixture as well as the output, so it
// can build its expected lines from the same design.
TEST(TypstCovers, Letterhead) {
    const std::string forty = "关于某某科技有限公司与某某贸易有限公司间采购合同纠纷的风险分析与处理建议汇总报告";
    // The substr cuts in the forty-character case count bytes. They fall on whole characters only
    // while each character takes three bytes in UTF-8, which this guard confirms.
    ASSERT_EQ(forty.size(), 40u * 3);
    const struct {
        std::string name;
        std::function<void(Cover&)> setup;
        std::function<void(Cover&, const std::string&)> check;
    } cases[] = {
        {"nothing of the letterhead: the cover opens with the first gap",
         [](Cover& c) { c.markdown = "# 法律意见书\n\n正文"; },
         [](Cover& c, const std::string& out) {
             // No firm, logo or address is set, and outside sample mode the placeholder stays out,
             // so the grid has nothing to hold.
             EXPECT_FALSE(has(out, "#grid("));
             EXPECT_TRUE(out.starts_with("#v(51.040000000000006mm)\n")) << out;
             EXPECT_TRUE(has(out, "#v(22mm)\n"));
             EXPECT_FALSE(has(out, c.line("封面文书名", "法律意见书")));  // the title is a 意见书
             EXPECT_FALSE(has(out, "（律所标志位置）"));
         }},
        {"firm and logo on the left, address lines on the right, then number and date",
         [](Cover& c) {
             c.markdown = "# 股权转让事项\n\n正文";
             c.identity.firm_name = IdentityValue::of("某某律师事务所");
             // The empty line inside the address separates two lines that are expected as
             // paragraphs of their own.
             c.identity.address = IdentityValue::of("某市某路 1 号\n\n某大厦 2 层");
             // A blank value differs from one not set: it is expected to print a line of
             // underscores after the label.
             c.identity.phone = IdentityValue::blank();
             c.identity.doc_no_prefix = IdentityValue::of("（2027）某意字第 1 号");
             c.identity.date_cn = "二〇二七年一月一日";
             // The logo comes second on purpose, so that the path has to be /img/1.png; a writer
             // that counted logos alone would give 0.
             c.images = {{"a.png", png_header(2, 2), 2, 2}, {"export-identity-logo", png_header(400, 100), 400, 100}};
         },
         [](Cover& c, const std::string& out) {
             // The image piece runs on into the bracket that closes the left cell, which proves
             // that the address lines after it stand in the right one.
             EXPECT_TRUE(in_order(out, {"#grid(columns: (1fr, 1fr), align: (left, right), [",
                                        c.line("封面抬头所名", "某某律师事务所"),
                                        "#block(height: 14mm, above: 2pt, below: 4pt)[#align(left)[#image(\"/img/1.png\", "
                                        "height: 14mm, fit: \"contain\")]]\n],",
                                        c.line("封面抬头地址", "某市某路 1 号"), c.line("封面抬头地址", "某大厦 2 层"),
                                        c.line("封面抬头地址", "电话：＿＿＿＿＿＿"), "])\n", "#v(51.040000000000006mm)\n",
                                        c.line("封面题行18", "股权转让事项"), c.line("封面文书名", "法律意见书"),
                                        c.line("封面文号", "（2027）某意字第 1 号"), "#v(22mm)\n",
                                        c.line("封面日期", "二〇二七年一月一日")}));
             EXPECT_FALSE(has(out, "（律所标志位置）"));
         }},
        {"a forty-character title in lines of sixteen",
         [&](Cover& c) { c.markdown = "# " + forty + "\n\n正文"; },
         [&](Cover& c, const std::string& out) {
             // Bytes 0 to 48 and 48 to 96 are sixteen characters each; the remaining 24 bytes are
             // the last eight.
             EXPECT_TRUE(in_order(out, {c.line("封面题行18", forty.substr(0, 48)),
                                        c.line("封面题行18", forty.substr(48, 48)),
                                        c.line("封面题行18", forty.substr(96))}));
             // A title ending in 报告 reads as a letter of its own: no kind line.
             EXPECT_FALSE(has(out, c.line("封面文书名", "法律意见书")));
         }},
        {"a design without the larger title line writes the title in the smaller one",
         [](Cover& c) {
             // Removes the first choice for the title role, so the writer has to fall back to the
             // next one.
             c.design.styles.erase("封面题行18");
             c.markdown = "# 股权转让事项";
         },
         [](Cover& c, const std::string& out) { EXPECT_TRUE(has(out, c.line("封面题行16", "股权转让事项"))); }},
        {"sample mode without identity: the sample letter and the placeholder",
         [](Cover& c) { c.identity.sample = true; },
         [](Cover& c, const std::string& out) {
             // The identity holds nothing but the sample flag, so these lines come from the sample
             // texts and from the design.
             EXPECT_TRUE(in_order(out, {"#grid(", c.line("封面抬头所名", "××律师事务所"),
                                        c.line("封面抬头标志", "（律所标志位置）"),
                                        c.line("封面抬头地址", "电话：000-00000000"), "#v(51.040000000000006mm)\n",
                                        c.line("封面题行16", "××律师事务所"), c.line("封面题行16", "关于"),
                                        c.line("封面题行18", "××贸易有限公司"), c.line("封面题行18", "解除采购合同相关事项"),
                                        c.line("封面题行16", "之"), c.line("封面文书名", "法律意见书"),
                                        c.line("封面文号", "（2026）××意字第 09 号"), "#v(22mm)\n",
                                        c.line("封面日期", "二〇二六年十月"), c.line("封面样张", "示例文本 · 内容虚构")}));
         }},
        {"sample mode with a logo shows the logo, not the placeholder",
         [](Cover& c) {
             c.identity.sample = true;
             c.images = {{"export-identity-logo", png_header(400, 100), 400, 100}};
         },
         [](Cover&, const std::string& out) {
             EXPECT_TRUE(has(out, "#image(\"/img/0.png\", height: 14mm"));
             EXPECT_FALSE(has(out, "（律所标志位置）"));
         }},
    };
    // A fresh fixture per case keeps one setup, such as the erased style, from reaching the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cover cover;
        c.setup(cover);
        c.check(cover, cover.letterhead());
    }
}

TEST(TypstCovers, Band) {
    {
        SCOPED_TRACE("no information row: band, then the two gaps only");
        Cover c;
        c.design = family("T4");
        // Hiding the date removes the one row that would remain, as neither an addressee nor
        // sample mode is set.
        c.identity.date_mode = settings::ExportDateMode::hidden;
        c.markdown = "# 某某公司尽职调查报告";
        const std::string out = c.band();
        // One unbroken string from the start of the output, so an extra paragraph or a table
        // between the band and the two gaps would fail the test.
        EXPECT_TRUE(out.starts_with("#block(width: 100%, height: 85mm, fill: rgb(\"#22313F\"), inset: (top: 18mm, "
                                    "bottom: 10mm, x: 0mm))[\n  #align(bottom + center)[" +
                                    c.line("封面报告名", "某某公司尽职调查报告") + "]\n]\n#v(18mm)\n#v(70mm)\n"))
            << out;
        EXPECT_FALSE(has(out, "#table("));
    }
    {
        SCOPED_TRACE("sample mode: the sample report with its four rows");
        Cover c;
        c.design = family("T4");
        c.design.cover.band_height_mm = 0;  // none given: 85 mm
        c.identity.sample = true;
        const std::string out = c.band();
        TypstWriterContext ctx{c.design, c.identity, typst_font_stacks(c.design), {}};
        // Repeats the row markup of typst_band_cover, including the indent and the trailing comma;
        // a change of format there has to be made here too.
        const auto row = [&](std::string_view l, std::string_view v) {
            return "  [" + typst_styled_plain_text(ctx, "封面标签", l) + "], [" + typst_styled_plain_text(ctx, "封面值", v) +
                   "],\n";
        };
        EXPECT_TRUE(in_order(out, {"height: 85mm", c.line("封面报告名", "××科技有限公司法律尽职调查报告"),
                                   c.line("封面副题", "（摘要版）"), "]\n]\n#v(18mm)\n",
                                   "#align(center)[#table(columns: (28mm, 42mm), stroke: none, inset: (x: 6pt, y: 4pt),\n",
                                   row("委托方", "××贸易有限公司"), row("目标公司", "××科技有限公司"),
                                   row("报告日期", "二〇二六年十月"), row("版本", "摘要版\u3000V0.9"), ")]\n#v(70mm)\n",
                                   c.line("封面律所", "××律师事务所"), c.line("封面样张", "示例文本 · 内容虚构")}));
    }
    {
        SCOPED_TRACE("a title of another kind gets the design's name as subtitle");
        Cover c;
        c.design = family("T4");
        // The title does not name a report, so the design's own document title is expected below
        // it.
        c.markdown = "# 某某公司股权收购项目";
        c.identity.addressee = IdentityValue::of("某某投资有限公司");
        c.identity.date_cn = "二〇二七年一月一日";
        const std::string out = c.band();
        EXPECT_TRUE(has(out, c.line("封面副题", c.design.doc_title))) << out;
        EXPECT_TRUE(has(out, "委托方") && has(out, "某某投资有限公司") && has(out, "二〇二七年一月一日"));
        // Sample rows and the sample firm must not reach a real report.
        EXPECT_FALSE(has(out, "目标公司"));
        EXPECT_FALSE(has(out, "××律师事务所"));
    }
}

// The frame puts each cover on its own first page, without running texts.
TEST(TypstCovers, FramePlacesTheCover) {
    Cover letter;
    letter.markdown = "# 法律意见书\n\n正文";
    TypstWriterContext lc{letter.design, letter.identity, typst_font_stacks(letter.design), {}};
    auto doc = write_typst_document(lc, read_markdown_blocks(letter.markdown));
    ASSERT_TRUE(doc) << doc.error();
    // The first piece ends the page setup of the cover, and the later footer belongs to a second
    // setup after the page break. Together they show that running texts begin behind the cover.
    EXPECT_TRUE(in_order(*doc, {"  header: none,\n  footer: none,\n)\n", letter.letterhead(), "#pagebreak()\n",
                                "#set page(", "  footer: {"}));

    Cover report;
    report.design = family("T4");
    report.markdown = "# 尽职调查报告\n\n正文";
    TypstWriterContext rc{report.design, report.identity, typst_font_stacks(report.design), {}};
    doc = write_typst_document(rc, read_markdown_blocks(report.markdown));
    ASSERT_TRUE(doc) << doc.error();
    // The band cover has to sit inside a page call of its own, directly followed by its closing
    // bracket, before the normal page setup starts.
    EXPECT_TRUE(in_order(*doc, {"#page(paper: \"a4\", margin: 0pt, header: none, footer: none)[\n" + report.band() + "]\n",
                                "#set page("}));
}

}  // namespace
}  // namespace qm::export_design
