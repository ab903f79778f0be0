// The sticky-note commands in the command table. They take from managed
// state the business database (`qm::db::V5Database`), the directory layout
// (`qm::base::V5Paths`, for the notes folder) and, registered under the
// interface type by the desktop layer, the application handle
// (`qm::sticky_notes::StickyNoteApp`: the note window and events to the
// pages). Organizing also takes `qm::sticky_notes::PiOneShotRunner` (the
// agent runtime's one-shot prompt) and, when present,
// `qm::sticky_notes::StickyNoteCaseContextSource` (the case projection).
// Without the application handle no update event is sent and the window
// command answers that the desktop is not running.
#pragma once

#include "foundation/commands/command_table.h"
#include "case/sticky_notes/sticky_note_commands.h"

namespace qm::sticky_notes {

using commands::CommandTable;
using core::Json;

// A base for the desktop's application handle: events go to every page
// through the process's event hub; the desktop adds the window calls.
class HubStickyNoteApp : public sticky_notes::StickyNoteApp {
public:
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
};

void register_sticky_notes_commands(CommandTable& table);

}  // namespace qm::sticky_notes
