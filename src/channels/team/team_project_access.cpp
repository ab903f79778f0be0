/*
 * Decides who may see a team project, who owns it, and how its member list, its owner and its tie
 * to a local case may change. Stored member rows are combined with the team roster: the rows say
 * who is listed and in which role, while the roster supplies names and colours and says who is
 * still in the team. A project with no member rows is open to the whole roster, and the first
 * stored row turns it into a restricted one. Ownership is a numbered version, so list edits
 * compare that number and hand-overs raise it by one. Both kinds of change are written inside a
 * callback of the event append, then the list is read back for the caller.
 */
#include "channels/team/team_project_access.h"

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_events.h"
#include "channels/team/team_ingest.h"
#include "channels/team/team_project_replay.h"
#include "channels/team/team_reviews.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"

#include <map>
#include <set>
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;

// Binds the view's members to their JSON key names for team_project_members_json. The strings are
// what readers of the JSON see, so a member can be renamed in C++ without touching the output, but
// changing a string changes the format.
template <>
struct qm::core::JsonRecord<t::TeamProjectMemberView> {
    static constexpr std::string_view name = "TeamProjectMemberView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamProjectMemberView::member_id>("memberId"),
        json_field<&t::TeamProjectMemberView::display_name>("displayName"),
        json_field<&t::TeamProjectMemberView::color>("color"),
        json_field<&t::TeamProjectMemberView::role>("role"),
    };
};

namespace qm::collaboration::team {

namespace {

constexpr std::string_view kNotInTeam = "尚未加入团队";
// Used both for a project of another team and for a project the member may not see, so the caller
// gets the same answer in the two cases.
constexpr std::string_view kNotOnProject = "你不在这个项目的成员名单中";

// Joins prefix and error text with nothing in between, so each prefix has to bring its own
// separator, as in "读取团队项目失败: ".
std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// Folds three outcomes into two: a failed load and a successful load that found no membership both
// become errors, so callers hold a usable membership after a single check. The double dereference
// goes through the expected and then the optional inside it.
std::expected<TeamMembership, std::string> require_membership(const db::V5Database& database) {
    auto loaded = load_team_membership(database);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(std::string(kNotInTeam));
    return std::move(**loaded);
}

}  // namespace

// Returns the trimmed id, and callers must go on with that value rather than their input, or later
// comparisons would see the stray whitespace. The limit is in bytes, counted after trimming: an id
// of 42 three-byte Chinese characters is 126 bytes and passes, one of 43 is 129 and fails.
std::expected<std::string, std::string> validate_project_member_id(std::string_view text) {
    std::string member_id(core::trim_unicode_whitespace(text));
    if (member_id.empty() || member_id.size() > 128) return std::unexpected(std::string("项目成员标识无效"));
    return member_id;
}

// Trims, then compares exactly: " owner " comes back as "owner", while "Owner" is refused.
std::expected<std::string, std::string> parse_project_member_role(std::string_view text) {
    std::string role(core::trim_unicode_whitespace(text));
    if (role != "owner" && role != "member") return std::unexpected(std::string("项目成员角色无效"));
    return role;
}

// Covers the "none" half of the one-owner rule; the loop in set_team_project_members refuses a
// second owner as it meets one.
std::expected<std::string, std::string> require_owner_in_member_list(const std::optional<std::string>& owner) {
    if (!owner) return std::unexpected(std::string("项目名单必须包含负责人"));
    return *owner;
}

// The role is handed in by the caller because it belongs to the project, not to the roster entry.
// An empty colour is replaced here, so views built this way carry a colour even when the roster
// has none.
TeamProjectMemberView project_member_view(const TeamRosterMember& m, std::string role) {
    return {m.member_id, m.display_name, m.color.empty() ? std::string("#6B7280") : m.color, std::move(role)};
}

// Looks the row's member up in the roster and yields nothing when they are no longer there. The
// row can therefore still exist in the table while the person is missing from the views built from
// it.
std::optional<TeamProjectMemberView> project_member_view_from_row(const TeamProjectMemberRow& row,
                                                                  const TeamRoster& roster) {
    const TeamRosterMember* m = find_roster_member(roster, row.member_id);
    if (!m) return std::nullopt;
    return project_member_view(*m, row.role);
}

std::vector<TeamProjectMemberView> roster_member_views_with_owner(const TeamRoster& roster,
                                                                  const std::optional<std::string>& owner_member_id) {
    std::vector<TeamProjectMemberView> out;
    // Comparing a string with an empty optional is false, so without an owner id everyone becomes
    // "member". The same happens when the owner id is not on the roster.
    for (const auto& m : roster.members)
        out.push_back(project_member_view(m, m.member_id == owner_member_id ? "owner" : "member"));
    return out;
}

std::string team_project_members_json(const std::vector<TeamProjectMemberView>& members) {
    return core::encode_json_text(members);
}

// Separates "could not load" from "nothing there yet": the first stays an error, the second gives
// a roster that has the team's identity but no members. With such a roster can_see_team_project
// finds nobody, so a missing roster closes projects rather than opening them.
std::expected<TeamRoster, std::string> load_team_roster_or_empty(const db::V5Database& database,
                                                                 const TeamMembership& membership) {
    auto roster = load_verified_team_roster(database, membership);
    if (!roster) return std::unexpected(roster.error());
    if (*roster) return std::move(**roster);
    TeamRoster empty;
    empty.team_id = membership.team_id;
    empty.team_name = membership.team_name;
    empty.leader_pubkey = membership.leader_pubkey_hex;
    // The time of this call, not a stored value, so two loads without a roster can differ here.
    empty.updated_at = core::now_rfc3339();
    return empty;
}

// Keeps the order of the rows but drops members who are off the roster. The result can be shorter
// than count_team_project_members reports, even empty for a project that has rows, so don't use
// its size to tell whether a list is stored.
std::expected<std::vector<TeamProjectMemberView>, std::string> list_team_project_member_views(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id, const TeamRoster& roster) {
    auto rows = list_team_project_member_rows(conn, team_id, team_project_id);
    if (!rows) return std::unexpected(rows.error());
    std::vector<TeamProjectMemberView> out;
    for (const auto& row : *rows)
        if (auto view = project_member_view_from_row(row, roster)) out.push_back(std::move(*view));
    return out;
}

// Two rules, chosen by the number of stored rows. With none, being on the roster is enough.
// Otherwise the member must be listed and also still be on the roster: with rows for A and B, and
// B gone from the roster, A sees the project and B does not.
std::expected<bool, std::string> can_see_team_project(db::Connection& conn, std::string_view team_id,
                                                      std::string_view team_project_id, std::string_view member_id,
                                                      const TeamRoster& roster) {
    auto count = count_team_project_members(conn, team_id, team_project_id);
    if (!count) return std::unexpected(count.error());
    // Tests the raw row count, not the filtered views. If each listed member has left the roster
    // the views are empty but the count is not, and the project stays closed instead of opening to
    // the whole team.
    if (*count == 0) return find_roster_member(roster, member_id) != nullptr;
    auto views = list_team_project_member_views(conn, team_id, team_project_id, roster);
    if (!views) return std::unexpected(views.error());
    for (const auto& v : *views)
        if (v.member_id == member_id) return true;
    return false;
}

// Keeps the input order and judges visibility for the local member. One failed check fails the
// whole call, so a caller never takes a partial list for the complete one. Each project costs at
// least one query, and a second when it has member rows.
std::expected<std::vector<TeamProjectLinkRow>, std::string> filter_visible_team_projects(
    db::Connection& conn, const TeamMembership& membership, const TeamRoster& roster,
    const std::vector<TeamProjectLinkRow>& projects) {
    std::vector<TeamProjectLinkRow> out;
    for (const auto& project : projects) {
        auto visible =
            can_see_team_project(conn, membership.team_id, project.team_project_id, membership.local_member_id, roster);
        if (!visible) return std::unexpected(visible.error());
        if (*visible) out.push_back(project);
    }
    return out;
}

// A gate rather than a loader: success carries no data and means that the member may see the
// project. Membership and roster are read afresh on each call, so the answer does not depend on
// what the caller loaded earlier.
std::expected<void, std::string> load_team_project_state(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view team_project_id,
                                                         std::string_view member_id) {
    auto membership = require_membership(database);
    if (!membership) return std::unexpected(membership.error());
    // The roster loaded below belongs to the local team, so judging a project of another team
    // against it would be meaningless.
    if (membership->team_id != team_id) return std::unexpected(std::string(kNotOnProject));
    auto roster = load_team_roster_or_empty(database, *membership);
    if (!roster) return std::unexpected(roster.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目成员名单失败: ", conn.error()));
    auto visible = can_see_team_project(**conn, team_id, team_project_id, member_id, *roster);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::unexpected(std::string(kNotOnProject));
    return {};
}

// Passes the visibility gate first, then answers from the stored rows or, when there are none,
// from the roster. With no rows, creator A and roster A, B, C, the result is A as owner and B and
// C as members, though none of that is stored in the member table.
std::expected<std::vector<TeamProjectMemberView>, std::string> team_project_members(
    const db::V5Database& database, std::string_view team_project_id) {
    auto membership = require_membership(database);
    if (!membership) return std::unexpected(membership.error());
    auto id = parse_team_project_id(team_project_id);
    if (!id) return std::unexpected(id.error());
    if (auto ok = load_team_project_state(database, membership->team_id, *id, membership->local_member_id); !ok)
        return std::unexpected(ok.error());
    auto roster = load_team_roster_or_empty(database, *membership);
    if (!roster) return std::unexpected(roster.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目成员名单失败: ", conn.error()));
    auto count = count_team_project_members(**conn, membership->team_id, *id);
    if (!count) return std::unexpected(count.error());
    // A stored list wins as soon as it has one row, even if the roster filter leaves no view of
    // it. Falling through to the roster would show people who were never put on the list.
    if (*count > 0) return list_team_project_member_views(**conn, membership->team_id, *id, *roster);
    auto project = load_team_project(**conn, membership->team_id, *id);
    if (!project) return std::unexpected(project.error());
    // The creator stands in as owner here; if the project row is not found, the list has no owner.
    return roster_member_views_with_owner(
        *roster, *project ? std::optional<std::string>((*project)->created_by_member_id) : std::nullopt);
}

// Works in two stages. The lambda checks both sides, writes the link and collects the remote
// events already received for the project; the loop after it works out again whether each event's
// object matches something in the newly linked case.
std::expected<TeamProjectLinkRow, std::string> link_diligence_project(const db::V5Database& database,
                                                                      std::string_view local_case_id,
                                                                      std::string_view team_project_id) {
    auto membership = require_membership(database);
    if (!membership) return std::unexpected(membership.error());
    if (auto ok = load_team_project_state(database, membership->team_id, team_project_id,
                                          membership->local_member_id);
        !ok)
        return std::unexpected(ok.error());
    auto id = parse_team_project_id(team_project_id);
    if (!id) return std::unexpected(id.error());
    const std::string& team = membership->team_id;
    // Holds what the second stage needs once the statement is gone: seq, member and device pick
    // out the event row within the team, kind and key go to the alignment check.
    struct Received {
        std::int64_t seq;
        std::string member, device, kind, key;
    };
    std::vector<Received> received;
    // The link and the reads on one connection, given back before the
    // alignment checks take their own.
    auto linked = [&]() -> std::expected<TeamProjectLinkRow, std::string> {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取团队项目关联失败: ", conn.error()));
        db::Connection& c = **conn;
        if (auto ok = check_case_may_join_team(c, local_case_id, "读取团队项目关联失败: "); !ok)
            return std::unexpected(ok.error());
        {
            // Looks from the case's side: is it already tied to a project of this team? The test
            // of local_case_id further down looks from the project's side. The inner block ends
            // the statement before the connection is used again.
            auto st = c.query("SELECT 1 FROM premium_team_project_links WHERE team_id = ?1 AND local_case_id = ?2",
                              team, local_case_id);
            if (!st) return std::unexpected(db_text("读取团队项目关联失败: ", st.error()));
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取团队项目关联失败: ", row.error()));
            if (*row) return std::unexpected(std::string("该尽调项目已经关联到一个团队项目"));
        }
        auto project = load_team_project(c, team, *id);
        if (!project) return std::unexpected(project.error());
        if (!*project) return std::unexpected(std::string("没有这个可关联的团队项目"));
        if ((*project)->local_case_id)
            return std::unexpected(std::string("这个团队项目已经关联到本机另一个尽调项目"));
        // The NULL condition repeats the check above within the write itself, so a link set in the
        // meantime is not overwritten.
        if (auto done = c.execute("UPDATE premium_team_project_links SET local_case_id = ?3 "
                                  "WHERE team_id = ?1 AND team_project_id = ?2 AND local_case_id IS NULL",
                                  team, *id, local_case_id);
            !done)
            return std::unexpected(db_text("关联团队项目失败: ", done.error()));
        // The row loaded earlier still has no local case, so it is read again to give the caller
        // the stored state.
        auto back = load_team_project(c, team, *id);
        if (!back) return std::unexpected(back.error());
        if (!*back) return std::unexpected(std::string("关联后未能读回团队项目"));
        constexpr std::string_view prefix = "读取待对齐团队事件失败: ";
        // The column order here must match the indexes 0 to 4 read in the loop below. Events that
        // did not come from remote, and cursor_skip entries, keep the aligned flag they have.
        auto st = c.query("SELECT device_seq, member_id, device_id, object_kind, object_key FROM premium_team_events "
                          "WHERE team_id = ?1 AND team_project_id = ?2 AND origin = 'remote' "
                          "AND event_type <> 'cursor_skip'",
                          team, *id);
        if (!st) return std::unexpected(db_text(prefix, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text(prefix, row.error()));
            if (!*row) break;
            received.push_back({st->column_int64(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                st->column_text(4)});
        }
        return std::move(**back);
    }();
    if (!linked) return linked;
    // The link is already written at this point, so an error from this loop reports a failed flag
    // update and does not undo the link.
    for (const auto& e : received) {
        const bool aligned = is_team_event_object_aligned(database.pool(), local_case_id, e.kind, e.key);
        // Taken after the alignment check, which draws on the pool itself, and given back at the
        // end of each pass, so the next check does not run while this one is held.
        auto again = database.acquire();
        if (!again) return std::unexpected(db_text("回写团队事件对齐失败: ", again.error()));
        // Writes 0 as well as 1, so a flag that no longer holds is cleared too.
        if (auto done = (*again)->execute("UPDATE premium_team_events SET aligned = ?5 WHERE team_id = ?1 AND "
                                          "member_id = ?2 AND device_id = ?3 AND device_seq = ?4",
                                          team, e.member, e.device, e.seq, aligned ? 1 : 0);
            !done)
            return std::unexpected(db_text("回写团队事件对齐失败: ", done.error()));
    }
    return linked;
}

// Looks in three places, strongest first: the highest numbered owner version, then a member row
// with the role "owner", then the fallback, for which callers pass the project's creator. With
// versions 1 for A and 2 for B the answer is B at 2, whatever the role rows say.
std::expected<ProjectOwnerVersion, std::string> load_current_project_owner(db::Connection& conn,
                                                                           std::string_view team_id,
                                                                           std::string_view team_project_id,
                                                                           std::string_view fallback_owner) {
    constexpr std::string_view prefix = "读取项目负责人版本失败: ";
    {
        auto st = conn.query("SELECT owner_seq, owner_member_id, source_device_id, source_device_seq "
                             "FROM premium_team_project_owner_versions WHERE team_id = ?1 AND team_project_id = ?2 "
                             "ORDER BY owner_seq DESC LIMIT 1",
                             team_id, team_project_id);
        if (!st) return std::unexpected(db_text(prefix, st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (*row)
            return ProjectOwnerVersion{st->column_int64(0), st->column_text(1), st->column_text(2),
                                       st->column_int64(3)};
    }
    auto rows = list_team_project_member_rows(conn, team_id, team_project_id);
    if (!rows) return std::unexpected(rows.error());
    // Built when no version is stored. Only the owner's id is filled in; the sequence and source
    // fields keep the struct's defaults, and a first hand-over counts on from that default
    // sequence.
    ProjectOwnerVersion seed;
    seed.owner_member_id = std::string(fallback_owner);
    // The first owner row ends the search, so the order of the rows decides if there were several.
    for (const auto& r : *rows)
        if (r.role == "owner") {
            seed.owner_member_id = r.member_id;
            break;
        }
    return seed;
}

// Replaces the whole list; callers pass the complete new membership, not a change to it. The input
// is checked in full before the append starts, so a bad entry costs no write. The first list
// stored for an open project also narrows its visibility from the whole roster to the people
// named.
std::expected<std::vector<TeamProjectMemberView>, std::string> set_team_project_members(
    const db::V5Database& database, std::string_view team_project_id,
    const std::vector<TeamProjectMemberSpec>& members) {
    auto membership = require_membership(database);
    if (!membership) return std::unexpected(membership.error());
    if (membership->lifecycle_state != "active") return std::unexpected(std::string("当前不在有效团队中"));
    auto id = parse_team_project_id(team_project_id);
    if (!id) return std::unexpected(id.error());
    const std::string& team = membership->team_id;
    auto roster = load_team_roster_or_empty(database, *membership);
    if (!roster) return std::unexpected(roster.error());

    // A snapshot that outlives the block: its owner_seq is compared again inside the append and
    // goes into the event keys. The block gives the connection back before the append takes one
    // from the pool.
    ProjectOwnerVersion owner;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取团队项目失败: ", conn.error()));
        auto project = load_team_project(**conn, team, *id);
        if (!project) return std::unexpected(project.error());
        if (!*project) return std::unexpected(std::string("没有这个团队项目"));
        auto current = load_current_project_owner(**conn, team, *id, (*project)->created_by_member_id);
        if (!current) return std::unexpected(current.error());
        owner = std::move(*current);
    }
    if (owner.owner_member_id != membership->local_member_id)
        return std::unexpected(std::string("只有项目负责人可以改成员名单"));

    std::vector<TeamProjectMemberSpec> list;
    // Serves twice: it catches duplicates while the input is read, and later tells which of the
    // old members were dropped.
    std::set<std::string> seen;
    std::optional<std::string> list_owner;
    for (const auto& entry : members) {
        auto valid_id = validate_project_member_id(entry.member_id);
        if (!valid_id) return std::unexpected(valid_id.error());
        const std::string member_id = std::move(*valid_id);
        auto valid_role = parse_project_member_role(entry.role);
        if (!valid_role) return std::unexpected(valid_role.error());
        const std::string role = std::move(*valid_role);
        // Works on trimmed ids, so "a" and " a " count as the same member.
        if (!seen.insert(member_id).second) return std::unexpected(std::string("项目成员名单含有重复成员"));
        if (!find_roster_member(*roster, member_id)) return std::unexpected(std::string("只能把在队成员加入项目名单"));
        if (role == "owner") {
            if (list_owner) return std::unexpected(std::string("一个项目只能有一名负责人"));
            list_owner = member_id;
        }
        list.push_back({member_id, role});
    }
    if (auto listed = require_owner_in_member_list(list_owner); !listed) return std::unexpected(listed.error());
    // Another owner in the list would rewrite the role rows without recording a new owner version,
    // and load_current_project_owner trusts the version before the roles. A change of owner has to
    // go through transfer_team_project_owner.
    if (*list_owner != owner.owner_member_id) return std::unexpected(std::string("请用移交负责人更换项目负责人"));
    // The new list and the events that tell the teammates of it commit
    // together: a list stored here is never one the peers cannot learn.
    auto stored = append_local_team_events_with(
        database.pool(), [&](db::Connection& c) -> std::expected<std::vector<NewLocalTeamEvent>, std::string> {
            // The owner read above may be stale by now: a hand-over that
            // landed in between leaves the list to the new owner.
            auto project = load_team_project(c, team, *id);
            if (!project) return std::unexpected(project.error());
            if (!*project) return std::unexpected(std::string("没有这个团队项目"));
            auto current = load_current_project_owner(c, team, *id, (*project)->created_by_member_id);
            if (!current) return std::unexpected(current.error());
            // The sequence is compared as well as the member, because ownership can go away and
            // come back. If A held it at 2, then B at 3 and A again at 4, the member matches the
            // snapshot but the number does not, and the edit is refused.
            if (current->owner_seq != owner.owner_seq || current->owner_member_id != owner.owner_member_id)
                return std::unexpected(std::string("只有项目负责人可以改成员名单"));
            // Must be read before the DELETE: the old rows supply who added each kept member and
            // when, and they are the base for working out the additions and removals.
            auto rows = list_team_project_member_rows(c, team, *id);
            if (!rows) return std::unexpected(rows.error());
            const std::vector<TeamProjectMemberRow> old_rows = std::move(*rows);
            const std::string now = core::now_rfc3339();
            if (auto done = c.execute(
                    "DELETE FROM premium_team_project_members WHERE team_id = ?1 AND team_project_id = ?2", team, *id);
                !done)
                return std::unexpected(db_text("清空项目成员名单失败: ", done.error()));
            std::vector<NewLocalTeamEvent> events;
            // Builds the event for one member; the flag picks both the event type and the wording.
            // A removed member may already be off the roster, hence the generic name as a
            // fallback. The key carries the owner version the edit was made under.
            const auto event_of = [&](const std::string& member_id, bool addition) {
                const TeamRosterMember* m = find_roster_member(*roster, member_id);
                const std::string name = m ? m->display_name : std::string("成员");
                return NewLocalTeamEvent{
                    team,
                    *id,
                    membership->local_member_id,
                    membership->local_device_id,
                    addition ? "project_member_added" : "project_member_removed",
                    "project_member",
                    owner_sequenced_key(member_id, owner.owner_seq),
                    core::collapse_whitespace_truncate("把" + name + (addition ? "加入项目" : "移出项目"), 120),
                    now,
                    std::nullopt};
            };
            // Kept members are inserted again with their original adder and time; new ones get the
            // local member and the current time. Old list A, B and new list A, C gives an
            // unchanged origin for A, an added event for C and, from the loop below, a removed
            // event for B. If no rows existed before, each listed person, the owner included,
            // counts as added.
            for (const auto& entry : list) {
                const TeamProjectMemberRow* was = nullptr;
                for (const auto& old : old_rows)
                    if (old.member_id == entry.member_id) was = &old;
                if (auto done = insert_team_project_member(c, team, *id, entry.member_id, entry.role,
                                                           was ? was->added_by_member_id : membership->local_member_id,
                                                           was ? was->added_at : now);
                    !done)
                    return std::unexpected(done.error());
                if (!was) events.push_back(event_of(entry.member_id, true));
            }
            for (const auto& old : old_rows)
                if (!seen.contains(old.member_id)) events.push_back(event_of(old.member_id, false));
            return events;
        });
    if (!stored) return std::unexpected(stored.error());
    // Taken after the append has finished, so the views come from the stored rows. They are still
    // filtered by the roster loaded at the start.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目成员名单失败: ", conn.error()));
    return list_team_project_member_views(**conn, team, *id, *roster);
}

// Unlike the list edit, the owner is read and tested only inside the append callback, so no
// earlier snapshot needs comparing. The returned list is read after the replay, so it includes
// changes the replay made.
std::expected<std::vector<TeamProjectMemberView>, std::string> transfer_team_project_owner(
    const db::V5Database& database, std::string_view team_project_id, std::string_view to_member_id) {
    auto membership = require_membership(database);
    if (!membership) return std::unexpected(membership.error());
    if (membership->lifecycle_state != "active") return std::unexpected(std::string("当前不在有效团队中"));
    auto id = parse_team_project_id(team_project_id);
    if (!id) return std::unexpected(id.error());
    auto valid_to = validate_project_member_id(to_member_id);
    if (!valid_to) return std::unexpected(valid_to.error());
    const std::string to = std::move(*valid_to);
    const std::string& team = membership->team_id;
    const std::string& self = membership->local_member_id;
    auto roster = load_team_roster_or_empty(database, *membership);
    if (!roster) return std::unexpected(roster.error());

    // The version, the roles and the event that tells the teammates commit
    // together: a hand-over stored here always reaches them, even when the
    // replay below fails.
    TeamProjectLinkRow project_row;
    // This and project_row are filled by the callback and are meaningful only once the append has
    // succeeded; the replay needs both.
    std::int64_t new_owner_seq = 0;
    auto recorded = append_local_team_events_with(
        database.pool(), [&](db::Connection& c) -> std::expected<std::vector<NewLocalTeamEvent>, std::string> {
            auto project = load_team_project(c, team, *id);
            if (!project) return std::unexpected(project.error());
            if (!*project) return std::unexpected(std::string("没有这个团队项目"));
            if (to == self) return std::unexpected(std::string("不能移交给自己"));
            const TeamRosterMember* new_owner = find_roster_member(*roster, to);
            if (!new_owner) return std::unexpected(std::string("只能移交给在队成员"));
            auto current = load_current_project_owner(c, team, *id, (*project)->created_by_member_id);
            if (!current) return std::unexpected(current.error());
            if (current->owner_member_id != self) return std::unexpected(std::string("只有项目负责人可以移交负责人"));
            const std::string now = core::now_rfc3339();
            // The check above has shown that self is the current owner, so the seed names the
            // right person. It comes before the transfer record so that the outgoing owner's
            // version precedes the new one.
            if (auto seeded = seed_team_project_owner_version(c, team, *id, self, now); !seeded)
                return std::unexpected(seeded.error());
            // Counts on from the version read before the seed: a current version of 3 makes the
            // new owner's version 4.
            const std::int64_t owner_seq = current->owner_seq + 1;
            // Under the append lock: the number the event below is given.
            auto source_seq = next_team_event_device_seq(c, team, self, membership->local_device_id);
            if (!source_seq) return std::unexpected(source_seq.error());
            // The record carries the device and the event number, which ties the new version to
            // the event announcing it. That works because the callback returns exactly one event;
            // another placed ahead of it would take the reserved number.
            if (auto done = record_project_owner_transfer(
                    c, team, *id, {self, to, membership->local_device_id, *source_seq, owner_seq});
                !done)
                return std::unexpected(done.error());
            project_row = **project;
            new_owner_seq = owner_seq;
            // The key uses the new owner and the new version, not the outgoing ones, so it names
            // the same pair as the transfer record.
            return std::vector<NewLocalTeamEvent>{NewLocalTeamEvent{
                team, *id, self, membership->local_device_id, "project_owner_transferred", "project_member",
                owner_sequenced_key(to, owner_seq),
                core::collapse_whitespace_truncate("把项目负责人交给" + new_owner->display_name, 120), now,
                std::nullopt}};
        });
    if (!recorded) return std::unexpected(recorded.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目成员名单失败: ", conn.error()));
    // What waited for the new version: member, review and task events and
    // later transfers.
    if (auto replayed = replay_team_project_events(**conn, team, project_row, new_owner_seq); !replayed)
        return std::unexpected(replayed.error());
    return list_team_project_member_views(**conn, team, *id, *roster);
}

}  // namespace qm::collaboration::team
