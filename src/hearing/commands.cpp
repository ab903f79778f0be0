/*
 * Binds hearing command names to the functions that do the work, as a thin layer between the
 * command table and the hearing code. A handler decodes its arguments, builds a HearingContext for
 * the call, runs one hearing function and has the result turned into a CommandAnswer. No state is
 * kept between calls, since the handlers capture nothing and the context is rebuilt each time.
 * Failures leave by two routes: argument and context errors are CommandErrors passed on as they
 * are, while errors from the hearing functions are first mapped to command errors.
 */
#include "hearing/commands.h"

#include <optional>
#include <string>

#include "commands/event_hub.h"
#include "db/database.h"
#include "db/host_scope.h"
#include "hearing/case_list.h"
#include "hearing/prep_packs.h"
#include "hearing/sessions.h"
#include "hearing/turns.h"

namespace qm::hearing {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using commands::CommandTable;

namespace {

// The database, the host data space (its refusal answered unchanged) and
// the page notifier.
std::expected<HearingContext, CommandError> hearing_context(const CommandCall& call) {
    // An error from the state lookup leaves the function here, before the pointer is used to reach
    // the pool.
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    HearingContext ctx;
    ctx.database = database;
    ctx.pool = &database->pool();
    // The space is resolved on every call and not cached, and later queries use it as their
    // data_space_id filter. Without it no hearing function may run, so a refusal ends the command.
    auto space = db::resolve_host_data_space(*ctx.pool);
    if (!space) return std::unexpected(CommandError(std::move(space.error())));
    ctx.space = std::move(*space);
    commands::EventHub* app = call.managed_state().get<commands::EventHub>();
    // A hub registered in the managed state wins over the one from event_hub(). The fallback takes
    // the address of a reference, so ctx.app is not null after this line.
    ctx.app = app != nullptr ? app : &commands::event_hub();
    return ctx;
}

// Common exit for the handlers. T has to be a real value type: the result is dereferenced and
// passed on as an argument, which does not compile for a HearingResult of void.
template <class T>
CommandAnswer answer(HearingResult<T> result) {
    if (!result) return CommandAnswer::failure(hearing_command_error(result.error()));
    return CommandAnswer::of(*result);
}

}  // namespace

// Handlers read their arguments before calling hearing_context, so a malformed call is answered
// without resolving the data space. The command names and the argument keys such as "sessionId"
// are the contract with callers and must change on both sides together.
void register_hearing_commands(CommandTable& table) {
    table.add_async("create_hearing_session", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<CreateHearingSessionInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(create_hearing_session(ctx, input));
    });
    // Takes the pool and the space separately, not the whole context, so the page notifier plays
    // no part in this read.
    table.add_async("get_hearing_session", [](CommandCall& call) -> CommandAnswer {
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(load_session_detail(*ctx.pool, ctx.space, session_id));
    });
    table.add_async("list_hearing_sessions", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(list_hearing_sessions(ctx, case_id));
    });
    table.add_async("update_hearing_session_meta", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<UpdateHearingSessionMetaInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(update_hearing_session_meta(ctx, input));
    });
    // Ending and reopening share set_hearing_session_ended and differ just in the last flag: true
    // here, false for reopen_hearing_session. A change to that function affects both commands.
    table.add_async("end_hearing_session", [](CommandCall& call) -> CommandAnswer {
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(set_hearing_session_ended(ctx, session_id, true));
    });
    table.add_async("reopen_hearing_session", [](CommandCall& call) -> CommandAnswer {
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(set_hearing_session_ended(ctx, session_id, false));
    });
    table.add_async("set_hearing_point_status", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<SetHearingPointStatusInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(set_hearing_point_status(ctx, input));
    });
    table.add_async("delete_hearing_session_v5", [](CommandCall& call) -> CommandAnswer {
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        // The revision may be left out. The optional is handed on unchanged, so
        // delete_hearing_session decides what a missing revision means.
        const auto expected = QM_TRY(call.opt_arg<std::int64_t>("expectedRevision"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(delete_hearing_session(ctx, session_id, expected));
    });
    table.add_async("append_hearing_turn", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<AppendHearingTurnInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(append_hearing_turn(ctx, input));
    });
    table.add_async("set_hearing_stage", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<SetHearingStageInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(set_hearing_stage(ctx, input, nullptr));
    });
    // The one command here without arguments; the data space in the context is what limits the
    // list.
    table.add_async("list_hearing_cases", [](CommandCall& call) -> CommandAnswer {
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(list_hearing_cases(ctx));
    });
    table.add_async("get_hearing_slow_jobs", [](CommandCall& call) -> CommandAnswer {
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(get_hearing_slow_jobs(ctx, session_id));
    });
    table.add_async("save_hearing_prep_note", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<SaveHearingPrepNoteInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(save_hearing_prep_note(ctx, input));
    });
    table.add_async("get_hearing_prep_note", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(get_hearing_prep_note(ctx, case_id));
    });
    table.add_async("list_hearing_prep_packs", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(list_hearing_prep_packs(ctx, case_id));
    });
    table.add_async("get_hearing_prep_pack", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        // An omitted version is passed on as an empty optional and not replaced by a number here,
        // so the choice of pack stays with get_hearing_prep_pack.
        const auto version = QM_TRY(call.opt_arg<std::int64_t>("version"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(get_hearing_prep_pack(ctx, case_id, version));
    });
    table.add_async("get_hearing_prep_pack_status", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(hearing_prep_pack_status(ctx, case_id));
    });
    table.add_async("save_hearing_prep_pack_edit", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<SaveHearingPrepPackEditInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(save_hearing_prep_pack_edit(ctx, input));
    });
    table.add_async("switch_hearing_session_prep_pack", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<SwitchHearingSessionPrepPackInput>("input"));
        const auto ctx = QM_TRY(hearing_context(call));
        return answer(switch_hearing_session_prep_pack(ctx, input));
    });
}

}  // namespace qm::hearing
