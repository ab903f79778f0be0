/*
 * Runs the scan on real temporary folders and checks the paths, metadata and reasons it returns,
 * then tests the name filter by itself. Each test gets its own folder, and the collaboration
 * probe, which is shared state, is cleared after each one. The first test scans the same tree
 * twice, before and after setting the probe, so one folder accounts for the difference.
 */
#include "casework/archive/archive_scan.h"

#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "case/materials/material_walk.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

class ArchiveScan : public ::testing::Test {
protected:
    // The probe lives outside the fixture; left set, it would change what later tests find.
    void TearDown() override { materials::set_firm_collab_in_use_probe({}); }
    // One byte of content, which is the size expected further down.
    void put(const std::string& rel) { qm::testing::write_file(dir.path() / rel, "x"); }
    std::vector<std::string> paths(const MaterialRootScan& scan) {
        std::vector<std::string> out;
        for (const auto& f : scan.files) out.push_back(f.rel_path);
        return out;
    }
    qm::testing::TempDir dir;
};

TEST_F(ArchiveScan, TheFilesAVolumeCanHold) {
    // "卷宗装订" appears at the top, where it is left out, and under a/, where it is taken. The
    // backslash in "b\\c.jpg" is part of the file name, not a separator.
    for (const char* rel : {"b/a.pdf", "a/b.pdf", "合同.DOCX", "~$合同.docx", "Thumbs.db", ".DS_Store", "邮件.eml",
                            "包.zip", "信.msg", "说明.txt", "成果/意见.pdf", "卷宗装订/旧卷.pdf", "_archive/x.pdf",
                            "node_modules/m.pdf", ".git/g.pdf", "a/卷宗装订/深处.pdf", "a/.隐藏.pdf", "所内协同/协同.pdf",
                            "a/b\\c.jpg"}) {
        put(rel);
    }
    // Both links lead to things already in the tree, so following either would list b.pdf again.
    fs::create_symlink(dir.path() / "a/b.pdf", dir.path() / "链接.pdf");
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "链接目录");
    auto scan = scan_archive_material_root(dir.path());
    ASSERT_TRUE(scan) << scan.error();
    // Paths sort by bytes: "." comes before "\\", and ASCII names come before Chinese ones.
    EXPECT_EQ(paths(*scan), (std::vector<std::string>{"a/b.pdf", "a/b\\c.jpg", "a/卷宗装订/深处.pdf", "b/a.pdf",
                                                      "合同.DOCX", "成果/意见.pdf", "所内协同/协同.pdf"}));
    // ~$, Thumbs.db, eml, zip, msg; not the .txt, and not .DS_Store, which
    // the walk never takes (a leading dot).
    EXPECT_EQ(scan->skipped, 5u);
    // What no volume can hold is listed as not filed, each with its reason.
    std::vector<std::string> not_filed;
    for (const auto& f : scan->not_filed) not_filed.push_back(f.rel_path + "：" + not_filed_reason(f));
    EXPECT_EQ(not_filed, (std::vector<std::string>{"信.msg：邮件不能直接装订，未入卷；需要入卷时请另存为 PDF",
                                                   "包.zip：压缩包不能直接装订，未入卷；需要入卷时请解压后归档其中的文件",
                                                   "说明.txt：.txt 文件不能装订，未入卷；需要入卷时请另存为 PDF",
                                                   "邮件.eml：邮件不能直接装订，未入卷；需要入卷时请另存为 PDF"}));
    // Positions 4 and 5 follow the sorted list above, so adding a file to the tree can shift them.
    // The extension is lowered while the file name keeps its case.
    const auto& word = scan->files[4];
    EXPECT_EQ(word.extension, "docx");
    EXPECT_EQ(word.file_name, "合同.DOCX");
    EXPECT_EQ(word.size, 1u);
    EXPECT_GT(word.modified, 0);
    EXPECT_EQ(word.full_path, dir.path() / "合同.DOCX");
    EXPECT_FALSE(word.produced_output);
    EXPECT_TRUE(scan->files[5].produced_output);

    materials::set_firm_collab_in_use_probe([] { return true; });
    auto collab = scan_archive_material_root(dir.path());
    ASSERT_TRUE(collab) << collab.error();
    // One fewer than the seven above: 所内协同 directly under the root is now left out.
    EXPECT_EQ(collab->files.size(), 6u);
}

TEST_F(ArchiveScan, TheRootMustBeAFolder) {
    put("file.pdf");
    // A plain file and a missing path get the same sentence.
    for (const fs::path& root : {dir.path() / "file.pdf", dir.path() / "没有"}) {
        EXPECT_EQ(scan_archive_material_root(root).error(), "案件材料根目录不存在：" + root.string());
    }
}

TEST_F(ArchiveScan, WalkFilter) {
    EXPECT_TRUE(material_walk_filter("", 2, false));
    EXPECT_TRUE(material_walk_filter(".x", 0, false));
    EXPECT_FALSE(material_walk_filter(".x", 3, false));
    EXPECT_FALSE(material_walk_filter("卷宗装订", 1, false));
    // The same name one level deeper is ordinary material.
    EXPECT_TRUE(material_walk_filter("卷宗装订", 2, false));
    EXPECT_TRUE(material_walk_filter("所内协同", 1, false));
    EXPECT_FALSE(material_walk_filter("所内协同", 1, true));
    EXPECT_TRUE(material_walk_filter("所内协同", 2, true));
    EXPECT_FALSE(material_walk_filter("node_modules", 4, false));
}

}  // namespace
}  // namespace qm::archive
