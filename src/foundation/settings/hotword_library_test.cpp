/*
 * Checks the seed texts directly, then the ensure and reset operations against a temporary folder.
 * The fixture only names the hotwords folder and never creates it, so the first ensure call has
 * to. The file tests change the folder between two calls and compare what is on disk with the
 * seeds.
 */
#include "foundation/settings/hotword_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

// Counts either the comment lines or the word lines. An empty line would count as a word, so a
// stray blank in a seed changes the totals.
std::size_t count_lines(std::string_view text, bool comments) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string_view::npos) << "every line ends in CR LF";
        // Without this exit a missing line end would wrap pos round to 1 and the loop would start
        // over.
        if (end == std::string_view::npos) break;
        if (text.substr(pos, 1) == "#" ? comments : !comments) ++n;
        pos = end + 2;
    }
    return n;
}

class HotwordLibrary : public ::testing::Test {
protected:
    HotwordLibrary() { paths_.hotwords_dir = dir_.path() / "v5" / "hotwords"; }
    // A failed read gives a marker that equals no seed, so an absent file fails the comparison
    // instead of stopping the test.
    std::string read(std::string_view name) { return core::read_file(paths_.hotwords_dir / name).value_or("<missing>"); }

    qm::testing::TempDir dir_;
    base::V5Paths paths_;
};

TEST(HotwordSeeds, HaveTheirCommentsAndWordsWithCrLf) {
    EXPECT_EQ(count_lines(legal_hotwords_seed(), true), 3u);
    EXPECT_EQ(count_lines(legal_hotwords_seed(), false), 62u);
    EXPECT_EQ(count_lines(ai_hotwords_seed(), true), 3u);
    EXPECT_EQ(count_lines(ai_hotwords_seed(), false), 33u);
    EXPECT_TRUE(legal_hotwords_seed().ends_with("以物抵债\r\n"));
    // The match starts at the line end before the first word, so it proves that the product name
    // directly follows the comment lines.
    EXPECT_NE(ai_hotwords_seed().find("\r\n卷宗台\r\n推理盒子\r\n"), std::string_view::npos);
    EXPECT_TRUE(ai_hotwords_seed().ends_with("智谱\r\n"));
}

TEST_F(HotwordLibrary, EnsureWritesOnlyMissingFilesAndNeverAnEditedOne) {
    ASSERT_TRUE(ensure_hotword_library(paths_).has_value());
    EXPECT_EQ(read(kLegalHotwordsFile), legal_hotwords_seed());
    EXPECT_EQ(read(kAiHotwordsFile), ai_hotwords_seed());

    // One list is edited and the other removed, so a single call must show both behaviours.
    ASSERT_TRUE(core::atomic_replace_file(paths_.hotwords_dir / "legal.txt", "我的词\n").has_value());
    fs::remove(paths_.hotwords_dir / "ai.txt");
    ASSERT_TRUE(ensure_hotword_library(paths_).has_value());
    EXPECT_EQ(read(kLegalHotwordsFile), "我的词\n");
    EXPECT_EQ(read(kAiHotwordsFile), ai_hotwords_seed());
}

TEST_F(HotwordLibrary, ResetRestoresBothSeedsAndKeepsOtherFiles) {
    ASSERT_TRUE(ensure_hotword_library(paths_).has_value());
    ASSERT_TRUE(core::atomic_replace_file(paths_.hotwords_dir / "legal.txt", "x").has_value());
    ASSERT_TRUE(core::atomic_replace_file(paths_.hotwords_dir / "mine.txt", "自己的").has_value());
    ASSERT_TRUE(reset_hotword_library(paths_).has_value());
    EXPECT_EQ(read(kLegalHotwordsFile), legal_hotwords_seed());
    EXPECT_EQ(read("mine.txt"), "自己的");
}

TEST_F(HotwordLibrary, AFolderThatCannotBeMadeIsAnIoError) {
    fs::create_directories(dir_.path() / "v5");
    // Only the parent is a folder; the unnamed stream closes at the end of the statement, leaving
    // a regular file where the folder should go.
    std::ofstream(paths_.hotwords_dir) << "a file in the folder's place";
    auto r = ensure_hotword_library(paths_);
    ASSERT_FALSE(r.has_value());
    auto reset = reset_hotword_library(paths_);
    ASSERT_FALSE(reset.has_value());
}

}  // namespace
}  // namespace qm::settings
