// The floating note window ("sticky-note") beside the main window, and the
// application handle the note commands use to reach both windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "case/sticky_notes/commands.h"

namespace qm::window {

// The address a note window loads: an address on our own scheme as it is, a
// relative one ("index.html?…") on the scheme's start page. Anything else is
// refused, as the window never shows another site.
std::optional<std::string> sticky_note_page_uri(std::string_view url);

// Window calls run on the GTK thread and wait for it; without a running
// desktop the windows do not exist and creating one answers that the
// desktop is not running.
class DesktopStickyNoteApp final : public sticky_notes::HubStickyNoteApp {
public:
    bool window_exists(std::string_view label) override;
    void bring_forward(std::string_view label) override;
    void set_title(std::string_view label, std::string_view title) override;
    std::optional<std::string> window_url(std::string_view label) override;
    std::expected<void, std::string> create_window(const sticky_notes::StickyNoteWindowOptions& options) override;
};

// Puts the handle into managed state under the interface type (the first
// one registered stays).
void manage_sticky_note_app(commands::ManagedState& state);

}  // namespace qm::window
