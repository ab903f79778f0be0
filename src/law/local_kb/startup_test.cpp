// The start-up check on a fresh home, on a second start, in a Dev build
// pointing at the Stable default, and beside a root the user chose.
#include <gtest/gtest.h>

#include <mutex>

#include "foundation/base/log_test_support.h"
#include "law/local_kb/local_kb_test_support.h"
#include "law/local_kb/startup.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;

// Collects the events instead of sending them. The callback keeps a pointer to this object, so it
// has to outlive every check started with its options.
struct Emitted {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    StartupCheckOptions options() {
        StartupCheckOptions o;
        // No delay, as the check sleeps on the calling thread and the tests call it directly.
        o.event_delay = std::chrono::milliseconds(0);
        o.emit = [this](std::string_view name, const std::string& root) {
            std::lock_guard lock(mu);
            events.emplace_back(name, root);
        };
        return o;
    }
};

// Reads the document from disk each time, so a test sees what was really saved and not its own
// copy.
settings::V5Settings v5(const base::V5Paths& paths) {
    auto doc = settings::load_v5_settings(paths, paths.variant);
    EXPECT_TRUE(doc.has_value()) << doc.error().text();
    return *doc;
}

// Follows one root through the folders, both settings files, the event and the log, then starts
// again to show that a configured base is left alone.
TEST(KbStartupTest, FirstStartCreatesAndConfiguresTheDefaultOnceAndTellsThePage) {
    const auto paths = testing::test_paths();
    ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable).has_value());
    const base::testing::LogMark mark;
    Emitted emitted;
    EXPECT_EQ(ensure_local_kb_at_startup(paths, base::AppVariant::Stable, emitted.options()), "~/Documents/知识库");

    // The settings keep the ~ form, so the test expands it by hand to find the folders.
    const fs::path root = fs::path(std::getenv("HOME")) / "Documents/知识库";
    for (const char* sub : {"raw/notes", "raw/companies", "raw/yuandian-cache", "raw/cases-experience", "wiki/sources",
                            "wiki/topics"})
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    EXPECT_TRUE(testing::read_all(root / "wiki/index.md").starts_with("# 法律知识库"));
    EXPECT_EQ(testing::read_all(root / "gap-log.md"), "# 缺口清单\n\n(暂无)\n");
    const auto doc = v5(paths);
    EXPECT_EQ(doc.migrated->knowledge.local_kb_root, "~/Documents/知识库");
    EXPECT_EQ(doc.migrated->knowledge.local_kb_enabled, true);
    const auto legacy = settings::load_settings_from(paths.app_root / "settings.json");
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->local_kb_root, "~/Documents/知识库");
    EXPECT_EQ(legacy->local_kb_enabled, true);
    ASSERT_EQ(emitted.events.size(), 1u);
    EXPECT_EQ(emitted.events[0], (std::pair<std::string, std::string>{"local-kb-auto-created", "~/Documents/知识库"}));
    EXPECT_EQ(mark.lines_with("[startup] 自动配置本地知识库 root_ref=ref:").size(), 1u);
    // The line above proves that the root was logged by reference; this one proves that the plain
    // path appears nowhere.
    EXPECT_EQ(mark.lines_with(root.string()).size(), 0u) << "no path in the log";

    // A second start finds the root and neither creates nor sends anything.
    qm::testing::write_file(root / "wiki/index.md", "律师改过的首页\n");
    EXPECT_EQ(ensure_local_kb_at_startup(paths, base::AppVariant::Stable, emitted.options()), std::nullopt);
    EXPECT_EQ(emitted.events.size(), 1u);
    EXPECT_EQ(testing::read_all(root / "wiki/index.md"), "律师改过的首页\n");
}

TEST(KbStartupTest, ADevBuildOnTheStableDefaultIsRepointedAndAnyOtherRootIsKept) {
    auto data_root = base::resolve_app_data_root(base::AppVariant::Dev);
    ASSERT_TRUE(data_root.has_value());
    // The data root depends on the variant, so the paths are built for Dev here instead of taken
    // from the shared helper.
    const auto paths = base::build_v5_paths(*data_root, base::AppVariant::Dev);
    ASSERT_TRUE(base::ensure_v5_directories(paths).has_value());
    auto doc = settings::load_or_create_v5_settings(paths, base::AppVariant::Dev);
    ASSERT_TRUE(doc.has_value());
    // The Stable default in an odd spelling, with backslashes and a needless dot. It must still be
    // recognised, so comparing the plain texts would not do.
    settings::ensure_migrated(*doc).knowledge.local_kb_root = "~\\Documents\\./知识库";
    ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Dev, *doc).has_value());

    const base::testing::LogMark mark;
    Emitted emitted;
    // The Dev default lies inside the app's own data folder and is recorded as a full path,
    // without ~.
    const std::string dev_root = (paths.app_root / "知识库").string();
    EXPECT_EQ(ensure_local_kb_at_startup(paths, base::AppVariant::Dev, emitted.options()), dev_root);
    EXPECT_TRUE(fs::is_directory(fs::path(dev_root) / "wiki/topics"));
    EXPECT_EQ(v5(paths).migrated->knowledge.local_kb_root, dev_root);
    EXPECT_EQ(mark.lines_with("[startup] Dev 知识库原指向正式版知识库,已改指 Dev 自己的目录").size(), 1u);

    // The lawyer's own root (even a missing one) is never replaced.
    doc = v5(paths);
    // No such folder exists, which shows that the settings text alone decides and a missing folder
    // is no reason to replace the root.
    doc->migrated->knowledge.local_kb_root = "/nowhere/我的库";
    ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Dev, *doc).has_value());
    EXPECT_EQ(ensure_local_kb_at_startup(paths, base::AppVariant::Dev, emitted.options()), std::nullopt);
    EXPECT_EQ(v5(paths).migrated->knowledge.local_kb_root, "/nowhere/我的库");
}

// A document that cannot be parsed is not the same as one without a root. Taking it for empty
// would create a default beside a base the user may already have, so the check stops at the load,
// before any folder is made.
TEST(KbStartupTest, UnreadableSettingsCreateNothing) {
    const auto paths = testing::test_paths();
    qm::testing::write_file(paths.settings_path, "{ not json");
    Emitted emitted;
    EXPECT_EQ(ensure_local_kb_at_startup(paths, base::AppVariant::Stable, emitted.options()), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / "Documents/知识库"));
    EXPECT_TRUE(emitted.events.empty());
}

}  // namespace
}  // namespace qm::local_kb
