// detect_kb_status over the states a lawyer meets, and what it counts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "law/local_kb/local_kb_test_support.h"
#include "law/local_kb/status.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/settings_record.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Settings with just the root set; nullopt stands for a root that was never configured.
settings::Settings with_root(std::optional<std::string> root) {
    settings::Settings s;
    s.local_kb_root = std::move(root);
    return s;
}

TEST(KbStatusTest, StatesAndFiguresOfTheBase) {
    qm::testing::TempDir home;
    const fs::path root = home.path() / "kb";
    qm::testing::write_file(home.path() / "plain.txt", "x");

    // A missing root and a blank one give the same answer, with configured_root null. A path to a
    // plain file is unbound too, but echoes the path back.
    EXPECT_EQ(compute_kb_status(with_root(std::nullopt)), (Json{{"state", "unbound"}, {"configured_root", nullptr}}));
    EXPECT_EQ(compute_kb_status(with_root("   ")), (Json{{"state", "unbound"}, {"configured_root", nullptr}}));
    const std::string file_root = (home.path() / "plain.txt").string();
    EXPECT_EQ(compute_kb_status(with_root(file_root)), (Json{{"state", "unbound"}, {"configured_root", file_root}}));

    ASSERT_TRUE(settings::create_local_kb_layout(root).has_value());
    // With the cache folder gone there is no index, hence the zero count and null last write. The
    // status call has to bring the folder back, which the is_directory check below confirms.
    fs::remove_all(root / "raw/yuandian-cache");
    const Json fresh = compute_kb_status(with_root(root.string()));
    EXPECT_EQ(fresh["state"], "bound");
    EXPECT_EQ(fresh["root"], root.string());
    EXPECT_EQ(fresh["cache_count"], 0);
    EXPECT_EQ(fresh["cache_breakdown"], Json::object());
    // The two notes are the seeds written by create_local_kb_layout.
    EXPECT_EQ(fresh["content_count"], 2);
    EXPECT_TRUE(fresh["last_write_at"].is_null());
    EXPECT_TRUE(fs::is_directory(root / "raw/yuandian-cache"));

    // Entries are tallied from the index alone: none of the three files it names is created here,
    // yet all three count.
    qm::testing::write_file(root / "raw/yuandian-cache/index.json", R"({
      "a": {"path": "法规-1_民法典.md", "query_type": "rh_fg_detail", "summary": "民法典", "cached_at": "2025-01-01 10:00:00"},
      "b": {"path": "SEARCH-b.md", "query_type": "law_vector_search", "summary": "s", "cached_at": "2025-01-01 10:00:00"},
      "c": {"path": "企业-c.md", "query_type": "rh_enterprise_info", "summary": "某公司", "cached_at": "2025-01-01 10:00:00"}})");
    // Four of these must stay uncounted, each for its own reason: a.markdown for its extension,
    // the others for node_modules, the cache folder and archive.
    for (const char* f : {"raw/notes/A.MD", "raw/notes/a.markdown", "node_modules/readme.md", "raw/yuandian-cache/x.md",
                          "raw/archive/old.md", "raw/Archive/kept.md", "a/b/three.txt", "a/b/c/four.txt"})
        qm::testing::write_file(root / f, "12345");
    const Json bound = compute_kb_status(with_root(root.string()));
    EXPECT_EQ(bound["cache_count"], 3);
    EXPECT_EQ(bound["cache_breakdown"], (Json{{"法规", 2}, {"企业", 1}}));
    // seeds + A.MD + Archive/kept.md + three.txt + four.txt
    EXPECT_EQ(bound["content_count"], 6);
    EXPECT_TRUE(bound["last_write_at"].is_string());
    // four.txt (four levels down) is not sized; three.txt is.
    std::uint64_t expected = 0;
    // Sizes take in what the count leaves out, such as index.json and node_modules/readme.md, so
    // the sum applies no name filter.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), root);
        // Counts path parts below the root: a/b/three.txt has 3 and is added, a/b/c/four.txt has 4
        // and is not.
        if (std::distance(rel.begin(), rel.end()) <= 3)
            expected += e.file_size();
    }
    EXPECT_EQ(bound["total_size_bytes"], expected);
}

TEST(KbStatusTest, ARootTheUserCannotListIsPermissionDenied) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to a child that drops privileges";
    qm::testing::SharedTempDir shared;
    const fs::path root = shared.path() / "kb";
    ASSERT_TRUE(settings::create_local_kb_layout(root).has_value());
    ::chmod(root.c_str(), 0701);  // others may pass through but not list it
    // Root is not held back by the mode bits, so the status is computed as another user. For that
    // user stat still finds the folder and opening it fails, which separates this state from
    // unbound.
    const std::string state = qm::testing::run_as_nobody(
        [&] { return compute_kb_status(with_root(root.string()))["state"].get<std::string>(); });
    EXPECT_EQ(state, "permission_denied");
}

TEST(KbStatusTest, TheCommandReadsTheLegacySettings) {
    qm::testing::TempDir home;
    const fs::path root = home.path() / "kb";
    ASSERT_TRUE(settings::create_local_kb_layout(root).has_value());
    testing::KbCommands commands;
    // Asked before any settings are written, then again through the same commands object; the
    // change to bound shows that settings are read on each call.
    EXPECT_EQ((*commands.call("detect_kb_status").json())["state"], "unbound");
    auto path = settings::settings_file_path();
    ASSERT_TRUE(path.has_value());
    settings::Settings s;
    s.local_kb_root = root.string();
    ASSERT_TRUE(settings::write_settings_file(s, *path).has_value());
    EXPECT_EQ((*commands.call("detect_kb_status").json())["state"], "bound");
}

}  // namespace
}  // namespace qm::local_kb
