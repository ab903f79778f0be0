// A data home of its own per test: the layout, a business database copied
// from the bootstrapped template, and its local identity.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/connection.h"
#include "foundation/db/local_identity.h"
#include "models/skills/built_ins.h"

namespace qm::skills::testing {

class SkillHome : public ::testing::Test {
protected:
    // The order matters: the database is copied into the layout, and the identity is created in
    // that database. A failed assertion leaves SetUp early, and GoogleTest then skips the test
    // body.
    void SetUp() override {
        paths_.emplace(db::testing::fresh_layout(dir_));
        auto opened = db::testing::copy_business_database(*paths_);
        ASSERT_TRUE(opened) << opened.error().text();
        db_.emplace(std::move(*opened));
        installation_id_ = core::new_uuid_v4();
        auto identity = db::ensure_local_identity(db_->pool(), installation_id_);
        ASSERT_TRUE(identity) << identity.error().text();
        space_ = identity->data_space.id;
        principal_ = identity->principal.id;
    }

    SkillSeedContext ctx() { return SkillSeedContext{db_->pool(), *paths_, space_, principal_}; }

    // Returns the first column of the first row, so the query must produce one. It returns a
    // value, which rules out the ASSERT macros; hence EXPECT here and ASSERT in exec.
    std::int64_t count(const std::string& sql) {
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st) << st.error().text();
        EXPECT_TRUE(*st->step());
        return st->column_int64(0);
    }
    void exec(const std::string& sql) {
        auto conn = db_->acquire();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(done) << done.error().text();
    }
    // With an error code the iterator does not throw, so a directory that cannot be opened counts
    // as 0. Direct entries are counted, plain files included.
    std::size_t revision_folders() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(paths_->skill_revisions_dir, ec)) {
            (void)e;
            ++n;
        }
        return n;
    }

    // Declared first and so destroyed last, after the database that lives under it.
    db::testing::TempDir dir_;
    std::optional<base::V5Paths> paths_;
    std::optional<db::V5Database> db_;
    std::string installation_id_, space_, principal_;
};

}  // namespace qm::skills::testing
