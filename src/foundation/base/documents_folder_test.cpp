#include "foundation/base/documents_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/log_test_support.h"
#include "fs_test_support.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;

// A documents folder made by an earlier build keeps its folders: each is
// read where it stands until the new folder of the same name exists, and
// the log says so once.
TEST(DocumentsFolderTest, FoldersOfTheEarlierNameAreReadWhereTheNewOnesAreAbsent) {
    qm::testing::TempDir home;
    const fs::path documents = home.path() / "Documents";
    const fs::path earlier = documents / "vuzIdo";
    const fs::path current = documents / "卷宗台";

    // Nothing made yet: the new folder, nothing created.
    EXPECT_EQ(documents_subfolder_in(documents, "Agent工作区"), current / "Agent工作区");
    EXPECT_FALSE(fs::exists(documents));

    fs::create_directories(earlier / "Agent工作区");
    fs::create_directories(earlier / "文书模板");
    fs::create_directories(current / "导出副本");
    const testing::LogMark mark;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(documents_subfolder_in(documents, "Agent工作区"), earlier / "Agent工作区");
        EXPECT_EQ(documents_subfolder_in(documents, "文书模板"), earlier / "文书模板");
        // Made under the new name already, or never made under the old one.
        EXPECT_EQ(documents_subfolder_in(documents, "导出副本"), current / "导出副本");
    }
    const auto said = mark.lines_with("[documents] 沿用旧文件夹");
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find((earlier / "Agent工作区").string()), std::string::npos);
    EXPECT_NE(said[1].find((earlier / "文书模板").string()), std::string::npos);

    // Once the new folder exists it is the one, the old left as it is.
    fs::create_directories(current / "Agent工作区");
    EXPECT_EQ(documents_subfolder_in(documents, "Agent工作区"), current / "Agent工作区");
    EXPECT_TRUE(fs::is_directory(earlier / "Agent工作区"));

    // A file under the old name is no folder to read.
    fs::remove_all(earlier / "文书模板");
    qm::testing::write_file(earlier / "文书模板", "x");
    EXPECT_EQ(documents_subfolder_in(documents, "文书模板"), current / "文书模板");
}

}  // namespace
}  // namespace qm::base
