#include "casework/office_tools/word_template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "casework/contract_review/package.h"
#include "fs_test_support.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNs = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string document(std::string_view body) {
    return std::string("<?xml version=\"1.0\"?><w:document ") + kNs + "><w:body>" + std::string(body) +
           "</w:body></w:document>";
}

TEST(TemplatePackage, OldEncryptedAndBadPathsAreRefused) {
    qm::testing::TempDir dir;
    const fs::path ole = dir.path() / "locked.docx";
    std::ofstream(ole, std::ios::binary) << std::string("\xD0\xCF\x11\xE0", 4) << std::string(100, '\0');
    struct Case {
        std::string path, argument, text;
    };
    const std::vector<Case> cases = {
        {"/nowhere/old.DOC", "template", "这是旧版 .doc 格式，请先在 Word 里另存为 .docx 再用。"},
        // Without a working folder only an absolute path names a file.
        {"rel.docx", "template", "template 必须是绝对路径"},
        {"rel.docx", "path", "path 必须是绝对路径"},
        {(dir.path() / "missing.docx").string(), "template", "文件不存在或不可读"},
        {ole.string(), "template",
         "这份文件是加密的 Word（或旧版 .doc），无法读取；请在 Word 里取消密码保护，并另存为 .docx 后再用。"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_template_docx(c.path, c.argument, fs::path()).error(), c.text) << c.path;
    // With one, a relative path is read from it.
    EXPECT_EQ(open_template_docx("locked.docx", "template", dir.path()).error(),
              "这份文件是加密的 Word（或旧版 .doc），无法读取；请在 Word 里取消密码保护，并另存为 .docx 后再用。");
}

TEST(TemplateBody, BlocksAreCutByByteRange) {
    const std::string body = "<w:p/><w:tbl><w:tr><w:tc><w:p><w:r><w:t>甲</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
                             "<w:bookmarkStart w:id=\"1\"/><w:sdt><!-- kept --> <w:sdtContent/></w:sdt>"
                             "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>";
    const std::string doc = document(body);
    auto split = split_template_body(doc);
    ASSERT_TRUE(split) << split.error();
    ASSERT_EQ(split->blocks.size(), 3u);
    EXPECT_EQ(block_xml(doc, split->blocks[0]), "<w:p/>");
    EXPECT_EQ(split->blocks[1].kind, BlockKind::Table);
    EXPECT_TRUE(block_xml(doc, split->blocks[1]).starts_with("<w:tbl>"));
    EXPECT_TRUE(block_xml(doc, split->blocks[1]).ends_with("</w:tbl>"));
    EXPECT_EQ(split->blocks[2].name, "w:sdt");
    EXPECT_EQ(block_xml(doc, split->blocks[2]), "<w:sdt><!-- kept --> <w:sdtContent/></w:sdt>");
    ASSERT_EQ(split->section_properties.size(), 1u);
    EXPECT_EQ(doc.substr(split->body_inner_start, split->body_inner_end - split->body_inner_start), body);

    EXPECT_EQ(split_template_body(std::string("<w:document ") + kNs + "><w:body/></w:document>").error(),
              "模板正文结构无法识别（找不到 w:body）");
    EXPECT_EQ(split_template_body("<w:document><w:body><w:p></w:body></w:document>").error(),
              "模板里的 Word XML 无法解析，可能已损坏");
}

// A filled document is the template's own text around the new body. The
// check before writing parses that whole part; splitting it once more could
// refuse nothing the check lets through (it stops at the first end of the
// body, so it refuses less), and what the check lets through splits into
// the body that was put there.
TEST(TemplateBody, WhatASecondSplitOfTheFinishedPartWouldRefuseTheStructureCheckRefuses) {
    const std::string tmpl = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kNs +
                             "><w:body><w:p><w:r><w:t>原文</w:t></w:r></w:p><w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>"
                             "</w:body></w:document>";
    auto split = split_template_body(tmpl);
    ASSERT_TRUE(split) << split.error();
    const auto finished = [&](std::string_view out) {
        std::string doc = tmpl.substr(0, split->body_inner_start) + std::string(out);
        for (const auto& [start, end] : split->section_properties) doc += tmpl.substr(start, end - start);
        return doc + tmpl.substr(split->body_inner_end);
    };
    struct Case {
        std::string what, out;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"whole blocks", "<w:p><w:r><w:t>新文字 &amp; 符号</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>", false},
        {"no blocks at all", "", false},
        {"an element left open", "<w:p><w:r><w:t>半截</w:t></w:r>", true},
        {"a stray end tag", "<w:p/></w:p>", true},
        {"crossed tags", "<w:p><w:r></w:p></w:r>", true},
        {"the body ended early", "<w:p/></w:body>", true},
        {"a second body inside", "<w:body><w:p/>", true},
        {"a document type inside the body", "<!DOCTYPE w:p><w:p/>", true},
        {"an XML declaration inside the body", "<?xml version=\"1.0\"?><w:p/>", true},
        {"an undefined entity", "<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>", true},
        {"a repeated attribute", "<w:p w:rsidR=\"1\" w:rsidR=\"2\"/>", true},
        {"a control character", std::string("<w:p><w:r><w:t>a\x01b</w:t></w:r></w:p>"), true},
        {"a byte that is not UTF-8", std::string("<w:p><w:r><w:t>\xFF</w:t></w:r></w:p>"), true},
        {"a raw markup character in text", "<w:p><w:r><w:t>a < b</w:t></w:r></w:p>", true},
    };
    for (const auto& c : cases) {
        const std::string doc = finished(c.out);
        const auto checked = contract_review::check_part_structure("word/document.xml", doc);
        const auto again = split_template_body(doc);
        EXPECT_EQ(!checked, c.refused) << c.what;
        if (!again) EXPECT_FALSE(checked) << c.what << ": the second split refuses what the check let through";
        if (!checked) continue;
        ASSERT_TRUE(again) << c.what;
        EXPECT_EQ(doc.substr(again->body_inner_start, again->body_inner_end - again->body_inner_start),
                  c.out + "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>")
            << c.what;
    }
}

TEST(TemplateBody, TheOneParseGivesEachBlockTheFactsOfItsOwnParse) {
    // Blocks at nonzero offsets, so a position counted from the document
    // instead of from the block shows.
    const std::vector<std::string> blocks = {
        "<w:p/>",
        "<w:p w14:paraId=\"1A\"><w:pPr><w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"7\"/></w:numPr><w:rPr><w:i/>"
        "</w:rPr></w:pPr></w:p>",
        "<w:p><w:r><w:rPr><w:b w:val=\"off\"/><w:sz w:val=\"32\"/></w:rPr><w:t>甲&amp;乙</w:t><w:br/></w:r>"
        "<w:r><w:t>丙</w:t></w:r></w:p>",
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>格一</w:t></w:r></w:p><w:p><w:r><w:t>格二</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
        "<w:p><w:r><w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t>框内</w:t></w:r></w:p></w:txbxContent></wps:txbx>"
        "</w:drawing></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>框外</w:t></w:r></w:p>",
        "<w:p><w:pPr><w:jc w:val=\"right\"/><w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr></w:pPr><w:ins><w:r><w:t>改"
        "</w:t></w:r></w:ins></w:p>",
        "<w:sdt><w:sdtContent><w:p><w:r><w:t>控件</w:t></w:r></w:p></w:sdtContent></w:sdt>",
    };
    std::string body = "<w:bookmarkStart w:id=\"0\"/>";
    for (const auto& b : blocks) body += b;
    body += "<w:sectPr/>";
    const std::string doc = document(body);
    auto parsed = parse_template_body(doc);
    ASSERT_TRUE(parsed) << parsed.error();
    auto split = split_template_body(doc);
    ASSERT_TRUE(split);
    ASSERT_EQ(parsed->body.blocks.size(), blocks.size());
    ASSERT_EQ(parsed->block_nodes.size(), blocks.size());
    EXPECT_EQ(parsed->body.section_properties, split->section_properties);
    EXPECT_EQ(parsed->body.body_inner_start, split->body_inner_start);
    EXPECT_EQ(parsed->body.body_inner_end, split->body_inner_end);
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        SCOPED_TRACE(blocks[n]);
        const BodyBlock& block = parsed->body.blocks[n];
        EXPECT_EQ(block.start, split->blocks[n].start);
        EXPECT_EQ(block.end, split->blocks[n].end);
        EXPECT_EQ(block_xml(doc, block), blocks[n]);
        const std::size_t node = parsed->block_nodes[n];
        EXPECT_EQ(parsed->tree.outer(node), blocks[n]);
        EXPECT_EQ(parsed->tree.text(node), parse_xml_tree(blocks[n])->text(0));
        if (block.kind != BlockKind::Paragraph) continue;
        auto own = analyse_template_paragraph(blocks[n]);
        auto shared = analyse_template_paragraph(parsed->tree, node);
        ASSERT_TRUE(own && shared);
        EXPECT_EQ(shared->text, own->text);
        EXPECT_EQ(shared->paragraph_properties, own->paragraph_properties);
        EXPECT_EQ(shared->locked_labels, own->locked_labels);
        EXPECT_EQ(shared->alignment, own->alignment);
        EXPECT_EQ(shared->style, own->style);
        EXPECT_EQ(shared->text_run_properties, own->text_run_properties);
        EXPECT_EQ(shared->append_run_properties, own->append_run_properties);
        EXPECT_EQ(shared->first_run_size, own->first_run_size);
        EXPECT_EQ(shared->numbering, own->numbering);
        EXPECT_EQ(shared->has_section_break, own->has_section_break);
        EXPECT_EQ(shared->has_drawing, own->has_drawing);
        EXPECT_EQ(shared->first_run_bold, own->first_run_bold);
        EXPECT_EQ(shared->open_tag, own->open_tag);
        EXPECT_EQ(shared->inner_end, own->inner_end);
        EXPECT_EQ(shared->empty_element, own->empty_element);
        std::uint64_t marked = 0;
        EXPECT_EQ(*append_paragraph_text(blocks[n], *shared, "加【待核：x】", BoldChoice::Set, marked),
                  *append_paragraph_text(blocks[n], *own, "加【待核：x】", BoldChoice::Set, marked));
    }
    EXPECT_EQ(parse_template_body("<w:document><w:body><w:p></w:body></w:document>").error(),
              "模板里的 Word XML 无法解析，可能已损坏");
}

TEST(TemplateTree, AttributesTextAndOpeningTags) {
    const std::string xml = "<w:tc><w:p w:a=\" 12 \" w:b=\"+7\" w:c=\"-1\" w:d=\"4294967296\" w:e=\"1e3\" w:f=\"\">"
                            "<w:r><w:t>甲</w:t></w:r></w:p><w:p><w:r><w:t>乙&amp;&#x4E00;</w:t></w:r></w:p><w:p/></w:tc>";
    auto tree = parse_xml_tree(xml);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->attr_u32(1, "w:a"), 12u);
    EXPECT_EQ(tree->attr_u32(1, "w:b"), 7u);
    for (const char* name : {"w:c", "w:d", "w:e", "w:f"}) EXPECT_FALSE(tree->attr_u32(1, name)) << name;
    EXPECT_EQ(tree->text(0), "甲\n乙&一");
    EXPECT_EQ(tree->open_tag(tree->nodes.size() - 1), "<w:p>");
    EXPECT_EQ(tree->outer(tree->nodes.size() - 1), "<w:p/>");
    EXPECT_EQ(unescape_xml_text("&amp;lt; & x &#65;&bogus;"), "&lt; & x A&bogus;");
}

TEST(TemplateParagraph, FactsOfARealParagraph) {
    auto empty = analyse_template_paragraph("<w:p/>");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_FALSE(empty->text_run_properties);
    auto facts = analyse_template_paragraph(
        "<w:p><w:pPr><w:pStyle w:val=\"1\"/><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"3\"/></w:numPr><w:jc "
        "w:val=\"center\"/></w:pPr><w:r><w:rPr><w:i/></w:rPr><w:t> </w:t></w:r><w:r><w:rPr><w:b/><w:sz "
        "w:val=\"21\"/></w:rPr><w:t>第一条</w:t><w:tab/></w:r><w:del><w:r><w:delText>x</w:delText></w:r></w:del>"
        "<w:del><w:r><w:delText>y</w:delText></w:r></w:del><w:r><w:fldChar/></w:r></w:p>");
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->text, " 第一条\t");
    EXPECT_EQ(facts->numbering, (std::pair<std::uint32_t, std::uint32_t>{3, 1}));
    EXPECT_EQ(facts->style, "1");
    EXPECT_EQ(facts->alignment, "center");
    EXPECT_TRUE(facts->first_run_bold);
    EXPECT_EQ(facts->first_run_size, 21u);
    EXPECT_EQ(facts->text_run_properties, "<w:rPr><w:b/><w:sz w:val=\"21\"/></w:rPr>");
    EXPECT_EQ(facts->locked_labels, (std::vector<std::string>{"修订", "域"}));
    auto bad = analyse_template_paragraph("<w:p><w:pPr><w:numPr><w:numId w:val=\"abc\"/></w:numPr></w:pPr></w:p>");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->numbering);
}

TEST(TemplateRuns, TextBecomesRunsWithMarkedSpans) {
    std::uint64_t marked = 0;
    EXPECT_EQ(*write_text_runs(std::nullopt, "a\tb\nc", BoldChoice::Leave, marked),
              "<w:r><w:t xml:space=\"preserve\">a</w:t><w:tab/><w:t xml:space=\"preserve\">b</w:t><w:br/>"
              "<w:t xml:space=\"preserve\">c</w:t></w:r>");
    const std::string base = "<w:rPr><w:rFonts w:ascii=\"SimSun\"/><w:b/><w:sz w:val=\"24\"/></w:rPr>";
    auto two = write_text_runs(base, "原告【待核：姓名】住【待核：地址】。", BoldChoice::Clear, marked);
    ASSERT_TRUE(two);
    EXPECT_EQ(marked, 2u);
    EXPECT_NE(two->find("<w:rPr><w:rFonts w:ascii=\"SimSun\"/><w:b w:val=\"0\"/><w:sz w:val=\"24\"/><w:highlight "
                        "w:val=\"yellow\"/></w:rPr><w:t xml:space=\"preserve\">【待核：姓名】"),
              std::string::npos)
        << *two;
    EXPECT_EQ(*write_text_runs(std::nullopt, "【待核：没有收尾", BoldChoice::Leave, marked),
              "<w:r><w:t xml:space=\"preserve\">【待核：没有收尾</w:t></w:r>");
    EXPECT_EQ(marked, 2u);
    EXPECT_EQ(*write_text_runs(std::nullopt, std::string("x\x01&<", 4), BoldChoice::Leave, marked),
              "<w:r><w:t xml:space=\"preserve\">x&amp;&lt;</w:t></w:r>");
    EXPECT_EQ(*write_text_runs(std::nullopt, "", BoldChoice::Set, marked), "");
    // Properties read for one run never leak into the next run's.
    const struct {
        std::optional<std::string> base;
        const char* runs;
    } in_turn[] = {
        {"<w:rPr><w:i/></w:rPr>", "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>"},
        {"<w:rPr><w:sz w:val=\"30\"/></w:rPr>", "<w:r><w:rPr><w:sz w:val=\"30\"/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>"},
        {std::nullopt, "<w:r><w:t xml:space=\"preserve\">x</w:t></w:r>"},
        {"<w:rPr><w:i/></w:rPr>", "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>"},
        {"<w:rPr></w:rPr>", "<w:r><w:t xml:space=\"preserve\">x</w:t></w:r>"},
    };
    for (const auto& c : in_turn) EXPECT_EQ(*write_text_runs(c.base, "x", BoldChoice::Leave, marked), c.runs) << c.runs;
    EXPECT_FALSE(write_text_runs("<w:rPr><w:i></w:rPr>", "x", BoldChoice::Leave, marked));
    ParagraphFacts none;
    EXPECT_EQ(*append_paragraph_text("<w:p/>", none, "x", BoldChoice::Leave, marked),
              "<w:p><w:r><w:t xml:space=\"preserve\">x</w:t></w:r></w:p>");
}

TEST(TemplateRuns, TextBytesAreEscapedOrLeftOutAndBreaksSplitTheText) {
    const auto t = [](const std::string& text) { return "<w:t xml:space=\"preserve\">" + text + "</w:t>"; };
    const struct {
        std::string text, runs;
    } cases[] = {
        {"甲&乙<丙>丁", "<w:r>" + t("甲&amp;乙&lt;丙&gt;丁") + "</w:r>"},
        {std::string("a\x01\x1F" "b", 4), "<w:r>" + t("ab") + "</w:r>"},
        {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c", "<w:r>" + t("abc") + "</w:r>"},
        {"中\xE4\xB8", "<w:r>" + t("中\xE4\xB8") + "</w:r>"},
        {"\xFF" "x\xED\x9F\xBF", "<w:r>" + t("\xFF" "x\xED\x9F\xBF") + "</w:r>"},
        {"a\tb\r\nc\rd\ne\t", "<w:r>" + t("a") + "<w:tab/>" + t("b") + "<w:br/>" + t("c") + "<w:br/>" + t("d") + "<w:br/>" +
                                   t("e") + "<w:tab/></w:r>"},
        {"\n\n", "<w:r><w:br/><w:br/></w:r>"},
    };
    std::uint64_t marked = 0;
    for (const auto& c : cases) EXPECT_EQ(*write_text_runs(std::nullopt, c.text, BoldChoice::Leave, marked), c.runs) << c.text;
    // One base asked for with each boldness, marked and not, in turn.
    const std::string base = "<w:rPr><w:sz w:val=\"20\"/></w:rPr>";
    const struct {
        BoldChoice bold;
        const char* properties;
    } bolds[] = {
        {BoldChoice::Leave, "<w:rPr><w:sz w:val=\"20\"/></w:rPr>"},
        {BoldChoice::Set, "<w:rPr><w:b/><w:sz w:val=\"20\"/></w:rPr>"},
        {BoldChoice::Clear, "<w:rPr><w:b w:val=\"0\"/><w:sz w:val=\"20\"/></w:rPr>"},
        {BoldChoice::Leave, "<w:rPr><w:sz w:val=\"20\"/></w:rPr>"},
    };
    for (const auto& b : bolds) {
        const std::string marked_properties =
            std::string(b.properties).insert(std::string(b.properties).size() - 8, "<w:highlight w:val=\"yellow\"/>");
        EXPECT_EQ(*write_text_runs(base, "甲【待核：乙】", b.bold, marked),
                  std::string("<w:r>") + b.properties + t("甲") + "</w:r><w:r>" + marked_properties + t("【待核：乙】") + "</w:r>");
    }
    EXPECT_EQ(unescape_xml_text("a&amp;b&lt;&gt;&quot;&apos;&#x4E2D;&#25991;&bogus;&#xD800;&"), "a&b<>\"'中文&bogus;&#xD800;&");
}

TEST(TemplateRuns, TheTextLimitCountsCharactersNotBytes) {
    const auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const struct {
        std::string text;
        bool over;
    } cases[] = {
        {repeat("a", kMaxFillTextChars), false},
        {repeat("a", kMaxFillTextChars + 1), true},
        {repeat("字", kMaxFillTextChars), false},
        {repeat("字", kMaxFillTextChars + 1), true},
        {repeat("字", kMaxFillTextChars / 3) + "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(exceeds_fill_text_limit(c.text), c.over) << c.text.size();
}

// Only bookmark tags, Word 2010 ids and, with lists restarted, list
// numbers change; the same words in text, values or comments stay.
TEST(TemplateCopy, OnlyTheTagsThatChangeAreRewritten) {
    struct Case {
        std::string block;
        std::map<std::uint32_t, std::uint32_t> remap;
        std::string copied;
    };
    const std::vector<Case> cases = {
        {"<w:p><w:r><w:t xml:space=\"preserve\">甲 &amp; 乙</w:t></w:r></w:p>", {}, ""},
        {"<w:p w14:paraId=\"1\"><w:r><w:t>w14:paraId=\"2\" w:bookmarkStart</w:t></w:r></w:p>", {},
         "<w:p><w:r><w:t>w14:paraId=\"2\" w:bookmarkStart</w:t></w:r></w:p>"},
        {"<w:p w:a=\"x>y\" w14:textId=\"3\"/>", {}, "<w:p w:a=\"x>y\"/>"},
        {"<w:p><w:bookmarkStart w:id=\"1\"></w:bookmarkStart><w:r/><w:bookmarkEnd w:id=\"1\"/></w:p>", {}, "<w:p><w:r/></w:p>"},
        {"<w:p><!-- <w:bookmarkStart w:id=\"1\"/> --><w:bookmarkEnd w:id=\"1\"/></w:p>", {},
         "<w:p><!-- <w:bookmarkStart w:id=\"1\"/> --></w:p>"},
        {"<w:numPr><w:numId w:val=\"1\"/></w:numPr>", {}, ""},
        {"<w:numPr><w:numId w:val=\"1\"/><w:numIdX w:val=\"1\"/></w:numPr>", {{1, 7}},
         "<w:numPr><w:numId w:val=\"7\"/><w:numIdX w:val=\"1\"/></w:numPr>"},
    };
    for (const auto& c : cases) {
        std::string out = "前";
        copy_block_sanitised(c.block, out, c.remap);
        EXPECT_EQ(out, "前" + (c.copied.empty() ? c.block : c.copied)) << c.block;
    }
}

TEST(TemplateCopy, BookmarksAndWordIdsAreLeftOut) {
    std::string out;
    copy_block_sanitised("<w:p w14:paraId=\"1A\" w:rsidR=\"00\" w14:textId='2B'><w:bookmarkStart w:id=\"0\" "
                         "w:name=\"a\"/><w:r><w:t a=\"x>y\">t</w:t></w:r><!-- w14:paraId=\"9\" --><w:bookmarkEnd "
                         "w:id=\"0\"/></w:p>",
                         out);
    EXPECT_EQ(out, "<w:p w:rsidR=\"00\"><w:r><w:t a=\"x>y\">t</w:t></w:r><!-- w14:paraId=\"9\" --></w:p>");
    EXPECT_EQ(text_preview(" 第一条 原告张三的住所地 "), "「第一条原告张三的住所地」");
    EXPECT_EQ(text_preview("一二三四五六七八九十一二三"), "「一二三四五六七八九十一二…」");
    EXPECT_EQ(text_preview("   "), "（空段，没有文字）");
    EXPECT_TRUE(starts_with_ignoring_whitespace("第一条　原告", "第 一 条"));
    EXPECT_FALSE(starts_with_ignoring_whitespace("第二条", "第一条"));
    EXPECT_TRUE(is_template_macro_part("word/VBAProject.bin"));
}

}  // namespace
}  // namespace qm::office_tools
