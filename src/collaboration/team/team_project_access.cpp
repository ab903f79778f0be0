#include "collaboration/team/team_project_access.h"

#include "collaboration/team/team_ingest.h"
#include "core/json_codec.h"
#include "core/time.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;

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
constexpr std::string_view kNotOnProject = "你不在这个项目的成员名单中";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

TeamProjectMemberView view_of(const TeamRosterMember& m, std::string role) {
    return {m.member_id, m.display_name, m.color.empty() ? std::string("#6B7280") : m.color, std::move(role)};
}

std::expected<TeamMembership, std::string> require_membership(const db::V5Database& database) {
    auto loaded = load_team_membership(database);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(std::string(kNotInTeam));
    return std::move(**loaded);
}

}  // namespace

std::string team_project_members_json(const std::vector<TeamProjectMemberView>& members) {
    return core::encode_json_text(members);
}

std::expected<TeamRoster, std::string> load_team_roster_or_empty(const db::V5Database& database,
                                                                 const TeamMembership& membership) {
    auto roster = load_verified_team_roster(database, membership);
    if (!roster) return std::unexpected(roster.error());
    if (*roster) return std::move(**roster);
    TeamRoster empty;
    empty.team_id = membership.team_id;
    empty.team_name = membership.team_name;
    empty.leader_pubkey = membership.leader_pubkey_hex;
    empty.updated_at = core::now_rfc3339();
    return empty;
}

std::expected<std::vector<TeamProjectMemberView>, std::string> list_team_project_member_views(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id, const TeamRoster& roster) {
    auto rows = list_team_project_member_rows(conn, team_id, team_project_id);
    if (!rows) return std::unexpected(rows.error());
    std::vector<TeamProjectMemberView> out;
    for (const auto& row : *rows)
        if (const TeamRosterMember* m = find_roster_member(roster, row.member_id)) out.push_back(view_of(*m, row.role));
    return out;
}

std::expected<bool, std::string> can_see_team_project(db::Connection& conn, std::string_view team_id,
                                                      std::string_view team_project_id, std::string_view member_id,
                                                      const TeamRoster& roster) {
    auto count = count_team_project_members(conn, team_id, team_project_id);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return find_roster_member(roster, member_id) != nullptr;
    auto views = list_team_project_member_views(conn, team_id, team_project_id, roster);
    if (!views) return std::unexpected(views.error());
    for (const auto& v : *views)
        if (v.member_id == member_id) return true;
    return false;
}

std::expected<void, std::string> load_team_project_state(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view team_project_id,
                                                         std::string_view member_id) {
    auto membership = require_membership(database);
    if (!membership) return std::unexpected(membership.error());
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
    if (*count > 0) return list_team_project_member_views(**conn, membership->team_id, *id, *roster);
    auto project = load_team_project(**conn, membership->team_id, *id);
    if (!project) return std::unexpected(project.error());
    std::vector<TeamProjectMemberView> out;
    for (const auto& m : roster->members)
        out.push_back(view_of(m, *project && (*project)->created_by_member_id == m.member_id ? "owner" : "member"));
    return out;
}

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
        {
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
        if (auto done = c.execute("UPDATE premium_team_project_links SET local_case_id = ?3 "
                                  "WHERE team_id = ?1 AND team_project_id = ?2 AND local_case_id IS NULL",
                                  team, *id, local_case_id);
            !done)
            return std::unexpected(db_text("关联团队项目失败: ", done.error()));
        auto back = load_team_project(c, team, *id);
        if (!back) return std::unexpected(back.error());
        if (!*back) return std::unexpected(std::string("关联后未能读回团队项目"));
        constexpr std::string_view prefix = "读取待对齐团队事件失败: ";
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
    for (const auto& e : received) {
        const bool aligned = is_team_event_object_aligned(database.pool(), local_case_id, e.kind, e.key);
        auto again = database.acquire();
        if (!again) return std::unexpected(db_text("回写团队事件对齐失败: ", again.error()));
        if (auto done = (*again)->execute("UPDATE premium_team_events SET aligned = ?5 WHERE team_id = ?1 AND "
                                          "member_id = ?2 AND device_id = ?3 AND device_seq = ?4",
                                          team, e.member, e.device, e.seq, aligned ? 1 : 0);
            !done)
            return std::unexpected(db_text("回写团队事件对齐失败: ", done.error()));
    }
    return linked;
}

}  // namespace qm::collaboration::team
