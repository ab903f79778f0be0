/*
 * Calls read_document_arm on small files written to a temporary folder and compares whole answers,
 * including the flags that mark document text and a cut page. Tables of cases cover paging,
 * refusals, scans and queries. Most calls go through a helper without a working folder, so they
 * need absolute paths. The PDFs are written by hand as strings, and the encrypted one is made with
 * the qpdf program when that is installed.
 */
#include "casework/office_tools/read_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fs_test_support.h"
#include "casework/office_tools/document_reading.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// One page, no text layer: a scan.
const std::string kBlankPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// The empty context has no working folder, so a relative path passed through here is refused.
independent_pi::IndependentToolOutcome call(core::Json args) {
    return read_document_arm(args, independent_pi::IndependentToolContext{});
}

// A relative path is read from the session's working folder, as every tool
// of the session reads one; a session without a folder takes absolute paths.
TEST(ReadDocument, ARelativePathIsReadFromTheWorkingFolder) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "材料" / "说明.txt", "借款十万元");
    independent_pi::IndependentToolContext context;
    context.cwd = dir.path();
    const auto read = read_document_arm({{"path", "材料/说明.txt"}}, context);
    ASSERT_FALSE(read.is_error) << read.text;
    EXPECT_NE(read.text.find("借款十万元"), std::string::npos) << read.text;
    // The same argument without a working folder must fail, which shows that the read above
    // depended on cwd and not on the process's own directory.
    EXPECT_EQ(read_document_arm({{"path", "材料/说明.txt"}}, independent_pi::IndependentToolContext{}).text,
              "read_document 失败：path 必须是绝对路径");
}

TEST(ReadDocument, PagesAreCutByCharactersWithTheirHint) {
    testing::TempDir dir;
    struct Case {
        std::string name;
        std::size_t chars;
        core::Json args;
        std::string expected;
        bool cut = false;  // marked as stopping short of the end
        bool text = true;  // marked as the document's own text
    };
    // The header counts the whole text, 200005 characters, although the page that follows holds at
    // most 200000.
    const std::string h200k = "【本机读取 · 格式：txt · 共 200005 字】\n\n";
    // In zero.txt a max_chars of 0 is raised to 1, so one character is shown and 2 remain. In
    // big.txt 500000 is lowered to 200000, leaving 5. exact.txt and over.txt sit on both sides of
    // the default of 50000: the first carries no hint, the second leaves 1 character.
    const std::vector<Case> cases = {
        {"zero.txt", 3, {{"max_chars", 0}},
         "【本机读取 · 格式：txt · 共 3 字】\n\n字\n\n（已截取前 1 字，共 3 字，还有 2 字，继续读用 offset: 1；也可用 max_chars 调大，上限 "
         "200000；要找某一节请用 query）", true},
        {"big.txt", 200005, {{"max_chars", 500000}},
         h200k + repeat("字", 200000) +
             "\n\n（已截取前 200000 字，共 200005 字，还有 5 字，继续读用 offset: 200000；也可用 max_chars 调大，上限 200000；要找某一节请用 query）", true},
        {"exact.txt", 50000, core::Json::object(), "【本机读取 · 格式：txt · 共 50000 字】\n\n" + repeat("字", 50000)},
        {"over.txt", 50001, core::Json::object(),
         "【本机读取 · 格式：txt · 共 50001 字】\n\n" + repeat("字", 50000) +
             "\n\n（已截取前 50000 字，共 50001 字，还有 1 字，继续读用 offset: 50000；也可用 max_chars 调大，上限 200000；要找某一节请用 query）", true},
        {"mid.TXT", 5, {{"offset", 2}, {"max_chars", 2}},
         "【本机读取 · 格式：txt · 共 5 字】\n\n字字\n\n（已读第 2–4 字，共 5 字，还有 1 字，继续读用 offset: 4；也可用 max_chars 调大，上限 200000；要找某一节请用 query）", true},
        {"tail.txt", 5, {{"offset", 3}}, "【本机读取 · 格式：txt · 共 5 字】\n\n字字\n\n（已从第 3 字起读到末尾，共 5 字）"},
        {"end.txt", 5, {{"offset", 5}},
         "【本机读取 · 格式：txt · 共 5 字】\n\n（offset 5 已超过全文长度 5 字，没有更多内容；要从头读请去掉 offset。）", false, false},
        {"empty.txt", 0, core::Json::object(), "【本机读取 · 格式：txt · 共 0 字】\n\n（没有读到任何文字。如果这是扫描件，请改用 ocr_extract。）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        // 字 takes three bytes in UTF-8, so a count or cut by bytes would give other numbers than
        // those expected, or split a character.
        testing::write_file(file, repeat("字", c.chars));
        core::Json args = c.args;
        args["path"] = file.string();
        const auto out = call(args);
        // Shows at most the first 300 bytes on failure, since an answer here can hold 200000
        // characters.
        EXPECT_FALSE(out.is_error) << out.text.substr(0, 300);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.document_text, c.text);
        EXPECT_EQ(out.document_cut, c.cut);
    }
}

TEST(ReadDocument, RefusalsNameWhatTheAgentCanCorrect) {
    testing::TempDir dir;
    testing::write_file(dir / "a.txt", "正文");
    // The folder carries a .txt ending, so it must be recognised by its file type and not by its
    // name.
    fs::create_directories(dir / "文件夹.txt");
    // The target is an ordinary readable file in the same folder; the link is refused all the
    // same.
    fs::create_symlink(dir / "a.txt", dir / "link.txt");
    testing::write_file(dir / "录音.mp3", "ID3");
    // The content is valid text, so the refusal below rests on the extension alone.
    testing::write_file(dir / "数据.bin", "x");
    // Sparse files: the size check runs before anything is read.
    for (const auto& [name, size] : {std::pair{"60m.txt", std::uintmax_t{60} << 20},
                                     std::pair{"edge.txt", (std::uintmax_t{50} << 20) + 1}}) {
        // edge.txt is one byte over 50 MiB and shows as 50.0 MB after rounding, yet it must be
        // refused.
        testing::write_file(dir / name, "");
        fs::resize_file(dir / name, size);
    }
    struct Case {
        core::Json args;
        std::string reason;
    };
    // An array has no path to look up and gets the same answer as a blank path. Expected reasons
    // leave out the common prefix, which the loop adds.
    const std::vector<Case> cases = {
        {core::Json::array(), "path 必填"},
        {{{"path", "  "}}, "path 必填"},
        {{{"path", "a.txt"}}, "path 必须是绝对路径"},
        {{{"path", (dir / "没有.txt").string()}}, "文件不存在或不可读"},
        {{{"path", (dir / "文件夹.txt").string()}}, "这是一个文件夹，不是文件；请给具体文件的路径"},
        {{{"path", (dir / "link.txt").string()}}, "只能读取普通文件"},
        {{{"path", (dir / "60m.txt").string()}}, "文件过大（60.0 MB），超过 50 MB 上限"},
        {{{"path", (dir / "edge.txt").string()}}, "文件过大（50.0 MB），超过 50 MB 上限"},
        {{{"path", (dir / "录音.mp3").string()}}, "这是音频文件，read_document 读不了文字；转写需要用户在软件里主动触发。"},
        {{{"path", (dir / "数据.bin").string()}},
         "不支持读取 .bin 格式；可读：pdf（有文字层）、docx、xlsx、xls、csv、txt、md。图片或扫描件请用 ocr_extract。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = call(c.args);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.text, "read_document 失败：" + c.reason);
        // A refusal must not be marked as document text, or its wording could be taken for the
        // content of the file.
        EXPECT_FALSE(out.document_text);
    }
}

TEST(ReadDocument, ScansAndPicturesGetTheRecognitionNoteNotARefusal) {
    testing::TempDir dir;
    testing::write_file(dir / "照片.JPG", "\xFF\xD8\xFF");
    testing::write_file(dir / "扫描.pdf", kBlankPdf);
    // The expected kind is in lower case even for 照片.JPG, so this also checks that the ending is
    // folded before the note is written.
    for (const auto& [name, ext] : {std::pair{"照片.JPG", "jpg"}, std::pair{"扫描.pdf", "pdf"}}) {
        SCOPED_TRACE(name);
        const auto out = call({{"path", (dir / name).string()}});
        EXPECT_FALSE(out.is_error) << out.text;
        EXPECT_EQ(out.text, scan_file_note(ext));
        EXPECT_FALSE(out.document_text);
    }
    // A file named .pdf that is no PDF is not taken for an encrypted one.
    testing::write_file(dir / "假.pdf", "这不是 PDF");
    const auto fake = call({{"path", (dir / "假.pdf").string()}});
    // Checks just that the encryption wording is absent; what else is said about such a file is
    // left open.
    EXPECT_EQ(fake.text.find("加密 PDF"), std::string::npos) << fake.text;
}

TEST(ReadDocument, AnEncryptedPdfIsRefusedBeforeItsTextIsRead) {
    testing::TempDir dir;
    testing::write_file(dir / "plain.pdf", kBlankPdf);
    // The first two words after --encrypt are the user and the owner password. The user password
    // is what makes the file need one to open. The single quotes keep a path with spaces in one
    // piece.
    const std::string command = "qpdf --encrypt user owner 256 -- '" + (dir / "plain.pdf").string() + "' '" +
                                (dir / "locked.pdf").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    // The exit status is ignored, so the presence of the output file decides whether the test can
    // go on.
    if (!fs::exists(dir / "locked.pdf")) GTEST_SKIP() << "qpdf is not available";
    const auto out = call({{"path", (dir / "locked.pdf").string()}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text,
              "read_document 失败：这是加密 PDF，本机已判定有打开密码，未上传任何内容。请向对方索要密码或未加密版本；不要尝试猜密码。");
}

TEST(ReadDocument, AQueryFindsParagraphsAndABlankOneReadsThePage) {
    testing::TempDir dir;
    // The middle paragraph holds a Word link field. The expected line closes up around it, so the
    // field code and the spaces beside it must be gone before the search.
    testing::write_file(dir / "合同.md", "第一条 定义\n\n第二条 违约金 HYPERLINK \"http://x\" 为百分之十\n\n第三条 管辖\n");
    // In a spreadsheet kind each row counts as one paragraph, so a hit returns its row alone when
    // context is 0.
    testing::write_file(dir / "表.csv", "甲,1\n乙,违约\n丙,3\n");
    testing::write_file(dir / "配置.json", "{\"违约\": true}");
    struct Case {
        std::string file;
        core::Json args;
        bool found;         // a find answer rather than a page
        std::string holds;  // a line of the answer
    };
    // Paragraph numbers start at 0, so [#1] is the second paragraph or row. The query 不存在| still
    // has one term and gives a search answer without hits, while a lone | has none and gives the
    // page. The JSON file checks the raw-text path.
    const std::vector<Case> cases = {
        {"合同.md", {{"query", "违约金"}, {"context", 0}}, true, "[#1] 第二条 违约金为百分之十"},
        {"合同.md", {{"query", "不存在|"}}, true, "未命中"},
        {"合同.md", {{"query", " | "}}, false, "第三条 管辖"},
        {"表.csv", {{"query", "违约"}, {"context", 0}}, true, "[#1] 乙,违约"},
        {"配置.json", core::Json::object(), false, "{\"违约\": true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.args.dump());
        core::Json args = c.args;
        args["path"] = (dir / c.file).string();
        const auto out = call(args);
        EXPECT_FALSE(out.is_error) << out.text;
        // The heading tells a search answer from a page, so it shows which way the query was
        // handled.
        EXPECT_EQ(out.text.starts_with("【本机读取 · 找内容"), c.found) << out.text;
        // A find answer is paragraphs picked out, not the document's text.
        EXPECT_EQ(out.document_text, !c.found);
        EXPECT_NE(out.text.find(c.holds), std::string::npos) << out.text;
        EXPECT_EQ(out.text.find("HYPERLINK"), std::string::npos) << out.text;
    }
}

// A drawn PDF puts white space between CJK characters and between digits; a
// query is found across it as the case's material search finds it, and the
// paragraph comes back as it stands in the file.
TEST(ReadDocument, AQueryLooksPastTheGapsADrawnPdfPutsBetweenCjkCharactersAndDigits) {
    testing::TempDir dir;
    // Four paragraphs, numbered 0 to 3: the heading, the spaced title, the amount and the Latin
    // letters. The expected [#1], [#2] and [#3] and the total of 4 below follow from this.
    testing::write_file(dir / "起诉状.txt", "第一条 定义\n\n民 事 起 诉 状\n\n借款 1 0 0 0 0 0 元\n\nabc def\n");
    // One page drawing the digits of "2024" each set apart, which reads back as "2 0 2 4".
    const std::string stream = "BT /F1 12 Tf 72 700 Td [(2) -900 (0) -900 (2) -900 (4)] TJ ET";
    testing::write_file(dir / "日期.pdf",
                        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
                        "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n4 0 obj<</Length " +
                            std::to_string(stream.size()) + ">>stream\n" + stream +
                            "\nendstream\nendobj\n5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
                            "trailer<</Root 1 0 R>>\n%%EOF\n");
    const struct {
        std::string file, query;
        std::string holds;  // a line of the answer
    } cases[] = {
        {"起诉状.txt", "民事起诉状", "[#1] 民 事 起 诉 状"},
        {"起诉状.txt", "民 事起诉状", "[#1] 民 事 起 诉 状"},
        {"起诉状.txt", "不存在|事起诉", "命中 1 段 / 共 4 段"},
        {"起诉状.txt", "100000", "[#2] 借款 1 0 0 0 0 0 元"},
        // Only CJK characters and digits close up: a gap between letters, or
        // between a Han character and a digit, stays a gap.
        {"起诉状.txt", "abcdef", "未命中"},
        {"起诉状.txt", "ABC DEF", "[#3] abc def"},
        {"起诉状.txt", "借款100000", "未命中"},
        {"日期.pdf", "2024", "] 2 0 2 4"},
    };
    // Context 0 keeps neighbouring paragraphs out of the answer, so a match on the expected line
    // cannot come from text shown beside a hit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.query);
        const auto out = call({{"path", (dir / c.file).string()}, {"query", c.query}, {"context", 0}});
        ASSERT_FALSE(out.is_error) << out.text;
        // The heading repeats the query as typed, gaps included, even where the search itself
        // closes them up.
        EXPECT_TRUE(out.text.starts_with("【本机读取 · 找内容「" + c.query + "」"));
        // The PDF case starts at the closing bracket, so it checks the spaced digits without
        // fixing the paragraph number.
        EXPECT_NE(out.text.find(c.holds), std::string::npos) << out.text;
    }
}

}  // namespace
}  // namespace qm::office_tools
