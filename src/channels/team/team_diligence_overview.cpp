/*
 * Builds one JSON text about a local project's team side from database reads and a little
 * process-wide state. Membership is loaded first; without it the team lookups are skipped and the
 * defaults stand. With it, visible projects and the project's own link are read, and only a linked
 * project goes on to its feed, refusal count and sync issue. The feed is used twice: as it is, and
 * regrouped by author into progress entries. The plan node comes from a callback that must be set
 * beforehand, and a separate gate keeps one running flag per key.
 */
#include "channels/team/team_diligence_overview.h"

#include <algorithm>

#include "channels/team/team_board.h"
#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_store.h"
#include "channels/team/team_sync.h"

namespace qm::collaboration::team {

namespace {

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

core::Json opt(const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(nullptr); }

std::mutex& reader_mutex() {
    static std::mutex mu;
    return mu;
}
TeamPlanNodeReader& plan_node_reader() {
    static TeamPlanNodeReader reader;
    return reader;
}

// The row's JSON arrives as text and is parsed here so that it nests as an object instead of a
// quoted string; text that does not parse becomes null.
core::Json link_json(const TeamProjectLinkRow& row) {
    return core::parse_json(team_project_link_json(row)).value_or(core::Json(nullptr));
}

// Each failure here, from an unset reader to an unknown case, gives no node, so the overview still
// comes out with null node fields.
std::optional<TeamPlanNodeState> current_plan_node(const db::V5Database& database, std::string_view project_id) {
    TeamPlanNodeReader reader;
    {
        // The reader is copied under the lock and called after it is released, so a slow plan read
        // does not hold up set_team_plan_node_reader.
        std::lock_guard lock(reader_mutex());
        reader = plan_node_reader();
    }
    if (!reader) return std::nullopt;
    // The connection lives only in the inner scope: the reader gets the whole database and may
    // need a connection of its own.
    std::string space;
    {
        auto conn = database.acquire();
        if (!conn) return std::nullopt;
        auto st = (*conn)->query("SELECT data_space_id FROM case_files WHERE id = ?1", project_id);
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        space = st->column_text(0);
        st->reset();
    }
    return reader(database, space, project_id);
}

}  // namespace

// Replaces the reader for the whole process; an empty function turns the plan node off again.
void set_team_plan_node_reader(TeamPlanNodeReader reader) {
    std::lock_guard lock(reader_mutex());
    plan_node_reader() = std::move(reader);
}

// The groups hold pointers into `activity`, which must outlive them and not be resized. The linear
// search keeps authors in order of first appearance: a feed by A, B, A gives A with items 0 and 2,
// then B with item 1.
std::vector<TeamActivityGroup> group_activity_by_member(const std::vector<diligence::TeamActivityEntry>& activity) {
    std::vector<TeamActivityGroup> groups;
    for (const auto& item : activity) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const TeamActivityGroup& g) { return g.member_id == item.member_id; });
        if (it == groups.end()) {
            groups.push_back({item.member_id, {}});
            it = std::prev(groups.end());
        }
        it->items.push_back(&item);
    }
    return groups;
}

// Needs at least one item, which group_activity_by_member ensures by creating a group only when it
// has an item to add. Taking the front as newest relies on the feed being newest first.
core::Json member_progress_entry(const TeamActivityGroup& group) {
    const diligence::TeamActivityEntry* newest = group.items.front();
    const diligence::TeamActivityEntry* titled = nullptr;
    // Items without a titled node are passed over, so the node shown may come from an older item
    // than the name and time do.
    for (const auto* item : group.items)
        if (item->node_key && plan_node_title(*item->node_key)) {
            titled = item;
            break;
        }
    core::Json p = core::Json::object();
    p["memberId"] = group.member_id;
    p["displayName"] = newest->display_name;
    p["color"] = newest->color;
    p["removed"] = newest->removed;
    p["latestNodeKey"] = titled ? core::Json(*titled->node_key) : core::Json(nullptr);
    p["latestNodeTitle"] = titled ? *plan_node_title(*titled->node_key) : std::string("未归属");
    p["lastOutputAt"] = newest->occurred_at;
    p["recent"] = core::Json::array();
    for (std::size_t i = 0; i < group.items.size() && i < 3; ++i)
        p["recent"].push_back(diligence::team_activity_entry_json(*group.items[i]));
    return p;
}

core::Json team_member_progress(const std::vector<diligence::TeamActivityEntry>& activity) {
    core::Json out = core::Json::array();
    for (const auto& group : group_activity_by_member(activity)) out.push_back(member_progress_entry(group));
    return out;
}

// A failed team read returns its error text and no partial JSON; a plan node that cannot be read
// only becomes null.
std::expected<std::string, std::string> team_diligence_overview(const db::V5Database& database,
                                                                std::string_view project_id,
                                                                const TeamChannelStatus& channel) {
    // These defaults are what a computer outside a team, or a project without a link, reports.
    core::Json link = nullptr;
    core::Json announced = core::Json::array();
    std::vector<diligence::TeamActivityEntry> activity;
    std::int64_t rejected = 0;
    std::optional<std::string> index_error;
    std::optional<TeamPlanNodeState> node;

    auto membership = load_team_membership(database);
    if (!membership) return std::unexpected(membership.error());
    const bool configured = membership->has_value();
    if (configured) {
        const TeamMembership& me = **membership;
        const std::string& team = me.team_id;
        auto roster = load_team_roster_or_empty(database, me);
        if (!roster) return std::unexpected(roster.error());
        std::optional<TeamProjectLinkRow> linked;
        {
            // One connection serves all the link reads and is given back before the calls below
            // that take the database or its pool.
            auto conn = database.acquire();
            if (!conn) return std::unexpected(db_text("读取团队项目失败: ", conn.error()));
            auto links = list_team_project_links(**conn, team);
            if (!links) return std::unexpected(links.error());
            auto visible = filter_visible_team_projects(**conn, me, *roster, *links);
            if (!visible) return std::unexpected(visible.error());
            // A project with no local case compares unequal and is announced, as is one linked to
            // another case; only this case's own project is left out.
            for (const auto& l : *visible)
                if (l.local_case_id != std::optional<std::string>(std::string(project_id)))
                    announced.push_back(link_json(l));
            auto own = load_team_project_link_for_case(**conn, team, project_id);
            if (!own) return std::unexpected(own.error());
            if (*own) {
                auto row = load_team_project(**conn, team, (*own)->team_project_id);
                if (!row) return std::unexpected(row.error());
                linked = std::move(*row);
            }
        }
        if (linked) {
            const std::string& id = linked->team_project_id;
            // Only the error matters here: it must come before the events are read, so that a
            // member refused by this check gets no feed.
            if (auto ok = load_team_project_state(database, team, id, me.local_member_id); !ok)
                return std::unexpected(ok.error());
            link = link_json(*linked);
            auto events = list_team_events(database.pool(), team, id);
            if (!events) return std::unexpected(events.error());
            activity = team_activity_items(*roster, load_roster_member_history(database.pool(), team), *events);
            {
                auto conn = database.acquire();
                if (!conn) return std::unexpected(db_text("读取被拒团队事件数失败: ", conn.error()));
                auto count = load_rejected_count(**conn, team, id);
                if (!count) return std::unexpected(count.error());
                rejected = *count;
            }
            index_error = index_sync_error_for_project(id);
        }
        // Asked for linked and unlinked projects alike, but not outside a team, even when a reader
        // is set.
        node = current_plan_node(database, project_id);
    }

    core::Json o = core::Json::object();
    o["configured"] = configured;
    o["link"] = std::move(link);
    o["announced"] = std::move(announced);
    o["activity"] = core::Json::array();
    for (const auto& item : activity) o["activity"].push_back(diligence::team_activity_entry_json(item));
    o["rejectedCount"] = rejected;
    o["lastSyncedAt"] = opt(channel.last_synced_at);
    o["unreachablePeerCount"] = channel.unreachable_peer_count;
    o["indexSyncError"] = opt(index_error);
    o["memberProgress"] = team_member_progress(activity);
    // Null stands for two cases: no node at all, or a node without a key.
    o["currentNodeKey"] = node ? opt(node->key) : core::Json(nullptr);
    o["currentNodeTitle"] = node ? opt(node->title) : core::Json(nullptr);
    o["currentNodeOverdue"] = node ? node->overdue : false;
    return core::to_json_text(o);
}

// True means the caller now holds the key and must call finish, or later starts for that key stay
// refused. The test and the set happen under one lock, so two callers cannot both win.
bool TeamBackgroundSyncGate::try_start(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = running_.find(key);
    if (it == running_.end()) it = running_.emplace(std::string(key), false).first;
    if (it->second) return false;
    it->second = true;
    return true;
}

// The entry is set to false, not erased, so the map keeps one per key ever started. An unknown key
// or a second finish changes nothing.
void TeamBackgroundSyncGate::finish(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(key); it != running_.end()) it->second = false;
}

}  // namespace qm::collaboration::team
