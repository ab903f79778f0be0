/*
 * Checks the stopping order of BackgroundWork, that nothing is stopped twice, and that stop_all
 * waits for a real thread to end.
 */
#include "app/app/background_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::app {
namespace {

TEST(BackgroundWork, StopsLatestFirstAndEachOnce) {
    BackgroundWork work;
    std::vector<std::string> stopped;
    work.started("outbox", [&] { stopped.push_back("outbox"); });
    work.started("slow-line", [&] { stopped.push_back("slow-line"); });
    EXPECT_EQ(work.running(), (std::vector<std::string>{"outbox", "slow-line"}));
    work.stop_all();
    // The second call finds the list empty; a repeated stop would add names to the expected two.
    work.stop_all();
    EXPECT_EQ(stopped, (std::vector<std::string>{"slow-line", "outbox"}));
    EXPECT_TRUE(work.running().empty());
}

TEST(BackgroundWork, AStoppedThreadHasEndedWhenStopAllReturns) {
    BackgroundWork work;
    std::atomic<bool> quit{false};
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        while (!quit.load()) std::this_thread::yield();
        ended.store(true);
    });
    // The join makes this callback return only after the thread has set its flag, and stop_all
    // runs the callback before returning.
    work.started("spinner", [&] {
        quit.store(true);
        worker.join();
    });
    work.stop_all();
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace qm::app
