// A connection store of the test's own: a fresh application data folder
// and the fake's address as both service bases.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs_test_support.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick::testing {

inline TickTickStoreLocation store_in(const std::filesystem::path& dir, std::string default_base) {
    TickTickStoreLocation where;
    where.app_data_dir = [dir]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    where.default_api_base = std::move(default_base);
    return where;
}

// The log lines a call wrote.
struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    bool has(const std::string& line) {
        std::lock_guard lock(mu);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

inline TickTickServices services_for(const std::filesystem::path& dir, const std::string& base,
                                     std::shared_ptr<LogLines> log = nullptr) {
    TickTickServices s;
    s.setup.installation_id = "11111111-1111-4111-8111-111111111111";
    s.setup.ticktick_api_base = base;
    s.setup.dida365_api_base = base;
    s.store = store_in(dir, base);
    if (log) {
        s.log = [log](std::string line) {
            std::lock_guard lock(log->mu);
            log->lines.push_back(std::move(line));
        };
    }
    return s;
}

}  // namespace qm::ticktick::testing
