/*
 * Brings a project's member list and chain of owners into line with the team's event log, so that
 * computers receiving the same events in a different order end with the same result. Everything
 * hangs on the owner number: an event counts only if its author owned the project under the number
 * it names. A member event changes the list directly, while a transfer adds the next owner
 * version, settles a fork over an existing number, or waits. After a transfer is recorded, the
 * replay walks upward from its number and applies the member, review, task and transfer events
 * logged there. The functions write through the caller's connection and issue no BEGIN or COMMIT,
 * so after an error the earlier statements are left to the caller's transaction.
 */
#include "channels/team/team_project_replay.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_tasks.h"
#include "foundation/core/time.h"

namespace qm::collaboration::team {

namespace {

// These strings are compared with the event_type values stored in premium_team_events, so changing
// one would leave events already logged under the old string unmatched.
constexpr std::string_view kMemberAdded = "project_member_added";
constexpr std::string_view kMemberRemoved = "project_member_removed";
constexpr std::string_view kOwnerTransferred = "project_owner_transferred";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// Two type slots let one query serve the added and removed pair; the transfer replay passes the
// same type twice. The rows come back in no promised order and for every owner number, so callers
// must pick out the number they want and sort.
std::expected<std::vector<ReplayedTeamEvent>, std::string> project_events_of_type(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id, std::string_view type_a,
    std::string_view type_b, std::string_view prefix) {
    auto st = conn.query("SELECT member_id, device_id, device_seq, event_type, object_key FROM premium_team_events "
                         "WHERE team_id = ?1 AND team_project_id = ?2 AND event_type IN (?3, ?4)",
                         team_id, team_project_id, type_a, type_b);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<ReplayedTeamEvent> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (!*row) break;
        // The columns fill ReplayedTeamEvent by position, so the SELECT list and the struct's
        // field order have to change together.
        rows.push_back({st->column_text(0), st->column_text(1), st->column_int64(2), st->column_text(3),
                        st->column_text(4)});
    }
    return rows;
}

// Fixes the project's creator as the fallback for every owner lookup made through it. An empty
// optional is not an error: it means no owner is known for that number, and callers then accept
// nothing on that owner's authority.
std::expected<std::optional<std::string>, std::string> owner_at(db::Connection& conn, std::string_view team_id,
                                                                const TeamProjectLinkRow& project,
                                                                std::int64_t owner_seq) {
    return project_owner_at_seq(conn, team_id, project.team_project_id, owner_seq, project.created_by_member_id);
}

// The owners of versions `from` and later as they stand now.
std::expected<std::map<std::int64_t, std::string>, std::string> owners_from(db::Connection& conn,
                                                                          std::string_view team_id,
                                                                          std::string_view team_project_id,
                                                                          std::int64_t from) {
    constexpr std::string_view prefix = "读取项目负责人版本失败: ";
    auto st = conn.query("SELECT owner_seq, owner_member_id FROM premium_team_project_owner_versions WHERE "
                         "team_id = ?1 AND team_project_id = ?2 AND owner_seq >= ?3",
                         team_id, team_project_id, from);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    // Keyed by owner number, so walking the map goes upward although the query has no ORDER BY.
    std::map<std::int64_t, std::string> owners;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (!*row) break;
        owners.emplace(st->column_int64(0), st->column_text(1));
    }
    return owners;
}

}  // namespace

// Leaves the given member as the project's one "owner" row: other owners become "member", then the
// new owner's row is promoted, or inserted if there is none. With A as owner and B as member, a
// call for C turns A into a member and adds C as owner. added_by and added_at are used only for
// that insert; an existing row keeps its own. Repeating the call changes nothing.
std::expected<void, std::string> set_team_project_owner_role(db::Connection& conn, std::string_view team_id,
                                                             std::string_view team_project_id,
                                                             std::string_view owner_member_id,
                                                             std::string_view added_by, std::string_view added_at) {
    if (auto done = conn.execute("UPDATE premium_team_project_members SET role = 'member' WHERE team_id = ?1 "
                                 "AND team_project_id = ?2 AND role = 'owner' AND member_id <> ?3",
                                 team_id, team_project_id, owner_member_id);
        !done)
        return std::unexpected(db_text("降级原项目负责人失败: ", done.error()));
    auto promoted = conn.execute("UPDATE premium_team_project_members SET role = 'owner' "
                                 "WHERE team_id = ?1 AND team_project_id = ?2 AND member_id = ?3",
                                 team_id, team_project_id, owner_member_id);
    if (!promoted) return std::unexpected(db_text("写入项目负责人角色失败: ", promoted.error()));
    // The update reports how many rows it touched; zero means the new owner was not on the list
    // yet.
    if (*promoted == 0)
        return insert_team_project_member(conn, team_id, team_project_id, owner_member_id, "owner", added_by,
                                          added_at);
    return {};
}

// Writes the owner version and then moves the role, so the two tables agree once both succeed. It
// is a plain INSERT that does not replace an existing version, so callers must pass a number not
// yet recorded. If the new owner has to be added to the list, the previous owner is stored as the
// one who added them.
std::expected<void, std::string> record_project_owner_transfer(db::Connection& conn, std::string_view team_id,
                                                               std::string_view team_project_id,
                                                               const OwnerTransferRecord& t) {
    const std::string now = core::now_rfc3339();
    if (auto done = conn.execute(
            "INSERT INTO premium_team_project_owner_versions (team_id, team_project_id, owner_seq, owner_member_id, "
            "from_member_id, source_device_id, source_device_seq, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "?8)",
            team_id, team_project_id, t.owner_seq, t.to_member_id, t.from_member_id, t.source_device_id,
            t.source_device_seq, now);
        !done)
        return std::unexpected(db_text("写入项目负责人转让失败: ", done.error()));
    return set_team_project_owner_role(conn, team_id, team_project_id, t.to_member_id, t.from_member_id, now);
}

// Applies one addition or removal if its author owned the project under owner_seq. An event by
// anyone else, or under a number whose owner is not known yet, is skipped with success rather than
// an error; replay_project_member_events can still apply it from the log once that version exists.
std::expected<void, std::string> apply_project_member_event(db::Connection& conn, std::string_view team_id,
                                                            const TeamProjectLinkRow& project,
                                                            std::string_view author_member_id,
                                                            std::string_view target_member_id,
                                                            std::int64_t owner_seq, std::string_view event_type) {
    if (event_type != kMemberAdded && event_type != kMemberRemoved) return {};
    auto owner = owner_at(conn, team_id, project, owner_seq);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner || **owner != author_member_id) return {};
    const std::string now = core::now_rfc3339();
    if (event_type == kMemberRemoved) {
        // The owner of the event's own version is never taken off by it.
        if (target_member_id == **owner) return {};
        // The role condition protects whoever is owner now, who may differ from the owner of the
        // event's version. If A removed B under version 1 and B owns version 2, B's row stays.
        if (auto done = conn.execute("DELETE FROM premium_team_project_members WHERE team_id = ?1 AND "
                                     "team_project_id = ?2 AND member_id = ?3 AND role <> 'owner'",
                                     team_id, project.team_project_id, target_member_id);
            !done)
            return std::unexpected(db_text("按事件移出项目成员失败: ", done.error()));
    } else if (auto done = insert_team_project_member(conn, team_id, project.team_project_id, target_member_id,
                                                      target_member_id == **owner ? "owner" : "member",
                                                      author_member_id, now);
               !done) {
        return done;
    }
    // An event of an older version may just have written that version's owner with the role
    // "owner". Setting the role again from the newest version repairs this: if A owned version 1
    // and B owns version 2, A ends as member and B as owner.
    auto current = load_current_project_owner(conn, team_id, project.team_project_id, project.created_by_member_id);
    if (!current) return std::unexpected(current.error());
    return set_team_project_owner_role(conn, team_id, project.team_project_id, current->owner_member_id,
                                       author_member_id, now);
}

std::expected<void, std::string> replay_project_member_events(db::Connection& conn, std::string_view team_id,
                                                              const TeamProjectLinkRow& project,
                                                              std::int64_t owner_seq) {
    auto rows = project_events_of_type(conn, team_id, project.team_project_id, kMemberAdded, kMemberRemoved,
                                       "读取待回放项目名单事件失败: ");
    if (!rows) return std::unexpected(rows.error());
    // Order decides the outcome here: an addition followed by a removal leaves the person off the
    // list, the reverse leaves them on. The events are therefore applied strictly in the sequence
    // order_replayed_member_events returns.
    for (const auto& [event, target] : order_replayed_member_events(*rows, owner_seq))
        if (auto done = apply_project_member_event(conn, team_id, project, event.member_id, target, owner_seq,
                                                   event.event_type);
            !done)
            return done;
    return {};
}

// Discards the list and derives it again from the creator, the recorded owner versions and the
// logged member events. The version rows are read but not changed, so they must already be in
// their final state. With no version rows the result is the creator alone, because member events
// are replayed once per version.
std::expected<void, std::string> rebuild_project_members(db::Connection& conn, std::string_view team_id,
                                                         const TeamProjectLinkRow& project) {
    const std::string& id = project.team_project_id;
    struct Version {
        std::int64_t owner_seq;
        std::string owner, from;
    };
    std::vector<Version> versions;
    {
        constexpr std::string_view prefix = "读取项目负责人版本失败: ";
        auto st = conn.query("SELECT owner_seq, owner_member_id, from_member_id FROM "
                             "premium_team_project_owner_versions WHERE team_id = ?1 AND team_project_id = ?2 "
                             "ORDER BY owner_seq",
                             team_id, id);
        if (!st) return std::unexpected(db_text(prefix, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text(prefix, row.error()));
            if (!*row) break;
            versions.push_back({st->column_int64(0), st->column_text(1), st->column_text(2)});
        }
    }
    if (auto done = conn.execute("DELETE FROM premium_team_project_members WHERE team_id = ?1 AND team_project_id = ?2",
                                 team_id, id);
        !done)
        return std::unexpected(db_text("清空项目成员名单失败: ", done.error()));
    // Uses the project's own creation time rather than the current time, so a rebuild does not
    // change when the creator joined.
    if (auto done = insert_team_project_member(conn, team_id, id, project.created_by_member_id, "owner",
                                               project.created_by_member_id, project.created_at);
        !done)
        return done;
    const std::string now = core::now_rfc3339();
    for (const auto& v : versions) {
        // Version 1 needs no role change, since the creator was just inserted as owner. Replaying
        // an early version can already put the newest owner in place, because
        // apply_project_member_event ends by restoring that role; going through the versions in
        // ascending order still leaves the last one as owner.
        if (v.owner_seq > 1)
            if (auto done = set_team_project_owner_role(conn, team_id, id, v.owner, v.from, now); !done) return done;
        if (auto done = replay_project_member_events(conn, team_id, project, v.owner_seq); !done) return done;
    }
    return {};
}

// Applies what is logged under owner_seq, then looks for a transfer to the next number and, if one
// counts, records it and goes on from there. For example, if B owns version 2 and B's transfer to
// C as number 3 arrived early, the pass for 2 records version 3, and the pass for 3 stops when it
// finds no transfer to 4. No version above owner_seq may exist at the start, because each step
// inserts the next one.
std::expected<void, std::string> replay_team_project_events(db::Connection& conn, std::string_view team_id,
                                                            const TeamProjectLinkRow& project,
                                                            std::int64_t owner_seq) {
    const std::string& id = project.team_project_id;
    for (std::int64_t s = owner_seq;; ++s) {
        if (auto done = replay_project_member_events(conn, team_id, project, s); !done) return done;
        if (auto done = replay_project_review_events(conn, team_id, id, s); !done) return done;
        auto tasks = load_team_task_events(conn, team_id, id);
        if (!tasks) return std::unexpected(tasks.error());
        std::set<std::string> rebuilt;
        for (const auto& e : *tasks) {
            const TeamTaskKey key = parse_task_event_key(e.object_key);
            // The number is tested first, so an event of another version does not enter the set
            // and block its task. The set then limits each task to one rebuild, however many
            // events it has under this number.
            if (key.owner_seq != s || !rebuilt.insert(key.task_id).second) continue;
            if (auto done = rebuild_task_of_event(conn, team_id, id, e.object_key); !done) return done;
        }

        auto transfers = project_events_of_type(conn, team_id, id, kOwnerTransferred, kOwnerTransferred,
                                                "读取待回放项目负责人转让失败: ");
        if (!transfers) return std::unexpected(transfers.error());
        // Only the owner at `s` can hand the project on: a transfer by anyone
        // else takes no part in the choice, whatever its device id.
        auto owner = owner_at(conn, team_id, project, s);
        if (!owner) return std::unexpected(owner.error());
        if (!*owner) return {};
        std::vector<std::pair<ReplayedTeamEvent, std::string>> candidates;
        for (auto& c : keep_current_owner_events(*transfers, s + 1))
            if (c.first.member_id == **owner) candidates.push_back(std::move(c));
        if (candidates.empty()) return {};
        // The same order by device id, then device number, that apply_owner_transfer_event uses
        // for forks; if the two differed, computers could keep different owners. The device number
        // matters only between transfers from one device: "a" with 9 comes before "b" with 2.
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return std::tie(a.first.device_id, a.first.device_seq) < std::tie(b.first.device_id, b.first.device_seq);
        });
        // Every candidate after the first lost the claim to this number and is marked, so only the
        // front one becomes a version.
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            const ReplayedTeamEvent& lost = candidates[i].first;
            if (auto done = mark_team_event_unaligned(conn, team_id, lost.member_id, lost.device_id, lost.device_seq);
                !done)
                return done;
        }
        const auto& [winner, new_owner] = candidates.front();
        if (auto done = record_project_owner_transfer(
                conn, team_id, id, {winner.member_id, new_owner, winner.device_id, winner.device_seq, s + 1});
            !done)
            return done;
    }
}

// Sorts a transfer by its number against the newest version c. With c at 3, number 4 extends the
// chain, 2 or 3 contests a version already recorded, and 5 is left for a later replay.
std::expected<void, std::string> apply_owner_transfer_event(db::Connection& conn, std::string_view team_id,
                                                            const TeamProjectLinkRow& project,
                                                            const OwnerTransferEvent& e) {
    const std::string& id = project.team_project_id;
    const auto unaligned = [&] {
        return mark_team_event_unaligned(conn, team_id, e.author_member_id, e.device_id, e.device_seq);
    };
    // Number 1 belongs to the seed version of the creator, so the first possible transfer is
    // number 2.
    if (e.owner_seq < 2) return unaligned();
    // Version 1 needs a row of its own before later ones are added: rebuild_project_members
    // replays member events only for recorded versions and would otherwise pass over those from
    // the creator's time.
    if (auto done = seed_team_project_owner_version(conn, team_id, id, project.created_by_member_id,
                                                    project.created_at);
        !done)
        return done;
    auto current = load_current_project_owner(conn, team_id, id, project.created_by_member_id);
    if (!current) return std::unexpected(current.error());
    const std::int64_t c = current->owner_seq;
    if (e.owner_seq <= c) {
        // Two transfers claimed this number: the one first by device id,
        // then device number, is the one every computer keeps. A number
        // already passed may still be settled so: the loser's new owner can
        // have handed on before this computer saw the fork.
        const std::int64_t k = e.owner_seq;
        auto before = owner_at(conn, team_id, project, k - 1);
        if (!before) return std::unexpected(before.error());
        // Only the owner of version k - 1 could hand the project on as number k. A claim by anyone
        // else is marked unaligned below the newest number and left unmarked at the newest one.
        // The explicit type is needed because a conditional expression cannot take a bare {}.
        if (!*before || **before != e.author_member_id) return k < c ? unaligned() : std::expected<void, std::string>{};
        // current describes version c, so its source is right only when k equals c; for a lower
        // number the source is read from that version's own row.
        std::string held_device = current->source_device_id;
        std::int64_t held_seq = current->source_device_seq;
        if (k < c) {
            auto st = conn.query("SELECT source_device_id, source_device_seq FROM premium_team_project_owner_versions "
                                 "WHERE team_id = ?1 AND team_project_id = ?2 AND owner_seq = ?3",
                                 team_id, id, k);
            if (!st) return std::unexpected(db_text("读取项目负责人版本失败: ", st.error()));
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取项目负责人版本失败: ", row.error()));
            if (!*row) return unaligned();
            held_device = st->column_text(0);
            held_seq = st->column_int64(1);
        }
        // Tied values compare by device id first, then by number, and the smaller one wins.
        // Against a held ("b", 4), an incoming ("b", 3) wins, ("c", 1) loses, and ("b", 4) is the
        // same event seen again and changes nothing.
        const auto mine = std::tie(e.device_id, e.device_seq);
        const auto held = std::tie(held_device, held_seq);
        if (mine > held) return unaligned();
        if (mine == held) return {};
        // The incoming author's member id also fits the held event, since both claims to number k
        // had to come from the owner of k - 1.
        if (auto done = mark_team_event_unaligned(conn, team_id, e.author_member_id, held_device, held_seq); !done)
            return done;
        // Whose versions go, before they go: their first mode event names the
        // mode to come back.
        auto losing = owners_from(conn, team_id, id, k);
        if (!losing) return std::unexpected(losing.error());
        auto carried = previous_mode_of_first_change(conn, team_id, id, *losing);
        if (!carried) return std::unexpected(carried.error());
        const std::string now = core::now_rfc3339();
        // The winner takes over row k in place, so after the delete below the chain ends with it.
        // Take versions 1 A, 2 B, 3 C and a winning transfer from A to D as number 2: row 2
        // becomes D and row 3 goes. The rebuild then makes D owner and A member, while B stays
        // listed only if a valid member event added B.
        if (auto done = conn.execute(
                "UPDATE premium_team_project_owner_versions SET owner_member_id = ?4, from_member_id = ?5, "
                "source_device_id = ?6, source_device_seq = ?7, recorded_at = ?8 WHERE team_id = ?1 AND "
                "team_project_id = ?2 AND owner_seq = ?3",
                team_id, id, k, e.new_owner_member_id, e.author_member_id, e.device_id, e.device_seq, now);
            !done)
            return std::unexpected(db_text("更正项目负责人转让失败: ", done.error()));
        // The owners after it rested on the losing transfer: they go, and
        // the replay below finds again those the winner's line hands on to.
        if (auto done = conn.execute("DELETE FROM premium_team_project_owner_versions WHERE team_id = ?1 AND "
                                     "team_project_id = ?2 AND owner_seq > ?3",
                                     team_id, id, k);
            !done)
            return std::unexpected(db_text("更正项目负责人转让失败: ", done.error()));
        // What the losing transfer did here (its new owner's row, that
        // owner's edits) is undone by building the list again from the
        // events: every computer ends with the same list, whichever
        // transfer it saw first.
        if (auto done = rebuild_project_members(conn, team_id, project); !done) return done;
        // The same for the loser's reviews from this number on: they go,
        // and the decisions they had overridden come back from the events.
        if (auto done = conn.execute("DELETE FROM premium_team_artifact_reviews WHERE team_id = ?1 AND "
                                     "team_project_id = ?2 AND owner_seq >= ?3",
                                     team_id, id, k);
            !done)
            return std::unexpected(db_text("更正项目负责人转让失败: ", done.error()));
        // And the mode the loser set goes back to the one in force before it.
        if (auto done = restore_review_mode_before(conn, team_id, id, k, project.created_by_member_id, *carried);
            !done)
            return done;
        // Has to follow the delete above, which would otherwise remove replayed reviews numbered k
        // or higher.
        if (auto done = replay_team_review_events(conn, team_id, id); !done) return done;
        // What the winner did under this number (reviews, tasks) and a
        // hand-over of its own that came first and waited count from now on.
        return replay_team_project_events(conn, team_id, project, k);
    }
    if (e.owner_seq == c + 1) {
        // The event is not marked unaligned, because a fork settled later can still make this
        // author the owner of version c, and the replay can then take the transfer from the log.
        if (current->owner_member_id != e.author_member_id) return {};
        if (auto done = record_project_owner_transfer(
                conn, team_id, id,
                {e.author_member_id, e.new_owner_member_id, e.device_id, e.device_seq, e.owner_seq});
            !done)
            return done;
        // Starts at the new number, so events of the new owner that arrived before this transfer
        // take effect now.
        return replay_team_project_events(conn, team_id, project, e.owner_seq);
    }
    // Further ahead: a later replay reaches its number.
    return {};
}

}  // namespace qm::collaboration::team
