#include "documents/export/word_docx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/process.h"
#include "foundation/core/zip_writer.h"
#include "foundation/core/utf8.h"
#include "documents/docx_package/docx_package.h"
#include "documents/export/word_copy.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"

namespace qm::exports {
namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string docx_with(std::string_view id, std::string_view title, std::string_view body,
                      const RunningHeaderSource* header = nullptr) {
    auto bytes = render_docx_with_style(title, body, id, header);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
    return bytes ? *bytes : std::string();
}

std::string part(const std::string& docx, std::string_view name) {
    auto text = read_docx_part(docx, name);
    return text ? *text : std::string();
}

std::string read_back(const std::string& docx) {
    auto read = extraction::extract_docx_package_bytes(docx);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? read->body_text : std::string();
}

TEST(WordDocx, EveryBuiltInTemplateWritesACheckedPackage) {
    const std::string body = "# 一、事实\n\n原告**张三**。\n\n| 项 | 值 |\n|---|---|\n| 甲 | 1 |\n\n此致\n\n某法院\n";
    for (const WordTemplate& t : word_templates()) {
        const std::string docx = docx_with(t.id, "意见", body);
        ASSERT_FALSE(docx.empty()) << t.id;
        EXPECT_EQ(docx, docx_with(t.id, "意见", body)) << "the same input gives the same bytes: " << t.id;
        EXPECT_TRUE(verify_docx_package(docx, t.id, read_docx_part(docx, "word/header1.xml").has_value(),
                                        t.page_number.has_value(), t.page_number))
            << t.id;
        const std::string text = read_back(docx);
        EXPECT_NE(text.find("原告张三。"), std::string::npos) << t.id << ": " << text;
        EXPECT_NE(text.find("某法院"), std::string::npos) << t.id;
    }
}

TEST(WordDocx, FilingFooterAndFieldUpdate) {
    const std::string docx = docx_with("legal_filing", "起诉状", "正文");
    const std::string footer = part(docx, "word/footer1.xml");
    const auto at = [&](std::string_view what) { return footer.find(what); };
    EXPECT_LT(at("<w:t>第 </w:t>"), at(" PAGE "));
    EXPECT_LT(at(" PAGE "), at("<w:t> 页 / 共 </w:t>"));
    EXPECT_LT(at("<w:t> 页 / 共 </w:t>"), at(" NUMPAGES "));
    EXPECT_LT(at(" NUMPAGES "), at("<w:t> 页</w:t>"));
    EXPECT_NE(part(docx, "word/settings.xml").find(R"(<w:updateFields w:val="true"/><w:compat>)"), std::string::npos);
    EXPECT_NE(part(docx, "word/document.xml").find(R"(<w:footerReference w:type="default" r:id="rId5"/>)"), std::string::npos);
    EXPECT_FALSE(read_docx_part(docx, "word/header1.xml").has_value()) << "no header without a source";

    RunningHeaderSource letterhead{.title_line = " 某某律师事务所 ", .left_part = "地址 & 电话", .right_part = "  "};
    const std::string headed = docx_with("legal_filing", "起诉状", "正文", &letterhead);
    const std::string header = part(headed, "word/header1.xml");
    EXPECT_NE(header.find(">某某律师事务所<"), std::string::npos);
    EXPECT_NE(header.find(">地址 &amp; 电话<"), std::string::npos);
    EXPECT_EQ(count_of(header, "<w:pBdr>"), 1u);
    // A template that does not trust a caller's header ignores the source.
    EXPECT_FALSE(read_docx_part(docx_with("opinion_letter", "t", "x", &letterhead), "word/header1.xml").has_value());
}

TEST(WordDocx, OfficialLinesAreExactAndBaseIsPlain) {
    const std::string official = part(docx_with("official", "通知", "# 一\n\n## 二\n\n### 三\n\n正文"), "word/document.xml");
    EXPECT_EQ(count_of(official, "<w:spacing "), count_of(official, R"(w:line="560" w:lineRule="exact")"));
    EXPECT_EQ(count_of(official, "<w:spacing "), 5u);

    auto base = write_markdown_docx("", "", WordLayout::Base, base_word_template());
    ASSERT_TRUE(base);
    for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/styles.xml",
                             "word/settings.xml", "word/fontTable.xml", "word/document.xml"})
        EXPECT_TRUE(read_docx_part(*base, name).has_value()) << name;
    for (const char* name : {"word/footer1.xml", "word/header1.xml", "word/footnotes.xml"})
        EXPECT_FALSE(read_docx_part(*base, name).has_value()) << name;
    EXPECT_EQ(part(*base, "word/settings.xml").find("updateFields"), std::string::npos);
}

TEST(WordDocx, PresentationCoverContentsAndHeader) {
    const std::string docx = docx_with("legal_presentation", "尽调报告", "# 一\n\n甲\n\n# 二\n\n乙\n\n# 三\n\n丙\n");
    const std::string xml = part(docx, "word/document.xml");
    EXPECT_LT(xml.find(">尽调报告<"), xml.find(R"(<w:br w:type="page"/>)"));
    EXPECT_LT(xml.find(R"(<w:br w:type="page"/>)"), xml.find(R"(w:dirty="true")"));
    EXPECT_LT(xml.find(R"(w:dirty="true")"), xml.find(R"(<w:type w:val="nextPage"/>)"));
    EXPECT_LT(xml.find(R"(<w:type w:val="nextPage"/>)"), xml.find(">一<"));
    EXPECT_NE(part(docx, "word/header1.xml").find(">尽调报告<"), std::string::npos);
    EXPECT_NE(part(docx, "word/settings.xml").find("updateFields"), std::string::npos);
    EXPECT_NE(part(docx, "word/footer1.xml").find(" 页，共 "), std::string::npos);
    EXPECT_NE(part(docx, "word/styles.xml").find(R"(w:styleId="TOC2")"), std::string::npos);

    // No short title and an empty title: no header at all.
    const std::string bare = docx_with("legal_presentation", "  ", "| 文档信息 | 内容 |\n|---|---|\n| 委托人 | 甲 |\n\n正文");
    EXPECT_FALSE(read_docx_part(bare, "word/header1.xml").has_value());
    EXPECT_EQ(part(bare, "word/_rels/document.xml.rels").find("rId4"), std::string::npos);
    const std::string short_title = docx_with("legal_presentation", "长标题", "| 文档信息 | 内容 |\n|---|---|\n| 页眉短题 | 甲项目 |\n\n正文");
    EXPECT_NE(part(short_title, "word/header1.xml").find(">甲项目<"), std::string::npos);
}

TEST(WordDocx, FootnotesOnlyWhenTheBodyHasThem) {
    const std::string with = docx_with("opinion_letter", "意见", "见合同[^1]。\n\n[^1]: 《合同》第 3 条\n");
    EXPECT_NE(part(with, "word/footnotes.xml").find("《合同》第 3 条"), std::string::npos);
    EXPECT_NE(part(with, "word/_rels/document.xml.rels").find(R"(Id="rId7")"), std::string::npos);
    EXPECT_NE(part(with, "word/settings.xml").find(R"(</w:footnotePr><w:compat>)"), std::string::npos);
    EXPECT_NE(part(with, "word/document.xml").find(R"(<w:footnoteReference w:id="1"/>)"), std::string::npos);
    const std::string without = docx_with("opinion_letter", "意见", "见合同。");
    EXPECT_FALSE(read_docx_part(without, "word/footnotes.xml").has_value());
    EXPECT_EQ(part(without, "word/settings.xml").find("footnotePr"), std::string::npos);
}

TEST(WordDocx, RefusalsAndPlainTextThatLooksLikeMarkup) {
    for (const char* id : {"foo", ""}) {
        auto refused = render_docx_with_style("t", "x", id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "Word 模板不存在: " + std::string(id) +
                                              "（支持 legal_filing、legal_presentation、opinion_letter、editor、official）");
    }
    auto body = render_docx_with_style("t", "甲\v乙", "legal_filing");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), "OOXML 正文包含 XML 1.0 非法字符 U+000B");
    RunningHeaderSource bad{.title_line = "事务所\x1f"};
    auto header = render_docx_with_style("t", "x", "legal_filing", &bad);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().text(), "OOXML 页眉包含 XML 1.0 非法字符 U+001F");

    // The words of a footer reference in the body trip the package check.
    auto tripped = write_markdown_docx("t", "w:footerReference", WordLayout::Base, base_word_template());
    ASSERT_FALSE(tripped);
    EXPECT_EQ(tripped.error().text(), "模板 base 页脚关系与样式档案不一致");
    // A body quoting a contents instruction counts as holding one: the
    // writer switches field updates on and the check agrees.
    auto toc = write_markdown_docx("t", R"(例如 TOC \o "1-2")", WordLayout::Base, base_word_template());
    ASSERT_TRUE(toc) << toc.error().text();
    EXPECT_NE(part(*toc, "word/settings.xml").find("updateFields"), std::string::npos);
}

TEST(WordDocxChecks, AWrittenDocumentPartPassesAndACutOneDoesNot) {
    auto docx = render_docx_with_style("起诉状", "## 一\n\n正文 *强调* 与 <u>下划线</u>。\n\n| 甲 | 乙 |\n|---|---|\n| 1 | 2 |\n",
                                       "legal_filing");
    ASSERT_TRUE(docx) << docx.error().text();
    auto document = read_docx_part(*docx, "word/document.xml");
    ASSERT_TRUE(document) << document.error();
    EXPECT_TRUE(check_xml_root("word/document.xml", *document, "document"));
    const std::string& d = *document;
    const std::size_t body_end = d.rfind("</w:body>");
    ASSERT_NE(body_end, std::string::npos);
    const struct {
        std::string text;
        const char* error;
    } cut[] = {
        {d.substr(0, d.size() - std::string_view("</w:document>").size()), "OOXML word/document.xml XML 结构不完整"},
        {d.substr(0, body_end) + d.substr(body_end + 9), "OOXML word/document.xml XML 解析失败:"},
        {d + "</w:document>", "OOXML word/document.xml 包含多余结束标签"},
        {d + "<w:document/>", "OOXML word/document.xml 包含多个根元素"},
    };
    for (const auto& c : cut) {
        auto checked = check_xml_root("word/document.xml", c.text, "document");
        ASSERT_FALSE(checked) << c.error;
        EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
}

// A written package with one part edited: the check refuses a package
// relationship, footer, field-update switch, header or footnotes that no
// longer match what the template asked for, each with its own reason.
TEST(WordDocxChecks, AnEditedPackageIsRefusedWithItsReason) {
    const RunningHeaderSource letterhead{.title_line = "某某律师事务所", .left_part = "地址", .right_part = "电话"};
    const std::string written = docx_with("legal_filing", "起诉状", "正文", &letterhead);
    const auto filing = find_word_template("legal_filing");
    ASSERT_TRUE(filing) << filing.error().text();
    ASSERT_TRUE(filing->page_number && filing->page_number->include_total);
    const auto check = [&](const std::string& docx) {
        return verify_docx_package(docx, "legal_filing", true, true, filing->page_number);
    };
    ASSERT_TRUE(check(written)) << check(written).error();

    // The package again with the first `from` in one part replaced by `to`, or
    // with that part left out.
    const auto edited_from = [](const std::string& source, std::string_view part_name, std::string_view from,
                                std::string_view to, bool drop = false) {
        auto package = docx_package::open_docx_package(source);
        EXPECT_TRUE(package) << package.error();
        core::MemoryZipWriter zip;
        EXPECT_TRUE(zip.open());
        for (docx_package::DocxPart& p : package->parts) {
            if (p.name == part_name) {
                if (drop) continue;
                const std::size_t at = p.bytes.find(from);
                EXPECT_NE(at, std::string::npos) << part_name << ": " << from;
                if (at != std::string::npos) p.bytes.replace(at, from.size(), to);
            }
            EXPECT_TRUE(zip.add(p.name, std::move(p.bytes)));
        }
        auto bytes = zip.finish();
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : std::string();
    };
    const auto edited = [&](std::string_view part_name, std::string_view from, std::string_view to, bool drop) {
        return edited_from(written, part_name, from, to, drop);
    };
    const std::string page = R"(<w:instrText xml:space="preserve"> PAGE </w:instrText>)";
    const std::string total = R"(<w:instrText xml:space="preserve"> NUMPAGES </w:instrText>)";
    struct Case {
        const char* what;
        std::string part, from, to;
        bool drop;
        std::string error;
    };
    const std::vector<Case> cases{
        {"package relationship to another part", "_rels/.rels", R"(Target="word/document.xml")",
         R"(Target="word/main.xml")", false, "docx 根关系缺少 officeDocument → word/document.xml"},
        {"PAGE field gone", "word/footer1.xml", page, "", false, "模板 legal_filing 页脚 PAGE 字段无效"},
        {"PAGE field twice", "word/footer1.xml", page, page + page, false, "模板 legal_filing 页脚 PAGE 字段无效"},
        {"NUMPAGES gone", "word/footer1.xml", total, "", false, "模板 legal_filing 页脚 NUMPAGES 字段无效"},
        {"a field without its separator", "word/footer1.xml", R"(<w:fldChar w:fldCharType="separate"/>)", "", false,
         "模板 legal_filing 页脚字段节点 separate 无效"},
        {"footer relationship elsewhere", "word/_rels/document.xml.rels", R"(Target="footer1.xml")",
         R"(Target="footer9.xml")", false, "模板 legal_filing 页脚关系无效"},
        {"fields without the update switch", "word/settings.xml", R"(<w:updateFields w:val="true"/>)", "", false,
         "模板 legal_filing 字段更新设置与已输出的页码/目录字段不一致"},
        {"header part gone", "word/header1.xml", "", "", true, "模板 legal_filing 页眉部件与样式档案状态不一致"},
        {"section refers to another header", "word/document.xml", R"(<w:headerReference w:type="default" r:id="rId4"/>)",
         R"(<w:headerReference w:type="default" r:id="rId9"/>)", false,
         "模板 legal_filing 页眉关系与 section 引用不一致"},
    };
    for (const Case& c : cases) {
        const auto checked = check(edited(c.part, c.from, c.to, c.drop));
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.error) << c.what;
    }
    // A header the template did not ask for is refused as well.
    EXPECT_EQ(verify_docx_package(written, "legal_filing", false, true, filing->page_number).error(),
              "模板 legal_filing 页眉部件与样式档案状态不一致");

    // Footnotes: the part, its declarations and the references agree, or
    // the check says so.
    const std::string noted = docx_with("opinion_letter", "意见", "见合同[^1]。\n\n[^1]: 《合同》第 3 条\n");
    EXPECT_TRUE(verify_footnotes_part(noted, true));
    EXPECT_TRUE(verify_footnotes_part(written, false));
    const std::string footnotes_error = "docx 脚注部件、关系与正文引用不一致";
    EXPECT_EQ(verify_footnotes_part(written, true).error(), footnotes_error);
    EXPECT_EQ(verify_footnotes_part(noted, false).error(), footnotes_error);
    EXPECT_EQ(verify_footnotes_part(edited_from(noted, "word/settings.xml",
                                                R"(<w:footnotePr><w:footnote w:id="-1"/><w:footnote w:id="0"/></w:footnotePr>)",
                                                "", false),
                                    true)
                  .error(),
              footnotes_error);
}

TEST(WordDocxChecks, RootsAndComments) {
    struct Root {
        const char* text;
        const char* error;  // empty: passes
    };
    const Root roots[] = {
        {R"(<?xml version="1.0"?><w:ftr xmlns:w="x"/>)", ""},
        {"<hdr/>", "OOXML p 根元素无效"},
        {"<ftr/><ftr/>", "OOXML p 包含多个根元素"},
        {"<ftr/>text", "OOXML p 根元素外包含文本"},
        {"<!-- only a comment -->", "OOXML p XML 结构不完整"},
        {"\n<!-- c --><?pi x?>\t<ftr a=\"1\" b='<2'>x</ftr>", "OOXML p XML 解析失败:"},
        {"\r\n<!-- c --><?pi x?>\t<ftr a=\"1\" b='&gt;'><x:p/>text<![CDATA[<ftr>]]></ftr>\n", ""},
        {"<ftr/></ftr>", "OOXML p 包含多余结束标签"},
        {"</ftr>", "OOXML p 包含多余结束标签"},
        {"<ftr><p>", "OOXML p XML 结构不完整"},
        {"<ftr><p></ftr>", "OOXML p XML 解析失败:"},
        {"<ftr></ftr><![CDATA[x]]>", "OOXML p 根元素外包含 CDATA"},
        {"<ftr></ftr><![CDATA[]]>", ""},
        {"<ftr a=1/>", "OOXML p XML 解析失败:"},
        {"<ftr a=\"1\"b=\"2\"/>", "OOXML p XML 解析失败:"},
        {"<ftr", "OOXML p XML 解析失败:"},
        {"<ftr><!-- open", "OOXML p XML 解析失败:"},
        {"< ftr/>", "OOXML p XML 解析失败:"},
        {"", "OOXML p XML 结构不完整"},
        {"\xEF\xBB\xBF<ftr/>", ""},
        {"<ftr/>\xEF\xBB\xBF", "OOXML p 根元素外包含文本"},
    };
    for (const Root& r : roots) {
        auto checked = check_xml_root("p", r.text, "ftr");
        if (!*r.error) {
            EXPECT_TRUE(checked) << r.text;
        } else {
            ASSERT_FALSE(checked) << r.text;
            // Reader errors carry the reader's own reason after the colon.
            if (std::string_view(r.error).ends_with(':')) EXPECT_TRUE(checked.error().starts_with(r.error)) << checked.error();
            else EXPECT_EQ(checked.error(), r.error) << r.text;
        }
    }
    EXPECT_TRUE(check_xml_root("p", "<Types></Types>\n", "Types"));
    EXPECT_TRUE(check_xml_root("p", "<ftr><p>", "ftr").error().starts_with("OOXML p "));

    const std::string types = R"(<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/>)";
    const std::string rels = R"(<Relationship Id="rIdComments" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/>)";
    auto doc = [](std::initializer_list<const char*> ids) {
        std::string out;
        for (const char* id : ids)
            out += fmt::format(R"(<w:commentRangeStart w:id="{0}"/><w:commentRangeEnd w:id="{0}"/><w:r><w:commentReference w:id="{0}"/></w:r>)", id);
        return out;
    };
    auto defs = [](std::initializer_list<const char*> ids) {
        std::string out;
        for (const char* id : ids) out += fmt::format(R"(<w:comment w:id="{}">)", id);
        return out;
    };
    EXPECT_TRUE(check_comments_consistency(doc({"0", "1"}), defs({"1", "0"}), types, rels, true));
    EXPECT_EQ(check_comments_consistency(doc({"0"}), defs({"0", "1"}), types, rels, true).error(),
              "docx 批注 id 在范围起止、引用与定义之间对不上");
    EXPECT_EQ(check_comments_consistency(doc({"1"}), defs({"01"}), types, rels, true).error(),
              "docx 批注 id 在范围起止、引用与定义之间对不上");
    EXPECT_EQ(check_comments_consistency(doc({"0", "0"}), defs({"0", "0"}), types, rels, true).error(),
              "docx 批注范围起点重复");
    EXPECT_EQ(check_comments_consistency("", defs({"0"}), types, rels, true).error(), "docx 批注部件、关系与正文引用不一致");
    EXPECT_TRUE(check_comments_consistency("", std::nullopt, "", "", false));
    EXPECT_EQ(collect_attribute_ids(R"(a id="1" id="2)", R"(id=")"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qm::exports

namespace qm::exports {
namespace {

// The lines of a text with blank lines, carriage returns and a leading
// byte-order mark left out.
std::vector<std::string> lines_of(std::string text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// LibreOffice, an independent reader, opens every look and finds the text
// our own reader finds.
TEST(WordDocxLibreOffice, EachLookOpensWithTheSameText) {
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const std::string body =
        "# 一、事实\n\n原告**张三**与被告签订合同[^1]。\n\n## 证据\n\n| 证据 | 证明 |\n|---|---|\n| 合同 | 借款 |\n\n"
        "> 引用\n\n- 甲\n- 乙\n\n```\ncode\n```\n\n此致\n\n某某人民法院\n\n具状人：张三\n\n2024年1月5日\n\n[^1]: 合同第 3 条\n";
    std::vector<std::pair<std::string, std::string>> packages;
    packages.emplace_back("base", *write_markdown_docx("报告", body, WordLayout::Base, base_word_template()));
    for (const WordTemplate& t : word_templates()) packages.emplace_back(t.id, docx_with(t.id, "报告", body));
    for (const auto& [id, bytes] : packages) {
        const auto file = dir / (id + ".docx");
        ASSERT_TRUE(write_file_atomically(file, bytes, "docx"));
        auto converted = core::run_process(core::ProcessSpec{
            .program = "soffice",
            .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                     "txt:Text (encoded):UTF8", "--outdir", dir.path().string(), file.string()}});
        ASSERT_TRUE(converted && converted->success()) << id << (converted ? converted->stderr_data : converted.error().text());
        std::ifstream in(dir / (id + ".txt"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> ours = lines_of(read_back(bytes));
        std::vector<std::string> theirs = lines_of(text);
        // LibreOffice writes the footnote's number where it stands and the
        // footnote text after the body.
        EXPECT_NE(std::find(theirs.begin(), theirs.end(), "某某人民法院"), theirs.end()) << id;
        std::erase_if(theirs, [](const std::string& l) { return l.find("合同第 3 条") != std::string::npos; });
        for (std::string& l : theirs) l = core::replace_every(l, "签订合同1。", "签订合同。");
        EXPECT_EQ(theirs, ours) << id << "\n" << text;
    }
}

}  // namespace
}  // namespace qm::exports
