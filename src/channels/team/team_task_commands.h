// The task commands of a team project: create, assign, claim, state, due
// date and delete. Each writes one signed task event, rebuilds the task's
// row from the log and answers the task as the board shows it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_roster.h"
#include "channels/team/team_tasks.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// --- field rules ---

std::expected<std::string, std::string> parse_task_id(std::string_view text);        // "任务标识无效"
std::expected<std::string, std::string> normalize_task_title(std::string_view text);  // "任务标题不能为空"
// None when absent or blank; "任务期限必须是 YYYY-MM-DD" for no calendar date.
std::expected<std::optional<std::string>, std::string> parse_task_due_on(const std::optional<std::string>& text);
std::expected<std::optional<std::string>, std::string> parse_task_output_kind(const std::optional<std::string>& text);
// At most 32 bytes and no "|" (it would split the event key); "计划节点标识无效".
std::expected<std::optional<std::string>, std::string> parse_task_node_key(const std::optional<std::string>& text);
std::expected<std::string, std::string> parse_task_state(std::string_view text);  // "任务状态无效"

// Today's date at UTC+08:00, whatever the computer's zone.
std::string team_task_today(const core::Clock& clock = core::system_clock_instance());
bool is_task_overdue(const std::optional<std::string>& due_on, std::string_view state, std::string_view today);

// A task event before it is written: its type, summary and key values with
// the owner sequence; the task id goes into the key when it is written.
struct TeamTaskChange {
    std::string event_type;
    std::string summary;
    TeamTaskKey key;
};
// "done" gives task_completed, "submitted" task_submitted, any other state
// task_reopened.
std::string_view task_state_event(std::string_view state);
// "任务状态无效" for anything but the four states.
std::expected<TeamTaskChange, std::string> task_state_change(std::string_view state, std::int64_t owner_seq);
// No date writes an empty due value, which clears the deadline.
TeamTaskChange task_due_change(const std::optional<std::string>& due_on, std::int64_t owner_seq);
TeamTaskChange task_delete_change(std::int64_t owner_seq);
// The name, or "同事" when there is none.
std::string display_name_or_colleague(const std::optional<std::string>& name);

struct TeamTaskView {
    std::string task_id;
    std::string team_project_id;
    std::string project_display_name;
    std::string title;
    std::optional<std::string> assignee_member_id;
    std::optional<std::string> assignee_display_name;
    std::optional<std::string> assignee_color;
    std::optional<std::string> due_on;
    bool overdue = false;
    std::string state;
    std::optional<std::string> output_kind;
    std::optional<std::string> node_key;
    std::string created_by_member_id;
    std::string created_at;
    std::string updated_at;
    bool can_assign = false;
    bool can_claim = false;
    bool can_edit = false;
};
std::string team_task_view_json(const TeamTaskView& view);

struct TeamTaskViewContext {
    const TeamRoster& roster;
    std::string team_project_id;
    std::string project_display_name;
    std::string caller_member_id;
    std::string owner_member_id;
    std::string today;
};
TeamTaskView build_team_task_view(const TeamTaskViewContext& context, std::string_view task_id,
                                  const TeamTaskRow& row);

// --- commands ---

struct NewTeamTask {
    std::string project_id;  // a team project id, or a local case linked to one
    std::string title;
    std::optional<std::string> assignee_member_id;
    std::optional<std::string> due_on;
    std::optional<std::string> output_kind;
    std::optional<std::string> node_key;
};
std::expected<TeamTaskView, std::string> create_team_task(const db::V5Database& database, const NewTeamTask& task,
                                                          const core::Clock& clock = core::system_clock_instance());
std::expected<TeamTaskView, std::string> assign_team_task(const db::V5Database& database, std::string_view project_id,
                                                          std::string_view task_id, std::string_view assignee,
                                                          const core::Clock& clock = core::system_clock_instance());
std::expected<TeamTaskView, std::string> claim_team_task(const db::V5Database& database, std::string_view project_id,
                                                         std::string_view task_id,
                                                         const core::Clock& clock = core::system_clock_instance());
std::expected<TeamTaskView, std::string> set_team_task_state(const db::V5Database& database,
                                                             std::string_view project_id, std::string_view task_id,
                                                             std::string_view state,
                                                             const core::Clock& clock = core::system_clock_instance());
std::expected<TeamTaskView, std::string> set_team_task_due(const db::V5Database& database, std::string_view project_id,
                                                           std::string_view task_id,
                                                           const std::optional<std::string>& due_on,
                                                           const core::Clock& clock = core::system_clock_instance());
std::expected<TeamTaskView, std::string> delete_team_task(const db::V5Database& database, std::string_view project_id,
                                                          std::string_view task_id,
                                                          const core::Clock& clock = core::system_clock_instance());

// --- lists ---

// Deadlines first (ascending), then by creation time and task id.
void order_team_task_views(std::vector<TeamTaskView>& views);
// The project's tasks that are not deleted.
std::expected<std::vector<TeamTaskView>, std::string> list_team_project_tasks(
    const db::V5Database& database, std::string_view project_id,
    const core::Clock& clock = core::system_clock_instance());
// The local member's tasks not done, across every project it sees.
std::expected<std::vector<TeamTaskView>, std::string> list_my_open_team_tasks(
    const db::V5Database& database, const core::Clock& clock = core::system_clock_instance());
std::string team_task_views_json(const std::vector<TeamTaskView>& views);

}  // namespace qm::collaboration::team
