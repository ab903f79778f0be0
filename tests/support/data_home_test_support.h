// A fresh data home for each test, under the test executable's private
// HOME, so that the files one test writes never reach the next.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "fs_test_support.h"

namespace qm::testing {

class FreshDataHomeTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(base_ / "share"); }

    qm::testing::TempDir home_;
    const std::filesystem::path base_ = home_.path();
    qm::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (base_ / "share").string()};
};

}  // namespace qm::testing
