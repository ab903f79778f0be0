// For tests of what ends a process's state for good (every pool closed, the
// process-wide stop requested): the body runs in a fresh process of the test
// program, started anew for this test alone, so that the other tests of the
// process never see it.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace qm::testing {

namespace detail {

// Runs `body` with its failures caught, prints them to stderr (where the
// parent reads them) and answers the exit status: 0 when none failed.
inline int run_counting_failures(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    int failed = 0;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        ++failed;
        std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    }
    std::fflush(stderr);
    return failed == 0 ? 0 : 1;
}

}  // namespace detail

// Fails the calling test when a check of `body` failed in the child; the
// child's failures are shown with the test's failure.
inline void expect_in_own_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(detail::run_counting_failures(body)), ::testing::ExitedWithCode(0), "");
}

}  // namespace qm::testing
