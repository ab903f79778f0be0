/*
 * Runs read_docx_annotations over Word packages built in memory and checks the report it returns
 * or the exact message it refuses with. Small helpers glue WordprocessingML fragments into
 * strings; docx and zip_parts turn those into package bytes, while raw_zip drives libzip directly
 * where entry names, attributes or counts matter. Limits are mostly tested as pairs, one input
 * exactly at the cap and one just past it, so changing a constant in the header means changing the
 * figures here too. The last test takes its input from an installed LibreOffice and is skipped
 * when that program cannot be started.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "foundation/core/hash.h"
#include "foundation/core/process.h"
#include "fs_test_support.h"
#include "documents/docx_package/docx_package.h"
#include "documents/word_review/annotations.h"
#include "documents/word_review/read_view.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::word_review {
namespace {

using testing::docx;
using testing::document_xml;
using testing::p;
using testing::story_xml;
using testing::zip_parts;

// Binds the w prefix on root elements written out by hand. It has no space of its own, so callers
// put one after the element name.
constexpr std::string_view kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Takes the joined output of any number of comment() calls and inserts it as markup.
std::string comments_xml(std::string_view comments) {
    return "<w:comments " + std::string(kW) + ">" + std::string(comments) + "</w:comments>";
}
// Neither text nor author is escaped, so a caller passes entities itself: "王&amp;李" goes in and
// "王&李" is expected in the report. The id is what ties the comment to its start() and end()
// markers in the body.
std::string comment(std::string_view id, std::string_view text, std::string_view author = "李") {
    return "<w:comment w:id=\"" + std::string(id) + "\" w:author=\"" + std::string(author) +
           "\" w:date=\"2024-03-01T09:00:00Z\"><w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p></w:comment>";
}
// The markers are empty elements that pair up only through their id, so a test can put them in
// different paragraphs, repeat one or leave them out.
std::string start(std::string_view id) { return "<w:commentRangeStart w:id=\"" + std::string(id) + "\"/>"; }
std::string end(std::string_view id) { return "<w:commentRangeEnd w:id=\"" + std::string(id) + "\"/>"; }
// The text is pasted in as it stands; a "<" or "&" in it would become markup.
std::string run(std::string_view text) { return "<w:r><w:t>" + std::string(text) + "</w:t></w:r>"; }
// Takes markup, not text: pass run("丙") for inserted text, or an empty string for the bare mark
// Word puts in paragraph-mark or table-row properties. The w:id given here does not show up in the
// reported id.
std::string ins(std::string_view id, std::string_view inner) {
    return "<w:ins w:id=\"" + std::string(id) + "\" w:author=\"王\" w:date=\"2024-03-01T08:00:00Z\">" +
           std::string(inner) + "</w:ins>";
}
// Unlike ins(), takes plain text and wraps it in a run with w:delText, the element that holds
// deleted text. Empty text still leaves that run in place.
std::string del(std::string_view id, std::string_view text) {
    return "<w:del w:id=\"" + std::string(id) + "\" w:author=\"王\" w:date=\"2024-03-01T08:00:00Z\"><w:r><w:delText>" +
           std::string(text) + "</w:delText></w:r></w:del>";
}

// The error is only streamed when the check fails, so error() is not called on a good report.
// After a failure the caller gets an empty report instead of dereferencing a missing value; tests
// that index into it assert the sizes first.
DocxAnnotationReport read_ok(const std::string& bytes) {
    auto report = read_docx_annotations(bytes);
    EXPECT_TRUE(report) << report.error();
    return report ? *report : DocxAnnotationReport{};
}

// One paragraph holds every kind of inline content. Its text is 甲0 乙1 丙2 tab3 丁4 合5 同6, counted in
// characters, not UTF-8 bytes. Deleted text keeps its place, the tab takes one character, and the
// footnote reference takes none: its offset 5 is that of the character after it, where the
// comment's range 5 to 7 also begins.
TEST(DocxAnnotations, ReportsCommentsAndChangesWithOffsets) {
    const std::string body =
        "<w:p>" + run("甲") + del("1", "乙") + ins("2", run("丙")) +
        "<w:r><w:tab/><w:t>丁</w:t><w:footnoteReference w:id=\"1\"/></w:r>" + start("0") + run("合同") + end("0") +
        "</w:p>";
    const std::string bytes = docx(body, {{"word/comments.xml", comments_xml(comment("0", "请核对", "王&amp;李"))}});
    const auto report = read_ok(bytes);
    // The number ending a revision id is a running count from 0, not the w:id: the deletion with
    // w:id 1 is expected as del:0 and the insertion with w:id 2 as ins:1. The number before the
    // element name is the paragraph index. The hash is spliced in because it depends on the bytes
    // just built.
    const core::Json expected = core::Json::parse(R"({
      "fileHash": ")" + core::sha256_hex(bytes) + R"(",
      "bodyParagraphs": ["甲乙丙\t丁合同"],
      "bodyInlineObjects": [[{"offset": 3, "kind": "tab"}, {"offset": 5, "kind": "footnote"}]],
      "comments": [{"id": "comment:0", "kind": "comment", "part": "word/document.xml", "paragraphIndex": 0,
                    "author": "王&李", "date": "2024-03-01T09:00:00Z", "text": "请核对", "originalText": "合同",
                    "newText": "", "anchor": {"paragraphIndex": 0, "paragraphText": "甲乙丙\t丁合同", "start": 5, "end": 7},
                    "locationNote": null}],
      "revisions": [
        {"id": "revision:word/document.xml:0:del:0", "kind": "deletion", "part": "word/document.xml",
         "paragraphIndex": 0, "author": "王", "date": "2024-03-01T08:00:00Z", "text": "", "originalText": "乙",
         "newText": "", "anchor": {"paragraphIndex": 0, "paragraphText": "甲乙丙\t丁合同", "start": 1, "end": 2},
         "locationNote": null},
        {"id": "revision:word/document.xml:0:ins:1", "kind": "insertion", "part": "word/document.xml",
         "paragraphIndex": 0, "author": "王", "date": "2024-03-01T08:00:00Z", "text": "", "originalText": "",
         "newText": "丙", "anchor": {"paragraphIndex": 0, "paragraphText": "甲乙丙\t丁合同", "start": 2, "end": 3},
         "locationNote": null}]
    })");
    EXPECT_EQ(docx_annotation_report_json(report), expected) << docx_annotation_report_json(report).dump(1);
    // Keys in the order readers expect.
    EXPECT_TRUE(docx_annotation_report_json(report).dump().starts_with(R"({"fileHash":)"));
    EXPECT_TRUE(docx_annotation_report_json(report)["comments"][0].dump().starts_with(R"({"id":"comment:0","kind")"));
}

TEST(DocxAnnotations, CommentsThatCannotBePlaced) {
    const std::string body = "<w:p>" + run("一") + start("1") + run("二") + "</w:p>" +  // across paragraphs
                             "<w:p>" + end("1") + start("2") + end("2") + run("三") + "</w:p>" +  // empty range
                             "<w:p>" + start("3") + start("3") + run("四") + end("3") + "</w:p>";  // two starts
    // Comment 4 has no marker anywhere in the body; the other three have markers that do not give
    // one usable range.
    const std::string bytes =
        docx(body, {{"word/comments.xml", comments_xml(comment("1", "跨段") + comment("2", "空") + comment("3", "两起") +
                                                       comment("4", "无锚"))}});
    const auto report = read_ok(bytes);
    ASSERT_EQ(report.comments.size(), 4u);
    struct Case {
        std::string part;
        std::optional<std::size_t> paragraph;
    };
    // Losing the exact anchor does not lose the rough place: a comment is reported at the
    // paragraph of its start marker, so the one running from paragraph 0 into 1 gives 0. With no
    // marker at all, the part falls back to the comments part and there is no paragraph.
    const Case expected[] = {{"word/document.xml", 0}, {"word/document.xml", 1}, {"word/document.xml", 2},
                             {"word/comments.xml", std::nullopt}};
    for (std::size_t i = 0; i < 4; ++i) {
        const DocxAnnotation& c = report.comments[i];
        EXPECT_EQ(c.part, expected[i].part) << i;
        EXPECT_EQ(c.paragraph_index, expected[i].paragraph) << i;
        EXPECT_FALSE(c.anchor) << i;
        EXPECT_EQ(c.original_text, "") << i;
        EXPECT_EQ(c.location_note, "跨段、非正文或缺失/重复锚点，无法精确定位") << i;
    }
    // Comment 4 has neither a paragraph nor an anchor, so it exercises both nulls.
    const auto json = docx_annotation_report_json(report);
    EXPECT_TRUE(json["comments"][3]["paragraphIndex"].is_null());
    EXPECT_TRUE(json["comments"][3]["anchor"].is_null());

    // Two comments sharing an id make the whole file fail, whereas the doubled start marker above
    // only costs that comment its anchor.
    EXPECT_EQ(read_docx_annotations(docx(p("x"), {{"word/comments.xml", comments_xml(comment("5", "a") + comment("5", "b"))}}))
                  .error(),
              "Word 包含重复批注标识");
}

// A text box puts a paragraph inside a paragraph, and then offsets are given up for the whole
// body. Even the insertion standing before the box, and the comment whose markers sit neatly
// within one paragraph, come back without an anchor. Their texts are still reported. Paragraphs
// count in order of opening: the outer one is 0, the one in the box 1.
TEST(DocxAnnotations, TextBoxesMakeNothingPrecise) {
    const std::string body = "<w:p>" + run("外") + ins("1", run("加")) +
                             "<w:r><w:pict><w:txbxContent><w:p>" + start("7") + run("框内") + end("7") +
                             "</w:p></w:txbxContent></w:pict></w:r></w:p>";
    const auto report = read_ok(docx(body, {{"word/comments.xml", comments_xml(comment("7", "框"))}}));
    EXPECT_TRUE(report.body_paragraphs.empty());
    EXPECT_TRUE(report.body_inline_objects.empty());
    ASSERT_EQ(report.revisions.size(), 1u);
    EXPECT_FALSE(report.revisions[0].anchor);
    EXPECT_EQ(report.revisions[0].location_note, "此结构无法精确定位，请在 Word/WPS 中查看");
    EXPECT_EQ(report.revisions[0].new_text, "加");
    ASSERT_EQ(report.comments.size(), 1u);
    EXPECT_FALSE(report.comments[0].anchor);
    EXPECT_EQ(report.comments[0].paragraph_index, 1u) << "the text box's own paragraph";
}

TEST(DocxAnnotations, FormatAndStructureChanges) {
    // Three changes with no text of their own: an inserted paragraph mark, a run format change and
    // an inserted table row. The first two lie inside paragraph 0; the row's mark lies outside any
    // paragraph.
    const std::string body =
        "<w:p><w:pPr><w:rPr>" + ins("1", "") + "</w:rPr></w:pPr>"
        "<w:r><w:rPr><w:b/><w:rPrChange w:id=\"2\" w:author=\"赵\" w:date=\"d\"><w:rPr/></w:rPrChange></w:rPr><w:t>粗体</w:t></w:r></w:p>"
        "<w:tbl><w:tr><w:trPr>" + ins("3", "") + "</w:trPr><w:tc>" + p("格") + "</w:tc></w:tr></w:tbl>";
    const auto report = read_ok(docx(body));
    ASSERT_EQ(report.revisions.size(), 3u);
    const DocxAnnotation& mark = report.revisions[0];
    EXPECT_EQ(mark.id, "revision:word/document.xml:0:ins:0");
    EXPECT_EQ(mark.kind, "insertion");
    EXPECT_EQ(mark.location_note, "此结构无法精确定位，请在 Word/WPS 中查看") << "a paragraph-mark change";
    const DocxAnnotation& format = report.revisions[1];
    EXPECT_EQ(format.id, "revision:word/document.xml:0:rPrChange:1");
    EXPECT_EQ(format.kind, "format");
    EXPECT_EQ(format.author, "赵");
    EXPECT_EQ(format.text, "格式或结构修订，请在 Word/WPS 中查看");
    EXPECT_EQ(format.location_note, "此结构无法精确定位，请在 Word/WPS 中查看");
    EXPECT_FALSE(format.anchor);
    const DocxAnnotation& row = report.revisions[2];
    // Being outside a paragraph is what switches the id to the "structure:" form without a
    // paragraph index. It still draws from the same counter, hence 2 after 0 and 1, and keeps the
    // kind of its element.
    EXPECT_EQ(row.id, "structure:word/document.xml:2");
    EXPECT_EQ(row.kind, "insertion");
    EXPECT_EQ(row.paragraph_index, std::nullopt);
    EXPECT_EQ(row.text, "段落或表格结构修订，请在 Word/WPS 中查看");
    EXPECT_EQ(row.location_note, "结构修订无法精确定位");
    // Paragraphs in table cells are numbered along with the others, so "格" is paragraph 1.
    EXPECT_EQ(report.body_paragraphs, (std::vector<std::string>{"粗体", "格"}));
}

TEST(DocxAnnotations, PartsInNameOrderWithRevisionNumbersRunningOn) {
    const std::string marked = "<w:p>" + ins("9", run("加")) + "</w:p>";
    // The parts are listed out of name order on purpose, so the expected order has to come from
    // the reader. The deletion in sectPr lies outside any paragraph and becomes a structure entry.
    const std::string bytes =
        docx("<w:p>" + del("1", "删") + ins("2", run("增")) + "</w:p>" + "<w:sectPr>" + del("3", "") + "</w:sectPr>",
             {{"word/header1.xml", story_xml("hdr", marked)},
              {"word/footnotes.xml", story_xml("footnotes", "<w:footnote w:id=\"1\">" + marked + "</w:footnote>")},
              {"word/footer1.xml", story_xml("ftr", p("无") + marked)},
              {"word/endnotes.xml", story_xml("endnotes", "<w:endnote w:id=\"1\">" + marked + "</w:endnote>")},
              {"word/settings.xml", "<w:settings " + std::string(kW) + ">" + ins("8", "") + "</w:settings>"}});
    const auto report = read_ok(bytes);
    std::vector<std::string> ids;
    for (const auto& r : report.revisions) ids.push_back(r.id);
    // The counter runs on through the parts: the body uses 0 to 2, so the endnotes begin at 3. The
    // paragraph index starts again in each part; the footer shows 1 because an unmarked paragraph
    // precedes the marked one.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "revision:word/document.xml:0:del:0", "revision:word/document.xml:0:ins:1",
                       "structure:word/document.xml:2", "revision:word/endnotes.xml:0:ins:3",
                       "revision:word/footer1.xml:1:ins:4", "revision:word/footnotes.xml:0:ins:5",
                       "revision:word/header1.xml:0:ins:6"}));
    EXPECT_EQ(report.revisions[1].anchor->start, 1u) << "the deleted character counts in the offsets";
    // Index 3 is the first revision outside the body. Such changes keep their text but get no
    // anchor, even in a plain paragraph.
    for (std::size_t i = 3; i < ids.size(); ++i) {
        EXPECT_FALSE(report.revisions[i].anchor) << ids[i];
        EXPECT_EQ(report.revisions[i].new_text, "加");
    }
}

// A package written entry by entry with libzip, for entries the ordinary
// writer will not make.
std::string raw_zip(const std::vector<std::pair<std::string, std::string>>& entries, int link_index = -1) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to this source. The extra reference keeps the
    // finished bytes alive until they are read back, and the zip_source_free at the end releases
    // it.
    zip_source_keep(out);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The final 0 means libzip borrows the bytes and does not free them. They are read only
        // when the archive is closed, so entries must outlive zip_close.
        zip_source_t* data = zip_source_buffer(archive, entries[i].second.data(), entries[i].second.size(), 0);
        const auto index = zip_file_add(archive, entries[i].first.c_str(), data, ZIP_FL_ENC_UTF_8);
        // Compression lets entries of many megabytes of one repeated byte stay far below the file
        // size cap, so the tests reach the limits on unpacked data. Level 1 keeps that quick.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
        // The default -1 matches no entry. For the chosen one, the Unix mode goes into the upper
        // 16 bits of the attributes and marks it as a symbolic link; its data is then the link
        // target.
        if (static_cast<int>(i) == link_index)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
    // The archive is written into the source here, so the size below is known only after this
    // call.
    zip_close(archive);
    zip_stat_t st;
    zip_source_stat(out, &st);
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_source_open(out);
    zip_source_read(out, bytes.data(), st.size);
    zip_source_close(out);
    zip_source_free(out);
    return bytes;
}

TEST(DocxAnnotations, RefusesHostileXml) {
    // The root is level 1 and the loop starts at 1, so nested(128) is w:document around 127 w:x
    // elements. The comma keeps both appends in the loop body.
    auto nested = [](std::size_t depth) {
        std::string open, close;
        for (std::size_t i = 1; i < depth; ++i) open += "<w:x>", close = "</w:x>" + close;
        return "<w:document " + std::string(kW) + ">" + open + close + "</w:document>";
    };
    // The root counts here as well: elements(200'000) writes 199,999 w:b elements inside it.
    auto elements = [](std::size_t count) {
        std::string inner;
        for (std::size_t i = 1; i < count; ++i) inner += "<w:b/>";
        return "<w:document " + std::string(kW) + ">" + inner + "</w:document>";
    };
    struct Case {
        const char* what;
        std::string document;
        std::optional<std::string> error;
    };
    // An empty error means the document must be accepted. The CDATA case must stay last, because
    // its text is checked again through cases.back().
    const std::vector<Case> cases = {
        {"128 levels", nested(128), std::nullopt},
        {"129 levels", nested(129), "Word XML 结构过大"},
        {"200,000 elements", elements(200'000), std::nullopt},
        {"200,001 elements", elements(200'001), "Word XML 结构过大"},
        {"a DTD", "<!DOCTYPE w:document [<!ENTITY a \"b\">]><w:document " + std::string(kW) + ">&a;</w:document>",
         "不支持包含 DTD 的 Word XML"},
        {"a named entity", document_xml(p("&nbsp;")), "Word XML 包含不支持的实体"},
        {"a bad character reference", document_xml(p("&#0;")), "Word XML 实体损坏"},
        {"a malformed character reference", document_xml(p("&#xZZ;")), "Word XML 实体损坏"},
        {"a repeated attribute", document_xml("<w:p w:a=\"1\" w:a=\"2\"/>"), "Word XML 属性损坏"},
        {"bytes that are not UTF-8", document_xml(p("\xff")), "Word XML 文本损坏"},
        {"an element left open", "<w:document " + std::string(kW) + "><w:body>", "Word XML 结构损坏"},
        {"a stray end tag", document_xml("</w:p>"), "Word XML 结构损坏"},
        {"CDATA and comments are no text", document_xml("<w:p><w:r><w:t><![CDATA[x]]><!--c-->y</w:t></w:r></w:p>"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The document is packed exactly as given, since several cases are broken at or around the
        // root.
        auto report = read_docx_annotations(zip_parts({{"word/document.xml", c.document}}));
        if (c.error) {
            // Must be an ASSERT: calling error() on a report that succeeded is undefined.
            ASSERT_FALSE(report) << c.what;
            EXPECT_EQ(report.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(report) << c.what << ": " << report.error();
        }
    }
    // Being accepted is not enough: the CDATA "x" and the XML comment must both be left out, so
    // only "y" remains.
    const auto cdata = read_ok(zip_parts({{"word/document.xml", cases.back().document}}));
    EXPECT_EQ(cdata.body_paragraphs, (std::vector<std::string>{"y"}));
    // A part that is not read is not parsed either.
    EXPECT_TRUE(read_docx_annotations(docx(p("x"), {{"word/styles.xml", "<broken"}})));
    // The same broken markup now sits in a part that is searched for revisions, and it fails the
    // whole file.
    EXPECT_EQ(read_docx_annotations(docx(p("x"), {{"word/footnotes.xml", "<broken"}})).error(), "Word XML 结构损坏");
}

TEST(DocxAnnotations, RefusesHostilePackages) {
    const std::string doc = document_xml(p("x"));
    // libzip will not add a second entry under an existing name, so the package is written with a
    // different name of equal length and patched afterwards.
    std::string duplicated = raw_zip({{"word/document.xml", doc}, {"word/documenX.xml", doc}});
    // The name stands in the entry's local header and again in the central directory, and both
    // copies are changed. Equal length keeps the ZIP offsets valid. A patched spot no longer
    // matches, so searching again from the same position moves on.
    for (auto at = duplicated.find("documenX"); at != std::string::npos; at = duplicated.find("documenX", at))
        duplicated[at + 7] = 't';
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    // Some inputs also pin the order or reach of the checks. The oversized file is not a ZIP at
    // all, so its size must be judged before it is opened. The 20 MiB and 13 MiB media entries are
    // over 8 MB each yet must fail on the 32 MiB total: the part cap does not stop them, but the
    // total counts them.
    const std::vector<Case> cases = {
        {"..", raw_zip({{"word/document.xml", doc}, {"word/../x.xml", "x"}}), "Word 压缩包包含不安全或重复路径"},
        {"leading /", raw_zip({{"/word/document.xml", doc}}), "Word 压缩包包含不安全或重复路径"},
        {"backslash", raw_zip({{"word/document.xml", doc}, {"word\\x.xml", "x"}}), "Word 压缩包包含不安全或重复路径"},
        {"colon", raw_zip({{"word/document.xml", doc}, {"C:x.xml", "x"}}), "Word 压缩包包含不安全或重复路径"},
        {"link", raw_zip({{"word/document.xml", doc}, {"word/media/a.png", "/etc/passwd"}}, 1),
         "Word 压缩包包含不安全或重复路径"},
        {"repeated name", duplicated, "Word 压缩包包含不安全或重复路径"},
        {"no main document", raw_zip({{"word/styles.xml", "<w:styles/>"}}), "DOCX 缺少正文"},
        {"not a ZIP", "PK but not really", "这不是可读取的 DOCX 文件"},
        {"empty", "", "这不是可读取的 DOCX 文件"},
        {"over 20 MB", std::string(kMaxAnnotatedFileBytes + 1, 'z'), "文件超过 20 MB，请用系统打开查看"},
        {"a part over 8 MB", raw_zip({{"word/document.xml", doc}, {"word/header1.xml", std::string(8'388'609, ' ')}}),
         "Word XML 部件过大"},
        {"over 32 MB unpacked",
         raw_zip({{"word/document.xml", doc}, {"word/media/a.bin", std::string(20u << 20, '\0')},
                  {"word/media/b.bin", std::string(13u << 20, '\0')}}),
         "Word 解压后超过安全大小"},
    };
    for (const Case& c : cases) {
        auto report = read_docx_annotations(c.bytes);
        ASSERT_FALSE(report) << c.what;
        EXPECT_EQ(report.error(), c.error) << c.what;
    }
    std::vector<std::pair<std::string, std::string>> many{{"word/document.xml", doc}};
    // The document plus 2047 media entries make exactly 2048, the most allowed; the one added
    // below tips it over.
    for (int i = 1; i < 2048; ++i) many.emplace_back("word/media/" + std::to_string(i), "");
    EXPECT_TRUE(read_docx_annotations(raw_zip(many))) << "2048 entries";
    many.emplace_back("word/media/last", "");
    EXPECT_EQ(read_docx_annotations(raw_zip(many)).error(), "Word 压缩包条目过多");
}

// Parts whose headers understate their data still count with the bytes
// they inflate to.
TEST(DocxAnnotations, UnderstatedPartSizesCountAsRead) {
    // Each header is about 7 MiB, under the 8 MiB part cap, so no single part is refused. Five of
    // them make 35 MiB, over the 32 MiB total.
    const std::string filler = story_xml("hdr", std::string(7u << 20, ' '));
    std::vector<std::pair<std::string, std::string>> entries{{"word/document.xml", document_xml(p("x"))}};
    for (int i = 1; i <= 5; ++i) entries.emplace_back("word/header" + std::to_string(i) + ".xml", filler);
    std::string bytes = raw_zip(entries);
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "word/header" + std::to_string(i) + ".xml";
        // The name is left unchanged, so the search has to step one past each hit or it would find
        // the same one for ever.
        for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
            std::size_t field = std::string::npos;
            // A local header has 30 fixed bytes before the name, with the uncompressed size at
            // byte 22.
            if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) field = at - 30 + 22;
            // A central directory record has 46 fixed bytes before the name, with the uncompressed
            // size at byte 24.
            if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) field = at - 46 + 24;
            if (field == std::string::npos) continue;
            // Writes 10 as a little-endian 32-bit number, so each 7 MiB part claims to hold ten
            // bytes.
            for (int k = 0; k < 4; ++k) bytes[field + k] = k == 0 ? 10 : 0;
        }
    }
    // By the headers the five parts come to 50 bytes, so this refusal can only come from counting
    // what was really inflated.
    EXPECT_EQ(read_docx_annotations(bytes).error(), "Word 解压后超过安全大小");
    // Keeps the document and three headers, packed again with true sizes, to show that the filler
    // itself is acceptable.
    entries.resize(4);
    EXPECT_TRUE(read_docx_annotations(raw_zip(entries))) << "21 MiB, as declared";
}

TEST(DocxAnnotations, CapsParagraphsAndTheResult) {
    // One byte over kMaxParagraphBytes. The cap is in bytes, and ASCII letters make bytes and
    // characters equal here.
    const std::string long_text(131'073, 'a');
    EXPECT_EQ(read_docx_annotations(docx(p(long_text))).error(), "Word 段落过长，无法在此审阅");
    EXPECT_TRUE(read_docx_annotations(docx(p(std::string(131'072, 'a')))));
    // Body texts are drawn twice from the 4 MiB budget.
    std::string body;
    // Each paragraph is exactly at its own cap, so only the total can fail. 17 × 131,072 is
    // 2,228,224 bytes, and drawn twice 4,456,448, over the budget of 4,194,304; sixteen would come
    // to exactly the budget.
    for (int i = 0; i < 17; ++i) body += p(std::string(131'072, 'b'));
    EXPECT_EQ(read_docx_annotations(docx(body)).error(), "Word 审阅回执过大");
}

// LibreOffice writes the .docx: tracked changes and comments from a flat
// ODF text, one comment spanning two paragraphs.
TEST(DocxAnnotationsLibreOffice, ReadsWhatLibreOfficeWrites) {
    auto soffice = [](std::vector<std::string> args) {
        core::ProcessSpec spec;
        spec.program = "soffice";
        spec.args = std::move(args);
        return core::run_process(spec);
    };
    // Only tests whether the process could be run; its exit status is not looked at.
    if (!soffice({"--version"})) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto source = dir / "审阅.fodt";
    // In this format the deleted words are kept in the changed-region list, and the paragraph
    // holds just a point where they were. The report must still show them in place, which relies
    // on LibreOffice writing them into the paragraph as a deletion.
    std::ofstream(source, std::ios::binary) << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>
<text:tracked-changes text:track-changes="true">
<text:changed-region xml:id="ct1" text:id="ct1"><text:insertion><office:change-info><dc:creator>王律师</dc:creator><dc:date>2024-03-01T08:00:00</dc:date></office:change-info></text:insertion></text:changed-region>
<text:changed-region xml:id="ct2" text:id="ct2"><text:deletion><office:change-info><dc:creator>王律师</dc:creator><dc:date>2024-03-01T08:00:00</dc:date></office:change-info><text:p>旧条款</text:p></text:deletion></text:changed-region>
</text:tracked-changes>
<text:p>甲方<text:change-start text:change-id="ct1"/>新增<text:change-end text:change-id="ct1"/>内容<text:change text:change-id="ct2"/>结束</text:p>
<text:p>第一段<office:annotation office:name="c1"><dc:creator>李</dc:creator><dc:date>2024-03-01T09:00:00</dc:date><text:p>跨段批注</text:p></office:annotation>开头</text:p>
<text:p>第二段<office:annotation-end office:name="c1"/>结尾</text:p>
<text:p>单段<office:annotation office:name="c2"><dc:creator>李</dc:creator><dc:date>2024-03-01T09:00:00</dc:date><text:p>精确批注</text:p></office:annotation>合同<office:annotation-end office:name="c2"/>。</text:p>
</office:text></office:body></office:document>
)";
    // A profile of its own keeps the conversion apart from the user's settings and from any
    // LibreOffice already running.
    auto converted = soffice({"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                              "--convert-to", "docx", "--outdir", dir.path().string(), source.string()});
    // Two failures are told apart: the program could not be run, or it ran and reported failure
    // with its output on stderr.
    ASSERT_TRUE(converted && converted->success()) << (converted ? converted->stderr_data : converted.error().text());
    std::ifstream in(dir / "审阅.docx", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto report = read_ok(bytes);

    // Asks for at least four paragraphs, so an extra one from the converter does not fail the
    // test.
    ASSERT_GE(report.body_paragraphs.size(), 4u);
    // Deleted text counts: 甲方 takes 0 to 1, 新增 2 to 3, 内容 4 to 5 and 旧条款 6 to 8. The anchors
    // checked below follow from this.
    EXPECT_EQ(report.body_paragraphs[0], "甲方新增内容旧条款结束");
    const DocxAnnotation* insertion = nullptr;
    const DocxAnnotation* deletion = nullptr;
    // Looks the changes up by kind and text, so further revisions or another order in the
    // converted file would not matter.
    for (const auto& r : report.revisions) {
        if (r.kind == "insertion" && r.new_text == "新增") insertion = &r;
        if (r.kind == "deletion" && r.original_text == "旧条款") deletion = &r;
    }
    ASSERT_TRUE(insertion && deletion) << docx_annotation_report_json(report).dump(1);
    EXPECT_EQ(insertion->author, "王律师");
    ASSERT_TRUE(insertion->anchor);
    EXPECT_EQ(insertion->anchor->start, 2u);
    EXPECT_EQ(insertion->anchor->end, 4u);
    ASSERT_TRUE(deletion->anchor);
    EXPECT_EQ(deletion->anchor->start, 6u);

    ASSERT_EQ(report.comments.size(), 2u) << docx_annotation_report_json(report).dump(1);
    const DocxAnnotation& across = report.comments[0];
    EXPECT_EQ(across.text, "跨段批注");
    EXPECT_EQ(across.author, "李");
    // The comment opens in paragraph 1 and closes in paragraph 2; the opening one is reported.
    EXPECT_EQ(across.paragraph_index, 1u);
    EXPECT_FALSE(across.anchor);
    EXPECT_EQ(across.location_note, "跨段、非正文或缺失/重复锚点，无法精确定位");
    const DocxAnnotation& exact = report.comments[1];
    EXPECT_EQ(exact.text, "精确批注");
    ASSERT_TRUE(exact.anchor) << docx_annotation_report_json(report).dump(1);
    EXPECT_EQ(exact.original_text, "合同");
    EXPECT_EQ(exact.anchor->paragraph_index, 3u);

    // The package reader and the reading view take the same file.
    auto package = docx_package::open_docx_package(bytes);
    ASSERT_TRUE(package) << package.error();
    EXPECT_NE(package->document_xml.find("w:ins"), std::string::npos);
    auto view = render_docx_read_view(dir / "审阅.docx", 0, std::nullopt);
    ASSERT_TRUE(view) << view.error();
    // The view differs from the report on the same file: the inserted 新增 is shown, the deleted 旧条款
    // is not, and paragraph 0 alone is flagged as having open changes. Comments leave no trace in
    // these lines.
    EXPECT_TRUE(view->starts_with("[#0]（有未处理修订） 甲方新增内容结束\n[#1] 第一段开头\n[#2] 第二段结尾\n[#3] 单段合同。\n"))
        << *view;
}

}  // namespace
}  // namespace qm::word_review
