// The sticky-note commands of the front end and the floating note window.
// The desktop layer stays behind `StickyNoteApp`: the commands ask it
// whether a window exists, bring it forward, create it and send events, so
// they run and are tested without a display.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "case/sticky_notes/sticky_note_store.h"

namespace qm::sticky_notes {

inline constexpr std::string_view kStickyNoteWindowLabel = "sticky-note";
inline constexpr std::string_view kMainWindowLabel = "main";

// What `open_sticky_note_window` asks the desktop to create; logical pixels.
struct StickyNoteWindowOptions {
    std::string label;
    std::string url;
    std::string title;
    double width = 380;
    double height = 520;
    double min_width = 280;
    double min_height = 360;
    std::optional<double> x, y;  // both or neither; none lets the desktop place it
    bool always_on_top = true;
};

// The application handle as the note commands use it. Window calls go to
// the desktop's own loop; the ones whose failures the commands ignore
// answer nothing.
class StickyNoteApp {
public:
    virtual ~StickyNoteApp() = default;
    virtual bool window_exists(std::string_view label) = 0;
    // Un-minimise, show and focus; failures are ignored.
    virtual void bring_forward(std::string_view label) = 0;
    virtual void set_title(std::string_view label, std::string_view title) = 0;
    // The address the window's page shows, when it can be read.
    virtual std::optional<std::string> window_url(std::string_view label) = 0;
    virtual std::expected<void, std::string> create_window(const StickyNoteWindowOptions& options) = 0;
    // To every page of the application.
    virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
};

// "sticky-note-updated" while the note window exists; failures ignored.
void emit_sticky_note_updated(StickyNoteApp& app, const StickyNoteScope& scope, std::string_view content_hash);

// `bounds` of open_sticky_note_window: every field optional, other keys
// ignored.
struct StickyNoteWindowBounds {
    std::optional<double> x, y, width, height;
    std::optional<bool> always_on_top;
};
// The front end's {x, y, width, height, alwaysOnTop}; a present field of the
// wrong type is refused with the codec's text.
std::expected<StickyNoteWindowBounds, std::string> sticky_note_window_bounds_from_json(const Json& value);

// The window's address: the main page's address with its query replaced,
// or "index.html?…" when that cannot be read.
std::string sticky_note_window_url(const StickyNoteScope& scope, const std::optional<std::string>& main_url);
// Sizes, position and stacking from the optional bounds.
StickyNoteWindowOptions sticky_note_window_options(const StickyNoteScope& scope, std::string title,
                                             const std::optional<StickyNoteWindowBounds>& bounds,
                                             const std::optional<std::string>& main_url);

// The commands. `app` may be null where no desktop runs: nothing is then
// sent, and the window commands answer kStickyNoteDesktopMissing.
inline constexpr std::string_view kStickyNoteDesktopMissing = "便签窗口不可用：桌面窗口尚未启动";

struct StickyNoteCommandContext {
    db::Pool* pool = nullptr;
    std::filesystem::path notes_dir;
    StickyNoteApp* app = nullptr;
    const core::CancelToken* cancel = nullptr;
    const core::Clock* clock = nullptr;
};

using StickyNoteCommandResult = std::expected<Json, std::string>;

StickyNoteCommandResult load_sticky_note(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                         const OptText& workspace_id);
StickyNoteCommandResult save_sticky_note(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                         const OptText& workspace_id, std::string_view content,
                                         std::string_view base_hash);
StickyNoteCommandResult append_sticky_note(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                           const OptText& workspace_id, std::string_view text,
                                           std::string_view source_label);
StickyNoteCommandResult swap_sticky_note_undo(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                              const OptText& workspace_id);
StickyNoteCommandResult open_sticky_note_window(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                                const OptText& workspace_id,
                                                const std::optional<StickyNoteWindowBounds>& bounds);
StickyNoteCommandResult dispatch_sticky_note_insert(StickyNoteApp* app, std::string_view text);

}  // namespace qm::sticky_notes
