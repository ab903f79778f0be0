/*
 * Exchanges team events between installations in both directions: one side answers a peer's pull
 * from its stored events, the other asks a peer in rounds and ingests what comes back. Both rest
 * on cursors, the highest device_seq held for each member and device. The puller derives them from
 * its own event table, the serving side returns only events above them, and storing those events
 * moves the next round's cursors forward. The digest functions turn a request and a reply into
 * fixed texts, and the reply's text also serves for the size check on receipt.
 */
#include "channels/team/team_pull.h"

#include <algorithm>
#include <map>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_node.h"
#include "channels/team/team_projects.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/words.h"

namespace qm::collaboration::team {

namespace {

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// Keeps ids short in the log lines, where they only help to tell projects and senders apart.
std::string id12(std::string_view id) { return core::collapse_whitespace_truncate(id, 12); }

// Gives the text whose length serve_team_events_pull holds under its reply limit. It covers the
// event array alone, without the has_more field around it.
std::string events_array_text(const std::vector<WireTeamEvent>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ',';
        out += write_wire_team_event(events[i]);
    }
    out += ']';
    return out;
}

}  // namespace

// No cursor is stored anywhere; each is the maximum over the rows held. The 'cursor_skip' rows are
// not filtered out here, so one of them moves its stream's cursor forward although
// serve_team_events_pull never sends it. A stream without rows has no entry, which the serving
// side reads as 0.
std::expected<std::vector<EventCursor>, std::string> load_team_event_cursors(db::Pool& pool, std::string_view team_id,
                                                                             std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取团队事件游标失败: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
    auto st = (*conn)->query(
        "SELECT member_id, device_id, MAX(device_seq) FROM premium_team_events WHERE team_id = ?1 AND "
        "team_project_id = ?2 GROUP BY member_id, device_id ORDER BY member_id, device_id",
        team_id, team_project_id);
    if (!st) return std::unexpected(std::string(prefix) + st.error().text());
    std::vector<EventCursor> cursors;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(std::string(prefix) + more.error().text());
        if (!*more) break;
        cursors.push_back({st->column_text(0), st->column_text(1), st->column_int64(2)});
    }
    return cursors;
}

// One line for the project, then one per cursor, such as "p1\nm1:d1:5". The text follows the order
// of the vector, so both ends must keep the order in which the cursors were sent;
// load_team_event_cursors yields them sorted by member and device.
std::string events_pull_digest(std::string_view team_project_id, const std::vector<EventCursor>& cursors) {
    std::string out(team_project_id);
    for (const auto& c : cursors) out += "\n" + c.member_id + ":" + c.device_id + ":" + std::to_string(c.device_seq);
    return out;
}

std::string events_batch_digest(const std::vector<WireTeamEvent>& events, bool has_more) {
    // The sorted form: a plain (map-ordered) JSON value of the same text.
    auto parsed = nlohmann::json::parse(team_events_batch_json(events, has_more), nullptr, false);
    if (parsed.is_discarded()) return {};
    return parsed.dump();
}

std::expected<TeamEventsBatch, TeamRefusal> serve_team_events_pull(db::Pool& pool, std::string_view team_id,
                                                                   std::string_view local_device_id,
                                                                   std::string_view team_project_id,
                                                                   const std::vector<EventCursor>& after) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(TeamRefusal{400, "核对本机团队项目失败: " + conn.error().text()});
    {
        // The project only has to be known here; one recorded from an announcement and not linked
        // to a case is served as well.
        auto linked = team_project_link_exists(**conn, team_id, team_project_id);
        if (!linked) return std::unexpected(TeamRefusal{400, linked.error()});
        if (!*linked) return std::unexpected(TeamRefusal{403, "未关联该团队项目"});
    }
    std::map<std::pair<std::string, std::string>, std::int64_t> cursor;
    for (const auto& c : after) cursor[{c.member_id, c.device_id}] = c.device_seq;  // the later entry wins

    // Others' events go out only signed and chained: a relay cannot vouch
    // for an unsigned row, and a row without predecessor cannot be ordered.
    auto st = (*conn)->query(
        "SELECT team_project_id, member_id, device_id, device_seq, event_type, object_kind, object_key, summary, "
        "occurred_at, signature_hex, material_sha256, prev_project_seq, previous_review_mode, "
        "previous_review_mode_signature_hex FROM premium_team_events WHERE team_id = ?1 "
        "AND team_project_id = ?2 AND event_type <> 'cursor_skip' AND (device_id = ?3 OR (signature_hex IS NOT NULL "
        "AND prev_project_seq IS NOT NULL)) ORDER BY member_id, device_id, device_seq",
        team_id, team_project_id, local_device_id);
    if (!st) return std::unexpected(TeamRefusal{400, "读取待拉取团队事件失败: " + st.error().text()});
    std::vector<WireTeamEvent> pending;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(TeamRefusal{400, "读取待拉取团队事件失败: " + more.error().text()});
        if (!*more) break;
        // Filled by position: the order of the SELECT columns and of the fields of WireTeamEvent
        // must change together.
        WireTeamEvent e{st->column_text(0),
                        st->column_text(1),
                        st->column_text(2),
                        st->column_int64(3),
                        st->column_text(4),
                        st->column_text(5),
                        st->column_text(6),
                        st->column_text(7),
                        st->column_text(8),
                        st->column_optional_text(9),
                        st->column_optional_text(10),
                        st->column_optional_int64(11),
                        st->column_optional_text(12),
                        st->column_optional_text(13)};
        // With a cursor of 5 for this member and device, events 4 and 5 are left out and 6 is
        // kept; a stream the peer did not mention starts at 0.
        auto it = cursor.find({e.member_id, e.device_id});
        if (e.device_seq > (it == cursor.end() ? 0 : it->second)) pending.push_back(std::move(e));
    }
    TeamEventsBatch batch;
    batch.events = interleave_event_streams(pending, kTeamSyncBatchLimit);
    // Events are dropped from the end, so what remains is still a prefix of the interleaved order
    // and the peer can ask for the rest with its new cursors. The text is built again after each
    // removal.
    while (!batch.events.empty() && events_array_text(batch.events).size() > kTeamSyncReplyMaxBytes)
        batch.events.pop_back();
    // Measured against everything pending, so it covers both cuts, the count limit and the size
    // limit: 5 pending and 3 sent gives true.
    batch.has_more = batch.events.size() < pending.size();
    return batch;
}

// Returns the number of rounds started, including one that ended because the cursors could not be
// read or the peer did not answer.
int pull_team_project_events(db::Pool& pool, const TeamRosterKeys& roster, std::string_view peer_device_id,
                             const TeamPullTarget& project, std::chrono::steady_clock::time_point deadline,
                             const AskTeamEvents& ask) {
    using namespace std::chrono;
    const std::string& team_id = roster.team_id;
    int rounds = 0;
    while (rounds < kTeamEventPullRoundsPerProject) {
        // The time left is worked out anew for each round and handed to ask, so a slow peer uses
        // up the shared deadline, not a fresh allowance per round.
        const auto left = team_time_left(deadline, seconds(2));
        if (left <= milliseconds(0)) break;
        ++rounds;
        // Read again every round: they reflect what the last batch stored.
        auto cursors = load_team_event_cursors(pool, team_id, project.team_project_id);
        if (!cursors) break;
        auto batch = ask(*cursors, left);
        if (!batch) break;
        // The count is tested first, so the digest text is built only for a batch within the event
        // limit. An oversized batch is dropped whole: none of its events is ingested, the
        // project's rejected count is raised once and the pull ends.
        if (batch->events.size() > kTeamSyncBatchLimit ||
            events_batch_digest(batch->events, batch->has_more).size() > kTeamSyncBatchTextMaxBytes) {
            if (auto counted = record_rejected(pool, team_id, project.team_project_id); !counted)
                log_line("[team-events] record_rejected failed: " + counted.error());
            log_line("[team-events] rejected oversized pull batch len=" + std::to_string(batch->events.size()) +
                     " project=" + id12(project.team_project_id));
            break;
        }
        for (const WireTeamEvent& event : batch->events) {
            // A peer may answer only for the project asked about. A stray event is counted against
            // that project and skipped, while the rest of the batch is still processed.
            if (event.team_project_id != project.team_project_id) {
                if (auto counted = record_rejected(pool, team_id, project.team_project_id); !counted)
                    log_line("[team-events] record_rejected failed: " + counted.error());
                log_line("[team-events] batch event project mismatch");
                continue;
            }
            auto outcome = ingest_remote_team_event(pool, roster, peer_device_id, event, project.local_case_id);
            // A failed ingest does not end the batch; later events, perhaps from other devices,
            // still get their turn.
            if (!outcome) {
                log_line("[team-events] ingest failed: " + outcome.error());
                continue;
            }
            using Kind = TeamEventIngestOutcome::Kind;
            // No outcome stops the loop. An event that was not stored leaves its cursor where it
            // was, so the next round asks for it again; the round limit and the deadline keep such
            // repeats finite.
            switch (outcome->kind) {
                case Kind::accepted:
                    break;
                case Kind::duplicate:
                    log_line("[team-events] ingest duplicate; cursor not advanced project=" +
                             id12(project.team_project_id) + " sender=" + id12(peer_device_id));
                    break;
                case Kind::deferred_gap:
                    log_line("[team-events] ingest deferred gap; cursor not advanced project=" +
                             id12(project.team_project_id) + " sender=" + id12(peer_device_id));
                    break;
                case Kind::rejected:
                    log_line("[team-events] ingest rejected: " + outcome->reason);
                    break;
            }
        }
        if (!batch->has_more) break;
    }
    return rounds;
}

}  // namespace qm::collaboration::team
