#include "case/ocr_engines/cloud_common.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/core/time.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;

// A gate on a clock that moves only by the gate's own sleeps, each of which
// is written down; `during_sleep` lets a test act while a caller waits.
struct TimedGate {
    core::ManualClock clock;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> during_sleep;
    OcrEngineGate gate;

    TimedGate(std::size_t permits, std::size_t busy_lanes, std::chrono::milliseconds spacing,
              std::int64_t threshold = std::numeric_limits<std::int64_t>::max())
        : gate(permits, busy_lanes, timing(spacing), threshold) {}

    OcrGateTiming timing(std::chrono::milliseconds spacing) {
        OcrGateTiming t;
        t.least_spacing = spacing;
        t.clock = &clock;
        t.sleep = [this](std::chrono::milliseconds d, const core::CancelToken&) {
            sleeps.push_back(d);
            clock.advance(d);
            if (during_sleep) during_sleep();
            return true;
        };
        return t;
    }
    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto d : sleeps) total += d;
        return total;
    }
    std::optional<OcrEngineGate::Permit> acquire(bool large_document) {
        return acquire_ocr_gate_permit(gate, large_document, core::CancelToken());
    }
};

TEST(OcrEngineGate, StartsAreSpacedAndARefusalPausesTheGateForAGrowingWindow) {
    TimedGate t(4, 3, 1400ms);
    auto first = t.acquire(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(t.slept(), 0ms) << "the first request never waits";
    auto second = t.acquire(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(t.slept(), 1400ms);
    t.clock.advance(5s);
    t.sleeps.clear();
    ASSERT_TRUE(t.acquire(true));
    EXPECT_EQ(t.slept(), 0ms) << "long after the last start";

    // Each refusal in a row widens the pause (2 s, 4 s, then 8 s at most);
    // an accepted request closes it at once.
    for (auto window : {2000ms, 4000ms, 8000ms, 8000ms}) {
        note_ocr_gate_rate_limited(t.gate);
        t.sleeps.clear();
        ASSERT_TRUE(wait_ocr_gate_submit_slot(t.gate, core::CancelToken()));
        EXPECT_EQ(t.slept(), window);
    }
    note_ocr_gate_rate_limited(t.gate);
    note_ocr_gate_submit_ok(t.gate);
    t.clock.advance(2s);
    t.sleeps.clear();
    ASSERT_TRUE(wait_ocr_gate_submit_slot(t.gate, core::CancelToken()));
    EXPECT_EQ(t.slept(), 0ms);
    note_ocr_gate_rate_limited(t.gate);
    t.sleeps.clear();
    ASSERT_TRUE(wait_ocr_gate_submit_slot(t.gate, core::CancelToken()));
    EXPECT_EQ(t.slept(), 2000ms) << "the success started the growth again";
}

// Above the day's threshold ordinary documents hold at most three of the
// four permits, so one stays free for a document only MinerU takes.
TEST(OcrEngineGate, TheDailySoftCapKeepsTheLastPermitForLargeDocuments) {
    struct Case {
        std::int64_t pages_today;
        bool fourth_is_large;
        bool fourth_waits;
    };
    const Case cases[] = {
        {0, false, false},
        {1000, false, false},  // at the threshold the cap is not yet in force
        {1001, false, true},
        {1001, true, false},
    };
    for (const auto& c : cases) {
        TimedGate t(4, 3, 0ms, 1000);
        t.gate.set_pages_today(c.pages_today);
        std::vector<OcrEngineGate::Permit> held;
        for (int i = 0; i < 3; ++i) {
            auto p = t.acquire(false);
            ASSERT_TRUE(p);
            held.push_back(std::move(*p));
        }
        // While the fourth waits, one of the three ends.
        bool freed = false;
        t.during_sleep = [&] {
            if (!held.empty()) held.pop_back(), freed = true;
        };
        auto fourth = t.acquire(c.fourth_is_large);
        ASSERT_TRUE(fourth) << c.pages_today;
        EXPECT_EQ(freed, c.fourth_waits) << c.pages_today << " " << c.fourth_is_large;
        if (c.fourth_waits) EXPECT_EQ(t.sleeps.front(), 20ms);
        EXPECT_EQ(t.gate.jobs().available(), freed ? 1u : 0u);
    }
}

TEST(OcrEngineGate, APermitGivesItsLaneBackWhenDropped) {
    TimedGate t(4, 3, 0ms, 1000);
    t.gate.set_pages_today(5000);
    for (int round = 0; round < 3; ++round) {
        std::vector<OcrEngineGate::Permit> held;
        for (int i = 0; i < 3; ++i) held.push_back(std::move(*t.acquire(false)));
        EXPECT_EQ(t.gate.jobs().available(), 1u);
    }
    EXPECT_TRUE(t.sleeps.empty()) << "every round found its three lanes free again";
}

TEST(OcrEngineGate, TheDayCountGrowsOnlyByPositiveCountsAndSaturates) {
    TimedGate t(4, 3, 0ms, 1000);
    t.gate.add_pages_today(3);
    t.gate.add_pages_today(0);
    t.gate.add_pages_today(-2);
    EXPECT_EQ(t.gate.pages_today(), 3);
    t.gate.set_pages_today(std::numeric_limits<std::int64_t>::max() - 1);
    t.gate.add_pages_today(10);
    EXPECT_EQ(t.gate.pages_today(), std::numeric_limits<std::int64_t>::max());
}

TEST(OcrEngineGate, TheProcessWideGatesKeepTheirServicesSpacing) {
    EXPECT_EQ(mineru_ocr_gate().timing().least_spacing, 1400ms);
    EXPECT_EQ(paddle_ocr_gate().timing().least_spacing, 500ms);
}

}  // namespace
}  // namespace qm::ocr_engines
