/*
 * Binds the sticky-note command names to the functions that carry them out. A handler reads its
 * arguments first and managed state second, so a malformed call is refused for its argument before
 * a missing database or folder is noticed. Handlers that work on a note collect the ids and a
 * context through shared helpers, call the function of the same name and convert its result to an
 * answer. QM_TRY ends a handler early on a failed step. The lambdas capture nothing, so no state
 * is kept here between calls.
 */
#include "case/sticky_notes/commands.h"

#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/commands/event_hub.h"
#include "case/sticky_notes/sticky_note_commands.h"
#include "case/sticky_notes/sticky_note_organize.h"

namespace qm::sticky_notes {

using commands::CommandError;
using commands::CommandAnswer;
using commands::invalid_args_text;
using commands::CommandCall;
using commands::CommandTable;
using commands::event_hub;
using core::Json;

namespace {

namespace sn = qm::sticky_notes;

// Success is decided by the expected, not by its value: a JSON null from the window commands still
// becomes a successful answer.
CommandAnswer answer(sn::StickyNoteCommandResult result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

// Neither id set means the general note. Both set is not rejected here; resolving the scope
// refuses it later.
struct NoteIds {
    std::optional<std::string> case_id;
    std::optional<std::string> workspace_id;
};

std::expected<NoteIds, CommandError> note_ids(const CommandCall& call) {
    NoteIds ids;
    ids.case_id = QM_TRY(call.opt_arg<std::string>("caseId"));
    ids.workspace_id = QM_TRY(call.opt_arg<std::string>("workspaceId"));
    return ids;
}

// The database, the notes folder, the optional application handle and the
// call's cancellation.
std::expected<sn::StickyNoteCommandContext, CommandError> note_context(const CommandCall& call, bool needs_paths) {
    sn::StickyNoteCommandContext ctx;
    // The database is required for a context, so its absence ends the call here, while the
    // application handle below may stay null.
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    ctx.pool = &database->pool();
    // Opening the window passes false because it touches no note file; notes_dir then keeps its
    // default and must not be used.
    if (needs_paths) {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        ctx.notes_dir = paths->notes_dir;
    }
    ctx.app = call.managed_state().get<sn::StickyNoteApp>();
    // The context borrows the call's token by address, so it must not outlive the call. The clock
    // is left unset, which makes the commands fall back to the system clock.
    ctx.cancel = &call.cancel_token();
    return ctx;
}

}  // namespace

std::expected<void, std::string> HubStickyNoteApp::emit(std::string_view event, const Json& payload) {
    event_hub().emit(event, payload);
    return {};
}

void register_sticky_notes_commands(CommandTable& table) {
    table.add_async("load_sticky_note", [](CommandCall& call) -> CommandAnswer {
        const NoteIds ids = QM_TRY(note_ids(call));
        const auto ctx = QM_TRY(note_context(call, true));
        return answer(sn::load_sticky_note(ctx, ids.case_id, ids.workspace_id));
    });
    table.add_async("save_sticky_note", [](CommandCall& call) -> CommandAnswer {
        const NoteIds ids = QM_TRY(note_ids(call));
        const std::string content = QM_TRY(call.arg<std::string>("content"));
        // The hash of the content the caller edited from. Once another write has changed the note,
        // it no longer matches and the save is refused.
        const std::string base_hash = QM_TRY(call.arg<std::string>("baseHash"));
        const auto ctx = QM_TRY(note_context(call, true));
        return answer(sn::save_sticky_note(ctx, ids.case_id, ids.workspace_id, content, base_hash));
    });
    table.add_async("append_sticky_note", [](CommandCall& call) -> CommandAnswer {
        const NoteIds ids = QM_TRY(note_ids(call));
        const std::string text = QM_TRY(call.arg<std::string>("text"));
        const std::string label = QM_TRY(call.arg<std::string>("sourceLabel"));
        const auto ctx = QM_TRY(note_context(call, true));
        return answer(sn::append_sticky_note(ctx, ids.case_id, ids.workspace_id, text, label));
    });
    table.add_async("swap_sticky_note_undo", [](CommandCall& call) -> CommandAnswer {
        const NoteIds ids = QM_TRY(note_ids(call));
        const auto ctx = QM_TRY(note_context(call, true));
        return answer(sn::swap_sticky_note_undo(ctx, ids.case_id, ids.workspace_id));
    });
    table.add_async("open_sticky_note_window", [](CommandCall& call) -> CommandAnswer {
        const NoteIds ids = QM_TRY(note_ids(call));
        std::optional<sn::StickyNoteWindowBounds> bounds;
        // Taken as raw JSON first so that a decoding error can be worded like other argument
        // errors. Absent bounds leave the optional empty, and the window gets its default size.
        if (auto raw = QM_TRY(call.opt_arg<Json>("bounds"))) {
            auto decoded = sn::sticky_note_window_bounds_from_json(*raw);
            if (!decoded) return CommandAnswer::failure(invalid_args_text("bounds", call.command(), decoded.error()));
            bounds = *decoded;
        }
        const auto ctx = QM_TRY(note_context(call, false));
        return answer(sn::open_sticky_note_window(ctx, ids.case_id, ids.workspace_id, bounds));
    });
    table.add_async("dispatch_sticky_note_insert", [](CommandCall& call) -> CommandAnswer {
        const std::string text = QM_TRY(call.arg<std::string>("text"));
        // Uses no context, so inserting text works without the database or the notes folder.
        return answer(sn::dispatch_sticky_note_insert(call.managed_state().get<sn::StickyNoteApp>(), text));
    });
    table.add_async("organize_sticky_note", [](CommandCall& call) -> CommandAnswer {
        const NoteIds ids = QM_TRY(note_ids(call));
        const auto ctx = QM_TRY(note_context(call, true));
        sn::StickyNoteOrganizeDeps deps;
        // Both lookups may yield null, and the organizing function receives them as they are.
        deps.runner = call.managed_state().get<sn::PiOneShotRunner>();
        deps.case_context = call.managed_state().get<sn::StickyNoteCaseContextSource>();
        return answer(sn::organize_sticky_note(ctx, deps, ids.case_id, ids.workspace_id));
    });
}

}  // namespace qm::sticky_notes
