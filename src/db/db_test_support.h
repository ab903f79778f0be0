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

namespace qm::db::testing {

// A fresh folder under the test executable's private home, removed afterwards.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const char* home = std::getenv("QM_TEST_HOME");
        const std::filesystem::path base = home ? home : std::filesystem::temp_directory_path();
        path_ = base / ("db-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A v5 layout of the stable variant under a fresh folder; nothing on disk yet.
inline base::V5Paths fresh_layout(const TempDir& dir) {
    const auto root = dir.path() / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data";
    return base::build_v5_paths(root, base::AppVariant::Stable);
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
