// Shared by the law database tests: each test owns a folder, its own copy
// of the sample and whatever files it writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/db/connection.h"
#include "law/law_db/connection.h"
#include "law_db_builder.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_db::testing {

namespace fs = std::filesystem;

// Gives each test a freshly named folder and points HOME and XDG_DATA_HOME into it, so that files
// written through those variables stay with the test. The variables are process-wide and are not
// restored afterwards; the next SetUp overwrites them.
class LawDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("QM_TEST_HOME");
        // A failure here leaves SetUp at once with base_ still empty, so the later TearDown finds
        // nothing to remove.
        ASSERT_NE(home, nullptr);
        base_ = fs::path(home) / ("law-" + core::new_uuid_v4());
        fs::create_directories(base_ / "home");
        fs::create_directories(base_ / "share");
        ::setenv("HOME", (base_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base_ / "share").c_str(), 1);
        settings::settings_write_lock().clear_poison();
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a folder that cannot be deleted does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // A copy of the shipped sample, so that a test may change it.
    std::string sample_copy(const std::string& name = "law_data.db") {
        // Asking for the same name again replaces the earlier copy and discards the changes made
        // to it.
        const fs::path to = base_ / name;
        fs::copy_file(QM_LAW_SAMPLE_DB, to, fs::copy_options::overwrite_existing);
        return to.string();
    }
    // Runs SQL on a file of this test, writable.
    void exec_on(const std::string& path, const std::string& sql) {
        // Creates the file when it is absent. The assertions return only from this helper, so a
        // test that depends on the SQL has to check for a fatal failure itself.
        auto c = db::Connection::open(path, db::OpenMode{.read_only = false, .create = true});
        ASSERT_TRUE(c.has_value()) << c.error().text();
        auto r = c->exec(sql);
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    void write_text(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A generated law of `count` articles whose texts all hold `term`.
    std::string generated_law(const std::string& name, const std::string& law_name, int count, const std::string& term) {
        law_builder::StatuteVersion v;
        v.law_name = law_name;
        v.law_type = "法律";
        v.publish_date = "2020-01-01";
        v.effective_date = "2020-01-01";
        v.status = "现行有效";
        for (int i = 1; i <= count; ++i) {
            law_builder::StatuteArticle a;
            a.number = "第" + std::to_string(i) + "条";
            a.number_num = i;
            // Chapters change at each multiple of 100: article 99 is in chapter 1 and article 100
            // in chapter 2.
            a.chapter = "第" + std::to_string(i / 100 + 1) + "章";
            a.content = "本条规定第" + std::to_string(i) + "项事务，" + term + "，依照本法处理。";
            v.articles.push_back(std::move(a));
        }
        const fs::path out = base_ / name;
        auto w = law_builder::write_law_db(out, {"gen-1", "2024-01-01", "2024-01-02"}, {v});
        // EXPECT is used because ASSERT cannot return from a function with a result; the path
        // therefore comes back even when writing failed.
        EXPECT_TRUE(w.has_value()) << w.error();
        return out.string();
    }
    // The v5 settings document of this test's data home.
    base::V5Paths v5_paths() {
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        EXPECT_TRUE(root.has_value());
        return base::build_v5_paths(*root, base::AppVariant::Stable);
    }
    void create_settings() {
        ASSERT_TRUE(settings::load_or_create_v5_settings(v5_paths(), base::AppVariant::Stable).has_value());
    }

    fs::path base_;
};

// Despite its name it does not stop the test: a failed open is recorded as a non-fatal failure and
// returns null, so the caller must check the handle before using it.
inline LawDbHandle open_or_die(const std::string& path, std::optional<bool> fts = std::nullopt,
                               const LawDbOptions& options = {}) {
    auto db = open_law_db(path, fts, options);
    if (!db) ADD_FAILURE() << db.error().message();
    return db ? std::move(*db) : nullptr;
}

}  // namespace qm::law_db::testing
