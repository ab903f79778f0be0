/*
 * Answers the team commands. A handler reads its named arguments and the shared objects it needs
 * from the call, hands them to a team function, and turns the result into JSON or a failure;
 * QM_TRY leaves the handler early when a value cannot be had. Arguments are read before the team
 * function runs, so a missing one changes nothing. Three objects are shared between calls: the
 * database, the network runtime that owns the listener, and the sync trigger. Sync rounds run
 * either inside the command or on a detached thread, and the table at the end ties command names
 * to handlers.
 */
#include "channels/team/commands.h"

#include "channels/team/team_artifact_adoption.h"
#include "channels/team/team_artifact_commands.h"
#include "channels/team/team_artifact_fetch.h"
#include "channels/team/team_join.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_board.h"
#include "channels/team/team_peer_confirmations.h"
#include "channels/team/team_diligence_overview.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_task_commands.h"
#include "channels/team/team_rotation.h"
#include "channels/team/team_runtime.h"
#include "channels/team/team_status.h"
#include "channels/team/team_sync.h"
#include "channels/team/team_membership_ops.h"
#include "channels/team/team_project_access.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/host_scope.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"

#include <functional>
#include <memory>
#include <thread>

namespace qm::collaboration::team {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The rules below take the database and the channel's key broker together.
team::TeamSyncDeps sync_deps(db::V5Database& database, team::TeamNetRuntime& runtime) {
    return team::TeamSyncDeps{database, runtime.context().broker};
}

// The team's status after a step that changed it, or the step's refusal.
CommandAnswer status_after(std::expected<void, std::string> step, db::V5Database& database) {
    // A refused step returns here, before any status is read, so the caller gets the step's own
    // reason. Passing {} stands for a step that succeeded, which is how create and show_status ask
    // for the status alone.
    if (!step) return CommandAnswer::failure(std::move(step.error()));
    // The step has already taken effect by now; a failure to load the status does not undo it.
    return CommandAnswer::text_of(team::load_team_runtime_status(database), team::team_status_json);
}

// Shared by the six handlers that answer with one task, so creating, assigning, claiming, changing
// and deleting a task give the same JSON shape.
CommandAnswer task_answer(std::expected<team::TeamTaskView, std::string> view) {
    return CommandAnswer::text_of(std::move(view), team::team_task_view_json);
}

// A round of the team sync in the background, owning its trigger.
void sync_in_background(CommandCall& call, bool forced, std::string failure_line,
                        std::function<void()> after = {}) {
    // Shared ownership is needed because the thread is detached and may outlast both the call and
    // the program's own hold on the trigger. A plain pointer from call.state would not keep it
    // alive.
    std::shared_ptr<team::TeamSyncTrigger> owned = call.managed_state().shared<team::TeamSyncTrigger>();
    // Without a trigger nothing runs, and that includes the after callback. A caller that relies
    // on after to release something must check for the trigger first, as diligence_overview does.
    if (!owned) return;
    // Everything is moved into the closure and nothing refers to call, which may be gone once the
    // handler has answered.
    std::thread([owned = std::move(owned), forced, failure_line = std::move(failure_line), after = std::move(after)] {
        // The command has been answered already, so the log is the one place left for the failure.
        // The caller's prefix tells which command started the round.
        if (auto ran = owned->run(forced); !ran) base::append_diagnostic_log_line(failure_line + ran.error());
        // Runs after a failed round as well as a good one, so whatever it releases does not stay
        // held because a peer could not be reached.
        if (after) after();
    }).detach();
}

// The membership and the channel.

CommandAnswer discover(CommandCall& call) {
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // The search is given five seconds, so this command can take noticeably longer than one that
    // just reads the database.
    return CommandAnswer::text_of(runtime->discover(std::chrono::seconds(5)), team::discovered_teams_json);
}

CommandAnswer create(CommandCall& call) {
    const std::string team_name = QM_TRY(call.arg<std::string>("teamName"));
    const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
    const std::string color = QM_TRY(call.arg<std::string>("color"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // The team must exist before the listener is started. A refused creation returns from here
    // with the transport untouched.
    if (auto created = team::create_team(sync_deps(*database, *runtime), runtime->context().installation_id,
                                         team_name, display_name, color);
        !created)
        return CommandAnswer::failure(std::move(created.error()));
    // The team is created even when its listener cannot come up: the
    // answer is the new team, with the channel's problem as its runtime
    // issue, never a failure of the creation.
    if (auto started = runtime->start_transport(); !started) (void)runtime->record_start_failure(started.error());
    // Read after the start failure has been recorded, so that the problem can appear in this same
    // answer.
    return status_after({}, *database);
}

// Unlike show_status, this treats a listener that will not start as a failure of the command,
// because a ticket is issued with the address others are to connect to. When the membership cannot
// be loaded, the listener check is skipped too and issue_team_join_ticket gives the answer.
CommandAnswer issue_join_ticket(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // Outside a team or as a member the ticket's own refusal comes first.
    if (auto m = team::load_team_membership(*database); m && *m && (*m)->role == team::TeamRole::leader)
        if (auto ensured = runtime->ensure_transport(); !ensured)
            return CommandAnswer::failure(std::move(ensured.error()));
    // The listen address is read only now, after ensure_transport, so for a leader it is the
    // address of a listener that has been brought up.
    return CommandAnswer::text_of(
        team::issue_team_join_ticket(sync_deps(*database, *runtime), runtime->listen_address()),
        team::issued_join_ticket_json);
}

// Joins with a ticket or a secret, optionally aimed at a team found by discovery. The arguments
// become one request, and what join_team needs from the running channel is passed in as hooks, so
// join_team decides when each of them happens.
CommandAnswer join(CommandCall& call) {
    const std::string ticket_or_secret = QM_TRY(call.arg<std::string>("ticketOrSecret"));
    const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
    const std::string color = QM_TRY(call.arg<std::string>("color"));
    const std::optional<core::Json> discovered = QM_TRY(call.opt_arg<core::Json>("discoveredTeam"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
    // The last field is the endpoint. It stays empty unless the caller also sent a discovered
    // team.
    team::TeamJoinRequest request{ticket_or_secret, display_name, color, std::nullopt};
    if (discovered) {
        // read_discovered_team takes text, so the JSON argument is written out again for it.
        auto team_found = team::read_discovered_team(discovered->dump());
        // The reader's own error is replaced by one fixed message, and the join stops before
        // anything has been sent or stored.
        if (!team_found) return CommandAnswer::failure(std::string("发现的团队地址无效"));
        request.discovered_endpoint = team_found->endpoint;
    }
    // The two callbacks treat failure differently. Starting the transport returns its result, so
    // join_team can act on it, while the result of the forced first sync is dropped, so a team
    // that cannot be synced yet does not turn a finished join into a failure. The pointers they
    // capture are used while this handler is still running.
    const team::TeamJoinHooks hooks{team::default_team_post(), [runtime] { return runtime->start_transport(); },
                                    [trigger] { (void)trigger->run(true); }};
    return status_after(team::join_team(sync_deps(*database, *runtime), runtime->context().installation_id, request,
                                        hooks),
                        *database);
}

CommandAnswer kick_member(CommandCall& call) {
    const std::string member_id = QM_TRY(call.arg<std::string>("memberId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // On success this yields a delivery result and not just an empty success, which is why
    // status_after, made for steps without a value, is not used here.
    auto delivered = team::remove_team_member(sync_deps(*database, *runtime), member_id, team::default_team_post());
    if (!delivered) return CommandAnswer::failure(std::move(delivered.error()));
    auto status = team::load_team_runtime_status(*database);
    if (!status) return CommandAnswer::failure(std::move(status.error()));
    // This value belongs to the removal just made and is not part of the loaded status, so it must
    // be filled in between loading and encoding.
    status->rotation_delivered = *delivered;
    return CommandAnswer::json_text(team::team_status_json(*status));
}

CommandAnswer leave(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // Stopping the transport is passed in and not done here beforehand: leave_team also receives
    // the function that posts to the team, and it has to choose the moment at which the channel
    // may go down.
    return status_after(team::leave_team(sync_deps(*database, *runtime), team::default_team_post(),
                                         [runtime] { runtime->stop_transport(); }),
                        *database);
}

// Both the name and the colour are required, so a caller that changes one of them must send the
// other with its present value.
CommandAnswer update_my_profile(CommandCall& call) {
    const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
    const std::string color = QM_TRY(call.arg<std::string>("color"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    return status_after(team::update_my_team_profile(sync_deps(*database, *runtime), display_name, color,
                                                     team::default_team_post()),
                        *database);
}

// Refuses every transfer with a fixed text and reads neither the database nor the runtime. The
// member id is still taken first, so a call without it gets the argument's error and not the
// refusal.
CommandAnswer transfer_leader(CommandCall& call) {
    (void)QM_TRY(call.arg<std::string>("memberId"));
    return CommandAnswer::failure(std::string(team::kLeaderTransferUnsupported));
}

CommandAnswer show_status(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // A channel that stopped, or never came up, gets its listener back;
    // a failure to start never hides the status.
    (void)runtime->ensure_transport();
    return status_after({}, *database);
}

CommandAnswer list_members(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Loads the whole status and encodes just its members. Unlike show_status it leaves the
    // runtime alone, so listing members does not bring back a stopped listener.
    return CommandAnswer::text_of(team::load_team_runtime_status(*database), [](const team::TeamStatus& status) {
        return team::team_members_json(status.members);
    });
}

// Runs a forced sync round and waits for it, then answers with the status as it stands afterwards
// plus a syncResult entry. A failure to start the listener is ignored, because the round itself
// reports whether it worked.
CommandAnswer sync_now(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
    (void)runtime->ensure_transport();
    auto ran = trigger->run(true);
    if (!ran) return CommandAnswer::failure(std::move(ran.error()));
    // Loaded after the round, so the status includes what the round changed.
    auto status = team::load_team_runtime_status(*database);
    if (!status) return CommandAnswer::failure(std::move(status.error()));
    // The status, and what the round reached.
    auto answer = core::parse_json(team::team_status_json(*status));
    // The status encoder gives text, so it is parsed back in order to add one more key to it.
    if (!answer) return CommandAnswer::failure(std::string("团队状态编码失败"));
    // A run can succeed without an outcome, and then an empty one is reported. Below, removed
    // needs both a refusal and no peer reached: with 2 refusals and 0 reached it is true, with 1
    // refusal and 3 reached it is false, since other teammates still accept this member.
    const team::TeamSyncRoundOutcome round = ran->value_or(team::TeamSyncRoundOutcome{});
    (*answer)["syncResult"] = core::Json{{"reached", round.reached},
                                         {"unreached", round.unreached},
                                         {"removed", round.refused_as_removed > 0 && round.reached == 0},
                                         {"message", team::team_sync_summary(round)}};
    return CommandAnswer::json_text(answer->dump());
}

// Projects shared with the team.

CommandAnswer share_diligence_project(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    // The listener is brought up for the peers that will ask; a failure
    // to bring it up is the runtime's issue, not the share's.
    (void)runtime->ensure_transport();
    // The share is stored before any sync is asked for, so that the round started below finds the
    // project in the database.
    auto shared = team::share_team_project(database->pool(), project_id, display_name);
    if (!shared) return CommandAnswer::failure(std::move(shared.error()));
    // The teammates hear of the project in a round of its own; a round
    // already running goes round once more.
    team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
    // A round already under way may have passed the point where it reads the projects. Asking for
    // another before the background run starts keeps the new project from waiting for some later
    // sync.
    trigger->request_resync();
    // The round owns its trigger, as the overview's background round does.
    sync_in_background(call, true, "[team] share background sync failed: ");
    // The answer does not wait for the round. The caller learns that the project is shared, not
    // that teammates have received it.
    return CommandAnswer::json_text(team::team_project_link_json(*shared));
}

CommandAnswer link_project(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string team_project_id = QM_TRY(call.arg<std::string>("teamProjectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Two ids meet here, the local project's and the team project's, both plain strings, so
    // swapping them would still compile. Unlike sharing, this handler starts no sync and leaves
    // the listener alone.
    return CommandAnswer::text_of(team::link_diligence_project(*database, project_id, team_project_id),
                                  team::team_project_link_json);
}

CommandAnswer project_members(CommandCall& call) {
    // In this handler and the next two, projectId carries the team project's id. In link_project
    // the same argument name carries the local project's id, so the two cannot be exchanged.
    const std::string team_project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::team_project_members(*database, team_project_id),
                                  team::team_project_members_json);
}

CommandAnswer set_project_members(CommandCall& call) {
    const std::string team_project_id = QM_TRY(call.arg<std::string>("projectId"));
    // The list is decoded into typed entries here, so one that cannot be decoded is refused before
    // the database is touched.
    const auto members = QM_TRY(call.arg<std::vector<team::TeamProjectMemberSpec>>("members"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::set_team_project_members(*database, team_project_id, members),
                                  team::team_project_members_json);
}

CommandAnswer transfer_project_owner(CommandCall& call) {
    const std::string team_project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string to_member_id = QM_TRY(call.arg<std::string>("toMemberId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // The owner of a single project can be changed, whereas transfer_leader refuses for the team.
    // The answer is the member list, in the same shape as from the two handlers above.
    return CommandAnswer::text_of(team::transfer_team_project_owner(*database, team_project_id, to_member_id),
                                  team::team_project_members_json);
}

CommandAnswer unlink_diligence_project(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::unlink_team_project(database->pool(), project_id), [](const auto& unlinked) {
        // A step that succeeds without yielding a link is answered with the JSON text null, not
        // with a failure, so callers must be ready for null.
        return unlinked ? team::team_project_link_json(*unlinked) : std::string("null");
    });
}

// Shared artifacts and their reviews.

CommandAnswer set_artifact_sharing(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string document_id = QM_TRY(call.arg<std::string>("documentId"));
    // The same command turns sharing on and off; false is a normal value here, while leaving the
    // argument out is an error.
    const bool enabled = QM_TRY(call.arg<bool>("enabled"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::set_team_artifact_sharing(*database, project_id, document_id, enabled),
                                  team::team_artifact_share_status_json);
}

CommandAnswer list_artifact_versions(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string artifact_id = QM_TRY(call.arg<std::string>("teamArtifactId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Takes one artifact and lists its versions; list_artifact_shares below needs only the
    // project.
    return CommandAnswer::text_of(team::list_team_artifact_versions(*database, project_id, artifact_id),
                                  team::team_artifact_version_list_json);
}

CommandAnswer list_artifact_shares(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::list_team_artifact_shares(*database, project_id),
                                  team::team_artifact_shares_json);
}

// An adoption or a join writes into the case's own workspace: the project
// must be a case's, and the host's data space known.
template <class Step>
CommandAnswer into_case_workspace(db::V5Database& database, const std::string& project_id, Step&& step) {
    // Only the outcome of the check matters and its value is not used. It comes first so that a
    // project that belongs to no case is turned away before the step can write.
    if (auto guard = team::resolve_case_team_project(database, project_id); !guard)
        return CommandAnswer::failure(std::move(guard.error()));
    // The data space is looked up on this host and not taken from the caller, so a command cannot
    // name another space to write into.
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return CommandAnswer::failure(std::move(space.error()));
    // The step runs only once both checks have passed. Its result goes through the adoption
    // encoder, so a new step passed in here must return the type that adoption and joining return.
    return CommandAnswer::text_of(step(*space), team::team_artifact_adopt_result_json);
}

CommandAnswer adopt_artifact_version(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    // The values follow the order of the struct's fields. Most are strings, so swapping two of
    // them, say versionSha256 and authorMemberId, would compile and adopt under the wrong key.
    // Braces evaluate from left to right, so with several arguments missing the first one is
    // reported.
    team::AdoptArtifactRequest request{QM_TRY(call.arg<std::string>("teamArtifactId")),
                                       QM_TRY(call.arg<std::string>("versionSha256")),
                                       QM_TRY(call.arg<std::string>("authorMemberId")),
                                       QM_TRY(call.arg<std::string>("authorDeviceId")),
                                       QM_TRY(call.arg<std::int64_t>("expectedRevision")),
                                       QM_TRY(call.arg<std::string>("requestId"))};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Capturing by reference is fine because into_case_workspace calls the step before it returns
    // and does not keep it.
    return into_case_workspace(*database, project_id, [&](const auto& space) {
        return team::adopt_team_artifact_version(*database, space, project_id, request);
    });
}

CommandAnswer get_artifact_body(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    // A version is named by four parts together: the artifact, the content hash, and the author's
    // member and device. The hash alone would not tell apart the same content from two authors.
    team::ArtifactVersionKey key{QM_TRY(call.arg<std::string>("teamArtifactId")),
                                 QM_TRY(call.arg<std::string>("versionSha256")),
                                 QM_TRY(call.arg<std::string>("authorMemberId")),
                                 QM_TRY(call.arg<std::string>("authorDeviceId"))};
    team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
    // Uses the trigger's own dependencies and post function in place of the database alone, which
    // gives the lookup a way to ask teammates.
    return CommandAnswer::text_of(team::get_team_artifact_body(trigger->deps(), trigger->post(), project_id, key),
                                  [](const auto& view) {
                                      // No body found is a success answered with null, which the
                                      // caller can tell apart from a failed lookup.
                                      return view ? team::team_artifact_version_view_json(*view) : std::string("null");
                                  });
}

CommandAnswer join_artifact(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    // The same fields as an adoption but without expectedRevision, so a join carries no revision
    // from the caller to compare with.
    team::JoinArtifactRequest request{QM_TRY(call.arg<std::string>("teamArtifactId")),
                                      QM_TRY(call.arg<std::string>("versionSha256")),
                                      QM_TRY(call.arg<std::string>("authorMemberId")),
                                      QM_TRY(call.arg<std::string>("authorDeviceId")),
                                      QM_TRY(call.arg<std::string>("requestId"))};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return into_case_workspace(*database, project_id, [&](const auto& space) {
        return team::join_team_artifact(*database, space, project_id, request);
    });
}

CommandAnswer review_artifact_version(CommandCall& call) {
    // Approval and rejection share this request: approve must be sent either way, and the note may
    // be left out.
    team::ArtifactReviewRequest request{QM_TRY(call.arg<std::string>("projectId")),
                                        QM_TRY(call.arg<std::string>("teamArtifactId")),
                                        QM_TRY(call.arg<std::string>("versionSha256")),
                                        QM_TRY(call.arg<bool>("approve")),
                                        QM_TRY(call.opt_arg<std::string>("note"))};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::review_team_artifact_version(*database, request),
                                  team::artifact_review_view_json);
}

CommandAnswer set_review_mode(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string mode = QM_TRY(call.arg<std::string>("mode"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // The mode is passed on as the text received; no list of modes is kept here, so a new one
    // needs no change in this handler.
    return CommandAnswer::text_of(team::set_project_review_mode(*database, project_id, mode),
                                  team::project_review_mode_result_json);
}

// Tasks.

CommandAnswer create_task(CommandCall& call) {
    // Only the project and the title are required. The other four stay empty optionals when left
    // out, which keeps "not given" apart from an empty text. They share one type, so their order
    // must match the struct's fields without help from the compiler.
    team::NewTeamTask task{QM_TRY(call.arg<std::string>("projectId")),
                           QM_TRY(call.arg<std::string>("title")),
                           QM_TRY(call.opt_arg<std::string>("assigneeMemberId")),
                           QM_TRY(call.opt_arg<std::string>("dueOn")),
                           QM_TRY(call.opt_arg<std::string>("outputKind")),
                           QM_TRY(call.opt_arg<std::string>("nodeKey"))};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return task_answer(team::create_team_task(*database, task));
}

CommandAnswer assign_task(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
    // Required here, although create_task lets a task start without an assignee.
    const std::string assignee = QM_TRY(call.arg<std::string>("assigneeMemberId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return task_answer(team::assign_team_task(*database, project_id, task_id, assignee));
}

CommandAnswer claim_task(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // No member is named by the caller. The claimant can only come from what the database knows
    // about this installation, so one member cannot claim in another's name through this command.
    return task_answer(team::claim_team_task(*database, project_id, task_id));
}

CommandAnswer set_task_state(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
    const std::string state = QM_TRY(call.arg<std::string>("state"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // As with the review mode, the state goes on as plain text, and a refusal by
    // set_team_task_state comes back as the command's failure.
    return task_answer(team::set_team_task_state(*database, project_id, task_id, state));
}

CommandAnswer set_task_due(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
    // A call without dueOn is valid and reaches set_team_task_due as an empty optional, where a
    // missing projectId or taskId would end the command.
    const std::optional<std::string> due = QM_TRY(call.opt_arg<std::string>("dueOn"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return task_answer(team::set_team_task_due(*database, project_id, task_id, due));
}

CommandAnswer delete_task(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Deleting also answers with a task view, so the caller gets the deleted task back and not an
    // empty answer.
    return task_answer(team::delete_team_task(*database, project_id, task_id));
}

CommandAnswer list_project_tasks(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    return CommandAnswer::text_of(team::list_team_project_tasks(*database, project_id), team::team_task_views_json);
}

CommandAnswer list_my_open_tasks(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Takes no arguments: whose tasks are meant is settled from the database, as in claim_task,
    // and the list covers no particular project.
    return CommandAnswer::text_of(team::list_my_open_team_tasks(*database), team::team_task_views_json);
}

// The board, the diligence overview and the teammates' confirmations.

CommandAnswer board_overview(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // The channel is brought up first, for the peers the board's data
    // comes from; a failure to start it is the runtime's issue.
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    (void)runtime->ensure_transport();
    auto board = team::team_board_overview(*database);
    if (!board) return CommandAnswer::failure(std::move(board.error()));
    // The board comes back as finished JSON text, so it is moved into the answer without an
    // encoder.
    return CommandAnswer::json_text(std::move(*board));
}

// Answers at once from local data and then starts a sync in the background. What that round brings
// in is therefore seen by the next call, not by this one.
CommandAnswer diligence_overview(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
    team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
    (void)runtime->ensure_transport();
    // The time of the last sync and the number of peers it could not reach go in with the query,
    // so that the overview can say how fresh its data is.
    auto overview = team::team_diligence_overview(*database, project_id,
                                                  {trigger->last_sync_at(), trigger->last_unreachable_count()});
    if (!overview) return CommandAnswer::failure(std::move(overview.error()));
    // A round in the background for what the teammates did since; one
    // per project at a time, another as soon as it finished. The round owns
    // its trigger, and the gate is never destroyed, so a round still
    // going when the program ends touches nothing already gone.
    static team::TeamBackgroundSyncGate& gate = *new team::TeamBackgroundSyncGate;
    // The trigger is checked before the gate is taken. In the other order a missing trigger would
    // make sync_in_background return without calling finish, and the project would stay blocked.
    // With two quick calls for one project, the first starts a round and the second finds the gate
    // taken and just answers; a call for another project starts its own.
    if (call.managed_state().get<team::TeamSyncTrigger>() != nullptr &&
        gate.try_start(project_id))
        sync_in_background(call, false, "[team] background sync failed: ", [project_id] { gate.finish(project_id); });
    return CommandAnswer::json_text(std::move(*overview));
}

CommandAnswer diligence_peer_confirmations(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // json_of takes an encoder that gives a JSON value, where text_of takes one that gives text;
    // mixing them up would send the wrong kind of answer.
    return CommandAnswer::json_of(team::list_team_peer_confirmations(*database, project_id), [](const auto& listed) {
        // Started explicitly as an array, so a project without confirmations answers [] and not
        // null.
        core::Json out = core::Json::array();
        for (const auto& c : listed) out.push_back(team::team_peer_confirmation_json(c));
        return out;
    });
}

CommandAnswer adopt_confirmation(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    const std::string item_id = QM_TRY(call.arg<std::string>("checklistItemId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Encoded by the diligence module's own function, so an adopted confirmation looks like any
    // other checklist match to the caller.
    return CommandAnswer::json_of(team::adopt_peer_confirmation(*database, project_id, item_id),
                                  diligence::checklist_match_json);
}

CommandAnswer adopt_all_confirmations(CommandCall& call) {
    const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Needs no item ids, and answers with a result type of its own in place of a list of matches.
    return CommandAnswer::json_of(team::adopt_all_peer_confirmations(*database, project_id),
                                  team::team_adopt_all_result_json);
}

}  // namespace

// Makes the handlers reachable. They sit in an unnamed namespace, so one that is not listed here
// cannot be called from outside. The names on the left are what callers use and do not always
// follow the function: show_status, for instance, answers to team_status_v5. Renaming a function
// is harmless, renaming its entry breaks callers.
void register_team_commands(commands::CommandTable& table) {
    // One mode covers the whole list. Several handlers wait on the network, such as discover with
    // its five seconds and sync_now with a full round.
    table.add_all(commands::CommandMode::Async,
                  {
                      {"team_discover_v5", discover},
                      {"team_create_v5", create},
                      {"team_issue_join_ticket_v5", issue_join_ticket},
                      {"team_join_v5", join},
                      {"team_kick_member_v5", kick_member},
                      {"team_leave_v5", leave},
                      {"team_update_my_profile_v5", update_my_profile},
                      {"team_transfer_leader_v5", transfer_leader},
                      {"team_status_v5", show_status},
                      {"team_list_members_v5", list_members},
                      {"team_sync_now_v5", sync_now},
                      {"team_share_diligence_project_v5", share_diligence_project},
                      {"team_link_diligence_project_v5", link_project},
                      {"team_project_members_v5", project_members},
                      {"team_set_project_members_v5", set_project_members},
                      {"team_transfer_project_owner_v5", transfer_project_owner},
                      {"team_unlink_diligence_project_v5", unlink_diligence_project},
                      {"team_set_artifact_sharing_v5", set_artifact_sharing},
                      {"team_list_artifact_versions_v5", list_artifact_versions},
                      {"team_list_artifact_shares_v5", list_artifact_shares},
                      {"team_adopt_artifact_version_v5", adopt_artifact_version},
                      {"team_get_artifact_body_v5", get_artifact_body},
                      {"team_join_artifact_v5", join_artifact},
                      {"team_review_artifact_version_v5", review_artifact_version},
                      {"team_set_project_review_mode_v5", set_review_mode},
                      {"team_create_task_v5", create_task},
                      {"team_assign_task_v5", assign_task},
                      {"team_claim_task_v5", claim_task},
                      {"team_set_task_state_v5", set_task_state},
                      {"team_set_task_due_v5", set_task_due},
                      {"team_delete_task_v5", delete_task},
                      {"team_list_project_tasks_v5", list_project_tasks},
                      {"team_list_my_open_tasks_v5", list_my_open_tasks},
                      {"team_board_overview_v5", board_overview},
                      {"team_diligence_overview_v5", diligence_overview},
                      {"team_diligence_peer_confirmations_v5", diligence_peer_confirmations},
                      {"team_adopt_peer_confirmation_v5", adopt_confirmation},
                      {"team_adopt_all_peer_confirmations_v5", adopt_all_confirmations},
                  });
}

}  // namespace qm::collaboration::team
