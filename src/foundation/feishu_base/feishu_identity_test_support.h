// A test's Feishu command-line tool: the stand-in program, a context that
// runs it, and the identity cache's clock held by the test.
#pragma once

#include <gtest/gtest.h>

#include "fakes/fake_lark_cli.h"
#include "foundation/core/time.h"
#include "foundation/feishu_base/feishu_identity.h"

namespace qm::feishu_base::testing {

inline const CliArgs kVerifiedStatus = {"auth", "status", "--json", "--verify"};

struct FeishuIdentityFixture : ::testing::Test {
    qm::testing::FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    core::ManualClock clock;
    void SetUp() override { set_feishu_cache_clock(&clock); }
    void TearDown() override { set_feishu_cache_clock(nullptr); }
};

}  // namespace qm::feishu_base::testing
