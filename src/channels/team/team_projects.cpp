/*
 * Stores team projects on this computer: the link between a project and a local case, its member
 * list, its first owner and its review mode. A project comes in either by sharing a local case or
 * by an announcement from its creator. Both ways check the input, take a write transaction, insert
 * the link and then seed owner and mode on the same connection, so the link and its seeds commit
 * together. The seeding steps skip what is already there, so running them again does not undo
 * later changes. Failures travel back as text, with a prefix naming the operation that stopped.
 */
#include "channels/team/team_projects.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_events.h"
#include "channels/team/team_store.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// Stands outside the team namespace because a specialization has to be declared in a namespace
// enclosing qm::core's template, and before team_project_link_json uses it. The quoted keys are
// the output format: a C++ member can be renamed freely, but changing a key changes what readers
// receive. "linked" is written as the row holds it and not worked out here, so whoever builds a
// row must set it to agree with the case id.
template <>
struct qm::core::JsonRecord<t::TeamProjectLinkRow> {
    static constexpr std::string_view name = "TeamProjectLinkRow";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamProjectLinkRow::team_project_id>("teamProjectId"),
        json_field<&t::TeamProjectLinkRow::display_name>("displayName"),
        json_field<&t::TeamProjectLinkRow::local_case_id>("localCaseId"),
        json_field<&t::TeamProjectLinkRow::created_by_member_id>("createdByMemberId"),
        json_field<&t::TeamProjectLinkRow::created_at>("createdAt"),
        json_field<&t::TeamProjectLinkRow::linked>("linked"),
    };
};

namespace qm::collaboration::team {

namespace {

// Nothing is put between the two parts, so each prefix brings its own colon and space.
std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// Plain byte ranges, independent of the locale; a byte of a multi-byte UTF-8 character falls
// outside them and fails.
bool is_hex_or_dash(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

// Returns the cleaned name, which is the one to store and show; the raw input may differ from it.
// Both ways of creating a project and the rename go through here, so they share one set of limits.
std::expected<std::string, std::string> normalize_team_project_name(std::string_view name) {
    // An over-long name is refused, not shortened.
    const std::string visible = core::drop_control_and_invisible(name);
    // Trimming comes after the invisible characters are gone, so a space that stood behind one at
    // either end is trimmed too. In the other order it would stay in the name.
    const std::string cleaned(core::trim_unicode_whitespace(visible));
    // The limit of 80 counts Unicode scalars, not bytes: 80 Chinese characters take 240 bytes in
    // UTF-8 and still pass. A name of nothing but spaces is empty by now, counts 0 and is refused.
    const std::size_t chars = core::count_scalars(cleaned);
    if (chars < 1 || chars > 80) return std::unexpected("团队项目名称长度无效");
    if (cleaned.find('/') != std::string::npos || cleaned.find('\\') != std::string::npos)
        return std::unexpected("团队项目名称含有非法字符");
    return cleaned;
}

// Checks length and alphabet only, not where the dashes stand: a UUID passes with its dashes (36
// characters) or without (32). Case and dashes are kept as given, so the same UUID written in two
// ways gives two different keys in the queries.
std::expected<std::string, std::string> parse_team_project_id(std::string_view id) {
    const std::string_view trimmed = core::trim(id, core::is_ascii_whitespace);
    if (trimmed.size() < 32 || trimmed.size() > 40 || !std::all_of(trimmed.begin(), trimmed.end(), is_hex_or_dash))
        return std::unexpected("团队项目标识无效");
    return std::string(trimmed);
}

std::string team_project_link_json(const TeamProjectLinkRow& row) { return core::encode_json_text(row); }

// Three outcomes to keep apart: an error when the read failed, an empty optional when the project
// is not known here, and the row otherwise.
std::expected<std::optional<TeamProjectLinkRow>, std::string> load_team_project(db::Connection& conn,
                                                                                std::string_view team_id,
                                                                                std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取团队项目失败: ";
    auto st = conn.query(
        "SELECT team_project_id, display_name, local_case_id, created_by_member_id, created_at "
        "FROM premium_team_project_links WHERE team_id = ?1 AND team_project_id = ?2",
        team_id, team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::optional<TeamProjectLinkRow>();
    // Filled by position, so the SELECT's column order and the struct's member order must change
    // together. The last value is a placeholder until the next statement derives it from the case
    // id.
    TeamProjectLinkRow link{st->column_text(0), st->column_text(1), st->column_optional_text(2),
                            st->column_text(3), st->column_text(4), false};
    link.linked = link.local_case_id.has_value();
    // A SQLite statement standing on a row keeps its read open; the reset ends it once the values
    // are in the link.
    st->reset();
    return std::optional<TeamProjectLinkRow>(std::move(link));
}

std::expected<bool, std::string> team_project_link_exists(db::Connection& conn, std::string_view team_id,
                                                          std::string_view team_project_id) {
    constexpr std::string_view prefix = "核对本机团队项目失败: ";
    auto st = conn.query("SELECT 1 FROM premium_team_project_links WHERE team_id = ?1 AND team_project_id = ?2",
                         team_id, team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    // Without a row the statement has already run to its end; only one still standing on a row
    // needs the reset.
    if (*row) st->reset();
    return *row;
}

// Returns linked and unlinked projects alike, newest first; a caller that wants one kind filters
// on linked. The id as second sort key keeps the order stable when two projects have the same
// creation time.
std::expected<std::vector<TeamProjectLinkRow>, std::string> list_team_project_links(db::Connection& conn,
                                                                                  std::string_view team_id) {
    constexpr std::string_view prefix = "读取可关联团队项目失败: ";
    auto st = conn.query(
        "SELECT team_project_id, display_name, local_case_id, created_by_member_id, created_at "
        "FROM premium_team_project_links WHERE team_id = ?1 ORDER BY created_at DESC, team_project_id",
        team_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<TeamProjectLinkRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(db_text(prefix, more.error()));
        if (!*more) break;
        TeamProjectLinkRow link{st->column_text(0), st->column_text(1), st->column_optional_text(2),
                                st->column_text(3), st->column_text(4), false};
        link.linked = link.local_case_id.has_value();
        rows.push_back(std::move(link));
    }
    return rows;
}

// Sorted by the time of joining, then by member id, so members added at the same moment come out
// in the same order on each read.
std::expected<std::vector<TeamProjectMemberRow>, std::string> list_team_project_member_rows(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取项目成员名单失败: ";
    auto st = conn.query(
        "SELECT member_id, role, added_by_member_id, added_at FROM premium_team_project_members "
        "WHERE team_id = ?1 AND team_project_id = ?2 ORDER BY added_at, member_id",
        team_id, team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<TeamProjectMemberRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(db_text(prefix, more.error()));
        if (!*more) break;
        rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
    }
    return rows;
}

std::expected<std::int64_t, std::string> count_team_project_members(db::Connection& conn, std::string_view team_id,
                                                                    std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取项目成员名单失败: ";
    auto st = conn.query("SELECT count(*) FROM premium_team_project_members WHERE team_id = ?1 AND team_project_id = ?2",
                         team_id, team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    // count(*) yields one row even for an empty table, so a missing row is an error and not a
    // zero. ensure_team_project_owner takes zero as leave to seed an owner, so a failed read must
    // not look like one.
    if (!row || !*row) return std::unexpected(db_text(prefix, row ? db::DbError::row_not_found() : row.error()));
    const std::int64_t n = st->column_int64(0);
    st->reset();
    return n;
}

// Adds but never updates: where the member already has a row that the table's key protects, that
// row keeps its role and the call still succeeds. Adding an existing "owner" as "member" therefore
// changes nothing. SQLite's OR IGNORE also passes over rows that break a NOT NULL or CHECK
// constraint, so success does not prove that a row was written.
std::expected<void, std::string> insert_team_project_member(db::Connection& conn, std::string_view team_id,
                                                            std::string_view team_project_id,
                                                            std::string_view member_id, std::string_view role,
                                                            std::string_view added_by, std::string_view added_at) {
    auto done = conn.execute(
        "INSERT OR IGNORE INTO premium_team_project_members (team_id, team_project_id, member_id, role, "
        "added_by_member_id, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        team_id, team_project_id, member_id, role, added_by, added_at);
    if (!done) return std::unexpected(db_text("写入项目成员名单失败: ", done.error()));
    return {};
}

// Version 1 is the start of the owner chain, and transfers carry on from number 2. No transfer
// made it, so the owner stands as its own predecessor and 'seed' takes the place of a device id.
// If version 1 is already stored, it stays as it is.
std::expected<void, std::string> seed_team_project_owner_version(db::Connection& conn, std::string_view team_id,
                                                                 std::string_view team_project_id,
                                                                 std::string_view owner_member_id,
                                                                 std::string_view recorded_at) {
    auto done = conn.execute(
        "INSERT OR IGNORE INTO premium_team_project_owner_versions (team_id, team_project_id, owner_seq, "
        "owner_member_id, from_member_id, source_device_id, source_device_seq, recorded_at) "
        "VALUES (?1, ?2, 1, ?3, ?3, 'seed', 1, ?4)",
        team_id, team_project_id, owner_member_id, recorded_at);
    if (!done) return std::unexpected(db_text("写入项目负责人版本失败: ", done.error()));
    return {};
}

// Acts only on an empty member list. With one member or more, neither the owner row nor version 1
// is written, so a later owner is not displaced by the creator. The count and the two inserts are
// separate statements; the callers here hold a write transaction around them, which keeps them
// together.
std::expected<void, std::string> ensure_team_project_owner(db::Connection& conn, std::string_view team_id,
                                                           std::string_view team_project_id,
                                                           std::string_view member_id, std::string_view at) {
    auto members = count_team_project_members(conn, team_id, team_project_id);
    if (!members) return std::unexpected(members.error());
    if (*members > 0) return {};
    if (auto added = insert_team_project_member(conn, team_id, team_project_id, member_id, "owner", member_id, at);
        !added)
        return added;
    return seed_team_project_owner_version(conn, team_id, team_project_id, member_id, at);
}

// A new project starts in mode 'self' under owner version 1. A mode already stored is left alone,
// so seeding again cannot reset a choice made later.
std::expected<void, std::string> seed_project_review_mode(db::Connection& conn, std::string_view team_id,
                                                          std::string_view team_project_id,
                                                          std::string_view set_by_member_id, std::string_view at) {
    auto done = conn.execute(
        "INSERT OR IGNORE INTO premium_team_project_review_modes (team_id, team_project_id, review_mode, owner_seq, "
        "set_by_member_id, source_device_id, source_device_seq, updated_at) "
        "VALUES (?1, ?2, 'self', 1, ?3, 'seed', 1, ?4)",
        team_id, team_project_id, set_by_member_id, at);
    if (!done) return std::unexpected(db_text("写入项目复核模式失败: ", done.error()));
    return {};
}

// Refuses the two kinds named below and lets the others through. A case id with no row passes as
// well, so success does not mean that the case exists. The caller's prefix is used for read errors
// only; the refusals have their own fixed texts.
std::expected<void, std::string> check_case_may_join_team(db::Connection& c, std::string_view case_id,
                                                          std::string_view prefix) {
    auto st = c.query("SELECT matter_kind FROM case_files WHERE id = ?1", case_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return {};
    const std::string kind = st->column_text(0);
    st->reset();
    if (kind == "litigation") return std::unexpected(std::string(kLitigationCaseNotShared));
    if (kind == "consultation") return std::unexpected(std::string(kConsultationCaseNotShared));
    return {};
}

std::expected<TeamProjectLinkRow, std::string> share_team_project(db::Pool& pool, std::string_view project_id,
                                                                  std::string_view display_name) {
    // The write lock is taken before the first read, so two shares of one case cannot both find no
    // link and create two projects. It also keeps the case's kind from changing between the check
    // and the insert. The returns before the commit leave nothing written.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(db_text("分享团队项目失败: ", txn.error()));
    db::Connection& c = txn->conn();
    auto membership = load_team_membership(c);
    if (!membership) return std::unexpected(membership.error());
    if (!*membership) return std::unexpected("尚未加入团队");
    const TeamMembership& m = **membership;
    if (m.lifecycle_state != "active") return std::unexpected("当前不在有效团队中");
    auto name = normalize_team_project_name(display_name);
    if (!name) return std::unexpected(name.error());

    if (auto ok = check_case_may_join_team(c, project_id, "分享团队项目失败: "); !ok)
        return std::unexpected(ok.error());
    const std::string now = core::now_rfc3339();
    // Sharing a case a second time gives back the project it already has, with the stored name;
    // the name passed in is checked above but not saved.
    auto existing = load_team_project_link_for_case(c, m.team_id, project_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing)
        return TeamProjectLinkRow{(*existing)->team_project_id, (*existing)->display_name, std::string(project_id),
                                  m.local_member_id, now, true};

    // The link, its first owner and its review mode commit together: a
    // share that stops half-way leaves no link that a repeated share would
    // find and never seed.
    const std::string team_project_id = core::new_uuid_v4();
    auto inserted = c.execute(
        "INSERT INTO premium_team_project_links(team_id, team_project_id, local_case_id, display_name, "
        "created_by_member_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        m.team_id, team_project_id, project_id, *name, m.local_member_id, now);
    if (!inserted) return std::unexpected(db_text("分享团队项目失败: ", inserted.error()));
    if (auto owner = ensure_team_project_owner(c, m.team_id, team_project_id, m.local_member_id, now); !owner)
        return std::unexpected(owner.error());
    if (auto mode = seed_project_review_mode(c, m.team_id, team_project_id, m.local_member_id, now); !mode)
        return std::unexpected(mode.error());
    if (auto done = txn->commit(); !done) return std::unexpected(db_text("分享团队项目失败: ", done.error()));
    return TeamProjectLinkRow{team_project_id, *name, std::string(project_id), m.local_member_id, now, true};
}

// Clears only the case id. The project's row stays, and its members, owner versions and review
// mode are not touched, so it still shows up in list_team_project_links. The result is empty when
// the case had no link. Unlike sharing, this does not ask for an active membership.
std::expected<std::optional<TeamProjectLinkRow>, std::string> unlink_team_project(db::Pool& pool,
                                                                                  std::string_view project_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
    db::Connection& c = **conn;
    auto membership = load_team_membership(c);
    if (!membership) return std::unexpected(membership.error());
    if (!*membership) return std::unexpected("尚未加入团队");
    const std::string& team_id = (*membership)->team_id;
    auto link = load_team_project_link_for_case(c, team_id, project_id);
    if (!link) return std::unexpected(link.error());
    if (!*link) return std::optional<TeamProjectLinkRow>();
    // Only where it still names this case: a re-link elsewhere meanwhile stays.
    auto done = c.execute(
        "UPDATE premium_team_project_links SET local_case_id = NULL WHERE team_id = ?1 AND team_project_id = ?2 AND "
        "local_case_id = ?3",
        team_id, (*link)->team_project_id, project_id);
    if (!done) return std::unexpected(db_text("取消团队项目关联失败: ", done.error()));
    // Read back instead of built from the old link, so a re-link made in the meantime is reported
    // as it now stands.
    return load_team_project(c, team_id, (*link)->team_project_id);
}

// The first announcement of a project creates it here without a case; a later one from the same
// creator only changes its name. Id and name are checked before the transaction opens, so
// malformed input never takes the write lock.
std::expected<void, std::string> record_team_project_announcement(db::Pool& pool, std::string_view team_id,
                                                                  std::string_view creator_member_id,
                                                                  std::string_view team_project_id,
                                                                  std::string_view display_name) {
    auto project = parse_team_project_id(team_project_id);
    if (!project) return std::unexpected(project.error());
    auto name = normalize_team_project_name(display_name);
    if (!name) return std::unexpected(name.error());
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(db_text("记录可关联团队项目失败: ", txn.error()));
    db::Connection& c = txn->conn();
    auto known = load_team_project(c, team_id, *project);
    if (!known) return std::unexpected(known.error());
    if (*known) {
        // An announcement from anyone but the recorded creator changes nothing, yet counts as
        // success, so receive_team_project_announcement neither logs nor counts it as rejected.
        if ((*known)->created_by_member_id != creator_member_id) return {};
        auto renamed = c.execute(
            "UPDATE premium_team_project_links SET display_name = ?1 WHERE team_id = ?2 AND team_project_id = ?3 AND "
            "created_by_member_id = ?4",
            *name, team_id, *project, creator_member_id);
        if (!renamed) return std::unexpected(db_text("更新团队项目名称失败: ", renamed.error()));
    } else {
        // The limit is per creator and team, and projects linked to a local case do not use it up.
        // It is checked for new projects only, so a creator at the limit can still rename.
        // Counting inside the write transaction keeps two announcements from both taking the last
        // place.
        auto st = c.query(
            "SELECT count(*) FROM premium_team_project_links WHERE team_id = ?1 AND created_by_member_id = ?2 AND "
            "local_case_id IS NULL",
            team_id, creator_member_id);
        if (!st) return std::unexpected(db_text("读取未关联团队项目数失败: ", st.error()));
        auto row = st->step();
        if (!row || !*row)
            return std::unexpected(
                db_text("读取未关联团队项目数失败: ", row ? db::DbError::row_not_found() : row.error()));
        const std::int64_t unlinked = st->column_int64(0);
        st->reset();
        // With 19 unlinked projects the new one is stored as the 20th; with 20 it is refused.
        if (unlinked > 19) return std::unexpected("未关联团队项目过多");
        // The time of receipt on this computer, so created_at of an announced project can differ
        // between teammates.
        const std::string now = core::now_rfc3339();
        auto inserted = c.execute(
            "INSERT INTO premium_team_project_links(team_id, team_project_id, local_case_id, display_name, "
            "created_by_member_id, created_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5)",
            team_id, *project, *name, creator_member_id, now);
        if (!inserted) return std::unexpected(db_text("记录可关联团队项目失败: ", inserted.error()));
        if (auto owner = ensure_team_project_owner(c, team_id, *project, creator_member_id, now); !owner)
            return std::unexpected(owner.error());
        if (auto mode = seed_project_review_mode(c, team_id, *project, creator_member_id, now); !mode)
            return std::unexpected(mode.error());
    }
    if (auto done = txn->commit(); !done) return std::unexpected(db_text("记录可关联团队项目失败: ", done.error()));
    return {};
}

// Returns nothing to the caller: a failure of any kind, database errors included, ends in the
// diagnostic log and, where possible, in the project's rejected count.
void receive_team_project_announcement(db::Pool& pool, std::string_view team_id, std::string_view creator_member_id,
                                       std::string_view team_project_id, std::string_view display_name) {
    auto recorded = record_team_project_announcement(pool, team_id, creator_member_id, team_project_id, display_name);
    if (recorded) return;
    base::append_diagnostic_log_line("[team-events] project announce rejected: " + recorded.error());
    // Parsed again because the failure above comes back as text only. An id that does not parse
    // names no project to count under, so that case is just logged.
    auto project = parse_team_project_id(team_project_id);
    if (!project) {
        base::append_diagnostic_log_line("[team-events] skip rejected count for invalid team_project_id");
        return;
    }
    // Runs after the recording transaction has ended, so the count is kept although the
    // announcement was not. If counting fails too, a log line is all that remains.
    if (auto counted = record_rejected(pool, team_id, *project); !counted)
        base::append_diagnostic_log_line("[team-events] record_rejected failed: " + counted.error());
}

}  // namespace qm::collaboration::team
