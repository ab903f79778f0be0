/*
 * Runs the export routes from Markdown to a file on disk and inspects the result: PDFs through
 * pdftotext and pdfimages, Word packages through their document part, HTML as text or as printed
 * by Chromium. Many tests go through the fixture's helper, which grants a save path and then
 * exports to it; a test about a missing grant calls the export function directly. The letterhead
 * tests share the settings file and the logo file, so they put both in a known state before
 * exporting. The kill tests fork a child that dies before the rename and then look at what the
 * parent finds on disk.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/html.h"
#include "foundation/core/process.h"
#include "documents/export/export.h"
#include "documents/export/word_docx.h"
#include "documents/export/word_templates.h"
#include "documents/export_pdf/typst_compile.h"
#include "fs_test_support.h"
#include "foundation/settings/export_identity_logo.h"
#include "foundation/settings/export_identity_logo_test_support.h"
#include "foundation/settings/settings_store.h"

namespace qm::exports {
namespace {

namespace fs = std::filesystem;

// Opened in binary so that PDF and docx bytes compare exactly. A missing file gives an empty
// string rather than an error, which passes a check that some text is absent, so such a check
// needs one for present text beside it.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// gtest builds a new fixture object per test, so the folder and the grants start empty each time
// and nothing granted in one test carries over to the next.
class DocumentExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two test runs on one machine apart, and the test name keeps the
        // tests of one run apart.
        dir_ = fs::temp_directory_path() / ("qm-document-export-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that died before TearDown may have left under a reused process id; old
        // files would upset the checks that nothing was written.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Grants the path afresh on each call, because a written export uses its grant up. On success
    // the result holds the path written, otherwise the message for the user. The file lands in
    // dir_ under the given name.
    std::expected<std::string, std::string> run(const std::string& markdown, const std::string& title,
                                                const std::string& id, const std::string& format,
                                                const std::string& name = "文稿.out") {
        const std::string path = (dir_ / name).string();
        grants_.grant_save(path);
        return export_workbench_document(export_pdf::shared_typst_engine(), grants_, markdown, title, id, path,
                                         format);
    }

    fs::path dir_;
    // Separate from the process-wide commands::path_grants(), which the command test has to use
    // instead.
    commands::PathGrants grants_;
};

TEST_F(DocumentExportTest, RefusedRoutesWriteNothing) {
    // The path is granted for each row, so a refusal comes from the id and format alone. Formats
    // match by case, hence "PDF" fails. The prefix is taken as design: or DESIGN:, so the mixed
    // Design:T1 is unknown although DESIGN:T5 typesets in a later test. The message repeats the id
    // as it was given, and the list of Word templates comes from word_template_ids() so that it
    // follows the real list.
    const struct {
        std::string id, format, text;
    } cases[] = {
        {"", "PDF", "仅支持导出 docx、html 或 pdf"},
        {"legal:contract", "pdf", "文种版式目前只出 Word"},
        {"LEGAL:contract", "pdf", "文种版式目前只出 Word"},
        {"legal:contract", "html", "文种版式目前只出 Word"},
        {"design:d1", "pdf", "讲演模板只支持 HTML"},
        {"  design:d1 ", "pdf", "讲演模板只支持 HTML"},
        {"design:d1", "docx", "讲演模板只支持 HTML"},
        {"design:T6", "pdf", "合同版式目前只出 Word"},
        {"design:T6", "html", "合同版式目前只出 Word"},
        {"design:T7", "pdf", "未知设计模板: design:T7"},
        {"Design:T1", "pdf", "未知设计模板: Design:T1"},
        {"design:", "html", "未知设计模板: design:"},
        {"", "docx", "Word 模板不存在: （支持 " + word_template_ids() + "）"},
        {"Legal_filing", "docx", "Word 模板不存在: Legal_filing（支持 " + word_template_ids() + "）"},
        {"legal:foo", "docx",
         "未知 document_type「foo」；可选 contract / agreement / lawyer_letter / due_diligence / application / complaint"},
        {"design:T7", "docx", "未知设计模板: design:T7"},
        {"custom:abc", "docx", "Word 模板不存在: custom:abc（支持 " + word_template_ids() + "）"},
    };
    for (const auto& c : cases) {
        auto done = run("正文", "题", c.id, c.format);
        ASSERT_FALSE(done) << c.id << " " << c.format;
        EXPECT_EQ(done.error(), c.text) << c.id << " " << c.format;
        // No row may write, so this one default name can serve the whole table without being
        // cleared between rows.
        EXPECT_FALSE(fs::exists(dir_ / "文稿.out"));
    }
}

TEST_F(DocumentExportTest, PlainPdfReplacesTheChosenFileAndUsesTheGrant) {
    const fs::path target = dir_ / "起诉状.pdf";
    // The stream is a temporary, closed at the end of the statement, so the old text is on disk
    // before the export has to replace it.
    std::ofstream(target) << "旧内容";
    // The input carries a leading comment and a citations block, which must both be dropped. The
    // double slash begins a line comment in Typst markup, so unless it is escaped the words after
    // 甲方 would vanish from the page.
    auto done = run("<!-- 草稿 -->\n\n# 民事起诉状\n\n甲方//乙方 后面\n\n<CITATIONS>\n引用不导出", "起诉状", "opinion_letter",
                    "pdf", "起诉状.pdf");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, target.string());
    EXPECT_TRUE(read(target).starts_with("%PDF-"));
    // The "-" sends the extracted text to standard output, where run_process collects it.
    core::ProcessSpec spec{.program = "pdftotext", .args = {target.string(), "-"}};
    const std::string text = core::run_process(spec)->stdout_data;
    EXPECT_NE(text.find("甲方//乙方 后面"), std::string::npos) << text;
    EXPECT_EQ(text.find("草稿"), std::string::npos);
    EXPECT_EQ(text.find("引用不导出"), std::string::npos);
    // The grant was good for that one write.
    EXPECT_FALSE(grants_.may_write(target));
}

// The shared route never reads a learned template: a "custom:" id takes the
// rows of a plain id (its Word row refuses it among the refused routes).
TEST_F(DocumentExportTest, ALearnedIdOnTheSharedRouteTakesThePlainRows) {
    auto pdf = run("# 意见\n\n甲方正文", "意见", "custom:abc", "pdf", "c.pdf");
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_TRUE(read(dir_ / "c.pdf").starts_with("%PDF-"));
    core::ProcessSpec spec{.program = "pdftotext", .args = {(dir_ / "c.pdf").string(), "-"}};
    EXPECT_NE(core::run_process(spec)->stdout_data.find("甲方正文"), std::string::npos);
    ASSERT_TRUE(run("甲方正文", "意见", "custom:abc", "html", "c.html"));
    const std::string page = read(dir_ / "c.html");
    // The doctype's case tells the writers apart: this shared page has it in lower case, while the
    // design pages and the default case report write it in capitals. The 50rem width marks the
    // reading sheet; the opinion letter uses 210mm.
    EXPECT_TRUE(page.starts_with("<!doctype html>\n")) << page.substr(0, 80);
    EXPECT_NE(page.find("max-width: 50rem"), std::string::npos);
    EXPECT_NE(page.find("<main><p>甲方正文</p>\n</main>"), std::string::npos);
}

TEST_F(DocumentExportTest, CaseReportsInTheirDefaultLookOrThroughATemplate) {
    const std::string markdown = "<!-- 草稿 -->\n## 争议焦点\n\n借款是否交付\n\n## 证据\n\n转账记录";
    // No template id gives the report's own look, and an id sends it through that template, which
    // the lower-case doctype of the opinion_letter row shows. A custom: id is refused here, though
    // the shared route accepts it for pdf and html. The 报告.PDF row expects no file after 报告.pdf
    // was written, so the file system must tell names apart by case.
    const struct {
        std::optional<std::string> template_id;
        std::string format, name;
        std::string starts;  // empty: refused with `error`, nothing written
        std::string error;
    } cases[] = {
        {std::nullopt, "html", "报告.html", "<!DOCTYPE html>\n<html lang=\"zh-CN\">", ""},
        {std::nullopt, "pdf", "报告.pdf", "%PDF-", ""},
        {std::nullopt, "docx", "报告.docx", "PK", ""},
        {std::nullopt, "PDF", "报告.PDF", "", "报告导出格式只支持 html、docx 或 pdf"},
        {std::string("opinion_letter"), "html", "函.html", "<!doctype html>", ""},
        {std::string("design:T7"), "pdf", "设计.pdf", "", "未知设计模板: design:T7"},
        {std::string("custom:abc"), "pdf", "学习.pdf", "", std::string(kExportRouteNotReadyText)},
    };
    for (const auto& c : cases) {
        const std::string path = (dir_ / c.name).string();
        // Granted for the refused rows too, so that their error is about the format or the
        // template and not about the place.
        grants_.grant_save(path);
        auto done = export_case_report(export_pdf::shared_typst_engine(), grants_, "借款纠纷分析", markdown,
                                       c.template_id, c.format, path);
        if (c.starts.empty()) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error(), c.error) << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name;
            continue;
        }
        ASSERT_TRUE(done) << c.name << ": " << done.error();
        EXPECT_EQ(*done, path);
        // A docx is a ZIP package, and "PK" is how a ZIP file begins.
        EXPECT_TRUE(read(path).starts_with(c.starts)) << c.name;
    }
    // Reads the files that the first two rows left behind, so those rows must stay in the table
    // under these names.
    const std::string page = read(dir_ / "报告.html");
    EXPECT_NE(page.find("<title>借款纠纷分析 · 案件分析报告</title>"), std::string::npos);
    EXPECT_NE(page.find("href=\"#sec-2\""), std::string::npos);
    EXPECT_EQ(page.find("草稿"), std::string::npos);
    core::ProcessSpec spec{.program = "pdftotext", .args = {(dir_ / "报告.pdf").string(), "-"}};
    EXPECT_NE(core::run_process(spec)->stdout_data.find("转账记录"), std::string::npos);

    // Only where the save dialog answered.
    const std::string elsewhere = (dir_ / "未选.html").string();
    // The folder exists and the format is valid, which leaves the missing grant as the one reason
    // to refuse.
    auto refused = export_report_in_format(export_pdf::shared_typst_engine(), grants_, "t", markdown, "html", elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), commands::save_not_granted_text(elsewhere));
    EXPECT_FALSE(fs::exists(elsewhere));
}

// A built-in Word template id goes to the Markdown Word writer in that look.
TEST_F(DocumentExportTest, DesignFamiliesTypesetThroughTheirDesign) {
    // No letterhead identity saved: the texts come from the document alone.
    if (auto p = settings::settings_file_path()) fs::remove(*p);
    if (auto p = settings::export_identity_logo_path()) fs::remove(*p);
    const std::string md =
        "# 民事起诉状\n\n案号：（2026）粤0000民初0000号\n\n起诉人（原告）：张三\n\n## 一、诉讼请求\n\n甲方//乙方 后面\n";
    // The ids also show that outer spaces and letter case do not matter here. For T1 the expected
    // line is built from the document: the number comes from the 案号 line and the role 原告 from the
    // brackets in 起诉人（原告）. The expected texts hold no spaces because the extracted text has its
    // spaces removed before the search.
    const struct { std::string id; std::string_view expect; } cases[] = {
        {"design:T1", "（2026）粤0000民初0000号-提交人：原告"},
        {" design:t3 ", "甲方//乙方后面"},
        {"DESIGN:T5", "一、诉讼请求"},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_ / "起诉状.pdf";
        // Without this, a row that wrote nothing could be judged by the PDF of the row before.
        fs::remove(target);
        auto done = run(md, "起诉状", c.id, "pdf", "起诉状.pdf");
        ASSERT_TRUE(done) << c.id << ": " << done.error();
        core::ProcessSpec spec{.program = "pdftotext", .args = {target.string(), "-"}};
        std::string text = core::run_process(spec)->stdout_data;
        std::erase(text, ' ');  // pdftotext spaces Chinese from digits
        EXPECT_NE(text.find(c.expect), std::string::npos) << c.id << "\n" << text;
        EXPECT_NE(text.find("民事起诉状"), std::string::npos) << c.id;
    }
    // The families with a cover page open with it: the title on page one,
    // the body after it.
    for (std::string_view id : {"design:T2", "design:T4"}) {
        const fs::path target = dir_ / "封面.pdf";
        fs::remove(target);
        auto done = run(md, "起诉状", std::string(id), "pdf", "封面.pdf");
        ASSERT_TRUE(done) << id << ": " << done.error();
        core::ProcessSpec spec{.program = "pdftotext", .args = {target.string(), "-"}};
        std::string text = core::run_process(spec)->stdout_data;
        std::erase(text, ' ');
        // pdftotext ends a page with a form feed, so the first one marks the end of the cover.
        const size_t cover_end = text.find('\f');
        // Must stop the test here: with npos the next check would take the whole text as the cover
        // and pass on a title found further on.
        ASSERT_NE(cover_end, std::string::npos) << id << "\n" << text;
        EXPECT_NE(text.substr(0, cover_end).find("民事起诉状"), std::string::npos) << id << "\n" << text;
        // The search starts at the end of page one, so body text set on the cover would not count.
        EXPECT_NE(text.find("甲方//乙方后面", cover_end), std::string::npos) << id << "\n" << text;
    }
}

TEST_F(DocumentExportTest, DesignFooterCarriesTheSavedLetterhead) {
    auto path = settings::settings_file_path();
    ASSERT_TRUE(path) << path.error();
    // A logo left by another test would otherwise join the letterhead saved below.
    if (auto logo = settings::export_identity_logo_path()) fs::remove(*logo);
    settings::Settings saved;
    settings::ExportIdentitySettings identity;
    identity.firm_name = {settings::IdentityFieldMode::fill, " 某某律师事务所 "};
    saved.export_identity = identity;
    ASSERT_TRUE(settings::write_settings_file(saved, *path));
    // Pieces are written without spaces, to match the stripped text. The document fits one page,
    // hence 第1页共1页 for T1 and 1/1 for T3, which also joins the saved firm name to the title.
    const struct { std::string id; std::vector<std::string_view> pieces; } cases[] = {
        {"design:T1", {"第1页共1页"}},
        {"design:T3", {"某某律师事务所·备忘录", "1/1"}},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_ / "备忘录.pdf";
        auto done = run("# 备忘录\n\n正文", "备忘录", c.id, "pdf", "备忘录.pdf");
        ASSERT_TRUE(done) << c.id << ": " << done.error();
        core::ProcessSpec spec{.program = "pdftotext", .args = {target.string(), "-"}};
        std::string text = core::run_process(spec)->stdout_data;
        std::erase(text, ' ');
        for (std::string_view piece : c.pieces) EXPECT_NE(text.find(piece), std::string::npos) << c.id << "\n" << text;
    }
    // Later tests in the process read the same settings file. A failed ASSERT above returns before
    // this line, so a test that needs an empty letterhead removes the file itself at its start.
    fs::remove(*path);
}

// The letterhead cover carries the saved firm and its logo; a logo the
// typesetter cannot decode leaves the cover without it rather than failing.
TEST_F(DocumentExportTest, LetterheadCoverCarriesTheSavedLogo) {
    auto path = settings::settings_file_path();
    ASSERT_TRUE(path) << path.error();
    auto logo = settings::export_identity_logo_path();
    ASSERT_TRUE(logo) << logo.error();
    settings::Settings saved;
    settings::ExportIdentitySettings identity;
    identity.firm_name = {settings::IdentityFieldMode::fill, "某某律师事务所"};
    identity.address = {settings::IdentityFieldMode::fill, "某市某路 1 号"};
    // The settings hold a file name; the image bytes are written separately to the logo path, anew
    // for each row below.
    identity.logo_file = "logo.png";
    saved.export_identity = identity;
    ASSERT_TRUE(settings::write_settings_file(saved, *path));
    const std::string decodable = *core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    const struct {
        std::string name, png;
        bool shown;
    } cases[] = {
        {"a real logo", decodable, true},
        {"well-formed but not decodable", settings::testing::make_png(4, 4), false},
    };
    for (const auto& c : cases) {
        // The logo's folder may not exist yet, and an ofstream does not create folders. If it does
        // exist, this call changes nothing.
        fs::create_directories(logo->parent_path());
        // Opening truncates, so the second row's bytes fully replace the first logo, and the
        // temporary stream is closed before the export reads the file.
        std::ofstream(*logo, std::ios::binary) << c.png;
        const fs::path target = dir_ / "意见书.pdf";
        auto done = run("# 关于股权转让事项的法律意见书\n\n## 一、结论\n\n转让有效。", "意见书", "design:T2", "pdf",
                        "意见书.pdf");
        ASSERT_TRUE(done) << c.name << ": " << done.error();
        core::ProcessSpec text_spec{.program = "pdftotext", .args = {target.string(), "-"}};
        std::string text = core::run_process(text_spec)->stdout_data;
        std::erase(text, ' ');
        // Cut at the first form feed, so the firm, address and title must stand on page one and
        // not merely somewhere in the document.
        const std::string cover = text.substr(0, text.find('\f'));
        // The address is saved as 某市某路 1 号 and looked for as 某市某路1号, since the spaces were erased.
        // The title expected is the document's own heading, not the shorter 意见书 passed as the
        // title argument.
        for (std::string_view piece : {"某某律师事务所", "某市某路1号", "关于股权转让事项的法律意见书"})
            EXPECT_NE(cover.find(piece), std::string::npos) << c.name << " " << piece << "\n" << cover;
        // The listing prints a row per embedded image with its type in a column, so " image "
        // between blanks matches such a row but not the column headings.
        core::ProcessSpec images{.program = "pdfimages", .args = {"-list", target.string()}};
        EXPECT_EQ(core::run_process(images)->stdout_data.find(" image ") != std::string::npos, c.shown) << c.name;
    }
    fs::remove(*logo);
    fs::remove(*path);
}

TEST_F(DocumentExportTest, ABuiltInWordTemplateWritesItsPackage) {
    for (const std::string id : {"legal_filing", "opinion_letter", "official"}) {
        const std::string name = id + ".docx";
        auto done = run("<!-- 草稿 -->\n\n# 民事起诉状\n\n原告诉称：借款未还。", "起诉状", id, "docx", name);
        ASSERT_TRUE(done) << id << " " << done.error();
        const std::string bytes = read(dir_ / name);
        ASSERT_TRUE(bytes.starts_with("PK")) << id;
        auto document = read_docx_part(bytes, "word/document.xml");
        ASSERT_TRUE(document) << id << " " << document.error();
        // The sentence is searched for in raw XML, so it must sit unbroken in one text run; a
        // writer that split it with tags would fail here.
        EXPECT_NE(document->find("原告诉称：借款未还。"), std::string::npos) << id;
        EXPECT_EQ(document->find("草稿"), std::string::npos) << id;
    }
}

// The designed Word routes: a document kind's layout and a family's design
// each write a checked package at the chosen place.
TEST_F(DocumentExportTest, DesignedWordRoutesWriteTheirPackage) {
    // Page sizes are in twentieths of a point: 11906 / 20 is 595.3 points, or 210 mm, and 16838 is
    // 297 mm, so the first row demands A4. The other rows ask just for a page size. The second id
    // shows that outer spaces and capitals are accepted, and design:T6, refused for pdf and html,
    // is written here as Word.
    const struct { std::string id, name, page; } cases[] = {
        {"legal:agreement", "协议.docx", R"(<w:pgSz w:w="11906" w:h="16838"/>)"},
        {" LEGAL:contract ", "合同.docx", "<w:pgSz "},
        {"design:T1", "起诉状.docx", "<w:pgSz "},
        {"design:T6", "合同T6.docx", "<w:pgSz "},
    };
    for (const auto& c : cases) {
        auto done = run("<!-- 草稿 -->\n\n# 合作协议\n\n甲方：某甲公司\n\n## 一、合作内容\n\n双方合作。", "合作协议", c.id,
                        "docx", c.name);
        ASSERT_TRUE(done) << c.id << " " << done.error();
        const std::string bytes = read(dir_ / c.name);
        auto document = read_docx_part(bytes, "word/document.xml");
        ASSERT_TRUE(document) << c.id << " " << document.error();
        EXPECT_NE(document->find("双方合作。"), std::string::npos) << c.id;
        EXPECT_NE(document->find(c.page), std::string::npos) << c.id;
        EXPECT_EQ(document->find("草稿"), std::string::npos) << c.id;
    }
}

// The command counts a written export for the usage reports; one refused
// (a place the save dialog never answered) counts nothing.
TEST_F(DocumentExportTest, TheCommandCountsAWrittenExport) {
    commands::CommandTable table;
    register_export_commands(table);
    commands::ManagedState state;
    std::vector<std::string> counted;
    // The counter is a plain callback, so the test can record the keys in the order they are
    // counted. It captures the vector by reference, which must therefore outlive the calls.
    state.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    // Goes through the command table with a JSON payload, as a caller of the command would; the
    // empty templateId asks for the plain HTML page.
    auto export_to = [&](const fs::path& path) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"export_workbench_document",
                                     commands::CommandPayload::json(core::Json{{"markdown", "正文"},
                                                                               {"title", "题"},
                                                                               {"templateId", ""},
                                                                               {"outputPath", path.string()},
                                                                               {"format", "html"}}),
                                     {}});
    };
    EXPECT_FALSE(export_to(dir_ / "未选定.html").ok());
    EXPECT_TRUE(counted.empty());
    const fs::path chosen = dir_ / "选定.html";
    // The command looks in the process-wide grants, so a grant made in the fixture's grants_ would
    // not help it.
    commands::path_grants().grant_save(chosen.string());
    const auto written = export_to(chosen);
    ASSERT_TRUE(written.ok()) << written.body();
    EXPECT_TRUE(fs::exists(chosen));
    // Comparing the whole list also catches an export that was counted twice.
    EXPECT_EQ(counted, std::vector<std::string>{"action:workbench_document_export"});
}

TEST_F(DocumentExportTest, WritesOnlyWhereTheSaveDialogAnswered) {
    const std::string path = (dir_ / "别处.html").string();
    // Called directly because the fixture's run would grant the path first.
    auto done = export_workbench_document(export_pdf::shared_typst_engine(), grants_, "正文", "题", "", path, "html");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "「" + path + "」不是在保存对话框里选定的位置，未写入");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DocumentExportTest, AMissingFolderFailsAtTheTemporaryFile) {
    // The folder 没有 is left uncreated. The path is not granted either, yet the error expected is
    // the one about the temporary file, so that step has to fail before a missing grant is
    // reported.
    const std::string path = (dir_ / "没有" / "文稿.pdf").string();
    auto done = export_workbench_document(export_pdf::shared_typst_engine(), grants_, "正文", "题", "", path, "pdf");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("写 PDF 失败:创建临时文件:")) << done.error();
    auto html = export_workbench_document(export_pdf::shared_typst_engine(), grants_, "正文", "题", "", path, "html");
    EXPECT_TRUE(html.error().starts_with("写 HTML 失败:创建临时文件:")) << html.error();
}

TEST_F(DocumentExportTest, HtmlPageSheetsByTemplateId) {
    ASSERT_TRUE(run("正文", "意见", "opinion_letter", "html", "a.html"));
    const std::string letter = read(dir_ / "a.html");
    EXPECT_NE(letter.find("<header class=\"letterhead\"><div class=\"firm\">法律意见书</div>"), std::string::npos);
    EXPECT_NE(letter.find("max-width: 210mm"), std::string::npos);
    // Here the id is matched as it stands: one leading space is enough to miss opinion_letter and
    // fall back to the reading sheet, unlike the design: and legal: ids, which are trimmed.
    ASSERT_TRUE(run("正文", "意见", " opinion_letter", "html", "b.html"));
    const std::string reading = read(dir_ / "b.html");
    EXPECT_EQ(reading.find("class=\"letterhead\""), std::string::npos);
    EXPECT_NE(reading.find("max-width: 50rem"), std::string::npos);
    EXPECT_NE(reading.find("\n<body>\n\n<header class=\"document-title\">意见</header>\n<main>"), std::string::npos);
    EXPECT_TRUE(reading.starts_with("<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"));
    EXPECT_TRUE(reading.ends_with("</main>\n</body>\n</html>"));
}

// The text of each printed page of a PDF, the form feeds taken as page ends.
std::vector<std::string> pdf_pages(const fs::path& pdf) {
    // The -layout option keeps lines where they stand on the page, which lets callers take the
    // first line as the header and the last as the footer.
    core::ProcessSpec spec{.program = "pdftotext", .args = {"-layout", pdf.string(), "-"}};
    const std::string text = core::run_process(spec)->stdout_data;
    std::vector<std::string> pages;
    size_t from = 0;
    // With "a\fb\f" the loop cuts "a" at 1, moves on to 2, cuts "b" at 3 and then finds no more.
    // Text after the last form feed is dropped, and text without one gives no pages.
    for (size_t at = text.find('\f'); at != std::string::npos; at = text.find('\f', from)) {
        pages.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return pages;
}

// The page as the browser prints it: Debian's Chromium, headless, on the
// written file, with a profile of the test's own.
std::vector<std::string> print_with_chromium(const fs::path& dir, const fs::path& html) {
    const fs::path pdf = dir / "printed.pdf";
    core::ProcessSpec spec{.program = "/usr/bin/chromium",
                           .args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--user-data-dir=" + (dir / "profile").string(), "--no-pdf-header-footer",
                                    "--print-to-pdf=" + pdf.string(), "file://" + html.string()}};
    const auto ran = core::run_process(spec);
    // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(ran && fs::exists(pdf)) << (ran ? ran->stderr_data : std::string("no process"));
    // An empty list makes the caller's check of the page count fail before it indexes a page.
    return fs::exists(pdf) ? pdf_pages(pdf) : std::vector<std::string>{};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(DocumentExportTest, DesignHtmlPrintsItsNamedPages) {
    // The settings and the logo may be left from a letterhead test; without them the texts come
    // from the document alone.
    if (auto p = settings::settings_file_path()) fs::remove(*p);
    if (auto p = settings::export_identity_logo_path()) fs::remove(*p);
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    const std::string md =
        "# 海川科技尽职调查报告\n\n## 1 概述\n\n概述正文。\n\n## 2 风险\n\n风险正文。\n";
    auto done = run(md, "尽调", "design:T4", "html", "报告.html");
    ASSERT_TRUE(done) << done.error();
    const std::string page = read(dir_ / "报告.html");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
    EXPECT_TRUE(contains(page, "@page ch1 {"));
    EXPECT_FALSE(grants_.may_write(dir_ / "报告.html"));
    const std::vector<std::string> pages = print_with_chromium(dir_, dir_ / "报告.html");
    // Cover, contents and two chapters make at least four pages. It has to be an ASSERT, since
    // pages are indexed below.
    ASSERT_GE(pages.size(), 4u);
    // Cover, contents, then one page per chapter with its title in the header.
    EXPECT_TRUE(contains(pages[0], "海川科技尽职调查报告")) << pages[0];
    EXPECT_TRUE(contains(pages[1], "目　录") || contains(pages[1], "目 录")) << pages[1];
    // The page count stands for "not found". The search starts at index 2, past the cover and the
    // contents, and the comparison with the count keeps the first match.
    size_t chapter_one = pages.size(), chapter_two = pages.size();
    for (size_t i = 2; i < pages.size(); ++i) {
        if (contains(pages[i], "概述正文") && chapter_one == pages.size()) chapter_one = i;
        if (contains(pages[i], "风险正文") && chapter_two == pages.size()) chapter_two = i;
    }
    ASSERT_LT(chapter_one, pages.size());
    ASSERT_LT(chapter_two, pages.size());
    EXPECT_NE(chapter_one, chapter_two);
    // pdftotext writes the ideographic space as a blank; the header is the
    // first line of the page, the page number from the counter the last.
    const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    EXPECT_TRUE(contains(first_line(pages[chapter_one]), "1 概述")) << pages[chapter_one];
    EXPECT_TRUE(contains(first_line(pages[chapter_two]), "2 风险")) << pages[chapter_two];
    // The header must change with the chapter, so chapter one's page may not show the second
    // title, and the cover shows neither.
    EXPECT_FALSE(contains(first_line(pages[chapter_one]), "2 风险"));
    EXPECT_FALSE(contains(first_line(pages[0]), "概述")) << pages[0];
    // Trailing blanks and line ends are stripped so that the page number is the very end of the
    // text.
    std::string last = pages[chapter_two];
    while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
    // Indexes count from 0 and printed pages from 1: with the minimum of four pages, chapter two
    // is at index 3 and must end in 4.
    EXPECT_TRUE(last.ends_with(std::to_string(chapter_two + 1))) << last;
}

TEST_F(DocumentExportTest, LectureDeckWritesThePresentationPage) {
    if (auto p = settings::settings_file_path()) fs::remove(*p);
    const std::string md = "# 案件汇报\n\n一句话。\n\n# 事实\n\n甲方已付款。\n\n# 争点\n\n- 一\n- 二\n";
    auto done = run(md, "汇报", " design:d1 ", "html", "汇报.html");
    ASSERT_TRUE(done) << done.error();
    const std::string page = read(dir_ / "汇报.html");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html><!--"));
    // Each top-level heading starts a slide, and the three in this text make the last counter read
    // 3 / 3. The kicker below carries the title argument 汇报, not the first heading 案件汇报.
    EXPECT_TRUE(contains(page, "<div class=\"pg\">3 / 3</div>"));
    EXPECT_TRUE(contains(page, "<div class=\"kicker\">汇报</div>"));
    EXPECT_FALSE(grants_.may_write(dir_ / "汇报.html"));

    // Text that would load something from outside: refused, nothing written.
    auto refused = run("# 题\n\n## 节\n\n背景 url(x.png)\n", "题", "design:d1", "html", "外链.html");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "讲演 HTML 含禁止的外链资源");
    EXPECT_FALSE(fs::exists(dir_ / "外链.html"));
}

TEST_F(DocumentExportTest, DesignHtmlWithoutNamedPagesPrintsPlainPages) {
    if (auto p = settings::settings_file_path()) fs::remove(*p);
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    const std::string md = "# 法律备忘录\n\n## 1 背景\n\n背景正文。\n\n## 2 分析\n\n分析正文。\n";
    auto done = run(md, "备忘录", "design:T3", "html", "备忘录.html");
    ASSERT_TRUE(done) << done.error();
    const std::string page = read(dir_ / "备忘录.html");
    // This is how a style rule puts an element on a named page; without such rules both sections
    // flow on and fit a single sheet.
    EXPECT_FALSE(contains(page, "{ page:"));
    const std::vector<std::string> pages = print_with_chromium(dir_, dir_ / "备忘录.html");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(contains(pages[0], "背景正文") && contains(pages[0], "分析正文")) << pages[0];
}

TEST(DocumentHtml, TitleEscapedAndRawHtmlShownAsText) {
    // The title is trimmed and then escaped, so " A<&B " appears as A&lt;&amp;B both in the head
    // and in the visible header.
    const std::string page = render_document_html(" A<&B ", "x", false);
    EXPECT_NE(page.find("<title>A&lt;&amp;B</title>"), std::string::npos);
    EXPECT_NE(page.find("<header class=\"document-title\">A&lt;&amp;B</header>"), std::string::npos);
    // Tags such as script and img come out as visible text, while u, mark, sub and br pass through
    // as markup. A javascript: link keeps its words but loses its target. The bold row matters for
    // Chinese: by the plain CommonMark rule, ** after a closing quote and before a letter does not
    // end bold, and the asterisks would show.
    const std::pair<std::string, std::string> cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"文字<img src=x onerror=alert(1)>后", "文字&lt;img src=x onerror=alert(1)&gt;后"},
        {"[点](javascript:alert(1))", "<a href=\"\">点</a>"},
        {"<u>下划</u> <mark class=\"hl-pink\">重点</mark> H<sub>2</sub>O<br>", "<u>下划</u> <mark class=\"hl-pink\">重点</mark> H<sub>2</sub>O<br>"},
        {"**“合同”**约定", "<strong>“合同”</strong>约定"},
        {"- [x] 完成", "checked=\"\" disabled=\"\""},
        {"|甲|\n|-|\n|乙|", "<thead>"},
        {"~~删~~", "<del>删</del>"},
    };
    for (const auto& [md, piece] : cases) {
        const std::string body = markdown_to_html(md);
        EXPECT_NE(body.find(piece), std::string::npos) << md << "\n" << body;
        EXPECT_EQ(body.find("<script"), std::string::npos) << body;
    }
    // The ampersand must not be escaped after the others, or the &lt; made from < would turn into
    // &amp;lt;.
    EXPECT_EQ(core::escape_html("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
}

TEST(DocumentClean, CommentsCitationsAndTitles) {
    // A closed comment is removed and the rest trimmed, ideographic spaces included. An unclosed
    // comment stays as text, so a stray opener cannot swallow the document. From <CITATIONS> on
    // everything goes, even without a closing tag.
    const std::pair<std::string, std::string> cases[] = {
        {"  <!-- 注 -->\n\n正文  ", "正文"},
        {"<!-- 未闭合\n正文", "<!-- 未闭合\n正文"},
        {"前文<CITATIONS>后文", "前文"},
        {"\u3000正文\u3000", "正文"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_markdown_for_export(in), out) << in;
    // With true the title becomes a heading when the text has none; with false the text is left
    // alone.
    EXPECT_EQ(ensure_title_heading("题", "正文", true), "# 题\n\n正文");
    // A heading on a later line counts, indented or after a Windows line end, and the text then
    // comes back unchanged.
    EXPECT_EQ(ensure_title_heading("题", "前言\r\n  # 已有", true), "前言\r\n  # 已有");
    EXPECT_EQ(ensure_title_heading("题", "正文", false), "正文");
    // Any leading white space of a line, the ideographic space too.
    EXPECT_EQ(ensure_title_heading("题", "\u3000# 标题\n正文", true), "\u3000# 标题\n正文");
    EXPECT_EQ(ensure_title_heading("题", "前言\n\u00a0\t# 标题", true), "前言\n\u00a0\t# 标题");
    // Without a space after the # it is not a heading, so the title is added.
    EXPECT_EQ(ensure_title_heading("题", "\u3000#标题", true), "# 题\n\n\u3000#标题");
    EXPECT_TRUE(is_legal_profile_template(" LEGAL:contract"));
    EXPECT_TRUE(is_lecture_design_template(" DESIGN:D1 "));
    // The id must match in full; a test of the prefix alone would take d12 for d1.
    EXPECT_FALSE(is_lecture_design_template("design:d12"));
    // Trimmed, then stripped of its repeated prefix, then lowered: " design:design:T2 " becomes
    // "design:design:T2", "T2" and "t2". The mixed-case prefix on the next line is not stripped,
    // only lowered, which leaves "design:t1" and matches no family.
    EXPECT_EQ(design_family_id(" design:design:T2 "), "t2");
    EXPECT_EQ(design_family_id("Design:T1"), "design:t1");
}

// A process killed once the new file is whole beside the target but before
// it takes the target's name: the old file stays as it was (or, with none,
// no file appears under the name).
TEST_F(DocumentExportTest, KilledBeforeTheRenameLeavesTheOldFile) {
    const struct {
        const char* name;
        // Without old bytes the target does not exist beforehand, and it must still not exist
        // after the kill.
        std::optional<std::string> old_bytes;
        const char* template_id;
    } cases[] = {{"旧.html", std::string("<p>上一版</p>"), ""},
                 {"新.html", std::nullopt, ""},
                 {"讲演.html", std::string("<p>上一版讲演</p>"), "design:d1"}};
    for (const auto& c : cases) {
        const fs::path target = dir_ / c.name;
        if (c.old_bytes) {
            std::ofstream(target, std::ios::binary) << *c.old_bytes;
        }
        // Granted before the fork, so the child's copy of memory holds the grant too.
        grants_.grant_save(target);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The last argument is a hook that runs when the temporary file is complete but not
            // yet renamed. SIGKILL cannot be caught, so no destructor or cleanup runs, much as in
            // a sudden death of the program.
            auto done = export_workbench_document(export_pdf::shared_typst_engine(), grants_, "# 新版\n\n正文", "新版",
                                                  c.template_id, target.string(), "html", [] { ::raise(SIGKILL); });
            // Reached if the hook did not kill the child: 4 means the export succeeded, 5 that it
            // failed. _Exit skips destructors and exit handlers; a plain return would let the
            // child go on with the test and delete the shared folder in TearDown.
            std::_Exit(done ? 4 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WTERMSIG has a meaning only when WIFSIGNALED holds, so that is asked first. The message
        // prints the raw status: on Linux exit code 4 shows as 1024 and 5 as 1280.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << " status " << status;
        if (c.old_bytes) {
            EXPECT_EQ(read(target), *c.old_bytes) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(target)) << c.name;
        }
        // What the killed write left is only its own temporary file, whole.
        int temps = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string n = entry.path().filename().string();
            // The name is checked against this row's target, so other files in the folder are
            // passed over.
            if (!core::is_atomic_write_temp_name(n, c.name)) continue;
            ++temps;
            EXPECT_NE(read(entry.path()).find("新版"), std::string::npos) << n;
            fs::remove(entry.path());
        }
        EXPECT_EQ(temps, 1) << c.name;
        // The grant was not used up: the next export writes the file.
        ASSERT_TRUE(export_workbench_document(export_pdf::shared_typst_engine(), grants_, "# 再版\n\n正文", "再版",
                                              c.template_id, target.string(), "html"));
        EXPECT_NE(read(target).find("再版"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace qm::exports

namespace qm::exports {
namespace {

// A copy the program files itself (the results folder's), killed once the
// new package is whole beside it: the old copy is still the one on disk.
TEST(ExportDocumentToFile, KilledBeforeTheRenameLeavesTheOldCopy) {
    qm::testing::TempDir dir;
    const fs::path copy = dir / "代理词.docx";
    auto first = export_document_to_file("# 代理词\n\n第一稿", "代理词", "design:t1", copy, "docx");
    ASSERT_TRUE(first) << first.error();
    // Kept as bytes so that the later comparison shows the file untouched, not merely similar in
    // content.
    const std::string old_copy = read(copy);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // This route takes no grants, since no save dialog is involved; the hook again kills the
        // child between the finished temporary file and the rename.
        auto done = export_document_to_file("# 代理词\n\n第二稿", "代理词", "design:t1", copy, "docx",
                                            [] { ::raise(SIGKILL); });
        std::_Exit(done ? 4 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(read(copy), old_copy);
    auto document = read_docx_part(read(copy), "word/document.xml");
    ASSERT_TRUE(document);
    EXPECT_NE(document->find("第一稿"), std::string::npos);
    // A third export in the parent shows that an interrupted write does not block the next one
    // from replacing the copy.
    auto again = export_document_to_file("# 代理词\n\n第三稿", "代理词", "design:t1", copy, "docx");
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(read_docx_part(read(copy), "word/document.xml")->find("第三稿"), std::string::npos);
}

}  // namespace
}  // namespace qm::exports
