#include "app/app/team_channel_wiring.h"

#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/mdns.h"
#include "channels/team/case_events.h"
#include "channels/team/team_artifact_adoption.h"
#include "channels/team/team_artifact_commands.h"
#include "channels/team/team_diligence_overview.h"
#include "channels/team/team_join.h"
#include "channels/team/team_rotation.h"
#include "channels/team/team_runtime.h"
#include "channels/team/team_sync.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/saves.h"

namespace qm::app {

collaboration::team::ArtifactDocumentSaveOutcome team_artifact_save_outcome(
    const std::expected<workbench::SaveWorkbenchDocumentVersionOutcome, std::string>& saved) {
    using K = workbench::SaveWorkbenchDocumentVersionOutcome::Kind;
    using T = collaboration::team::ArtifactDocumentSaveOutcome::Kind;
    collaboration::team::ArtifactDocumentSaveOutcome out;
    if (!saved) {
        // The store's own text stays in the log; the lawyer is told the adoption failed.
        base::append_diagnostic_log_line("[team-artifacts] document save failed: " + saved.error());
        out.kind = T::refused;
        return out;
    }
    out.version = saved->version;
    out.revision = saved->revision;
    out.expected_revision = saved->expected_revision;
    out.actual_revision = saved->actual_revision;
    switch (saved->kind) {
        case K::Saved: out.kind = T::saved; break;
        case K::StaleConflict: out.kind = T::stale_conflict; break;
        case K::WorkspaceArchivedRejected: out.kind = T::workspace_archived; break;
        case K::DocumentArchivedRejected: out.kind = T::document_archived; break;
        case K::BodyTooLargeRejected: out.kind = T::body_too_large; break;
        case K::ConflictCandidateLimitRejected: out.kind = T::candidate_limit; break;
        case K::IdempotencyConflict: out.kind = T::request_used; break;
        case K::ScopeRejected: out.kind = T::out_of_scope; break;
        default: out.kind = T::refused; break;
    }
    return out;
}

void install_team_channel(commands::ManagedState& state, const db::V5Database& database,
                          std::shared_ptr<credentials::CredentialBroker> broker, const std::string& installation_id) {
    namespace team = collaboration::team;
    const team::TeamSyncDeps deps{database, broker};
    // Teammates' sealed sync requests are answered by the responder, a
    // joiner's hello by the leader's approval, the leader's new group key
    // by the rotation receiver.
    auto routes = [deps] {
        team::TeamRoutes r;
        r.join = [deps](const std::string& peer, const std::string& body) {
            return team::approve_team_join(deps, peer, body);
        };
        r.rotate = [deps](const std::string&, const std::string& body) {
            return team::answer_team_rotate_request(deps, body);
        };
        r.sync = [deps](const std::string& peer, const std::string& body) {
            return team::answer_team_sync_request(deps, peer, body);
        };
        return r;
    };
    auto runtime = std::make_shared<team::TeamNetRuntime>(team::TeamNetContext{
        database, std::move(broker), installation_id, collaboration::lan::avahi_mdns_backend(), nullptr, routes});
    state.manage(runtime);
    state.manage(std::make_shared<team::TeamSyncTrigger>(deps, team::default_team_post()));
    // The diligence checklist and the workbench saves record their events
    // in the team log of a linked case.
    team::install_case_team_event_log();
    // A save of a document shared with the team is published once the
    // saves pause.
    // Adopted and joined versions reach a document through its save.
    team::install_artifact_document_saver(
        [](db::Pool& pool, const team::ArtifactDocumentSave& in)
            -> std::expected<team::ArtifactDocumentSaveOutcome, std::string> {
            return team_artifact_save_outcome(workbench::commit_workbench_document_save(
                pool, {in.data_space_id, in.workspace_id, in.document_id, in.request_id, in.body,
                       in.expected_workspace_revision, in.expected_revision}));
        });
    team::install_artifact_document_creator(
        [](db::Connection& txn, const team::NewArtifactDocument& in) -> std::expected<void, std::string> {
            auto made = workbench::create_workbench_document_with_id(
                txn, in.document_id, {in.data_space_id, in.workspace_id, in.title, in.principal_id});
            if (!made) return std::unexpected(made.error().text());
            return {};
        });
    workbench::install_saved_document_listener([database](std::string_view space, std::string_view document) {
        team::schedule_publish_of_saved_document(database, space, document);
    });
    // The team view of a diligence project shows the local plan's current node.
    team::set_team_plan_node_reader([](const db::V5Database& database, std::string_view space,
                                       std::string_view project) -> std::optional<team::TeamPlanNodeState> {
        db::V5Database handle = database;
        auto plan = diligence_projects::load_diligence_plan(handle, space, project, std::chrono::system_clock::now());
        if (!plan || !plan->initialized) return std::nullopt;
        team::TeamPlanNodeState node{plan->current_node_key, plan->current_node_title, false};
        for (const auto& n : plan->nodes)
            if (n.is_current) {
                node.overdue = n.overdue;
                break;
            }
        return node;
    });
    // Outside a team this is one read; a member's listener comes up without
    // holding up the window, once what a crash may have left of a removal or
    // a rotation (keys no row refers to, a removed device's rows) is gone.
    std::thread([runtime, deps] {
        if (auto cleared = team::clear_stale_team_keys(deps); !cleared)
            base::append_diagnostic_log_line("[team] stale key sweep failed: " + cleared.error());
        runtime->start_in_background();
    }).detach();
}

void stop_team_channel_on_shutdown(commands::ManagedState* state) {
    auto* runtime = state ? state->get<collaboration::team::TeamNetRuntime>() : nullptr;
    if (!runtime) return;
    runtime->stop_on_shutdown();
    base::append_diagnostic_log_line("[lifecycle] team runtime status=settled");
}

}  // namespace qm::app
