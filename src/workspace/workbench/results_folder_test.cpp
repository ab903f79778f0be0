/*
 * Runs the results-folder commands end to end against a test database and a temporary directory,
 * with the desktop replaced by two callbacks that record each path they receive. The fixture makes
 * documents in one workspace, the commands write or look up Word copies, and the tests then
 * compare files, answers, log lines and recorded paths. The commands refuse while the database
 * holds two data spaces, so a test first makes its rows and then calls leave_one_data_space before
 * its first command that should work. Two tests go deeper: one compares the bytes of a copy with a
 * direct export, the other calls write_document_copy itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/shell_helpers.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/db_test_support.h"
#include "documents/export/export.h"
#include "case/extraction/extraction.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/results_folder.h"
#include "workspace/workbench/workbench_test_fixture.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {
namespace {

namespace fs = std::filesystem;

// Whether one of the last lines of the process's log holds `needle`.
bool logged(const std::string& needle) {
    const auto lines = base::recent_log_lines();
    // Only the last 20 lines count, so that an old message is less likely to satisfy a later
    // check: with 25 lines the search starts at index 5. The size is tested first because the
    // subtraction is unsigned and would wrap round for a log shorter than 20 lines.
    const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return true;
    return false;
}

// Holds one workspace, the path of its results folder and a scripted desktop. Tests steer the
// desktop through desktop_error and read back what it was asked to show from opened and revealed.
class ResultsFolderTest : public testing::WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        register_workbench_results_folder_commands(table);
        // The layout has to be filled before the next statement, which hands the commands a copy
        // of it; folder is later derived from the same value, so tests and commands look in the
        // same place.
        paths = db::testing::fresh_layout(dir);
        state.manage(std::make_shared<base::V5Paths>(paths));
        // Both callbacks record the path before they look at desktop_error, so a refused request
        // shows up in the lists as well. They read desktop_error at call time, which lets a test
        // switch the refusal on and off between commands.
        state.manage(std::make_shared<ResultsFolderDesktop>(ResultsFolderDesktop{
            [this](const fs::path& p) -> std::expected<void, std::string> {
                opened.push_back(p);
                if (!desktop_error.empty()) return std::unexpected(desktop_error);
                return {};
            },
            [this](const fs::path& p) -> std::expected<void, std::string> {
                revealed.push_back(p);
                if (!desktop_error.empty()) return std::unexpected(desktop_error);
                return {};
            }}));
        workspace = committed_workspace();
        // Only the path is worked out here. The directory does not exist until a command or a test
        // creates it.
        folder = base::workbench_results_folder_path(paths, workspace);
    }

    // A document with `body` as its first version, last updated at `updated_at`.
    std::string document_with(const std::string& title, const std::string& body,
                              const std::string& updated_at = testing::kT) {
        // The document is made first and its body arrives through a real version save, so it ends
        // at revision 2 and not 1.
        const std::string doc = committed_document(workspace, title);
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        SaveWorkbenchDocumentVersionInput in;
        in.data_space_id = space;
        in.document_id = doc;
        // A fresh document stands at revision 1, and the save is made against that number.
        in.expected_revision = 1;
        in.body = body;
        in.author_principal_id = principal;
        EXPECT_TRUE(save_workbench_document_version(txn->conn(), in));
        EXPECT_TRUE(txn->commit());
        // Set after the commit, so that the requested time is the last one written and decides
        // which document counts as newer.
        set_updated_at(doc, updated_at);
        return doc;
    }
    void set_updated_at(const std::string& doc, const std::string& at) {
        exec("UPDATE workbench_documents SET updated_at = " + q(at) + " WHERE id = " + q(doc));
    }
    // A document counts as a recognition draft through a row in material_workspace_documents that
    // points at it; the document's own row stays as it was. The job, view and hash values are
    // fillers.
    void make_recognition_draft(const std::string& doc) {
        db::testing::exec_unguarded(
            database(), "",
            "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
            "source_sha256, created_at, updated_at) VALUES (" + q(space) + ", 'job', 'view', " + q(doc) + ", 'sha', " +
                q(testing::kT) + ", " + q(testing::kT) + ")");
    }

    // The body of a copy as our own Word reader sees it.
    static std::string body_of(const fs::path& copy) {
        auto read = extraction::extract_docx_text(copy);
        // A failed read is reported together with the path and then yields an empty string, so the
        // caller's comparison goes on without touching an absent result.
        EXPECT_TRUE(read) << copy << ": " << (read ? "" : read.error());
        return read ? read->body_text : std::string();
    }
    static std::string read_file(const fs::path& p) {
        // Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparisons of
        // copies depend on.
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The names of the regular files in the folder. A directory that merely bears a .docx name is
    // left out, which is how a blocked copy stays out of the expected set.
    std::set<std::string> copies() const {
        std::set<std::string> names;
        // With an error code the iterator of a missing folder is simply at its end, so the result
        // is an empty set and not an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    }
    commands::CommandAnswer open() { return call("workbench_open_results_folder_v5", {{"workspaceId", workspace}}); }
    commands::CommandAnswer reveal(const std::string& doc) {
        return call("workbench_reveal_document_copy_v5", {{"workspaceId", workspace}, {"documentId", doc}});
    }
    commands::CommandAnswer reveal_exported(const std::string& doc) {
        return call("workbench_reveal_exported_copy_v5", {{"workspaceId", workspace}, {"documentId", doc}});
    }

    // Root of everything a test writes, including the expected exports that the layout test places
    // beside the application's own directories.
    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::string workspace;
    fs::path folder;
    std::vector<fs::path> opened, revealed;
    // Empty means the desktop accepts each request; other text is returned as its error.
    std::string desktop_error;
};

// Five documents go in and two copies come out: one document is archived, one is a recognition
// draft and one has its file name taken by a directory.
TEST_F(ResultsFolderTest, OpeningWritesACopyOfEachLiveDocumentSkipsDraftsAndGoesOnPastAFailure) {
    const std::string complaint = document_with("民事起诉状", "# 民事起诉状\n\n原告张三，被告李四。");
    document_with("答辩状: 第一稿/修订", "答辩意见如下。");
    const std::string binned = document_with("已删除的文稿", "旧内容");
    exec("UPDATE workbench_documents SET archived_at = " + q(testing::kT) + " WHERE id = " + q(binned));
    make_recognition_draft(document_with("（识别稿）借款合同", "识别正文"));
    // A folder where a copy should go: that copy fails, the others are written.
    document_with("挡住的文稿", "写不进去");
    fs::create_directories(folder / "挡住的文稿.docx");
    leave_one_data_space();

    auto answer = open();
    ASSERT_TRUE(answer.ok()) << answer.body();
    // Success carries no data, so a skipped copy can be seen only in the log.
    EXPECT_EQ(answer.body(), "null");
    EXPECT_TRUE(logged("[workbench] 成果副本导出失败(已跳过):写 docx 失败:"));
    // The colon and the slash of the second title each become an underscore in the file name,
    // while the space stays.
    EXPECT_EQ(copies(), (std::set<std::string>{"民事起诉状.docx", "答辩状_ 第一稿_修订.docx"}));
    EXPECT_EQ(body_of(folder / "民事起诉状.docx"), "民事起诉状\n\n原告张三，被告李四。");
    // Inside the copy the title keeps its colon and slash. This body has no heading of its own, so
    // the title is put in front; the first document's heading already equals its title and appears
    // once.
    EXPECT_EQ(body_of(folder / "答辩状_ 第一稿_修订.docx"), "答辩状: 第一稿/修订\n\n答辩意见如下。");
    // One failed copy does not stop the folder from being shown, and it is shown once, not once
    // for each document.
    EXPECT_EQ(opened, std::vector<fs::path>{folder});
    EXPECT_TRUE(revealed.empty());
    // Revision 2 comes from the save in document_with, so writing the copy has not counted as a
    // change to the document.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_documents WHERE id = " + q(complaint) + " AND revision = 2"), 1);
}

// Both documents map to the same file name, so one file has to stand for two bodies. The first is
// dated 2 March and the second 1 March, so the first wins although it was created earlier.
TEST_F(ResultsFolderTest, OfTwoDocumentsOfOneTitleTheCopyHoldsTheNewerBody) {
    document_with("代理词", "第一份的正文", "2026-03-02T09:00:00+00:00");
    const std::string second = document_with("代理词", "第二份的正文", "2026-03-01T09:00:00+00:00");
    leave_one_data_space();
    ASSERT_TRUE(open().ok());
    EXPECT_EQ(body_of(folder / "代理词.docx"), "代理词\n\n第一份的正文");

    // Only the time changes, to 3 March. The next opening must pick the other body, which shows
    // that the choice is made anew and that an existing copy is overwritten.
    set_updated_at(second, "2026-03-03T09:00:00+00:00");
    ASSERT_TRUE(open().ok());
    EXPECT_EQ(body_of(folder / "代理词.docx"), "代理词\n\n第二份的正文");
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(ResultsFolderTest, AWorkspaceWithoutDocumentsGetsItsEmptyFolderOpened) {
    leave_one_data_space();
    // Makes sure that the directory found below was created by the command and not by the fixture.
    ASSERT_FALSE(fs::exists(folder));
    ASSERT_TRUE(open().ok());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(opened, std::vector<fs::path>{folder});
}

// Follows one document through both reveal commands: reveal writes a fresh copy and shows it,
// while reveal_exported shows a file that is already there or fails.
TEST_F(ResultsFolderTest, RevealWritesTheCurrentBodyAndTheExportedCopyIsOnlyLookedUp) {
    const std::string doc = document_with("律师函", "第一稿");
    make_recognition_draft(doc);
    leave_one_data_space();
    const fs::path copy = folder / "律师函.docx";

    // Nothing exported yet: the lookup writes nothing.
    auto missing = reveal_exported(doc);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.body(), "\"这份 Word 已不在写文书成果文件夹，请让助手重新导出\"");
    EXPECT_TRUE(logged("[workbench] operation=reveal_exported_copy failed: exported copy missing"));
    EXPECT_FALSE(fs::exists(copy));

    // A recognition draft gets no copy from the folder, but one on request.
    auto shown = reveal(doc);
    ASSERT_TRUE(shown.ok()) << shown.body();
    EXPECT_EQ(body_of(copy), "律师函\n\n第一稿");
    EXPECT_EQ(revealed, std::vector<fs::path>{copy});

    // Changes the stored body behind the copy's back, so a rewrite by the lookup would show up as
    // the second text.
    exec("UPDATE workbench_documents SET current_body = '第二稿' WHERE id = " + q(doc));
    ASSERT_TRUE(reveal_exported(doc).ok());
    EXPECT_EQ(body_of(copy), "律师函\n\n第一稿");  // shown as exported, not rewritten
    EXPECT_EQ(revealed, (std::vector<fs::path>{copy, copy}));

    // Under a new title the old copy is no longer the document's.
    ASSERT_TRUE(rename_workspace_document(database().pool(), space, workspace, doc, "催告函"));
    // The lookup goes by the file name of the current title. It now searches for the new name,
    // finds nothing and fails, even though the file under the old name is still on disk.
    auto renamed = reveal_exported(doc);
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.body(), "\"这份 Word 已不在写文书成果文件夹，请让助手重新导出\"");
    EXPECT_TRUE(fs::exists(copy));
    // Writes the copy under the new name, after which the lookup below succeeds.
    ASSERT_TRUE(reveal(doc).ok());
    EXPECT_EQ(body_of(folder / "催告函.docx"), "催告函\n\n第二稿");
    ASSERT_TRUE(reveal_exported(doc).ok());
    EXPECT_EQ(revealed.back(), folder / "催告函.docx");
}

// Goes through the refusals in order: an archived or unknown document, a desktop that fails, and
// last an archived workspace. The workspace comes last because nothing can be shown once it is
// archived.
TEST_F(ResultsFolderTest, RefusalsOfTheDocumentTheWorkspaceAndTheDesktop) {
    const std::string doc = document_with("起诉状", "正文");
    const std::string binned = document_with("作废稿", "正文");
    leave_one_data_space();
    ASSERT_TRUE(archive_workspace_document(database().pool(), space, workspace, binned));

    // One refused call with its expected text. A null log means that the row checks the answer
    // alone.
    struct Case {
        const char* name;
        commands::CommandAnswer answer;
        const char* expected;
        const char* log;
    };
    // The commands run while the array is being built, from top to bottom, so all four have
    // finished before the loop checks the first answer. Their log lines must therefore still lie
    // within the 20 that logged searches.
    const Case in_bin[] = {
        {"reveal a binned document", reveal(binned), "该文稿已在回收站",
         "[workbench] operation=reveal_document_copy failed: 该文稿已在回收站"},
        {"exported copy of a binned document", reveal_exported(binned), "该文稿已在回收站",
         "[workbench] operation=resolve_exported_copy failed: 该文稿已在回收站"},
        {"document of no workspace of ours", reveal(core::new_uuid_v4()), "workbench 对象不存在", nullptr},
        {"not an id", reveal_exported("x"), "document_id 不是合法 UUID",
         "[workbench] operation=resolve_exported_copy failed: document_id 不是合法 UUID"},
    };
    for (const auto& c : in_bin) {
        ASSERT_FALSE(c.answer.ok()) << c.name;
        // An error body is a JSON string, so the expected text is dumped as JSON to gain the same
        // quotes and escapes.
        EXPECT_EQ(c.answer.body(), core::Json(c.expected).dump()) << c.name;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.name;
        }
    }
    EXPECT_TRUE(revealed.empty());
    EXPECT_FALSE(fs::exists(folder / "作废稿.docx"));

    // The desktop refuses: the copies were written all the same, and each
    // answer says where they are, in one wording.
    desktop_error = "no file manager";
    auto not_shown = reveal(doc);
    EXPECT_EQ(not_shown.body(), core::Json("没有能打开它的文件管理器，Word 副本在：" + (folder / "起诉状.docx").string()).dump());
    EXPECT_TRUE(fs::is_regular_file(folder / "起诉状.docx"));
    EXPECT_TRUE(logged("[workbench] operation=reveal failed: no file manager"));
    // This finds the file that the refused reveal has just written, so it fails at the desktop and
    // not for want of a copy.
    auto not_exported_shown = reveal_exported(doc);
    EXPECT_EQ(not_exported_shown.body(), not_shown.body());
    auto not_opened = open();
    EXPECT_EQ(not_opened.body(), core::Json("没有能打开它的文件管理器，Word 副本已写入：" + folder.string()).dump());
    EXPECT_TRUE(logged("[workbench] operation=open_results_folder failed: no file manager"));
    // Cleared so that the refusals below can come only from the archived workspace.
    desktop_error.clear();

    // A workspace in the recycle bin: none of the three touches its documents.
    {
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        ASSERT_TRUE(archive_workbench_workspace(txn->conn(), workspace, 1));
        ASSERT_TRUE(txn->commit());
    }
    // The refused desktop calls above were recorded too. Without clearing, the two checks for
    // empty lists would fail on those old entries.
    opened.clear();
    revealed.clear();
    // The list is filled before the loop body runs, so all three commands are called even if the
    // first answer is wrong.
    for (auto answer : {open(), reveal(doc), reveal_exported(doc)})
        EXPECT_EQ(answer.body(), "\"工作台已在回收站,不能改动其中的文稿\"");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(revealed.empty());
}

// Each folder or copy shown counts one use for the usage reports; a
// refusal (a missing export, the desktop refusing) counts nothing.
TEST_F(ResultsFolderTest, EachShownFolderOrCopyCountsOneUse) {
    // Receives the key of each counted use, in the order of the commands. A key arrives as a view
    // and is stored as a string of its own.
    std::vector<std::string> counted;
    state.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    const std::string doc = document_with("律师函", "正文");
    leave_one_data_space();

    // Must come before reveal, because a reveal writes the copy even when the desktop refuses, and
    // the export would then no longer be missing.
    EXPECT_FALSE(reveal_exported(doc).ok());  // nothing exported yet
    desktop_error = "no file manager";
    EXPECT_FALSE(open().ok());
    EXPECT_FALSE(reveal(doc).ok());
    EXPECT_TRUE(counted.empty());
    desktop_error.clear();

    // The order matters little here, since the refused calls above have already left a copy for
    // reveal_exported to find.
    for (auto answer : {open(), reveal(doc), reveal_exported(doc)}) EXPECT_TRUE(answer.ok()) << answer.body();
    // Opening the folder and both kinds of reveal share one key, hence three equal entries.
    EXPECT_EQ(counted, std::vector<std::string>(3, "action:workbench_open_folder"));
}

// A copy takes its workspace type's layout when its title or first heading
// names the type, else the general design; the bytes are the export's own.
TEST_F(ResultsFolderTest, ACopyIsWrittenInItsTypesLayoutOrTheGeneralDesign) {
    // Gives the whole workspace the complaint type. Both documents below live in it, so only their
    // own title and heading can make their layouts differ.
    exec("INSERT INTO workbench_workspace_doc_types (data_space_id, workspace_id, doc_type, created_at) VALUES (" +
         q(space) + ", " + q(workspace) + ", 'civil_complaint', " + q(testing::kT) + ")");
    const std::string named_body = "# 民事起诉状\n\n原告张三，被告李四。";
    document_with("起诉状定稿", named_body);
    document_with("补充说明", "# 补充说明\n\n另附证据。");
    leave_one_data_space();
    ASSERT_TRUE(open().ok());

    // The layout that each copy is expected to have, given as the template id for a direct export.
    const struct { std::string title, body, template_id; } cases[] = {
        {"起诉状定稿", named_body, "legal:complaint"},
        {"补充说明", "# 补充说明\n\n另附证据。", "design:t1"},
    };
    for (const auto& c : cases) {
        const fs::path expected = dir / (c.title + ".expected.docx");
        ASSERT_TRUE(exports::export_document_to_file(c.body, c.title, c.template_id, expected, "docx"));
        // Compares the whole file, so it also requires that two exports of the same input give the
        // same bytes.
        EXPECT_EQ(read_file(folder / (c.title + ".docx")), read_file(expected)) << c.title;
    }
    EXPECT_NE(body_of(folder / "起诉状定稿.docx").find("原告张三，被告李四。"), std::string::npos);
}

// A legal-relation diagram of the document is drawn in its copy, a picture
// where the block stood, not its JSON.
TEST_F(ResultsFolderTest, ACopyDrawsTheDocumentsRelationDiagram) {
    // The diagram sits between two paragraphs, so the checks can tell whether the text after the
    // block survives when the block is replaced.
    const std::string body =
        "# 案情说明\n\n双方关系如下。\n\n```quillmark-visual\n"
        "{\"layout\": \"legal_relation\", \"title\": \"借款关系\", \"nodes\": [{\"id\": \"a\", \"name\": \"出借人\"}, "
        "{\"id\": \"b\", \"name\": \"借款人\"}], \"edges\": [{\"from\": \"a\", \"to\": \"b\", \"label\": \"借款\"}]}\n"
        "```\n\n借款已到期。";
    document_with("案情说明", body);
    leave_one_data_space();
    ASSERT_TRUE(open().ok());
    const fs::path copy = folder / "案情说明.docx";
    const std::string text = body_of(copy);
    EXPECT_NE(text.find("借款已到期。"), std::string::npos) << text;
    EXPECT_EQ(text.find("legal_relation"), std::string::npos) << text;
    // The text reader cannot show a picture, so the main XML part is taken out of the .docx and
    // searched for a picture element.
    auto document = exports::read_docx_part(read_file(copy), "word/document.xml");
    ASSERT_TRUE(document) << document.error();
    EXPECT_NE(document->find("<pic:pic"), std::string::npos);
}

// The copy is replaced in one step: just before the new one takes its name
// the old copy is whole, and a failed type read writes nothing.
TEST_F(ResultsFolderTest, TheOldCopyStaysWholeUntilTheNewOneReplacesIt) {
    const std::string doc = document_with("代理词", "第一稿");
    leave_one_data_space();
    ASSERT_TRUE(reveal(doc).ok());
    const fs::path copy = folder / "代理词.docx";
    const std::string old_copy = read_file(copy);
    exec("UPDATE workbench_documents SET current_body = '第二稿' WHERE id = " + q(doc));
    bool checked = false;
    // The last argument is a hook that runs just before the new file takes the copy's name. At
    // that point the old bytes must still be readable there.
    auto written = write_document_copy(database().pool(), paths, space, workspace, doc, [&] {
        EXPECT_EQ(read_file(copy), old_copy);
        checked = true;
    });
    ASSERT_TRUE(written) << written.error();
    // Proves that the hook ran; otherwise the comparison inside it could be skipped without a
    // failure.
    EXPECT_TRUE(checked);
    EXPECT_NE(body_of(copy).find("第二稿"), std::string::npos);

    // Makes the read of the workspace's type fail. The call below must stop at that error and
    // leave the second text in place.
    exec("DROP TABLE workbench_workspace_doc_types");
    auto refused = write_document_copy(database().pool(), paths, space, workspace, doc);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("读取工作区文种失败:")) << refused.error();
    EXPECT_TRUE(logged("[workbench] operation=read_workspace_doc_type failed: 读取工作区文种失败:"));
    EXPECT_NE(body_of(copy).find("第二稿"), std::string::npos);
}

// Leaves out leave_one_data_space on purpose, so each command has to refuse before it creates the
// folder or asks the desktop for anything.
TEST_F(ResultsFolderTest, TwoDataSpacesFailClosedForEachCommand) {
    const std::string doc = document_with("起诉状", "正文");
    for (auto answer : {open(), reveal(doc), reveal_exported(doc)}) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.body(), "\"v5 data_space 不唯一,宿主命令 fail-closed\"");
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(revealed.empty());
}

}  // namespace
}  // namespace qm::workbench
