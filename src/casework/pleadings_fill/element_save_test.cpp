/*
 * Tests the file names, the review Markdown and the whole save against a real folder and database.
 * The ElementSave fixture points the case's material root at a temporary folder, fixes the clock
 * so that file names are known beforehand, and replaces the rescan with one that notes its calls.
 * Tests that need the program's own rescan set that member to null again. Several put the folder
 * into an awkward state first, with a file in the way, a leftover temporary file or a writer
 * killed midway, and then check what is on disk after the save.
 */
#include "casework/pleadings_fill/element_save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "documents/export/export.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "support/fs_test_support.h"
#include "enforcement/enforcement_lookup/lookup_tool.h"
#include "case/material_rescan/material_rescan.h"
#include "casework/pleadings_docx/pleadings_docx.h"
#include "casework/pleadings_fill/case_fixture_test_support.h"

namespace qm::pleadings_fill {
namespace {

TEST(ElementFileNames, StemsAndSourceNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Covers a Windows path, a Unix path with spaces around it, a name without an extension and
    // empty text.
    const Case sources[] = {{"C:\\材料\\起诉状草稿.docx", "起诉状草稿"}, {" /a/起诉状（初稿）.pdf ", "起诉状（初稿）"},
                            {"无扩展名", "无扩展名"},                   {"", ""}};
    for (const Case& c : sources) EXPECT_EQ(file_name_from_path_text(c.in), c.out) << c.in;
    // Each forbidden character turns into its own "_", so the pair ?" gives two. Dots and spaces
    // at the end are dropped, and a stem with nothing left falls back to 要素式文书.
    const Case stems[] = {{"a/b:c*d?\"e<f>g|h\\i", "a_b_c_d__e_f_g_h_i"}, {"结尾点.. ", "结尾点"}, {"..", "要素式文书"},
                          {"  ", "要素式文书"}};
    for (const Case& c : stems) EXPECT_EQ(enforcement_lookup::sanitize_document_file_stem(c.in), c.out) << c.in;
    std::string long_stem;
    // Ninety characters of three bytes each: the limit of 80 must count characters, not the 270
    // bytes.
    for (int i = 0; i < 90; ++i) long_stem += "长";
    EXPECT_EQ(core::count_scalars(enforcement_lookup::sanitize_document_file_stem(long_stem)), 80u);
}

TEST(ElementReview, TheMarkdownMarksWhatNeedsALook) {
    auto schema = *pleadings::find_element_template_schema("application_enforcement");
    // The first applicant has no 姓名, a required key, so its blank is marked. The second has one at
    // exactly 0.6, which is not marked, while 内容 at 0.59 falls just below the limit. The "|" in a
    // value and in its evidence checks the escaping.
    FilledDocument doc = pleadings::build_filled_document(
        schema, {{"enforcement_applicant_natural", {{{"性别", "男", "", 0.9}}, {{"姓名", "李|四", "据|证", 0.6}}}},
                 {"enforcement_basis_r2", {{{"内容", "北京市朝阳区人民法院", "判决书首页", 0.59}}}}});
    const std::string md = element_review_markdown(schema, doc, "要素式.docx", std::string("起诉状"), true);
    EXPECT_TRUE(md.starts_with("Word 原件已放入本案源文件夹「要素式文书」子目录：要素式.docx\n底稿：《起诉状》\n"
                               "底稿已截断：仅前 80000 字参与抽取，其余内容未纳入。\n\n## 当事人信息\n"));
    EXPECT_NE(md.find("\n### 申请执行人（自然人） 1\n\n| 键 | 值 | 依据 | 置信度 |\n|---|---|---|---|\n| ⚠姓名 |  |  | 0.00 |\n"),
              std::string::npos) << md;
    EXPECT_NE(md.find("| 姓名 | 李\\|四 | 据\\|证 | 0.60 |"), std::string::npos);
    EXPECT_NE(md.find("| ⚠内容 | 北京市朝阳区人民法院 | 判决书首页 | 0.59 |"), std::string::npos);
    EXPECT_EQ(md.find("### 申请执行人（法人、非法人组织）"), std::string::npos) << "a row without instances prints nothing";
}

// Evidence quoted over several lines keeps its row: the review table,
// written to Word by the program's writer, has one table row per key, and
// LibreOffice reads the quote in its cell.
TEST(ElementReview, EvidenceOverSeveralLinesStaysInItsRow) {
    auto schema = *pleadings::find_element_template_schema("application_enforcement");
    // The evidence holds all three kinds of line break, "\n", "\r\n" and a lone "\r", and each
    // must come out as a single space.
    FilledDocument doc = pleadings::build_filled_document(
        schema, {{"enforcement_applicant_natural", {{{"姓名", "李四", "借条载明：\n今借到\r\n人民币十万元\r整", 0.9}}}}});
    const std::string md = element_review_markdown(schema, doc, "要素式.docx", std::nullopt, false);
    EXPECT_NE(md.find("| 姓名 | 李四 | 借条载明： 今借到 人民币十万元 整 | 0.90 |\n"), std::string::npos) << md;
    // Cuts the page down to this element's part, so the count of table rows below is not mixed
    // with the tables of later elements.
    const auto table = md.substr(md.find("### 申请执行人（自然人）"));
    auto docx = exports::write_markdown_docx("审阅", table.substr(0, table.find("\n### ", 5)), exports::WordLayout::Base,
                                             exports::base_word_template());
    ASSERT_TRUE(docx) << docx.error().text();
    const std::string xml = exports::read_docx_part(*docx, "word/document.xml").value_or("");
    std::size_t rows = 0;
    for (auto at = xml.find("<w:tr>"); at != std::string::npos; at = xml.find("<w:tr>", at + 1)) ++rows;
    std::size_t keys = 0;
    for (const auto& section : schema.sections)
        for (const auto& row : section.rows)
            if (row.row_id == "enforcement_applicant_natural") keys = row.keys.size();
    EXPECT_EQ(rows, keys + 1) << "the header and one row per key";
    // Comes after the checks on the XML, so those still run on a machine without LibreOffice and
    // only the conversion is skipped.
    if (std::system("soffice --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto file = dir / "审阅.docx";
    qm::testing::write_file(file, *docx);
    // A profile of its own in the temporary folder keeps the conversion apart from the user's
    // settings and from a LibreOffice that is already running.
    const std::string command = "soffice -env:UserInstallation=file://" + (dir / "profile").string() +
                                " --headless --convert-to 'txt:Text (encoded):UTF8' --outdir '" + dir.path().string() + "' '" +
                                file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = core::read_file(dir / "审阅.txt").value_or("");
    EXPECT_NE(text.find("借条载明： 今借到 人民币十万元 整"), std::string::npos) << text;
}

// A case whose material root is a real, empty folder on disk. The 要素式文书 folder is not created
// here, so a test can tell whether a save made it.
class ElementSave : public testing::CaseFixture {
protected:
    // Set from local time, so the stamp is 20250301-090807 in whatever time zone the tests run.
    core::ManualClock clock{*core::from_local(2025, 3, 1, 9, 8, 7)};
    std::filesystem::path case_folder;
    std::vector<std::string> rescans;

    void SetUp() override {
        CaseFixture::SetUp();
        case_folder = files / "case";
        std::filesystem::create_directories(case_folder);
        unguarded("material_roots", "UPDATE material_roots SET canonical_path = " + q(case_folder.string()) +
                                        " WHERE id = " + q(root_id));
    }
    // The data space comes from the fixture and not from the host lookup. The lambdas hold `this`
    // and the clock is passed by address, so the services must not outlive the test.
    ElementSaveServices services() {
        ElementSaveServices s{database(), [this]() -> std::expected<std::string, std::string> { return space; }, &clock,
                              {}, {}};
        s.rescan = [this](std::string_view, std::string_view c) -> std::expected<void, std::string> {
            rescans.emplace_back(c);
            return {};
        };
        return s;
    }
    FilledDocument lending() {
        auto schema = *pleadings::find_element_template_schema("complaint_private_lending");
        return pleadings::build_filled_document(schema, {{"plaintiff_natural", {{{"姓名", "张三", "借条", 0.9}}}}});
    }
    // Hidden files are listed too, so a leftover temporary file would show up in the comparisons.
    // The result is sorted because directory order is not fixed. The folder must exist, as the
    // iterator throws when it does not.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(case_folder / "要素式文书")) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ElementSave, TheFileTheRescanAndTheReviewDocument) {
    // Gives the case an active workbench; without one the save would report an artifact error and
    // no document.
    const std::string w = workspace();
    // The spaces around the id must be trimmed: the rescan below is expected to receive the bare
    // id.
    auto saved = element_save_to_case(services(), " " + case_id + " ", "complaint_private_lending", lending(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->docx_filename, "要素式民间借贷起诉状_20250301-090807.docx");
    EXPECT_EQ(written(), (std::vector<std::string>{"要素式民间借贷起诉状_20250301-090807.docx"}));
    EXPECT_TRUE(saved->rescan_ok);
    EXPECT_EQ(rescans, (std::vector<std::string>{case_id}));
    ASSERT_TRUE(saved->artifact_document_id) << saved->artifact_error.value_or("");
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " + q(*saved->artifact_document_id)),
              "要素式·民间借贷起诉状（2025-03-01）");
    EXPECT_EQ(text("SELECT workspace_id FROM workbench_documents WHERE id = " + q(*saved->artifact_document_id)), w);
    const std::string body = text("SELECT body FROM workbench_document_versions WHERE document_id = " +
                                  q(*saved->artifact_document_id) + " AND version = 1");
    EXPECT_NE(body.find("| 姓名 | 张三 | 借条 | 0.90 |"), std::string::npos) << body;
    const Json answer = element_save_result_json(*saved);
    EXPECT_TRUE(answer["rescanError"].is_null());
    EXPECT_TRUE(answer["artifactError"].is_null());

    // Saved again in the same second: a second file with a suffix.
    auto again = element_save_to_case(services(), case_id, "complaint_private_lending", lending(), std::nullopt);
    ASSERT_TRUE(again);
    // The manual clock has not moved, so both saves ask for the same name and the second has to
    // get a suffix.
    EXPECT_EQ(written().size(), 2u);
    EXPECT_TRUE(again->docx_filename.starts_with("要素式民间借贷起诉状_20250301-090807_")) << again->docx_filename;
}

TEST_F(ElementSave, AFileThatAppearsBeforeTheWriteIsNeverOverwritten) {
    ElementSaveServices s = services();
    int calls = 0;
    // Runs after the name is chosen and before the file is written, the gap another program could
    // use. Only the first call puts a file there, so the second attempt finds its name free.
    s.before_write = [&](const std::filesystem::path& p) {
        if (calls++ == 0) qm::testing::write_file(p, "别人的文件");
    };
    auto saved = element_save_to_case(s, case_id, "complaint_private_lending", lending(), std::string("C:\\材料\\起诉状草稿.docx"));
    ASSERT_TRUE(saved) << saved.error();
    // One call for each attempt: the name that was taken and the one with a suffix.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(saved->docx_filename.starts_with("民间借贷起诉状（据《起诉状草稿》转换）_")) << saved->docx_filename;
    std::ifstream in(case_folder / "要素式文书" / "民间借贷起诉状（据《起诉状草稿》转换）.docx");
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "别人的文件");
}

// A write killed before its file got its name leaves only a hidden
// temporary file; the next save clears it.
TEST_F(ElementSave, WhatAKilledWriteLeftIsClearedByTheNextSave) {
    std::filesystem::create_directories(case_folder / "要素式文书");
    // The leftover carries the stamp of one second earlier than the fixture's clock, so clearing
    // it cannot depend on the name now being written.
    const auto leftover = case_folder / "要素式文书" / ".要素式民间借贷起诉状_20250301-090806.docx.tmp-0123456789abcdef";
    qm::testing::write_file(leftover, "PK半截");
    auto saved = element_save_to_case(services(), case_id, "complaint_private_lending", lending(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    // The list includes hidden files, so a single entry shows both that the leftover is gone and
    // that the new write left none of its own.
    EXPECT_EQ(written(), (std::vector<std::string>{saved->docx_filename}));
}

// A process killed in the middle of writing the Word file: the size limit
// stops the write part way through the bytes and the signal it raises is
// turned into SIGKILL, so nothing of the writer's own clean-up runs.
void kill_on_file_size_limit(int) { ::kill(::getpid(), SIGKILL); }

TEST_F(ElementSave, AWriteKilledMidwayLeavesNoFileAndNothingRegistered) {
    workspace();
    const auto folder = case_folder / "要素式文书";
    std::filesystem::create_directories(folder);
    auto schema = *pleadings::find_element_template_schema("complaint_private_lending");
    auto bytes = pleadings_docx::fill_element_docx(schema, lending());
    ASSERT_TRUE(bytes) << bytes.error();
    // Makes sure the document is well above the 1024-byte limit set below; a smaller one could be
    // written in full and the child would not be killed.
    ASSERT_GT(bytes->size(), 4096u);
    // The same title a save at the fixture's time builds, so the later save aims at the very name
    // the killed write was after.
    const std::string title = "要素式民间借贷起诉状_20250301-090807";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sets the limit on itself only, so the parent can go on writing. If the write does
    // return, _exit ends the child without running the test framework's code a second time.
    if (child == 0) {
        ::signal(SIGXFSZ, kill_on_file_size_limit);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)write_element_docx_under_free_name(folder, title, *bytes, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean the write was not cut short, and the checks below would then prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // What the killed write left is a hidden temporary file only, and the
    // next start's rescan registers nothing in the folder.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".")) << left[0];
    EXPECT_LT(std::filesystem::file_size(folder / left[0]), bytes->size());
    db::V5Database db = database();
    // The program's own rescan, called directly, stands for the one at the next start.
    auto rescanned = material_rescan::rescan_case_material_root(db, space, case_id, std::chrono::milliseconds(0));
    ASSERT_TRUE(rescanned) << rescanned.error();
    // The walk sees the hidden file and sets it aside; it is no material.
    EXPECT_EQ(scalar("SELECT count(*) FROM material_inventory_items WHERE data_space_id = " + q(space) +
                     " AND display_relative_path LIKE '要素式文书/%' AND handling_state = 'processable'"),
              0);

    // The next save clears it and writes the whole file under the name.
    ElementSaveServices s = services();
    // Null selects the program's own rescan, so the inventory query at the end sees real rows.
    s.rescan = nullptr;
    auto saved = element_save_to_case(s, case_id, "complaint_private_lending", lending(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    // No suffix: the name was still free, because the killed write never got as far as giving it
    // to a file.
    EXPECT_EQ(written(), (std::vector<std::string>{title + ".docx"}));
    // The same form was rendered before the fork, so an equal size shows that this time the file
    // was written to its end.
    EXPECT_EQ(std::filesystem::file_size(folder / (title + ".docx")), bytes->size());
    EXPECT_TRUE(saved->rescan_ok) << saved->rescan_error.value_or("");
    EXPECT_EQ(scalar("SELECT count(*) FROM material_inventory_items WHERE data_space_id = " + q(space) +
                     " AND display_relative_path = " + q("要素式文书/" + title + ".docx") +
                     " AND handling_state = 'processable'"),
              1)
        << "the folder the leftover was in is not set aside with it";
}

TEST_F(ElementSave, WithoutAWorkbenchTheFileStays) {
    // No workbench is created in this test, and the rescan fails as well. Both steps after the
    // write go wrong together, and the save must still succeed and report each error in its own
    // field.
    ElementSaveServices s = services();
    s.rescan = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("扫描失败"));
    };
    auto saved = element_save_to_case(s, case_id, "complaint_private_lending", lending(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->artifact_error, "本案还没有活动工作台");
    EXPECT_FALSE(saved->artifact_document_id);
    EXPECT_FALSE(saved->rescan_ok);
    EXPECT_EQ(saved->rescan_error, "扫描失败");
    EXPECT_EQ(written().size(), 1u);
}

// With the program's own rescan the new Word file is in the case's newest
// inventory, under the 要素式文书 folder.
TEST_F(ElementSave, TheRescanPutsTheWordFileOnTheMaterialList) {
    workspace();
    ElementSaveServices s = services();
    s.rescan = nullptr;
    auto saved = element_save_to_case(s, case_id, "complaint_private_lending", lending(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->rescan_ok) << saved->rescan_error.value_or("");
    // Takes the scan of the row added last, so rows of an earlier scan cannot satisfy the check.
    const std::string newest = "(SELECT scan_id FROM material_inventory_items WHERE data_space_id = " + q(space) +
                               " ORDER BY rowid DESC LIMIT 1)";
    EXPECT_EQ(scalar("SELECT count(*) FROM material_inventory_items WHERE scan_id = " + newest +
                     " AND display_relative_path = " + q("要素式文书/" + saved->docx_filename) +
                     " AND handling_state = 'processable'"),
              1);
}

TEST_F(ElementSave, RefusalsWriteNothing) {
    struct Case {
        std::string case_id, template_id;
        std::string error;
    };
    // One case for each refusal, in the order the save checks them: blank id, unknown template, a
    // lending form sent with the divorce template, and a case without a material root. The last
    // gets furthest, since its Word bytes are built before the root is looked up.
    const Case cases[] = {{"  ", "complaint_private_lending", "缺少有效 case_id"},
                          {case_id, "nope", "未知要素式模板: nope"},
                          {case_id, "complaint_divorce", "要素填充结果的模板与所选模板不一致"},
                          {"another-case", "complaint_private_lending", "当前案件没有可用的源文件夹"}};
    for (const Case& c : cases)
        EXPECT_EQ(element_save_to_case(services(), c.case_id, c.template_id, lending(), std::nullopt).error(), c.error);
    // Even the sub-folder must be missing, as it is resolved only after all of these checks have
    // passed.
    EXPECT_FALSE(std::filesystem::exists(case_folder / "要素式文书"));
}

}  // namespace
}  // namespace qm::pleadings_fill
