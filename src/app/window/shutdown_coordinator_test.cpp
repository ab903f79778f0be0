#include "app/window/shutdown_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/db/pool.h"
#include "fs_test_support.h"
#include "process_test_support.h"

namespace qm::window {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says so; sleepers wake when it passes
// their mark.
class HandClock final : public ShutdownClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void sleep_for(std::chrono::milliseconds d) override {
        std::unique_lock lock(mu_);
        const auto until = now_ + d;
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || now_ >= until; });
        --sleepers_;
    }
    // From here on no sleep waits: a watchdog thread that outlives its test
    // finishes instead of waiting on a clock nobody moves.
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
        cv_.notify_all();
    }
    void wait_for_sleepers(int n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return sleepers_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point now_{};
    int sleepers_ = 0;
    bool released_ = false;
};

// A gate a category waits on; opened by the test (or never).
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

// A clock that is never freed (see the fixture's destructor), held from a
// static so that the leak check sees it as kept rather than lost.
HandClock& lasting_clock() {
    static auto* kept = new std::vector<std::unique_ptr<HandClock>>();
    return *kept->emplace_back(std::make_unique<HandClock>());
}

// What a test's shutdown logged and how it ended, never freed either: a
// detached coordinator thread of an earlier test that ends late writes into
// its own test's record, not into a later test that took the same address.
struct Recording {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::string> exits;
};
Recording& lasting_recording() {
    static auto* kept = new std::vector<std::unique_ptr<Recording>>();
    return *kept->emplace_back(std::make_unique<Recording>());
}

class ShutdownCoordinatorTest : public ::testing::Test {
protected:
    // The hand-driven clock, with the log and both exits recorded.
    ShutdownConfig recording_config() {
        ShutdownConfig c;
        c.clock = &clock;
        c.log = [r = &recording](std::string line) {
            std::lock_guard lock(r->mu);
            r->lines.push_back(std::move(line));
            r->cv.notify_all();
        };
        c.end_application = [r = &recording](int code) {
            std::lock_guard lock(r->mu);
            r->exits.push_back("end:" + std::to_string(code));
            r->cv.notify_all();
        };
        c.force_exit = [r = &recording](int code) {
            std::lock_guard lock(r->mu);
            r->exits.push_back("force:" + std::to_string(code));
            r->cv.notify_all();
        };
        return c;
    }

    ShutdownCoordinatorTest() {
        coordinator = std::make_unique<ShutdownCoordinator>(recording_config());
    }
    ~ShutdownCoordinatorTest() override {
        // The watchdog thread of a started shutdown is detached and may still
        // be asleep: wake it for good (it finds the shutdown completed and
        // does nothing). The clock is never freed, so a thread still on its
        // way out never touches a destroyed clock.
        clock.release();
        std::this_thread::sleep_for(20ms);
    }

    void succeed(std::string_view category) {
        coordinator->register_category(category, [] { return std::expected<void, std::string>(); });
    }
    void hang(std::string_view category, std::shared_ptr<Gate> gate) {
        coordinator->register_category(category, [gate]() -> std::expected<void, std::string> {
            gate->opened.wait();
            return {};
        });
    }
    bool wait_exits(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return exits.size() >= n; });
    }
    bool wait_line(const std::string& line) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    std::vector<std::string> log_copy() {
        std::lock_guard lock(mu);
        return lines;
    }

    HandClock& clock = lasting_clock();
    Recording& recording = lasting_recording();
    std::mutex& mu = recording.mu;
    std::condition_variable& cv = recording.cv;
    std::vector<std::string>& lines = recording.lines;
    std::vector<std::string>& exits = recording.exits;
    std::unique_ptr<ShutdownCoordinator> coordinator;
};

TEST_F(ShutdownCoordinatorTest, AllCategoriesSucceedEndsOnceWithCompleteLine) {
    for (auto c : kShutdownCategories) succeed(c);
    EXPECT_TRUE(coordinator->begin());
    EXPECT_FALSE(coordinator->begin());
    EXPECT_TRUE(coordinator->on_exit_requested() || coordinator->completed());
    ASSERT_TRUE(wait_exits(1));
    EXPECT_TRUE(coordinator->completed());
    const auto log = log_copy();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "[lifecycle] shutdown status=started");
    EXPECT_EQ(std::count(log.begin(), log.end(), "[lifecycle] shutdown status=started"), 1);
    EXPECT_EQ(log[1], "[lifecycle] shutdown status=complete");
    for (const auto& l : log) EXPECT_EQ(l.find("force_exit"), std::string::npos) << l;
    // The watchdog finds the shutdown completed: no forced end.
    clock.advance(6s);
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(exits, std::vector<std::string>{"end:0"});
    // Once completed, an exit request is let through.
    EXPECT_FALSE(coordinator->on_exit_requested());
}

TEST_F(ShutdownCoordinatorTest, FailedCategoryIsNamedIncompleteThenForceExit) {
    succeed("pi_runtime_sidecars");
    coordinator->register_category("analysis_jobs", []() -> std::expected<void, std::string> {
        return std::unexpected(std::string("active_analysis_job_query_failed"));
    });
    // Two jobs in one category: both must succeed.
    succeed("background_tasks");
    coordinator->register_category("background_tasks", []() -> std::expected<void, std::string> { throw 1; });
    coordinator->begin();
    ASSERT_TRUE(wait_exits(1));
    EXPECT_TRUE(wait_line("[lifecycle] shutdown status=incomplete incomplete_categories=analysis_jobs,background_tasks"));
    EXPECT_TRUE(wait_line("[lifecycle] shutdown status=force_exit incomplete_categories=analysis_jobs,background_tasks"));
    for (const auto& l : log_copy()) EXPECT_EQ(l.find("active_analysis_job_query_failed"), std::string::npos);
}

TEST_F(ShutdownCoordinatorTest, HangingCategoriesAreAbandonedAtTheLimitInTableOrder) {
    auto gate = std::make_shared<Gate>();
    hang("local_services", gate);
    succeed("analysis_jobs");
    hang("pi_runtime_sidecars", gate);
    coordinator->begin();
    std::this_thread::sleep_for(30ms);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(exits.empty()) << "ended before the limit";
    }
    clock.advance(4999ms);
    std::this_thread::sleep_for(30ms);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(exits.empty()) << "ended before the limit";
    }
    clock.advance(1ms);
    ASSERT_TRUE(wait_exits(1));
    EXPECT_TRUE(wait_line("[lifecycle] shutdown status=timeout incomplete_categories=pi_runtime_sidecars,local_services"));
    EXPECT_TRUE(wait_line("[lifecycle] shutdown status=force_exit incomplete_categories=pi_runtime_sidecars,local_services"));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(exits, std::vector<std::string>{"end:0"});
    }
    gate->open.set_value();  // the abandoned work may still finish safely
}

TEST_F(ShutdownCoordinatorTest, WatchdogEndsTheProcessWhenTheCoordinatorNeverReturns) {
    auto gate = std::make_shared<Gate>();
    hang("background_tasks", gate);
    // A coordinator stuck past its own limit: its clock never reaches it,
    // but the watchdog's 6 seconds pass.
    ShutdownConfig c = recording_config();
    c.limit = std::chrono::hours(24 * 365);
    coordinator->set_config(c);
    coordinator->begin();
    clock.wait_for_sleepers(1);
    clock.advance(5999ms);
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(exits.empty());
    }
    clock.advance(1ms);
    ASSERT_TRUE(wait_exits(1));
    EXPECT_TRUE(wait_line("[lifecycle] shutdown status=watchdog_force_exit incomplete_categories=unknown"));
    EXPECT_TRUE(coordinator->completed());
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(exits, std::vector<std::string>{"force:0"});
    }
    gate->open.set_value();
}

// The data is closed after the categories and before the end, with a busy
// wait that leaves room before the watchdog. The slow round stays short of
// the categories' limit: an operation that uses all of it may be seen as
// timed out before it reports back.
TEST_F(ShutdownCoordinatorTest, StorageClosesAfterTheCategoriesWithinTheWatchdogTime) {
    for (const auto used : {0ms, 4900ms}) {
        coordinator = std::make_unique<ShutdownCoordinator>(recording_config());
        ShutdownConfig c = recording_config();
        std::vector<std::chrono::milliseconds> waits;
        c.close_storage = [&](std::chrono::milliseconds wait) {
            std::lock_guard lock(mu);
            waits.push_back(wait);
            lines.push_back("storage");
            EXPECT_TRUE(exits.empty()) << "closed before the end";
        };
        coordinator->set_config(c);
        coordinator->register_category("analysis_jobs", [&, used]() -> std::expected<void, std::string> {
            clock.advance(used);
            return {};
        });
        {
            std::lock_guard lock(mu);
            lines.clear();
            exits.clear();
        }
        coordinator->begin();
        ASSERT_TRUE(wait_exits(1));
        const auto log = log_copy();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[1], "[lifecycle] shutdown status=complete");
        EXPECT_EQ(log[2], "storage");
        ASSERT_EQ(waits.size(), 1u);
        // 2 s at most; after 4.9 s of categories what is left before 6 s, less a margin.
        EXPECT_EQ(waits[0], used == 0ms ? 2000ms : 850ms);
        clock.advance(10s);  // lets this round's watchdog go
    }
}

TEST_F(ShutdownCoordinatorTest, ExitEventWithoutShutdownRunsCategoriesOnTheSpot) {
    succeed("local_services");
    coordinator->register_category("pi_runtime_sidecars", []() -> std::expected<void, std::string> {
        return std::unexpected(std::string("workbench_service_unavailable"));
    });
    ShutdownConfig c = recording_config();
    c.close_storage = [r = &recording](std::chrono::milliseconds wait) {
        std::lock_guard lock(r->mu);
        r->lines.push_back("storage " + std::to_string(wait.count()));
    };
    coordinator->set_config(c);
    coordinator->finish_on_exit();
    EXPECT_TRUE(coordinator->started());
    EXPECT_TRUE(coordinator->completed());
    const auto log = log_copy();
    const std::vector<std::string> want = {
        "[lifecycle] shutdown status=started exit_path=run_event_exit",
        "[lifecycle] shutdown status=incomplete incomplete_categories=pi_runtime_sidecars",
        "[lifecycle] shutdown status=force_exit exit_path=run_event_exit incomplete_categories=pi_runtime_sidecars",
        "storage 2000",
    };
    EXPECT_EQ(log, want);
    std::lock_guard lock(mu);
    EXPECT_TRUE(exits.empty()) << "no exit is requested on the exit path";
}

TEST_F(ShutdownCoordinatorTest, ExitEventWaitsForARunningShutdownAtMostTheWatchdogTime) {
    auto gate = std::make_shared<Gate>();
    hang("analysis_jobs", gate);
    ShutdownConfig c;
    c.clock = &clock;
    c.limit = std::chrono::hours(24);
    c.watchdog = std::chrono::hours(48);  // keep the watchdog out of this test
    c.exit_wait = 6s;
    c.force_exit = [](int) {};
    c.log = [r = &recording](std::string line) {
        std::lock_guard lock(r->mu);
        r->lines.push_back(std::move(line));
        r->cv.notify_all();
    };
    c.end_application = [](int) {};
    coordinator->set_config(c);
    coordinator->begin();
    // The exit handler waits 6 s of hand time, looking every 10 ms.
    std::atomic<bool> returned{false};
    std::thread exit_thread([&] {
        coordinator->finish_on_exit();
        returned = true;
    });
    clock.wait_for_sleepers(2);
    clock.advance(5990ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    for (int i = 0; i < 2000 && !returned; ++i) {
        clock.advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    exit_thread.join();
    EXPECT_TRUE(wait_line(
        "[lifecycle] shutdown status=watchdog_force_exit exit_path=run_event_exit incomplete_categories=unknown"));
    EXPECT_TRUE(coordinator->completed());
    gate->open.set_value();
}

// The order of the end of the data: pools refuse first, so a worker told to
// stop cannot start new work on them; then the WAL goes into the main file
// and the pools close. This ends the process's storage for good (every
// pool, the process-wide stop), so it runs in a child of its own.
TEST(ShutdownStorage, PoolsRefuseBeforeWorkersStopThenCheckpointAndClose) {
    qm::testing::expect_in_own_process([] {
        qm::testing::TempDir dir;
        db::ConnectOptions connect;
        connect.path = dir.path() / "quillmark.db";
        connect.mode = db::OpenMode{};
        connect.pragmas = {{"journal_mode", "WAL"}};
        auto pool = db::Pool::open(connect, db::PoolOptions{});
        ASSERT_TRUE(pool);
        {
            auto c = pool->acquire();
            ASSERT_TRUE(c && c.value()->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
        }
        std::optional<db::DbError::Kind> seen_by_worker;
        auto stop = core::process_shutdown_token().on_cancel([&] {
            auto c = pool->acquire();
            seen_by_worker = c ? std::nullopt : std::optional(c.error().kind);
        });
        close_storage_on_shutdown(2s);
        EXPECT_EQ(seen_by_worker, db::DbError::Kind::ShuttingDown);
        EXPECT_TRUE(pool->is_closed());
        std::error_code ec;
        const auto wal = std::filesystem::file_size(connect.path.string() + "-wal", ec);
        EXPECT_TRUE(ec || wal == 0);
    });
}

TEST(ShutdownCategories, UnknownNamesAreRefusedAndListsJoinWithoutSpaces) {
    ShutdownCoordinator c;
    EXPECT_FALSE(c.register_category("device_sync", [] { return std::expected<void, std::string>(); }));
    EXPECT_TRUE(c.register_category("local_services", [] { return std::expected<void, std::string>(); }));
    EXPECT_EQ(join_categories({"a", "b", "c"}), "a,b,c");
    EXPECT_EQ(join_categories({}), "");
}

}  // namespace
}  // namespace qm::window
