/*
 * Keeps a team project's review mode and the approval or rejection of artifact versions as
 * database rows, settled by a fixed order of precedence rather than by arrival. A local command
 * checks membership and ownership, writes the row, then appends an event naming it. Stored events
 * go through apply_team_review_event, which ignores those it cannot use, and the replay functions
 * offer them again. When two events claim one row, review_decision_precedes picks the winner. Each
 * event key joins its subject with an owner version, and the event counts only if its author owned
 * the project at that version.
 */
#include "channels/team/team_reviews.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_artifact_commands.h"
#include "channels/team/team_artifacts.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/words.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// These specialisations give encode_json_text the key for each struct member, and the camelCase
// names are the output format. They stand outside the team namespace because a specialisation must
// be declared in a namespace that encloses its template, and they must come before
// encode_json_text is first used with these types below.
template <>
struct qm::core::JsonRecord<t::ArtifactReviewView> {
    static constexpr std::string_view name = "ArtifactReviewView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactReviewView::team_artifact_id>("teamArtifactId"),
        json_field<&t::ArtifactReviewView::version_sha256>("versionSha256"),
        json_field<&t::ArtifactReviewView::state>("state"),
        json_field<&t::ArtifactReviewView::reviewer_member_id>("reviewerMemberId"),
        json_field<&t::ArtifactReviewView::reviewed_at>("reviewedAt"),
        json_field<&t::ArtifactReviewView::note>("note"),
        json_field<&t::ArtifactReviewView::review_mode>("reviewMode"),
    };
};
template <>
struct qm::core::JsonRecord<t::ProjectReviewModeResult> {
    static constexpr std::string_view name = "ProjectReviewModeResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ProjectReviewModeResult::team_project_id>("teamProjectId"),
        json_field<&t::ProjectReviewModeResult::review_mode>("reviewMode"),
        json_field<&t::ProjectReviewModeResult::can_edit>("canEdit"),
    };
};

namespace qm::collaboration::team {

namespace {

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// These strings are both the types given to new events and the values the SQL filters look for, so
// changing one cuts off events already stored under the old text.
constexpr std::string_view kApproved = "artifact_review_approved";
constexpr std::string_view kRejected = "artifact_review_rejected";
constexpr std::string_view kModeSet = "project_review_mode_set";
constexpr std::string_view kInvalidReviewMode = "复核模式无效";

// Trimmed, 1 to 32 characters of a-z and '_'; else `error`.
std::expected<std::string, std::string> normalize_snake_token(std::string_view text, std::string_view error) {
    const std::string word(core::trim(text, core::is_ascii_whitespace));
    // The length is tested after trimming, so outer spaces do not count towards the 32. The empty
    // test is needed because all_of is true for an empty range. A padded " peer " gives peer,
    // while Peer, peer-2 and a word of 33 letters give the error.
    if (word.empty() || word.size() > 32 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        return std::unexpected(std::string(error));
    return word;
}

}  // namespace

// The strict form used for a command: after trimming, just self and peer pass. Mode events go
// through normalize_snake_token alone, so a word such as peer_lead is refused here but accepted
// from an event. Both kinds of failure give the same message.
std::expected<std::string, std::string> parse_review_mode(std::string_view text) {
    auto mode = normalize_snake_token(text, kInvalidReviewMode);
    if (!mode || (*mode != "self" && *mode != "peer")) return std::unexpected(std::string(kInvalidReviewMode));
    return std::move(*mode);
}

namespace {

// A note that is missing or only whitespace becomes nullopt, so a row does not get an empty string
// as its note. Other text has its whitespace collapsed and is cut at 200.
std::optional<std::string> normalize_review_note(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    std::string text = core::collapse_whitespace_truncate(*note, 200);
    if (text.empty()) return std::nullopt;
    return text;
}

// Takes the mode back out of a key built by owner_sequenced_key; the second half, the owner
// version, is dropped.
std::string mode_of(std::string_view object_key) { return split_owner_sequenced_key(object_key).first; }

}  // namespace

// --- rows ---

std::expected<std::optional<ProjectReviewModeRow>, std::string> load_project_review_mode_row(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取项目复核模式失败: ";
    auto st = conn.query("SELECT review_mode, owner_seq, source_device_id, source_device_seq FROM "
                         "premium_team_project_review_modes WHERE team_id = ?1 AND team_project_id = ?2",
                         team_id, team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    // No row is a normal answer, passed on as an empty optional, and only a failed query or step
    // is an error. Callers therefore test the outer expected first and the inner optional second.
    if (!*row) return std::optional<ProjectReviewModeRow>();
    // Filled by position, so the SELECT list must keep the struct's order: mode, owner version,
    // source device, source number. The values are taken before the reset, because the statement
    // has no current row after it.
    ProjectReviewModeRow out{st->column_text(0), st->column_int64(1), st->column_text(2), st->column_int64(3)};
    st->reset();
    return std::optional<ProjectReviewModeRow>(std::move(out));
}

// A project with no row, or with a blank mode, counts as self, so callers get a usable word
// without telling the two cases apart. The trim serves that test only: a stored mode is returned
// as it stands, outer spaces included.
std::expected<std::string, std::string> load_project_review_mode(db::Connection& conn, std::string_view team_id,
                                                                 std::string_view team_project_id) {
    auto row = load_project_review_mode_row(conn, team_id, team_project_id);
    if (!row) return std::unexpected(row.error());
    if (!*row || core::trim((*row)->review_mode, core::is_ascii_whitespace).empty()) return std::string("self");
    return (*row)->review_mode;
}

// Writes without asking whether the new mode should win; that is for the callers to settle
// beforehand. The current table has one row per project, the versions table one per project and
// owner version. Setting peer and then self under version 2 leaves self in both, while the entry
// of version 1 stays. The two statements bind the mode and the owner version in opposite order, so
// their parameter lists cannot be swapped.
std::expected<void, std::string> upsert_project_review_mode(db::Connection& conn, std::string_view team_id,
                                                            std::string_view team_project_id, std::string_view mode,
                                                            std::int64_t owner_seq, std::string_view set_by_member_id,
                                                            std::string_view source_device_id,
                                                            std::int64_t source_device_seq,
                                                            std::string_view updated_at) {
    auto done = conn.execute(
        "INSERT INTO premium_team_project_review_modes (team_id, team_project_id, review_mode, owner_seq, "
        "set_by_member_id, source_device_id, source_device_seq, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (team_id, team_project_id) DO UPDATE SET review_mode = excluded.review_mode, owner_seq = "
        "excluded.owner_seq, set_by_member_id = excluded.set_by_member_id, source_device_id = "
        "excluded.source_device_id, source_device_seq = excluded.source_device_seq, updated_at = excluded.updated_at",
        team_id, team_project_id, mode, owner_seq, set_by_member_id, source_device_id, source_device_seq, updated_at);
    if (!done) return std::unexpected(db_text("写入项目复核模式失败: ", done.error()));
    // The same row under its owner version, so that a corrected hand-over
    // can bring back the mode in force before the losing owner's.
    auto kept = conn.execute(
        "INSERT INTO premium_team_review_mode_versions (team_id, team_project_id, owner_seq, review_mode, "
        "set_by_member_id, source_device_id, source_device_seq, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (team_id, team_project_id, owner_seq) DO UPDATE SET review_mode = excluded.review_mode, "
        "set_by_member_id = excluded.set_by_member_id, source_device_id = excluded.source_device_id, "
        "source_device_seq = excluded.source_device_seq, updated_at = excluded.updated_at",
        team_id, team_project_id, owner_seq, mode, set_by_member_id, source_device_id, source_device_seq, updated_at);
    if (!kept) return std::unexpected(db_text("写入项目复核模式失败: ", kept.error()));
    return {};
}

namespace {
// Declared ahead because restore_review_mode_before calls both and they are defined after it.
// Unnamed namespaces reopened in one translation unit are the same namespace, so the later
// definitions match these.
std::expected<void, std::string> undo_review_modes_from(db::Connection& conn, std::string_view team_id,
                                                        std::string_view team_project_id, std::int64_t owner_seq,
                                                        std::string_view fallback_owner,
                                                        const std::optional<std::string>& carried_previous);
std::expected<void, std::string> apply_review_modes_of(db::Connection& conn, std::string_view team_id,
                                                       std::string_view team_project_id, std::int64_t owner_seq,
                                                       std::string_view fallback_owner);
}  // namespace

// Takes back the modes set from owner_seq on. It drops the kept versions, returns the current row
// to an earlier mode if it belongs to a dropped version, and then lets the events of the version
// just before compete again. With owner_seq 3 and a row at version 4, the kept versions 3 and 4
// go, the row falls back to version 2 or lower, and the events of version 2 are looked at once
// more.
std::expected<void, std::string> restore_review_mode_before(db::Connection& conn, std::string_view team_id,
                                                            std::string_view team_project_id, std::int64_t owner_seq,
                                                            std::string_view fallback_owner,
                                                            const std::optional<std::string>& carried_previous) {
    constexpr std::string_view prefix = "写入项目复核模式失败: ";
    if (auto gone = conn.execute("DELETE FROM premium_team_review_mode_versions WHERE team_id = ?1 AND "
                                 "team_project_id = ?2 AND owner_seq >= ?3",
                                 team_id, team_project_id, owner_seq);
        !gone)
        return std::unexpected(db_text(prefix, gone.error()));
    auto held = load_project_review_mode_row(conn, team_id, team_project_id);
    if (!held) return std::unexpected(held.error());
    // A row from an earlier version is not part of what is undone and stays as it is. A missing
    // row needs no undoing either, since undo_review_modes_from only updates and would change
    // nothing.
    if (*held && (*held)->owner_seq >= owner_seq)
        if (auto undone = undo_review_modes_from(conn, team_id, team_project_id, owner_seq, fallback_owner,
                                                 carried_previous);
            !undone)
            return undone;
    // For owner_seq 1 this passes 0, and apply_review_modes_of returns at once, since owner
    // versions start at 1.
    return apply_review_modes_of(conn, team_id, team_project_id, owner_seq - 1, fallback_owner);
}

namespace {

// The mode row goes back to the one in force before `owner_seq`.
std::expected<void, std::string> undo_review_modes_from(db::Connection& conn, std::string_view team_id,
                                                        std::string_view team_project_id, std::int64_t owner_seq,
                                                        std::string_view fallback_owner,
                                                        const std::optional<std::string>& carried_previous) {
    constexpr std::string_view prefix = "写入项目复核模式失败: ";
    // The newest mode of an earlier owner version; the initial "self" when
    // no owner before set one.
    ProjectReviewModeRow before{"self", 1, "seed", 1};
    // These defaults stand only when no earlier version is kept: the fallback owner counts as the
    // setter and the time is now. A kept version replaces both, so the restored row shows its own
    // setter and time.
    std::string set_by(fallback_owner);
    std::string updated_at = core::now_rfc3339();
    {
        // The strict less-than with descending order and LIMIT 1 picks the nearest earlier
        // version, and gaps in the numbers do no harm. Undoing from 4 with versions 1 and 2 kept
        // takes 2.
        auto st = conn.query("SELECT review_mode, owner_seq, source_device_id, source_device_seq, set_by_member_id, "
                             "updated_at FROM premium_team_review_mode_versions WHERE team_id = ?1 AND "
                             "team_project_id = ?2 AND owner_seq < ?3 ORDER BY owner_seq DESC LIMIT 1",
                             team_id, team_project_id, owner_seq);
        if (!st) return std::unexpected(db_text("读取项目复核模式失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取项目复核模式失败: ", row.error()));
        if (*row) {
            before = {st->column_text(0), st->column_int64(1), st->column_text(2), st->column_int64(3)};
            set_by = st->column_text(4);
            updated_at = st->column_text(5);
            st->reset();
        }
    }
    // The mode the undone line started from, as its first mode event tells,
    // comes before what this computer happened to keep.
    if (carried_previous) before.review_mode = *carried_previous;
    // Just the mode word can come from carried_previous; owner version, setter and source still
    // come from the kept version or the defaults. An UPDATE is enough, as the caller has seen that
    // the row exists. The versions table is not written, so the kept entry keeps its own mode.
    if (auto done = conn.execute(
            "UPDATE premium_team_project_review_modes SET review_mode = ?3, owner_seq = ?4, set_by_member_id = ?5, "
            "source_device_id = ?6, source_device_seq = ?7, updated_at = ?8 WHERE team_id = ?1 AND "
            "team_project_id = ?2",
            team_id, team_project_id, before.review_mode, before.owner_seq, set_by, before.source_device_id,
            before.source_device_seq, updated_at);
        !done)
        return std::unexpected(db_text(prefix, done.error()));
    return {};
}

// The mode events of version `owner_seq` by its owner held here count
// again against the row as it stands: one that came after the version had
// moved on (to a version now undone) was left out on arrival.
std::expected<void, std::string> apply_review_modes_of(db::Connection& conn, std::string_view team_id,
                                                       std::string_view team_project_id, std::int64_t owner_seq,
                                                       std::string_view fallback_owner) {
    if (owner_seq < 1) return {};
    auto owner = project_owner_at_seq(conn, team_id, team_project_id, owner_seq, fallback_owner);
    if (!owner) return std::unexpected(owner.error());
    // Without a known owner for the version, no event can be matched with its rightful author, so
    // none is applied and the row stays.
    if (!*owner) return {};
    constexpr std::string_view prefix = "读取待回放成果复核事件失败: ";
    std::optional<std::pair<std::string, ReviewDecisionOrder>> best;
    {
        // The member filter lets only the owner's events through. The owner version is compared in
        // the loop instead, because it has to be split out of the object key first.
        auto st = conn.query("SELECT device_id, device_seq, object_key FROM premium_team_events WHERE team_id = ?1 "
                             "AND team_project_id = ?2 AND event_type = ?3 AND member_id = ?4",
                             team_id, team_project_id, kModeSet, **owner);
        if (!st) return std::unexpected(db_text(prefix, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text(prefix, row.error()));
            if (!*row) break;
            const auto [subject, seq] = split_owner_sequenced_key(st->column_text(2));
            auto mode = normalize_snake_token(subject, kInvalidReviewMode);
            if (seq != owner_seq || !mode) continue;
            ReviewDecisionOrder order{seq, st->column_text(0), st->column_int64(1)};
            // Keeps the winning event seen so far. The query sets no order, so the result must
            // rest on the comparison alone. Mode and order are moved out together here, so nothing
            // may read them later in the same pass.
            if (!best || review_decision_precedes(order, best->second)) best.emplace(std::move(*mode), std::move(order));
        }
    }
    if (!best) return {};
    auto held = load_project_review_mode_row(conn, team_id, team_project_id);
    if (!held) return std::unexpected(held.error());
    if (*held) {
        const ProjectReviewModeRow& r = **held;
        const ReviewDecisionOrder row_order{r.owner_seq, r.source_device_id, r.source_device_seq};
        // Meeting the row's own source event again is not always a repeat: undo_review_modes_from
        // can put carried_previous into the row while keeping the old source. If the row names
        // device a, number 5, with self, and that event said peer, the source matches but the
        // words differ, so peer is written back. An event from another source has to win under
        // review_decision_precedes.
        const bool same = r.owner_seq == best->second.owner_seq && r.source_device_id == best->second.device_id &&
                          r.source_device_seq == best->second.device_seq;
        if (same ? r.review_mode == best->first : !review_decision_precedes(best->second, row_order)) return {};
    }
    // The setter is the owner of that version, whom the query has already matched with the event's
    // author.
    return upsert_project_review_mode(conn, team_id, team_project_id, best->first, owner_seq, **owner,
                                      best->second.device_id, best->second.device_seq, core::now_rfc3339());
}

}  // namespace

// Finds the mode in force before a line of owners made its first change, by reading what that
// first change carried. The owners map goes from owner version to member, and an event counts only
// if its version is in the map and its author is that member. The result is empty both when no
// event counts and when the first one carried no previous mode.
std::expected<std::optional<std::string>, std::string> previous_mode_of_first_change(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id,
    const std::map<std::int64_t, std::string>& owners) {
    constexpr std::string_view prefix = "读取待回放成果复核事件失败: ";
    auto st = conn.query("SELECT member_id, device_id, device_seq, object_key, previous_review_mode FROM "
                         "premium_team_events WHERE team_id = ?1 AND team_project_id = ?2 AND event_type = ?3",
                         team_id, team_project_id, kModeSet);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::optional<std::tuple<std::int64_t, std::string, std::int64_t>> first;
    std::optional<std::string> carried;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (!*row) break;
        const auto [subject, owner_seq] = split_owner_sequenced_key(st->column_text(3));
        auto owner = owners.find(owner_seq);
        if (owner == owners.end() || owner->second != st->column_text(0) ||
            !normalize_snake_token(subject, kInvalidReviewMode))
            continue;
        // First means the smallest tuple: lower version, then smaller device id, then lower
        // number. This is not review_decision_precedes, which favours the higher version and
        // number. With two version 3 events from device a, numbered 5 and 7, number 5 is kept
        // here, though 7 would win as a decision.
        auto order = std::make_tuple(owner_seq, st->column_text(1), st->column_int64(2));
        if (first && !(order < *first)) continue;
        first = std::move(order);
        // Overwritten together with first, even by an empty value, so a previous mode from a later
        // event cannot stand in for the first one's.
        carried = st->column_optional_text(4);
    }
    return carried;
}

std::expected<std::optional<ArtifactReviewRow>, std::string> load_artifact_review_row(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id,
    std::string_view team_artifact_id, std::string_view version_sha256) {
    constexpr std::string_view prefix = "读取成果复核状态失败: ";
    auto st = conn.query(
        "SELECT state, reviewer_member_id, reviewed_at, source_device_id, owner_seq, source_device_seq, note FROM "
        "premium_team_artifact_reviews WHERE team_id = ?1 AND team_project_id = ?2 AND team_artifact_id = ?3 AND "
        "version_sha256 = ?4",
        team_id, team_project_id, team_artifact_id, version_sha256);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::optional<ArtifactReviewRow>();
    // Filled by position from the SELECT list, in which source_device_id comes before owner_seq.
    // ArtifactReviewWrite takes those two the other way round, so a list of values cannot be
    // carried over from one struct to the other.
    ArtifactReviewRow out{st->column_text(0),  st->column_text(1),  st->column_text(2),
                          st->column_text(3),  st->column_int64(4), st->column_int64(5),
                          st->column_optional_text(6)};
    st->reset();
    return std::optional<ArtifactReviewRow>(std::move(out));
}

// There is one row for each team, project, artifact and fingerprint, so a new decision replaces
// the former one in full. That includes the note: a write without one clears the note that was
// there. Which decision should win is for the caller to settle beforehand.
std::expected<void, std::string> upsert_artifact_review(db::Connection& conn, const ArtifactReviewWrite& r) {
    auto done = conn.execute(
        "INSERT INTO premium_team_artifact_reviews (team_id, team_project_id, team_artifact_id, version_sha256, "
        "state, reviewer_member_id, reviewed_at, owner_seq, source_device_id, source_device_seq, note) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (team_id, team_project_id, team_artifact_id, "
        "version_sha256) DO UPDATE SET state = excluded.state, reviewer_member_id = excluded.reviewer_member_id, "
        "reviewed_at = excluded.reviewed_at, owner_seq = excluded.owner_seq, source_device_id = "
        "excluded.source_device_id, source_device_seq = excluded.source_device_seq, note = excluded.note",
        r.team_id, r.team_project_id, r.team_artifact_id, r.version_sha256, r.state, r.reviewer_member_id,
        r.reviewed_at, r.owner_seq, r.source_device_id, r.source_device_seq, r.note);
    if (!done) return std::unexpected(db_text("写入成果复核状态失败: ", done.error()));
    return {};
}

// --- guards ---

std::expected<TeamMembership, std::string> require_active_team_membership(db::Connection& conn) {
    // Three outcomes turn a command away here: a failed read, no membership at all, and a
    // membership whose state is not active. The expected holds an optional, so success is
    // unwrapped twice.
    auto m = load_team_membership(conn);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(std::string("尚未加入团队"));
    if ((*m)->lifecycle_state != "active") return std::unexpected(std::string("当前不在有效团队中"));
    return std::move(**m);
}

// Compares the project's current owner with the local member and hands back the owner version,
// since the callers stamp its number on both the row and the event key. The refusal text is for a
// member who is not the owner; a failed read keeps its own error.
std::expected<ProjectOwnerVersion, std::string> require_project_owner(db::Connection& conn,
                                                                      const TeamMembership& membership,
                                                                      std::string_view team_project_id,
                                                                      std::string_view fallback_owner,
                                                                      std::string_view refusal) {
    auto owner = load_current_project_owner(conn, membership.team_id, team_project_id, fallback_owner);
    if (!owner) return std::unexpected(owner.error());
    if (owner->owner_member_id != membership.local_member_id) return std::unexpected(std::string(refusal));
    return std::move(*owner);
}

// Answers who owned the project at one version, looking in the stored history first. With no
// stored row, a version above 1 gives an empty optional, and the callers then ignore the event.
// Version 1 has a fallback: if the project is still at version 1, its current owner is the answer;
// if it has moved on to, say, 3, the answer is fallback_owner.
std::expected<std::optional<std::string>, std::string> project_owner_at_seq(db::Connection& conn,
                                                                            std::string_view team_id,
                                                                            std::string_view team_project_id,
                                                                            std::int64_t owner_seq,
                                                                            std::string_view fallback_owner) {
    constexpr std::string_view prefix = "读取项目负责人历史失败: ";
    {
        auto st = conn.query("SELECT owner_member_id FROM premium_team_project_owner_versions WHERE team_id = ?1 AND "
                             "team_project_id = ?2 AND owner_seq = ?3",
                             team_id, team_project_id, owner_seq);
        if (!st) return std::unexpected(db_text(prefix, st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (*row) {
            std::string owner = st->column_text(0);
            st->reset();
            return std::optional<std::string>(std::move(owner));
        }
    }
    if (owner_seq != 1) return std::optional<std::string>();
    // A project whose chain was never written has its seed version only;
    // one whose first version was never stored started with its creator.
    auto current = load_current_project_owner(conn, team_id, team_project_id, fallback_owner);
    if (!current) return std::unexpected(current.error());
    if (current->owner_seq != 1) return std::optional<std::string>(std::string(fallback_owner));
    return std::optional<std::string>(current->owner_member_id);
}

// Tells the number the device's next event should get without reserving it, so a row can name its
// source event before that event exists. An allocator entry of 12 gives 12 even if the highest
// stored number is 7; without an entry the answer is 8, and 1 for a device with no stored events.
std::expected<std::int64_t, std::string> next_team_event_device_seq(db::Connection& conn, std::string_view team_id,
                                                                    std::string_view member_id,
                                                                    std::string_view device_id) {
    constexpr std::string_view prefix = "读取项目事件序号失败: ";
    // The allocator's next number once it has one (events purged since keep
    // their numbers used), else one past the highest stored.
    auto st = conn.query("SELECT COALESCE((SELECT next_seq FROM premium_team_device_seq WHERE team_id = ?1 AND "
                         "member_id = ?2 AND device_id = ?3), (SELECT COALESCE(MAX(device_seq), 0) + 1 FROM "
                         "premium_team_events WHERE team_id = ?1 AND member_id = ?2 AND device_id = ?3))",
                         team_id, member_id, device_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    std::int64_t next = *row ? st->column_int64(0) : 1;
    st->reset();
    // Numbers start at 1, so a stored value of 0 or below is raised to 1.
    return std::max<std::int64_t>(1, next);
}

// Says whether a wins over b, not which came first in time. The higher owner version wins, then
// the smaller device id, then the higher number on the same device. (2, b, 1) beats (1, a, 9), (2,
// a, 1) beats (2, b, 9), and (2, a, 5) beats (2, a, 3). Equal orders give false both ways, so
// callers test separately for the same event.
bool review_decision_precedes(const ReviewDecisionOrder& a, const ReviewDecisionOrder& b) {
    if (a.owner_seq != b.owner_seq) return a.owner_seq > b.owner_seq;
    // std::string compares its bytes as unsigned, a prefix first.
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    return a.device_seq > b.device_seq;
}

// --- applying events ---

namespace {

// Identifies one event while it is applied. The text members are views, so the strings passed to
// apply_team_review_event, and the parsed project id held there, must outlive it.
struct ReviewEvent {
    std::string_view team_id;
    std::string_view author;
    std::string_view device_id;
    std::int64_t device_seq;
    std::string_view team_project_id;
};

// Applies an approval or rejection that arrives as an event. One that does not fit returns success
// without a write: a bad fingerprint, an author who did not own the project at that version, or
// content not held here. Errors are left for failed reads and writes, and a replay can offer the
// event again once the owner or the content is known.
std::expected<void, std::string> apply_artifact_review(db::Connection& conn, const ReviewEvent& e,
                                                       std::string_view event_type, const std::string& subject,
                                                       std::int64_t owner_seq, std::string_view fallback_owner) {
    auto sha = normalize_version_sha256(subject);
    if (!sha) return {};
    auto owner = project_owner_at_seq(conn, e.team_id, e.team_project_id, owner_seq, fallback_owner);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner || **owner != e.author) return {};
    const std::string state = event_type == kApproved ? "approved" : "rejected";

    std::string artifact;
    {
        // The event key carries a fingerprint but no artifact id, so the id is looked up. If
        // several artifacts hold the same content, the one received last is taken, and the
        // smallest id on a tie, so the same rows give the same choice.
        auto st = conn.query("SELECT team_artifact_id FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                             "team_project_id = ?2 AND version_sha256 = ?3 ORDER BY received_at DESC, "
                             "team_artifact_id ASC LIMIT 1",
                             e.team_id, e.team_project_id, *sha);
        if (!st) return std::unexpected(db_text("按指纹查找成果失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("按指纹查找成果失败: ", row.error()));
        if (!*row) return {};
        artifact = st->column_text(0);
        st->reset();
    }
    auto held = load_artifact_review_row(conn, e.team_id, e.team_project_id, artifact, *sha);
    if (!held) return std::unexpected(held.error());
    if (*held) {
        const ArtifactReviewRow& r = **held;
        const ReviewDecisionOrder mine{owner_seq, std::string(e.device_id), e.device_seq};
        const ReviewDecisionOrder theirs{r.owner_seq, r.source_device_id, r.source_device_seq};
        // The row already came from this event, so a repeat changes nothing. This also protects a
        // local review: its row was written with the note, and going on would replace it with the
        // row below, which has none.
        if (mine.owner_seq == theirs.owner_seq && mine.device_id == theirs.device_id &&
            mine.device_seq == theirs.device_seq)
            return {};
        // The new event loses, so it is marked and the row stays. With a row of (2, b, 4) and an
        // event of (2, c, 9), the smaller device id decides, and the event's higher number is not
        // compared.
        if (!review_decision_precedes(mine, theirs))
            return mark_team_event_unaligned(conn, e.team_id, e.author, e.device_id, e.device_seq);
        // Here the new event wins, so the decision in the row is the one marked, found by the
        // reviewer, device and number the row stores. If marking fails, the function returns
        // before the upsert and the row keeps the old decision.
        if (auto marked = mark_team_event_unaligned(conn, e.team_id, r.reviewer_member_id, r.source_device_id,
                                                    r.source_device_seq);
            !marked)
            return marked;
    }
    // No note reaches this function with the event, so it is left empty, and the review time is
    // the moment of applying rather than one taken from the event.
    return upsert_artifact_review(conn, {std::string(e.team_id), std::string(e.team_project_id), artifact, *sha,
                                         state, std::string(e.author), core::now_rfc3339(), owner_seq,
                                         std::string(e.device_id), e.device_seq, std::nullopt});
}

// Applies a mode event against the project's current owner version. An artifact decision may still
// stand from an earlier version, but a mode event from an older version is marked at once. The
// mode word needs only the right shape, so words other than self and peer are stored too.
std::expected<void, std::string> apply_review_mode(db::Connection& conn, const ReviewEvent& e,
                                                   const std::string& subject, std::int64_t owner_seq,
                                                   std::string_view fallback_owner) {
    auto mode = normalize_snake_token(subject, kInvalidReviewMode);
    if (!mode) return {};
    auto current = load_current_project_owner(conn, e.team_id, e.team_project_id, fallback_owner);
    if (!current) return std::unexpected(current.error());
    // An event from a version not yet known here is left alone and unmarked, so a replay can apply
    // it after the owner version arrives. With the project at version 2, an event for 3 is passed
    // over, one for 1 is marked, and one for 2 goes on to the author check.
    if (owner_seq > current->owner_seq) return {};
    if (owner_seq < current->owner_seq)
        return mark_team_event_unaligned(conn, e.team_id, e.author, e.device_id, e.device_seq);
    auto owner = project_owner_at_seq(conn, e.team_id, e.team_project_id, owner_seq, fallback_owner);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner || **owner != e.author) return {};
    auto held = load_project_review_mode_row(conn, e.team_id, e.team_project_id);
    if (!held) return std::unexpected(held.error());
    if (*held) {
        const ProjectReviewModeRow& r = **held;
        // A row of a higher version wins whatever the device and number of the event, so the finer
        // comparison is needed only when the versions are equal.
        if (r.owner_seq > owner_seq)
            return mark_team_event_unaligned(conn, e.team_id, e.author, e.device_id, e.device_seq);
        if (r.owner_seq == owner_seq) {
            if (r.source_device_id == e.device_id && r.source_device_seq == e.device_seq) return {};
            if (!review_decision_precedes({owner_seq, std::string(e.device_id), e.device_seq},
                                          {r.owner_seq, r.source_device_id, r.source_device_seq}))
                return mark_team_event_unaligned(conn, e.team_id, e.author, e.device_id, e.device_seq);
            // Both changes belong to one owner version and so to one owner, which is why the
            // former event can be marked under e.author; the loaded row holds no member of its
            // own. A row of a lower version gets no mark here and is simply replaced.
            if (auto marked =
                    mark_team_event_unaligned(conn, e.team_id, e.author, r.source_device_id, r.source_device_seq);
                !marked)
                return marked;
        }
    }
    return upsert_project_review_mode(conn, e.team_id, e.team_project_id, *mode, owner_seq, e.author, e.device_id,
                                      e.device_seq, core::now_rfc3339());
}

}  // namespace

// Sorts a review event to the function for its kind; replay comes through here too. Other event
// types, project ids that do not parse and projects not held here are ignored with success, so a
// caller need not filter first. The project's creator is passed along as the fallback owner, which
// project_owner_at_seq uses for version 1.
std::expected<void, std::string> apply_team_review_event(db::Connection& conn, std::string_view team_id,
                                                         std::string_view author_member_id,
                                                         std::string_view device_id, std::int64_t device_seq,
                                                         std::string_view team_project_id,
                                                         std::string_view event_type, std::string_view object_key) {
    if (!is_review_event_type(event_type)) return {};
    auto id = parse_team_project_id(team_project_id);
    if (!id) return {};
    auto project = load_team_project(conn, team_id, *id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return {};
    // The subject is a mode word for a mode change and a fingerprint for an approval or rejection,
    // so it is left unchecked until the kind of event is known.
    const auto [subject, owner_seq] = split_owner_sequenced_key(object_key);
    const ReviewEvent e{team_id, author_member_id, device_id, device_seq, *id};
    if (event_type == kModeSet) return apply_review_mode(conn, e, subject, owner_seq, (*project)->created_by_member_id);
    return apply_artifact_review(conn, e, event_type, subject, owner_seq, (*project)->created_by_member_id);
}

// Offers the stored review events of one owner version to apply_team_review_event again. Repeating
// it does no harm to a settled row, since an event that is already the row's source is recognised
// and skipped. The first failure ends the run, and events applied before it are not undone here.
std::expected<void, std::string> replay_project_review_events(db::Connection& conn, std::string_view team_id,
                                                              std::string_view team_project_id,
                                                              std::int64_t owner_seq) {
    constexpr std::string_view prefix = "读取待回放成果复核事件失败: ";
    // Gathered in full before the first one is applied, so the read has ended when applying starts
    // to mark events and write rows on the same connection.
    std::vector<ReplayedTeamEvent> events;
    {
        auto st = conn.query("SELECT member_id, device_id, device_seq, event_type, object_key FROM "
                             "premium_team_events WHERE team_id = ?1 AND team_project_id = ?2 AND event_type IN "
                             "(?3, ?4, ?5)",
                             team_id, team_project_id, kApproved, kRejected, kModeSet);
        if (!st) return std::unexpected(db_text(prefix, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text(prefix, row.error()));
            if (!*row) break;
            ReplayedTeamEvent e{st->column_text(0), st->column_text(1), st->column_int64(2), st->column_text(3),
                                st->column_text(4)};
            // The query returns events of all owner versions; the wanted ones are picked here
            // after splitting the key.
            if (split_owner_sequenced_key(e.object_key).second == owner_seq) events.push_back(std::move(e));
        }
    }
    // The query has no ORDER BY, so the sort gives the same order on each run: device, then
    // number, then member. Of two decisions by one device on the same subject, the higher number
    // comes later and replaces the lower one, whose event is marked on the way.
    std::stable_sort(events.begin(), events.end(), [](const ReplayedTeamEvent& a, const ReplayedTeamEvent& b) {
        if (a.device_id != b.device_id) return a.device_id < b.device_id;
        if (a.device_seq != b.device_seq) return a.device_seq < b.device_seq;
        return a.member_id < b.member_id;
    });
    for (const auto& e : events)
        if (auto applied = apply_team_review_event(conn, team_id, e.member_id, e.device_id, e.device_seq,
                                                   team_project_id, e.event_type, e.object_key);
            !applied)
            return applied;
    return {};
}

// Replays the owner versions from 1 up to the current one. With the project at version 3 the
// events are read three times, each pass keeping those of one version, and events for version 4
// are left out. A project not held here has nothing to replay and returns success.
std::expected<void, std::string> replay_team_review_events(db::Connection& conn, std::string_view team_id,
                                                           std::string_view team_project_id) {
    auto project = load_team_project(conn, team_id, team_project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return {};
    auto current = load_current_project_owner(conn, team_id, team_project_id, (*project)->created_by_member_id);
    if (!current) return std::unexpected(current.error());
    for (std::int64_t s = 1; s <= current->owner_seq; ++s)
        if (auto replayed = replay_project_review_events(conn, team_id, team_project_id, s); !replayed)
            return replayed;
    return {};
}

// Takes one connection for the entire replay; the double dereference goes through the expected and
// then through the pool's handle.
std::expected<void, std::string> replay_team_review_events(db::Pool& pool, std::string_view team_id,
                                                           std::string_view team_project_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text("读取待回放成果复核事件失败: ", conn.error()));
    return replay_team_review_events(**conn, team_id, team_project_id);
}

// Decides whether an artifact version may be adopted under the project's mode. A version with no
// decision is passed on as an empty state, apart from approved and rejected, and
// artifact_adopt_block_reason makes the choice. Its reason comes back as the error, so a caller
// sees a refusal and a failed read in the same form.
std::expected<void, std::string> check_artifact_adopt_gate(db::Connection& conn, std::string_view team_id,
                                                           std::string_view team_project_id,
                                                           std::string_view team_artifact_id,
                                                           std::string_view version_sha256) {
    auto mode = load_project_review_mode(conn, team_id, team_project_id);
    if (!mode) return std::unexpected(mode.error());
    auto review = load_artifact_review_row(conn, team_id, team_project_id, team_artifact_id, version_sha256);
    if (!review) return std::unexpected(review.error());
    const std::optional<std::string> state = *review ? std::optional<std::string>((*review)->state) : std::nullopt;
    if (auto blocked = artifact_adopt_block_reason(*mode, state)) return std::unexpected(std::move(*blocked));
    return {};
}

// --- commands ---

std::string artifact_review_view_json(const ArtifactReviewView& view) { return core::encode_json_text(view); }
std::string project_review_mode_result_json(const ProjectReviewModeResult& result) {
    return core::encode_json_text(result);
}

// Records the project owner's decision on a version held here. The row is written first, the event
// is appended next, and the project's mode is read last to complete the view. The first part runs
// in a lambda so that its connection has gone out of scope before append_local_team_event is given
// the pool.
std::expected<ArtifactReviewView, std::string> review_team_artifact_version(const db::V5Database& database,
                                                                            const ArtifactReviewRequest& request) {
    // Only a failure matters here; the team project id used below comes from the link, not from
    // this result.
    auto context = resolve_case_team_project(database, request.project_id);
    if (!context) return std::unexpected(context.error());
    // Carries out of the lambda what is needed once its connection is gone: the view, with its
    // mode still empty, and the event to append.
    struct Reviewed {
        ArtifactReviewView view;
        NewLocalTeamEvent event;
    };
    auto reviewed = [&]() -> std::expected<Reviewed, std::string> {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
    db::Connection& c = **conn;
    auto membership = require_active_team_membership(c);
    if (!membership) return std::unexpected(membership.error());
    const std::string& team = membership->team_id;
    auto link = load_team_project_link_for_case(c, team, request.project_id);
    if (!link) return std::unexpected(link.error());
    if (!*link) return std::unexpected(std::string("这个尽调项目还没有分享到团队"));
    const std::string project_id = (*link)->team_project_id;
    auto artifact = parse_team_artifact_id(request.team_artifact_id);
    if (!artifact) return std::unexpected(artifact.error());
    auto sha = normalize_version_sha256(request.version_sha256);
    if (!sha) return std::unexpected(sha.error());
    const std::optional<std::string> note = normalize_review_note(request.note);

    auto project = load_team_project(c, team, project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::unexpected(std::string("没有这个团队项目"));
    auto owner = require_project_owner(c, *membership, project_id, (*project)->created_by_member_id,
                                       "只有项目负责人可以复核成果版本");
    if (!owner) return std::unexpected(owner.error());
    {
        // Counts the exact pair of artifact and fingerprint, so the same content under another
        // artifact does not pass. COUNT gives a row even with no match, which is why the number is
        // tested and not just the presence of a row.
        auto st = c.query("SELECT COUNT(*) FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                          "team_project_id = ?2 AND team_artifact_id = ?3 AND version_sha256 = ?4",
                          team, project_id, *artifact, *sha);
        if (!st) return std::unexpected(db_text("核对本机成果版本失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("核对本机成果版本失败: ", row.error()));
        const std::int64_t held = *row ? st->column_int64(0) : 0;
        st->reset();
        if (held == 0) return std::unexpected(std::string("没有这个成果版本"));
    }
    const bool approve = request.approve;
    const std::string state = approve ? "approved" : "rejected";
    const std::string reviewed_at = core::now_rfc3339();
    // Read before the event exists, because the row has to name it. apply_artifact_review knows
    // the event as the row's own source only if append_local_team_event gives it this same number.
    auto seq = next_team_event_device_seq(c, team, membership->local_member_id, membership->local_device_id);
    if (!seq) return std::unexpected(seq.error());
    if (auto stored = upsert_artifact_review(c, {team, project_id, *artifact, *sha, state, membership->local_member_id,
                                                 reviewed_at, owner->owner_seq, membership->local_device_id, *seq,
                                                 note});
        !stored)
        return std::unexpected(stored.error());
    // The key joins the fingerprint with the owner version, the two parts apply_team_review_event
    // splits again. Row and event share one review time, while the note goes into the row and the
    // view but not into the event.
    const NewLocalTeamEvent event{team,
                                  project_id,
                                  membership->local_member_id,
                                  membership->local_device_id,
                                  std::string(approve ? kApproved : kRejected),
                                  "artifact",
                                  owner_sequenced_key(*sha, owner->owner_seq),
                                  approve ? "项目负责人通过了这一版" : "项目负责人退回了这一版",
                                  reviewed_at,
                                  std::nullopt};
    return Reviewed{{*artifact, *sha, state, membership->local_member_id, reviewed_at, note, {}}, event};
    }();
    if (!reviewed) return std::unexpected(reviewed.error());
    // The row stands before the event exists; a failed append is only logged.
    if (auto appended = append_local_team_event(database.pool(), reviewed->event); !appended)
        base::append_diagnostic_log_line("[team-reviews] emit review failed: " + appended.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取项目复核模式失败: ", conn.error()));
    auto mode = load_project_review_mode(**conn, reviewed->event.team_id, reviewed->event.team_project_id);
    if (!mode) return std::unexpected(mode.error());
    reviewed->view.review_mode = std::move(*mode);
    return std::move(reviewed->view);
}

// Sets the mode on behalf of the project owner, in the same order as a version review: the row is
// written inside a lambda with its own connection, then the event is appended through the pool,
// where a failure is only logged and the new mode stays.
std::expected<ProjectReviewModeResult, std::string> set_project_review_mode(const db::V5Database& database,
                                                                            std::string_view project_id,
                                                                            std::string_view mode_text) {
    auto recorded = [&]() -> std::expected<NewLocalTeamEvent, std::string> {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
    db::Connection& c = **conn;
    auto membership = require_active_team_membership(c);
    if (!membership) return std::unexpected(membership.error());
    const std::string& team = membership->team_id;
    auto parsed_mode = parse_review_mode(mode_text);
    if (!parsed_mode) return std::unexpected(parsed_mode.error());
    const std::string mode = std::move(*parsed_mode);

    std::string team_project_id;
    // The argument may be a team project id or the id of a local case. It is tried as the former
    // first, and a failed parse is not an error but leads to the case's link. A case without a
    // link has not been shared with the team and is refused.
    if (auto id = parse_team_project_id(project_id)) {
        team_project_id = std::move(*id);
    } else {
        auto link = load_team_project_link_for_case(c, team, project_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::unexpected(std::string("这个尽调项目还没有分享到团队"));
        team_project_id = (*link)->team_project_id;
    }
    auto project = load_team_project(c, team, team_project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::unexpected(std::string("没有这个团队项目"));
    auto owner = require_project_owner(c, *membership, team_project_id, (*project)->created_by_member_id,
                                       "只有项目负责人可以改复核模式");
    if (!owner) return std::unexpected(owner.error());
    const std::string now = core::now_rfc3339();
    auto seq = next_team_event_device_seq(c, team, membership->local_member_id, membership->local_device_id);
    if (!seq) return std::unexpected(seq.error());
    // Must be read before the upsert, which would make the old mode equal to the new one. It goes
    // into the event as its last value, and a project that had no mode row gives self.
    auto previous = load_project_review_mode(c, team, team_project_id);
    if (!previous) return std::unexpected(previous.error());
    if (auto stored = upsert_project_review_mode(c, team, team_project_id, mode, owner->owner_seq,
                                                 membership->local_member_id, membership->local_device_id, *seq, now);
        !stored)
        return std::unexpected(stored.error());
    const NewLocalTeamEvent event{
        team,
        team_project_id,
        membership->local_member_id,
        membership->local_device_id,
        std::string(kModeSet),
        "review_mode",
        owner_sequenced_key(mode, owner->owner_seq),
        core::collapse_whitespace_truncate(mode == "peer" ? "项目复核改为须项目负责人过目" : "项目复核改为自行采用",
                                           120),
        now,
        std::nullopt,
        std::move(*previous)};
    return event;
    }();
    if (!recorded) return std::unexpected(recorded.error());
    if (auto appended = append_local_team_event(database.pool(), *recorded); !appended)
        base::append_diagnostic_log_line("[team-reviews] emit review mode failed: " + appended.error());
    // The mode is taken back out of the event key, since the lambda returns just the event. The
    // last value, can_edit, is fixed at true because a member who is not the owner was turned away
    // earlier.
    return ProjectReviewModeResult{recorded->team_project_id, std::string(mode_of(recorded->object_key)), true};
}

}  // namespace qm::collaboration::team
