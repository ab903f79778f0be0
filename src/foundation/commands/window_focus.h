// Work the application starts whenever one of its windows gains focus. The
// task client registers a starter here once it exists; until then a focus
// starts nothing.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::commands {

class WindowFocusTaskStarter {
public:
    virtual ~WindowFocusTaskStarter() = default;
    // Called on the window's thread for every focus gain: starts the work in
    // the background and returns at once.
    virtual void on_window_focused() = 0;
};

// Hands a focus gain to the registered starter; false when none is.
inline bool dispatch_window_focus(const ManagedState& state) {
    auto* starter = state.get<WindowFocusTaskStarter>();
    if (starter == nullptr) return false;
    starter->on_window_focused();
    return true;
}

}  // namespace qm::commands
