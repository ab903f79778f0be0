// The AI entry files: byte-identical on a second run, the lawyer's text
// around the block kept, a hand-edited block replaced, a legacy-encoded
// AGENTS.md left alone, and nothing written without a base.
#include <gtest/gtest.h>

#include "law/local_kb/guide.h"
#include "law/local_kb/local_kb_test_support.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/settings_record.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

// Each test starts with a laid-out base that the settings file names. The tests run the command by
// its name, so looking up the root in the settings is covered along with the writing.
class GuideTest : public ::testing::Test {
protected:
    // The command is called without arguments, so the settings written here are what tells it
    // which base to use. A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override {
        root_ = home_.path() / "kb";
        ASSERT_TRUE(settings::create_local_kb_layout(root_).has_value());
        auto path = settings::settings_file_path();
        ASSERT_TRUE(path.has_value());
        settings::Settings s;
        s.local_kb_root = root_.string();
        ASSERT_TRUE(settings::write_settings_file(s, *path).has_value());
    }
    qm::testing::TempDir home_;
    fs::path root_;
    testing::KbCommands commands_;
};

TEST_F(GuideTest, InstallingTwiceGivesByteIdenticalFiles) {
    const auto first = commands_.call("install_local_kb_ai_entry");
    ASSERT_TRUE(first.ok()) << first.error()->text();
    const auto& j = *first.json();
    EXPECT_EQ(j["guide_path"], (root_ / ".quillmark/AI-KB-GUIDE.md").string());
    EXPECT_EQ(j["instruction"], "请将知识库目录作为工作区打开，并先完整读取 `" + (root_ / ".quillmark/AI-KB-GUIDE.md").string() +
                                    "` 与同目录的 `kb-manifest.json`，再按其中规则检索、入库或维护。");
    const char* files[] = {".quillmark/AI-KB-GUIDE.md", ".quillmark/kb-manifest.json", "AGENTS.md", "CLAUDE.md"};
    std::vector<std::string> before;
    // Keeps the bytes of the first run, in the order of `files`, for the comparison after the
    // second. The indexes used below follow that order: 0 is the guide, 1 the manifest, 2
    // AGENTS.md.
    for (const char* f : files) before.push_back(read_all(root_ / f));
    // No AGENTS.md existed before, so the file is the block and a single line break.
    EXPECT_EQ(before[2], ai_kb_entry_block() + "\n");
    ASSERT_TRUE(commands_.call("install_local_kb_ai_entry").ok());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(read_all(root_ / files[i]), before[i]) << files[i];

    const std::string& guide = before[0];
    EXPECT_TRUE(guide.starts_with("# QuillMark 本地法律知识库：检索与维护说明\r\n\r\n当前知识库路径：`" + root_.string() + "`\r\n"));
    // The count is tied to the guide's text and has to change with each line added or removed
    // there.
    EXPECT_EQ(std::count(guide.begin(), guide.end(), '\n'), 65);
    EXPECT_EQ(std::count(guide.begin(), guide.end(), '\n'), std::count(guide.begin(), guide.end(), '\r'));
    const std::string& manifest = before[1];
    // Names sort by byte value: "0" is 0x30, "_" is 0x5F and "r" is 0x72, which gives this order.
    EXPECT_LT(manifest.find("\"00_ARCHIVE\""), manifest.find("\"_inbox\""));
    EXPECT_LT(manifest.find("\"_inbox\""), manifest.find("\"raw/cases-experience\""));
    // The manifest names `_inbox`, yet installing must not create it.
    EXPECT_FALSE(fs::exists(root_ / "_inbox"));
    EXPECT_TRUE(fs::is_directory(root_ / "00_ARCHIVE"));
}

TEST_F(GuideTest, TheBlockGoesFirstOrReplacesTheOldOneAndTheRestStays) {
    const std::string own = "# 本所 AI 规则\n\n不要改动结案卷宗。\n";
    // One run covers two cases: AGENTS.md has no markers and gets the block in front, while
    // CLAUDE.md has a complete block that is replaced between the lines around it.
    qm::testing::write_file(root_ / "AGENTS.md", own);
    const std::string edited = "前言\n" + std::string(kAiEntryStart) + "\n手改过的内容\n" + std::string(kAiEntryEnd) + "\n结尾\n";
    qm::testing::write_file(root_ / "CLAUDE.md", edited);
    ASSERT_TRUE(commands_.call("install_local_kb_ai_entry").ok());
    EXPECT_EQ(read_all(root_ / "AGENTS.md"), ai_kb_entry_block() + "\n\n" + own);
    EXPECT_EQ(read_all(root_ / "CLAUDE.md"), "前言\n" + ai_kb_entry_block() + "\n结尾\n");
    // An end marker before the start marker counts as no block.
    const std::string reversed = std::string(kAiEntryEnd) + "\n" + std::string(kAiEntryStart) + "\n";
    // Both markers are present, but the end marker is at 0 and the start marker behind it, so the
    // order check fails. The old text, stray markers included, stays below the new block.
    qm::testing::write_file(root_ / "CLAUDE.md", reversed);
    ASSERT_TRUE(commands_.call("install_local_kb_ai_entry").ok());
    EXPECT_EQ(read_all(root_ / "CLAUDE.md"), ai_kb_entry_block() + "\n\n" + reversed);
}

TEST_F(GuideTest, AnAgentsFileThatIsNotUtf8FailsTheCommandAndIsLeftAlone) {
    // 0xB1 can only continue a UTF-8 character, not begin one, so the text is invalid from its
    // first byte.
    const std::string gbk = "\xB1\xBE\xCB\xF9\xB9\xE6\xD4\xF2\n";  // GBK text
    qm::testing::write_file(root_ / "AGENTS.md", gbk);
    const auto a = commands_.call("install_local_kb_ai_entry");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_all(root_ / "AGENTS.md"), gbk);
}

TEST_F(GuideTest, WithoutABaseNothingIsWritten) {
    auto path = settings::settings_file_path();
    // Overwrites the settings from SetUp with empty ones while the base's folders stay on disk.
    // The files missing below therefore show that an existing folder is not enough without a
    // configured root.
    ASSERT_TRUE(settings::write_settings_file(settings::Settings{}, *path).has_value());
    EXPECT_EQ(commands_.code("install_local_kb_ai_entry"), "本地知识库未启用，请先在设置中选择知识库目录");
    EXPECT_FALSE(fs::exists(root_ / ".quillmark"));
    EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));
}

}  // namespace
}  // namespace qm::local_kb
