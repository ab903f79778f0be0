// Team tasks: every change is a signed "task" event of the team log, and
// each installation rebuilds a task's row from the events it holds, so that
// the same events give the same row whatever order they arrived in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_roster.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// The object key of a task event: the task id, then "|a=", "|d=", "|k=",
// "|n=", "|s=" for the values present (an empty one clears), then "|os=N".
struct TeamTaskKey {
    std::string task_id;
    std::int64_t owner_seq = 1;
    std::optional<std::string> assignee;
    std::optional<std::string> due_on;
    std::optional<std::string> output_kind;
    std::optional<std::string> node_key;
    std::optional<std::string> state;
    bool operator==(const TeamTaskKey&) const = default;
};
// "任务事件标识过长" beyond 160 bytes.
std::expected<std::string, std::string> build_task_event_key(const TeamTaskKey& key);
TeamTaskKey parse_task_event_key(std::string_view key);

struct TeamTaskEvent {
    std::string member_id;
    std::string device_id;
    std::int64_t device_seq = 0;
    std::string event_type;
    std::string object_key;
    std::string summary;
    std::string occurred_at;
};

// The state value when given and not empty; else "submitted", "done" or
// "todo" by the event's type.
std::string task_state_after_event(const std::optional<std::string>& state, std::string_view event_type);

struct TeamTaskRow {
    std::string title;
    std::string state;
    std::string created_by_member_id;
    std::string created_at;
    std::string updated_at;
    std::string source_device_id;
    std::optional<std::string> assignee_member_id;
    std::optional<std::string> due_on;
    std::optional<std::string> output_kind;
    std::optional<std::string> node_key;
    std::optional<std::string> deleted_at;
    std::optional<std::string> assignee_source;
    std::int64_t owner_seq = 1;
    std::int64_t source_device_seq = 1;
    bool operator==(const TeamTaskRow&) const = default;
};

std::expected<std::vector<TeamTaskEvent>, std::string> load_team_task_events(db::Connection& conn,
                                                                            std::string_view team_id,
                                                                            std::string_view team_project_id);

// Replays the task's events (those under owner versions known here) and
// writes its row; nothing without a valid creation. Losing claims are
// marked unaligned in the log.
std::expected<void, std::string> rebuild_team_task_projection(db::Connection& conn, const TeamRoster& roster,
                                                              std::string_view team_project_id,
                                                              std::string_view created_by_member_id,
                                                              std::string_view task_id);

std::expected<std::optional<TeamTaskRow>, std::string> load_team_task_row(db::Connection& conn,
                                                                         std::string_view team_id,
                                                                         std::string_view team_project_id,
                                                                         std::string_view task_id);

// After a task event was stored: rebuilds its task under the team's
// verified roster (an empty one when none is stored).
std::expected<void, std::string> rebuild_task_of_event(db::Connection& conn, std::string_view team_id,
                                                       std::string_view team_project_id,
                                                       std::string_view object_key);

}  // namespace qm::collaboration::team
