/*
 * Checks that a focus gain reaches a registered starter once per dispatch, and that without one
 * dispatch reports false.
 */
#include "foundation/commands/window_focus.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::commands {

namespace {

struct CountingStarter final : WindowFocusTaskStarter {
    int started = 0;
    void on_window_focused() override { ++started; }
};

TEST(WindowFocus, AFocusStartsTheRegisteredTaskAndNothingWithoutOne) {
    ManagedState state;
    EXPECT_FALSE(dispatch_window_focus(state));
    auto starter = std::make_shared<CountingStarter>();
    // Registered as the interface pointer because dispatch looks up that type; the test keeps its
    // own pointer to read the count.
    state.manage(std::shared_ptr<WindowFocusTaskStarter>(starter));
    EXPECT_TRUE(dispatch_window_focus(state));
    EXPECT_TRUE(dispatch_window_focus(state));
    EXPECT_EQ(starter->started, 2);
}

}  // namespace
}  // namespace qm::commands
