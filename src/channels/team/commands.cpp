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

#include <memory>
#include <thread>

namespace qm::collaboration::team {

using commands::CommandAnswer;
using commands::CommandCall;

void register_team_commands(commands::CommandTable& table) {
    table.add_async("team_discover_v5", [](CommandCall& call) -> CommandAnswer {
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        auto found = runtime->discover(std::chrono::seconds(5));
        if (!found) return CommandAnswer::failure(std::move(found.error()));
        return CommandAnswer::json_text(team::discovered_teams_json(*found));
    });
    table.add_async("team_create_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string team_name = QM_TRY(call.arg<std::string>("teamName"));
        const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
        const std::string color = QM_TRY(call.arg<std::string>("color"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        const team::TeamSyncDeps deps{*database, runtime->context().broker};
        if (auto created = team::create_team(deps, runtime->context().installation_id, team_name, display_name, color);
            !created)
            return CommandAnswer::failure(std::move(created.error()));
        // The team is created even when its listener cannot come up: the
        // answer is the new team, with the channel's problem as its runtime
        // issue, never a failure of the creation.
        if (auto started = runtime->start_transport(); !started) (void)runtime->record_start_failure(started.error());
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_status_json(*status));
    });
    table.add_async("team_issue_join_ticket_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        const team::TeamSyncDeps deps{*database, runtime->context().broker};
        // Outside a team or as a member the ticket's own refusal comes first.
        if (auto m = team::load_team_membership(*database); m && *m && (*m)->role == team::TeamRole::leader)
            if (auto ensured = runtime->ensure_transport(); !ensured)
                return CommandAnswer::failure(std::move(ensured.error()));
        auto issued = team::issue_team_join_ticket(deps, runtime->listen_address());
        if (!issued) return CommandAnswer::failure(std::move(issued.error()));
        return CommandAnswer::json_text(team::issued_join_ticket_json(*issued));
    });
    table.add_async("team_join_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string ticket_or_secret = QM_TRY(call.arg<std::string>("ticketOrSecret"));
        const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
        const std::string color = QM_TRY(call.arg<std::string>("color"));
        const std::optional<core::Json> discovered = QM_TRY(call.opt_arg<core::Json>("discoveredTeam"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
        team::TeamJoinRequest request{ticket_or_secret, display_name, color, std::nullopt};
        if (discovered) {
            auto team_found = team::read_discovered_team(discovered->dump());
            if (!team_found) return CommandAnswer::failure(std::string("发现的团队地址无效"));
            request.discovered_endpoint = team_found->endpoint;
        }
        const team::TeamSyncDeps deps{*database, runtime->context().broker};
        const team::TeamJoinHooks hooks{team::default_team_post(), [runtime] { return runtime->start_transport(); },
                                        [trigger] { (void)trigger->run(true); }};
        if (auto joined = team::join_team(deps, runtime->context().installation_id, request, hooks); !joined)
            return CommandAnswer::failure(std::move(joined.error()));
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_status_json(*status));
    });
    table.add_async("team_kick_member_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string member_id = QM_TRY(call.arg<std::string>("memberId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        const team::TeamSyncDeps deps{*database, runtime->context().broker};
        auto delivered = team::remove_team_member(deps, member_id, team::default_team_post());
        if (!delivered) return CommandAnswer::failure(std::move(delivered.error()));
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        status->rotation_delivered = *delivered;
        return CommandAnswer::json_text(team::team_status_json(*status));
    });
    table.add_async("team_leave_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        const team::TeamSyncDeps deps{*database, runtime->context().broker};
        if (auto left = team::leave_team(deps, team::default_team_post(), [runtime] { runtime->stop_transport(); });
            !left)
            return CommandAnswer::failure(std::move(left.error()));
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_status_json(*status));
    });
    table.add_async("team_update_my_profile_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
        const std::string color = QM_TRY(call.arg<std::string>("color"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        const team::TeamSyncDeps deps{*database, runtime->context().broker};
        if (auto changed = team::update_my_team_profile(deps, display_name, color, team::default_team_post());
            !changed)
            return CommandAnswer::failure(std::move(changed.error()));
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_status_json(*status));
    });
    table.add_async("team_transfer_leader_v5", [](CommandCall& call) -> CommandAnswer {
        (void)QM_TRY(call.arg<std::string>("memberId"));
        return CommandAnswer::failure(std::string(team::kLeaderTransferUnsupported));
    });
    table.add_async("team_status_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        // A channel that stopped, or never came up, gets its listener back;
        // a failure to start never hides the status.
        (void)runtime->ensure_transport();
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_status_json(*status));
    });
    table.add_async("team_list_members_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_members_json(status->members));
    });
    table.add_async("team_sync_now_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
        (void)runtime->ensure_transport();
        auto ran = trigger->run(true);
        if (!ran) return CommandAnswer::failure(std::move(ran.error()));
        auto status = team::load_team_runtime_status(*database);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        // The status, and what the round reached.
        auto answer = core::parse_json(team::team_status_json(*status));
        if (!answer) return CommandAnswer::failure(std::string("团队状态编码失败"));
        const team::TeamSyncRoundOutcome round = ran->value_or(team::TeamSyncRoundOutcome{});
        (*answer)["syncResult"] = core::Json{{"reached", round.reached},
                                             {"unreached", round.unreached},
                                             {"removed", round.refused_as_removed > 0 && round.reached == 0},
                                             {"message", team::team_sync_summary(round)}};
        return CommandAnswer::json_text(answer->dump());
    });
    table.add_async("team_share_diligence_project_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string display_name = QM_TRY(call.arg<std::string>("displayName"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        // The listener is brought up for the peers that will ask; a failure
        // to bring it up is the runtime's issue, not the share's.
        (void)runtime->ensure_transport();
        auto shared = team::share_team_project(database->pool(), project_id, display_name);
        if (!shared) return CommandAnswer::failure(std::move(shared.error()));
        // The teammates hear of the project in a round of its own; a round
        // already running goes round once more.
        team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
        trigger->request_resync();
        // The round owns its trigger, as the overview's background round does.
        std::shared_ptr<team::TeamSyncTrigger> owned = call.managed_state().shared<team::TeamSyncTrigger>();
        if (owned)
            std::thread([owned = std::move(owned)] {
                if (auto ran = owned->run(true); !ran)
                    base::append_diagnostic_log_line("[team] share background sync failed: " + ran.error());
            }).detach();
        return CommandAnswer::json_text(team::team_project_link_json(*shared));
    });
    table.add_async("team_link_diligence_project_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string team_project_id = QM_TRY(call.arg<std::string>("teamProjectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto linked = team::link_diligence_project(*database, project_id, team_project_id);
        if (!linked) return CommandAnswer::failure(std::move(linked.error()));
        return CommandAnswer::json_text(team::team_project_link_json(*linked));
    });
    table.add_async("team_project_members_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string team_project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto members = team::team_project_members(*database, team_project_id);
        if (!members) return CommandAnswer::failure(std::move(members.error()));
        return CommandAnswer::json_text(team::team_project_members_json(*members));
    });
    table.add_async("team_set_project_members_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string team_project_id = QM_TRY(call.arg<std::string>("projectId"));
        const auto members = QM_TRY(call.arg<std::vector<team::TeamProjectMemberSpec>>("members"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto changed = team::set_team_project_members(*database, team_project_id, members);
        if (!changed) return CommandAnswer::failure(std::move(changed.error()));
        return CommandAnswer::json_text(team::team_project_members_json(*changed));
    });
    table.add_async("team_transfer_project_owner_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string team_project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string to_member_id = QM_TRY(call.arg<std::string>("toMemberId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto moved = team::transfer_team_project_owner(*database, team_project_id, to_member_id);
        if (!moved) return CommandAnswer::failure(std::move(moved.error()));
        return CommandAnswer::json_text(team::team_project_members_json(*moved));
    });
    table.add_async("team_unlink_diligence_project_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto unlinked = team::unlink_team_project(database->pool(), project_id);
        if (!unlinked) return CommandAnswer::failure(std::move(unlinked.error()));
        return CommandAnswer::json_text(*unlinked ? team::team_project_link_json(**unlinked) : std::string("null"));
    });
    table.add_async("team_set_artifact_sharing_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string document_id = QM_TRY(call.arg<std::string>("documentId"));
        const bool enabled = QM_TRY(call.arg<bool>("enabled"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto status = team::set_team_artifact_sharing(*database, project_id, document_id, enabled);
        if (!status) return CommandAnswer::failure(std::move(status.error()));
        return CommandAnswer::json_text(team::team_artifact_share_status_json(*status));
    });
    table.add_async("team_list_artifact_versions_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string artifact_id = QM_TRY(call.arg<std::string>("teamArtifactId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto list = team::list_team_artifact_versions(*database, project_id, artifact_id);
        if (!list) return CommandAnswer::failure(std::move(list.error()));
        return CommandAnswer::json_text(team::team_artifact_version_list_json(*list));
    });
    table.add_async("team_list_artifact_shares_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto shares = team::list_team_artifact_shares(*database, project_id);
        if (!shares) return CommandAnswer::failure(std::move(shares.error()));
        return CommandAnswer::json_text(team::team_artifact_shares_json(*shares));
    });
    table.add_async("team_adopt_artifact_version_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        team::AdoptArtifactRequest request{QM_TRY(call.arg<std::string>("teamArtifactId")),
                                           QM_TRY(call.arg<std::string>("versionSha256")),
                                           QM_TRY(call.arg<std::string>("authorMemberId")),
                                           QM_TRY(call.arg<std::string>("authorDeviceId")),
                                           QM_TRY(call.arg<std::int64_t>("expectedRevision")),
                                           QM_TRY(call.arg<std::string>("requestId"))};
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        if (auto guard = team::resolve_case_team_project(*database, project_id); !guard)
            return CommandAnswer::failure(std::move(guard.error()));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto adopted = team::adopt_team_artifact_version(*database, *space, project_id, request);
        if (!adopted) return CommandAnswer::failure(std::move(adopted.error()));
        return CommandAnswer::json_text(team::team_artifact_adopt_result_json(*adopted));
    });
    table.add_async("team_get_artifact_body_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        team::ArtifactVersionKey key{QM_TRY(call.arg<std::string>("teamArtifactId")),
                                     QM_TRY(call.arg<std::string>("versionSha256")),
                                     QM_TRY(call.arg<std::string>("authorMemberId")),
                                     QM_TRY(call.arg<std::string>("authorDeviceId"))};
        team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
        auto view = team::get_team_artifact_body(trigger->deps(), trigger->post(), project_id, key);
        if (!view) return CommandAnswer::failure(std::move(view.error()));
        return CommandAnswer::json_text(*view ? team::team_artifact_version_view_json(**view) : std::string("null"));
    });
    table.add_async("team_join_artifact_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        team::JoinArtifactRequest request{QM_TRY(call.arg<std::string>("teamArtifactId")),
                                          QM_TRY(call.arg<std::string>("versionSha256")),
                                          QM_TRY(call.arg<std::string>("authorMemberId")),
                                          QM_TRY(call.arg<std::string>("authorDeviceId")),
                                          QM_TRY(call.arg<std::string>("requestId"))};
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        if (auto guard = team::resolve_case_team_project(*database, project_id); !guard)
            return CommandAnswer::failure(std::move(guard.error()));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto joined = team::join_team_artifact(*database, *space, project_id, request);
        if (!joined) return CommandAnswer::failure(std::move(joined.error()));
        return CommandAnswer::json_text(team::team_artifact_adopt_result_json(*joined));
    });
    table.add_async("team_review_artifact_version_v5", [](CommandCall& call) -> CommandAnswer {
        team::ArtifactReviewRequest request{QM_TRY(call.arg<std::string>("projectId")),
                                            QM_TRY(call.arg<std::string>("teamArtifactId")),
                                            QM_TRY(call.arg<std::string>("versionSha256")),
                                            QM_TRY(call.arg<bool>("approve")),
                                            QM_TRY(call.opt_arg<std::string>("note"))};
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto reviewed = team::review_team_artifact_version(*database, request);
        if (!reviewed) return CommandAnswer::failure(std::move(reviewed.error()));
        return CommandAnswer::json_text(team::artifact_review_view_json(*reviewed));
    });
    table.add_async("team_set_project_review_mode_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string mode = QM_TRY(call.arg<std::string>("mode"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto set = team::set_project_review_mode(*database, project_id, mode);
        if (!set) return CommandAnswer::failure(std::move(set.error()));
        return CommandAnswer::json_text(team::project_review_mode_result_json(*set));
    });
    auto task_answer = [](std::expected<team::TeamTaskView, std::string> view) {
        if (!view) return CommandAnswer::failure(std::move(view.error()));
        return CommandAnswer::json_text(team::team_task_view_json(*view));
    };
    table.add_async("team_create_task_v5", [task_answer](CommandCall& call) -> CommandAnswer {
        team::NewTeamTask task{QM_TRY(call.arg<std::string>("projectId")),
                               QM_TRY(call.arg<std::string>("title")),
                               QM_TRY(call.opt_arg<std::string>("assigneeMemberId")),
                               QM_TRY(call.opt_arg<std::string>("dueOn")),
                               QM_TRY(call.opt_arg<std::string>("outputKind")),
                               QM_TRY(call.opt_arg<std::string>("nodeKey"))};
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return task_answer(team::create_team_task(*database, task));
    });
    table.add_async("team_assign_task_v5", [task_answer](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
        const std::string assignee = QM_TRY(call.arg<std::string>("assigneeMemberId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return task_answer(team::assign_team_task(*database, project_id, task_id, assignee));
    });
    table.add_async("team_claim_task_v5", [task_answer](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return task_answer(team::claim_team_task(*database, project_id, task_id));
    });
    table.add_async("team_set_task_state_v5", [task_answer](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
        const std::string state = QM_TRY(call.arg<std::string>("state"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return task_answer(team::set_team_task_state(*database, project_id, task_id, state));
    });
    table.add_async("team_set_task_due_v5", [task_answer](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
        const std::optional<std::string> due = QM_TRY(call.opt_arg<std::string>("dueOn"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return task_answer(team::set_team_task_due(*database, project_id, task_id, due));
    });
    table.add_async("team_delete_task_v5", [task_answer](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string task_id = QM_TRY(call.arg<std::string>("taskId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return task_answer(team::delete_team_task(*database, project_id, task_id));
    });
    table.add_async("team_list_project_tasks_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto views = team::list_team_project_tasks(*database, project_id);
        if (!views) return CommandAnswer::failure(std::move(views.error()));
        return CommandAnswer::json_text(team::team_task_views_json(*views));
    });
    table.add_async("team_list_my_open_tasks_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto views = team::list_my_open_team_tasks(*database);
        if (!views) return CommandAnswer::failure(std::move(views.error()));
        return CommandAnswer::json_text(team::team_task_views_json(*views));
    });
    table.add_async("team_board_overview_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The channel is brought up first, for the peers the board's data
        // comes from; a failure to start it is the runtime's issue.
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        (void)runtime->ensure_transport();
        auto board = team::team_board_overview(*database);
        if (!board) return CommandAnswer::failure(std::move(board.error()));
        return CommandAnswer::json_text(std::move(*board));
    });
    table.add_async("team_diligence_overview_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        team::TeamNetRuntime* runtime = QM_TRY(call.state<team::TeamNetRuntime>("runtime"));
        team::TeamSyncTrigger* trigger = QM_TRY(call.state<team::TeamSyncTrigger>("team_sync"));
        (void)runtime->ensure_transport();
        auto overview = team::team_diligence_overview(
            *database, project_id, {trigger->last_sync_at(), trigger->last_unreachable_count()});
        if (!overview) return CommandAnswer::failure(std::move(overview.error()));
        // A round in the background for what the teammates did since; one
        // per project at a time and none again within 30 s. The round owns
        // its trigger, and the gate is never destroyed, so a round still
        // going when the program ends touches nothing already gone.
        static team::TeamBackgroundSyncGate& gate = *new team::TeamBackgroundSyncGate;
        std::shared_ptr<team::TeamSyncTrigger> owned = call.managed_state().shared<team::TeamSyncTrigger>();
        if (owned && gate.try_start(project_id, std::chrono::steady_clock::now())) {
            std::thread([owned = std::move(owned), project_id] {
                if (auto ran = owned->run(false); !ran)
                    base::append_diagnostic_log_line("[team] background sync failed: " + ran.error());
                gate.finish(project_id);
            }).detach();
        }
        return CommandAnswer::json_text(std::move(*overview));
    });
    // Teammates' confirmations of checklist matches and their adoption here.
    table.add_async("team_diligence_peer_confirmations_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto listed = team::list_team_peer_confirmations(*database, project_id);
        if (!listed) return CommandAnswer::failure(std::move(listed.error()));
        core::Json out = core::Json::array();
        for (const auto& c : *listed) out.push_back(team::team_peer_confirmation_json(c));
        return CommandAnswer(std::move(out));
    });
    table.add_async("team_adopt_peer_confirmation_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string item_id = QM_TRY(call.arg<std::string>("checklistItemId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto adopted = team::adopt_peer_confirmation(*database, project_id, item_id);
        if (!adopted) return CommandAnswer::failure(std::move(adopted.error()));
        return CommandAnswer(diligence::checklist_match_json(*adopted));
    });
    table.add_async("team_adopt_all_peer_confirmations_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto result = team::adopt_all_peer_confirmations(*database, project_id);
        if (!result) return CommandAnswer::failure(std::move(result.error()));
        return CommandAnswer(team::team_adopt_all_result_json(*result));
    });
}

}  // namespace qm::collaboration::team
