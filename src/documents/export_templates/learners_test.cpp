/*
 * Runs short WordprocessingML strings through the readers and learners and checks what they leave
 * in the learning state. Small helpers build the XML, read_word_part turns it into paragraphs,
 * tables and fields, and a learner then writes into a LearningState seeded from a built-in
 * profile. Because that seed already holds values, many checks look at the recorded FieldSource as
 * well as the value, to tell a learned field from one that kept its default. Some tests fill a
 * ParsedWordPart by hand and skip the XML.
 */
#include <gtest/gtest.h>

#include "documents/export_templates/learners_internal.h"

namespace qm::export_templates {
namespace {

// The namespace URIs are just the prefixes, which is enough for these tests. Body text goes in
// unescaped, so callers must pass well-formed XML.
std::string doc(const std::string& body) {
    return R"(<w:document xmlns:w="w" xmlns:r="r"><w:body>)" + body + "</w:body></w:document>";
}

// One paragraph with a single run, so the properties under test are found at runs[0]. The text is
// not escaped: an ampersand has to be passed as an entity.
std::string para(const std::string& text, const std::string& ppr = "", const std::string& rpr = "") {
    return "<w:p><w:pPr>" + ppr + "</w:pPr><w:r><w:rPr>" + rpr + "</w:rPr><w:t>" + text + "</w:t></w:r></w:p>";
}

// The learners write into the presentation part of the profile and the tests dereference it, so it
// must be set before a LearningState is built. The template lookup is dereferenced unchecked and
// relies on "legal_presentation" being built in.
StoredStyleProfile learning_base() {
    StoredStyleProfile p = stored_profile_from_template(*exports::find_word_template("legal_presentation"));
    p.schema_version = 2;
    p.presentation = builtin_presentation();
    return p;
}

// One row for each property rule, with the XML fragment beside the check it must pass.
TEST(WordBody, PropertyElements) {
    struct Case {
        std::string ppr, rpr;
        std::function<void(const WordParagraph&)> check;
    };
    // Unusable values leave a field empty and do not fail the read: sizes 24.5 and -2, the colour
    // "auto" and an unmapped alignment all give nothing. A bare w:b means true and w:val="0" means
    // an explicit false, which differs from an absent element.
    const Case cases[] = {
        {"", R"(<w:rFonts w:ascii="Times New Roman" w:hAnsi="Arial" w:eastAsia="宋体"/>)",
         [](const WordParagraph& p) {
             // With both attributes present, w:ascii wins over w:hAnsi.
             EXPECT_EQ(p.runs[0].props.ascii, "Times New Roman");
             EXPECT_EQ(p.runs[0].props.east_asia, "宋体");
         }},
        {"", R"(<w:rFonts w:hAnsi="Arial"/>)",
         [](const WordParagraph& p) {
             // With w:ascii missing, w:hAnsi fills the same field, while the East Asian font stays
             // unset.
             EXPECT_EQ(p.runs[0].props.ascii, "Arial");
             EXPECT_FALSE(p.runs[0].props.east_asia);
         }},
        {"", R"(<w:sz w:val="24"/>)", [](const WordParagraph& p) { EXPECT_EQ(p.runs[0].props.half_point, 24); }},
        {"", R"(<w:sz w:val="24.5"/>)", [](const WordParagraph& p) { EXPECT_FALSE(p.runs[0].props.half_point); }},
        {"", R"(<w:sz w:val="-2"/>)", [](const WordParagraph& p) { EXPECT_FALSE(p.runs[0].props.half_point); }},
        {"", R"(<w:color w:val="auto"/>)", [](const WordParagraph& p) { EXPECT_FALSE(p.runs[0].props.color); }},
        {"", R"(<w:color w:val="#ff0000"/>)", [](const WordParagraph& p) { EXPECT_EQ(p.runs[0].props.color, "FF0000"); }},
        {"", R"(<w:b w:val="0"/>)", [](const WordParagraph& p) { EXPECT_EQ(p.runs[0].props.bold, false); }},
        {"", R"(<w:b/>)", [](const WordParagraph& p) { EXPECT_EQ(p.runs[0].props.bold, true); }},
        {R"(<w:spacing w:before="1" w:line="360" w:lineRule="auto"/><w:spacing w:line="360"/>)", "",
         [](const WordParagraph& p) {
             // The second element has no lineRule, and that must not turn the multiple into an
             // exact height.
             EXPECT_EQ(p.props.line, LineSpacing::multiple(360));
             EXPECT_FALSE(p.props.before);
         }},
        {R"(<w:spacing w:line="360" w:lineRule="atLeast"/>)", "",
         [](const WordParagraph& p) { EXPECT_EQ(p.props.line, LineSpacing::exact(360)); }},
        {R"(<w:spacing w:line="360" w:lineRule="exact"/><w:spacing w:before="120"/>)", "",
         [](const WordParagraph& p) {
             // The second w:spacing carries no line, so the exact 360 of the first one survives
             // and before is added to it. In the row above, atLeast is stored as exact as well.
             EXPECT_EQ(p.props.line, LineSpacing::exact(360));
             EXPECT_EQ(p.props.before, 120);
         }},
        {R"(<w:ind w:firstLineChars="200" w:firstLine="420"/>)", "",
         [](const WordParagraph& p) { EXPECT_EQ(p.props.first_line, 560); }},
        {R"(<w:ind w:firstLine="420"/>)", "", [](const WordParagraph& p) { EXPECT_EQ(p.props.first_line, 420); }},
        {R"(<w:ind w:firstLine="420"/><w:ind w:hanging="420"/>)", "",
         [](const WordParagraph& p) { EXPECT_FALSE(p.props.first_line); }},
        {R"(<w:jc w:val="both"/>)", "", [](const WordParagraph& p) { EXPECT_EQ(p.props.alignment, Alignment::Justify); }},
        {R"(<w:jc w:val="thaiDistribute"/>)", "", [](const WordParagraph& p) { EXPECT_FALSE(p.props.alignment); }},
        {R"(<w:pBdr><w:left w:val="single" w:sz="8" w:color="AUTO"/><w:top w:sz="x"/></w:pBdr>)", "",
         [](const WordParagraph& p) {
             // The colour keyword is matched without regard to case and stored in lower case.
             EXPECT_EQ(p.borders.at("left").color, "auto");
             EXPECT_EQ(p.borders.at("left").size, 8);
             // A border without w:val counts as "single".
             EXPECT_EQ(p.borders.at("top").style, "single");
             // A size that is not a number becomes 0 and does not drop the border.
             EXPECT_EQ(p.borders.at("top").size, 0);
         }},
    };
    for (const Case& c : cases) {
        auto part = read_word_part(doc(para("字", c.ppr, c.rpr)));
        ASSERT_TRUE(part) << part.error();
        ASSERT_EQ(part->paragraphs.size(), 1u) << c.ppr << c.rpr;
        // The checks sit in lambdas shared by one loop, so the trace has to be in place before the
        // call for a failure to show which XML it belongs to.
        SCOPED_TRACE(c.ppr + c.rpr);
        c.check(part->paragraphs[0]);
    }
}

// One document with a paragraph, a table, two more paragraphs, a column break and a page break
// with a split TOC field. The paragraph inside the cell counts too, which makes six.
TEST(WordBody, TextTablesFieldsAndBreaks) {
    const std::string table = R"(<w:tbl><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4"/></w:tblBorders></w:tblPr>)"
                              R"(<w:tr><w:tc><w:tcPr><w:shd w:fill="D9D9D9"/></w:tcPr>)" + para("格") + "</w:tc></w:tr></w:tbl>";
    auto part = read_word_part(doc(para("A&amp;B") + table + para("后一") + para("后二") +
                                   R"(<w:p><w:r><w:instrText>   </w:instrText></w:r><w:r><w:br w:type="column"/></w:r></w:p>)" +
                                   R"(<w:p><w:r><w:br w:type="page"/></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r>)"
                                   R"(<w:r><w:instrText> TOC \o </w:instrText></w:r><w:r><w:instrText>"1-3"</w:instrText></w:r>)"
                                   R"(<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p><w:sectPr><w:headerReference r:id="h1"/></w:sectPr>)"));
    ASSERT_TRUE(part) << part.error();
    const auto& ps = part->paragraphs;
    ASSERT_EQ(ps.size(), 6u);
    EXPECT_EQ(ps[0].runs[0].text, "A&B");
    EXPECT_TRUE(ps[1].in_table);
    // Only the first paragraph behind the table carries the mark; the next one is already ordinary
    // text.
    EXPECT_TRUE(ps[2].after_table);
    EXPECT_FALSE(ps[3].after_table);
    // A column break must not pass for a page break.
    EXPECT_FALSE(ps[4].page_break);
    EXPECT_TRUE(ps[5].page_break);
    ASSERT_EQ(part->tables.size(), 1u);
    EXPECT_EQ(part->tables[0].header_fills, std::vector<std::string>{"D9D9D9"});
    EXPECT_EQ(part->tables[0].paragraphs.size(), 1u);
    // The two w:instrText pieces between begin and end are joined as they stand, leading space
    // included. The blank instruction in the paragraph before lies outside a field and adds no
    // entry.
    EXPECT_EQ(part->field_instructions, std::vector<std::string>{R"( TOC \o "1-3")"});
    EXPECT_EQ(part->header_refs, std::vector<std::string>{"h1"});
    EXPECT_EQ(part->section_count, 1u);
    // Leading spaces, letter case and trailing switches do not matter, but the first word must
    // match whole: PAGEREF is not PAGE, and a blank instruction matches nothing.
    EXPECT_TRUE(field_instruction_is("  page \\* MERGEFORMAT ", "PAGE"));
    EXPECT_FALSE(field_instruction_is("PAGEREF x", "PAGE"));
    EXPECT_FALSE(field_instruction_is("   ", "PAGE"));
}

// An element written empty opens nothing: no paragraph, run, row or table.
TEST(WordBody, EmptyElementsOpenNothing) {
    // The shading shows whether the cell's row was taken as the header row.
    const std::string cell = "<w:tc><w:tcPr><w:shd w:fill=\"D9D9D9\"/></w:tcPr>" + para("格") + "</w:tc>";
    const std::string table = "<w:tbl><w:tr>" + cell + "</w:tr></w:tbl>";
    struct Case {
        std::string name, body;
        std::size_t paragraphs, tables;
        bool last_after_table;
        std::size_t last_runs;
        std::vector<std::string> header_fills;  // of the first table
    };
    // The flags show what an empty element must not use up. After a table, an empty paragraph
    // leaves the after-table mark for the next real one, and an empty first row leaves the header
    // role to the row below it. An empty table is not listed and does not mark the paragraph
    // behind it.
    const Case cases[] = {
        {"an empty paragraph after a table", table + "<w:p/>" + para("图1"), 2, 1, true, 1, {"D9D9D9"}},
        {"an empty first row", "<w:tbl><w:tr/><w:tr>" + cell + "</w:tr></w:tbl>" + para("后"), 2, 1, true, 1,
         {"D9D9D9"}},
        {"an empty table", para("前") + "<w:tbl/>" + para("后"), 2, 0, false, 1, {}},
        {"an empty run", "<w:p><w:r/><w:r><w:t>字</w:t></w:r><w:r/></w:p>", 1, 0, false, 1, {}},
    };
    for (const Case& c : cases) {
        auto part = read_word_part(doc(c.body));
        ASSERT_TRUE(part) << c.name << ": " << part.error();
        EXPECT_EQ(part->tables.size(), c.tables) << c.name;
        EXPECT_EQ(part->paragraphs.size(), c.paragraphs) << c.name;
        // back() on an empty vector is undefined, so a count mismatch reported above must not run
        // on into the checks below.
        if (part->paragraphs.empty()) continue;
        EXPECT_EQ(part->paragraphs.back().after_table, c.last_after_table) << c.name;
        EXPECT_EQ(part->paragraphs.back().runs.size(), c.last_runs) << c.name;
        // Two of the cases have no table at all, so tables[0] is read only when there is one.
        if (!part->tables.empty()) EXPECT_EQ(part->tables[0].header_fills, c.header_fills) << c.name;
    }
}

TEST(StyleSheet, ClassificationAndResolution) {
    // Shared by the calls below: the lambda replaces the id and name, while style_type stays as
    // last set.
    StyleDefinition s;
    s.style_type = "paragraph";
    auto cls = [&](std::string id, std::optional<std::string> name) {
        s.style_id = std::move(id);
        s.name = std::move(name);
        return classify_style(s);
    };
    // The pair is role and rank. Role 0 is the title, 1 and 2 are headings and 4 is the body; the
    // same role can come with different ranks, as the three body styles show.
    EXPECT_EQ(cls("Heading1", "heading 1"), (std::pair{1, 2}));
    EXPECT_EQ(cls("x", "Heading 2"), (std::pair{2, 1}));
    // Letter case and the hyphen are ignored when the name is matched.
    EXPECT_EQ(cls("x", "HEADING-1"), (std::pair{1, 1}));
    EXPECT_EQ(cls("x", "标题"), (std::pair{0, 1}));
    EXPECT_EQ(cls("Normal", std::nullopt), (std::pair{4, 3}));
    EXPECT_EQ(cls("x", "正文"), (std::pair{4, 2}));
    EXPECT_EQ(cls("BodyText", std::nullopt), (std::pair{4, 1}));
    // Even an id like "Title" gives no role unless the style is declared a paragraph style; a
    // missing type is refused just like a character style.
    s.style_type = "character";
    EXPECT_FALSE(cls("Title", std::nullopt));
    s.style_type.reset();
    EXPECT_FALSE(cls("Title", std::nullopt));

    // A chain of nine styles: only the first eight count; a self-based style resolves.
    std::string sheet = "<w:styles xmlns:w=\"w\">";
    // Each style is based on the next, s0 on s1 up to s8 on s9, which does not exist. Bold sits on
    // s7, the eighth link, and size 40 on s8, the ninth, so the limit falls exactly between them.
    for (int i = 0; i < 9; ++i)
        sheet += "<w:style w:type=\"paragraph\" w:styleId=\"s" + std::to_string(i) + "\"><w:basedOn w:val=\"s" +
                 std::to_string(i + 1) + "\"/><w:rPr>" + (i == 8 ? "<w:sz w:val=\"40\"/>" : i == 7 ? "<w:b/>" : "") +
                 "</w:rPr></w:style>";
    // Based on itself, this style would loop forever without a bound; its own size must still come
    // out.
    sheet += R"(<w:style w:type="paragraph" w:styleId="self"><w:basedOn w:val="self"/><w:rPr><w:sz w:val="22"/></w:rPr></w:style>)";
    // Without a styleId nothing can refer to the style, so it is left out of the catalog.
    sheet += R"(<w:style w:type="paragraph"><w:name w:val="无标识"/></w:style>)";
    // The size inside w:latentStyles belongs to no style and must not leak into the document
    // defaults.
    sheet += R"(<w:latentStyles><w:lsdException w:name="x"/><w:sz w:val="99"/></w:latentStyles></w:styles>)";
    auto catalog = read_style_catalog(sheet);
    ASSERT_TRUE(catalog) << catalog.error();
    // The nine chained styles plus "self".
    EXPECT_EQ(catalog->styles.size(), 10u);
    const auto s0 = resolve_style(*catalog, "s0");
    ASSERT_TRUE(s0);
    // The size on the ninth style is out of reach, while the bold of the eighth still arrives.
    EXPECT_FALSE(s0->half_point);
    EXPECT_EQ(s0->bold, true);
    EXPECT_EQ(resolve_style(*catalog, "self")->half_point, 22);
    EXPECT_FALSE(resolve_style(*catalog, "nope"));
    EXPECT_FALSE(catalog->defaults.any());

    // Written empty, a style or the defaults open nothing: what was read stays.
    auto later = read_style_catalog(
        R"(<w:styles xmlns:w="w"><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="21"/></w:rPr></w:rPrDefault></w:docDefaults>)"
        R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:rPr><w:sz w:val="44"/></w:rPr></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="Heading1"/><w:docDefaults/><w:style w:type="paragraph" w:styleId="Empty"/></w:styles>)");
    ASSERT_TRUE(later) << later.error();
    // The second, empty Heading1 neither replaces the first nor adds an entry, and "Empty" is not
    // stored.
    EXPECT_EQ(later->styles.size(), 1u);
    EXPECT_EQ(resolve_style(*later, "Heading1").value_or(StyleProps{}).half_point, 44);
    EXPECT_EQ(later->defaults.half_point, 21);
}

TEST(RoleLearning, VotesNeedThreeAgreeingSamples) {
    // An empty catalog, so that the samples come from the direct formatting of the paragraphs
    // alone.
    const StyleCatalog catalog;
    auto learn = [&](const std::vector<std::pair<std::string, std::string>>& paragraphs) {
        std::string body;
        for (const auto& [ppr, rpr] : paragraphs) body += para("正文", ppr, rpr);
        LearningState state(learning_base());
        const auto samples = collect_role_samples(*read_word_part(doc(body)), catalog);
        // Role 4 is the body, whose fields are recorded under "roles.body".
        learn_role_from_samples(state, 4, samples[4]);
        return state;
    };
    const std::string fs = R"(<w:rFonts w:eastAsia="仿宋"/>)", ss = R"(<w:rFonts w:eastAsia="宋体"/>)";
    auto three_two = learn({{"", fs}, {"", ss}, {"", fs}, {"", ss}, {"", fs}});
    EXPECT_EQ(three_two.profile.roles[4].east_asia, "仿宋");
    // The count is that of the winning value, 3, and not the five samples looked at.
    EXPECT_EQ(three_two.sample_counts.at("roles.body.east_asia"), 3u);
    // Two against two stays below three, so the tie does not matter: the source is Fallback and
    // the seeded font remains.
    auto two_two = learn({{"", fs}, {"", ss}, {"", fs}, {"", ss}});
    EXPECT_EQ(two_two.sources.at("roles.body.east_asia"), FieldSource::Fallback);
    EXPECT_EQ(two_two.profile.roles[4].east_asia, learning_base().roles[4].east_asia);

    // Two indents of 560 and one of 200 hundredths of a character, also read as 560, make three
    // equal votes. At 280 for each character, 560 becomes 2 characters.
    auto indents = learn({{R"(<w:ind w:firstLine="560"/>)", ""},
                          {R"(<w:ind w:firstLine="560"/>)", ""},
                          {R"(<w:ind w:firstLineChars="200"/>)", ""},
                          {R"(<w:ind w:firstLine="600"/><w:jc w:val="center"/>)", ""}});
    EXPECT_EQ(indents.profile.first_line_indent_chars, 2);
    // The centred paragraph is no body sample.
    EXPECT_EQ(indents.sample_counts.at("first_line_indent_chars"), 3u);
}

TEST(RoleLearning, DominantRunStyle) {
    const StyleCatalog catalog;
    // Builds one paragraph of three equally long runs, the first bold_runs of them bold, so that
    // only the majority changes between calls.
    auto bold_of = [&](int bold_runs) {
        std::string runs;
        for (int i = 0; i < 3; ++i) runs += std::string("<w:r><w:rPr>") + (i < bold_runs ? "<w:b/>" : "") + "</w:rPr><w:t>字</w:t></w:r>";
        auto part = read_word_part(doc("<w:p>" + runs + "</w:p>"));
        return paragraph_run_style(part->paragraphs[0], catalog)->bold;
    };
    // One bold run in three gives a definite false; two carry the paragraph.
    EXPECT_EQ(bold_of(1), false);
    EXPECT_EQ(bold_of(2), true);
}

TEST(NumberingLearning, TextPatternsAndListDefinitions) {
    // Passes no list definitions, so whatever levels come back were read from the visible text.
    auto from_texts = [](const std::vector<std::string>& texts) {
        std::string body;
        for (const auto& t : texts) body += para(t);
        return *learn_numbering(doc(body), std::nullopt);
    };
    auto three = from_texts({"一、甲", "二、乙", "三、丙"});
    ASSERT_EQ(three.levels.size(), 1u);
    EXPECT_EQ(three.levels[0].prefix_template, "{1:cjk}、");
    // Three texts matched, and true marks the level as learned from the text.
    EXPECT_EQ(three.level_sources.at(0), (std::pair<std::uint32_t, bool>{3, true}));
    // Two matching lines are too few, even with nothing to compete with them.
    EXPECT_TRUE(from_texts({"一、甲", "二、乙"}).levels.empty());
    // Both patterns belong to level 0 and have three matches each, so the preference among
    // patterns decides.
    auto tie = from_texts({"一、甲", "二、乙", "三、丙", "第一条", "第二条", "第三条"});
    EXPECT_EQ(tie.levels[0].prefix_template, "{1:cjk}、");
    // Each of the four levels reaches three only through its less regular lines: the numerals may
    // be compound, such as 十二, the numbers need not run in order, and a line may begin with
    // ideographic spaces. "三、" and "一 、" are at most two matches, so level 0 depends on those
    // indented lines.
    auto mixed = from_texts({"（十）甲", "（十一）乙", "（十二）丙", "（12）", "（1）", "（3）", "3.2.1 x", "3.2", "1.1",
                             "3. 甲", "3.", "4.", "3", "一", "一 、", "　　一、", "\u3000二、", "三、"});
    ASSERT_EQ(mixed.levels.size(), 4u);
    EXPECT_EQ(mixed.levels[0].prefix_template, "{1:cjk}、");
    // Levels count from 0 but the placeholders in a template from 1, so level 1 is written as
    // {2:cjk}.
    EXPECT_EQ(mixed.levels[1].level, 1);
    EXPECT_EQ(mixed.levels[1].prefix_template, "（{2:cjk}）");
    EXPECT_EQ(mixed.levels[2].prefix_template, "{3:decimal}.");
    EXPECT_EQ(mixed.levels[3].prefix_template, "（{4:decimal}）");
    // Level 1 ties between its two patterns at three each; the preferred one wins.
    EXPECT_EQ(mixed.level_sources.at(1).first, 3u);

    // Paragraphs name numId 3, which leads to abstract list 7 and its levels. The third level
    // needs the raw string delimiter x because its text contains a bracket followed by a quote,
    // which would end a plain raw string.
    const std::string numbering =
        R"(<w:numbering xmlns:w="w"><w:abstractNum w:abstractNumId="7"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/></w:lvl>)"
        R"(<w:lvl w:ilvl="1"><w:numFmt w:val="chineseCounting"/><w:lvlText w:val="第%2条"/></w:lvl>)"
        R"x(<w:lvl w:ilvl="2"><w:numFmt w:val="lowerLetter"/><w:lvlText w:val="%3)"/></w:lvl></w:abstractNum>)x"
        R"(<w:num w:numId="3"><w:abstractNumId w:val="7"/></w:num></w:numbering>)";
    auto numbered = [](const std::string& numpr) {
        return "<w:p><w:pPr><w:numPr>" + numpr + "</w:numPr></w:pPr><w:r><w:t>项</w:t></w:r></w:p>";
    };
    // The first paragraph leaves out w:ilvl and counts as level 0. The last has numId 0, which in
    // WordprocessingML means no numbering, so it must not count towards level 1.
    auto lists = learn_numbering(doc(numbered(R"(<w:numId w:val="3"/>)") + numbered(R"(<w:ilvl w:val="1"/><w:numId w:val="3"/>)") +
                                     numbered(R"(<w:ilvl w:val="2"/><w:numId w:val="3"/>)") +
                                     numbered(R"(<w:ilvl w:val="1"/><w:numId w:val="0"/>)")),
                                 numbering);
    ASSERT_TRUE(lists) << lists.error();
    // The lowerLetter level is dropped because its format has no template here; decimal and
    // chineseCounting become {1:decimal} and {2:cjk}.
    ASSERT_EQ(lists->levels.size(), 2u);
    EXPECT_EQ(lists->levels[0].prefix_template, "{1:decimal}.");
    EXPECT_EQ(lists->levels[1].prefix_template, "第{2:cjk}条");
    // For a list definition a single paragraph is enough, unlike the three a text pattern needs.
    // The count is 1 because the numId 0 paragraph was skipped.
    EXPECT_EQ(lists->level_sources.at(1), (std::pair<std::uint32_t, bool>{1, false}));

    // The message joins a fixed prefix naming the part with the XML reader's own reason, here
    // first a mismatched end tag and then unfinished content.
    EXPECT_EQ(learn_numbering("</w:p>", std::nullopt).error(), "解析 word/document.xml 编号失败: XML 结束标签不匹配");
    EXPECT_EQ(learn_numbering("<w:document>", std::nullopt).error(), "解析 word/document.xml 编号失败: XML 内容不完整");
}

TEST(BlockLearning, TableBorderKinds) {
    // Learns from a one-cell table and returns the border kind along with the source recorded
    // under key, which callers switch to check "table.borders".
    auto kind = [](const std::string& borders, const char* key = "table.border_kind") {
        const std::string table = "<w:tbl><w:tblPr><w:tblBorders>" + borders + "</w:tblBorders></w:tblPr><w:tr><w:tc>" +
                                  para("格") + "</w:tc></w:tr></w:tbl>";
        LearningState state(learning_base());
        learn_tables(*read_word_part(doc(table)), StyleCatalog{}, state);
        return std::pair{state.profile.presentation->table->border_kind, state.sources.at(key)};
    };
    const std::string on = R"(w:val="single" w:sz="4")", nil = R"(w:val="nil")";
    const std::string three = "<w:top " + on + "/><w:bottom " + on + "/><w:insideH " + on + "/><w:left " + nil +
                              "/><w:right " + nil + "/><w:insideV " + nil + "/>";
    EXPECT_EQ(kind(three), (std::pair<std::string, FieldSource>{"three_line", FieldSource::Extracted}));
    // The kind and the borders have separate source entries, so both are checked.
    EXPECT_EQ(kind(three, "table.borders").second, FieldSource::Extracted);
    // A line of size 0 counts as absent even though its style is "single", and the left and right
    // sides may be missing altogether.
    EXPECT_EQ(kind("<w:top " + on + "/><w:bottom " + on + "/><w:insideH " + on + R"(/><w:insideV w:val="single" w:sz="0"/>)")
                  .first,
              "three_line");
    // Top and bottom without insideH fit neither known pattern. The kind is then "custom", and the
    // borders themselves stay on their fallback.
    EXPECT_EQ(kind("<w:top " + on + "/><w:bottom " + on + "/>").first, "custom");
    EXPECT_EQ(kind("<w:top " + on + "/><w:bottom " + on + "/>", "table.borders").second, FieldSource::Fallback);
    EXPECT_EQ(kind("<w:top " + on + "/><w:bottom " + on + "/><w:insideH " + on + "/><w:left " + on + "/><w:right " + on +
                   "/><w:insideV " + on + "/>")
                  .first,
              "full_grid");
}

TEST(BlockLearning, ContentsFieldLevels) {
    struct Case {
        std::string instruction;
        bool enabled;
        std::optional<std::pair<int, int>> levels;
    };
    // Whether there is a contents field and whether its levels can be used are judged apart. A
    // range starting at 0, running backwards or reaching 10 is refused, yet the field still
    // counts. Typographic quotes are accepted as well as straight ones.
    const Case cases[] = {
        {R"( TOC \o "1-3" \h \z \u )", true, std::pair{1, 3}},
        {"TOC \\o \u201C1-2\u201D", true, std::pair{1, 2}},
        {R"(TOC \o "0-3")", true, std::nullopt},
        {R"(TOC \o "3-1")", true, std::nullopt},
        {R"(TOC \o "1-10")", true, std::nullopt},
        {R"(TOC \h)", true, std::nullopt},
        {R"(PAGE)", false, std::nullopt},
    };
    for (const Case& c : cases) {
        ParsedWordPart part;
        part.field_instructions = {c.instruction};
        LearningState state(learning_base());
        learn_contents_field(part, state);
        SCOPED_TRACE(c.instruction);
        // Comparing the source and not the value matters here, since the seeded profile may
        // already hold the same setting.
        EXPECT_EQ(state.sources.at("toc.enabled") == FieldSource::Extracted, c.enabled);
        EXPECT_EQ(state.sources.at("toc.levels") == FieldSource::Extracted, c.levels.has_value());
        if (c.levels) {
            EXPECT_EQ(state.profile.presentation->toc->from_level, c.levels->first);
            EXPECT_EQ(state.profile.presentation->toc->to_level, c.levels->second);
        }
    }
}

TEST(BlockLearning, OnlyTheFirstContentsFieldCounts) {
    ParsedWordPart part;
    // PAGE comes first to show that other fields are passed over. The range 2-2 is valid with
    // equal ends, and the later 1-3 must not overwrite it.
    part.field_instructions = {"PAGE", R"(TOC \o "2-2")", R"(TOC \o "1-3")"};
    LearningState state(learning_base());
    learn_contents_field(part, state);
    EXPECT_EQ(state.profile.presentation->toc->from_level, 2);
    EXPECT_EQ(state.profile.presentation->toc->to_level, 2);
}

TEST(BlockLearning, FooterPageNumbersAndHeaderRule) {
    // A complete complex field. The cached result 9 between separate and end must not end up in
    // the text before or after the number.
    const std::string field = R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>%s</w:instrText></w:r>)"
                              R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>9</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)";
    auto with = [&](const std::string& instruction) {
        // Works on a copy because the template is filled in anew for each field; the 2 is the
        // length of the placeholder.
        std::string f = field;
        f.replace(f.find("%s"), 2, instruction);
        return f;
    };
    auto run = [](const std::string& t) { return "<w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>"; };
    auto footer = [](const std::string& runs) { return R"(<w:ftr xmlns:w="w"><w:p>)" + runs + "</w:p></w:ftr>"; };
    // Also covers an instruction in lower case with spaces around it. The spaces in the
    // surrounding runs are part of the learned text, as the next checks show.
    auto only_page = learn_header_footer_part(footer(run("第 ") + with(" page ") + run(" 页")), StyleCatalog{});
    ASSERT_TRUE(only_page) << only_page.error();
    ASSERT_TRUE(only_page->page_number);
    EXPECT_EQ(only_page->page_number->before_page, "第 ");
    EXPECT_EQ(only_page->page_number->after_page, " 页");
    EXPECT_FALSE(only_page->page_number->include_total);
    // A total that stands before the page number does not fit the stored order of page first and
    // total second, so it is left out.
    auto total_first = learn_header_footer_part(footer(with("NUMPAGES") + run(" / ") + with("PAGE")), StyleCatalog{});
    EXPECT_FALSE(total_first->page_number->include_total);
    // Two runs stand between the fields: the first goes to after_page and the second to
    // before_total.
    auto both = learn_header_footer_part(footer(run("第 ") + with("PAGE") + run(" 页，") + run("共 ") + with("NUMPAGES") + run(" 页")),
                                         StyleCatalog{});
    EXPECT_EQ(both->page_number->after_page, " 页，");
    EXPECT_EQ(both->page_number->before_total, "共 ");
    EXPECT_EQ(both->page_number->after_total, " 页");

    auto header = [](const std::string& color) {
        return R"(<w:hdr xmlns:w="w"><w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="4" w:color=")" + color +
               R"("/></w:pBdr></w:pPr><w:r><w:t>页眉</w:t></w:r></w:p></w:hdr>)";
    };
    // Only a concrete colour is kept; "auto" names none, so the finding stays empty.
    EXPECT_EQ(learn_header_footer_part(header("CFD8DC"), StyleCatalog{})->border_color, "CFD8DC");
    EXPECT_FALSE(learn_header_footer_part(header("auto"), StyleCatalog{})->border_color);
}

TEST(BlockLearning, QuoteLabelAndBody) {
    const std::string border = R"(<w:pBdr><w:left w:val="single" w:sz="12" w:color="B8860B"/></w:pBdr>)";
    // Three paragraphs share the left border. The bold one in front is taken as the label and the
    // other two as the body.
    auto part = read_word_part(doc(para("标签", border, "<w:b/>") + para("正文一", border) + para("正文二", border)));
    LearningState state(learning_base());
    learn_quotes(*part, StyleCatalog{}, state);
    EXPECT_EQ(state.profile.presentation->quote->border_sides, "left");
    // All three bordered paragraphs agree on the border, so it is learned, although the text
    // styles below lack samples.
    EXPECT_EQ(state.profile.presentation->quote->border_width, 12);
    EXPECT_EQ(state.sources.at("quote.border_sides"), FieldSource::Extracted);
    // One label sample and two body samples: neither reaches three.
    EXPECT_EQ(state.sources.at("quote_label.bold"), FieldSource::Fallback);
    EXPECT_EQ(state.sources.at("quote.bold"), FieldSource::Fallback);
}

TEST(BlockLearning, CoverPage) {
    // Title and subtitle are centred, followed by the information lines, a page break that ends
    // the cover, and three body paragraphs at size 28 for the title to be measured against.
    auto cover_doc = [](int metadata_lines, std::uint16_t title_size) {
        std::string body = para("委托项目法律意见书", R"(<w:jc w:val="center"/>)",
                                R"(<w:rFonts w:eastAsia="黑体"/><w:b/><w:sz w:val=")" + std::to_string(title_size) + R"("/>)") +
                           para("初稿", R"(<w:jc w:val="center"/>)", R"(<w:sz w:val="30"/>)");
        // Even lines are bold labels and odd lines plain values, so four lines make two full
        // pairs.
        for (int i = 0; i < metadata_lines; ++i)
            body += para(i % 2 == 0 ? "委托人：" : "某公司", "", i % 2 == 0 ? "<w:b/><w:sz w:val=\"24\"/>" : "<w:sz w:val=\"24\"/>");
        body += R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)";
        for (int i = 0; i < 3; ++i) body += para("正文", "", R"(<w:sz w:val="28"/>)");
        return *read_word_part(doc(body));
    };
    LearningState state(learning_base());
    // Title size 44 against body size 28 is a gap of 16 half-points, or 8 pt, which is enough for
    // a cover.
    learn_sections_and_cover(cover_doc(4, 44), StyleCatalog{}, state);
    const auto& c = *state.profile.presentation->sections_cover;
    EXPECT_TRUE(c.cover_enabled);
    EXPECT_EQ(c.cover_title.east_asia, "黑体");
    EXPECT_EQ(c.cover_title.half_point, 44);
    EXPECT_EQ(c.cover_subtitle.half_point, 30);
    // Weight is what tells the two metadata styles apart, as both are set at size 24.
    EXPECT_TRUE(c.cover_metadata_label.bold);
    EXPECT_FALSE(c.cover_metadata_value.bold);
    for (const char* k : {"cover.title", "cover.subtitle", "cover.metadata_label", "cover.metadata_value"})
        EXPECT_EQ(state.sources.at(k), FieldSource::Extracted) << k;
    // The cover styles count as extracted, but the flag that switches the cover on does not.
    EXPECT_EQ(state.sources.at("cover.enabled"), FieldSource::Fallback);

    // An odd number of information lines, or a title only 3 pt above the body: no cover.
    for (auto [lines, size] : {std::pair{3, 44}, std::pair{4, 34}}) {
        // A fresh state for each pair, so that one case cannot hide the other. Three lines leave a
        // label without a value; size 34 is 6 half-points above 28.
        LearningState none(learning_base());
        learn_sections_and_cover(cover_doc(lines, std::uint16_t(size)), StyleCatalog{}, none);
        EXPECT_EQ(none.sources.at("cover.title"), FieldSource::Fallback) << lines << " " << size;
    }
}

TEST(BlockLearning, FourSectionsChangeNothing) {
    ParsedWordPart part;
    // Set by hand, since only the number matters and no paragraphs are needed.
    part.section_count = 4;
    LearningState state(learning_base());
    learn_sections_and_cover(part, StyleCatalog{}, state);
    EXPECT_EQ(state.sources.at("sections.count"), FieldSource::Fallback);
    part.section_count = 3;
    // Uses the same state again: the refused count of four must not keep a later valid one from
    // being learned.
    learn_sections_and_cover(part, StyleCatalog{}, state);
    EXPECT_EQ(state.profile.presentation->sections_cover->section_count, 3);
}

}  // namespace
}  // namespace qm::export_templates
