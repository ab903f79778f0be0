/*
 * Resolves a local case to its team project, then switches the sharing of a document, lists the
 * stored versions of an artifact, or queues a publish after a save. The switch and the list both
 * go through the resolver, so a computer outside a team or a case without a link stops there with
 * a sentence to show. The row in premium_team_artifact_links ties a document to its artifact: the
 * switch writes it, and the save path reads it to decide whether to publish. Listed versions are
 * read once and then completed in memory from the roster, the review mode and the reviews.
 */
#include "channels/team/team_artifact_commands.h"

#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_store.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/core/words.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// The encoder finds the row's keys through this specialisation, so a new member of the row reaches
// the JSON only with an entry here. Members are named by pointer, so renaming one breaks the build
// instead of silently changing a key. C++ requires the specialisation to be declared before the
// first use that would instantiate it, which is the encode call further down.
template <>
struct qm::core::JsonRecord<t::TeamArtifactVersionRow> {
    static constexpr std::string_view name = "TeamArtifactVersionRow";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamArtifactVersionRow::team_artifact_id>("teamArtifactId"),
        json_field<&t::TeamArtifactVersionRow::version_sha256>("versionSha256"),
        json_field<&t::TeamArtifactVersionRow::parent_sha256>("parentSha256"),
        json_field<&t::TeamArtifactVersionRow::title>("title"),
        json_field<&t::TeamArtifactVersionRow::kind>("kind"),
        json_field<&t::TeamArtifactVersionRow::byte_size>("byteSize"),
        json_field<&t::TeamArtifactVersionRow::author_member_id>("authorMemberId"),
        json_field<&t::TeamArtifactVersionRow::author_device_id>("authorDeviceId"),
        json_field<&t::TeamArtifactVersionRow::author_display_name>("authorDisplayName"),
        json_field<&t::TeamArtifactVersionRow::author_color>("authorColor"),
        json_field<&t::TeamArtifactVersionRow::author_removed>("authorRemoved"),
        json_field<&t::TeamArtifactVersionRow::authored_at>("authoredAt"),
        json_field<&t::TeamArtifactVersionRow::has_body>("hasBody"),
        json_field<&t::TeamArtifactVersionRow::origin>("origin"),
        json_field<&t::TeamArtifactVersionRow::based_on_mine>("basedOnMine"),
        json_field<&t::TeamArtifactVersionRow::forked>("forked"),
        json_field<&t::TeamArtifactVersionRow::parent_cleared>("parentCleared"),
        json_field<&t::TeamArtifactVersionRow::char_delta>("charDelta"),
        json_field<&t::TeamArtifactVersionRow::adopted_local_version>("adoptedLocalVersion"),
        json_field<&t::TeamArtifactVersionRow::review_state>("reviewState"),
        json_field<&t::TeamArtifactVersionRow::review_note>("reviewNote"),
        json_field<&t::TeamArtifactVersionRow::can_adopt>("canAdopt"),
        json_field<&t::TeamArtifactVersionRow::adopt_block_reason>("adoptBlockReason"),
    };
};
// Carries the rows as a nested list, so encoding it relies on the row specialisation above.
template <>
struct qm::core::JsonRecord<t::TeamArtifactVersionList> {
    static constexpr std::string_view name = "TeamArtifactVersionList";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamArtifactVersionList::review_mode>("reviewMode"),
        json_field<&t::TeamArtifactVersionList::can_review>("canReview"),
        json_field<&t::TeamArtifactVersionList::versions>("versions"),
    };
};

namespace qm::collaboration::team {

namespace {

// Shown for an author the verified roster does not contain; the version itself stays in the list.
constexpr std::string_view kRemovedMember = "已移出的成员";
// Serves two cases: an author who is not in the roster, and a member whose roster entry has an
// empty color.
constexpr std::string_view kNoMemberColor = "#6B7280";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

}  // namespace

// Checks run from the widest condition to the narrowest: membership, then the link of this case,
// then the project state for this member. Failures of a read or of the state check share one code
// and keep their own text, while "not joined" and "not shared" get codes of their own so that a
// caller can tell them apart without comparing sentences.
std::expected<CaseTeamProject, base::CodedError> resolve_case_team_project_coded(const db::V5Database& database,
                                                                                 std::string_view project_id) {
    // Takes the text by value because it is built at run time and has to be owned by the error;
    // the two fixed sentences below use the other constructor.
    auto unavailable = [](std::string text) {
        return std::unexpected(base::new_coded_error_owned(kTeamProjectUnavailable, std::move(text)));
    };
    auto m = load_team_membership(database);
    if (!m) return unavailable(std::move(m.error()));
    // A successful read with no membership is an answer, not a failure, so it has a separate code
    // from the line above.
    if (!*m) return std::unexpected(base::new_coded_error(kTeamNotJoined, "尚未加入团队"));
    CaseTeamProject out{std::move(**m), {}};
    {
        // The inner block returns the connection to the pool before load_team_project_state is
        // called, which is given the whole database and not this connection.
        auto conn = database.acquire();
        if (!conn) return unavailable(db_text("读取团队项目关联失败: ", conn.error()));
        auto link = load_team_project_link_for_case(**conn, out.membership.team_id, project_id);
        if (!link) return unavailable(std::move(link.error()));
        if (!*link) return std::unexpected(base::new_coded_error(kTeamProjectNotShared, "这个尽调项目还没有分享到团队"));
        out.team_project_id = (*link)->team_project_id;
    }
    // Only the success of this call matters here; a refusal stops every caller of the resolver
    // before it touches an artifact.
    if (auto ok = load_team_project_state(database, out.membership.team_id, out.team_project_id,
                                          out.membership.local_member_id);
        !ok)
        return unavailable(std::move(ok.error()));
    return out;
}

// Drops the code and keeps the message, so both forms give the same sentence for the same failure.
std::expected<CaseTeamProject, std::string> resolve_case_team_project(const db::V5Database& database,
                                                                      std::string_view project_id) {
    auto project = resolve_case_team_project_coded(database, project_id);
    if (!project) return std::unexpected(std::move(project.error().message));
    return std::move(*project);
}


// --- sharing switch ---

std::expected<TeamArtifactShareStatus, std::string> set_team_artifact_sharing(const db::V5Database& database,
                                                                              std::string_view project_id,
                                                                              std::string_view document_id,
                                                                              bool enabled) {
    auto project = resolve_case_team_project(database, project_id);
    if (!project) return std::unexpected(project.error());
    const std::string& team = project->membership.team_id;
    struct Document {
        std::string title;
        std::optional<std::string> kind;
        std::string body;
    };
    // Filled inside the block below and used after it, so the connection is back in the pool when
    // the publish asks that pool for one.
    std::optional<Document> doc;
    std::string artifact;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取成果失败: ", conn.error()));
        // Shared by two queries so that they agree on what belongs to the case: a live document in
        // a live workspace of scope 'case', both in the same data space. An archived document or
        // workspace therefore counts as not found.
        constexpr std::string_view from =
            "FROM workbench_workspaces w JOIN workbench_documents d ON d.workspace_id = w.id AND d.data_space_id = "
            "w.data_space_id WHERE w.case_id = ?1 AND d.id = ?2 AND w.scope_kind = 'case' AND d.archived_at IS NULL "
            "AND w.archived_at IS NULL";
        auto st = (*conn)->query("SELECT d.title, d.kind, d.current_body " + std::string(from) +
                                     " AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE "
                                     "m.data_space_id = d.data_space_id AND m.document_id = d.id)",
                                 project_id, document_id);
        if (!st) return std::unexpected(db_text("读取成果失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取成果失败: ", row.error()));
        if (*row) {
            // The text is copied out before the reset, since SQLite column values do not outlive
            // it. The reset also ends the read before the same connection writes the link below.
            doc = Document{st->column_text(0),
                           st->column_is_null(1) ? std::nullopt : std::optional<std::string>(st->column_text(1)),
                           st->column_text(2)};
            st->reset();
        } else {
            // Runs only when the first query found nothing. Without the material condition a hit
            // means the document exists but is an original material, and no hit means the case has
            // no such live document.
            auto any = (*conn)->query("SELECT 1 " + std::string(from), project_id, document_id);
            if (!any) return std::unexpected(db_text("读取成果失败: ", any.error()));
            auto found = any->step();
            if (!found) return std::unexpected(db_text("读取成果失败: ", found.error()));
            if (*found) {
                any->reset();
                return std::unexpected("材料原件不能分享到团队");
            }
            return std::unexpected("找不到这份成果");
        }
        // An existing link is reused whatever its switch says, so turning sharing off and on again
        // continues the same artifact and its versions.
        auto linked = (*conn)->query(
            "SELECT team_artifact_id FROM premium_team_artifact_links WHERE team_id = ?1 AND local_document_id = ?2",
            team, document_id);
        if (!linked) return std::unexpected(db_text("读取成果分享状态失败: ", linked.error()));
        auto lrow = linked->step();
        if (!lrow) return std::unexpected(db_text("读取成果分享状态失败: ", lrow.error()));
        if (*lrow) {
            artifact = linked->column_text(0);
            linked->reset();
        } else {
            // Reached for a document that has no link in this team, also when the switch is being
            // turned off; such a document gets a link row with sharing_enabled 0.
            artifact = core::new_uuid_v4();
        }
        const std::string now = core::now_rfc3339();
        // A conflict on team and artifact means the link was there already. Only the document, the
        // switch and updated_at are then replaced; team_project_id and created_at keep the values
        // of the first insert.
        auto upsert = (*conn)->execute(
            "INSERT INTO premium_team_artifact_links (team_id, team_artifact_id, team_project_id, local_document_id, "
            "sharing_enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT (team_id, "
            "team_artifact_id) DO UPDATE SET local_document_id = excluded.local_document_id, sharing_enabled = "
            "excluded.sharing_enabled, updated_at = excluded.updated_at",
            team, artifact, project->team_project_id, document_id, enabled ? 1 : 0, now);
        if (!upsert) return std::unexpected(db_text("更新成果分享开关失败: ", upsert.error()));
    }
    // The link is already stored at this point, so a publish that fails returns its error while
    // the switch stays on. A body of blanks and line breaks collapses to an empty text and is not
    // published.
    if (enabled && !core::collapse_unicode_whitespace(doc->body).empty()) {
        auto published = publish_local_artifact_version(
            database.pool(), {team, project->team_project_id, artifact, doc->title,
                              doc->kind.value_or(std::string(kDefaultArtifactKind)), doc->body});
        if (!published) return std::unexpected(published.error());
    }
    // Read after the publish so that the returned version count already includes a version stored
    // by it.
    return load_team_artifact_share_status(database.pool(), team, artifact);
}

// --- version list ---

std::string team_artifact_version_list_json(const TeamArtifactVersionList& list) {
    return core::encode_json_text(list);
}

std::optional<std::string> artifact_adopt_block_reason(std::string_view review_mode,
                                                       const std::optional<std::string>& review_state) {
    // An empty optional compares unequal to "approved", so in mode "peer" a version without a
    // review is blocked just like one in another state. Every other mode string lets the version
    // through.
    if (review_mode == "peer" && review_state != "approved") return std::string("这一版还没经项目负责人复核");
    return std::nullopt;
}

std::expected<TeamArtifactVersionList, std::string> list_team_artifact_versions(const db::V5Database& database,
                                                                                std::string_view project_id,
                                                                                std::string_view team_artifact_id) {
    auto project = resolve_case_team_project(database, project_id);
    if (!project) return std::unexpected(project.error());
    const std::string& team = project->membership.team_id;
    const std::string& me = project->membership.local_member_id;
    // Loaded before a connection is taken, because it works on the database itself. Names and
    // colors come from this roster and not from the version rows.
    auto roster = load_verified_team_roster(database, project->membership);
    if (!roster) return std::unexpected(roster.error());
    if (!*roster) return std::unexpected("缺少团队名单");

    TeamArtifactVersionList out;
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("读取成果版本失败: ", conn.error()));
    {
        // The order by receipt time, with hash, author and device as tie-breakers, is part of the
        // result: the size differences below compare neighbouring rows. The subquery gives NULL
        // for a version that was not adopted here, which leaves adopted_local_version empty.
        auto st = (*conn)->query(
            "SELECT v.version_sha256, v.parent_sha256, v.title, v.kind, v.byte_size, v.author_member_id, "
            "v.author_device_id, v.authored_at, v.body IS NOT NULL, v.origin, (SELECT a.local_version FROM "
            "premium_team_artifact_adoptions a WHERE a.team_id = v.team_id AND a.team_artifact_id = "
            "v.team_artifact_id AND a.source_version_sha256 = v.version_sha256 LIMIT 1) FROM "
            "premium_team_artifact_versions v WHERE v.team_id = ?1 AND v.team_project_id = ?2 AND "
            "v.team_artifact_id = ?3 ORDER BY v.received_at, v.version_sha256, v.author_member_id, "
            "v.author_device_id",
            team, project->team_project_id, team_artifact_id);
        if (!st) return std::unexpected(db_text("读取成果版本失败: ", st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取成果版本失败: ", row.error()));
            if (!*row) break;
            TeamArtifactVersionRow v;
            v.team_artifact_id = std::string(team_artifact_id);
            v.version_sha256 = st->column_text(0);
            if (!st->column_is_null(1)) v.parent_sha256 = st->column_text(1);
            v.title = st->column_text(2);
            v.kind = st->column_text(3);
            v.byte_size = st->column_int64(4);
            v.author_member_id = st->column_text(5);
            v.author_device_id = st->column_text(6);
            v.authored_at = st->column_text(7);
            v.has_body = st->column_int64(8) == 1;
            v.origin = st->column_text(9);
            if (!st->column_is_null(10)) v.adopted_local_version = st->column_int64(10);
            out.versions.push_back(std::move(v));
        }
    }
    // Collected over the whole list first, because a parent or a second child may come later in
    // the receipt order than the row that depends on it.
    std::set<std::string> mine, all;
    std::map<std::string, int> children;
    for (const auto& v : out.versions) {
        all.insert(v.version_sha256);
        if (v.author_member_id == me) mine.insert(v.version_sha256);
        if (v.parent_sha256) ++children[*v.parent_sha256];
    }
    for (std::size_t i = 0; i < out.versions.size(); ++i) {
        auto& v = out.versions[i];
        const TeamRosterMember* author = find_roster_member(**roster, v.author_member_id);
        v.author_removed = author == nullptr;
        v.author_display_name = author ? author->display_name : std::string(kRemovedMember);
        v.author_color = author && !author->color.empty() ? author->color : std::string(kNoMemberColor);
        if (v.parent_sha256) {
            v.based_on_mine = mine.contains(*v.parent_sha256);
            // Marks the children and not the parent: if versions B and C both name A, children[A]
            // is 2 and B and C are forked, while A is not.
            v.forked = children[*v.parent_sha256] >= 2;
            // Means that the named parent is not among the stored versions of this artifact in
            // this project. A version that names no parent keeps false.
            v.parent_cleared = !all.contains(*v.parent_sha256);
        }
        // Compares with the row before it in receipt order, not with the parent. Rows of 14, 24
        // and 1 bytes give none, 10 and -23.
        if (i > 0) v.char_delta = v.byte_size - out.versions[i - 1].byte_size;
    }

    {
        auto mode = load_project_review_mode(**conn, team, project->team_project_id);
        if (!mode) return std::unexpected(mode.error());
        out.review_mode = std::move(*mode);
    }
    // Keyed by version hash alone, so a review applies to each listed row with that hash, whoever
    // its author is.
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> reviews;
    {
        auto st = (*conn)->query(
            "SELECT version_sha256, state, note FROM premium_team_artifact_reviews WHERE team_id = ?1 AND "
            "team_project_id = ?2 AND team_artifact_id = ?3",
            team, project->team_project_id, team_artifact_id);
        if (!st) return std::unexpected(db_text("读取成果复核状态失败: ", st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取成果复核状态失败: ", row.error()));
            if (!*row) break;
            reviews[st->column_text(0)] = {st->column_text(1), st->column_is_null(2)
                                                                    ? std::nullopt
                                                                    : std::optional<std::string>(st->column_text(2))};
        }
    }
    auto project_row = load_team_project(**conn, team, project->team_project_id);
    if (!project_row) return std::unexpected(project_row.error());
    // The creator from the project row is passed along, or this member when there is no such row.
    // The owner that comes back decides can_review.
    auto owner = load_current_project_owner(**conn, team, project->team_project_id,
                                            *project_row ? (*project_row)->created_by_member_id : me);
    if (!owner) return std::unexpected(owner.error());
    out.can_review = owner->owner_member_id == me;
    for (auto& v : out.versions) {
        if (auto it = reviews.find(v.version_sha256); it != reviews.end()) {
            v.review_state = it->second.first;
            v.review_note = it->second.second;
        }
        // Has to follow the merge of the review, as the gate reads review_state; can_adopt is just
        // the absence of a reason and does not look at has_body.
        v.adopt_block_reason = artifact_adopt_block_reason(out.review_mode, v.review_state);
        v.can_adopt = !v.adopt_block_reason;
    }
    return out;
}

// --- publish after a save ---

void schedule_publish_of_saved_document(const db::V5Database& database, std::string_view data_space_id,
                                        std::string_view document_id, CoalescedArtifactPublisher& publisher) {
    // A failed membership read and a computer outside any team both end here without a log line;
    // the later failures are logged. Nothing is returned, so the save that led here is not
    // affected.
    auto m = load_team_membership(database);
    if (!m || !*m) return;
    const std::string& team = (*m)->team_id;
    auto conn = database.acquire();
    if (!conn) {
        base::append_diagnostic_log_line("[team-artifacts] shared save lookup failed: " + conn.error().text());
        return;
    }
    // Reads the document again instead of taking the body from the caller, so the request holds
    // what the database has now. The switch is part of the condition: an unshared document yields
    // no row and ends quietly.
    auto st = (*conn)->query(
        "SELECT l.team_project_id, l.team_artifact_id, d.title, d.kind, d.current_body FROM "
        "premium_team_artifact_links l JOIN workbench_documents d ON d.id = l.local_document_id WHERE "
        "l.team_id = ?1 AND l.local_document_id = ?2 AND l.sharing_enabled = 1 AND d.data_space_id = ?3",
        team, document_id, data_space_id);
    if (!st) {
        base::append_diagnostic_log_line("[team-artifacts] shared save lookup failed: " + st.error().text());
        return;
    }
    auto row = st->step();
    if (!row || !*row) {
        if (!row) base::append_diagnostic_log_line("[team-artifacts] shared save lookup failed: " + row.error().text());
        return;
    }
    ArtifactPublishRequest request{team,
                                   st->column_text(0),
                                   st->column_text(1),
                                   st->column_text(2),
                                   st->column_is_null(3) ? std::string(kDefaultArtifactKind) : st->column_text(3),
                                   st->column_text(4)};
    // The request owns copies of all columns by now, so the statement can be reset before the
    // publisher takes over and stores the version later.
    st->reset();
    publisher.schedule(database, document_id, std::move(request));
}

}  // namespace qm::collaboration::team
