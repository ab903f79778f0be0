/*
 * Exercises the package layer from the size check on opening a .docx, through XML edits, id scans
 * and the comments part, to the comparison of a revised package with its source and the ZIP
 * writer. The inputs are small strings and part lists held in memory, except in the reader test,
 * which needs real files in a temporary directory. Many failure cases compare the whole Chinese
 * sentence, so rewording an error in the package code breaks them. The writer is checked by
 * feeding its bytes back to the reader.
 */
#include "casework/contract_review/package.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace qm::contract_review {
namespace {

// The order of the checks shows in which error comes back: the same invalid file first fails on
// size and, once it is one byte shorter, on being no ZIP.
TEST(PackageLayer, ReaderSizeLimitComesFirst) {
    qm::testing::TempDir dir;
    const auto path = dir / "big.docx";
    {
        // Seeking to the limit and writing one byte gives a file of limit + 1 bytes without
        // producing the content in between; the inner scope closes the stream before the file is
        // read.
        std::ofstream out(path, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(docx_package::kMaxDocxPackageBytes));
        out.put('x');
    }
    EXPECT_EQ(read_docx_package(path).error(), "Word 文件超过 20 MB，请拆分后再试");
    std::filesystem::resize_file(path, docx_package::kMaxDocxPackageBytes);
    EXPECT_TRUE(read_docx_package(path).error().starts_with("读 .docx zip 失败: ")) << "exactly 20 MiB is opened";
    EXPECT_TRUE(read_docx_package(dir / "none.docx").error().starts_with("打开 .docx 失败: "));
}

TEST(PackageLayer, EditsApplyFromTheEndAndRefuseOverlaps) {
    // X replaces byte 4, the "e". Both insertions aim at offset 2, and the later one in the list
    // ends up in front, hence "21" and not "12".
    auto out = apply_xml_edits("abcdef", {{"1", 2, 2}, {"2", 2, 2}, {"X", 4, 5}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ab21cdXf") << "two insertions at one offset end up in reverse production order";
    // The ranges [1,4) and [3,5) share byte 3, so neither edit is applied.
    EXPECT_EQ(apply_xml_edits("abcdef", {{"x", 1, 4}, {"y", 3, 5}}).error(),
              "修订定位冲突，已放弃生成修订批注版（原合同未改动）");
    EXPECT_FALSE(apply_xml_edits("abc", {{"x", 2, 9}}));
    // 甲 takes three bytes in UTF-8, so offset 1 falls inside it.
    EXPECT_FALSE(apply_xml_edits("甲乙", {{"x", 1, 1}})) << "not on a character boundary";
    // A start behind its end is refused too, and is not read as an insertion.
    EXPECT_FALSE(apply_xml_edits("abc", {{"x", 2, 1}}));
}

TEST(PackageLayer, IdsOfCommentsAndRelationships) {
    // The next id is the highest numeric one plus one, 7 + 1 = 8; rIdQm1 has no number straight
    // after "rId" and does not count.
    EXPECT_EQ(next_relationship_id(R"(<Relationship Id="rId1"/><Relationship Id="rId7"/><Relationship Id="rIdQm1"/>)"),
              "rId8");
    EXPECT_EQ(next_relationship_id(R"(<Relationship Id="rIdQm1"/>)"), "rId1");
    EXPECT_EQ(next_relationship_id(R"(<Relationship Id='rId9'/>)"), "rId1") << "single quotes are not seen";
    // Surrounding blanks and a plus sign are tolerated, while a minus sign, a sign without digits
    // and a value beyond 64 bits give no id.
    EXPECT_EQ(element_numeric_id(R"(<w:ins w:id=" +12 " w:author="a">)"), 12u);
    EXPECT_EQ(element_numeric_id(R"(<w:ins w:id="-1">)"), std::nullopt);
    EXPECT_EQ(element_numeric_id(R"(<w:ins w:id="+">)"), std::nullopt);
    EXPECT_EQ(element_numeric_id(R"(<w:ins w:id="99999999999999999999">)"), std::nullopt);
    // The 99 sits inside an XML comment and must not raise the maximum, which leaves 57.
    EXPECT_EQ(max_numeric_id(R"(<w:body><w:bookmarkStart w:id="57"/><!-- <x w:id="99"/> --><w:p w:id="3"/></w:body>)"), 57u);
    EXPECT_EQ(max_numeric_id("<w:body/>"), std::nullopt);
    EXPECT_EQ(next_comment_id(std::nullopt, "<w:body/>"), 0u);
    // The comments part holds 4 and the document's comment range 2, so the next id is 5; the
    // bookmark's 80 belongs to another id space and is ignored.
    EXPECT_EQ(next_comment_id(std::string(R"(<w:comments><w:comment w:id="4"/></w:comments>)"),
                              R"(<w:commentRangeStart w:id="2"/><w:bookmarkStart w:id="80"/>)"),
              5u);
}

TEST(PackageLayer, CommentsPartIsCreatedOrGrown) {
    std::vector<NewComment> comments{{"第一行\n第二行 <&>", 3}};
    // The author arrives already escaped and must not be escaped again, whereas the body is raw:
    // its "<&>" becomes entities and its line break starts a second paragraph.
    auto fresh = merge_comments_part(std::nullopt, comments, "王&amp;李", "2027-01-01T00:00:00Z");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:comments "
                                   "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"));
    EXPECT_NE(fresh->find(R"(<w:comment w:id="3" w:author="王&amp;李" w:date="2027-01-01T00:00:00Z" w:initials="">)"
                          R"(<w:p><w:r><w:t xml:space="preserve">第一行</w:t></w:r></w:p>)"
                          R"(<w:p><w:r><w:t xml:space="preserve">第二行 &lt;&amp;&gt;</w:t></w:r></w:p></w:comment>)"),
              std::string::npos);
    EXPECT_TRUE(check_part_structure("word/comments.xml", *fresh));

    // Existing content has to survive byte for byte, with the new comment placed after the last
    // old one and before the closing tag.
    const std::string existing = R"(<w:comments xmlns:w="x"><w:comment w:id="0"><w:p/></w:comment></w:comments>)";
    auto grown = merge_comments_part(existing, comments, "a", "d");
    ASSERT_TRUE(grown);
    EXPECT_TRUE(grown->starts_with(R"(<w:comments xmlns:w="x"><w:comment w:id="0"><w:p/></w:comment><w:comment w:id="3")"));
    EXPECT_EQ(merge_comments_part(std::string("<w:comments>"), comments, "a", "d").error(),
              "word/comments.xml 结构异常：缺少 </w:comments>");
    // An empty body still yields one paragraph with an empty run, although make_text_run returns
    // nothing for empty text.
    EXPECT_EQ(comment_body_paragraphs(""), R"(<w:p><w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)");
    EXPECT_EQ(escape_xml_text(R"(a&<>"')"), "a&amp;&lt;&gt;&quot;&apos;");
    EXPECT_EQ(make_text_run("<w:rPr/>", ""), "");
}

TEST(PackageLayer, CommentsPartRegistration) {
    // Registration touches two parts: the content type override and the document's relationships.
    // The latter is missing here, so it is created and takes the id rIdQm1.
    std::vector<DocxPart> parts{{"[Content_Types].xml", "<Types></Types>"},
                                {"word/document.xml", "<w:document/>"}};
    ASSERT_TRUE(register_comments_part(parts));
    EXPECT_NE(parts[0].bytes.find(R"(<Override PartName="/word/comments.xml")"), std::string::npos);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].name, "word/_rels/document.xml.rels");
    EXPECT_NE(parts[2].bytes.find(R"(Id="rIdQm1")"), std::string::npos);
    const std::string once = parts[0].bytes;
    // A second call must leave the content types as they are, since a revised contract may be
    // revised again.
    ASSERT_TRUE(register_comments_part(parts));
    EXPECT_EQ(parts[0].bytes, once) << "registered once";

    // With a relationships part already there, the new entry goes before its closing tag and takes
    // the next numeric id, rId4 after rId3.
    std::vector<DocxPart> with_rels{{"[Content_Types].xml", "<Types></Types>"},
                                    {"word/_rels/document.xml.rels", R"(<Relationships><Relationship Id="rId3"/></Relationships>)"}};
    ASSERT_TRUE(register_comments_part(with_rels));
    EXPECT_NE(with_rels[1].bytes.find(R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/></Relationships>)"),
              std::string::npos);
    std::vector<DocxPart> none{{"word/document.xml", ""}};
    EXPECT_EQ(register_comments_part(none).error(), ".docx 缺 [Content_Types].xml");
}

TEST(PackageLayer, StructureCheck) {
    EXPECT_TRUE(check_part_structure("p", "<a/><!-- x -->"));
    EXPECT_TRUE(check_part_structure("p", "<a><b/><c></c></a>"));
    // Mismatched tags and a tag left open at the end are told apart by their messages.
    EXPECT_EQ(check_part_structure("word/document.xml", "<a><b></a>").error(),
              "修订后文档结构校验失败，已放弃生成（word/document.xml 解析失败）");
    EXPECT_EQ(check_part_structure("word/document.xml", "<a><b></b>").error(),
              "修订后文档结构校验失败，已放弃生成（word/document.xml 标签未闭合）");
}

TEST(PackageLayer, RevisedPackageComparison) {
    // Paragraph A has index 0 and B index 1; the sectPr lies outside both and stands for content
    // no revision may touch.
    const std::string doc = "<w:body><w:p>A</w:p><w:p>B</w:p><w:sectPr/></w:body>";
    const std::vector<DocxPart> before{{"word/document.xml", doc},
                                       {"word/header1.xml", "<w:hdr><w:p>H</w:p></w:hdr>"},
                                       {"word/comments.xml", "<w:comments><w:comment/></w:comments>"},
                                       {"word/styles.xml", "<s/>"}};
    // One row per rule. Paragraphs may change when named, in the document or a header; the
    // comments part may grow but not lose old content; a new footnotes part is accepted while a
    // new footer is not.
    struct Case {
        std::string document_after;
        std::vector<std::pair<std::string, std::string>> changed;  // part, new bytes ("" drops it)
        std::vector<NamedParagraph> named;
        std::string error;  // empty: accepted
    } cases[] = {
        {"<w:body><w:p>A</w:p><w:p>B2</w:p><w:sectPr/></w:body>", {}, {{"word/document.xml", 1}}, ""},
        {"<w:body><w:p>A</w:p><w:p>B2</w:p><w:sectPr/></w:body>", {}, {{"word/document.xml", 0}},
         "未点名的第 1 段被改动，已拒绝落盘"},
        {"<w:body><w:p>A</w:p><w:sectPr/></w:body>", {}, {}, "修订后段落数从 2 变成 1，已拒绝落盘"},
        {"<w:body><w:p>A</w:p><w:p>B</w:p><w:sectPr w:x=\"1\"/></w:body>", {}, {}, "段落以外的内容被改动，已拒绝落盘"},
        {doc, {{"word/styles.xml", "<t/>"}}, {}, "文档部件 word/styles.xml 被意外改动，已拒绝落盘"},
        {doc, {{"word/styles.xml", ""}}, {}, "文档部件 word/styles.xml 丢失，已拒绝落盘"},
        {doc, {{"word/comments.xml", "<w:comments><w:comment/><w:comment/></w:comments>"}}, {}, ""},
        {doc, {{"word/comments.xml", "<w:comments></w:comments>"}}, {}, "文档部件 word/comments.xml 的原有内容被改动，已拒绝落盘"},
        {doc, {{"word/header1.xml", "<w:hdr><w:p>H2</w:p></w:hdr>"}}, {}, "word/header1.xml 中未点名的第 0 段被改动，已拒绝落盘"},
        {doc, {{"word/header1.xml", "<w:hdr><w:p>H2</w:p></w:hdr>"}}, {{"word/header1.xml", 0}}, ""},
        {doc, {{"word/footer2.xml", "<w:ftr/>"}}, {}, "凭空多出文档部件 word/footer2.xml，已拒绝落盘"},
        {doc, {{"word/footnotes.xml", "<w:footnotes/>"}}, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<DocxPart> after = before;
        // The document must stay first in `before`, because its revised text is put in by
        // position; the other parts are found by name.
        after[0].bytes = c.document_after;
        for (const auto& [name, bytes] : c.changed) {
            auto it = std::find_if(after.begin(), after.end(), [&](const DocxPart& p) { return p.name == name; });
            // Empty bytes drop the part, so such a case has to name one that `before` contains; an
            // unknown name with bytes is appended as a new part.
            if (bytes.empty()) after.erase(it);
            else if (it == after.end()) after.push_back({name, bytes});
            else it->bytes = bytes;
        }
        auto checked = verify_revised_package(before, after, doc, c.document_after, c.named);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            // The assertion comes before error() is read, which needs a failed result.
            ASSERT_FALSE(checked) << c.error;
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(PackageLayer, WritesEntriesInOrder) {
    std::vector<DocxPart> parts{{"b.xml", "<b/>"}, {"a.xml", "<a/>"}};
    // Replacing b.xml must keep its place in the list, while the unknown c.xml is appended; the
    // order read back below depends on both.
    put_package_entry(parts, "b.xml", "<b2/>");
    put_package_entry(parts, "c.xml", "<c/>");
    auto bytes = write_docx_package(parts);
    ASSERT_TRUE(bytes) << bytes.error();
    // The ZIP itself was written, yet the reader refuses a package without word/document.xml, so
    // that part is added before the second round.
    auto read = docx_package::open_docx_package(*bytes);
    EXPECT_FALSE(read) << "no main document";
    parts.push_back({"word/document.xml", "<w:document/>"});
    auto again = docx_package::open_docx_package(*write_docx_package(parts));
    ASSERT_TRUE(again) << again.error();
    std::vector<std::string> names;
    for (const auto& p : again->parts) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b.xml", "a.xml", "c.xml", "word/document.xml"}));
    EXPECT_EQ(again->parts[0].bytes, "<b2/>");
}

}  // namespace
}  // namespace qm::contract_review
