#include "foundation/core/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::core {
namespace {

struct Seen {
    std::string message;
    std::string file;
    unsigned line;
};
std::vector<Seen> g_seen;

void recording_hook(std::string_view message, const char* file, unsigned line) {
    g_seen.push_back({std::string(message), file != nullptr ? file : "<null>", line});
}

class PanicHookTest : public ::testing::Test {
 protected:
    void SetUp() override {
        g_seen.clear();
        set_panic_hook(&recording_hook);
    }
    void TearDown() override { set_panic_hook(nullptr); }
};

TEST_F(PanicHookTest, RunGuardedReportsEachKindOfThrowAndStopsIt) {
    EXPECT_TRUE(run_guarded("ok", [] {}));
    EXPECT_FALSE(run_guarded("std", [] { throw std::out_of_range("index 9 out of range"); }));
    const unsigned line = __LINE__ + 1;
    EXPECT_FALSE(run_guarded("located", [] { throw LocatedError("bad state"); }));
    EXPECT_FALSE(run_guarded("other", [] { throw 3.5; }));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].message, "index 9 out of range");
    EXPECT_EQ(g_seen[0].file, "<null>");
    EXPECT_EQ(g_seen[0].line, 0u);
    EXPECT_EQ(g_seen[1].message, "bad state");
    EXPECT_NE(g_seen[1].file.find("panic_test.cpp"), std::string::npos);
    EXPECT_EQ(g_seen[1].line, line);
    EXPECT_EQ(g_seen[2].message, "<non-string payload>");
}

TEST_F(PanicHookTest, ReportPanicPassesTheLocation) {
    const auto here = std::source_location::current();
    report_panic("explicit", &here);
    report_panic("nowhere", nullptr);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].line, here.line());
    EXPECT_EQ(g_seen[1].file, "<null>");
}

void throwing_hook(std::string_view, const char*, unsigned) { throw std::runtime_error("hook failed"); }

TEST(PanicHook, DefaultWritesToStderrAndAThrowingHookDoesNotEscape) {
    set_panic_hook(nullptr);
    ::testing::internal::CaptureStderr();
    run_guarded("indexer", [] { throw std::runtime_error("disk gone"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[panic] indexer: disk gone @ unknown:0\n");

    set_panic_hook(&throwing_hook);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run_guarded("x", [] { throw std::runtime_error("first"); }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("first"), std::string::npos);
    set_panic_hook(nullptr);
}

}  // namespace
}  // namespace qm::core
