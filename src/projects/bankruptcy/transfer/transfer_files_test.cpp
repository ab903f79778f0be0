/*
 * Tests folder lookup, file selection, staging and the output listing against real files in a
 * temporary folder and a database copied for each test. The fixture links one project to a case
 * with a material folder and leaves a second without a case. Most tests change the disk or the
 * rows, call one function and compare the exact sentence it returns, since that sentence tells
 * which check stopped the call. Changes made within a test stay for its later steps, so the order
 * of cases matters.
 */
#include "projects/bankruptcy/transfer/transfer_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/core/hash.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Creates missing parent folders and replaces earlier content, so a second call on the same path
// acts as an edit.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A database of the test's own with one case, its material folder and a
// local project linked to it (lp2 has no case).
struct TransferFiles : ::testing::Test {
    // Declared before the database, so it is destroyed after it and the files are still there
    // while the database closes.
    db::testing::TempDir dir;
    std::optional<db::V5Database> database;
    const std::string inst = "inst-transfer";
    fs::path folder, staging;

    void SetUp() override {
        // Made canonical because the code under test returns canonical paths, and a temporary
        // folder may itself be reached through a link.
        folder = fs::canonical(dir.path()) / "甲案材料";
        staging = fs::canonical(dir.path()) / "staging";
        fs::create_directories(folder);
        fs::create_directories(staging);
        auto db = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(db);
        database.emplace(std::move(*db));
        test_support::add_case_with_material_folder(*database, folder);
        test_support::add_local_projects(*database, inst, {{"lp1", "甲公司破产", "case"}, {"lp2", "乙公司破产", std::nullopt}});
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }
};

TEST_F(TransferFiles, TheMaterialFolderIsTheLinkedCasesOwn) {
    auto root = resolve_transfer_project_root(*database, inst, "lp1");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, folder);
    struct Case {
        const char* name;
        std::string project;
        std::string arrange;
        std::string answer;
    };
    // The archived case comes last because its update is not undone, and lp1 could not be resolved
    // after it.
    const std::vector<Case> cases = {
        {"no project", "lp9", "", "本机项目不存在或已删除，请重新选择项目。"},
        {"no case", "lp2", "", "请先给项目关联本机案件和材料文件夹。"},
        {"an archived case", "lp1", "UPDATE case_files SET archived_at='2026-02-01T00:00:00+00:00' WHERE id='case'",
         "关联案件不存在或已归档，请重新关联。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.arrange.empty()) exec(c.arrange);
        auto refused = resolve_transfer_project_root(*database, inst, c.project);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.answer);
    }
}

TEST_F(TransferFiles, OnlyARegularFileReachedWithoutLinksInsideTheFolderIsChosen) {
    write_file(folder / "子目录" / "文件.pdf", "pdf");
    write_file(folder / "a\\b.pdf", "back");
    write_file(dir.path() / "outside.pdf", "out");
    // Both links point to targets inside the folder. They are refused for being links, not for
    // leading outside.
    fs::create_directory_symlink(folder / "子目录", folder / "链接");
    fs::create_symlink(folder / "子目录" / "文件.pdf", folder / "指向.pdf");
    struct Case {
        const char* name;
        std::string path;
        std::string answer;
    };
    // The entries with control characters name files that do not exist, so their answer shows that
    // the text is checked before the disk. The bytes C2 85 are U+0085. The last two entries pass
    // every path check and are stopped only because a folder is not a regular file.
    const std::vector<Case> refused = {
        {"empty", "", "文件路径无效。"},
        {"a tab", "子目录/\t.pdf", "文件路径无效。"},
        {"a C1 control", "子目录/\xc2\x85.pdf", "文件路径无效。"},
        {"a parent part", "子目录/../子目录/文件.pdf", "文件路径不能使用上级目录。"},
        {"a leading current part", "./子目录/文件.pdf", "文件路径不能使用上级目录。"},
        {"an absolute path elsewhere", (dir.path() / "outside.pdf").string(), "只能选择当前项目材料文件夹内的文件。"},
        {"missing", "子目录/无.pdf", "所选文件不存在。"},
        {"through a folder link", "链接/文件.pdf", "所选路径包含符号链接，请选择实际材料文件。"},
        {"a file link", "指向.pdf", "所选路径包含符号链接，请选择实际材料文件。"},
        {"a folder", "子目录", "文件不是普通文件或超过128MB。"},
        {"the folder itself", folder.string(), "文件不是普通文件或超过128MB。"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto chosen = select_transfer_file(folder, c.path);
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error(), c.answer);
    }
    // Each pair holds the path given and the relative path expected. An inner "./" is kept as
    // typed, while an absolute path loses the folder's part.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"子目录/文件.pdf", "子目录/文件.pdf"},
        {"子目录/./文件.pdf", "子目录/./文件.pdf"},
        {(folder / "子目录" / "文件.pdf").string(), "子目录/文件.pdf"},
        {"a\\b.pdf", "a\\b.pdf"},  // a backslash is part of the name here
    };
    for (const auto& [given, relative] : accepted) {
        SCOPED_TRACE(given);
        auto chosen = select_transfer_file(folder, given);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->file.relative_path, relative);
        // The path on disk is canonical however the input was written, so the entry with "./"
        // leads to the same file as the plain one.
        EXPECT_EQ(chosen->path, fs::canonical(folder / relative));
    }
    auto pdf = select_transfer_file(folder, "子目录/文件.pdf");
    EXPECT_EQ(selected_file_json(pdf->file),
              (Json{{"relativePath", "子目录/文件.pdf"}, {"name", "文件.pdf"}, {"size", 3},
                    {"sha256", core::sha256_hex("pdf")}}));
}

TEST_F(TransferFiles, TheSizeLimitHoldsToTheByte) {
    // The two sizes are 134,217,728, which is accepted, and 134,217,729, which is not.
    for (const auto& [size, ok] : std::vector<std::pair<std::uint64_t, bool>>{{kTransferFileLimit, true},
                                                                             {kTransferFileLimit + 1, false}}) {
        const fs::path p = folder / ("sparse" + std::to_string(size));
        std::ofstream(p, std::ios::binary).close();
        fs::resize_file(p, size);  // sparse: no disk used
        auto chosen = select_transfer_file(folder, p.filename().string());
        EXPECT_EQ(chosen.has_value(), ok) << size;
        if (ok) {
            // The reported size is counted while reading, so this also shows that the file was
            // read to its end.
            EXPECT_EQ(chosen->file.size, size);
        } else {
            EXPECT_EQ(chosen.error(), "文件不是普通文件或超过128MB。");
        }
        fs::remove(p);
    }
}

TEST_F(TransferFiles, AStagedCopyIsTheConfirmedFileOrNothing) {
    write_file(folder / "报告.docx", "version one");
    auto chosen = select_transfer_file(folder, "报告.docx");
    ASSERT_TRUE(chosen) << chosen.error();
    auto copy = stage_transfer_file(folder, chosen->file, staging);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, staging / "报告.docx");
    auto hashed = hash_transfer_file(*copy);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->sha256, chosen->file.sha256);
    // The file has not changed; the second copy fails because its name is already taken in the
    // staging folder.
    auto twice = stage_transfer_file(folder, chosen->file, staging);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "无法准备受保护的上传副本。");

    // Edited meanwhile with the same size: refused, nothing staged.
    write_file(folder / "报告.docx", "version two");
    // A new, empty staging folder keeps the used name from causing the refusal. Both texts are 11
    // bytes long, so only the digest can tell them apart.
    const fs::path other = staging / "second";
    fs::create_directories(other);
    auto changed = stage_transfer_file(folder, chosen->file, other);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "所选文件已变化，请重新准备并确认。");
    // An empty folder shows that the change was found before the copy was created.
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_EQ(fs::file_size(folder / "报告.docx"), 11u);
}

TEST_F(TransferFiles, TheRegisteredOutputsAreListedNewestFirst) {
    // lt2 is marked deleted, so its progress record g3 must be missing from the list although it
    // is the newest.
    exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,created_at,updated_at,deleted_at) "
         "VALUES ('" + inst + "','lt1','lp1','债权审查','x','x',NULL),('" + inst + "','lt2','lp1','财产清查','x','x','x')");
    exec("INSERT INTO bankruptcy_task_progress(id,installation_id,source,account_fingerprint,base_url,project_id,"
         "task_id,case_id,note,files_json,created_at) VALUES "
         "('g1','" + inst + "','local','','','lp1','lt1','case','初审','[\"a/报告.docx\"]','2026-01-01'),"
         "('g2','" + inst + "','local','','','lp1','lt1','case','复核','[]','2026-01-02'),"
         "('g3','" + inst + "','local','','','lp1','lt2','case','已删任务','[\"x\"]','2026-01-03')");
    auto listed = list_transfer_progress_files(database->pool(), inst, "lp1");
    ASSERT_TRUE(listed) << listed.error();
    // g2 of 2 January comes before g1 of 1 January, and an empty file list is still shown as a
    // row.
    EXPECT_EQ(*listed, Json::parse(R"([{"progressId":"g2","taskName":"债权审查","note":"复核","files":[]},
        {"progressId":"g1","taskName":"债权审查","note":"初审","files":["a/报告.docx"]}])"));

    // "[1]" is a valid JSON array, but its element is not a string. The sound lists of g1 and g2
    // do not save the listing.
    exec("INSERT INTO bankruptcy_task_progress(id,installation_id,source,account_fingerprint,base_url,project_id,"
         "task_id,case_id,note,files_json,created_at) VALUES ('g4','" + inst +
         "','local','','','lp1','lt1','case','坏清单','[1]','2026-01-04')");
    auto bad = list_transfer_progress_files(database->pool(), inst, "lp1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "成果文件清单格式无效。");
    // The malformed row is still there, yet the answer is now about the setting, so the switch is
    // checked before any progress is read.
    ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, false, false}));
    auto off = list_transfer_progress_files(database->pool(), inst, "lp1");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "请先在工作台设置中启用项目发布与材料上传。");
}

}  // namespace
}  // namespace qm::bankruptcy
