/*
 * Runs folder setup, migration and home expansion against real files under the fixture's base_
 * folder. The migration tests check the result or the exact refusal, and then that no staging
 * folder stays behind. Many expected numbers follow from the eight-folder layout and the two
 * starter files, so a change to either has to be carried through here.
 */
#include "foundation/settings/local_kb.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

class LocalKbTest : public testing::SettingsTest {
protected:
    fs::path kb() const { return base_ / "kb"; }
    // Staging is made in the target's parent. The targets that get as far as copying lie directly
    // in base_, so looking there is enough.
    int staging_left() const { return count_prefixed(base_, ".quillmark-kb-migrating-"); }
};

TEST_F(LocalKbTest, ANewKnowledgeBaseGetsTheWholeLayout) {
    auto r = create_local_kb_layout(kb() / "deeper");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // One for the root and eight for the layout. The parent "kb", made on the way, is not counted.
    EXPECT_EQ(r->dirs_created, 9u);
    EXPECT_EQ(r->files_created, 2u);
    EXPECT_FALSE(r->reused_existing);
    for (const char* sub : {"raw/notes", "raw/companies", "raw/yuandian-cache", "raw/cases-experience",
                            "wiki/sources", "wiki/topics"}) {
        EXPECT_TRUE(fs::is_directory(kb() / "deeper" / sub)) << sub;
    }
    const std::string guide = read_text(kb() / "deeper" / "wiki" / "index.md");
    // The size is in bytes, not characters. An edit to the guide page changes it here and in the
    // byte total of the migration test.
    EXPECT_EQ(guide.size(), 887u);
    EXPECT_EQ(guide, local_kb_guide_page());
    EXPECT_TRUE(guide.starts_with("# 法律知识库\n\n"));
    EXPECT_EQ(read_text(kb() / "deeper" / "gap-log.md"), "# 缺口清单\n\n(暂无)\n");
}

// The knowledge base is the user's own folder: its files follow their umask.
TEST_F(LocalKbTest, NewFilesFollowTheUsersUmask) {
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t old = ::umask(027);
    auto r = create_local_kb_layout(kb());
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    struct stat st {};
    ASSERT_EQ(::stat((kb() / "gap-log.md").c_str(), &st), 0);
    // 0666 less the mask 027 leaves 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LocalKbTest, AnExistingKnowledgeBaseIsCompletedNeverOverwritten) {
    ASSERT_TRUE(create_local_kb_layout(kb()).has_value());
    // One file is edited and one folder removed; the second call may bring back the folder but
    // must leave the edit alone.
    write_text(kb() / "wiki" / "index.md", "我的索引");
    fs::remove_all(kb() / "wiki" / "topics");
    auto r = create_local_kb_layout(kb());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->reused_existing);
    EXPECT_EQ(r->dirs_created, 1u);
    EXPECT_EQ(r->files_created, 0u);
    EXPECT_EQ(read_text(kb() / "wiki" / "index.md"), "我的索引");

    write_text(base_ / "plain", "x");
    auto refused = create_local_kb_layout(base_ / "plain");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "KB 路径不是目录:" + (base_ / "plain").string());
}

TEST_F(LocalKbTest, MigrationCopiesVerifiesAndKeepsTheSource) {
    ASSERT_TRUE(create_local_kb_layout(kb()).has_value());
    // Longer than the 65536-byte copy buffer, so the copy loop has to go round more than once.
    write_text(kb() / "raw" / "notes" / "判决.md", std::string(70000, 'x'));
    fs::create_directories(base_ / "empty-target");
    auto r = migrate_local_kb_tree(kb(), base_ / "empty-target");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The note and the two starter files; the eight folders below leave out the root itself.
    EXPECT_EQ(r->files_copied, 3u);
    EXPECT_EQ(r->dirs_copied, 8u);
    // 25 is the byte length of gap-log.md: each of its six Chinese characters takes three bytes,
    // and seven others take one.
    EXPECT_EQ(r->bytes_copied, 887u + 25u + 70000u);
    EXPECT_TRUE(r->source_preserved);
    // The result carries resolved paths, which differ from kb() when base_ is reached through a
    // link.
    EXPECT_EQ(r->source, fs::canonical(kb()));
    EXPECT_EQ(read_text(base_ / "empty-target" / "raw" / "notes" / "判决.md").size(), 70000u);
    EXPECT_TRUE(exists(kb() / "raw" / "notes" / "判决.md"));
    EXPECT_EQ(staging_left(), 0);

    // An empty knowledge base moves too.
    fs::create_directories(base_ / "bare");
    // This target does not exist yet, unlike the one above. Its trailing slash must be dropped
    // first, or the file name would be empty and refused.
    auto bare = migrate_local_kb_tree(base_ / "bare", base_ / "bare-moved/");
    ASSERT_TRUE(bare.has_value()) << bare.error().text();
    EXPECT_EQ(bare->files_copied + bare->dirs_copied + bare->bytes_copied, 0u);
    EXPECT_TRUE(fs::is_directory(base_ / "bare-moved"));
}

TEST_F(LocalKbTest, MigrationRefusals) {
    ASSERT_TRUE(create_local_kb_layout(kb()).has_value());
    fs::create_directories(base_ / "full");
    // An empty hidden file is enough to make the folder count as filled.
    write_text(base_ / "full" / ".hidden", "");
    write_text(base_ / "afile", "");
    ::symlink((base_ / "full").c_str(), (base_ / "link").c_str());
    struct Case {
        fs::path source, target;
        std::string error;
    };
    // Full texts are compared, which pins down which check answers. The row for "afile" expects
    // the resolved path because the target is resolved by then, while a missing parent is reported
    // as it was given.
    const Case cases[] = {
        {kb(), kb(), "知识库迁移目标无效:源目录与目标目录不能相同，也不能互相嵌套"},
        {kb(), kb() / "raw" / "x", "知识库迁移目标无效:源目录与目标目录不能相同，也不能互相嵌套"},
        {kb() / "raw", kb(), "知识库迁移目标无效:源目录与目标目录不能相同，也不能互相嵌套"},
        {kb(), base_ / "full", "知识库迁移目标无效:目标目录不是空目录；为避免覆盖或混合资料，请选择一个空目录"},
        {kb(), base_ / "link", "知识库迁移目标无效:目标目录不能是符号链接"},
        {kb(), base_ / "afile", "KB 路径不是目录:" + fs::canonical(base_).string() + "/afile"},
        {kb(), base_ / "missing" / "x", "KB 路径不存在:" + (base_ / "missing").string()},
        {kb(), "/", "知识库迁移目标无效:目标目录必须有可写的上级目录"},
        {kb(), base_ / "..", "知识库迁移目标无效:请选择具体的目标目录"},
        {base_ / "nope", base_ / "t", "KB 路径不是目录:" + (base_ / "nope").string()},
    };
    for (const auto& c : cases) {
        auto r = migrate_local_kb_tree(c.source, c.target);
        ASSERT_FALSE(r.has_value()) << c.target;
        EXPECT_EQ(r.error().text(), c.error) << c.target;
    }
    // These refusals come before the staging folder is made.
    EXPECT_EQ(staging_left(), 0);
}

TEST_F(LocalKbTest, LinksAndSpecialFilesInTheSourceStopTheMigration) {
    ASSERT_TRUE(create_local_kb_layout(kb()).has_value());
    const fs::path link = kb() / "raw" / "notes" / "outside";
    // If links were followed, the contents of /etc would be copied into the new knowledge base.
    ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
    auto r = migrate_local_kb_tree(kb(), base_ / "t1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "知识库迁移目标无效:知识库含符号链接，无法安全迁移：" +
                                    (fs::canonical(kb()) / "raw" / "notes" / "outside").string());
    // Here the copy had already begun, so this shows that cleanup removed a partly filled staging
    // folder.
    EXPECT_EQ(staging_left(), 0);
    EXPECT_FALSE(exists(base_ / "t1"));
    EXPECT_TRUE(exists(link));

    ::unlink(link.c_str());
    const fs::path fifo = kb() / "pipe";
    // The link is gone by now, so only the pipe can stop the copy. Opening a pipe without a writer
    // for reading would block, and the test would hang if the copy tried it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = migrate_local_kb_tree(kb(), base_ / "t2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "知识库迁移目标无效:知识库含不支持的特殊文件：" + (fs::canonical(kb()) / "pipe").string());
    EXPECT_EQ(staging_left(), 0);
}

TEST_F(LocalKbTest, MigrationLeavesTheSourceByteForByteAndTakesADanglingLinkForNothing) {
    ASSERT_TRUE(create_local_kb_layout(kb()).has_value());
    write_text(kb() / "raw" / "notes" / "合同.md", "第五百八十五条 当事人可以约定");
    // Maps each relative path to its contents, with a marker for folders, so that a lost empty
    // folder shows up as well.
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(kb()))
            files[e.path().lexically_relative(kb()).string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
        return files;
    };
    const auto before = snapshot();
    fs::create_directories(base_ / "moved");
    auto r = migrate_local_kb_tree(kb(), base_ / "moved");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->source_preserved);
    EXPECT_EQ(snapshot(), before);

    // Nothing stands at a dangling link; the rename onto it then fails and
    // the staging folder goes again.
    ASSERT_EQ(::symlink((base_ / "gone").c_str(), (base_ / "dangling").c_str()), 0);
    auto d = migrate_local_kb_tree(kb(), base_ / "dangling");
    ASSERT_FALSE(d.has_value());
    // Only the prefix is compared, as the rest is the system's own error text.
    EXPECT_TRUE(d.error().text().starts_with("IO 错误:")) << d.error().text();
    EXPECT_EQ(staging_left(), 0);

    const std::string name = kb_migration_staging_name();
    EXPECT_EQ(name.size(), 56u);
    EXPECT_TRUE(name.starts_with(".quillmark-kb-migrating-"));
    // The prefix is 24 characters long, which leaves 32 of the 56 for the hex digits.
    EXPECT_EQ(name.substr(24).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(LocalKbTest, HomeExpansion) {
    const std::string home = fs::canonical(std::getenv("HOME")).string();
    EXPECT_EQ(expand_home_path("~"), home);
    EXPECT_EQ(expand_home_path("~/kb"), home + "/kb");
    // The backslash is accepted after "~" but kept as it is, not turned into a slash.
    EXPECT_EQ(expand_home_path("~\\kb"), home + "\\kb");
    EXPECT_EQ(expand_home_path("~kb"), "~kb");
    EXPECT_EQ(expand_home_path("/a/~"), "/a/~");
}

}  // namespace
}  // namespace qm::settings
