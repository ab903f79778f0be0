#include "app/team_channel_wiring.h"

#include <thread>

#include "collaboration/lan/mdns.h"
#include "collaboration/team/case_events.h"
#include "collaboration/team/team_artifact_commands.h"
#include "collaboration/team/team_join.h"
#include "collaboration/team/team_rotation.h"
#include "collaboration/team/team_runtime.h"
#include "collaboration/team/team_sync.h"
#include "workbench/saves.h"

namespace qm::app {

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
    workbench::install_saved_document_listener([database](std::string_view space, std::string_view document) {
        team::schedule_publish_of_saved_document(database, space, document);
    });
    // Outside a team this is one read; a member's listener comes up without
    // holding up the window.
    std::thread([runtime] { runtime->start_in_background(); }).detach();
}

void stop_team_channel_on_shutdown(commands::ManagedState* state) {
    auto* runtime = state ? state->get<collaboration::team::TeamNetRuntime>() : nullptr;
    if (runtime) runtime->stop_transport();
}

}  // namespace qm::app
