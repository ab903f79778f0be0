/*
 * Passes the events of a local case to the team event log through a writer callback that diligence
 * calls for each event.
 */
#include "channels/team/case_events.h"

#include "channels/team/team_events.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {

void install_case_team_event_log() {
    diligence::install_team_event_writer([](db::Pool& pool, const diligence::TeamEvent& e) -> std::optional<std::string> {
        auto appended = append_team_event_for_case(
            pool, CaseTeamEvent{e.local_case_id, e.event_kind, e.object_kind, e.object_key, e.summary,
                                e.source_fingerprint});
        // Here a text means failure and an empty optional means success.
        if (!appended) return appended.error();
        return std::nullopt;
    });
}

}  // namespace qm::collaboration::team
