/*
 * Runs the two template tools end to end on templates built in a temporary folder, compares the
 * exact texts they return, then reopens the produced .docx to check its XML. Templates come from a
 * small hand-written body, from a fuller package that LibreOffice can open, or from LibreOffice
 * itself. The fixture owns the work folder and the tool context; its helpers write a template, run
 * a fill into that folder and read the result back. Tests on hand-written templates finish their
 * plain checks before asking for LibreOffice, while those whose template LibreOffice makes skip at
 * once without it.
 */
#include "casework/office_tools/template_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "documents/docx_package/docx_package.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/office_tools/word_template.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace wt = word_review::testing;
namespace ct = contract_review::testing;
using independent_pi::IndependentToolOutcome;

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string, so a
// conversion that produced nothing shows up as a failed text search in the caller.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A package Word and LibreOffice open: content types and relationships.
std::string word_package(std::string_view body, std::vector<std::pair<std::string, std::string>> more = {}) {
    // The content types and relationships already name word/numbering.xml, so a template with a
    // list only has to supply that part through more.
    std::vector<std::pair<std::string, std::string>> parts = {{"[Content_Types].xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                         "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                         "<Override PartName=\"/word/numbering.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/></Types>"},
                        {"_rels/.rels",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
                        {"word/_rels/document.xml.rels",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" Target=\"numbering.xml\"/></Relationships>"}};
    parts.insert(parts.end(), more.begin(), more.end());
    return wt::docx(body, parts);
}

// Holds the session folder and the context handed to each fill. Outputs go straight into work,
// while small_template keeps its file one folder deeper; files_in relies on that split to count
// outputs alone.
class TemplateToolsTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // canonical throws when the folder does not exist, so the base SetUp has to run first. The
        // tool context then gets the same resolved path that the tests use to build output paths.
        work = fs::canonical(base / "work");
        context.cwd = work;
    }
    fs::path put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before the path reaches a caller. An existing file is overwritten.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Blocks: #0 title, #1 party line, #2 empty, #3 a 2×2 table, then the section.
    fs::path small_template(std::vector<std::pair<std::string, std::string>> more = {}) {
        // Font sizes are in half-points: 32 is reported as 16pt and 24 as 12pt. The paraId on the
        // title is there so that a copy can be checked for its removal, and the second row's first
        // cell has two paragraphs to show how cell text is joined.
        const std::string body =
            "<w:p w14:paraId=\"11\"><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/><w:sz "
            "w:val=\"32\"/></w:rPr><w:t>民事起诉状</w:t></w:r></w:p>"
            "<w:p><w:r><w:rPr><w:sz w:val=\"24\"/></w:rPr><w:t>原告：（此处填写原告信息）</w:t></w:r></w:p><w:p/>"
            "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid><w:tr><w:tc><w:p><w:r><w:t>金额</w:t></w:r></w:p>"
            "</w:tc><w:tc><w:p/></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>甲</w:t></w:r></w:p><w:p><w:r><w:t>乙</w:t>"
            "</w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl><w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>";
        // A stub types part is enough because the tests on this template reopen results through
        // docx_package only; results meant for LibreOffice start from word_package or a
        // LibreOffice file.
        more.insert(more.begin(), {"[Content_Types].xml", "<Types/>"});
        return put(work / "模板" / "起诉状模板.docx", wt::docx(body, more));
    }
    // The output path is joined to work before the call, so a value such as ../out.docx reaches
    // the tool as a path that climbs out of the session folder.
    IndependentToolOutcome fill_with(const fs::path& tmpl, core::Json body, const std::string& path = "成品.docx") {
        return run_fill_word_template({{"template", tmpl.string()}, {"path", (work / path).string()}, {"body", std::move(body)}}, context);
    }
    std::string document_of(const fs::path& docx) {
        auto package = docx_package::open_docx_file(docx);
        // EXPECT is used because a fatal ASSERT cannot return from a function with a result. After
        // a failure the caller gets an empty string and goes on, with the test already marked as
        // failed.
        EXPECT_TRUE(package) << package.error();
        return package ? package->document_xml : std::string();
    }
    size_t files_in(const fs::path& folder) {
        size_t n = 0;
        // Adds 1 for a regular file and 0 for anything else. Subfolders are not entered, so a
        // template in one does not count.
        for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file();
        return n;
    }
    fs::path work;
    independent_pi::IndependentToolContext context;
};

TEST_F(TemplateToolsTest, TheReportNumbersEveryBlock) {
    // The macro part holds a single meaningless byte: its presence is enough for the warning here
    // and for the refusal at the end of the test.
    const fs::path tmpl = small_template({{"word/vbaProject.bin", "x"}});
    // An empty working folder will do, since the template path is absolute.
    const auto report = inspect_word_template({{"path", tmpl.string()}}, fs::path());
    ASSERT_FALSE(report.is_error) << report.text;
    // Three paragraphs and one table make 4. The closing section properties are not a numbered
    // element, but the empty paragraph is, so skipping it when counting by eye would shift the
    // numbers after it.
    EXPECT_TRUE(report.text.starts_with("模板正文共 4 个元素（段落 3、表格 1、其他 0；空段也占号）。")) << report.text;
    EXPECT_NE(report.text.find("\n注意：模板含宏（vbaProject.bin），fill_word_template 会拒绝这份模板。\n#0 段落 「民事起诉状」 | 居中 | 加粗 | 16pt\n"),
              std::string::npos)
        << report.text;
    // The bracketed prompt in #1 earns the instruction mark, and the empty paragraph still gets
    // its own line as #2.
    EXPECT_NE(report.text.find("#1 段落 「原告：（此处填写原告信息）」 | 12pt | 疑似说明性段落\n#2 段落 （空）\n"), std::string::npos)
        << report.text;
    // Rows count from 0. Two paragraphs in one cell are joined with a slash, giving 甲 / 乙, and an
    // empty cell still shows as an empty pair of quotes, so the columns stay aligned.
    EXPECT_NE(report.text.find("#3 表格 2行×2列\n  行0 | 「金额」 | 「」\n  行1 | 「甲 / 乙」 | 「」"), std::string::npos)
        << report.text;
    // Inspecting a template with macros works and only warns; filling from the same file is
    // refused.
    EXPECT_EQ(fill_with(tmpl, {{{"from", 0}}}).text,
              "fill_word_template 失败：模板含宏（vbaProject.bin），为避免把宏带进成品已拒绝；请在 Word 里另存为不含宏的 .docx 再用。");
}

TEST_F(TemplateToolsTest, TheTemplateFolderIsListedTwoLevelsDeep) {
    const fs::path folder = base / "Documents" / "vuzIdo" / "文书模板";
    // Nothing has created the folder yet. That is answered with instructions for making it rather
    // than with an error.
    auto none = inspect_word_template(core::Json::object(), fs::path());
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(none.text, "还没有约定的模板文件夹。请在「文稿」下新建 vuzIdo/文书模板（即 " + folder.string() +
                             "），把 .docx 模板放进去；也可以直接给我某份 .docx 的绝对路径。");
    // Of these seven names three are listed. The ~$ and dot names, the .txt and the file two
    // subfolders down drop out, while the upper-case .DOC stays. Each file holds just one byte, so
    // the listing cannot depend on valid Word contents.
    for (const char* name : {"a.docx", "b.DOC", "~$a.docx", ".hidden.docx", "notes.txt", "sub/c.docx", "sub/deeper/d.docx"})
        put(folder / name, "x");
    // A path of blanks counts as no path and leads to the folder listing.
    const auto listed = inspect_word_template({{"path", "  "}}, fs::path());
    // Comparing the whole text also pins the order of the entries, which directory iteration alone
    // does not guarantee.
    EXPECT_EQ(listed.text, "模板文件夹：" + folder.string() + "\n共 3 个 Word 文件：\n- " + (folder / "a.docx").string() +
                               "\n- " + (folder / "b.DOC").string() + "（.doc 旧格式，需在 Word 里另存为 .docx 才能用）\n- " +
                               (folder / "sub/c.docx").string() + "\n挑一份后，用 inspect_word_template 带 path 检视它的结构。");
}

TEST_F(TemplateToolsTest, ABodyIsBuiltFromCopiedAndRewrittenBlocks) {
    const fs::path tmpl = small_template();
    // The expect value has a space the template lacks and still matches, so spacing is ignored
    // there. Block #1 is used twice with different texts, and the range [2, 3] includes both ends,
    // so it brings in the empty paragraph and the table.
    const auto done = fill_with(tmpl, {{{"from", 0}, {"expect", "民事 起诉状"}},
                                  {{"from", 1}, {"text", "原告：张三，【待核：身份证号】"}, {"bold", false}},
                                  {{"from", 1}, {"text", "原告：李四"}},
                                  {{"from", {2, 3}}}});
    ASSERT_FALSE(done.is_error) << done.text;
    // Blocks #0, #1, #1 and #2 give 4 paragraphs and #3 the table, 5 in all. Only the two items
    // with text count as rewritten, and the one bracketed 【待核：…】 passage is the one highlight.
    EXPECT_EQ(done.text,
              "已按模板生成「成品.docx」（相对会话目录）：正文共 5 个元素（段落 4、表格 1、其他 0），改写文字 2 处，表格重建 0 行，编号重启 0 处。"
              "【待核】片段已标黄 1 处。\n请用 docx_read 读回核对；自动编号的序号在 Word 里才看得到，读回文字里没有。");
    const std::string doc = document_of(work / "成品.docx");
    EXPECT_NE(doc.find("<w:t xml:space=\"preserve\">原告：李四</w:t>"), std::string::npos);
    EXPECT_NE(doc.find("<w:highlight w:val=\"yellow\"/>"), std::string::npos);
    // Paragraph ids have to be unique within a document, and a block may be used more than once,
    // so copies must not carry the template's id.
    EXPECT_EQ(doc.find("w14:paraId"), std::string::npos);
    // The closing section properties are carried over though no body item asks for them; page size
    // would be lost without them.
    EXPECT_NE(doc.find("<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr></w:body>"), std::string::npos);
    // Both uses of #1 replaced its text, so none of the prompt wording may remain.
    EXPECT_EQ(doc.find("此处填写"), std::string::npos);
    // The same name again takes the next free one.
    const auto again = fill_with(tmpl, {{{"from", 0}}});
    // An existing output is kept: the second fill goes to a new name with （2） instead of
    // overwriting it.
    EXPECT_TRUE(again.text.starts_with("已按模板生成「成品（2）.docx」")) << again.text;
}

TEST_F(TemplateToolsTest, EveryItemIsCheckedBeforeAnythingIsWritten) {
    const fs::path tmpl = small_template();
    // One refused body and the refusal expected for it, without the common prefix that the loop
    // adds.
    struct Case {
        core::Json body;
        std::string text;
    };
    // The cases go from the shape of body, through the type and range of from, to fields that
    // cannot be combined, and last to checks against the template's text. With 4 elements the
    // highest valid number is 3, so 4 is refused. A quoted opening is cut after 12 characters,
    // hence 原告：（此处填写原告信息 followed by an ellipsis. In the final case the range [0, 1] copies #1
    // while the next item rewrites it, which would leave both the old and the new wording in the
    // result.
    const std::vector<Case> cases = {
        {core::Json::array(), "body 必须是非空数组"},
        {"x", "body 必须是非空数组"},
        {{{{"from", 0}, {"colour", "red"}}}, "body[0] 含未知字段「colour」"},
        {{{{"from", -1}}}, "body[0]：from 必须是非负整数，或 [起, 止] 两个非负整数（含端点）"},
        {{{{"from", 1.5}}}, "body[0]：from 必须是非负整数，或 [起, 止] 两个非负整数（含端点）"},
        {{{{"from", 4}}}, "body[0]：from=4 超出范围（模板正文共 4 个元素，编号从 0 起）"},
        {{{{"from", {2, 1}}}}, "body[0]：区间 [2, 1] 的起点大于终点"},
        {{{{"from", {0, 1}}, {"text", "x"}}},
         "body[0]：区间 from 只能原样复制，不能带 text / append / rows / bold / restart_numbering；需要改动的元素请单独列出。"},
        {{{{"from", 0}, {"bold", true}}}, "body[0]：bold 只能与 text / append 一起用"},
        {{{{"from", 3}, {"text", "x"}}}, "body[0]：模板 #3 不是普通段落，不能改文字（可原样复制）"},
        {{{{"from", 0}, {"text", "x"}, {"append", "y"}}}, "body[0]：text 与 append 只能二选一"},
        {{{{"from", 0}, {"text", 3}}}, "body[0] 的 text 必须是字符串"},
        {{{{"from", 0}}, {{"from", 1}, {"expect", "被告"}}},
         "body[1]：模板 #1 的开头是「原告：（此处填写原告信息…」，与 expect 不符；已整单拒绝，没有写文件。请先用 inspect_word_template 核对编号。"},
        {{{{"from", {0, 1}}}, {{"from", 1}, {"text", "原告：张三"}}},
         "模板 #1（开头「原告：（此处填写原告信息…」）在 body 里既被原样复制、又被 text / append / rows 改写，成品会同时留下模板原文和新文字，多半是序号看错；已整单拒绝，没有写文件。请核对原样复制的那一项（含区间）是否该去掉；确实要保留原文的，给那一项也写 text。"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_with(tmpl, c.body).text, "fill_word_template 失败：" + c.text) << c.body.dump();
    // A blank block may be copied and rewritten.
    EXPECT_FALSE(fill_with(tmpl, {{{"from", {2, 2}}}, {{"from", 2}, {"text", "补充"}}}).is_error);
    // The single file is the output of the blank-block fill just above. The refused cases left
    // nothing behind, and the template sits in a subfolder that is not counted.
    EXPECT_EQ(files_in(work), 1u);
    // No old.doc was ever written, so the refusal has to come from the file name before any
    // attempt to read it.
    EXPECT_EQ(fill_with(work / "old.doc", {{{"from", 0}}}).text,
              "fill_word_template 失败：这是旧版 .doc 格式，请先在 Word 里另存为 .docx 再用。");
    EXPECT_EQ(fill_with(tmpl, {{{"from", 0}}}, "../out.docx").text, "fill_word_template 失败：只能写入本会话工作目录内的文件");
}

TEST_F(TemplateToolsTest, ALeftOutSectionBreakIsNoted) {
    // Block #1 is a paragraph whose own properties hold a section break. The sectPr at the end of
    // the body belongs to the last section and is not a block.
    const fs::path tmpl = put(work / "分节模板.docx",
                              word_package("<w:p><w:r><w:t>第一节</w:t></w:r></w:p><w:p><w:pPr><w:sectPr/></w:pPr></w:p>"
                                           "<w:p><w:r><w:t>第二节</w:t></w:r></w:p><w:sectPr/>"));
    // Leaving out #1 does not fail the fill: the document is written and the reply carries a note
    // about the missing break.
    const auto done = fill_with(tmpl, {{{"from", 0}}, {{"from", 2}}});
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_NE(done.text.find("\n注意：模板里有 1 个带分节符的段落没有列入 body，分节和页眉页脚可能与模板不同。\n请用 docx_read 读回核对"),
              std::string::npos)
        << done.text;
    // Copying is the one thing allowed for such a paragraph, as its properties carry the layout of
    // the section it ends.
    EXPECT_EQ(fill_with(tmpl, {{{"from", 1}, {"text", "x"}}}).text,
              "fill_word_template 失败：body[0]：模板 #1 是带分节符的段落，不能改文字，请原样复制。");
}

// A table rebuilt from its template rows: the new texts land in the cells
// and LibreOffice reads them.
TEST_F(TemplateToolsTest, ATableIsRebuiltRowByRow) {
    const std::string table = "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid><w:tr><w:tc><w:p><w:r><w:t>金额</w:t></w:r></w:p>"
                              "</w:tc><w:tc><w:p/></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>甲</w:t></w:r></w:p></w:tc><w:tc><w:p/>"
                              "</w:tc></w:tr></w:tbl>";
    // Three empty paragraphs come first so that the table is block #3.
    const fs::path tmpl = put(work / "表格模板.docx", word_package("<w:p/><w:p/><w:p/>" + table + "<w:sectPr/>"));
    // Row 0 serves as the pattern for two new rows, and row 1 has no cells list and is copied as
    // it is. For a table, expect is compared with the text it opens with, here 金额.
    const auto done = fill_with(tmpl, {{{"from", 3},
                                        {"expect", "金额"},
                                        {"rows", {{{"from_row", 0}, {"cells", {"金额", "100元【待核】"}}},
                                                  {{"from_row", 0}, {"cells", {"利息", "5元"}}},
                                                  {{"from_row", 1}}}}}});
    ASSERT_FALSE(done.is_error) << done.text;
    // Two rows with two given cells each make 4 rewritten texts; the copied row adds none to that
    // figure but does count among the 3 rebuilt rows.
    EXPECT_TRUE(done.text.find("正文共 1 个元素（段落 0、表格 1、其他 0），改写文字 4 处，表格重建 3 行") != std::string::npos)
        << done.text;
    EXPECT_NE(done.text.find("【待核】片段已标黄 1 处。"), std::string::npos) << done.text;
    // Even an empty rows list is refused by naming the kind of block, so that message takes
    // priority over any about the list itself.
    EXPECT_EQ(fill_with(tmpl, {{{"from", 0}, {"rows", core::Json::array()}}}).text,
              "fill_word_template 失败：body[0]：模板 #0 不是表格，不能带 rows");
    EXPECT_EQ(fill_with(tmpl, {{{"from", 3}, {"rows", {{{"from_row", 0}}}}, {"bold", true}}}).text,
              "fill_word_template 失败：body[0]：rows 不能与 text / append / bold / restart_numbering 同用");
    // GTEST_SKIP returns from the test at this point, so the checks above still run on a machine
    // without LibreOffice.
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const std::string flat = read_all(ct::soffice_convert(dir, work / "成品.docx", "txt:Text (encoded):UTF8", "txt"));
    // 甲 comes from the row copied without a cells list; the other words were supplied by the fill.
    for (const char* text : {"100元【待核】", "利息", "5元", "甲"}) EXPECT_NE(flat.find(text), std::string::npos) << text << "\n" << flat;
}

// A numbered list restarted halfway: the numbering part gains an instance,
// later copies of the list follow it, and LibreOffice counts from 1 again.
TEST_F(TemplateToolsTest, ARestartedListCountsAgainFromOne) {
    // Both paragraphs point to numId 1, so Word treats them as one running list until a restart
    // gives a later item another instance.
    const std::string numbered = "<w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>";
    const std::string body = "<w:p>" + numbered + "<w:r><w:t>甲项</w:t></w:r></w:p><w:p>" + numbered +
                             "<w:r><w:t>乙项</w:t></w:r></w:p><w:sectPr/>";
    // Level 0 is decimal, starts at 1 and uses the pattern %1., from which the report derives its
    // sample 1. for the first item.
    const std::string numbering =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:numbering "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:abstractNum w:abstractNumId=\"0\">"
        "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl>"
        "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
    const fs::path tmpl = put(work / "清单模板.docx",
        word_package(body, {{"word/numbering.xml", numbering}}));
    const auto report = inspect_word_template({{"path", tmpl.string()}}, fs::path());
    EXPECT_NE(report.text.find("#0 段落 「甲项」 | 编号 numId=1 ilvl=0 样例「1.」"), std::string::npos) << report.text;
    // Without a restart the numbering part is written back byte for byte.
    ASSERT_FALSE(fill_with(tmpl, {{{"from", 0}}}, "无重启.docx").is_error);
    auto plain = docx_package::open_docx_file(work / "无重启.docx");
    // Fatal, because the loop below reads the parts through this result.
    ASSERT_TRUE(plain);
    for (const auto& part : plain->parts)
        if (part.name == "word/numbering.xml") EXPECT_EQ(part.bytes, numbering);

    // Item one keeps the original list, item two restarts it, and item three asks for no restart
    // itself but must follow the new instance.
    const auto done = fill_with(tmpl, {{{"from", 0}},
                                       {{"from", 1}, {"text", "丙项"}, {"restart_numbering", true}},
                                       {{"from", 1}, {"text", "丁项"}}},
                                "清单.docx");
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_NE(done.text.find("编号重启 1 处。"), std::string::npos) << done.text;
    const std::string doc = document_of(work / "清单.docx");
    const auto occurrences = [&](std::string_view needle) {
        size_t n = 0;
        // Each search resumes one byte past the last hit, so the loop moves forward and ends at
        // npos.
        for (size_t at = doc.find(needle); at != std::string::npos; at = doc.find(needle, at + 1)) ++n;
        return n;
    };
    // 甲项 alone stays on instance 1. 丙项 and 丁项 both move to the added instance 2, although both
    // were built from a block that refers to 1.
    EXPECT_EQ(occurrences("<w:numId w:val=\"1\"/>"), 1u);
    EXPECT_EQ(occurrences("<w:numId w:val=\"2\"/>"), 2u);
    EXPECT_EQ(fill_with(tmpl, {{{"from", 0}, {"restart_numbering", "yes"}}}).text,
              "fill_word_template 失败：body[0] 的 restart_numbering 必须是 true 或 false");
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto text = ct::soffice_convert(dir, work / "清单.docx", "txt:Text (encoded):UTF8", "txt");
    const std::string flat = read_all(text);
    // Without the restart 丙项 would read 2. and 丁项 3.; the order check also makes sure the items
    // were written in body order.
    const size_t a = flat.find("1. 甲项"), b = flat.find("1. 丙项"), c = flat.find("2. 丁项");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << flat;
}

// A template LibreOffice wrote: the filled document opens in LibreOffice
// with the new words and the template's table.
TEST_F(TemplateToolsTest, LibreOfficeReadsTheFilledDocument) {
    // The skip comes first here because the template itself is made by LibreOffice.
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const fs::path made = ct::make_docx(dir, "授权委托书",
                                        ct::odf_paragraph("授权委托书") + ct::odf_paragraph("委托人：某某") +
                                            ct::odf_table({"受托人|律师", "权限|一般代理"}));
    const auto report = inspect_word_template({{"path", made.string()}}, fs::path());
    ASSERT_FALSE(report.is_error) << report.text;
    // Blocks 0 to 2 are the title, the client line and the table. The expect value 委托人 is only the
    // start of 委托人：某某, which is enough to match.
    const auto done = run_fill_word_template(
        {{"template", made.string()},
         {"path", (work / "委托书.docx").string()},
         {"body", {{{"from", 0}}, {{"from", 1}, {"expect", "委托人"}, {"text", "委托人：王五公司"}}, {{"from", 2}}}}},
        context);
    ASSERT_FALSE(done.is_error) << done.text << "\n" << report.text;
    const auto text = ct::soffice_convert(dir, work / "委托书.docx", "txt:Text (encoded):UTF8", "txt");
    const std::string flat = read_all(text);
    EXPECT_NE(flat.find("委托人：王五公司"), std::string::npos) << flat;
    // The old name must be gone, which shows that the text was replaced and not added to.
    EXPECT_EQ(flat.find("某某"), std::string::npos) << flat;
    EXPECT_NE(flat.find("一般代理"), std::string::npos) << flat;
}

// A template LibreOffice wrote with an automatic list, a column merged over
// two rows and two section breaks (one of them into two columns). The
// blocks are found by their words, as a lawyer reads the report.
TEST_F(TemplateToolsTest, ALibreOfficeTemplateWithAListAMergedTableAndSectionsIsFilled) {
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    // Builds one table cell; attributes is where the row span for the merged cell goes in.
    const auto cell = [](std::string_view text, std::string_view attributes = "") {
        return "<table:table-cell " + std::string(attributes) + " office:value-type=\"string\">" + ct::odf_paragraph(text) +
               "</table:table-cell>";
    };
    std::string list = "<text:list text:style-name=\"L1\">";
    for (const char* item : {"甲项", "乙项", "丙项", "丁项"}) list += "<text:list-item>" + ct::odf_paragraph(item) + "</text:list-item>";
    list += "</text:list>";
    const fs::path fodt = dir / "答辩状模板.fodt";
    // Flat OpenDocument source: a title, a four-item list, a three-column table, a two-column
    // section and a closing line. The cell 书证 spans two rows, so the third row starts with a
    // covered cell in its place. The temporary stream closes at the end of the statement, before
    // the conversion reads the file.
    std::ofstream(fodt, std::ios::binary)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
           "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
           "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\" "
           "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>"
           "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\" style:num-suffix=\".\" "
           "style:num-format=\"1\"/></text:list-style><style:style style:name=\"S1\" style:family=\"section\">"
           "<style:section-properties><style:columns fo:column-count=\"2\"/></style:section-properties></style:style>"
           "</office:automatic-styles><office:body><office:text>"
        << ct::odf_paragraph("答辩状") << list
        << "<table:table table:name=\"证据\"><table:table-column table:number-columns-repeated=\"3\"/><table:table-row>"
        << cell("类别") << cell("证据") << cell("目的") << "</table:table-row><table:table-row>"
        << cell("书证", "table:number-rows-spanned=\"2\"") << cell("合同") << cell("证明成立")
        << "</table:table-row><table:table-row><table:covered-table-cell/>" << cell("收据") << cell("证明付款")
        << "</table:table-row></table:table><text:section text:style-name=\"S1\" text:name=\"分栏\">"
        << ct::odf_paragraph("分栏内容") << "</text:section>" << ct::odf_paragraph("此致")
        << "</office:text></office:body></office:document>";
    const fs::path made = ct::soffice_convert(dir, fodt, "docx:MS Word 2007 XML", "docx");
    ASSERT_TRUE(fs::exists(made));

    // The test parses the template itself to find block numbers by wording, because the layout
    // LibreOffice writes is not fixed by this test.
    auto package = open_template_docx(made.string(), "template", fs::path());
    ASSERT_TRUE(package) << package.error();
    auto parsed = parse_template_body(package->document_xml);
    ASSERT_TRUE(parsed) << parsed.error();
    // A reference into parsed, which therefore has to outlive every use of blocks below.
    const auto& blocks = parsed->body.blocks;
    // Compares the whole text of a block, not a part of it, and returns the first match. The node
    // list runs parallel to the blocks, so one index serves both. A miss records a failure and
    // returns 0 so that the caller can carry on.
    const auto block_with = [&](std::string_view words) -> std::size_t {
        for (std::size_t n = 0; n < blocks.size(); ++n)
            if (parsed->tree.text(parsed->block_nodes[n]) == words) return n;
        ADD_FAILURE() << "no block reads " << words;
        return 0;
    };
    std::vector<std::size_t> breaks;
    // Only paragraphs are considered, so the section properties that close the body are not taken
    // for a break.
    for (std::size_t n = 0; n < blocks.size(); ++n)
        if (blocks[n].kind == BlockKind::Paragraph &&
            block_xml(package->document_xml, blocks[n]).find("<w:sectPr") != std::string_view::npos)
            breaks.push_back(n);
    // Fatal, since both entries are indexed below: they mark where the two-column section begins
    // and ends.
    ASSERT_EQ(breaks.size(), 2u) << package->document_xml;
    // A table's text is its cells joined by line breaks. The three-by-three grid gives only 8
    // entries because the covered cell adds none.
    const std::size_t first = block_with("甲项"), table = block_with("类别\n证据\n目的\n书证\n合同\n证明成立\n收据\n证明付款");
    ASSERT_EQ(blocks[table].kind, BlockKind::Table);
    ASSERT_NE(block_xml(package->document_xml, blocks[table]).find("<w:vMerge w:val=\"restart\"/>"), std::string_view::npos);

    // The restart falls on the third list item and the fourth, copied untouched, has to follow it.
    // In table row 2 the first text is empty because that cell continues the merge from the row
    // above. The range runs from one break to the other and so brings the section's content along.
    const core::Json body = {
        {{"from", block_with("答辩状")}},
        {{"from", first}, {"expect", "甲项"}, {"text", "甲项（已核）"}},
        {{"from", first + 1}},
        {{"from", first + 2}, {"expect", "丙项"}, {"text", "丙项重排"}, {"restart_numbering", true}},
        {{"from", first + 3}},
        {{"from", table},
         {"rows", {{{"from_row", 0}},
                   {{"from_row", 1}, {"cells", {"书证", "借条", "证明借款"}}},
                   {{"from_row", 2}, {"cells", {"", "转账记录", "证明交付"}}}}}},
        {{"from", {breaks[0], breaks[1]}}},
        {{"from", block_with("此致")}, {"expect", "此致"}},
    };
    // Refused whole, and nothing written: a wrong expect, a rewritten section break.
    core::Json wrong = body;
    // Index 7 is the closing line. 此致敬礼 is longer than the block's 此致, so it cannot match its
    // opening.
    wrong[7]["expect"] = "此致敬礼";
    EXPECT_TRUE(fill_with(made, wrong).text.starts_with("fill_word_template 失败：body[7]：模板 #")) << fill_with(made, wrong).text;
    core::Json rewritten_break = body;
    // Index 6 was the range over both breaks; it becomes a rewrite of the first break alone.
    rewritten_break[6] = {{"from", breaks[0]}, {"text", "改掉分节"}};
    EXPECT_EQ(fill_with(made, rewritten_break).text,
              fmt::format("fill_word_template 失败：body[6]：模板 #{} 是带分节符的段落，不能改文字，请原样复制。", breaks[0]));
    // Both refused fills used the default output name, while the accepted one below has its own,
    // so this file would exist only if a refusal had written something.
    EXPECT_FALSE(fs::exists(work / "成品.docx"));

    const auto done = fill_with(made, body, "答辩状.docx");
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_NE(done.text.find("编号重启 1 处。"), std::string::npos) << done.text;
    // Both breaks were copied, so the note about left-out section breaks must not appear.
    EXPECT_EQ(done.text.find("注意：模板里有"), std::string::npos) << done.text;
    const std::string doc = document_of(work / "答辩状.docx");
    // Each break paragraph has to turn up unchanged, byte for byte, in the new document.
    for (std::size_t n : breaks)
        EXPECT_NE(doc.find(block_xml(package->document_xml, blocks[n])), std::string::npos) << "section break #" << n;

    // LibreOffice reads the values, the restarted numbers, the merge and the two columns back.
    const std::string flat = read_all(ct::soffice_convert(dir, work / "答辩状.docx", "txt:Text (encoded):UTF8", "txt"));
    std::size_t from = 0;
    // Every search starts where the previous line was found, so the lines must occur in this
    // order. 丙项重排 reads 1. and 丁项 2., as the restart demands. A missing line leaves the position
    // alone, and the remaining lines are still checked.
    for (const char* line : {"答辩状", "1. 甲项（已核）", "2. 乙项", "1. 丙项重排", "2. 丁项", "借条", "转账记录", "分栏内容", "此致"}) {
        const std::size_t at = flat.find(line, from);
        EXPECT_NE(at, std::string::npos) << line << " after byte " << from << "\n" << flat;
        if (at != std::string::npos) from = at;
    }
    // 合同 stood in row 1 of the template and was replaced by 借条.
    EXPECT_EQ(flat.find("合同"), std::string::npos) << flat;
    // Plain text shows neither merges nor columns, so the result is also converted back to flat
    // OpenDocument, where both appear as attributes.
    const std::string odf = read_all(ct::soffice_convert(dir, work / "答辩状.docx", "fodt", "fodt"));
    EXPECT_NE(odf.find("table:number-rows-spanned=\"2\""), std::string::npos);
    EXPECT_NE(odf.find("fo:column-count=\"2\""), std::string::npos);
}

}  // namespace
}  // namespace qm::office_tools
