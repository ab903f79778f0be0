/*
 * Tests the naming rule by itself, then the read against a temporary folder that is changed step
 * by step, and last the checklists in the source tree. The read test depends on its order: each
 * step builds on the folder the previous ones left, from not existing to being replaced by a link.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/base/checklists.h"
#include "desks/consultation/checklists.h"
#include "support/fs_test_support.h"

namespace qm::consultation {
namespace {

namespace fs = std::filesystem;

TEST(ChecklistFileName, Rules) {
    struct Case {
        std::string cause;
        std::string result;  // the normalised name, or the refusal
        bool ok;
    };
    // 100 characters of three bytes each; the last row expects the first 80 of them, 240 bytes.
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "案";
        return s;
    }();
    const Case cases[] = {
        {"  民间借贷纠纷 ", "民间借贷纠纷", true},
        {"民间借贷纠纷.md", "民间借贷纠纷", true},
        {"劳动争议\n", "劳动争议", true},
        {"a/b", "案由不能包含路径片段", false},
        {"a\\b", "案由不能包含路径片段", false},
        {"..", "案由不能包含路径片段", false},
        {"劳动\t争议", "案由不能为空且不能包含控制字符", false},
        {"", "案由不能为空且不能包含控制字符", false},
        {"离婚.txt", "询问清单只支持 Markdown 文件", false},
        {"离婚.MD", "询问清单只支持 Markdown 文件", false},
        {"a.b.md", "询问清单文件名无效", false},
        {".md", "询问清单文件名无效", false},
        {"nul", "询问清单文件名是系统保留名称", false},
        {"Com1.md", "询问清单文件名是系统保留名称", false},
        {"LPT9", "询问清单文件名是系统保留名称", false},
        {"COM10", "COM10", true},
        {"CONSOLE", "CONSOLE", true},
        {hundred, hundred.substr(0, 240), true},
    };
    for (const auto& c : cases) {
        auto r = consultation_checklist_file_name(c.cause);
        // An ASSERT, because the next line reads the value or the error and needs the matching one
        // to be present.
        ASSERT_EQ(r.has_value(), c.ok) << c.cause;
        EXPECT_EQ(c.ok ? r->first : r.error(), c.result) << c.cause;
    }
}

TEST(ChecklistRead, FolderAndFileChecks) {
    qm::testing::TempDir home;
    const fs::path v5 = home.path() / "v5";
    // Nothing has been created yet, so the folder check answers before the file is looked for.
    EXPECT_EQ(read_consultation_checklist_file(v5, "劳动争议").error(), "询问清单目录尚未初始化");
    const fs::path folder = base::consultation_checklist_dir(v5);
    fs::create_directories(folder);
    std::ofstream(folder / "劳动争议.md") << "# 劳动争议\n- 1.1 入职时间";
    // The spaces and the suffix are dropped, so this finds the same file as the bare name.
    auto read = read_consultation_checklist_file(v5, " 劳动争议.md ");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->first, "劳动争议");
    EXPECT_EQ(read->second, "# 劳动争议\n- 1.1 入职时间");
    EXPECT_EQ(read_consultation_checklist_file(v5, "离婚纠纷").error(), "未找到案由“离婚纠纷”的询问清单");
    // The byte 0xff never occurs in UTF-8, so the file opens and reads but its text is refused.
    std::ofstream(folder / "坏.md") << std::string("\xff\xfe", 2);
    EXPECT_EQ(read_consultation_checklist_file(v5, "坏").error(), "无法读取询问清单文件");
    // The link leads to a readable checklist, so the refusal is due to the link itself.
    fs::create_symlink(folder / "劳动争议.md", folder / "链接.md");
    EXPECT_EQ(read_consultation_checklist_file(v5, "链接").error(), "询问清单文件类型无效");
    // The folder replaced by a link.
    fs::rename(folder, v5 / "real");
    // The same files can still be reached through the link, yet the folder is refused for its
    // type.
    fs::create_directory_symlink(v5 / "real", folder);
    EXPECT_EQ(read_consultation_checklist_file(v5, "劳动争议").error(), "询问清单目录类型无效");
}

TEST(ChecklistSeeds, TheShippedChecklistsPassTheNameRule) {
    const fs::path seeds = fs::path(QM_SOURCE_DIR) / "apps/quillmark/consultation-checklists";
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(seeds)) {
        ++n;
        // The whole file name with its suffix goes through the rule; a name that fails it could
        // not be read by its cause.
        EXPECT_TRUE(consultation_checklist_file_name(e.path().filename().string())) << e.path();
    }
    // Keeps the loop above from passing on an empty or nearly empty folder.
    EXPECT_GE(n, 12u);
    qm::testing::TempDir home;
    ASSERT_TRUE(base::seed_consultation_checklists(home.path(), seeds));
    // Reads from the folder given to the seeding, which shows that both use the same place below
    // it.
    auto read = read_consultation_checklist_file(home.path(), "民间借贷纠纷");
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE(read->second.find("借条"), std::string::npos);
}

}  // namespace
}  // namespace qm::consultation
