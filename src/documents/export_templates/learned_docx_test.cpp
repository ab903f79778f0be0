/*
 * Checks what a learned profile does to a Word file by reading the XML parts of the finished
 * package. The first tests call the renderer directly, with profiles made by altering a built-in
 * look, and search the parts for exact pieces of markup. The later ones run the export command
 * against a temporary database holding a saved template, and look at the files it writes or at the
 * refusal it answers. Write grants are shared state outside the fixture, so an export grants its
 * path first and the refusal test takes its grants back.
 */
#include "documents/export_templates/learned_docx.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <optional>

#include "foundation/commands/command_table.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "documents/export_templates/store.h"
#include "fs_test_support.h"
#include "test_scope.h"

namespace qm::export_templates {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A missing part is recorded as a failure but yields an empty string, so the calling test goes on
// and reports its other checks as well.
std::string part(const std::string& docx, std::string_view name) {
    auto text = exports::read_docx_part(docx, name);
    EXPECT_TRUE(text) << name << ": " << text.error();
    return text ? *text : std::string();
}

// For parts that may rightly be absent, where the helper above would record a failure.
bool has_part(const std::string& docx, std::string_view name) {
    return exports::read_docx_part(docx, name).has_value();
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The Heading{n} style element of a style sheet.
std::string heading_style(const std::string& styles, int n) {
    // The closing quote and bracket belong to the search text, so that Heading1 cannot match a
    // Heading10. The type must also come before the id, as attribute order matters to a plain text
    // search.
    const std::string open = "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + std::to_string(n) + "\">";
    const auto at = styles.find(open);
    if (at == std::string::npos) return {};
    // Stops before the closing tag, so markup of the following style cannot satisfy a check on
    // this one. A style that is not there gives an empty string.
    return styles.substr(at, styles.find("</w:style>", at) - at);
}

// The lookup result is dereferenced unchecked, so the id must be that of a built-in template.
StoredStyleProfile from_builtin(std::string_view id) {
    return stored_profile_from_template(*exports::find_word_template(id));
}

// A learned-looking profile: 仿宋 body, 黑体 headings, its own footer texts,
// the presentation layer on.
StoredStyleProfile learned_profile() {
    StoredStyleProfile p = from_builtin("legal_presentation");
    p.schema_version = 2;
    // Starts from the complete built-in layer because later cases write straight through its
    // header and footer, cover and quote members, which must be set for that.
    p.presentation = builtin_presentation();
    // Role 1 is the one the checks find again in the Heading1 style. Word counts sizes in half
    // points, so 32 is 16 pt.
    p.roles[1] = exports::RoleStyle{"黑体", "SimHei", 32, Alignment::Left, true};
    // Role 4 is what the checks find on the body text runs; 28 half points are 14 pt.
    p.roles[4] = exports::RoleStyle{"仿宋", "FangSong", 28, Alignment::Left, false};
    // With the page and page count fields between these texts, the footer of the first of three
    // pages reads 第 1 页 共 3 页.
    p.page_number = exports::PageNumberStyle{"第 ", " 页 共 ", "", " 页", true};
    return p;
}

// One heading of each of the first two levels with a paragraph under it. There is no information
// table here, hence no short title that a page header could show.
const char* const kBody = "# 一、事实\n\n正文第一段。\n\n## （一）经过\n\n正文第二段。\n";

// A built-in look turned into a profile writes what the look writes, in
// the opinion layout and under the name "custom".
TEST(LearnedDocx, ABuiltInLookAsProfileWritesTheSameParts) {
    const StoredStyleProfile profile = from_builtin("legal_filing");
    EXPECT_EQ(word_template_from_profile(profile, exports::WordLayout::Opinion).id, "custom");
    auto mine = render_docx_with_profile("民事起诉状", kBody, profile);
    ASSERT_TRUE(mine) << mine.error().text();
    // The same text through the built-in route gives the expected parts, so this test needs no
    // copy of the markup to compare with.
    auto theirs = exports::render_docx_with_style("民事起诉状", kBody, "legal_filing");
    ASSERT_TRUE(theirs) << theirs.error().text();
    for (const char* name : {"word/styles.xml", "word/footer1.xml", "word/settings.xml"})
        EXPECT_EQ(part(*mine, name), part(*theirs, name)) << name;
    const std::string document = part(*mine, "word/document.xml");
    const std::string filing = part(*theirs, "word/document.xml");
    // Same page, fonts and spacing.
    const auto section = [](const std::string& d) { return d.substr(d.rfind("<w:sectPr")); };
    EXPECT_EQ(section(document), section(filing));
    EXPECT_TRUE(contains(document, R"(w:eastAsia="仿宋")") == contains(filing, R"(w:eastAsia="仿宋")"));
    // In the opinion layout the paragraphs do not refer to heading styles, so the name must not
    // turn up in the document at all.
    EXPECT_FALSE(contains(document, "Heading1"));
    EXPECT_FALSE(has_part(*mine, "word/header1.xml"));
}

// How the presentation layer of a profile shapes the package.
TEST(LearnedDocx, ThePresentationLayerDecidesStylesHeaderAndFooter) {
    // One alteration of the learned profile and what the package should then hold. The footer
    // alignment is looked at only when a footer is expected.
    struct Case {
        const char* name;
        std::function<void(StoredStyleProfile&)> change;
        std::string body;
        bool headings, header, footer;
        std::string footer_align;
    };
    // The row 页眉短题 supplies the short title, 短题, that the header check below looks for.
    const std::string info = "| 文档信息 | 内容 |\n| --- | --- |\n| 页眉短题 | 短题 |\n\n" + std::string(kBody);
    const std::vector<Case> cases = {
        {"no presentation layer", [](StoredStyleProfile& p) { p.presentation.reset(); }, info, false, false, true,
         "center"},
        {"only colours", [](StoredStyleProfile& p) {
             // Replaces the full layer by an empty one that sets colours alone. Headings, header
             // and footer are still expected, so blocks that are not set must fall back to the
             // built-in style.
             p.presentation = StoredPresentationProfile{};
             p.presentation->colors = StoredPresentationColors{{"111111", "AA0000", "00AA00", "0000AA", "222222"}};
         }, info, true, true, true, "center"},
        {"header off", [](StoredStyleProfile& p) { p.presentation->header_footer->header_present = false; }, info,
         true, false, true, "center"},
        {"footer off", [](StoredStyleProfile& p) { p.presentation->header_footer->footer_present = false; }, kBody,
         true, true, false, ""},
        {"right footer", [](StoredStyleProfile& p) {
             // The quote body style serves only as a filled-in text style to start from; the
             // alignment set on the next line is what the case is about.
             p.presentation->footer_text = builtin_presentation().quote_body;
             p.presentation->footer_text->alignment = Alignment::Right;
         },
         kBody, true, true, true, "right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one case's change cannot carry over into the next.
        StoredStyleProfile p = learned_profile();
        c.change(p);
        auto docx = render_docx_with_profile("题目", c.body, p);
        ASSERT_TRUE(docx) << docx.error().text();
        const std::string styles = part(*docx, "word/styles.xml");
        // The heading styles stand for the presentation layout here: they are expected in each
        // case but the one whose layer was reset.
        EXPECT_EQ(contains(styles, "w:styleId=\"Heading1\""), c.headings);
        EXPECT_EQ(has_part(*docx, "word/header1.xml"), c.header);
        // The plain body has no short title to show, so for it the header only has to exist.
        if (c.header) EXPECT_TRUE(contains(part(*docx, "word/header1.xml"), "短题") || c.body == kBody);
        EXPECT_EQ(has_part(*docx, "word/footer1.xml"), c.footer);
        if (c.footer) {
            const std::string footer = part(*docx, "word/footer1.xml");
            EXPECT_TRUE(contains(footer, "<w:jc w:val=\"" + c.footer_align + "\"/>")) << footer;
            // Without a presentation layer the footer has no run properties.
            EXPECT_EQ(contains(footer, "<w:rPr>"), c.headings);
        }
    }
}

// A colours block sets the heading styles' and the runs' colours; the
// rest stays the built-in presentation style.
TEST(LearnedDocx, LearnedColoursReachStylesAndRuns) {
    StoredStyleProfile p = learned_profile();
    p.presentation = StoredPresentationProfile{};
    // By the checks below the second colour goes to Heading1, the third to Heading2 and the fifth
    // to the body text.
    p.presentation->colors = StoredPresentationColors{{"111111", "AA0000", "00AA00", "0000AA", "222222"}};
    auto docx = render_docx_with_profile("题目", kBody, p);
    ASSERT_TRUE(docx) << docx.error().text();
    const std::string styles = part(*docx, "word/styles.xml");
    EXPECT_TRUE(contains(heading_style(styles, 1), R"(<w:color w:val="AA0000"/>)")) << heading_style(styles, 1);
    EXPECT_TRUE(contains(heading_style(styles, 2), R"(<w:color w:val="00AA00"/>)"));
    const std::string document = part(*docx, "word/document.xml");
    // Colour and size are searched as a pair because 28 is the size of the body role; this ties
    // the check to body runs and not to any run of that colour.
    EXPECT_TRUE(contains(document, R"(<w:color w:val="222222"/><w:sz w:val="28"/>)")) << document;
    // The positive check would pass with a single recoloured run, so this one makes sure that no
    // run of body size kept the other colour.
    EXPECT_FALSE(contains(document, R"(<w:color w:val="333333"/><w:sz w:val="28"/>)"));
    // The built-in header rule colour stayed.
    EXPECT_TRUE(contains(part(*docx, "word/header1.xml"), R"(w:color="CFD8DC")"));
}

// The learned fonts, sizes and footer texts land in the parts.
TEST(LearnedDocx, LearnedFontsSizesAndFooterTexts) {
    auto docx = render_docx_with_profile("题目", kBody, learned_profile());
    ASSERT_TRUE(docx) << docx.error().text();
    const std::string h1 = heading_style(part(*docx, "word/styles.xml"), 1);
    EXPECT_TRUE(contains(h1, R"(w:eastAsia="黑体")")) << h1;
    EXPECT_TRUE(contains(h1, R"(<w:sz w:val="32"/>)")) << h1;
    EXPECT_TRUE(contains(h1, "<w:b/>")) << h1;
    const std::string document = part(*docx, "word/document.xml");
    // Fonts are written on the runs themselves, with the Latin name for ascii and the Chinese one
    // for eastAsia.
    EXPECT_TRUE(contains(document, R"(<w:rFonts w:ascii="FangSong" w:eastAsia="仿宋"/>)"));
    const std::string footer = part(*docx, "word/footer1.xml");
    // The angle brackets make each text fill its element completely. The blanks around PAGE matter
    // too: without them NUMPAGES alone would satisfy both field checks.
    for (const char* text : {">第 <", "> 页 共 <", "> 页<", " PAGE ", " NUMPAGES "})
        EXPECT_TRUE(contains(footer, text)) << text;
}

// The paragraph properties of the paragraph holding `marker`, or empty.
std::string properties_of_paragraph_with(const std::string& document, std::string_view marker) {
    // Only the first occurrence counts, so a marker has to be a text or tag that first appears in
    // the paragraph meant.
    const auto at = document.find(marker);
    if (at == std::string::npos) return {};
    // Searching backwards for the full opening tag skips the properties element, whose name starts
    // with the same letters. It finds only paragraphs whose tag has no attributes.
    const auto start = document.rfind("<w:p>", at);
    return document.substr(start, document.find("</w:pPr>", start) - start);
}

// Headings with two hash marks act as the chapters. Three of them are enough for a contents list;
// the shorter body in the cases below has two and expects none.
const char* const kThreeChapters = "## 一、事实\n\n正文一。\n\n## 二、理由\n\n正文二。\n\n## 三、请求\n\n正文三。\n";

// With the cover off a learned presentation still writes the title, the
// contents when there are three chapters, and a section break after them
// for two sections.
TEST(LearnedDocx, CoverOffWritesTitleContentsAndSectionBreak) {
    const struct {
        const char* name;
        std::uint8_t sections;
        std::string title, body;
        bool contents;
        // Expected breaks before the first chapter: one for two sections, and none for one section
        // or for three.
        int section_breaks;
    } cases[] = {
        {"two sections, three chapters", 2, "报告题目", kThreeChapters, true, 1},
        {"two sections, two chapters", 2, "报告题目", "## 一、事实\n\n正文。\n\n## 二、理由\n\n正文。\n", false, 1},
        {"one section", 1, "报告题目", kThreeChapters, true, 0},
        {"three sections", 3, "报告题目", kThreeChapters, true, 0},
        {"no title", 2, " ", kThreeChapters, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoredStyleProfile p = learned_profile();
        p.presentation->sections_cover->cover_enabled = false;
        p.presentation->sections_cover->section_count = c.sections;
        // Centred on purpose, so that the exact paragraph properties searched for below are known
        // in advance.
        p.presentation->sections_cover->cover_title.alignment = Alignment::Center;
        auto docx = render_docx_with_profile(c.title, c.body, p);
        ASSERT_TRUE(docx) << docx.error().text();
        const std::string document = part(*docx, "word/document.xml");
        // This position is the end of the front matter. Title, contents heading and section breaks
        // are all compared with it, which checks their order as well as their presence.
        const auto first_chapter = document.find("一、事实");
        ASSERT_NE(first_chapter, std::string::npos);
        // Spacing is in twentieths of a point, so 360 after is 18 pt. With the auto rule a line is
        // counted in 240ths, so 360 is one and a half lines.
        const std::string title_paragraph =
            R"(<w:p><w:pPr><w:spacing w:after="360" w:line="360" w:lineRule="auto"/><w:jc w:val="center"/></w:pPr>)";
        const auto title = document.find(title_paragraph);
        // The title in the last case is a single blank. It counts as no title and must leave no
        // empty title paragraph behind.
        if (core::is_blank(c.title)) {
            EXPECT_EQ(title, std::string::npos);
        } else {
            ASSERT_NE(title, std::string::npos) << document;
            // The search starts at the title paragraph, so the same words earlier in the document
            // would not pass for it.
            EXPECT_NE(document.find(">报告题目</w:t>", title), std::string::npos);
            EXPECT_LT(title, first_chapter);
        }
        // The heading is spaced out with two full-width blanks, so a search for the two characters
        // side by side would miss it.
        const auto contents = document.find("目\u3000\u3000录");
        EXPECT_EQ(contents != std::string::npos, c.contents);
        if (c.contents) {
            EXPECT_LT(contents, first_chapter);
            EXPECT_NE(document.find(R"(<w:br w:type="page"/>)"), std::string::npos);
            // The quote after the switch is escaped because the field instruction is stored as XML
            // text.
            EXPECT_NE(document.find(R"( TOC \o &quot;)"), std::string::npos);
        }
        int breaks = 0;
        // Each round resumes one character after the last match, so every break is counted once
        // and the loop ends at the first search that finds nothing.
        for (auto at = document.find(R"(<w:type w:val="nextPage"/>)"); at != std::string::npos;
             at = document.find(R"(<w:type w:val="nextPage"/>)", at + 1)) {
            EXPECT_LT(at, first_chapter);
            ++breaks;
        }
        EXPECT_EQ(breaks, c.section_breaks);
    }
}

// The headings' keep-with-next and keep-lines come from the profile's
// pagination values, in the paragraphs as in the style sheet.
TEST(LearnedDocx, HeadingPaginationComesFromTheProfile) {
    const struct {
        const char* name;
        // The six values are keep-next for the three levels and then keep-lines for the three
        // levels. In the mixed case the first half is true, false, true and the second half false,
        // true, true. An unset block falls back to everything on.
        std::optional<StoredPresentationHeadingPagination> pagination;
        std::array<bool, 3> keep_next, keep_lines;
    } cases[] = {
        {"all off", StoredPresentationHeadingPagination{}, {false, false, false}, {false, false, false}},
        {"all on", StoredPresentationHeadingPagination{true, true, true, true, true, true}, {true, true, true},
         {true, true, true}},
        {"mixed", StoredPresentationHeadingPagination{true, false, true, false, true, true}, {true, false, true},
         {false, true, true}},
        {"not learned", std::nullopt, {true, true, true}, {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoredStyleProfile p = learned_profile();
        p.presentation->heading_pagination = c.pagination;
        // Two, three and four hash marks give the paragraphs styled Heading1, Heading2 and
        // Heading3, which the loop looks up by style.
        auto docx = render_docx_with_profile("题目", "## 甲章\n\n正文。\n\n### 乙节\n\n正文。\n\n#### 丙目\n\n正文。\n", p);
        ASSERT_TRUE(docx) << docx.error().text();
        const std::string document = part(*docx, "word/document.xml");
        const std::string styles = part(*docx, "word/styles.xml");
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE(n);
            // The style reference sits inside the paragraph's properties, so it works as a marker
            // just as a piece of text would.
            const std::string ppr =
                properties_of_paragraph_with(document, R"(<w:pStyle w:val="Heading)" + std::to_string(n) + R"("/>)");
            // Without this an unfound paragraph would give an empty string and the cases that
            // expect the marks to be absent would pass on nothing.
            ASSERT_FALSE(ppr.empty()) << document;
            EXPECT_EQ(contains(ppr, "<w:keepNext/>"), c.keep_next[size_t(n - 1)]) << ppr;
            EXPECT_EQ(contains(ppr, "<w:keepLines/>"), c.keep_lines[size_t(n - 1)]) << ppr;
            // The same flags are checked on the style, since a paragraph and its style each carry
            // them and could disagree.
            const std::string style = heading_style(styles, n);
            EXPECT_EQ(contains(style, "<w:keepNext/>"), c.keep_next[size_t(n - 1)]) << style;
            EXPECT_EQ(contains(style, "<w:keepLines/>"), c.keep_lines[size_t(n - 1)]) << style;
        }
    }
}

// A quote box is aligned as the profile's label and body styles are.
TEST(LearnedDocx, QuoteBoxTakesTheChosenStylesAlignment) {
    const struct {
        const char* name;
        // Unset leaves the built-in quote style of the learned profile in place; both are left
        // aligned, as the first case shows.
        std::optional<Alignment> label, body;
        const char* label_jc;
        // Word writes justified text as both, hence the value in the last case.
        const char* body_jc;
    } cases[] = {
        {"built-in styles", std::nullopt, std::nullopt, "left", "left"},
        {"learned styles", Alignment::Right, Alignment::Center, "right", "center"},
        {"justified body", std::nullopt, Alignment::Justify, "left", "both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoredStyleProfile p = learned_profile();
        if (c.label) {
            // The whole built-in style is set first, so that alignment is the only thing that
            // differs from it.
            p.presentation->quote_label = builtin_presentation().quote_label;
            p.presentation->quote_label->alignment = *c.label;
        }
        if (c.body) {
            p.presentation->quote_body = builtin_presentation().quote_body;
            p.presentation->quote_body->alignment = *c.body;
        }
        // The bold 要旨 opens the label paragraph, and the second quoted paragraph serves as the
        // body. Each has words of its own by which it can be found.
        auto docx = render_docx_with_profile("题目", "## 甲章\n\n> **要旨**：引文首段\n>\n> 引文次段\n", p);
        ASSERT_TRUE(docx) << docx.error().text();
        const std::string document = part(*docx, "word/document.xml");
        const std::string label = properties_of_paragraph_with(document, "要旨");
        const std::string body = properties_of_paragraph_with(document, "引文次段");
        EXPECT_TRUE(contains(label, std::string(R"(<w:jc w:val=")") + c.label_jc + "\"/>")) << label;
        EXPECT_TRUE(contains(body, std::string(R"(<w:jc w:val=")") + c.body_jc + "\"/>")) << body;
        // The paragraph border shows that the text found is inside the quote box and not an
        // ordinary paragraph.
        EXPECT_TRUE(contains(body, "<w:pBdr>")) << body;
    }
}

// A profile with a trusted header is never admitted into the store; here,
// built directly, it takes the caller's header lines only when it has no
// presentation header.
TEST(LearnedDocx, HeaderSourceOnlyForATrustingProfile) {
    exports::RunningHeaderSource source;
    source.title_line = "某某律师事务所";
    StoredStyleProfile plain = from_builtin("legal_filing");
    // The same source is passed in both rounds, so the flag in the profile is the only thing that
    // can make the header appear.
    for (bool trusted : {false, true}) {
        plain.has_trusted_header = trusted;
        auto docx = render_docx_with_profile("题目", kBody, plain, &source);
        ASSERT_TRUE(docx) << docx.error().text();
        EXPECT_EQ(has_part(*docx, "word/header1.xml"), trusted);
        if (trusted) EXPECT_TRUE(contains(part(*docx, "word/header1.xml"), "某某律师事务所"));
    }
}

TEST(LearnedDocx, ForbiddenCharactersAreRefused) {
    // The escape ends at 目 because that is not a hexadecimal digit, so the title holds exactly the
    // one control character U+0001.
    auto docx = render_docx_with_profile("题\x01目", kBody, learned_profile());
    ASSERT_FALSE(docx);
    // The message names the title as the place and gives the code point, so a change in either
    // shows up here.
    EXPECT_EQ(docx.error().text(), "OOXML 标题包含 XML 1.0 非法字符 U+0001");
}

// The exports with a saved template, on a database of their own.
class LearnedExportFixture : public ::testing::Test {
protected:
    // The table gets the address of a static queue, which outlives each fixture and the table in
    // it.
    LearnedExportFixture() : table_(&queue()) {}
    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir_));
        ASSERT_TRUE(opened) << opened.error().text();
        // Shared because the managed state is given the same database; the tests use this copy to
        // change rows behind the command's back.
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // The export resolves the host's data space by itself, so there has to be one. A space is
        // added only when the copied database has none.
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM data_spaces") == 0)
            db::testing::exec_on(*db_, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                                           "', 'personal', '2026-01-01T00:00:00+00:00')");
        space_ = db::testing::scalar_text_on(*db_, "SELECT id FROM data_spaces").value_or("");
        state_.manage(db_);
        // The source looks for the database when an export runs, through the state filled on the
        // line above.
        exports::register_document_export_commands(table_, learned_template_source());
        auto saved = save_export_template(*db_, space_, "律所样式", std::nullopt, learned_profile(), std::nullopt);
        ASSERT_TRUE(saved) << saved.error();
        // Used as the templateId of the exports exactly as the store returned it.
        id_ = saved->id;
    }
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    // The export through the command, to a place the save dialog answered.
    commands::CommandAnswer export_as(const std::string& template_id, const std::string& format,
                                      const fs::path& path, bool granted = true, std::string_view markdown = kBody) {
        // Stands in for the answer of the save dialog. Passing false leaves the path without a
        // grant, to reach the refusal.
        if (granted) commands::path_grants().grant_save(path.string());
        return commands::call_command(
            table_, state_,
            commands::CommandRequest{"export_workbench_document",
                                     commands::CommandPayload::json(Json{{"markdown", std::string(markdown)},
                                                                         {"title", "代理词"},
                                                                         {"templateId", template_id},
                                                                         {"outputPath", path.string()},
                                                                         {"format", format}}),
                                     {}});
    }
    static std::string read(const fs::path& p) {
        // Opened as binary so that the bytes of a package or a PDF arrive unchanged on every
        // platform.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Success becomes a visible word, so a failed comparison prints the command's own error text
    // instead of a bare false.
    static std::string error_of(const commands::CommandAnswer& a) { return a.error() ? a.error()->text() : "<ok>"; }

    // Members are destroyed in reverse order, so the directory declared first goes last, after the
    // state and the database whose files lie in it.
    qm::testing::TempDir dir_;
    std::shared_ptr<db::V5Database> db_;
    std::string space_, id_;
    commands::CommandTable table_;
    commands::ManagedState state_;
};

TEST_F(LearnedExportFixture, WordTakesTheLearnedLook) {
    const fs::path out = dir_ / "代理词.docx";
    auto a = export_as(id_, "docx", out);
    ASSERT_EQ(error_of(a), "<ok>");
    // Looks into the file on disk, so the check covers the command's whole way and not just the
    // renderer.
    const std::string docx = read(out);
    EXPECT_TRUE(contains(heading_style(part(docx, "word/styles.xml"), 1), R"(w:eastAsia="黑体")"));
    EXPECT_TRUE(contains(part(docx, "word/footer1.xml"), "> 页 共 <"));
    EXPECT_TRUE(contains(part(docx, "word/document.xml"), "正文第一段。"));
}

// pdf is the plain PDF and html the reading page: the profile shapes only Word.
TEST_F(LearnedExportFixture, PdfAndHtmlAreThePlainOnes) {
    auto learned = export_as(id_, "html", dir_ / "学.html");
    ASSERT_EQ(error_of(learned), "<ok>");
    auto plain = export_as("", "html", dir_ / "平.html");
    ASSERT_EQ(error_of(plain), "<ok>");
    // The two pages must match byte for byte, so any trace of the profile in the HTML would show.
    EXPECT_EQ(read(dir_ / "学.html"), read(dir_ / "平.html"));
    EXPECT_TRUE(contains(read(dir_ / "学.html"), "max-width: 50rem"));
    auto pdf = export_as(id_, "pdf", dir_ / "学.pdf");
    ASSERT_EQ(error_of(pdf), "<ok>");
    // For the PDF only the file signature is checked, not its looks.
    EXPECT_TRUE(read(dir_ / "学.pdf").starts_with("%PDF-"));
}

// A document with a relation diagram, exported through a learned template:
// every format draws the diagram where the document view does, and a reader
// sees the drawing, not the map's source.
TEST_F(LearnedExportFixture, EveryFormatDrawsTheRelationDiagram) {
    // The layout name legal_relation is a word of the source and no label, so finding it in an
    // output means that the source was printed. The relation label 民间借贷 belongs inside the drawing
    // and must not be found as text either.
    const std::string map =
        "```quillmark-visual\n"
        "{\"layout\": \"legal_relation\", \"title\": \"借款担保关系\",\n"
        " \"nodes\": [{\"id\": \"lender\", \"label\": \"出借人张伟\"}, {\"id\": \"borrower\", \"label\": \"借款人李强\"}],\n"
        " \"relations\": [{\"from\": \"lender\", \"to\": \"borrower\", \"label\": \"民间借贷\"}]}\n"
        "```\n";
    // The sentences before and after the diagram bracket it: the picture has to come after 关系如下
    // and before 借款成立.
    const std::string markdown = "# 案件分析\n\n一、当事人之间的关系如下。\n\n" + map + "\n二、结论：借款成立。\n";
    // The learned look with its presentation layer, and one without.
    StoredStyleProfile plain = from_builtin("legal_filing");
    // Without the layer this template is written in the opinion layout, so the loop below covers
    // both layouts.
    plain.presentation.reset();
    auto opinion = save_export_template(*db_, space_, "意见书样式", std::nullopt, plain, std::nullopt);
    ASSERT_TRUE(opinion) << opinion.error();

    // A program that cannot be run gives the same empty output as one that prints nothing, which
    // the LibreOffice check below relies on.
    const auto run = [](const std::string& program, const std::vector<std::string>& args) {
        auto done = core::run_process(core::ProcessSpec{.program = program, .args = args});
        return done ? done->stdout_data : std::string();
    };
    std::vector<fs::path> words;
    for (const std::string& id : {id_, opinion->id}) {
        // Numbered by the files collected so far, which gives 分析0.docx and 分析1.docx and keeps the
        // second from overwriting the first.
        const fs::path out = dir_ / ("分析" + std::to_string(words.size()) + ".docx");
        ASSERT_EQ(error_of(export_as(id, "docx", out, true, markdown)), "<ok>") << id;
        const std::string docx = read(out);
        const std::string document = part(docx, "word/document.xml");
        EXPECT_TRUE(contains(document, "<pic:pic")) << id;
        EXPECT_FALSE(contains(document, "legal_relation")) << id;
        EXPECT_FALSE(contains(document, "民间借贷")) << id << ": the map's source stays out";
        const size_t picture = document.find("<pic:pic");
        // A picture that was not found has the largest possible position, so the second comparison
        // fails then instead of passing by accident.
        EXPECT_TRUE(document.find("关系如下") < picture && picture < document.find("借款成立")) << id;
        // The drawing refers to its image through a relationship; without this entry Word would
        // have a frame but no picture to put in it.
        EXPECT_TRUE(contains(part(docx, "word/_rels/document.xml.rels"), "media/figure1.png")) << id;
        words.push_back(out);
    }
    ASSERT_EQ(error_of(export_as(id_, "pdf", dir_ / "分析.pdf", true, markdown)), "<ok>");
    // The dash sends the extracted text to standard output, where the helper picks it up.
    const std::string typeset = run("pdftotext", {(dir_ / "分析.pdf").string(), "-"});
    EXPECT_TRUE(contains(typeset, "借款成立")) << typeset;
    EXPECT_FALSE(contains(typeset, "legal_relation")) << typeset;
    ASSERT_EQ(error_of(export_as(id_, "html", dir_ / "分析.html", true, markdown)), "<ok>");
    EXPECT_FALSE(contains(read(dir_ / "分析.html"), "legal_relation"));

    // As a reader opens the Word files: one picture, no line of the source.
    if (run("soffice", {"--version"}).empty()) GTEST_SKIP() << "LibreOffice is not installed";
    // A profile directory of its own keeps this run apart from a LibreOffice the user may have
    // open, which would otherwise take over the request.
    std::vector<std::string> args = {"-env:UserInstallation=file://" + (dir_ / "profile").string(), "--headless",
                                     "--convert-to", "pdf", "--outdir", (dir_ / "lo").string()};
    // Both documents go into one launch, since starting the program is the slow part.
    for (const fs::path& docx : words) args.push_back(docx.string());
    // The output is not looked at; a conversion that failed shows up below as a missing PDF.
    run("soffice", args);
    for (const fs::path& docx : words) {
        // The converter keeps the file's stem, so 分析0.docx becomes 分析0.pdf in the output
        // directory.
        const fs::path pdf = dir_ / "lo" / (docx.stem().string() + ".pdf");
        ASSERT_TRUE(fs::exists(pdf)) << pdf;
        std::istringstream listed(run("pdfimages", {"-list", pdf.string()}));
        std::string line;
        // The listing opens with a line of column names and a ruler, so counting starts at the
        // third line: three lines in all mean one image.
        size_t images = 0;
        for (int i = 0; std::getline(listed, line); ++i)
            if (i >= 2 && !line.empty()) ++images;
        EXPECT_EQ(images, 1u) << docx.filename();
        std::string text = run("pdftotext", {pdf.string(), "-"});
        // Text extraction may put blanks between Chinese characters, which would hide the phrases
        // searched for next.
        std::erase(text, ' ');
        EXPECT_TRUE(contains(text, "借款成立")) << text;
        EXPECT_FALSE(contains(text, "legal_relation")) << text;
        EXPECT_FALSE(contains(text, "民间借贷")) << text;
    }
}

TEST_F(LearnedExportFixture, RefusalsWriteNothing) {
    // A second space with a template of its own, so that a template can exist in the database and
    // yet not be found.
    const std::string other = core::new_uuid_v4();
    db::testing::exec_on(*db_, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + other +
                                   "', 'personal', '2026-01-01T00:00:00+00:00')");
    auto theirs = save_export_template(*db_, other, "别处样式", std::nullopt, learned_profile(), std::nullopt);
    ASSERT_TRUE(theirs) << theirs.error();
    // The templates go first, before the space that they refer to.
    db::testing::exec_on(*db_, "DELETE FROM export_style_templates WHERE data_space_id = '" + space_ +
                                   "'; DELETE FROM data_spaces WHERE id = '" + space_ + "'");
    // Now the other space is the host's one; the first template is gone with its space.
    const struct { std::string id, format, error; } cases[] = {
        {"custom:", "docx", "自定义导出模板标识无效"},
        {"custom:a:b", "docx", "自定义导出模板标识无效"},
        {id_, "docx", "自定义导出模板不存在"},
        {theirs->id, "PDF", "仅支持导出 docx、html 或 pdf"},
    };
    // The first two ids are malformed, with nothing after the prefix or with a second colon. The
    // third was valid until its row was deleted. The last is fine, but its format is in capitals,
    // which shows that formats are matched by case.
    for (const auto& c : cases) {
        const fs::path out = dir_ / "不写.docx";
        EXPECT_EQ(error_of(export_as(c.id, c.format, out)), c.error) << c.id;
        EXPECT_FALSE(fs::exists(out)) << c.id;
        // A grant can outlast a refused export, so it is taken back here before the next case
        // grants the same path again.
        commands::path_grants().consume_write(out.string());
    }
    // The one that is there exports; a place the dialog never answered is refused first.
    EXPECT_EQ(error_of(export_as(theirs->id, "docx", dir_ / "有.docx")), "<ok>");
    const fs::path ungranted = dir_ / "未选.docx";
    // The id is malformed too. Getting the text about the missing grant, and not the one about the
    // id, shows which of the two is checked first.
    EXPECT_EQ(error_of(export_as("custom:a:b", "docx", ungranted, false)),
              commands::save_not_granted_text(ungranted.string()));
    EXPECT_FALSE(fs::exists(ungranted));
}

// Without the store's source a learned export says the route is missing
// rather than writing a look it does not know.
TEST(LearnedExportWithoutStore, AnswersNotAvailable) {
    qm::testing::TempDir dir;
    commands::SyncCommandQueue queue("qm-test-ipc-2");
    commands::CommandTable table(&queue);
    // Registered without a template source, unlike in the fixture, which is the only thing this
    // test is about.
    exports::register_document_export_commands(table);
    commands::ManagedState state;
    const fs::path out = dir / "a.docx";
    // Granted so that the refusal cannot come from the path and has to come from the missing
    // route.
    commands::path_grants().grant_save(out.string());
    auto a = commands::call_command(
        table, state,
        commands::CommandRequest{"export_workbench_document",
                                 commands::CommandPayload::json(Json{{"markdown", "正文"},
                                                                     {"title", "题"},
                                                                     {"templateId", "custom:1"},
                                                                     {"outputPath", out.string()},
                                                                     {"format", "docx"}}),
                                 {}});
    ASSERT_TRUE(a.error());
    EXPECT_EQ(a.error()->text(), exports::kExportRouteNotReadyText);
    // The refusal must come before anything is written, so not even an empty file may be left
    // behind.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace qm::export_templates
