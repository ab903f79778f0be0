/*
 * Runs the check on real files in a temporary folder, because type, time and links come from the
 * file system. One test goes through a table of names and times against a single earliest instant;
 * the other covers links to a file, to a folder and to nothing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "documents/export_pdf/recent_files.h"
#include "fs_test_support.h"

namespace qm::export_pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RecentDocumentFiles, ExtensionKindAndTime) {
    qm::testing::TempDir dir;
    const fs::file_time_type at = fs::file_time_type::clock::now() - 1h;
    const auto make = [&](const std::string& name, fs::file_time_type when) {
        const fs::path p = dir / name;
        std::ofstream(p) << "x";
        // The temporary stream above closes at the end of its statement, so its write can't
        // replace the time set here.
        fs::last_write_time(p, when);
        return p;
    };
    fs::create_directory(dir / "卷宗.docx");
    const struct {
        fs::path path;
        bool recent;
    } cases[] = {
        {make("报告.PDF", at + 5s), true},
        {make("起诉状.docx", at), true},  // exactly at the earliest instant
        {make("旧稿.docx", at - 1ns), false},
        {make("data.tar.gz", at + 5s), false},
        {make("README", at + 5s), false},
        {make(".md", at + 5s), false},  // a leading dot only: no extension
        {make("笔记.Md", at + 5s), true},
        {make("图.JPEG", at + 5s), true},
        {make("草图.heic", at + 5s), false},
        {dir / "卷宗.docx", false},  // a folder
        {dir / "missing.pdf", false},
    };
    for (const auto& c : cases) {
        const auto got = recent_document_file_time(c.path, at);
        EXPECT_EQ(got.has_value(), c.recent) << c.path;
        // Compared with the time read back from the file, so rounding in storage plays no part.
        if (got) EXPECT_EQ(*got, fs::last_write_time(c.path));
    }
}

TEST(RecentDocumentFiles, LinksAreFollowed) {
    qm::testing::TempDir dir;
    const fs::file_time_type at = fs::file_time_type::clock::now() - 1h;
    std::ofstream(dir / "target.txt") << "x";
    fs::create_symlink(dir / "target.txt", dir / "link.pdf");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "folder", dir / "folder-link.pdf");
    fs::create_symlink(dir / "nowhere", dir / "dangling.pdf");
    // The extension comes from the link's own name, .pdf, while type and time come from
    // target.txt.
    EXPECT_TRUE(recent_document_file_time(dir / "link.pdf", at));
    EXPECT_FALSE(recent_document_file_time(dir / "folder-link.pdf", at));
    EXPECT_FALSE(recent_document_file_time(dir / "dangling.pdf", at));
}

}  // namespace
}  // namespace qm::export_pdf
