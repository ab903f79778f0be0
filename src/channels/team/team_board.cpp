/*
 * Builds the JSON of the team board, one entry for each project the local member may see. The
 * overview reads membership and roster first, because the visible projects, the members and the
 * owner are all worked out from them. For each project it settles the member list, derives the
 * owner from that list, and then adds counts, the latest activity and the sync state. A failed
 * read there gives up the whole board with an error, while the history of member names is optional
 * and may come back incomplete.
 */
#include "channels/team/team_board.h"

#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_store.h"
#include "channels/team/team_sync.h"
#include "channels/team/team_task_commands.h"
#include "foundation/core/json.h"

namespace qm::collaboration::team {

namespace {

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// Stands in for a member without a colour, but only in the history; member_json passes the colour
// on as it is.
constexpr std::string_view kNoColor = "#6B7280";

core::Json member_json(const TeamProjectMemberView& m) {
    core::Json j = core::Json::object();
    j["memberId"] = m.member_id;
    j["displayName"] = m.display_name;
    j["color"] = m.color;
    j["role"] = m.role;
    return j;
}

}  // namespace

// An unknown key gives no title rather than the raw key, and the overview then goes on to the next
// activity item.
std::optional<std::string> plan_node_title(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kNodes[] = {
        {"open", "开案"},        {"send_checklist", "发首轮清单"}, {"collect_review", "收料与核对"},
        {"interview", "访谈"},   {"facts_draft", "事实稿"},       {"deliver", "交稿"},
    };
    for (const auto& [k, title] : kNodes)
        if (k == key) return std::string(title);
    return std::nullopt;
}

// Collects the latest known look of everyone who was ever on a stored roster, so members who have
// left can still be named. Rosters are read from the highest roster_seq down and try_emplace keeps
// the first entry: a member called A in version 3 and B in version 5 stays B. It never reports an
// error; without a connection or a query the map is empty.
std::unordered_map<std::string, diligence::TeamMemberLook> load_roster_member_history(db::Pool& pool,
                                                                                    std::string_view team_id) {
    std::unordered_map<std::string, diligence::TeamMemberLook> out;
    auto conn = pool.acquire();
    if (!conn) return out;
    auto st = (*conn)->query("SELECT roster_json FROM premium_team_ed25519_roster_versions WHERE team_id = ?1 "
                             "ORDER BY roster_seq DESC",
                             team_id);
    if (!st) return out;
    for (;;) {
        // A failed step ends the loop just as the last row does, and what was collected so far is
        // returned.
        auto row = st->step();
        if (!row || !*row) break;
        auto roster = read_team_roster(st->column_text(0));
        // One unreadable roster is skipped, so the older versions still contribute their members.
        if (!roster) continue;
        for (const auto& m : roster->members)
            out.try_emplace(m.member_id,
                            diligence::TeamMemberLook{m.display_name, m.color.empty() ? std::string(kNoColor) : m.color});
    }
    return out;
}

// Makes one entry for each event and keeps their order, which the overview relies on when it takes
// the first item. The current members and the history are handed over separately, so the builder
// can tell them apart.
std::vector<diligence::TeamActivityEntry> team_activity_items(
    const TeamRoster& roster, const std::unordered_map<std::string, diligence::TeamMemberLook>& history,
    const std::vector<TeamEventRow>& events) {
    std::vector<diligence::TeamActivityMember> current;
    for (const auto& m : roster.members) current.push_back({m.member_id, m.display_name, m.color});
    std::vector<diligence::TeamActivityEntry> out;
    for (const auto& e : events)
        out.push_back(diligence::build_team_activity_entry({e.member_id, e.event_type, e.object_kind, e.object_key,
                                                            e.summary, e.occurred_at, e.received_at, e.origin,
                                                            e.aligned, e.material_sha256},
                                                           current, history));
    return out;
}

// Tries three sources in turn: the first member with the owner role, then the project's creator if
// listed, and last the creator's id with a general label. The id can therefore belong to someone
// outside the member list, but there is always an entry to show.
std::pair<std::string, std::string> project_owner_entry(const TeamProjectLinkRow& project,
                                                        const std::vector<TeamProjectMemberView>& members) {
    for (const auto& m : members)
        if (m.role == "owner") return {m.member_id, m.display_name};
    for (const auto& m : members)
        if (m.member_id == project.created_by_member_id) return {m.member_id, m.display_name};
    return {project.created_by_member_id, "项目负责人"};
}

// A project without a list of its own is open to the whole roster, with its creator as owner; the
// views passed in are then dropped.
std::vector<TeamProjectMemberView> project_member_entries(const TeamRoster& roster, const TeamProjectLinkRow& project,
                                                          std::vector<TeamProjectMemberView> members, bool own_list) {
    if (own_list) return members;
    return roster_member_views_with_owner(roster, project.created_by_member_id);
}

// Returns either the complete board or the first error, never a board with some projects left out
// because of a failed read.
std::expected<std::string, std::string> team_board_overview(const db::V5Database& database, const core::Clock& clock) {
    core::Json board = core::Json::object();
    board["projects"] = core::Json::array();
    auto membership = load_team_membership(database);
    if (!membership) return std::unexpected(membership.error());
    // Belonging to no team is not an error: the page gets an empty project list.
    if (!*membership) return core::to_json_text(board);
    const TeamMembership& me = **membership;
    const std::string& team = me.team_id;
    auto roster = load_team_roster_or_empty(database, me);
    if (!roster) return std::unexpected(roster.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取团队项目失败: ", conn.error()));
    auto all_links = list_team_project_links(**conn, team);
    if (!all_links) return std::unexpected(all_links.error());
    auto links = filter_visible_team_projects(**conn, me, *roster, *all_links);
    if (!links) return std::unexpected(links.error());
    // Takes a connection of its own while `conn` is still held.
    const auto history = load_roster_member_history(database.pool(), team);
    // Read once, so all projects are measured against the same day even if midnight passes during
    // the loop.
    const std::string today = team_task_today(clock);

    for (const auto& link : *links) {
        auto count = count_team_project_members(**conn, team, link.team_project_id);
        if (!count) return std::unexpected(count.error());
        auto views = list_team_project_member_views(**conn, team, link.team_project_id, *roster);
        if (!views) return std::unexpected(views.error());
        // The stored member count decides whether the project has its own list. The result must be
        // settled before the owner is looked up, since the owner comes from this list and not from
        // the raw views.
        const auto members = project_member_entries(*roster, link, std::move(*views), *count > 0);
        const auto [owner_id, owner_name] = project_owner_entry(link, members);
        auto mode = load_project_review_mode(**conn, team, link.team_project_id);
        if (!mode) return std::unexpected(mode.error());
        // Needs the owner just derived, so it cannot move further up.
        auto owner_version = load_current_project_owner(**conn, team, link.team_project_id, owner_id);
        if (!owner_version) return std::unexpected(owner_version.error());
        auto rejected = load_rejected_count(**conn, team, link.team_project_id);
        if (!rejected) return std::unexpected(rejected.error());

        // Deleted tasks are left out by the query and done ones still count in the total. With one
        // open and one done task of mine and one unassigned, tasks is 3 and mine is 1.
        std::int64_t tasks = 0, overdue = 0, mine = 0;
        {
            constexpr std::string_view prefix = "读取项目任务计数失败: ";
            auto st = (*conn)->query("SELECT assignee_member_id, state, due_on FROM premium_team_tasks WHERE team_id = "
                                     "?1 AND team_project_id = ?2 AND deleted_at IS NULL",
                                     team, link.team_project_id);
            if (!st) return std::unexpected(db_text(prefix, st.error()));
            for (;;) {
                auto row = st->step();
                // Unlike in the history, a failed step is an error here, because stopping early
                // would show counts that are too low.
                if (!row) return std::unexpected(db_text(prefix, row.error()));
                if (!*row) break;
                const auto assignee = st->column_optional_text(0);
                const std::string state = st->column_text(1);
                ++tasks;
                if (is_task_overdue(st->column_optional_text(2), state, today)) ++overdue;
                // A task without an assignee never equals the local id, so it is not counted as
                // mine.
                if (assignee == me.local_member_id && state != "done") ++mine;
            }
        }
        auto events = list_team_events(database.pool(), team, link.team_project_id);
        if (!events) return std::unexpected(events.error());
        std::optional<std::string> last_output, node_title;
        // The time comes from the first item whatever it is, the node from the first item whose
        // key has a title. If the first has no node, the second an unknown key and the third
        // "interview", the time is the first item's and the title the third's. That is why the
        // loop ends only on a title.
        for (const auto& item : team_activity_items(*roster, history, *events)) {
            if (!last_output) last_output = item.occurred_at;
            if (!node_title && item.node_key) node_title = plan_node_title(*item.node_key);
            if (node_title) break;
        }

        core::Json p = core::Json::object();
        // A missing value is written as null, so every project entry has the same keys.
        const auto opt = [](const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); };
        p["teamProjectId"] = link.team_project_id;
        p["displayName"] = link.display_name;
        p["localCaseId"] = opt(link.local_case_id);
        p["linked"] = link.linked;
        p["ownerMemberId"] = owner_id;
        p["ownerDisplayName"] = owner_name;
        p["currentNodeTitle"] = opt(node_title);
        p["lastOutputAt"] = opt(last_output);
        // Counts the settled list, so a project without its own list reports the whole roster and
        // not 0.
        p["memberCount"] = members.size();
        p["members"] = core::Json::array();
        for (const auto& m : members) p["members"].push_back(member_json(m));
        // Follows the derived owner, so a creator may edit when no member has the owner role.
        p["canEditMembers"] = me.local_member_id == owner_id;
        p["reviewMode"] = *mode;
        p["taskCount"] = tasks;
        p["overdueCount"] = overdue;
        p["myOpenCount"] = mine;
        // The page's own keys after the summary's.
        p["ownerSeq"] = owner_version->owner_seq;
        p["syncIssue"] = opt(index_sync_error_for_project(link.team_project_id));
        p["rejectedEventCount"] = *rejected;
        board["projects"].push_back(std::move(p));
    }
    return core::to_json_text(board);
}

}  // namespace qm::collaboration::team
