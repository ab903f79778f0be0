/*
 * Checks the commit of a refresh at two levels. The plain tests work on settings records in
 * memory: which changes of selection stop a commit, how the window and profile fields are written,
 * and what a listing yields. The fixture tests go through the real settings file and the
 * process-wide write lock, with a data directory of their own, so they also cover the save, the
 * log line and a poisoned lock.
 */
#include "models/agent_models/box_profile_refresh_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_models {
namespace {

namespace st = qm::settings;
namespace fs = std::filesystem;

// Counts instead of testing for presence, so a test can demand exactly one new line even if the
// same text was logged earlier in the process.
std::size_t log_lines_containing(std::string_view text) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// The trailing slash and the spaces around the model differ on purpose from context(), so a match
// depends on both sides being normalised. The window of 8192 is the value that must survive
// whenever nothing is stored.
st::Settings custom_settings() {
    st::Settings s;
    s.cloud_llm_backend = "custom";
    s.custom_llm_endpoint = "http://192.168.1.20:8000/v1/";
    s.custom_llm_model = " qwen3 ";
    s.custom_llm_context_window = 8192;
    return s;
}

st::BoxProfileRefreshContext context() { return {"default", "http://192.168.1.20:8000/v1", "qwen3"}; }

// Each case applies one change to fresh settings and then tries the same commit. Differences in
// spelling still commit; a different backend, endpoint, model or active profile does not.
TEST(BoxProfileCommit, TheCommitHappensOnlyForTheCustomModelItWasStartedFor) {
    struct Case {
        std::string what;
        std::function<void(st::Settings&)> change;
        bool committed;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](st::Settings&) {}, true},
        {"a trailing slash less", [](st::Settings& s) { s.custom_llm_endpoint = "http://192.168.1.20:8000/v1"; }, true},
        {"backend switched", [](st::Settings& s) { s.cloud_llm_backend = "deepseek"; }, false},
        {"endpoint changed", [](st::Settings& s) { s.custom_llm_endpoint = "http://192.168.1.21:8000/v1"; }, false},
        {"model changed", [](st::Settings& s) { s.custom_llm_model = "llama"; }, false},
        {"profile switched", [](st::Settings& s) { s.custom_llm_active_id = "p2"; }, false},
        {"model from the agent side",
         [](st::Settings& s) {
             // A blank custom model falls back to pi_model_id, which names the same model as the
             // context, so the commit still goes through.
             s.custom_llm_model = "   ";
             s.pi_model_id = "qwen3";
         },
         true},
    };
    st::BoxProfile profile;
    profile.context_window = 32768;
    for (const Case& c : cases) {
        st::Settings s = custom_settings();
        c.change(s);
        // Copied after the case's change, so the comparison below sees only what the commit itself
        // did.
        const st::Settings before = s;
        EXPECT_EQ(commit_box_profile_if_current(s, context(), 32768, profile, "2026-12-18T22:00:00Z"), c.committed)
            << c.what;
        if (!c.committed) {
            EXPECT_EQ(s, before) << c.what << ": nothing changes";
            continue;
        }
        EXPECT_EQ(s.custom_llm_context_window, 32768u) << c.what;
        EXPECT_EQ(s.custom_llm_capabilities_probed_at, "2026-12-18T22:00:00Z");
        const auto probe = st::parse_custom_provider_probe(s.custom_llm_box_profile.value_or(""));
        ASSERT_TRUE(probe) << c.what;
        // The record holds the context's spelling, without the slash and spaces of the settings,
        // since those are the values that were probed.
        EXPECT_EQ(probe->probed_endpoint, "http://192.168.1.20:8000/v1");
        EXPECT_EQ(probe->probed_model_id, "qwen3");
    }
}

// Covers the fields one by one, on a single record that carries its state from step to step; the
// times t1, t2 and t3 show which call wrote last.
TEST(BoxProfileCommit, AWindowBeyondThirtyTwoBitsKeepsTheStoredOneAndNoProfileRemovesIt) {
    st::Settings s = custom_settings();
    s.custom_llm_box_profile = "{\"old\":true}";
    // 5000000000 is above the 32-bit limit of 4294967295, yet the commit answers true: the window
    // stays at 8192 while the old profile goes and t1 is written.
    ASSERT_TRUE(commit_box_profile_if_current(s, context(), 5'000'000'000ull, std::nullopt, "t1"));
    EXPECT_EQ(s.custom_llm_context_window, 8192u);
    EXPECT_EQ(s.custom_llm_box_profile, std::nullopt);
    EXPECT_EQ(s.custom_llm_capabilities_probed_at, "t1");

    store_box_profile_fields(s, "deepseek", 1024, std::string("x"), "t2");
    EXPECT_EQ(s.custom_llm_capabilities_probed_at, "t1") << "other providers change nothing";
    // The largest 32-bit value is still accepted, which pins the limit as inclusive.
    store_box_profile_fields(s, "custom", 4'294'967'295ull, std::nullopt, "t3");
    EXPECT_EQ(s.custom_llm_context_window, 4'294'967'295u);
}

TEST(BoxProfileCommit, TheListingGivesTheWindowAndTheServedId) {
    // The configured id has spaces around it and the listed one has none, so the entry is found
    // only if the id is trimmed.
    const auto one = derive_box_model_profile(R"({"data":[{"id":"qwen3","context_length":32768}]})", " qwen3 ");
    EXPECT_TRUE(one.window_found);
    EXPECT_EQ(one.context_window, 32768u);
    EXPECT_EQ(one.served_model_id, "qwen3");
    // Valid JSON of the wrong shape yields an empty result, not a failure.
    const auto none = derive_box_model_profile("[1,2]", "qwen3");
    EXPECT_FALSE(none.window_found);
    EXPECT_EQ(none.served_model_id, std::nullopt);
    EXPECT_EQ(none.profile_text, std::nullopt);
}

// Gives each test its own data directory and a usable settings lock. The lock belongs to the whole
// process, so its poison is cleared both before and after a test.
class BoxProfileApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("QM_TEST_HOME");
        ASSERT_NE(home, nullptr);
        // Copied into a string before setenv runs, because changing the variable can invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
        base_ = fs::path(home) / ("box-" + core::new_uuid_v4());
        fs::create_directories(base_);
        ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
        st::settings_write_lock().clear_poison();
        // Asked for only after XDG_DATA_HOME has been changed, so the path can follow the new
        // directory.
        auto path = st::settings_file_path();
        ASSERT_TRUE(path) << path.error();
        path_ = *path;
    }
    void TearDown() override {
        st::settings_write_lock().clear_poison();
        if (old_data_home_) ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    }
    fs::path base_, path_;
    std::optional<std::string> old_data_home_;
};

// Runs one refresh against matching settings and one against settings whose model has moved on,
// both with the same context.
TEST_F(BoxProfileApplyTest, AMatchingRefreshIsSavedAndAStaleOneIsDiscardedWithALogLine) {
    ASSERT_TRUE(st::write_settings_file(custom_settings(), path_));
    // A manual clock stands still, so the saved probe time can be compared exactly.
    core::ManualClock clock;
    const auto stored = apply_box_profile_refresh(context(), 65536, std::nullopt, clock);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(*stored);
    auto saved = st::load_settings_from(path_);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->custom_llm_context_window, 65536u);
    EXPECT_EQ(saved->custom_llm_capabilities_probed_at, core::format_rfc3339(clock.now()));

    st::Settings moved = custom_settings();
    moved.custom_llm_model = "llama";
    ASSERT_TRUE(st::write_settings_file(moved, path_));
    const std::size_t before = log_lines_containing("[box-profile] refresh_discarded reason=context_changed");
    const auto discarded = apply_box_profile_refresh(context(), 1024, std::nullopt, clock);
    // The discarded refresh still has a value; that value is false.
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_FALSE(*discarded);
    EXPECT_EQ(log_lines_containing("[box-profile] refresh_discarded reason=context_changed"), before + 1);
    // 8192 comes from the rewritten file; 1024 here would mean the stale refresh had been saved.
    EXPECT_EQ(st::load_settings_from(path_)->custom_llm_context_window, 8192u);
}

TEST_F(BoxProfileApplyTest, ABrokenSettingsLockIsReported) {
    {
        // The inner scope releases the guard before the refresh asks for the lock, so the call
        // meets a poisoned lock and not one that is still held.
        auto guard = st::settings_write_lock().lock();
        ASSERT_TRUE(guard);
        guard->mark_poisoned();
    }
    const auto r = apply_box_profile_refresh(context(), 1024, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "settings.json 写入锁已损坏，请重启应用");
}

}  // namespace
}  // namespace qm::agent_models
