// Learning from a real Word file written by another program: LibreOffice
// converts a flat ODT the test writes into a .docx.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/process.h"
#include "documents/export_templates/learned_docx.h"
#include "documents/export_templates/learning.h"
#include "fs_test_support.h"
#include "test_scope.h"

namespace qm::export_templates {
namespace {

namespace fs = std::filesystem;

// A4, 2.54 cm margins; Heading 1 in 黑体 16 pt bold; body 仿宋 14 pt, exact
// 28 pt, two-character indent; three "第…条" paragraphs; a left-bordered
// quote; a two-row table; a 1-3 contents field; footer "第 X 页 共 Y 页".
const char* const kFlatOdt = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>
  <style:font-face style:name="黑体" svg:font-family="黑体"/>
  <style:font-face style:name="仿宋" svg:font-family="仿宋"/>
 </office:font-face-decls>
 <office:styles>
  <style:style style:name="Standard" style:family="paragraph">
   <style:paragraph-properties fo:line-height="28pt" fo:text-indent="0.988cm"/>
   <style:text-properties style:font-name="仿宋" style:font-name-asian="仿宋" fo:font-size="14pt" style:font-size-asian="14pt"/>
  </style:style>
  <style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:parent-style-name="Standard" style:default-outline-level="1">
   <style:paragraph-properties fo:text-indent="0cm"/>
   <style:text-properties style:font-name="黑体" style:font-name-asian="黑体" fo:font-size="16pt" style:font-size-asian="16pt" fo:font-weight="bold" style:font-weight-asian="bold"/>
  </style:style>
  <style:style style:name="Quote" style:family="paragraph" style:parent-style-name="Standard">
   <style:paragraph-properties fo:margin-left="1cm" fo:border-left="0.5pt solid #b8860b" fo:padding="0.1cm"/>
  </style:style>
  <style:style style:name="Footer" style:family="paragraph" style:parent-style-name="Standard">
   <style:paragraph-properties fo:text-align="center" fo:text-indent="0cm"/>
  </style:style>
 </office:styles>
 <office:automatic-styles>
  <style:style style:name="Tbl" style:family="table"><style:table-properties style:width="16cm" table:align="margins"/></style:style>
  <style:style style:name="Rule" style:family="table-cell"><style:table-cell-properties fo:border-top="0.5pt solid #000000" fo:border-bottom="0.5pt solid #000000" fo:border-left="none" fo:border-right="none"/></style:style>
  <style:page-layout style:name="pm1">
   <style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="2.54cm" fo:margin-bottom="2.54cm" fo:margin-left="2.54cm" fo:margin-right="2.54cm"/>
  </style:page-layout>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Standard" style:page-layout-name="pm1">
   <style:footer><text:p text:style-name="Footer">第 <text:page-number text:select-page="current">1</text:page-number> 页 共 <text:page-count>1</text:page-count> 页</text:p></style:footer>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:text>
   <text:table-of-content text:name="目录">
    <text:table-of-content-source text:outline-level="3"><text:index-title-template>目录</text:index-title-template></text:table-of-content-source>
    <text:index-body><text:index-title text:name="目录标题"><text:p>目录</text:p></text:index-title><text:p>总则<text:tab/>1</text:p></text:index-body>
   </text:table-of-content>
   <text:h text:style-name="Heading_20_1" text:outline-level="1">总则</text:h>
   <text:p text:style-name="Standard">第一条 为了规范本所文书，制定本规范。</text:p>
   <text:p text:style-name="Standard">第二条 本规范适用于本所出具的全部文书。</text:p>
   <text:p text:style-name="Standard">第三条 文书应当使用统一格式。</text:p>
   <text:p text:style-name="Quote">法律的生命不在于逻辑，而在于经验。</text:p>
   <table:table table:name="表1" table:style-name="Tbl">
    <table:table-column table:number-columns-repeated="2"/>
    <table:table-row><table:table-cell table:style-name="Rule"><text:p>证据</text:p></table:table-cell><table:table-cell table:style-name="Rule"><text:p>证明</text:p></table:table-cell></table:table-row>
    <table:table-row><table:table-cell table:style-name="Rule"><text:p>合同</text:p></table:table-cell><table:table-cell table:style-name="Rule"><text:p>借款</text:p></table:table-cell></table:table-row>
   </table:table>
   <text:p text:style-name="Standard">以上。</text:p>
  </office:text>
 </office:body>
</office:document>
)";

// Writes the flat ODT into the test's directory, has LibreOffice turn it into a .docx there, and
// returns the path of the result. Source, LibreOffice profile and output share that directory, so
// `dir` has to outlive every use of the path.
std::optional<fs::path> convert_with_libreoffice(const qm::testing::TempDir& dir) {
    const fs::path source = dir / "律所样本.fodt";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before soffice opens it. Binary mode keeps the bytes exactly as they stand in
    // kFlatOdt.
    std::ofstream(source, std::ios::binary) << kFlatOdt;
    // UserInstallation gives LibreOffice a profile of its own inside the test's directory. Without
    // it the run would use the user's profile, with its settings, and could collide with an
    // instance already open.
    auto converted = core::run_process(core::ProcessSpec{
        .program = "soffice",
        .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to", "docx",
                 "--outdir", dir.path().string(), source.string()}});
    // Two failures end here: the process could not be run at all, or it ran and reported an error.
    if (!converted || !converted->success()) return std::nullopt;
    // LibreOffice keeps the source's stem and swaps the extension. The path is built from that
    // rule and not looked up on disk, which is why the callers also check that the file exists.
    return dir / "律所样本.docx";
}

// Learns from the converted sample and checks both halves of the answer: the values in the
// profile, and for many keys the source that tells a value read from the document from one left at
// its default.
TEST(LearningFromSample, LibreOfficeSample) {
    // The version call only probes whether soffice can be started; its exit status is not
    // examined. A machine without LibreOffice skips the test and does not fail it.
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto docx = convert_with_libreoffice(dir);
    // The optional is tested first, so `*docx` is never taken from an empty result.
    ASSERT_TRUE(docx && fs::exists(*docx));
    auto learned = learn_template_from_docx(*docx, kSampleByteLimit);
    ASSERT_TRUE(learned) << learned.error();
    const LearnedTemplateResult& r = *learned;
    const StoredStyleProfile& p = r.profile;
    // `at` throws on an unknown key, so a misspelt key ends the test with an error and cannot pass
    // for a fallback.
    auto source = [&](const std::string& key) { return r.sources.at(key); };

    // One entry for each reported key, including those the sample says nothing about, which stay
    // in the map as Fallback.
    EXPECT_EQ(r.sources.size(), 145u);
    // This value and the cleared trusted-header flag are set by base_profile; they do not come
    // from the sample.
    EXPECT_EQ(p.schema_version, 2u);
    EXPECT_FALSE(p.has_trusted_header);
    EXPECT_EQ(r.source_file_name, "律所样本.docx");

    // The page from the section properties.
    EXPECT_EQ(p.page_width, 11906u);
    // Lengths are in twips, 1440 to the inch: 29.7 cm / 2.54 * 1440 = 16837.8, stored as 16838. In
    // the same way the 21 cm width is 11905.5, stored as 11906, and a 2.54 cm margin is exactly
    // 1440.
    EXPECT_EQ(p.page_height, 16838u);
    EXPECT_EQ(p.margin_top, 1440u);
    EXPECT_EQ(p.margin_left, 1440u);
    // The values could also match by way of the starting profile, so the source is checked too.
    // page_setup_handlers marks a key only after its attribute was present and parsed as a number.
    for (const char* k : {"page.width", "page.height", "page.margin_top", "page.margin_left", "page.margin_right"})
        EXPECT_EQ(source(k), FieldSource::Extracted) << k;
    // The way back from twips: 11906 / 1440 * 2.54 = 21.0009, shown with two decimals.
    EXPECT_EQ(r.display.at("page.width").value, "21.00 厘米");
    EXPECT_EQ(r.display.at("page.margin_top").value, "2.54 厘米");

    // Heading and body from the style sheet.
    EXPECT_EQ(p.roles[1].east_asia, "黑体");
    // Font sizes are in half-points, so 16 pt is 32 here and the body's 14 pt is 28 below. Index 1
    // is the role reported as h1 and index 4 the body.
    EXPECT_EQ(p.roles[1].half_point, 32);
    EXPECT_TRUE(p.roles[1].bold);
    EXPECT_EQ(source("roles.h1.half_point"), FieldSource::Extracted);
    EXPECT_EQ(p.roles[4].east_asia, "仿宋");
    EXPECT_EQ(p.roles[4].half_point, 28);
    // Line spacing is in twips, 20 to the point: exactly 28 pt is 560, which the review shows as
    // 28 磅 again.
    EXPECT_EQ(p.body_line_spacing, LineSpacing::exact(560));
    EXPECT_EQ(r.display.at("body_line_spacing").value, "固定 28 磅");
    // The sample's indent of 0.988 cm is 560 twips; at kCharacterWidthTwips, 280 for each
    // character, that makes two.
    EXPECT_EQ(p.first_line_indent_chars, 2);

    // Body alignment is written on each paragraph, not in the style: voted.
    EXPECT_EQ(source("body_alignment"), FieldSource::Inferred);
    // Three is the least number of agreeing samples an inferred value may rest on. The test asks
    // for that floor and leaves the exact number of voting paragraphs open.
    EXPECT_GE(r.sample_counts.at("body_alignment"), 3u);
    EXPECT_EQ(p.body_alignment, Alignment::Left);

    // Typed article numbers, three of them.
    ASSERT_TRUE(p.presentation && p.presentation->numbering);
    // Level 0 is indexed next, so an empty list has to stop the test here.
    ASSERT_FALSE(p.presentation->numbering->levels.empty());
    // 第一条, 第二条 and 第三条 differ only in the numeral, so the learned prefix keeps 第 and 条 as fixed
    // text and puts a placeholder for the first level, in Chinese numerals, between them.
    EXPECT_EQ(p.presentation->numbering->levels[0].prefix_template, "第{1:cjk}条");
    EXPECT_EQ(source("numbering.levels.0"), FieldSource::Inferred);
    // The count is exact because the sample holds just three such paragraphs. That is also the
    // minimum for an inference: with one fewer in kFlatOdt the key would stay at Fallback.
    EXPECT_EQ(r.sample_counts.at("numbering.levels.0"), 3u);

    // Contents field levels 1 to 3.
    EXPECT_TRUE(p.presentation->toc->enabled);
    // The sample's contents source states only the deepest level, 3; the range is expected to
    // begin at 1.
    EXPECT_EQ(p.presentation->toc->from_level, 1);
    EXPECT_EQ(p.presentation->toc->to_level, 3);
    EXPECT_EQ(source("toc.levels"), FieldSource::Extracted);

    // The quote's left rule.
    EXPECT_EQ(p.presentation->quote->border_sides, "left");
    // The sample writes the colour as #b8860b; the profile holds it in upper case and without the
    // hash.
    EXPECT_EQ(p.presentation->quote->border_color, "B8860B");
    EXPECT_EQ(source("quote.border_sides"), FieldSource::Extracted);

    // LibreOffice writes table rules on the cells, not as table borders: the
    // border kind keeps its default, the width is read.
    EXPECT_EQ(source("table.border_kind"), FieldSource::Fallback);
    EXPECT_EQ(source("table.width"), FieldSource::Extracted);
    EXPECT_EQ(p.presentation->table->width_type, "pct");

    // The footer's page-number texts.
    ASSERT_TRUE(p.page_number);
    // The two fields cut the footer into three texts: before the page number, between the numbers,
    // and after the total. The spaces next to the fields belong to the texts and must survive.
    EXPECT_EQ(p.page_number->before_page, "第 ");
    EXPECT_EQ(p.page_number->after_page, " 页 共 ");
    EXPECT_EQ(p.page_number->after_total, " 页");
    EXPECT_TRUE(p.page_number->include_total);
    EXPECT_EQ(source("header_footer.page_number"), FieldSource::Extracted);
    // The review puts a word in the place of each field: "第 " + 当前页 + " 页 共 " + 总页数 + " 页".
    EXPECT_EQ(r.display.at("header_footer.page_number").value, "第 当前页 页 共 总页数 页");

    // The proposal round-trips through the stored form.
    auto back = parse_style_profile(style_profile_to_json(p));
    // Parsing may refuse the JSON, so the result is checked before it is dereferenced for the
    // comparison.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
}

// Plain byte search, so a needle of markup must match the written attribute order, quotes and
// spacing exactly.
bool has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A look learned from the LibreOffice sample, used for an export: the Word
// file carries the learned fonts, sizes and footer texts for LibreOffice
// and for our own reader.
TEST(LearningFromSample, ALearnedLookExportsAndReadsBack) {
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto sample = convert_with_libreoffice(dir);
    ASSERT_TRUE(sample && fs::exists(*sample));
    auto learned = learn_template_from_docx(*sample, kSampleByteLimit);
    ASSERT_TRUE(learned) << learned.error();
    // A reference into `learned`, which therefore has to stay alive and unchanged until the last
    // comparison with the second result.
    const StoredStyleProfile& p = learned->profile;

    std::string markdown;
    // Each round adds one level-one heading and one body paragraph. Three rounds give both roles
    // three samples, the fewest that an inference accepts.
    for (int i = 1; i <= 3; ++i) markdown += "# 第" + std::to_string(i) + "部分\n\n这是正文，说明事实与理由。\n\n";
    auto docx = render_docx_with_profile("代理词", markdown, p);
    ASSERT_TRUE(docx) << docx.error().text();
    auto styles = exports::read_docx_part(*docx, "word/styles.xml");
    auto footer = exports::read_docx_part(*docx, "word/footer1.xml");
    ASSERT_TRUE(styles && footer);
    EXPECT_TRUE(has(*styles, R"(w:eastAsia="黑体")")) << *styles;
    EXPECT_TRUE(has(*styles, R"(<w:sz w:val="32"/>)"));
    // The angle brackets tie each needle to the whole text of an element: ">第 <" matches only if
    // the trailing space is there and nothing else shares the element.
    EXPECT_TRUE(has(*footer, ">第 <") && has(*footer, "> 页 共 <") && has(*footer, "> 页<")) << *footer;

    // LibreOffice opens it and sees the same.
    const fs::path out = dir / "导出" / "代理词.docx";
    // An output stream does not create missing directories, so this has to come before the file is
    // opened.
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << *docx;
    // Converting to flat ODT yields a single XML file that can be searched as text without
    // unpacking an archive. The run reuses the LibreOffice profile created for the first
    // conversion.
    auto converted = core::run_process(core::ProcessSpec{
        .program = "soffice",
        .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to", "fodt",
                 "--outdir", (dir / "导出").string(), out.string()}});
    ASSERT_TRUE(converted && converted->success());
    std::ifstream in(dir / "导出" / "代理词.fodt", std::ios::binary);
    const std::string flat{std::istreambuf_iterator<char>(in), {}};
    // A missing output file leaves the stream unopened and the string empty, so this catches a
    // conversion that reported success but wrote nothing.
    ASSERT_FALSE(flat.empty());
    EXPECT_TRUE(has(flat, "黑体") && has(flat, "仿宋"));
    // LibreOffice states sizes in points, so the heading's 32 half-points appear as 16pt and the
    // body's 28 as 14pt.
    EXPECT_TRUE(has(flat, R"(fo:font-size="16pt")") && has(flat, R"(style:font-size-asian="14pt")"));
    // The numbers must arrive as live fields; digits written as ordinary text would not produce
    // these elements.
    EXPECT_TRUE(has(flat, "<text:page-number") && has(flat, "<text:page-count")) ;
    EXPECT_TRUE(has(flat, "页 共")) ;

    // Our reader learns the same look back.
    auto again = learn_template_from_docx(out, kSampleByteLimit);
    ASSERT_TRUE(again) << again.error();
    // `q` is learned from the .docx our own writer produced, not from LibreOffice's flat ODT, so
    // these comparisons test writer and reader together.
    const StoredStyleProfile& q = again->profile;
    EXPECT_EQ(q.page_width, p.page_width);
    EXPECT_EQ(q.margin_left, p.margin_left);
    // Only the level-one heading and the body are compared, the two text roles the Markdown
    // sections supply.
    for (std::size_t role : {1u, 4u}) {
        EXPECT_EQ(q.roles[role].east_asia, p.roles[role].east_asia) << role;
        EXPECT_EQ(q.roles[role].half_point, p.roles[role].half_point) << role;
    }
    ASSERT_TRUE(q.page_number);
    // Both sides come from the same reader, so the whole structure is compared, unlike the round
    // trips below, which compare with a built-in template.
    EXPECT_EQ(*q.page_number, *p.page_number);
}

}  // namespace
}  // namespace qm::export_templates

namespace qm::export_templates {
namespace {

// An export of our own Word writer, learned back. The court-filing look
// sets headings by direct formatting only, so its headings count as body
// samples; the presentation look names its heading styles.
TEST(LearningFromSample, OwnExportRoundTrips) {
    qm::testing::TempDir dir;
    std::string markdown;
    // Ten sections give the heading and the body ten samples each, well above the three an
    // inference needs.
    for (int i = 1; i <= 10; ++i)
        markdown += "# 第" + std::to_string(i) + "部分\n\n这是第" + std::to_string(i) + "部分的正文，说明事实与理由。\n\n";
    auto docx = exports::render_docx_with_style("民事起诉状", markdown, "legal_presentation");
    ASSERT_TRUE(docx) << docx.error().text();
    const std::filesystem::path path = dir / "起诉状.docx";
    std::ofstream(path, std::ios::binary) << *docx;

    auto learned = learn_template_from_docx(path, kSampleByteLimit);
    ASSERT_TRUE(learned) << learned.error();
    // In this test `filing` holds the presentation look, the same template that was passed to the
    // export above.
    const exports::WordTemplate filing = *exports::find_word_template("legal_presentation");
    const StoredStyleProfile& p = learned->profile;
    EXPECT_EQ(p.page_width, filing.page_width);
    EXPECT_EQ(p.page_height, filing.page_height);
    EXPECT_EQ(p.margin_top, filing.margin_top);
    EXPECT_EQ(p.margin_right, filing.margin_right);
    EXPECT_EQ(p.margin_bottom, filing.margin_bottom);
    EXPECT_EQ(p.margin_left, filing.margin_left);
    for (int role : {1, 4}) {
        SCOPED_TRACE(role);
        EXPECT_EQ(p.roles[std::size_t(role)].east_asia, filing.roles[std::size_t(role)].east_asia);
        EXPECT_EQ(p.roles[std::size_t(role)].half_point, filing.roles[std::size_t(role)].half_point);
    }
    ASSERT_TRUE(p.page_number);
    EXPECT_EQ(p.page_number->before_page, filing.page_number->before_page);
    // The text between the two numbers may be held in after_page, in before_total or in both.
    // Joining them compares what the footer shows, wherever the template divides it.
    EXPECT_EQ(p.page_number->after_page + p.page_number->before_total,
              filing.page_number->after_page + filing.page_number->before_total);
    EXPECT_EQ(p.page_number->after_total, filing.page_number->after_total);
    EXPECT_EQ(p.page_number->include_total, filing.page_number->include_total);
    // Learning starts from this same look, so the values alone prove
    // nothing: each must come from the sample.
    for (const char* k : {"page.width", "page.margin_left", "roles.h1.east_asia", "roles.h1.half_point",
                          "roles.body.east_asia", "roles.body.half_point", "header_footer.page_number"})
        EXPECT_NE(learned->sources.at(k), FieldSource::Fallback) << k;
}


// The court-filing look exported and learned back: page, margins, the
// footer texts and the body's font and size come back. Its headings are
// written in direct formatting, with neither a heading style nor an outline
// level, so the learner cannot tell them from body text: they join the body
// samples (outvoted by the body paragraphs) and no heading role is learned.
TEST(LearningFromSample, CourtFilingExportRoundTrips) {
    qm::testing::TempDir dir;
    std::string markdown;
    // Each section has two body paragraphs to one heading, twenty against ten over the whole
    // document. That majority lets the body's font and size win although the headings are counted
    // among the same samples.
    for (int i = 1; i <= 10; ++i)
        markdown += "# 第" + std::to_string(i) + "部分\n\n这是第" + std::to_string(i) + "部分的正文，说明事实与理由。\n\n" +
                    "以上事实有证据" + std::to_string(i) + "为证。\n\n";
    auto docx = exports::render_docx_with_style("民事起诉状", markdown, "legal_filing");
    ASSERT_TRUE(docx) << docx.error().text();
    const std::filesystem::path path = dir / "起诉状.docx";
    std::ofstream(path, std::ios::binary) << *docx;
    auto learned = learn_template_from_docx(path, kSampleByteLimit);
    ASSERT_TRUE(learned) << learned.error();
    const exports::WordTemplate filing = *exports::find_word_template("legal_filing");
    const StoredStyleProfile& p = learned->profile;
    EXPECT_EQ(p.page_width, filing.page_width);
    EXPECT_EQ(p.page_height, filing.page_height);
    EXPECT_EQ(p.margin_top, filing.margin_top);
    EXPECT_EQ(p.margin_right, filing.margin_right);
    EXPECT_EQ(p.margin_bottom, filing.margin_bottom);
    EXPECT_EQ(p.margin_left, filing.margin_left);
    // Both optionals are dereferenced below, the template's as well as the learned one, so both
    // are checked.
    ASSERT_TRUE(p.page_number && filing.page_number);
    EXPECT_EQ(p.page_number->before_page, filing.page_number->before_page);
    EXPECT_EQ(p.page_number->after_page + p.page_number->before_total,
              filing.page_number->after_page + filing.page_number->before_total);
    EXPECT_EQ(p.page_number->after_total, filing.page_number->after_total);
    // Either Extracted or Inferred will do; what matters is that the value did not simply stay at
    // the starting profile's.
    for (const char* k : {"page.width", "page.margin_left", "header_footer.page_number"})
        EXPECT_NE(learned->sources.at(k), FieldSource::Fallback) << k;
    const exports::RoleStyle& body = filing.roles[4];
    EXPECT_EQ(p.roles[4].east_asia, body.east_asia);
    EXPECT_EQ(p.roles[4].half_point, body.half_point);
    for (const char* k : {"roles.body.east_asia", "roles.body.half_point"})
        EXPECT_NE(learned->sources.at(k), FieldSource::Fallback) << k;
    // Pins the limit described above: with no heading samples the h1 font keeps the starting
    // profile's value and is reported as such. A learner that began to recognise directly
    // formatted headings would change this result.
    EXPECT_EQ(learned->sources.at("roles.h1.east_asia"), FieldSource::Fallback);
}

}  // namespace
}  // namespace qm::export_templates
