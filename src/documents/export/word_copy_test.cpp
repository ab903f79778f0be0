/*
 * Checks the plain Word copy from two sides: the text our own reader takes back from the package,
 * and exact fragments of the XML parts inside it. The helpers build a package, extract its body
 * text or pull out one part. The fixture tests then go through the disk, where a fresh temporary
 * folder per test makes a leftover temporary file visible as an extra directory entry.
 */
#include "documents/export/word_copy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <csignal>
#include <filesystem>

#include "foundation/core/fs.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"

namespace qm::exports {
namespace {

using qm::testing::TempDir;

// What our own Word reader takes from the copy: the body's paragraphs.
std::string body_text_of(const std::string& docx) {
    // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function returning
    // void; on failure the helper yields empty text and the caller's comparison fails too.
    auto read = extraction::extract_docx_package_bytes(docx);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? read->body_text : std::string();
}

std::string docx_of(std::string_view markdown, std::string_view title = "文稿") {
    auto bytes = write_markdown_docx(title, markdown);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
    return bytes ? *bytes : std::string();
}

// Inflates one named part of the package; a missing part or a bad archive is reported as a failure
// and gives an empty string.
std::string part_of(const std::string& docx, const char* name) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, so the archive reads straight from `docx`, which
    // must stay alive until the discard below.
    zip_source_t* src = zip_source_buffer_create(docx.data(), docx.size(), 0, &error);
    zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        // libzip takes over the source only when the open succeeds, so after a failed open it has
        // to be freed by hand.
        if (src) zip_source_free(src);
        ADD_FAILURE() << "not a ZIP archive";
        return {};
    }
    std::string out;
    if (zip_file_t* f = zip_fopen(archive, name, 0)) {
        char buf[4096];
        // zip_fread returns 0 at the end and -1 on an error; both end the loop.
        for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
    } else {
        ADD_FAILURE() << "no part " << name;
    }
    zip_discard(archive);
    return out;
}

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(WordCopyTest, HeadingsParagraphsAndMarksReadBack) {
    const std::string docx = docx_of(
        "# 民事起诉状\n\n原告：**张三**，被告：*李四*。~~作废~~\n\n## 诉讼请求\n\n"
        "请求判令被告\n偿还借款 `100,000` 元。\nSee the\nnote.\n\n> 引用的证言\n\n---\n\n<!-- 草稿标记 -->\n"
        "```\nint a;\n  b\n```\n");
    // The title comes first; the lines of a paragraph are joined with nothing between them.
    EXPECT_EQ(body_text_of(docx),
              "文稿\n\n民事起诉状\n\n原告：张三，被告：李四。作废\n\n诉讼请求\n\n"
              "请求判令被告偿还借款 100,000 元。See thenote.\n\n引用的证言\n\nint a;\n  b");
    const std::string xml = part_of(docx, "word/document.xml");
    // The plain look writes its formatting on each paragraph and run.
    EXPECT_NE(xml.find(R"(<w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="Times New Roman" w:eastAsia="方正小标宋简体"/><w:sz w:val="32"/>)"),
              std::string::npos);
    // Word sizes are in half-points, so 30 is 15 pt. The source has one "#" and one "##" heading,
    // hence two hits.
    EXPECT_EQ(count_of(xml, R"(<w:rFonts w:ascii="Times New Roman" w:eastAsia="SimHei"/><w:sz w:val="30"/>)"), 2u)
        << "both heading levels take the first heading role";
    EXPECT_NE(xml.find(R"(<w:rFonts w:ascii="Times New Roman" w:eastAsia="仿宋_GB2312"/><w:b/><w:bCs/><w:sz w:val="28"/><w:szCs w:val="28"/></w:rPr><w:t xml:space="preserve">张三</w:t>)"),
              std::string::npos);
    EXPECT_NE(xml.find(R"(<w:i/><w:iCs/><w:sz w:val="28"/><w:szCs w:val="28"/></w:rPr><w:t xml:space="preserve">李四</w:t>)"),
              std::string::npos);
    EXPECT_NE(xml.find(R"(<w:strike/><w:sz w:val="28"/><w:szCs w:val="28"/></w:rPr><w:t xml:space="preserve">作废</w:t>)"),
              std::string::npos);
    // The bottom border is what the "---" line turns into, and the shading after it belongs to the
    // fenced code block.
    EXPECT_NE(xml.find(R"(<w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="auto"/></w:pBdr>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<w:shd w:val="clear" w:color="auto" w:fill="F3F4F6"/>)"), std::string::npos);
    EXPECT_EQ(xml.find("Menlo\"/><w:sz w:val=\"28\""), std::string::npos) << "inline code looks like its neighbours here";
    EXPECT_EQ(xml.find("草稿标记"), std::string::npos);
    EXPECT_EQ(body_text_of(docx_of("正文", "民事起诉状（草稿）")), "民事起诉状（草稿）\n\n正文");
}

TEST(WordCopyTest, ListsKeepTheirMarkersAndNesting) {
    const std::string docx = docx_of(
        "- 甲\n  - 乙\n- 丙\n\n3. 第三\n4. 第四\n\n1) 括号\n\n- [x] 已提交\n- [ ] 待补充\n\n-\n");
    // The "1)" marker comes back as "1.", a task box stays as text after the bullet, and the lone
    // "-" still gives a bullet with nothing behind it.
    EXPECT_EQ(body_text_of(docx),
              "文稿\n\n• 甲\n\n• 乙\n\n• 丙\n\n3. 第三\n\n4. 第四\n\n1. 括号\n\n• [x] 已提交\n\n• [ ] 待补充\n\n• ");
    const std::string xml = part_of(docx, "word/document.xml");
    EXPECT_NE(xml.find(R"(<w:ind w:left="1120" w:hanging="280"/>)"), std::string::npos)
        << "the nested item is indented one step further";
    // Nine items are written and one of them is nested, so eight carry the outer indent of 700;
    // the nested one sits 420 further in, at 1120.
    EXPECT_EQ(count_of(xml, R"(<w:ind w:left="700" w:hanging="280"/>)"), 8u);
}

TEST(WordCopyTest, TableReadsBackCellByCell) {
    const std::string docx = docx_of(
        "借款明细：\n\n| 日期 | 金额（元） |\n|:---|---:|\n| 2024-01-05 | 100,000 |\n| 2024-03-01 | **50,000** |\n"
        "\n| 单列 |\n|---|\n| 只有一格 | 多出的格 |\n");
    // The second table has one column, so the extra cell in its data row is dropped.
    EXPECT_EQ(body_text_of(docx),
              "文稿\n\n借款明细：\n\n日期\n\n金额（元）\n\n2024-01-05\n\n100,000\n\n2024-03-01\n\n50,000\n\n单列\n\n只有一格");
    const std::string xml = part_of(docx, "word/document.xml");
    EXPECT_EQ(count_of(xml, "<w:tbl>"), 2u);
    // Two equal columns share the text width: 9026 / 2 = 4513.
    EXPECT_EQ(count_of(xml, R"(<w:gridCol w:w="4513"/>)"), 2u);
    EXPECT_EQ(count_of(xml, R"(<w:gridCol w:w="9026"/>)"), 1u) << "one column takes the whole text width";
    // Two header cells in the first table and one in the second.
    EXPECT_EQ(count_of(xml, R"(<w:shd w:val="clear" w:color="auto" w:fill="F4F4F4"/>)"), 3u) << "header cells";
    EXPECT_NE(xml.find(R"(<w:b/><w:bCs/><w:sz w:val="28"/><w:szCs w:val="28"/></w:rPr><w:t xml:space="preserve">日期</w:t>)"),
              std::string::npos);
    // The expected ending is built from the document's own last section properties (the marker is
    // 10 characters long), so the test pins just what stands before them.
    EXPECT_TRUE(xml.ends_with("</w:tbl><w:p/><w:sectPr>" + xml.substr(xml.rfind("<w:sectPr>") + 10)))
        << "an empty paragraph follows a closing table";
}

TEST(WordCopyTest, TextXmlCannotHoldIsRefusedAndTheRestKept) {
    auto title = write_markdown_docx("标题\x02", "正文");
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error().text(), "OOXML 标题包含 XML 1.0 非法字符 U+0002");
    auto body = write_markdown_docx("标题", "甲\x01乙");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), "OOXML 正文包含 XML 1.0 非法字符 U+0001");
    // A vertical tab is refused although tab, line feed and carriage return are legal in XML 1.0.
    auto tab = write_markdown_docx("标题", "甲\v乙");
    ASSERT_FALSE(tab);
    EXPECT_EQ(tab.error().text(), "OOXML 正文包含 XML 1.0 非法字符 U+000B");

    // A lone invalid byte, markup characters, inline HTML and a character
    // beyond U+FFFF are all kept as text.
    const std::string docx = docx_of("乙 \xff 1 < 2 & 3 > 2 \"丙\" <b>重要</b>\xF0\x9F\x98\x80\n", "标题");
    // The lone byte 0xFF reads back as U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(body_text_of(docx), "标题\n\n乙 \xEF\xBF\xBD 1 < 2 & 3 > 2 \"丙\" <b>重要</b>\xF0\x9F\x98\x80");
    // An empty document is still a valid package.
    EXPECT_EQ(body_text_of(docx_of("", "")), "");
}

TEST(WordCopyTest, DeepNestingIsWrittenFlat) {
    std::string quotes, emphasis;
    for (int i = 0; i < 5000; ++i) quotes += "> ";
    for (int i = 0; i < 2000; ++i) emphasis += "*_";
    // 5000 quote markers and 4000 emphasis markers. Reversing the opening run gives closing
    // markers in the mirrored order, so the innermost one is closed first. The test asks just that
    // the word inside survives.
    const std::string docx = docx_of(quotes + "深处\n\n" + emphasis + "强调" + std::string(emphasis.rbegin(), emphasis.rend()));
    const std::string text = body_text_of(docx);
    EXPECT_TRUE(text.starts_with("文稿\n\n深处\n\n")) << text.substr(0, 40);
    EXPECT_NE(text.find("强调"), std::string::npos);
    const std::string xml = part_of(docx, "word/document.xml");
    EXPECT_EQ(xml.find("<w:ind w:left="), std::string::npos) << "quotes are body paragraphs in the plain look";
}

TEST(WordCopyTest, PackageIsTheSameBytesEachTimeWithThePlainPage) {
    const std::string markdown = "# 标题\n\n正文 **加粗**\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    const std::string docx = docx_of(markdown, "文稿");
    // Two builds from the same input must match byte for byte, so nothing such as the current time
    // may enter the package.
    EXPECT_EQ(docx, docx_of(markdown, "文稿"));
    const std::string xml = part_of(docx, "word/document.xml");
    // Page measures are twentieths of a point: 11906 by 16838 is A4, and 1440 is a margin of one
    // inch.
    EXPECT_TRUE(xml.ends_with(R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838" w:orient="portrait"/>)"
                              R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708")"
                              R"( w:footer="708" w:gutter="0"/><w:docGrid w:linePitch="360"/></w:sectPr></w:body></w:document>)"))
        << xml.substr(xml.size() > 300 ? xml.size() - 300 : 0);
    const std::string types = part_of(docx, "[Content_Types].xml");
    for (const char* part : {"/word/settings.xml", "/word/fontTable.xml", "/word/styles.xml"})
        EXPECT_NE(types.find(part), std::string::npos) << part;
    EXPECT_EQ(types.find("footer"), std::string::npos) << "the plain look has no page numbers";
    // Without page numbers or a table of contents there is no field for Word to refresh on
    // opening.
    EXPECT_EQ(part_of(docx, "word/settings.xml").find("updateFields"), std::string::npos);
    // The space after "style" keeps the root element "<w:styles" out of the count.
    EXPECT_EQ(count_of(part_of(docx, "word/styles.xml"), "<w:style "), 1u);
    EXPECT_EQ(body_text_of(docx), "文稿\n\n标题\n\n正文 加粗\n\na\n\nb\n\n1\n\n2");
}

class WordCopyFileTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(WordCopyFileTest, WritesAndReplacesTheCopy) {
    const auto target = dir_ / "起诉状.docx";
    ASSERT_TRUE(write_markdown_docx_file(target, "起诉状", "# 第一稿\n"));
    ASSERT_TRUE(write_markdown_docx_file(target, "起诉状", "# 第二稿\n\n正文"));
    auto read = extraction::extract_docx_text(target);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->body_text, "起诉状\n\n第二稿\n\n正文");
    // One entry in the folder means the second write replaced the first and left no temporary
    // file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(WordCopyFileTest, AFailedWriteLeavesTheOldCopyAndNoTemporaryFile) {
    const auto target = dir_ / "意见书.docx";
    ASSERT_TRUE(write_markdown_docx_file(target, "意见书", "旧的正文"));
    const std::string old_bytes = *core::read_file(target);

    // The system refuses a file above the size limit part-way through the write.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default; once it is ignored, the oversized write returns an
    // error that the code can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered, so it can be raised again without privileges. The package is
    // larger than 512 bytes, so the write breaks off in the middle.
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal handler are put back right after this call and before any
    // assertion, since a failed ASSERT returns at once and would leave the whole process under the
    // limit.
    auto failed = write_markdown_docx_file(target, "意见书", "新的正文");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "写 docx 失败:写临时文件:File too large (os error 27)");
    EXPECT_EQ(*core::read_file(target), old_bytes);
    EXPECT_EQ(body_text_of(old_bytes), "意见书\n\n旧的正文");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1)
        << "no temporary file is left beside the copy";

    auto no_folder = write_markdown_docx_file(dir_ / "缺少的文件夹" / "x.docx", "x", "正文");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().text(), "写 docx 失败:创建临时文件:No such file or directory (os error 2)");

    // A folder in the copy's place cannot be replaced by a file.
    std::filesystem::create_directory(dir_ / "占位.docx");
    // Creating, writing and syncing the temporary file work here; the rename onto a directory is
    // the step that fails.
    auto replaced = write_file_atomically(dir_ / "占位.docx", "bytes", "docx");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "写 docx 失败:原子替换:Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "占位.docx"));
}

}  // namespace
}  // namespace qm::exports
