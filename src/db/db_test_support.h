// Helpers shared by the database tests.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "base/paths.h"
#include "base/variant.h"
#include "db/database.h"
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
