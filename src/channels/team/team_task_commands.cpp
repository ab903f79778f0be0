/*
 * Carries out task commands on team projects and builds the task lists and their JSON. A command
 * gathers a TaskContext (caller, roster, project, current owner), checks input and rights against
 * it, and then hands a TeamTaskChange to one shared write path. That path never edits the task row
 * itself: it appends an event, has the task's row rebuilt from events, and reads the row back as
 * the answer. The lists read the same rows, turn them into views with the same builder and sort
 * them with one shared ordering. Failures travel as text in std::expected, so an error goes up
 * unchanged from the step that found it.
 */
#include "channels/team/team_task_commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "channels/lan/json_records.h"
#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_store.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/words.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// This specialization has to stand before the two encode_json_text calls near the end, since a
// template may not be specialized after it has been instantiated. A member added to TeamTaskView
// reaches the JSON only once it has an entry here.
template <>
struct qm::core::JsonRecord<t::TeamTaskView> {
    static constexpr std::string_view name = "TeamTaskView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamTaskView::task_id>("taskId"),
        json_field<&t::TeamTaskView::team_project_id>("teamProjectId"),
        json_field<&t::TeamTaskView::project_display_name>("projectDisplayName"),
        json_field<&t::TeamTaskView::title>("title"),
        json_field<&t::TeamTaskView::assignee_member_id>("assigneeMemberId"),
        json_field<&t::TeamTaskView::assignee_display_name>("assigneeDisplayName"),
        json_field<&t::TeamTaskView::assignee_color>("assigneeColor"),
        json_field<&t::TeamTaskView::due_on>("dueOn"),
        json_field<&t::TeamTaskView::overdue>("overdue"),
        json_field<&t::TeamTaskView::state>("state"),
        json_field<&t::TeamTaskView::output_kind>("outputKind"),
        json_field<&t::TeamTaskView::node_key>("nodeKey"),
        json_field<&t::TeamTaskView::created_by_member_id>("createdByMemberId"),
        json_field<&t::TeamTaskView::created_at>("createdAt"),
        json_field<&t::TeamTaskView::updated_at>("updatedAt"),
        json_field<&t::TeamTaskView::can_assign>("canAssign"),
        json_field<&t::TeamTaskView::can_claim>("canClaim"),
        json_field<&t::TeamTaskView::can_edit>("canEdit"),
    };
};

namespace qm::collaboration::team {

namespace {

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

constexpr std::string_view kRemovedMember = "已退出的成员";
constexpr std::string_view kNoColor = "#6B7280";

// Accepts only a real calendar day written as YYYY-MM-DD with leading zeros. The strict shape
// matters beyond input checks, because is_task_overdue and order_team_task_views compare dates as
// text, which matches date order only at a fixed width.
bool is_plain_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    int y = 0;
    unsigned m = 0, d = 0;
    // The results of from_chars can go unchecked: the loop above has proved that each of these
    // positions holds a digit, and at most four digits cannot overflow.
    std::from_chars(s.data(), s.data() + 4, y);
    std::from_chars(s.data() + 5, s.data() + 7, m);
    std::from_chars(s.data() + 8, s.data() + 10, d);
    // Catches days that have the right shape but do not exist. "2025-02-30" passes the digit test
    // as 2025, 2 and 30, then fails here, while "2024-02-29" passes as a leap day.
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

// Returns name first, colour second. A member missing from the roster is not an error, so views
// and messages can be built for tasks whose assignee has left.
std::pair<std::string, std::string> task_member_display(const TeamRoster& roster, std::string_view member_id) {
    const TeamRosterMember* m = find_roster_member(roster, member_id);
    if (!m) return {std::string(kRemovedMember), std::string(kNoColor)};
    return {m->display_name, m->color.empty() ? std::string(kNoColor) : m->color};
}

// The caller in the team, the project, its roster and its current owner.
struct TaskContext {
    TeamMembership membership;
    TeamRoster roster;
    TeamProjectLinkRow project;
    ProjectOwnerVersion owner;
    // The one test of project ownership used by the commands. It relies on the owner read when the
    // context was opened, not on a fresh read.
    bool caller_owns() const { return owner.owner_member_id == membership.local_member_id; }
};

// A team project id, or the id of a local case shared as the project.
std::expected<TeamProjectLinkRow, std::string> resolve_task_team_project(db::Connection& conn,
                                                                         std::string_view team_id,
                                                                         std::string_view project_id) {
    std::string team_project_id;
    // The id is first tried as a team project id. Whatever does not parse as one is looked up as a
    // local case, and a case with no link gets its own message saying that it has not been shared
    // with the team.
    if (auto id = parse_team_project_id(project_id)) {
        team_project_id = std::move(*id);
    } else {
        auto link = load_team_project_link_for_case(conn, team_id, project_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::unexpected(std::string("这个项目还没有分享到团队"));
        team_project_id = (*link)->team_project_id;
    }
    // Both routes end in this load, so an id that parses well but names no project of this team is
    // refused here too.
    auto project = load_team_project(conn, team_id, team_project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::unexpected(std::string("没有这个团队项目"));
    return std::move(**project);
}

// The same visibility test as in require_assignee_in_project, but worded for the caller. A failed
// lookup and a plain "not a member" stay apart: the first passes on the lookup's error, the second
// gives the fixed message.
std::expected<void, std::string> require_project_member(db::Connection& conn, std::string_view team_id,
                                                        const TeamRoster& roster, const TeamProjectLinkRow& project,
                                                        std::string_view member_id) {
    auto visible = can_see_team_project(conn, team_id, project.team_project_id, member_id, roster);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::unexpected(std::string("你不在这个项目的成员名单中"));
    return {};
}

// Runs in a fixed order because each step feeds the next: the membership gives the team id, the
// team id finds the project, and the roster and project decide whether the caller may see it. The
// owner is loaded last, so a caller outside the project is turned away before that. Commands
// therefore need no membership check of their own once they hold a context.
std::expected<TaskContext, std::string> open_task_context(const db::V5Database& database,
                                                          std::string_view project_id) {
    TaskContext ctx;
    {
        // This connection lives only in the inner block. The roster load below takes the whole
        // database rather than a connection, so none is held here while it runs.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
        auto m = require_active_team_membership(**conn);
        if (!m) return std::unexpected(m.error());
        ctx.membership = std::move(*m);
    }
    auto roster = load_team_roster_or_empty(database, ctx.membership);
    if (!roster) return std::unexpected(roster.error());
    ctx.roster = std::move(*roster);
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取团队项目失败: ", conn.error()));
    // A reference into ctx, so ctx.membership must not be moved from or replaced while the calls
    // below still use it.
    const std::string& team = ctx.membership.team_id;
    auto project = resolve_task_team_project(**conn, team, project_id);
    if (!project) return std::unexpected(project.error());
    ctx.project = std::move(*project);
    if (auto member = require_project_member(**conn, team, ctx.roster, ctx.project, ctx.membership.local_member_id);
        !member)
        return std::unexpected(member.error());
    auto owner = load_current_project_owner(**conn, team, ctx.project.team_project_id,
                                            ctx.project.created_by_member_id);
    if (!owner) return std::unexpected(owner.error());
    ctx.owner = std::move(*owner);
    return ctx;
}

// Checks the person who is to receive the task, not the caller. It judges by the roster and
// project in the context, and being in the team is not enough: the project must be visible to that
// member.
std::expected<void, std::string> require_assignee_in_project(const db::V5Database& database, const TaskContext& ctx,
                                                             std::string_view member_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目成员名单失败: ", conn.error()));
    auto visible = can_see_team_project(**conn, ctx.membership.team_id, ctx.project.team_project_id, member_id,
                                        ctx.roster);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::unexpected(std::string("经办人必须在项目名单内"));
    return {};
}

std::expected<std::optional<TeamTaskView>, std::string> load_team_task_view(const db::V5Database& database,
                                                                            const TaskContext& ctx,
                                                                            std::string_view task_id,
                                                                            const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取任务失败: ", conn.error()));
    auto row = load_team_task_row(**conn, ctx.membership.team_id, ctx.project.team_project_id, task_id);
    if (!row) return std::unexpected(row.error());
    // A missing row is a success with an empty optional, which leaves the wording to the caller,
    // since creating, assigning and claiming each report it differently.
    if (!*row) return std::optional<TeamTaskView>();
    // The owner is read again instead of being taken from ctx, so that can_assign and can_edit in
    // the answer follow the owner as it stands after the write.
    auto owner = load_current_project_owner(**conn, ctx.membership.team_id, ctx.project.team_project_id,
                                            ctx.project.created_by_member_id);
    if (!owner) return std::unexpected(owner.error());
    return std::optional<TeamTaskView>(build_team_task_view(
        {ctx.roster, ctx.project.team_project_id, ctx.project.display_name, ctx.membership.local_member_id,
         owner->owner_member_id, team_task_today(clock)},
        task_id, **row));
}

// Writes one task event of the local member's device; the append commits
// it before it returns.
std::expected<void, std::string> append_team_task_event(const db::V5Database& database,
                                                        const TeamMembership& membership,
                                                        std::string_view team_project_id, std::string_view event_type,
                                                        std::string_view object_key, std::string_view summary,
                                                        std::string_view occurred_at) {
    // Filled by position, so the order must match the members of NewLocalTeamEvent. The summary is
    // squeezed and cut to 120 here whatever the caller passed, and this is the same limit
    // normalize_task_title applies to titles.
    const NewLocalTeamEvent event{membership.team_id,
                                  std::string(team_project_id),
                                  membership.local_member_id,
                                  membership.local_device_id,
                                  std::string(event_type),
                                  "task",
                                  std::string(object_key),
                                  core::collapse_whitespace_truncate(summary, 120),
                                  std::string(occurred_at),
                                  std::nullopt};
    return append_local_team_event(database.pool(), event);
}

// Appends the change, rebuilds the task and answers its fresh view, or
// `missing` when the rebuild left no row.
std::expected<TeamTaskView, std::string> write_task_change(const db::V5Database& database, const TaskContext& ctx,
                                                           const std::string& task_id, TeamTaskChange change,
                                                           std::string_view missing, const core::Clock& clock) {
    // The change builders leave the task id unset; it is put in here, before the key is built.
    // Building the key can fail, and doing it first means that such a failure leaves no event
    // behind.
    change.key.task_id = task_id;
    auto object_key = build_task_event_key(change.key);
    if (!object_key) return std::unexpected(object_key.error());
    if (auto appended = append_team_task_event(database, ctx.membership, ctx.project.team_project_id,
                                               change.event_type, *object_key, change.summary,
                                               core::format_rfc3339(clock.now()));
        !appended)
        return std::unexpected(appended.error());
    {
        // The event is already committed at this point. An error from here on reports that the row
        // or its view could not be brought up to date; it does not take the event back.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取任务事件失败: ", conn.error()));
        // The row comes from a rebuild and not from the change just appended, so the result can
        // differ from what was asked. claim_team_task depends on this and looks at the view to see
        // who ended up with the task.
        if (auto rebuilt = rebuild_team_task_projection(**conn, ctx.roster, ctx.project.team_project_id,
                                                        ctx.project.created_by_member_id, task_id);
            !rebuilt)
            return std::unexpected(rebuilt.error());
    }
    auto view = load_team_task_view(database, ctx, task_id, clock);
    if (!view) return std::unexpected(view.error());
    if (!*view) return std::unexpected(std::string(missing));
    return std::move(**view);
}

// The checks of a change to an existing task: its row, not deleted, and
// the caller its owner or assignee.
std::expected<std::string, std::string> require_editable_task(const db::V5Database& database, const TaskContext& ctx,
                                                              std::string_view task_id) {
    // The trimmed id parsed here is also what the function returns. Callers must pass that one on
    // to the write, not the raw text they were given.
    auto id = parse_task_id(task_id);
    if (!id) return std::unexpected(id.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取任务失败: ", conn.error()));
    auto row = load_team_task_row(**conn, ctx.membership.team_id, ctx.project.team_project_id, *id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("没有这个任务"));
    if ((*row)->deleted_at) return std::unexpected(std::string("这个任务已删除"));
    // An unassigned task holds an empty optional, which never equals a member id, so only the
    // project owner can change it. build_team_task_view computes can_edit by the same rule, and
    // the two should change together.
    if (!ctx.caller_owns() && (*row)->assignee_member_id != ctx.membership.local_member_id)
        return std::unexpected(std::string("只有项目负责人或该任务经办人可以改这条任务"));
    return std::move(*id);
}

// The views of one project's rows, deleted ones left out; with `only_mine`
// also the tasks of others and the finished ones.
std::expected<std::vector<TeamTaskView>, std::string> list_team_task_views(
    db::Connection& conn, const TeamMembership& membership, const TeamRoster& roster,
    const TeamProjectLinkRow& project, const std::string& today, bool only_mine) {
    const std::string& team = membership.team_id;
    auto owner = load_current_project_owner(conn, team, project.team_project_id, project.created_by_member_id);
    if (!owner) return std::unexpected(owner.error());
    constexpr std::string_view prefix = "读取项目任务失败: ";
    // The column order is a contract with the reads below: column 0 is the task id and columns 1
    // to 14 fill TeamTaskRow by position. A new column has to be added in both places at the
    // matching spot.
    auto st = conn.query(
        "SELECT task_id, title, state, created_by_member_id, created_at, updated_at, source_device_id, "
        "assignee_member_id, due_on, output_kind, node_key, deleted_at, assignee_source, owner_seq, "
        "source_device_seq FROM premium_team_tasks WHERE team_id = ?1 AND team_project_id = ?2",
        team, project.team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    // Built once for the whole project, since owner, caller and date are the same for each of its
    // rows.
    const TeamTaskViewContext context{roster,       project.team_project_id, project.display_name,
                                      membership.local_member_id, owner->owner_member_id, today};
    std::vector<TeamTaskView> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        // A step that succeeds without a row marks the end of the result; a step that fails was
        // already returned as an error above, so a broken read is not mistaken for a short list.
        if (!*row) break;
        const std::string task_id = st->column_text(0);
        TeamTaskRow r{st->column_text(1),           st->column_text(2),           st->column_text(3),
                      st->column_text(4),           st->column_text(5),           st->column_text(6),
                      st->column_optional_text(7),  st->column_optional_text(8),  st->column_optional_text(9),
                      st->column_optional_text(10), st->column_optional_text(11), st->column_optional_text(12),
                      st->column_int64(13),         st->column_int64(14)};
        if (r.deleted_at) continue;
        // Unassigned tasks drop out here as well, because an empty assignee differs from the local
        // member. A submitted task stays, since only "done" counts as finished.
        if (only_mine && (r.assignee_member_id != membership.local_member_id || r.state == "done")) continue;
        out.push_back(build_team_task_view(context, task_id, r));
    }
    order_team_task_views(out);
    return out;
}

}  // namespace

// --- field rules ---

std::expected<std::string, std::string> parse_task_id(std::string_view text) {
    const std::string id(core::trim(text, core::is_ascii_whitespace));
    // Takes a UUID with dashes (36 characters) or without (32). Only length and alphabet are
    // checked, not where the dashes stand, and the letter case is kept as given.
    const bool shaped = id.size() >= 32 && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
                            return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                        });
    if (!shaped) return std::unexpected(std::string("任务标识无效"));
    return id;
}

std::expected<std::string, std::string> normalize_task_title(std::string_view text) {
    std::string title = core::collapse_whitespace_truncate(text, 120);
    if (title.empty()) return std::unexpected(std::string("任务标题不能为空"));
    return title;
}

// Three outcomes: an error for a malformed date, an empty optional for no date, and the trimmed
// date itself. No date is valid input, and in set_team_task_due it is how a date gets cleared.
std::expected<std::optional<std::string>, std::string> parse_task_due_on(const std::optional<std::string>& text) {
    auto due = core::trimmed_or_none(text, core::is_ascii_whitespace);
    if (!due) return std::optional<std::string>();
    if (!is_plain_date(*due)) return std::unexpected(std::string("任务期限必须是 YYYY-MM-DD"));
    return due;
}

std::expected<std::optional<std::string>, std::string> parse_task_output_kind(const std::optional<std::string>& text) {
    auto kind = core::trimmed_or_none(text, core::is_ascii_whitespace);
    if (!kind) return std::optional<std::string>();
    // Kinds are not checked against a list; any lowercase word with underscores up to 32
    // characters goes through. Capitals, digits and dashes are refused.
    if (kind->size() > 32 ||
        !std::all_of(kind->begin(), kind->end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        return std::unexpected(std::string("产出物类型无效"));
    return kind;
}

std::expected<std::optional<std::string>, std::string> parse_task_node_key(const std::optional<std::string>& text) {
    auto node = core::trimmed_or_none(text, core::is_ascii_whitespace);
    if (!node) return std::optional<std::string>();
    // The limit counts bytes, not characters. In UTF-8 a common Chinese character takes three
    // bytes, so ten of them (30 bytes) fit and eleven (33) do not.
    if (node->size() > 32 || node->find('|') != std::string::npos)
        return std::unexpected(std::string("计划节点标识无效"));
    return node;
}

// Matching is exact after trimming, so "Done" is refused. A state added here also needs a branch
// in task_state_change and an event in task_state_event.
std::expected<std::string, std::string> parse_task_state(std::string_view text) {
    const std::string state(core::trim(text, core::is_ascii_whitespace));
    if (state != "todo" && state != "doing" && state != "submitted" && state != "done")
        return std::unexpected(std::string("任务状态无效"));
    return state;
}

std::string team_task_today(const core::Clock& clock) {
    // The day is taken at a fixed offset of UTC+8, whatever the machine's time zone. An instant of
    // 2025-01-01T17:00:00Z is written as 2025-01-02T01:00:00+08:00, and its first ten characters
    // give 2025-01-02.
    return core::format_rfc3339_offset(clock.now(), 8 * 3600, core::Rfc3339Digits::Seconds).substr(0, 10);
}

// A task is late only from the day after its due date: due 2025-03-10 is not overdue on that day
// but is on 2025-03-11. Submitted tasks can still be overdue; done ones cannot.
bool is_task_overdue(const std::optional<std::string>& due_on, std::string_view state, std::string_view today) {
    if (!due_on || state == "done") return false;
    const std::string_view due = core::trim(*due_on, core::is_ascii_whitespace);
    // The date is checked again because it comes from a stored row. Text that is not a proper date
    // counts as not overdue instead of being compared.
    return is_plain_date(due) && due < today;
}

// --- task changes ---

std::string_view task_state_event(std::string_view state) {
    if (state == "done") return "task_completed";
    if (state == "submitted") return "task_submitted";
    return "task_reopened";
}

// Checks the state itself instead of relying on parse_task_state, because task_state_event would
// turn an unknown word into a reopening.
std::expected<TeamTaskChange, std::string> task_state_change(std::string_view state, std::int64_t owner_seq) {
    std::string_view summary;
    if (state == "done") summary = "完成了任务";
    else if (state == "submitted") summary = "提交了任务";
    else if (state == "doing") summary = "开始处理任务";
    else if (state == "todo") summary = "重新打开了任务";
    else return std::unexpected(std::string("任务状态无效"));
    TeamTaskChange change{std::string(task_state_event(state)), std::string(summary), {}};
    change.key.state = std::string(state);
    change.key.owner_seq = owner_seq;
    return change;
}

TeamTaskChange task_due_change(const std::optional<std::string>& due_on, std::int64_t owner_seq) {
    TeamTaskChange change{"task_due_set", "改了任务期限", {}};
    // Clearing a date stores an empty string here, whereas changes that do not concern the date
    // leave the field as it was initialised. order_team_task_views accordingly treats an empty
    // date like none at all.
    change.key.due_on = due_on.value_or("");
    change.key.owner_seq = owner_seq;
    return change;
}

// The key needs nothing but the owner sequence, as the task id is added by write_task_change.
TeamTaskChange task_delete_change(std::int64_t owner_seq) {
    TeamTaskChange change{"task_deleted", "删除了任务", {}};
    change.key.owner_seq = owner_seq;
    return change;
}

std::string display_name_or_colleague(const std::optional<std::string>& name) { return name.value_or("同事"); }

TeamTaskView build_team_task_view(const TeamTaskViewContext& c, std::string_view task_id, const TeamTaskRow& row) {
    TeamTaskView v;
    v.task_id = std::string(task_id);
    v.team_project_id = c.team_project_id;
    v.project_display_name = c.project_display_name;
    v.title = row.title;
    v.assignee_member_id = row.assignee_member_id;
    // Name and colour stay unset for an unassigned task, so the fallback for departed members
    // appears only where an assignee is really recorded.
    if (row.assignee_member_id) {
        auto [name, color] = task_member_display(c.roster, *row.assignee_member_id);
        v.assignee_display_name = std::move(name);
        v.assignee_color = std::move(color);
    }
    v.due_on = row.due_on;
    v.overdue = is_task_overdue(row.due_on, row.state, c.today);
    v.state = row.state;
    v.output_kind = row.output_kind;
    v.node_key = row.node_key;
    v.created_by_member_id = row.created_by_member_id;
    v.created_at = row.created_at;
    v.updated_at = row.updated_at;
    v.can_assign = c.caller_member_id == c.owner_member_id;
    // The three flags describe this caller's rights for display; the commands check on their own
    // and do not read them. With an unassigned task and a caller who is not the owner, can_claim
    // is true while can_assign and can_edit are false.
    v.can_claim = !row.assignee_member_id;
    v.can_edit = v.can_assign || row.assignee_member_id == c.caller_member_id;
    return v;
}

std::string team_task_view_json(const TeamTaskView& view) { return core::encode_json_text(view); }

// --- commands ---

std::expected<TeamTaskView, std::string> create_team_task(const db::V5Database& database, const NewTeamTask& task,
                                                          const core::Clock& clock) {
    // All checks run before the write, so refused input leaves no event. The context comes first
    // because the ownership test and the assignee test both need it.
    auto ctx = open_task_context(database, task.project_id);
    if (!ctx) return std::unexpected(ctx.error());
    if (!ctx->caller_owns()) return std::unexpected(std::string("只有项目负责人可以建任务"));
    auto title = normalize_task_title(task.title);
    if (!title) return std::unexpected(title.error());
    auto due = parse_task_due_on(task.due_on);
    if (!due) return std::unexpected(due.error());
    auto kind = parse_task_output_kind(task.output_kind);
    if (!kind) return std::unexpected(kind.error());
    auto node = parse_task_node_key(task.node_key);
    if (!node) return std::unexpected(node.error());
    // Leaving out the assignee is allowed and makes a task that members can claim later; only a
    // named assignee has to pass the project check.
    auto assignee = core::trimmed_or_none(task.assignee_member_id, core::is_ascii_whitespace);
    if (assignee)
        if (auto ok = require_assignee_in_project(database, *ctx, *assignee); !ok) return std::unexpected(ok.error());
    // The title travels as the event's summary, where other changes put a short phrase. Raising
    // the title limit alone would therefore have no effect past the 120 kept by
    // append_team_task_event.
    TeamTaskChange change{"task_created", *title, {}};
    change.key.assignee = assignee;
    change.key.due_on = *due;
    change.key.output_kind = *kind;
    change.key.node_key = *node;
    change.key.owner_seq = ctx->owner.owner_seq;
    return write_task_change(database, *ctx, core::new_uuid_v4(), std::move(change), "写入任务失败", clock);
}

std::expected<TeamTaskView, std::string> assign_team_task(const db::V5Database& database, std::string_view project_id,
                                                          std::string_view task_id, std::string_view assignee,
                                                          const core::Clock& clock) {
    auto ctx = open_task_context(database, project_id);
    if (!ctx) return std::unexpected(ctx.error());
    if (!ctx->caller_owns()) return std::unexpected(std::string("只有项目负责人可以派单"));
    auto id = parse_task_id(task_id);
    if (!id) return std::unexpected(id.error());
    // Unlike in create_team_task, a blank assignee is an error here, so this command cannot be
    // used to take a task away from someone without naming a successor.
    const std::string member(core::trim(assignee, core::is_ascii_whitespace));
    if (member.empty()) return std::unexpected(std::string("请选择经办人"));
    if (auto ok = require_assignee_in_project(database, *ctx, member); !ok) return std::unexpected(ok.error());
    TeamTaskChange change{"task_assigned", "派给" + task_member_display(ctx->roster, member).first, {}};
    change.key.assignee = member;
    change.key.owner_seq = ctx->owner.owner_seq;
    return write_task_change(database, *ctx, *id, std::move(change), "派单失败", clock);
}

// Works in two stages. A look at the current row answers the clear cases without writing;
// otherwise a claim is appended and the rebuilt row decides who holds the task. Any project member
// may call it, so there is no ownership test.
std::expected<TeamTaskView, std::string> claim_team_task(const db::V5Database& database, std::string_view project_id,
                                                         std::string_view task_id, const core::Clock& clock) {
    auto ctx = open_task_context(database, project_id);
    if (!ctx) return std::unexpected(ctx.error());
    auto id = parse_task_id(task_id);
    if (!id) return std::unexpected(id.error());
    const std::string& me = ctx->membership.local_member_id;
    // Copied out of the block so that its connection is gone before the view or the write acquires
    // one of its own.
    std::optional<TeamTaskRow> row;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取任务失败: ", conn.error()));
        auto held = load_team_task_row(**conn, ctx->membership.team_id, ctx->project.team_project_id, *id);
        if (!held) return std::unexpected(held.error());
        row = std::move(*held);
    }
    if (row && row->assignee_member_id) {
        // Claiming a task one already holds succeeds with the current view and appends nothing, so
        // repeating the command is harmless.
        if (*row->assignee_member_id == me) {
            auto view = load_team_task_view(database, *ctx, *id, clock);
            if (!view) return std::unexpected(view.error());
            if (!*view) return std::unexpected(std::string("认领失败"));
            return std::move(**view);
        }
        const std::string name = task_member_display(ctx->roster, *row->assignee_member_id).first;
        // The source only picks the wording: taken by a colleague's own claim, or handed out by
        // assignment. Either way the claim is refused.
        if (row->assignee_source == "claimed") return std::unexpected("已被" + name + "认领");
        return std::unexpected("该任务已派给" + name);
    }
    TeamTaskChange change{"task_claimed", "认领了任务", {}};
    change.key.assignee = me;
    change.key.owner_seq = ctx->owner.owner_seq;
    auto view = write_task_change(database, *ctx, *id, std::move(change), "认领失败", clock);
    if (!view) return std::unexpected(view.error());
    // The rebuild may settle on another member even though our event was written, so success is
    // judged by the assignee in the view and not by the append. An empty assignee also counts as a
    // lost claim, and the name then falls back to a general word for colleague.
    if (view->assignee_member_id != me)
        return std::unexpected("已被" + display_name_or_colleague(view->assignee_display_name) + "认领");
    return view;
}

std::expected<TeamTaskView, std::string> set_team_task_state(const db::V5Database& database,
                                                             std::string_view project_id, std::string_view task_id,
                                                             std::string_view state_text, const core::Clock& clock) {
    auto state = parse_task_state(state_text);
    if (!state) return std::unexpected(state.error());
    auto ctx = open_task_context(database, project_id);
    if (!ctx) return std::unexpected(ctx.error());
    auto id = require_editable_task(database, *ctx, task_id);
    if (!id) return std::unexpected(id.error());
    auto change = task_state_change(*state, ctx->owner.owner_seq);
    if (!change) return std::unexpected(change.error());
    return write_task_change(database, *ctx, *id, std::move(*change), "更新任务失败", clock);
}

std::expected<TeamTaskView, std::string> set_team_task_due(const db::V5Database& database, std::string_view project_id,
                                                           std::string_view task_id,
                                                           const std::optional<std::string>& due_on,
                                                           const core::Clock& clock) {
    auto due = parse_task_due_on(due_on);
    if (!due) return std::unexpected(due.error());
    auto ctx = open_task_context(database, project_id);
    if (!ctx) return std::unexpected(ctx.error());
    auto id = require_editable_task(database, *ctx, task_id);
    if (!id) return std::unexpected(id.error());
    // An empty date is passed on as a change in its own right, which clears the date instead of
    // leaving it alone.
    return write_task_change(database, *ctx, *id, task_due_change(*due, ctx->owner.owner_seq), "更新任务失败",
                             clock);
}

std::expected<TeamTaskView, std::string> delete_team_task(const db::V5Database& database, std::string_view project_id,
                                                          std::string_view task_id, const core::Clock& clock) {
    auto ctx = open_task_context(database, project_id);
    if (!ctx) return std::unexpected(ctx.error());
    auto id = require_editable_task(database, *ctx, task_id);
    if (!id) return std::unexpected(id.error());
    // The answer is a view of the task just deleted, which works only while the rebuild keeps the
    // row and marks it through deleted_at. The lists skip such rows, and require_editable_task
    // refuses any further change to them.
    return write_task_change(database, *ctx, *id, task_delete_change(ctx->owner.owner_seq), "更新任务失败",
                             clock);
}

// --- lists ---

void order_team_task_views(std::vector<TeamTaskView>& views) {
    // Dated tasks come first, earliest first, then the undated ones; ties go by creation time and
    // then by id, so the order does not depend on how the rows were read. With dates 2025-05-02,
    // none and 2025-05-01, the result is 2025-05-01, 2025-05-02, none.
    std::stable_sort(views.begin(), views.end(), [](const TeamTaskView& a, const TeamTaskView& b) {
        const bool a_due = a.due_on && !a.due_on->empty(), b_due = b.due_on && !b.due_on->empty();
        if (a_due != b_due) return a_due;
        // Reading both dates is valid here: the line above has returned unless the two flags
        // agree, so a_due being true means that both tasks have one.
        if (a_due && *a.due_on != *b.due_on) return *a.due_on < *b.due_on;
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        return a.task_id < b.task_id;
    });
}

std::expected<std::vector<TeamTaskView>, std::string> list_team_project_tasks(const db::V5Database& database,
                                                                              std::string_view project_id,
                                                                              const core::Clock& clock) {
    auto ctx = open_task_context(database, project_id);
    if (!ctx) return std::unexpected(ctx.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目任务失败: ", conn.error()));
    // Passing false keeps finished tasks and those of other members, so this is the full project
    // list apart from deleted rows.
    return list_team_task_views(**conn, ctx->membership, ctx->roster, ctx->project, team_task_today(clock), false);
}

// Spans projects, so it cannot use open_task_context, which needs one project id. It repeats the
// membership and roster steps and replaces the check on a single project with a filter over all
// the team's links.
std::expected<std::vector<TeamTaskView>, std::string> list_my_open_team_tasks(const db::V5Database& database,
                                                                              const core::Clock& clock) {
    TeamMembership membership;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
        auto m = require_active_team_membership(**conn);
        if (!m) return std::unexpected(m.error());
        membership = std::move(*m);
    }
    auto roster = load_team_roster_or_empty(database, membership);
    if (!roster) return std::unexpected(roster.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目任务失败: ", conn.error()));
    auto links = list_team_project_links(**conn, membership.team_id);
    if (!links) return std::unexpected(links.error());
    auto visible = filter_visible_team_projects(**conn, membership, *roster, *links);
    if (!visible) return std::unexpected(visible.error());
    // Taken once before the loop, so that tasks of different projects are judged overdue against
    // the same day even if midnight passes meanwhile.
    const std::string today = team_task_today(clock);
    std::vector<TeamTaskView> all;
    for (const auto& link : *visible) {
        auto views = list_team_task_views(**conn, membership, *roster, link, today, true);
        // One project that cannot be read fails the whole list, so the caller never gets a partial
        // list that looks complete.
        if (!views) return std::unexpected(views.error());
        std::move(views->begin(), views->end(), std::back_inserter(all));
    }
    // Each project's views arrive already sorted, but joined together they are only sorted in
    // runs, so the combined list needs its own pass.
    order_team_task_views(all);
    return all;
}

std::string team_task_views_json(const std::vector<TeamTaskView>& views) { return core::encode_json_text(views); }

}  // namespace qm::collaboration::team
