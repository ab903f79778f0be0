/*
 * Runs export_document end to end against a temporary working folder and compares the exact answer
 * text and the files left on disk. The fixture supplies the context and keeps source files in a
 * folder apart from the output. The cases cover refusals, plain and designed pages, both deck
 * kinds, drawn diagrams, file conversion and a typeset PDF. Where one test exports to the same
 * name repeatedly, its cases depend on their order, because each success takes the next free
 * number.
 */
#include "casework/office_tools/export_document.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/commands/command_table.h"
#include "foundation/core/process.h"
#include "case/extraction/extraction_test_support.h"
#include "fs_test_support.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace xt = extraction::testing;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// content check and not as an exception.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {(std::istreambuf_iterator<char>(in)), {}};
}

// Sets up a context with a working folder, a database and a data space but no application handle.
// A test that needs the AI deck has to add the handle itself.
class ExportDocumentTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // Canonical, so that links in the temporary path are resolved once and cwd and the paths
        // built by at() share the same prefix.
        work = fs::canonical(base / "work");
        context.cwd = work;
        // Aliases an empty shared_ptr: the result points at the fixture's database but owns
        // nothing, so dropping the context does not delete it.
        context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
        context.data_space_id = space;
        // Beside the working folder and not inside it, which lets a test assert that work is empty
        // even after writing source files.
        sources = base / "sources";
        fs::create_directories(sources);
    }
    fs::path source(const std::string& name, const std::string& bytes) {
        qm::testing::write_file(sources / name, bytes);
        return sources / name;
    }
    // A file name in the working folder as the writers take it.
    std::string at(const fs::path& name) const { return (work / name).string(); }
    fs::path work, sources;
    independent_pi::IndependentToolContext context;
};

// Holds a {} for the source label. Since it is not a compile-time format string, the tests fill it
// through fmt::runtime.
const std::string kNote = "\n注意：这是按{}重新排版生成的，只带文字；原稿里的图片、页眉页脚版式、精确分页都不保留。如果用户要的是与原稿一模一样的 PDF"
                          "（含图片 / 盖章页），请让用户在 Word 里「另存为 PDF」，不要用别的转换工具。";

// Each case is built to fail at one check and expects that check's exact words. The last ones pass
// read_request and are refused while rendering, still before anything is written.
TEST_F(ExportDocumentTest, EveryArgumentIsCheckedBeforeAnythingIsRendered) {
    const fs::path big = sources / "大.md";
    { std::ofstream(big) << "x"; }
    // Grows the one-byte file to 25 MB without writing content. The size check refuses it before
    // reading, and the message shows 25.0.
    fs::resize_file(big, 25ull * 1024 * 1024);
    const fs::path md = source("稿.md", "# 稿\n\n正文");
    // A folder with an accepted extension, so the refusal must come from the file-type check and
    // not from the extension.
    fs::create_directories(sources / "夹.md");
    struct Case {
        core::Json args;
        // The message without the common prefix, which the loop puts in front.
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{"markdown", "正文"}}, "path 必填"},
        {{{"path", at("a.pdf")}, {"format", "docx"}, {"markdown", "正文"}},
         "没有格式「docx」；可选 pdf / html / deck / deck_ai（要 Word 请用 docx_write）"},
        {{{"path", at("a.docx")}, {"markdown", "正文"}}, "不填 format 时，path 的扩展名必须是 .pdf 或 .html"},
        {{{"path", at("a.htm")}, {"markdown", "正文"}}, "只支持 .html 文件"},
        {{{"path", at("a.html")}, {"format", "pdf"}, {"markdown", "正文"}}, "只支持 .pdf 文件"},
        {{{"path", at("a.html")}, {"markdown", "正文"}, {"source_path", md.string()}}, "markdown 与 source_path 只能给一个"},
        {{{"path", at("a.html")}}, "需要 markdown（直接给正文）或 source_path（已有 Word / Markdown / 文本）之一"},
        {{{"path", at("a.html")}, {"markdown", " "}}, "需要 markdown（直接给正文）或 source_path（已有 Word / Markdown / 文本）之一"},
        // Read from the working folder, which holds no such file.
        {{{"path", at("a.html")}, {"source_path", "无稿.md"}}, "source_path 文件不存在或不可读"},
        {{{"path", at("a.html")}, {"source_path", (sources / "无.md").string()}}, "source_path 文件不存在或不可读"},
        {{{"path", at("a.html")}, {"source_path", (sources / "夹.md").string()}}, "source_path 必须是普通文件"},
        {{{"path", at("a.html")}, {"source_path", big.string()}}, "source_path 文件过大（25.0 MB），超过 20 MB 上限"},
        {{{"path", at("a.html")}, {"source_path", source("稿.pdf", "%PDF").string()}}, "source_path 只支持 .docx / .md / .markdown / .txt"},
        {{{"path", at("a.html")}, {"source_path", source("坏.txt", "\xff\xfe").string()}}, "source_path 不是 UTF-8 文本"},
        {{{"path", at("a.html")}, {"source_path", source("图.docx", xt::docx(xt::picture("rId9"))).string()}},
         "这份 Word 读不出文字（可能是纯图片文档）；请让用户在 Word 里「另存为 PDF」"},
        {{{"path", at("a.html")}, {"markdown", std::string(200001, 'a')}}, "正文过长，上限 200000 字；请拆成几份文档"},
        {{{"path", at("a.html")}, {"markdown", "正文"}, {"title", std::string(201, 'x')}}, "title 不能超过 200 字"},
        {{{"path", at("a.html")}, {"format", "deck"}, {"markdown", "正文"}, {"template", "t1"}}, "讲演不套 template，去掉 template 参数"},
        {{{"path", at("a.pdf")}, {"markdown", "正文"}, {"template", "合同"}}, "合同版式目前只出 Word"},
        {{{"path", at("a.html")}, {"format", "deck_ai"}, {"markdown", "## 一\n\n正文"}}, "当前环境没有应用句柄，无法做 AI 提炼"},
    };
    for (const auto& c : cases) {
        const auto done = export_document(c.args, context);
        // Cut to 200 bytes because one case carries a body of 200001 characters.
        EXPECT_TRUE(done.is_error) << c.args.dump().substr(0, 200);
        EXPECT_EQ(done.text, "export_document 失败：" + c.text) << c.args.dump().substr(0, 200);
    }
    // Covers all the cases at once: a single stray file or folder from a refused request would
    // fail here.
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(ExportDocumentTest, PagesAndDecksCarryTheLayoutTheyWereGiven) {
    struct Case {
        core::Json args;
        std::string answer;
    };
    // Held as Json so it can go straight into the argument lists. It has level-2 headings only,
    // which leaves room for the design case to add a title.
    const core::Json body = "## 一、事实\n\n正文第一段。\n\n## 二、意见\n\n正文第二段。";
    // Order counts: the second case asks for 页.html again and must get 页（2）.html. The padded
    // default template on the deck shows that trimming happens before the comparison, as any other
    // template would be refused there.
    const std::vector<Case> cases = {
        {{{"path", at("页.html")}, {"markdown", body}}, "已生成「页.html」（相对会话目录），排版：软件内置默认排版。"},
        {{{"path", at("页.html")}, {"markdown", body}, {"template", "默认"}}, "已生成「页（2）.html」（相对会话目录），排版：软件内置默认排版。"},
        {{{"path", at("讲.html")}, {"format", "deck"}, {"markdown", body}, {"template", " 默认 "}},
         "已生成「讲.html」（相对会话目录），排版：讲演（机械切页）：一页一个二级标题，原文不改。"},
        {{{"path", at("合同页.html")}, {"markdown", body}, {"template", "design:t6"}}, "export_document 失败：合同版式目前只出 Word"},
    };
    for (const auto& c : cases) EXPECT_EQ(export_document(c.args, context).text, c.answer) << c.args.dump();

    // A built-in design puts the title on top as a level-1 heading when the
    // body has none; the plain page shows the body as given.
    const auto designed = export_document({{"path", at("意见.html")}, {"markdown", body}, {"title", "关于某事的意见"}, {"template", "t2"}}, context);
    ASSERT_FALSE(designed.is_error) << designed.text;
    EXPECT_NE(designed.text.find("排版：导出模板「"), std::string::npos) << designed.text;
    EXPECT_NE(read_all(work / "意见.html").find("关于某事的意见"), std::string::npos);
    // Written by the third case above; finding text from the second section shows that the deck
    // goes past its first part.
    const std::string deck = read_all(work / "讲.html");
    EXPECT_NE(deck.find("正文第二段。"), std::string::npos);
}

// Every layout the tool writes draws a relation diagram and prints none of
// its JSON: the deck on a slide of its own, the pages as a picture where the
// block stood, the PDFs as vector art whose party names read as text.
TEST_F(ExportDocumentTest, EveryLayoutDrawsTheDiagram) {
    // Party names, the relation label and the layout word each occur only inside the JSON block,
    // so finding one in an output tells whether it came from the drawing or from printed source.
    const std::string markdown =
        "# 汇报\n\n## 关系\n\n如下。\n\n```quillmark-visual\n{\"layout\": \"legal_relation\", \"nodes\": [{\"id\": \"a\", "
        "\"label\": \"出借人张伟\"}, {\"id\": \"b\", \"label\": \"借款人李强\"}], \"relations\": [{\"from\": \"a\", \"to\": "
        "\"b\", \"label\": \"民间借贷\"}]}\n```\n\n结论。\n";
    // Takes args by value, so the loop can reuse one object for two formats. Names must differ
    // between calls: a repeated one would be saved under a number, and read_all would return the
    // earlier file.
    auto made = [&](const std::string& name, core::Json args) {
        args["path"] = at(name);
        args["markdown"] = markdown;
        const auto done = export_document(args, context);
        EXPECT_FALSE(done.is_error) << name << ": " << done.text;
        return read_all(work / name);
    };
    const std::string deck = made("图.html", {{"format", "deck"}});
    const size_t slide = deck.find("data-kind=\"figure\"");
    ASSERT_NE(slide, std::string::npos);
    // Both searches start at the figure slide, so the picture must come before that slide's end.
    // If no picture is found, npos is the largest size_t and the comparison fails as it should.
    EXPECT_LT(deck.find("<img class=\"drawing\" alt=\"图\" src=\"data:image/svg+xml;base64,", slide), deck.find("</section>", slide));
    EXPECT_EQ(deck.find("legal_relation"), std::string::npos);
    // The picture is embedded as base64, so its own label cannot match here; a hit would mean the
    // JSON had been printed.
    EXPECT_EQ(deck.find("民间借贷"), std::string::npos);

    // The empty string stands for the built-in layout: no template argument is sent at all. t2
    // goes through the design writers instead.
    for (const std::string design : {"", "t2"}) {
        core::Json args = core::Json::object();
        if (!design.empty()) args["template"] = design;
        const std::string page = made("页" + design + ".html", args);
        EXPECT_NE(page.find("<img src=\"data:image/"), std::string::npos) << design;
        EXPECT_EQ(page.find("legal_relation"), std::string::npos) << design;
        EXPECT_EQ(page.find("民间借贷"), std::string::npos) << design;
        made("页" + design + ".pdf", args);
        // The trailing dash sends the extracted text to standard output. The test needs pdftotext
        // on the machine and stops at the next assertion if it cannot be run.
        const auto text = core::run_process(core::ProcessSpec{.program = "pdftotext", .args = {(work / ("页" + design + ".pdf")).string(), "-"}});
        ASSERT_TRUE(text) << design;
        EXPECT_NE(text->stdout_data.find("出借人张伟"), std::string::npos) << design << text->stdout_data;
        // A lone brace is enough to prove a leak, because the Markdown has none outside the
        // diagram block.
        for (std::string_view source : {"legal_relation", "\"from\"", "{"})
            EXPECT_EQ(text->stdout_data.find(source), std::string::npos) << design << " prints " << source;
    }
}

// The condensed deck is written as handed back, and the answer says whether
// the model planned it or why it was cut mechanically.
TEST_F(ExportDocumentTest, TheCondensedDeckSaysHowItsPagesCame) {
    // render checks only that the handle is not null and the stub ignores the context, so an empty
    // state will do.
    const commands::ManagedState application;
    context.application = &application;
    // fallback_reason is what the stub returns with a page, while failure makes it return an error
    // instead. The three successes come first and use up 讲, 讲（2） and 讲（3）.
    struct Case {
        std::optional<std::string> fallback_reason;
        std::optional<std::string> failure;
        std::string answer;
    } cases[] = {
        {std::nullopt, std::nullopt, "已生成「讲.html」（相对会话目录），排版：讲演（AI 提炼）；页面正文逐字取自原文。"},
        {"没有可用的 AI 模型，已按机械切页导出", std::nullopt,
         "已生成「讲（2）.html」（相对会话目录），排版：讲演（AI 提炼）；没有可用的 AI 模型，已按机械切页导出。"},
        {"", std::nullopt, "已生成「讲（3）.html」（相对会话目录），排版：讲演（AI 提炼）；已按机械切页导出。"},
        {std::nullopt, "讲稿提炼已取消", "export_document 失败：讲稿提炼已取消"},
    };
    for (const auto& c : cases) {
        std::string seen;
        ExportDocumentServices services;
        services.deck_ai = [&](std::string_view markdown, std::string_view title,
                               const independent_pi::IndependentToolContext&) -> std::expected<DeckAiPage, std::string> {
            // Records what the renderer was handed, proving that title and Markdown arrive
            // unchanged, in the failing case as well.
            seen = std::string(title) + "|" + std::string(markdown);
            if (c.failure) return std::unexpected(*c.failure);
            return DeckAiPage{"<html>页</html>", c.fallback_reason};
        };
        const auto done = export_document(
            {{"path", at("讲.html")}, {"format", "deck_ai"}, {"title", "汇报"}, {"markdown", "## 一\n\n正文"}}, context, services);
        EXPECT_EQ(done.text, c.answer);
        EXPECT_EQ(seen, "汇报|## 一\n\n正文");
    }
    // Later rounds asked for the same name, so this also shows that the first file kept its bytes.
    EXPECT_EQ(read_all(work / "讲.html"), "<html>页</html>");
    // （4） is the name the failed round would have taken, so its absence shows that an error from
    // the renderer writes nothing.
    EXPECT_FALSE(fs::exists(work / "讲（4）.html"));
}

// The text file and the Word file differ in the label inside the note, 文本 against Word 文字. The
// answer is compared whole, so the note must follow directly after the closing 。 of the layout.
TEST_F(ExportDocumentTest, AFileIsConvertedByItsTextAndTheAnswerSaysOnlyTheTextCame) {
    const auto from_text = export_document({{"path", at("稿.html")}, {"source_path", source("稿.txt", "第一行\n\n第二行").string()}}, context);
    EXPECT_EQ(from_text.text, "已生成「稿.html」（相对会话目录），排版：软件内置默认排版。" + fmt::format(fmt::runtime(kNote), "文本"));
    const fs::path word = source("起诉状.docx", xt::docx(xt::paragraph("诉讼请求") + xt::paragraph("事实与理由")));
    const auto from_word = export_document({{"path", at("起诉状.html")}, {"source_path", word.string()}}, context);
    EXPECT_EQ(from_word.text, "已生成「起诉状.html」（相对会话目录），排版：软件内置默认排版。" + fmt::format(fmt::runtime(kNote), "Word 文字"));
    // Looks for the second paragraph, so a reader that stopped after the first would be noticed.
    EXPECT_NE(read_all(work / "起诉状.html").find("事实与理由"), std::string::npos);
}

// Gives no format, so .pdf has to select it, and names a subfolder that does not exist yet, which
// export_document must create. The answer shows the path relative to the working folder, subfolder
// included.
TEST_F(ExportDocumentTest, APdfIsTypeset) {
    const auto done = export_document({{"path", at("产出/函.pdf")}, {"markdown", "# 函\n\n正文。"}}, context);
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_EQ(done.text, "已生成「产出/函.pdf」（相对会话目录），排版：软件内置默认排版。");
    // PDF files begin with this marker, so the check tells real PDF output from HTML or an empty
    // file.
    EXPECT_TRUE(read_all(work / "产出" / "函.pdf").starts_with("%PDF"));
}

}  // namespace
}  // namespace qm::office_tools
