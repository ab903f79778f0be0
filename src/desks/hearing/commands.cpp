/*
 * Turns the page's hearing commands into calls on the hearing desk. A handler reads its arguments,
 * builds a context from the state held by the call, runs one desk function and converts the result
 * or error into a command answer. Two contexts exist: the plain one with database, data space and
 * event hub, and the fast line's, which wraps the plain one and adds what comes from the settings.
 * Handlers that may leave background work behind also wake the slow-line worker, after the desk
 * function has succeeded or through a callback given to it. The handlers are reachable only
 * through the table filled at the end.
 */
#include "desks/hearing/commands.h"

#include <optional>
#include <string>

#include "foundation/commands/event_hub.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "desks/hearing/assistant.h"
#include "desks/hearing/case_list.h"
#include "desks/hearing/fast_line.h"
#include "desks/hearing/slow_jobs.h"
#include "desks/hearing/slow_line_worker.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/telemetry/telemetry.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/sessions.h"
#include "desks/hearing/turns.h"

namespace qm::hearing {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using commands::CommandTable;

namespace {

// The database, the host data space (its refusal answered unchanged) and
// the page notifier.
std::expected<HearingContext, CommandError> hearing_context(const CommandCall& call) {
    // The context borrows the database and its pool by raw pointer and owns neither, so it must
    // not outlive the state the call took them from.
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    HearingContext ctx;
    ctx.database = database;
    ctx.pool = &database->pool();
    // Needs ctx.pool, so the pool has to be set before this line.
    auto space = db::resolve_host_data_space(*ctx.pool);
    if (!space) return std::unexpected(CommandError(std::move(space.error())));
    ctx.space = std::move(*space);
    // A missing hub in the managed state is no error: the one from event_hub() takes its place, so
    // ctx.app is never null once this function succeeds.
    commands::EventHub* app = call.managed_state().get<commands::EventHub>();
    ctx.app = app != nullptr ? app : &commands::event_hub();
    return ctx;
}

// The fast line's context: the settings must load; the DeepSeek address
// comes from the service endpoints.
std::expected<FastLineContext, CommandError> fast_line_context_of(const CommandCall& call) {
    // The plain context comes first, so a missing database or a refused data space is reported
    // before paths or settings are touched.
    auto hearing = QM_TRY(hearing_context(call));
    base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    // Shared exit for both ways the settings can fail. The detailed reason goes to the diagnostic
    // log only, while the page gets one fixed message without it.
    const auto unreadable = [](const std::string& why) {
        base::append_diagnostic_log_line("[hearing] settings unreadable: " + why);
        return std::unexpected(CommandError(std::string("无法读取 AI 设置，庭上提示暂不可用")));
    };
    // The variant is needed to load the settings, so failing to determine it counts as unreadable
    // settings too.
    auto variant = base::current_app_variant();
    if (!variant) return unreadable(variant.error().text());
    auto settings = settings::load_v5_settings(*paths, *variant);
    if (!settings) return unreadable(settings.error().text());
    FastLineContext ctx = fast_line_context(std::move(hearing), llm_gateway::llm_service_bases(&*settings));
    // Runs last because it completes the profile that fast_line_context has just made. It reads
    // the database and space through ctx.hearing, since the local hearing was moved from in the
    // statement before.
    live_assist::bind_live_profile(ctx.profile, call.managed_state().get<credentials::CredentialBroker>(),
                                   ctx.hearing.database, ctx.hearing.space);
    return ctx;
}

// Lets the slow-line worker look for due jobs at once.
void wake_worker(const CommandCall& call) {
    // With no worker in the managed state this does nothing, and the calling command still
    // succeeds.
    if (auto* worker = call.managed_state().get<HearingSlowLineWorker>()) worker->wake();
}

// Common ending for handlers whose result goes to the page unchanged: the value becomes the
// answer, and a hearing error is first mapped to a command error. T must be a type that
// CommandAnswer::of accepts.
template <class T>
CommandAnswer answer(HearingResult<T> result) {
    if (!result) return CommandAnswer::failure(hearing_command_error(result.error()));
    return CommandAnswer::of(*result);
}

// As in the other handlers with arguments, these are read before the context is built, so a
// malformed call is turned down without resolving the data space.
CommandAnswer create_hearing_session_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<CreateHearingSessionInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    auto created = create_hearing_session(ctx, input);
    // Only a successful creation is counted, and the check must come before created is moved into
    // the answer.
    if (created) commands::count_feature_usage(call.managed_state(), "action:hearing_create");
    return answer(std::move(created));
}

CommandAnswer get_hearing_session_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(load_session_detail(*ctx.pool, ctx.space, session_id));
}

CommandAnswer list_hearing_sessions_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(list_hearing_sessions(ctx, case_id));
}

CommandAnswer update_hearing_session_meta_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<UpdateHearingSessionMetaInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(update_hearing_session_meta(ctx, input));
}

CommandAnswer end_hearing_session_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto ctx = QM_TRY(hearing_context(call));
    // Ending and reopening share one desk function; true ends the session, and the reopen handler
    // passes false.
    return answer(set_hearing_session_ended(ctx, session_id, true));
}

CommandAnswer reopen_hearing_session_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(set_hearing_session_ended(ctx, session_id, false));
}

CommandAnswer set_hearing_point_status_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SetHearingPointStatusInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(set_hearing_point_status(ctx, input));
}

CommandAnswer delete_hearing_session_v5(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    // The revision may be left out. The empty optional is passed on as it is, so
    // delete_hearing_session decides what a missing revision means.
    const auto expected = QM_TRY(call.opt_arg<std::int64_t>("expectedRevision"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(delete_hearing_session(ctx, session_id, expected));
}

CommandAnswer append_hearing_turn_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<AppendHearingTurnInput>("input"));
    // Counted before the context is built and the turn is stored, so an attempt that fails later
    // still counts, unlike session creation, which counts successes only.
    telemetry::count_feature("action:hearing_turn");
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(append_hearing_turn(ctx, input));
}

CommandAnswer set_hearing_stage_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SetHearingStageInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    // The enqueue function is handed in as a hook, so set_hearing_stage decides whether a stage
    // change queues a debate card and this handler does not need to know.
    auto detail = set_hearing_stage(ctx, input, &enqueue_hearing_debate_card);
    // Wakes on every success, whether or not a card was queued, and only after the desk function
    // has returned. A failed change wakes nothing.
    if (detail) wake_worker(call);
    return answer(std::move(detail));
}

CommandAnswer warm_hearing_fast_line_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto ctx = QM_TRY(fast_line_context_of(call));
    // Success has no value to show the page, so the answer is null and the shared answer helper is
    // not used; only the error takes the same mapping.
    if (auto warmed = warm_hearing_fast_line(ctx, session_id); !warmed)
        return CommandAnswer::failure(hearing_command_error(warmed.error()));
    return CommandAnswer::null();
}

CommandAnswer run_hearing_fast_line_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto turn_id = QM_TRY(call.arg<std::string>("turnId"));
    const auto ctx = QM_TRY(fast_line_context_of(call));
    // The outcome is kept in a local because its fields steer the two follow-ups below before it
    // is sent as the answer.
    auto outcome = run_hearing_fast_line_core(ctx, session_id, turn_id);
    if (!outcome) return CommandAnswer::failure(hearing_command_error(outcome.error()));
    // This flag and the status are tested separately: a run that reports "skipped" but has
    // scheduled slow work would wake the worker and emit no event.
    if (outcome->scheduled_slow_line) wake_worker(call);
    // A skipped run emits no artifacts event; any other status does, including one that reports a
    // problem inside a successful outcome.
    if (outcome->status != "skipped") emit_session_artifacts_event(ctx.hearing, session_id);
    return CommandAnswer::of(*outcome);
}

CommandAnswer start_hearing_prep_pack_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<StartHearingPrepPackInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    // The callback lets the desk function choose when to wake the worker. It captures call by
    // reference, so it may be used only while this handler is running and must not be stored for
    // later.
    return answer(start_hearing_prep_pack(ctx, input, [&call] { wake_worker(call); }));
}

CommandAnswer ensure_hearing_assistant_conversation_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(ensure_hearing_assistant_conversation(ctx, session_id));
}

CommandAnswer list_hearing_cases_command(CommandCall& call) {
    const auto ctx = QM_TRY(hearing_context(call));
    // Takes no arguments, so building the context is the first step that can fail.
    return answer(list_hearing_cases(ctx));
}

CommandAnswer get_hearing_slow_jobs_command(CommandCall& call) {
    const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
    const auto ctx = QM_TRY(hearing_context(call));
    // Reading the jobs does not wake the worker, so a page that polls here does not speed them up.
    return answer(get_hearing_slow_jobs(ctx, session_id));
}

CommandAnswer save_hearing_prep_note_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SaveHearingPrepNoteInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(save_hearing_prep_note(ctx, input));
}

CommandAnswer get_hearing_prep_note_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(get_hearing_prep_note(ctx, case_id));
}

CommandAnswer list_hearing_prep_packs_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(list_hearing_prep_packs(ctx, case_id));
}

CommandAnswer get_hearing_prep_pack_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    // An omitted version stays an empty optional, and get_hearing_prep_pack picks the pack in that
    // case.
    const auto version = QM_TRY(call.opt_arg<std::int64_t>("version"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(get_hearing_prep_pack(ctx, case_id, version));
}

CommandAnswer get_hearing_prep_pack_status_command(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(hearing_prep_pack_status(ctx, case_id));
}

CommandAnswer save_hearing_prep_pack_edit_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SaveHearingPrepPackEditInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    // Unlike starting a pack, saving an edit wakes no worker; the same goes for switching a
    // session's pack below.
    return answer(save_hearing_prep_pack_edit(ctx, input));
}

CommandAnswer switch_hearing_session_prep_pack_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SwitchHearingSessionPrepPackInput>("input"));
    const auto ctx = QM_TRY(hearing_context(call));
    return answer(switch_hearing_session_prep_pack(ctx, input));
}

}  // namespace

void register_hearing_commands(CommandTable& table) {
    // The strings are the names callers use, so changing one breaks them, while the C++ functions
    // can be renamed freely. A new handler cannot be called until it has an entry here, and all
    // entries share the Async mode.
    table.add_all(commands::CommandMode::Async,
                  {
                      {"create_hearing_session", create_hearing_session_command},
                      {"get_hearing_session", get_hearing_session_command},
                      {"list_hearing_sessions", list_hearing_sessions_command},
                      {"update_hearing_session_meta", update_hearing_session_meta_command},
                      {"end_hearing_session", end_hearing_session_command},
                      {"reopen_hearing_session", reopen_hearing_session_command},
                      {"set_hearing_point_status", set_hearing_point_status_command},
                      {"delete_hearing_session_v5", delete_hearing_session_v5},
                      {"append_hearing_turn", append_hearing_turn_command},
                      {"set_hearing_stage", set_hearing_stage_command},
                      {"warm_hearing_fast_line", warm_hearing_fast_line_command},
                      {"run_hearing_fast_line", run_hearing_fast_line_command},
                      {"start_hearing_prep_pack", start_hearing_prep_pack_command},
                      {"ensure_hearing_assistant_conversation", ensure_hearing_assistant_conversation_command},
                      {"list_hearing_cases", list_hearing_cases_command},
                      {"get_hearing_slow_jobs", get_hearing_slow_jobs_command},
                      {"save_hearing_prep_note", save_hearing_prep_note_command},
                      {"get_hearing_prep_note", get_hearing_prep_note_command},
                      {"list_hearing_prep_packs", list_hearing_prep_packs_command},
                      {"get_hearing_prep_pack", get_hearing_prep_pack_command},
                      {"get_hearing_prep_pack_status", get_hearing_prep_pack_status_command},
                      {"save_hearing_prep_pack_edit", save_hearing_prep_pack_edit_command},
                      {"switch_hearing_session_prep_pack", switch_hearing_session_prep_pack_command},
                  });
}

}  // namespace qm::hearing
