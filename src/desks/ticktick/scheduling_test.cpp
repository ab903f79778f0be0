/*
 * Checks when TickTick rounds run, without real waiting. The loops get a wait function that
 * records each period and ends them after a few calls, the gap between case rounds is measured on
 * a clock moved by hand, and what ran is read from the tasks and requests on the fake server. Only
 * the focus test uses a real background thread.
 */
#include "desks/ticktick/scheduling.h"

#include <gtest/gtest.h>

#include <future>

#include "case/case_records/case_records_test_support.h"
#include "fakes/fake_ticktick.h"
#include "desks/ticktick/case_sync.h"
#include "desks/ticktick/ticktick_test_support.h"

namespace qm::ticktick {
namespace {

using qm::testing::FakeTickTick;
using Json = core::Json;

class SchedulingTest : public case_records::testing::CaseRecordsFixture {
protected:
    // The token must be connected first, since the mirror step returns early without one.
    void SetUp() override {
        CaseRecordsFixture::SetUp();
        services_ = testing::services_for(dir_ / "app", fake_.base());
        services_.database = db_.get();
        services_.clock = &clock_;
        ASSERT_TRUE(dispatch_ticktick_action(services_, "connectToken", Json{{"token", fake_.token()}}));
    }
    Json act(std::string_view action, const Json& payload = Json()) {
        auto r = dispatch_ticktick_action(services_, action, payload);
        EXPECT_TRUE(r) << action << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // The case revision is read anew for each call, because creating a to-do is checked against
    // it, and a new request id keeps two calls apart.
    std::string add_todo(const std::string& case_id, const std::string& title) {
        auto r = case_records::create_case_todo(
            pool(), scope, {"req-" + core::new_uuid_v4(), case_id, revision(case_id), title, std::nullopt, std::nullopt});
        EXPECT_TRUE(r);
        return r ? r->todo.id : std::string();
    }
    // Counts the tasks in the bound case project, so it makes sense only after caseSyncEnable.
    std::size_t case_tasks() {
        return fake_.tasks_in(text("SELECT remote_project_id FROM ticktick_case_sync_bindings WHERE state='active'"))
            .size();
    }

    FakeTickTick fake_;
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds(1'900'000'000)}};
    TickTickServices services_;
};

TEST_F(SchedulingTest, TheLoopTicksOnlyAfterEachWaitOfSixtySeconds) {
    act("addItem", {{"title", "镜像待办"}});
    const auto c = add_case("甲案");
    act("caseSyncEnable");
    add_todo(c, "第二项");
    const auto requests = fake_.seen().size();
    std::vector<std::chrono::seconds> waits;
    std::vector<std::size_t> seen_at_wait;
    run_ticktick_sync_loop([&] { return services_; },
                           [&](std::chrono::seconds d) {
                               waits.push_back(d);
                               seen_at_wait.push_back(fake_.seen().size());
                               // True for the first two waits and false for the third, so exactly
                               // two ticks run.
                               return waits.size() < 3;
                           });
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{kTickPeriod, kTickPeriod, kTickPeriod}));
    EXPECT_EQ(seen_at_wait[0], requests);  // nothing before the first wait
    EXPECT_EQ(case_tasks(), 1u);           // the case round ran
    EXPECT_EQ(fake_.tasks_in(FakeTickTick::inbox_id()).size(), 1u);  // and the mirror round
}

// The first wait is shorter than the later ones. With three waits, two rounds run between them.
TEST_F(SchedulingTest, TheReminderLoopWaitsNinetyThenFourHundredTwentySeconds) {
    std::vector<std::chrono::seconds> waits;
    std::vector<std::size_t> seen_at_wait;
    run_reminder_sync_loop([&] { return services_; },
                           [&](std::chrono::seconds d) {
                               waits.push_back(d);
                               seen_at_wait.push_back(fake_.seen().size());
                               return waits.size() < 3;
                           });
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{kFirstReminderRound, kReminderPeriod, kReminderPeriod}));
    // Without a binding a round asks TickTick nothing.
    EXPECT_EQ(seen_at_wait.front(), seen_at_wait.back());
}

// The mirror item is waiting and would be pushed, so an empty inbox shows that the step was
// skipped and not that it had nothing to do.
TEST_F(SchedulingTest, WithAutoSyncOffOnlyTheCaseRoundRuns) {
    act("setAutoSync", {{"on", false}});
    act("addItem", {{"title", "镜像待办"}});
    const auto c = add_case("甲案");
    act("caseSyncEnable");
    add_todo(c, "新待办");
    ticktick_sync_tick(services_);
    EXPECT_EQ(case_tasks(), 1u);
    EXPECT_TRUE(fake_.tasks_in(FakeTickTick::inbox_id()).empty());
    EXPECT_EQ(fake_.count("GET", "project/.*/data"), 2u);  // enable's round and this tick's, no mirror fetch
}

// The round run by caseSyncEnable starts the pause. On the hand-set clock nothing runs at 0 or
// 4999 ms, and at 5000 ms the new to-do is pushed.
TEST_F(SchedulingTest, AChangeRightAfterARoundStartsNone) {
    const auto c = add_case("甲案");
    act("caseSyncEnable");
    add_todo(c, "新待办");
    run_case_sync_if_idle(services_);
    EXPECT_EQ(case_tasks(), 0u);
    clock_.advance(std::chrono::milliseconds(4999));
    run_case_sync_if_idle(services_);
    EXPECT_EQ(case_tasks(), 0u);
    clock_.advance(std::chrono::milliseconds(1));
    run_case_sync_if_idle(services_);
    EXPECT_EQ(case_tasks(), 1u);

    // A round under way: the trigger gives up at once.
    clock_.advance(std::chrono::seconds(10));
    add_todo(c, "再一项");
    {
        auto held = case_sync_lock().try_lock();
        ASSERT_TRUE(held);
        run_case_sync_if_idle(services_);
    }
    EXPECT_EQ(case_tasks(), 1u);
}

// Marks the end of a background tick: the last copy of the services it
// started with is gone once the tick and its mirror step have ended.
class TickEnd {
public:
    explicit TickEnd(std::shared_ptr<std::promise<void>> ended) : ended_(std::move(ended)) {}
    // A promise can be fulfilled once, so there must be a single TickEnd; copies of the log
    // function share it.
    ~TickEnd() { ended_->set_value(); }

private:
    std::shared_ptr<std::promise<void>> ended_;
};

TEST_F(SchedulingTest, AFocusGainRunsATickInTheBackground) {
    act("addItem", {{"title", "镜像待办"}});
    const auto c = add_case("甲案");
    act("caseSyncEnable");
    add_todo(c, "新待办");
    ASSERT_EQ(case_tasks(), 0u);

    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    {
        TickTickServices watched = services_;
        // The log function owns the TickEnd, so each copy of the services keeps it alive. The
        // local copy goes at the end of this block, which leaves the background tick as the last
        // owner.
        watched.log = [end = std::make_shared<TickEnd>(ended)](std::string) {};
        spawn_ticktick_focus_sync([watched] { return watched; });
    }
    // A bound against a hang, not a timing: the tick has nothing to wait for.
    ASSERT_EQ(done.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(case_tasks(), 1u);                                       // the case round ran
    EXPECT_EQ(fake_.tasks_in(FakeTickTick::inbox_id()).size(), 1u);  // and the mirror round
}

}  // namespace
}  // namespace qm::ticktick
