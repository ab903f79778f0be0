// Helpers shared by the database tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/db/database.h"
#include "fs_test_support.h"

namespace qm::db::testing {

using TempDir = qm::testing::TempDir;

// A v5 layout of the stable variant under a fresh folder; nothing on disk yet.
inline base::V5Paths fresh_layout(const TempDir& dir) {
    const auto root = dir.path() / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data";
    return base::build_v5_paths(root, base::AppVariant::Stable);
}

// A business pool on `path` with short limits, for tests.
inline DbResult<V5Database> open_test_pool(const std::filesystem::path& path, std::size_t max_connections = 5) {
    ConnectOptions c = business_connect_options(path);
    c.busy_timeout = std::chrono::seconds(2);
    PoolOptions o = business_pool_options();
    o.acquire_timeout = std::chrono::seconds(2);
    o.max_connections = max_connections;
    return open_business_pool(c, o);
}

// Just the two tables of the local identity, for tests of what reads them.
inline constexpr const char* kIdentityTablesSql =
    "CREATE TABLE data_spaces (id TEXT PRIMARY KEY, kind TEXT NOT NULL, created_at TEXT NOT NULL);"
    "CREATE TABLE execution_principals (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, installation_id TEXT NOT NULL, created_at TEXT NOT NULL)";

// Runs `sql` (one or more statements) on a pooled connection.
inline void exec_on(V5Database& db, const std::string& sql) {
    auto conn = db.acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    auto done = conn.value()->exec(sql);
    ASSERT_TRUE(done) << done.error().text();
}

// The first column of the first row `sql` gives (a test's own reads):
// as an integer, or as text with NULL as none.
inline int64_t scalar_int_on(V5Database& db, const std::string& sql) {
    auto conn = db.acquire();
    EXPECT_TRUE(conn);
    if (!conn) return 0;
    auto s = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(s) << sql;
    if (!s) return 0;
    EXPECT_TRUE(s->step().value_or(false)) << sql;
    return s->column_int64(0);
}
inline std::optional<std::string> scalar_text_on(V5Database& db, const std::string& sql) {
    auto conn = db.acquire();
    EXPECT_TRUE(conn);
    if (!conn) return std::nullopt;
    auto s = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(s) << sql;
    if (!s) return std::nullopt;
    EXPECT_TRUE(s->step().value_or(false)) << sql;
    if (s->column_is_null(0)) return std::nullopt;
    return s->column_text(0);
}

// Polls `pred` for up to two seconds; for states reached by another thread.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qm::db::testing
