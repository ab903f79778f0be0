// Shared by the settings tests: each test runs on a fresh data home.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings::testing {

namespace fs = std::filesystem;

// Gives each test its own folder tree and resets the process-wide state, the lock and the write
// hook, that would otherwise leak from one test into the next.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("QM_TEST_HOME");
        // The test home must come from the environment; without it the fixture stops before it
        // touches any folder.
        ASSERT_NE(home, nullptr);
        base_ = fs::path(home) / ("settings-" + core::new_uuid_v4());
        fs::create_directories(base_ / "share");
        ::setenv("XDG_DATA_HOME", (base_ / "share").c_str(), 1);
        // Resolved after XDG_DATA_HOME is set, so the root falls inside this test's folder. It is
        // not created here, and some tests rely on that.
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root.has_value());
        root_ = *root;
        paths_ = base::build_v5_paths(root_, base::AppVariant::Stable);
        settings_write_lock().clear_poison();
        detail::set_before_write_hook({});
    }
    void TearDown() override {
        // Removed first, because a hook may hold references to local variables of the test that
        // has just ended.
        detail::set_before_write_hook({});
        settings_write_lock().clear_poison();
        // With an error code, a failed cleanup does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    fs::path flat_path() const { return root_ / "settings.json"; }

    // Writes directly, past the store's atomic replace and the hook, so a test can plant any
    // bytes, broken ones included.
    static void write_text(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // A missing file also reads as "", so use `exists` to tell the two apart.
    static std::string read_text(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const fs::path& p) {
        struct stat st {};
        // lstat does not follow links, so a dangling symlink counts as existing.
        return ::lstat(p.c_str(), &st) == 0;
    }
    // Temporary files a write left in `dir` (hidden names with ".tmp").
    static int temp_files_in(const fs::path& dir) {
        int n = 0;
        std::error_code ec;
        // A folder that is missing or unreadable gives an empty iteration, hence a count of 0.
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".") && name.find(".tmp") != std::string::npos) ++n;
        }
        return n;
    }
    // Names in `dir` that start with `prefix`.
    static int count_prefixed(const fs::path& dir, std::string_view prefix) {
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path().filename().string().starts_with(prefix)) ++n;
        }
        return n;
    }

    // Creates the v5 document as the first start does.
    V5Settings create_v5() {
        auto doc = load_or_create_v5_settings(paths_, base::AppVariant::Stable);
        EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
        // EXPECT does not stop the test, so a failed load still needs a value to return.
        return doc ? *doc : V5Settings{};
    }

    fs::path base_;
    fs::path root_;
    base::V5Paths paths_;
};

// Fails every write whose target is `target`, `times` times, with EIO.
inline void fail_writes_of(const fs::path& target, int times = 1000) {
    // Shared ownership keeps the counter alive after this function returns, and copies of the hook
    // count down together.
    auto left = std::make_shared<std::atomic<int>>(times);
    detail::set_before_write_hook([target, left](const fs::path& t) -> core::IoResult<void> {
        // The target is tested first, so writes elsewhere use up no failures. With `times` 2 the
        // counter yields 2 and 1, which fail, then 0, which passes.
        if (t == target && left->fetch_sub(1) > 0) return std::unexpected(core::IoError::from_errno(EIO));
        return {};
    });
}

}  // namespace qm::settings::testing
