/*
 * Tests the archive content checks on real files in a temporary folder. The fixture's put writes a
 * file below the case root, and the tests then compare reports, resolved paths and exact error
 * sentences. The sentences matter because they show which of the resolver's checks refused a path,
 * and so pin the order of those checks.
 */
#include "case/materials/archive_content_checks.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;

class ArchiveContentChecks : public ::testing::Test {
protected:
    db::testing::TempDir dir;
    fs::path root() const { return dir.path() / "case"; }
    // Creates missing parent folders first, so the first call also makes the case root. A second
    // call for the same name replaces the content.
    void put(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root() / rel).parent_path());
        ASSERT_TRUE(core::atomic_replace_file(root() / rel, bytes));
    }
};

TEST_F(ArchiveContentChecks, GroupsIdenticalContentAndReportsUnreadable) {
    put("b/起诉状.pdf", "same");
    put("a/起诉状副本.pdf", "same");
    put("c.pdf", "other");
    // Three of the four paths can be hashed; the one with ".." ends up in the messages without
    // stopping the others. The input is out of order on purpose of the sort check: "a/" must come
    // before "b/" in both the list and the group.
    auto report = find_duplicate_archive_materials(root(), {"b/起诉状.pdf", "c.pdf", "../outside.pdf", "a/起诉状副本.pdf"});
    ASSERT_EQ(report.hashed.size(), 3u);
    EXPECT_EQ(report.hashed[0].relative_path, "a/起诉状副本.pdf");
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].digest, core::sha256_hex("same"));
    ASSERT_EQ(report.groups[0].members.size(), 2u);
    EXPECT_EQ(report.groups[0].members[1].relative_path, "b/起诉状.pdf");
    ASSERT_EQ(report.messages.size(), 1u);
    EXPECT_EQ(report.messages[0], "无法校验重复：../outside.pdf：材料路径不能跳出案件根目录");
}

TEST_F(ArchiveContentChecks, ResolveRefusesLinksFoldersAndFormats) {
    put("d/x.pdf", "x");
    // The link points to a folder inside the root, which shows that a link is refused whatever its
    // target.
    fs::create_symlink(root() / "d", root() / "link");
    EXPECT_EQ(resolve_archive_preview_file(root(), "link/x.pdf").error(), "不打开符号链接");
    EXPECT_EQ(resolve_archive_preview_file(root(), "d").error(), "只能预览案件根目录里的单个文件");
    EXPECT_EQ(resolve_archive_preview_file(root(), "/etc/passwd").error(), "不能使用绝对路径");
    EXPECT_EQ(resolve_archive_preview_file(root(), "./d//x.pdf").value(), root() / "d" / "x.pdf");
    // The format is always checked: any letter case of a listed extension
    // passes, anything else does not.
    for (const char* name : {"d/说明.txt", "d/表.xlsx", "d/无扩展名", "d/尾点."}) {
        SCOPED_TRACE(name);
        put(name, "x");
        EXPECT_EQ(resolve_archive_preview_file(root(), name).error(), "这种格式不能从归档预览打开");
    }
    for (const char* name : {"d/图.PNG", "d/照片.Heic", "d/文书.WPS"}) {
        SCOPED_TRACE(name);
        put(name, "x");
        EXPECT_TRUE(resolve_archive_preview_file(root(), name).has_value());
    }
}

TEST_F(ArchiveContentChecks, ThePathOfTheRootItselfNamesNoFile) {
    // A case root that was replaced by a plain file: "." and "./." name the
    // root, never a file inside it.
    const fs::path file_root = dir.path() / "卷宗.pdf";
    ASSERT_TRUE(core::atomic_replace_file(file_root, "%PDF"));
    const fs::path plain_root = dir.path() / "卷宗";
    ASSERT_TRUE(core::atomic_replace_file(plain_root, "x"));
    for (const char* rel : {".", "./.", ".//."}) {
        SCOPED_TRACE(rel);
        // The name ends in .pdf, so it passes the format check and is stopped by the containment
        // test; the root without an extension fails earlier, on its format.
        EXPECT_EQ(resolve_archive_preview_file(file_root, rel).error(), "材料路径不能跳出案件根目录");
        EXPECT_EQ(resolve_archive_preview_file(plain_root, rel).error(), "这种格式不能从归档预览打开");
    }
    put("a.pdf", "x");
    // Here the root is a folder, so the regular-file test answers before the format is looked at.
    EXPECT_EQ(resolve_archive_preview_file(root(), ".").error(), "只能预览案件根目录里的单个文件");
}

TEST_F(ArchiveContentChecks, FreshnessBeforeSaving) {
    put("m.pdf", "v1");
    const std::string digest = core::sha256_hex("v1");
    EXPECT_TRUE(verify_archive_material_hashes(root(), {}, {}));
    // Two digests for one path: the later, correct one must win over "stale".
    EXPECT_TRUE(verify_archive_material_hashes(root(), {"m.pdf"}, {{"m.pdf", "stale"}, {"m.pdf", digest}}));
    EXPECT_EQ(verify_archive_material_hashes(root(), {"m.pdf"}, {{"m.pdf", ""}}).error(),
              "材料尚未完成内容校验，请重新打开归档后再保存：m.pdf");
    // Same path, new bytes: the digest taken from "v1" must no longer be accepted.
    put("m.pdf", "v2");
    EXPECT_EQ(verify_archive_material_hashes(root(), {"m.pdf"}, {{"m.pdf", digest}}).error(),
              "材料内容已变化，请重新打开归档后再保存：m.pdf");
}

}  // namespace
}  // namespace qm::materials
