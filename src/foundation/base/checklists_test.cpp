#include "foundation/base/checklists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fs_test_support.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

class ChecklistSeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(std::getenv("QM_TEST_HOME")) /
                ("checklists-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        v5_ = base_ / "v5";
        seeds_ = base_ / "resources" / "consultation-checklists";
        fs::remove_all(base_);
        fs::create_directories(v5_);
        fs::create_directories(seeds_);
        dest_ = v5_ / "consultation-checklists";
    }
    fs::path base_, v5_, seeds_, dest_;
};

TEST_F(ChecklistSeedTest, CopiesMarkdownSeedsOnlyAndKeepsUserEdits) {
    write(seeds_ / "劳动争议.md", "# 劳动争议\n- 入职时间\n");
    write(seeds_ / "买卖合同.md", "# 买卖合同\n");
    write(seeds_ / "notes.txt", "not a checklist");
    write(seeds_ / "UPPER.MD", "wrong case");
    write(seeds_ / ".md", "no stem");
    fs::create_directory(seeds_ / "sub.md");
    write(seeds_ / "sub.md" / "inner.md", "inside a subfolder");
    fs::create_symlink(seeds_ / "买卖合同.md", seeds_ / "link.md");

    auto seeded = seed_consultation_checklists(v5_, seeds_);
    ASSERT_TRUE(seeded) << seeded.error().text();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"买卖合同.md", "劳动争议.md"}));
    EXPECT_EQ(read(dest_ / "劳动争议.md"), "# 劳动争议\n- 入职时间\n");
    // Inside the data folder: the user's alone, whatever the umask.
    struct stat st {};
    ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dest_ / "劳动争议.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The user edits one and deletes the other; the next start keeps the
    // edit and brings the deleted seed back.
    write(dest_ / "劳动争议.md", "我的版本");
    fs::remove(dest_ / "买卖合同.md");
    ASSERT_TRUE(seed_consultation_checklists(v5_, seeds_));
    EXPECT_EQ(read(dest_ / "劳动争议.md"), "我的版本");
    EXPECT_EQ(read(dest_ / "买卖合同.md"), "# 买卖合同\n");
}

TEST_F(ChecklistSeedTest, RefusesALinkOrAFileAsTheChecklistFolder) {
    fs::create_directory(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", dest_);
    auto linked = seed_consultation_checklists(v5_, seeds_);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(), "询问清单目录不允许使用符号链接：" + dest_.string());

    fs::remove(dest_);
    write(dest_, "x");
    auto file = seed_consultation_checklists(v5_, seeds_);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "询问清单路径不是目录：" + dest_.string());
}

TEST_F(ChecklistSeedTest, BadSeedFolder) {
    auto missing = seed_consultation_checklists(v5_, base_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "无法检查询问清单种子目录：No such file or directory (os error 2)");
    fs::create_directory_symlink(seeds_, base_ / "seed-link");
    auto linked = seed_consultation_checklists(v5_, base_ / "seed-link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(), "询问清单种子目录类型无效");
}

TEST_F(ChecklistSeedTest, NonUtf8SeedNameIsRefused) {
    write(seeds_ / "a.md", "a");
    write(seeds_ / "\xff\xfe.md", "bad name");
    auto seeded = seed_consultation_checklists(v5_, seeds_);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().text(), "询问清单种子文件名无效");
    EXPECT_TRUE(fs::exists(dest_ / "a.md")) << "what was copied before stays";
}

TEST_F(ChecklistSeedTest, FailedCopyLeavesNoPartialChecklist) {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to switch users";
    testing::SharedTempDir shared;
    const fs::path v5 = shared.path() / "v5";
    const fs::path seeds = shared.path() / "seeds";
    fs::create_directories(v5 / "consultation-checklists");
    fs::create_directories(seeds);
    ::chown((v5 / "consultation-checklists").c_str(), testing::kNobody, testing::kNobody);
    write(seeds / "unreadable.md", "root only");
    ::chmod((seeds / "unreadable.md").c_str(), 0600);
    const fs::path dest = v5 / "consultation-checklists" / "unreadable.md";
    const std::string out = testing::run_as_nobody([&] {
        auto r = seed_consultation_checklists(v5, seeds);
        return r ? std::string("ok") : r.error().text();
    });
    EXPECT_EQ(out, "无法读取询问清单种子 " + (seeds / "unreadable.md").string() +
                       "：Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(dest)) << "a half copy would pass for a user's edit";
}

TEST(ChecklistNameTest, Table) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"劳动争议.md", ""},
        {"a.b.md", ""},
        {"a.txt", "询问清单只支持 Markdown 文件"},
        {"a.MD", "询问清单只支持 Markdown 文件"},
        {"", "询问清单文件名无效"},
        {".md", "询问清单文件名无效"},
        {"..", "询问清单文件名无效"},
        {"sub/a.md", "询问清单文件名无效"},
        {std::string("a\0.md", 5), "询问清单文件名无效"},
    };
    for (const auto& c : cases) {
        auto r = validate_checklist_name(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, c.name);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::base
