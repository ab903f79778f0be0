#include "app/app/ticktick_wiring.h"

#include <gtest/gtest.h>

#include "app/app/background_work.h"
#include "foundation/commands/window_focus.h"
#include "desks/ticktick/ticktick.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::app {
namespace {

TEST(TickTickWiring, FocusAndChangeTriggersAndTheLoopsAreComposed) {
    commands::ManagedState state;
    state.manage(std::make_shared<ticktick::TickTickSetup>(ticktick::TickTickSetup{"11111111-1111-4111-8111-111111111111"}));
    EXPECT_FALSE(commands::dispatch_window_focus(state));
    install_ticktick_sync(state);
    EXPECT_NE(state.get<commands::WindowFocusTaskStarter>(), nullptr);
    const auto running = background_work().running();
    EXPECT_NE(std::find(running.begin(), running.end(), "ticktick_sync_loop"), running.end());
    // The loops end when the background work is stopped, mid-wait.
    background_work().stop_all();
    const auto after = background_work().running();
    EXPECT_EQ(std::find(after.begin(), after.end(), "ticktick_sync_loop"), after.end());
    // Without a database a trigger's round ends at once; the pass is counted.
    const auto passes = ticktick_sync::ticktick_case_sync_passes();
    ticktick_sync::spawn_ticktick_case_sync();
    EXPECT_EQ(ticktick_sync::ticktick_case_sync_passes(), passes + 1);
}

}  // namespace
}  // namespace qm::app
