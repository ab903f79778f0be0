/*
 * Rebuilds the stored row of one task from the task events in the team log. An event's object key
 * carries the task id, the values it sets and the owner sequence it was made under.
 * rebuild_task_of_event finds the project and roster and hands over to
 * rebuild_team_task_projection, which loads the project's events, keeps and sorts those of the
 * task, and replays them in three passes: creation, claims, then the other changes. A winning
 * claim takes effect last, and the result overwrites the row. Replay points into the sorted
 * vector, which must stay unchanged meanwhile.
 */
#include "channels/team/team_tasks.h"

#include <algorithm>
#include <tuple>

#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_store.h"
#include "foundation/core/time.h"
#include "foundation/core/words.h"

namespace qm::collaboration::team {

namespace {

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// load_team_task_events binds these eight by index to ?3 to ?10, so a new type needs a placeholder
// and an argument there as well.
constexpr std::string_view kTaskTypes[] = {"task_created",   "task_assigned", "task_claimed", "task_submitted",
                                           "task_completed", "task_reopened", "task_due_set", "task_deleted"};

// An empty value in a key means "clear", so it becomes an unset optional here and NULL in the row:
// "|a=" leaves the task without an assignee.
std::optional<std::string> present(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    return v;
}

struct Keyed {
    TeamTaskEvent event;
    TeamTaskKey key;
};

// What the replay knows so far. The pointers refer to elements of the vector being replayed, which
// must not grow, shrink or be sorted again while this lives.
struct Replay {
    std::optional<TeamTaskRow> row;
    // The event that last set each group of fields; none while unset.
    const Keyed *assignment = nullptr, *deadline = nullptr, *state = nullptr, *deletion = nullptr;
    std::vector<const Keyed*> claims;
};

const Keyed* stamp_of(const Keyed& k) { return &k; }

// Whether `k` replaces the change `held` made to a field. A later owner
// version wins; one device's changes go by its sequence; between two
// devices the later change wins by the time signed into its event (the
// same on every computer), so that the owner completing a task after the
// assignee submitted it from another computer holds there and everywhere.
// The smaller device id decides only between changes of the same time.
bool is_newer_task_version(const Keyed& k, const Keyed* held) {
    if (!held) return true;
    if (k.key.owner_seq != held->key.owner_seq) return k.key.owner_seq > held->key.owner_seq;
    // The sequence decides even against the clock: from one device, change 5 stamped 09:00
    // replaces change 4 stamped 10:00.
    if (k.event.device_id == held->event.device_id) return k.event.device_seq > held->event.device_seq;
    const auto at = core::parse_rfc3339(k.event.occurred_at);
    const auto held_at = core::parse_rfc3339(held->event.occurred_at);
    // Times are compared as parsed instants, since texts with different offsets do not sort by
    // time: 2026-04-03T00:00:00+08:00 is 2026-04-02T16:00:00Z. When either fails to parse or both
    // are equal, the device id decides.
    if (at && held_at && *at != *held_at) return *at > *held_at;
    return k.event.device_id < held->event.device_id;
}

// Names the change last applied in replay order as the source of the row. That need not be the
// latest in time: an assignment under owner sequence 2 dated 2026-03-01 sets updated_at to that
// day on a task created 2026-04-01.
void touch(TeamTaskRow& row, const Keyed& k) {
    row.updated_at = k.event.occurred_at;
    row.owner_seq = k.key.owner_seq;
    row.source_device_id = k.event.device_id;
    row.source_device_seq = k.event.device_seq;
}

// Claims go by (occurred_at, member, device), texts in byte order.
bool compare_task_claims(const Keyed& a, const Keyed& b) {
    return std::tie(a.event.occurred_at, a.event.member_id, a.event.device_id) <
           std::tie(b.event.occurred_at, b.event.member_id, b.event.device_id);
}

// The earliest claim; the first in replay order on equal keys.
const Keyed* winning_claim(const std::vector<const Keyed*>& claims) {
    const Keyed* best = nullptr;
    for (const Keyed* c : claims)
        if (!best || compare_task_claims(*c, *best)) best = c;
    return best;
}

// The owner recorded for the event's owner sequence, or the member who
// holds the task as replayed so far.
bool may_change_task(const std::optional<std::string>& owner_then, const std::string& author,
                     const std::optional<std::string>& holder) {
    // An unset holder equals no author, so a task without an assignee can be changed by the
    // recorded owner alone.
    return (owner_then && *owner_then == author) || holder == author;
}

// The events of one task, leaving out those made under an owner version
// this installation does not know yet.
std::vector<Keyed> select_task_events(std::vector<TeamTaskEvent>& events, std::string_view task_id,
                                      std::int64_t current_owner_seq) {
    std::vector<Keyed> kept;
    for (auto& e : events) {
        TeamTaskKey key = parse_task_event_key(e.object_key);
        // A skipped event stays in the log, and a rebuild made once the newer owner version is
        // known takes it in.
        if (key.task_id != task_id || key.owner_seq > current_owner_seq) continue;
        // The events are moved out, so the caller must not read them from its own vector
        // afterwards.
        kept.push_back({std::move(e), std::move(key)});
    }
    return kept;
}

// The order of application: owner sequence, device, device sequence,
// author; not the arrival order and not the time.
void sort_task_events(std::vector<Keyed>& events) {
    // The loading query has no ORDER BY, so the replay order comes from here. Stable sorting keeps
    // events that are equal in all four parts in the order they were loaded.
    std::stable_sort(events.begin(), events.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.key.owner_seq, a.event.device_id, a.event.device_seq, a.event.member_id) <
               std::tie(b.key.owner_seq, b.event.device_id, b.event.device_seq, b.event.member_id);
    });
}

// Applies one event other than a claim to the replay, or ignores it when
// its rule does not hold. `owner_then` is the owner recorded for the
// event's owner sequence, `holder` the member who holds the task.
void apply_team_task_event(Replay& r, const Keyed& k, const std::optional<std::string>& owner_then,
                           const std::optional<std::string>& holder) {
    const std::string& type = k.event.event_type;
    const bool by_owner = owner_then && *owner_then == k.event.member_id;
    if (type == "task_created") {
        if (r.row || !by_owner) return;
        TeamTaskRow row;
        row.title = core::collapse_whitespace_truncate(k.event.summary, 120);
        row.state = "todo";
        row.created_by_member_id = k.event.member_id;
        row.created_at = row.updated_at = k.event.occurred_at;
        row.source_device_id = k.event.device_id;
        row.source_device_seq = k.event.device_seq;
        row.owner_seq = k.key.owner_seq;
        row.assignee_member_id = present(k.key.assignee);
        row.due_on = present(k.key.due_on);
        row.output_kind = k.key.output_kind;
        row.node_key = k.key.node_key;
        // Presence counts here, not content: a creation with "|a=" has no assignee and yet counts
        // as an assignment, so no claim can win the task.
        if (k.key.assignee) {
            row.assignee_source = "assigned";
            r.assignment = stamp_of(k);
        }
        r.row = std::move(row);
        return;
    }
    if (!r.row || type == "task_claimed") return;
    TeamTaskRow& row = *r.row;
    if (type == "task_assigned") {
        if (!by_owner || !is_newer_task_version(k, r.assignment)) return;
        row.assignee_member_id = present(k.key.assignee);
        row.assignee_source = "assigned";
        touch(row, k);
        r.assignment = stamp_of(k);
        return;
    }
    if (!may_change_task(owner_then, k.event.member_id, holder)) return;
    if (type == "task_submitted" || type == "task_completed" || type == "task_reopened") {
        // The three types share one stamp, so the newest of them sets the state, not the most
        // advanced: a reopening newer than a completion puts the task back.
        if (!is_newer_task_version(k, r.state)) return;
        row.state = task_state_after_event(k.key.state, type);
        touch(row, k);
        r.state = stamp_of(k);
    } else if (type == "task_due_set") {
        // The creation leaves this stamp unset, so the first deadline event replaces a due date
        // given at creation.
        if (!is_newer_task_version(k, r.deadline)) return;
        row.due_on = present(k.key.due_on);
        touch(row, k);
        r.deadline = stamp_of(k);
    } else if (type == "task_deleted") {
        if (!is_newer_task_version(k, r.deletion)) return;
        // The mark does not end the replay: later events still change a deleted row, and no event
        // type takes the mark away.
        row.deleted_at = k.event.occurred_at;
        touch(row, k);
        r.deletion = stamp_of(k);
    }
}

std::string claimant(const Keyed& claim) { return present(claim.key.assignee).value_or(claim.event.member_id); }

}  // namespace

// Writes the tags in a fixed order, so equal keys give equal text. An absent value is left out,
// while an empty one is written as "|a=". Values go in unescaped, and callers must keep "|" out of
// them because the parser cuts there.
std::expected<std::string, std::string> build_task_event_key(const TeamTaskKey& key) {
    std::string out = key.task_id;
    auto add = [&](std::string_view tag, const std::optional<std::string>& v) {
        if (v) out += "|" + std::string(tag) + "=" + *v;
    };
    add("a", key.assignee);
    add("d", key.due_on);
    add("k", key.output_kind);
    add("n", key.node_key);
    add("s", key.state);
    out = owner_sequenced_key(out, key.owner_seq);
    // Measured in bytes with the owner sequence included: a 36-byte task id and "|os=1" take 41,
    // which leaves 119 for the tagged values.
    if (out.size() > 160) return std::unexpected(std::string("任务事件标识过长"));
    return out;
}

TeamTaskKey parse_task_event_key(std::string_view text) {
    auto [rest, owner_seq] = split_owner_sequenced_key(text);
    TeamTaskKey key;
    key.owner_seq = owner_seq;
    const auto bar = rest.find('|');
    key.task_id = rest.substr(0, bar);
    if (bar == std::string::npos) return key;
    std::string_view tail = std::string_view(rest).substr(bar + 1);
    for (;;) {
        const auto next = tail.find('|');
        const std::string_view piece = tail.substr(0, next);
        // The size test comes first so that piece[1] exists. A piece such as "z" is passed over,
        // and "a=x=y" gives the value "x=y".
        if (piece.size() >= 2 && piece[1] == '=') {
            const std::string value(piece.substr(2));
            switch (piece[0]) {
                case 'a': key.assignee = value; break;
                case 'd': key.due_on = value; break;
                case 'k': key.output_kind = value; break;
                case 'n': key.node_key = value; break;
                case 's': key.state = value; break;
                default: break;
            }
        }
        if (next == std::string_view::npos) break;
        tail.remove_prefix(next + 1);
    }
    return key;
}

std::string task_state_after_event(const std::optional<std::string>& state, std::string_view event_type) {
    // The value is passed on as written; one the task table refuses, such as "Closed", surfaces
    // when the row is written.
    if (auto given = present(state)) return *given;
    if (event_type == "task_submitted") return "submitted";
    if (event_type == "task_completed") return "done";
    return "todo";
}

// Returns the events of the whole project, because the task id is inside object_key;
// select_task_events picks out the task.
std::expected<std::vector<TeamTaskEvent>, std::string> load_team_task_events(db::Connection& conn,
                                                                            std::string_view team_id,
                                                                            std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取任务事件失败: ";
    auto st = conn.query(
        "SELECT member_id, device_id, device_seq, event_type, object_key, summary, occurred_at FROM "
        "premium_team_events WHERE team_id = ?1 AND team_project_id = ?2 AND event_type IN (?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10)",
        team_id, team_project_id, kTaskTypes[0], kTaskTypes[1], kTaskTypes[2], kTaskTypes[3], kTaskTypes[4],
        kTaskTypes[5], kTaskTypes[6], kTaskTypes[7]);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<TeamTaskEvent> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2), st->column_text(3),
                       st->column_text(4), st->column_text(5), st->column_text(6)});
    }
    return out;
}

std::expected<std::optional<TeamTaskRow>, std::string> load_team_task_row(db::Connection& conn,
                                                                         std::string_view team_id,
                                                                         std::string_view team_project_id,
                                                                         std::string_view task_id) {
    constexpr std::string_view prefix = "读取任务失败: ";
    auto st = conn.query(
        "SELECT title, state, created_by_member_id, created_at, updated_at, source_device_id, assignee_member_id, "
        "due_on, output_kind, node_key, deleted_at, assignee_source, owner_seq, source_device_seq FROM "
        "premium_team_tasks WHERE team_id = ?1 AND team_project_id = ?2 AND task_id = ?3",
        team_id, team_project_id, task_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::optional<TeamTaskRow>();
    // Filled by position: the SELECT follows the field order of TeamTaskRow. Neighbouring fields
    // share types, so moving one in the struct without the query would swap values with no
    // complaint from the compiler.
    TeamTaskRow r{st->column_text(0),          st->column_text(1),          st->column_text(2),
                  st->column_text(3),          st->column_text(4),          st->column_text(5),
                  st->column_optional_text(6), st->column_optional_text(7), st->column_optional_text(8),
                  st->column_optional_text(9), st->column_optional_text(10), st->column_optional_text(11),
                  st->column_int64(12),        st->column_int64(13)};
    st->reset();
    return std::optional<TeamTaskRow>(std::move(r));
}

std::expected<void, std::string> rebuild_team_task_projection(db::Connection& conn, const TeamRoster& roster,
                                                              std::string_view team_project_id,
                                                              std::string_view created_by_member_id,
                                                              std::string_view task_id) {
    const std::string& team = roster.team_id;
    auto current = load_current_project_owner(conn, team, team_project_id, created_by_member_id);
    if (!current) return std::unexpected(current.error());
    auto events = load_team_task_events(conn, team, team_project_id);
    if (!events) return std::unexpected(events.error());

    std::vector<Keyed> kept = select_task_events(*events, task_id, current->owner_seq);
    sort_task_events(kept);

    // The owner under each owner version, looked up once.
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> owners;
    auto owner_then = [&](std::int64_t seq) -> std::expected<std::optional<std::string>, std::string> {
        for (const auto& [s, o] : owners)
            if (s == seq) return o;
        auto o = project_owner_at_seq(conn, team, team_project_id, seq, created_by_member_id);
        if (!o) return std::unexpected(o.error());
        owners.emplace_back(seq, *o);
        return *o;
    };

    Replay r;
    for (const Keyed& k : kept) {
        // The creation needs a pass of its own, since sorting may put other events ahead of it: a
        // submission from device-A comes before a creation from device-L and would find no row. A
        // refused creation does not end the search.
        if (k.event.event_type != "task_created" || r.row) continue;
        auto owner = owner_then(k.key.owner_seq);
        if (!owner) return std::unexpected(owner.error());
        apply_team_task_event(r, k, *owner, std::nullopt);
    }
    // Not an error: the creation may still arrive, and an existing row is left as it is.
    if (!r.row) return {};

    // Claims are gathered first, so that the member whose claim wins holds
    // the task for the state, deadline and deletion events of this replay.
    for (const Keyed& k : kept) {
        if (k.event.event_type != "task_claimed") continue;
        auto member = can_see_team_project(conn, team, team_project_id, k.event.member_id, roster);
        if (!member) return std::unexpected(member.error());
        // A member who cannot see the project is left out altogether, so the claim neither wins
        // nor gets marked as lost.
        if (*member) r.claims.push_back(&k);
    }
    const Keyed* claim = winning_claim(r.claims);
    // Asked again for each event, because an assignment applied in the loop moves the task: with a
    // winning claim by M1 and an assignment to M2, M1 holds it for events sorted before the
    // assignment and M2 after it.
    auto holder = [&]() -> std::optional<std::string> {
        if (r.assignment || !claim) return r.row->assignee_member_id;
        return claimant(*claim);
    };

    for (const Keyed& k : kept) {
        const std::string& type = k.event.event_type;
        if (type == "task_created" || type == "task_claimed") continue;
        auto owner = owner_then(k.key.owner_seq);
        if (!owner) return std::unexpected(owner.error());
        apply_team_task_event(r, k, *owner, holder());
    }

    TeamTaskRow& row = *r.row;
    const Keyed* winner = r.assignment ? nullptr : claim;
    if (winner) {
        row.assignee_member_id = claimant(*winner);
        row.assignee_source = "claimed";
        if (row.state == "todo") row.state = "doing";
        // Applied after the replay, so the row names the claim as its source even if a later
        // submission set the state.
        touch(row, *winner);
    }
    // Repeated on each rebuild, because an earlier claim may arrive after another had won; that
    // former winner is marked then. Once an assignment was applied there is no winner, and every
    // claim gathered is marked.
    for (const Keyed* c : r.claims)
        if (c != winner)
            if (auto marked = mark_team_event_unaligned(conn, team, c->event.member_id, c->event.device_id,
                                                        c->event.device_seq);
                !marked)
                return marked;

    // Replaces every column outside the key, so nothing of the previous row survives: a deadline
    // cleared in the replay becomes NULL in the table.
    auto done = conn.execute(
        "INSERT INTO premium_team_tasks (team_id, team_project_id, task_id, title, assignee_member_id, due_on, state, "
        "output_kind, node_key, created_by_member_id, created_at, updated_at, deleted_at, owner_seq, "
        "source_device_id, source_device_seq, assignee_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT (team_id, team_project_id, task_id) DO UPDATE SET title = "
        "excluded.title, assignee_member_id = excluded.assignee_member_id, due_on = excluded.due_on, state = "
        "excluded.state, output_kind = excluded.output_kind, node_key = excluded.node_key, created_by_member_id = "
        "excluded.created_by_member_id, created_at = excluded.created_at, updated_at = excluded.updated_at, "
        "deleted_at = excluded.deleted_at, owner_seq = excluded.owner_seq, source_device_id = "
        "excluded.source_device_id, source_device_seq = excluded.source_device_seq, assignee_source = "
        "excluded.assignee_source",
        team, team_project_id, task_id, row.title, row.assignee_member_id, row.due_on, row.state, row.output_kind,
        row.node_key, row.created_by_member_id, row.created_at, row.updated_at, row.deleted_at, row.owner_seq,
        row.source_device_id, row.source_device_seq, row.assignee_source);
    if (!done) return std::unexpected(db_text("写入任务投影失败: ", done.error()));
    return {};
}

std::expected<void, std::string> rebuild_task_of_event(db::Connection& conn, std::string_view team_id,
                                                       std::string_view team_project_id,
                                                       std::string_view object_key) {
    auto project = load_team_project(conn, team_id, team_project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return {};
    auto membership = load_team_membership(conn);
    if (!membership) return std::unexpected(membership.error());
    TeamRoster roster;
    // Set before the roster is looked up, as the rebuild takes the team id for its queries from
    // the roster, including the empty one.
    roster.team_id = std::string(team_id);
    // The leader key comes from the stored membership, so it is used for a roster of that same
    // team and not of another.
    if (*membership && (*membership)->team_id == team_id) {
        auto verified = load_verified_team_roster(conn, team_id, (*membership)->leader_pubkey_hex);
        if (!verified) return std::unexpected(verified.error());
        if (*verified) roster = std::move(**verified);
    }
    return rebuild_team_task_projection(conn, roster, team_project_id, (*project)->created_by_member_id,
                                        parse_task_event_key(object_key).task_id);
}

}  // namespace qm::collaboration::team
