/*
 * Ties the triggers of the TickTick synchronisation and its loop to one source of services. The
 * source captures the shared pointers once, at installation, and builds the services from them
 * whenever it is called. Each trigger and the loop hold their own copy of it.
 */
#include "app/app/ticktick_wiring.h"

#include "app/app/background_work.h"
#include "foundation/commands/window_focus.h"
#include "foundation/db/database.h"
#include "desks/ticktick/commands.h"
#include "desks/ticktick/scheduling.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::app {

namespace {

// Keeps its own copy of the source, so it stays usable after the install function has returned.
class TickTickFocusStarter final : public commands::WindowFocusTaskStarter {
public:
    explicit TickTickFocusStarter(ticktick::ServicesSource source) : source_(std::move(source)) {}
    void on_window_focused() override { ticktick::spawn_ticktick_focus_sync(source_); }

private:
    ticktick::ServicesSource source_;
};

}  // namespace

void install_ticktick_sync(commands::ManagedState& state) {
    // Owned copies, so a trigger never reaches into a state that is gone.
    ticktick::ServicesSource source = [setup = state.shared<ticktick::TickTickSetup>(),
                                       database = state.shared<db::V5Database>(),
                                       paths = state.shared<base::V5Paths>()] {
        return ticktick::ticktick_services(setup.get(), database.get(), paths.get());
    };
    ticktick_sync::set_ticktick_case_sync_starter([source] { ticktick::spawn_case_sync(source); });
    ticktick_sync::set_ticktick_reminder_sync_starter([source] { ticktick::spawn_ticktick_reminder_sync(source); });
    state.manage<commands::WindowFocusTaskStarter>(std::make_shared<TickTickFocusStarter>(source));
    auto loop = std::make_shared<ticktick::TickTickSyncLoop>(source);
    loop->start();
    // The stop function holds a shared pointer to the loop, which keeps the loop alive after this
    // function returns.
    background_work().started("ticktick_sync_loop", [loop] { loop->stop(); });
}

}  // namespace qm::app
