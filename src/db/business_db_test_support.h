// One bootstrapped business database per test executable: a fresh bootstrap
// of the full schema takes seconds, so the tests share it and each works on
// rows it creates itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "db/db_test_support.h"

namespace qm::db::testing {

inline V5Database& shared_business_database() {
    using namespace std::chrono_literals;
    static TempDir* dir = new TempDir();  // kept to the end: the pool points into it
    static V5Database* db = [] {
        auto opened = open_v5_pool(fresh_layout(*dir), OpenLimits{.busy_timeout = 2s, .acquire_timeout = 2s});
        if (!opened) {
            ADD_FAILURE() << opened.error().text();
            std::abort();
        }
        return new V5Database(std::move(*opened));
    }();
    return *db;
}

}  // namespace qm::db::testing
