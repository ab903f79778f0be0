// One team installation for tests: its own data folder, database and vault.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "credentials/credential_broker.h"
#include "db/business_db_test_support.h"

namespace qm::collaboration::team::testing {

// One installation: its own data folder, database and vault.
struct Installation {
    qm::testing::TempDir home;
    base::V5Paths paths = db::testing::fresh_layout(home);
    std::optional<db::V5Database> database;
    std::shared_ptr<credentials::CredentialBroker> broker;

    Installation() {
        std::filesystem::create_directories(paths.credentials_dir);
        auto opened = db::testing::copy_business_database(paths);
        if (!opened) ADD_FAILURE() << opened.error().text();
        database.emplace(std::move(*opened));
        auto b = credentials::open_credential_broker(paths);
        if (!b) ADD_FAILURE() << b.error().text();
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*b));
    }
    db::V5Database& db() { return *database; }

    std::optional<std::string> scalar(const std::string& sql) {
        auto conn = database->acquire();
        auto st = (*conn)->query(sql);
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row || st->column_is_null(0)) return std::nullopt;
        return st->column_text(0);
    }
    void exec(const std::string& sql) {
        auto conn = database->acquire();
        auto done = (*conn)->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }
};

}  // namespace qm::collaboration::team::testing
