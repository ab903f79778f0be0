// For tests of what ends a process's state for good (every pool closed, the
// process-wide stop requested): the body runs in a fresh process of the test
// program, started anew for this test alone, so that the other tests of the
// process never see it.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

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

// Starts this test program again, running only the test `test_name`
// ("Suite.Name") with `env_name`=`env_value` added to its environment, waits
// for it and answers its wait status (-1 when it could not be started; exit
// code 127 when the program could not be run). For the process a kill test
// kills: a child made by fork alone runs on in a copy of the threaded test
// program, where a lock that another thread held at the fork (the
// allocator's, under a sanitizer) is never let go. Everything the child is
// given is made before the fork, so the child runs nothing of the copy
// before the program starts anew.
inline int run_this_program_as(std::string_view test_name, std::string_view env_name, std::string_view env_value) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(env_name) + "=" + std::string(env_value));
    std::vector<char*> envp;
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return -1;
    std::string filter = "--gtest_filter=" + std::string(test_name);
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

}  // namespace qm::testing
