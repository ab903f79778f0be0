/*
 * Lists the artifacts a case shares with its team, reads one stored version, and brings a
 * teammate's version into a local document. Adopting writes over a document already linked to the
 * artifact; joining first creates and links a new one, or hands over to adopting when a link
 * exists. Both check membership and the adoption gate, fetch the body through the version reader,
 * and end in the same step that records the source of the new local version. The document writes
 * themselves go through a saver and a creator that must be installed beforehand, held as
 * process-wide pointers behind their own mutexes. Connections are taken from the database for
 * short blocks and given back before helpers take their own.
 */
#include "channels/team/team_artifact_adoption.h"

#include <memory>
#include <mutex>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_artifact_commands.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_events.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_store.h"
#include "foundation/core/json.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/host_scope.h"

#include <algorithm>

namespace qm::collaboration::team {

namespace {

// Shown in place of the author's name when the roster lookup in read_team_artifact_version yields
// none.
constexpr std::string_view kRemovedMember = "已移出的成员";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// A function-local static is built on first use, so installing a saver works even from another
// static's initializer. The mutex covers only the pointer: callers copy it under the lock and run
// the saver after unlocking, so a slow save does not block an install.
std::mutex& saver_mu() {
    static std::mutex m;
    return m;
}
// Shared ownership keeps a saver alive for a caller that copied the pointer, even if another one
// is installed while its save is running.
std::shared_ptr<const ArtifactDocumentSaver>& saver() {
    static std::shared_ptr<const ArtifactDocumentSaver> s;
    return s;
}

// Separate from the saver's mutex; join_team_artifact takes the two one after the other and never
// holds both, so no lock order has to be kept.
std::mutex& creator_mu() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const ArtifactDocumentCreator>& creator() {
    static std::shared_ptr<const ArtifactDocumentCreator> c;
    return c;
}

// Gives nullopt both when there is no roster and when the member is not in it; a caller that needs
// to tell these apart must look at the roster itself.
std::optional<std::string> display_name_of(const std::optional<TeamRoster>& roster, std::string_view member_id) {
    if (!roster) return std::nullopt;
    const TeamRosterMember* m = find_roster_member(*roster, member_id);
    if (!m) return std::nullopt;
    return m->display_name;
}

}  // namespace

// --- the document save ---

void install_artifact_document_saver(ArtifactDocumentSaver s) {
    std::lock_guard lock(saver_mu());
    // An empty function is stored as a null pointer, so the null check made before a save covers
    // both "never installed" and "installed empty".
    saver() = s ? std::make_shared<const ArtifactDocumentSaver>(std::move(s)) : nullptr;
}

void install_artifact_document_creator(ArtifactDocumentCreator c) {
    std::lock_guard lock(creator_mu());
    // Empty becomes null here too, which join_team_artifact checks before it writes anything.
    creator() = c ? std::make_shared<const ArtifactDocumentCreator>(std::move(c)) : nullptr;
}

// Turns an outcome that wrote nothing into the text shown to the user. A stale_conflict does not
// come this way from answer_saved_version, because it is returned as a result with its revisions.
std::string_view artifact_write_failure_text(ArtifactDocumentSaveOutcome::Kind kind) {
    using K = ArtifactDocumentSaveOutcome::Kind;
    switch (kind) {
        case K::workspace_archived: return "工作区已归档，无法写入这份成果。";
        case K::document_archived: return "这份成果已归档，无法写入。";
        case K::body_too_large: return "这份成果超过本机文稿上限，无法写入。";
        case K::candidate_limit: return "冲突候选已满，请先处理本机文稿里的冲突。";
        case K::request_used: return "这次保存已经提交过，请刷新后再试。";
        case K::out_of_scope: return "这份成果不属于当前工作区。";
        // Also the answer for refused, the kind that adopting and joining pass in when no saver or
        // creator is installed.
        default: return "采用或加入成果失败。";
    }
}

// --- share list ---

std::expected<std::vector<TeamArtifactShareStatus>, std::string> list_team_artifact_shares(
    const db::V5Database& database, std::string_view local_case_id) {
    std::vector<TeamArtifactShareStatus> out;
    auto membership = load_team_membership(database);
    if (!membership) return std::unexpected(membership.error());
    // No team, or a membership that is not active, means nothing is shared, so the answer is an
    // empty list and not an error.
    if (!*membership || (*membership)->lifecycle_state != "active") return out;
    auto project = resolve_case_team_project_coded(database, local_case_id);
    if (!project) {
        // A case that was never shared also gives an empty list; other error codes are passed on.
        if (project.error().code == kTeamProjectNotShared) return out;
        return std::unexpected(std::move(project.error().message));
    }
    const std::string& team = project->membership.team_id;
    std::optional<TeamRoster> roster;
    // The roster only supplies display names here, so a failed or missing load is tolerated and
    // the names stay unset.
    if (auto r = load_verified_team_roster(database, project->membership); r && *r) roster = std::move(**r);

    struct Candidate {
        std::string id, title;
        std::optional<std::string> kind;
    };
    // The rows are gathered in full and the connection released before the loop below, which takes
    // connections of its own for every document.
    std::vector<Candidate> candidates;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取本机成果失败: ", conn.error()));
        // Takes documents with at least one saved version, not archived, in an unarchived
        // workspace of this case. Documents registered in material_workspace_documents are left
        // out.
        auto st = (*conn)->query(
            "SELECT d.id, d.title, d.kind FROM workbench_documents d JOIN workbench_workspaces w ON w.id = "
            "d.workspace_id AND w.data_space_id = d.data_space_id WHERE w.case_id = ?1 AND w.scope_kind = 'case' AND "
            "w.archived_at IS NULL AND d.current_version > 0 AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 "
            "FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)",
            local_case_id);
        if (!st) return std::unexpected(db_text("读取本机成果失败: ", st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取本机成果失败: ", row.error()));
            if (!*row) break;
            candidates.push_back({st->column_text(0), st->column_text(1), st->column_optional_text(2)});
        }
    }
    // Artifact ids listed by the first pass, which the second pass skips.
    std::set<std::string> held;
    for (const auto& c : candidates) {
        // A null kind in the local row is read as the default artifact kind, both for unlinked
        // entries and as the fallback for linked ones.
        const std::string kind = c.kind.value_or(std::string(kDefaultArtifactKind));
        std::optional<std::pair<std::string, bool>> link;
        {
            auto conn = database.acquire();
            if (!conn) return std::unexpected(db_text("读取成果分享开关失败: ", conn.error()));
            auto st = (*conn)->query(
                "SELECT team_artifact_id, sharing_enabled FROM premium_team_artifact_links WHERE team_id = ?1 AND "
                "local_document_id = ?2",
                team, c.id);
            if (!st) return std::unexpected(db_text("读取成果分享开关失败: ", st.error()));
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取成果分享开关失败: ", row.error()));
            if (*row) {
                // The flag counts as on only when the column is exactly 1. An empty link after
                // this block means the document has no row for this team, which is different from
                // a row with sharing off.
                link.emplace(st->column_text(0), st->column_int64(1) == 1);
                st->reset();
            }
        }
        auto revision = read_document_revision(database.pool(), c.id);
        if (!revision) return std::unexpected(revision.error());
        // Without a link there is no team status to load, so the entry is built from the local
        // document alone and its team artifact id is left unset.
        if (!link) {
            TeamArtifactShareStatus entry;
            entry.team_project_id = project->team_project_id;
            entry.local_document_id = c.id;
            entry.local_revision = *revision;
            entry.title = c.title;
            entry.kind = kind;
            out.push_back(std::move(entry));
            continue;
        }
        held.insert(link->first);
        auto status = load_team_artifact_share_status(database.pool(), team, link->first);
        // A status that cannot be loaded fails the whole list here, while the second pass falls
        // back to a bare entry.
        if (!status) return std::unexpected(status.error());
        // The loaded title and kind win; the local document only fills in what is blank.
        if (status->title.empty()) status->title = c.title;
        if (status->kind.empty()) status->kind = kind;
        // The link row read above decides the switch, replacing whatever the loaded status
        // carried.
        status->sharing_enabled = link->second;
        if (status->latest_author_member_id)
            status->latest_author_display_name = display_name_of(roster, *status->latest_author_member_id);
        // The revision belongs to the local document, so it is set only when the loaded status
        // names one.
        if (status->local_document_id) status->local_revision = *revision;
        out.push_back(std::move(*status));
    }

    struct PeerOnly {
        std::string artifact, title, kind;
    };
    // Second pass: artifacts with stored versions in this project but no local document. A link
    // row whose local_document_id is NULL does not count as having one, so such an artifact still
    // appears here.
    std::vector<PeerOnly> peers_only;
    // Errors in this pass do not fail the call: a failed connection, query or step just ends the
    // gathering, and the documents already in the list are still returned.
    if (auto conn = database.acquire(); conn) {
        auto st = (*conn)->query(
            "SELECT DISTINCT v.team_artifact_id, v.title, v.kind FROM premium_team_artifact_versions v WHERE "
            "v.team_id = ?1 AND v.team_project_id = ?2 AND NOT EXISTS (SELECT 1 FROM premium_team_artifact_links l "
            "WHERE l.team_id = v.team_id AND l.team_artifact_id = v.team_artifact_id AND l.local_document_id IS NOT "
            "NULL)",
            team, project->team_project_id);
        if (st)
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                peers_only.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
            }
    }
    for (const auto& p : peers_only) {
        // The query already drops artifacts bound to a document, so this matters only when a
        // binding is removed between the first pass and that read.
        if (held.contains(p.artifact)) continue;
        auto status = load_team_artifact_share_status(database.pool(), team, p.artifact);
        // Still shows the artifact, with only what the version row gave, when its status cannot be
        // loaded.
        if (!status) {
            TeamArtifactShareStatus entry;
            entry.team_artifact_id = p.artifact;
            entry.team_project_id = project->team_project_id;
            entry.title = p.title;
            entry.kind = p.kind;
            out.push_back(std::move(entry));
            continue;
        }
        if (status->title.empty()) status->title = p.title;
        if (status->kind.empty()) status->kind = p.kind;
        if (status->latest_author_member_id)
            status->latest_author_display_name = display_name_of(roster, *status->latest_author_member_id);
        out.push_back(std::move(*status));
    }
    return out;
}

std::string team_artifact_shares_json(const std::vector<TeamArtifactShareStatus>& shares) {
    std::string out = "[";
    // Each element is already JSON text, so the pieces are joined without further escaping; an
    // empty list gives "[]".
    for (std::size_t i = 0; i < shares.size(); ++i) out += (i ? "," : "") + team_artifact_share_status_json(shares[i]);
    return out + "]";
}

// --- one stored version ---

std::expected<std::optional<TeamArtifactVersionView>, std::string> read_team_artifact_version(
    const db::V5Database& database, std::string_view local_case_id, std::string_view team_artifact_id,
    std::string_view version_sha256, std::string_view author_member_id, std::string_view author_device_id) {
    auto m = load_team_membership(database);
    if (!m) return std::unexpected(m.error());
    // A membership is enough to read. Unlike listing, adopting and joining, this does not look at
    // lifecycle_state.
    if (!*m) return std::unexpected("尚未加入团队");
    const std::string team = (*m)->team_id;
    std::string team_project_id;
    // Positional initialization, so the values must keep the order of the struct's fields; the
    // blanks are filled from the row and the roster below.
    TeamArtifactVersionView view{std::string(team_artifact_id), std::string(version_sha256), {}, {}, {}, {}, {}, false};
    std::optional<std::string> body;
    std::string row_project;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取成果正文失败: ", conn.error()));
        auto link = load_team_project_link_for_case(**conn, team, local_case_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::unexpected("这个尽调项目还没有分享到团队");
        team_project_id = (*link)->team_project_id;
        // The hash alone does not pick a row: the same content can be stored under several authors
        // or devices, so the author and device are part of the key.
        auto st = (*conn)->query(
            "SELECT title, kind, body, author_member_id, team_project_id FROM premium_team_artifact_versions WHERE "
            "team_id = ?1 AND team_artifact_id = ?2 AND version_sha256 = ?3 AND author_member_id = ?4 AND "
            "author_device_id = ?5",
            team, team_artifact_id, version_sha256, author_member_id, author_device_id);
        if (!st) return std::unexpected(db_text("读取成果正文失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取成果正文失败: ", row.error()));
        // An empty optional means this version is not stored here, as opposed to an error.
        // Adopting and joining turn it into a request to open or compare the version first.
        if (!*row) return std::optional<TeamArtifactVersionView>();
        view.title = st->column_text(0);
        view.kind = st->column_text(1);
        // NULL when the version's details are stored without its text; the lookup by fingerprint
        // below then tries to supply it.
        body = st->column_optional_text(2);
        view.author_member_id = st->column_text(3);
        row_project = st->column_text(4);
        st->reset();
    }
    auto roster = load_verified_team_roster(database, **m);
    // A roster load error stops the read, whereas an absent roster only leaves the author without
    // a name.
    if (!roster) return std::unexpected(roster.error());
    // The artifact must belong to the project this case is linked to. Without this check, one case
    // could read versions from another project of the same team.
    if (row_project != team_project_id) return std::unexpected("成果不属于当前团队项目");
    if (!body) {
        // The body is looked up by content hash with no author or device, so a copy stored under
        // another author's row will do. If there is none either, the answer is the same empty
        // optional as for an unknown version.
        auto same = load_artifact_body_by_fingerprint(database.pool(), team, team_artifact_id, version_sha256);
        if (!same) return std::unexpected(same.error());
        if (!*same) return std::optional<TeamArtifactVersionView>();
        body = std::move(*same);
    }
    view.body = std::move(*body);
    auto name = display_name_of(*roster ? std::optional<TeamRoster>(**roster) : std::nullopt, view.author_member_id);
    // Follows from the missing name alone, so it is also set when there is no roster to look in.
    view.author_removed = !name;
    view.author_display_name = name.value_or(std::string(kRemovedMember));
    return std::optional<TeamArtifactVersionView>(std::move(view));
}

// --- adoption ---

std::string adopted_version_note(std::string_view author_display_name, std::string_view version_sha256,
                                 std::int64_t local_version) {
    // For example, local version 3 taken from 李明 with a hash starting a1b2c3d4e5f6 gives "本机 v3 采自
    // 李明 的 a1b2c3d4". A hash shorter than eight characters is used whole.
    return "本机 v" + std::to_string(local_version) + " 采自 " + std::string(author_display_name) + " 的 " +
           std::string(version_sha256.substr(0, 8));
}

std::string team_artifact_adopt_result_json(const TeamArtifactAdoptResult& r) {
    // The ordered type writes keys in the order they are set. Only the fields that belong to the
    // result's kind appear, so readers must look at "kind" first.
    nlohmann::ordered_json j;
    using K = TeamArtifactAdoptResult::Kind;
    switch (r.kind) {
        case K::saved:
            j["kind"] = "saved";
            j["documentId"] = r.document_id;
            j["version"] = r.version;
            j["revision"] = r.revision;
            j["note"] = r.note;
            break;
        case K::stale_conflict:
            j["kind"] = "stale_conflict";
            j["expectedRevision"] = r.expected_revision;
            j["actualRevision"] = r.actual_revision;
            break;
        case K::busy: j["kind"] = "busy"; break;
        case K::need_join: j["kind"] = "need_join"; break;
    }
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What a save of an adopted or joined body answers; a saved one records
// where the new local version came from.
static std::expected<TeamArtifactAdoptResult, std::string> answer_saved_version(
    const db::V5Database& database, std::string_view team, std::string_view team_artifact_id,
    std::string_view version_sha256, std::string_view document_id, const TeamArtifactVersionView& version,
    std::expected<ArtifactDocumentSaveOutcome, std::string> saved, std::string_view record_failure) {
    using Result = TeamArtifactAdoptResult;
    if (!saved) return std::unexpected(saved.error());
    using K = ArtifactDocumentSaveOutcome::Kind;
    // A conflict is an ordinary result, not an error, so the caller gets both revisions and can
    // show what changed.
    if (saved->kind == K::stale_conflict) {
        Result r{Result::Kind::stale_conflict};
        r.expected_revision = saved->expected_revision;
        r.actual_revision = saved->actual_revision;
        return r;
    }
    if (saved->kind != K::saved) return std::unexpected(std::string(artifact_write_failure_text(saved->kind)));
    {
        // The saver has already reported the version as written by now, so an error from this
        // block concerns only the record of its source.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text(record_failure, conn.error()));
        // OR IGNORE skips a row that would break a uniqueness rule and still reports success, so
        // the earlier record and its adopted_at stay as they were.
        auto done = (*conn)->execute(
            "INSERT OR IGNORE INTO premium_team_artifact_adoptions (team_id, team_artifact_id, local_document_id, "
            "local_version, source_member_id, source_version_sha256, adopted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            team, team_artifact_id, document_id, saved->version, version.author_member_id, version_sha256,
            core::now_rfc3339());
        if (!done) return std::unexpected(db_text(record_failure, done.error()));
    }
    Result r{Result::Kind::saved};
    r.document_id = std::string(document_id);
    r.version = saved->version;
    r.revision = saved->revision;
    r.note = adopted_version_note(version.author_display_name, version_sha256, saved->version);
    return r;
}

std::expected<TeamArtifactAdoptResult, std::string> adopt_team_artifact_version(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view local_case_id,
                                                                                const AdoptArtifactRequest& in) {
    using Result = TeamArtifactAdoptResult;
    auto m = load_team_membership(database);
    if (!m) return std::unexpected(m.error());
    // Writing needs an active membership, which is stricter than the reader called below.
    if (!*m || (*m)->lifecycle_state != "active") return std::unexpected("尚未加入团队");
    const std::string team = (*m)->team_id;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取成果复核状态失败: ", conn.error()));
        auto link = load_team_project_link_for_case(**conn, team, local_case_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::unexpected("这个尽调项目还没有分享到团队");
        // The gate runs before the body is read or a document touched, and its message goes back
        // to the caller unchanged.
        if (auto gate = check_artifact_adopt_gate(**conn, team, (*link)->team_project_id, in.team_artifact_id,
                                                  in.version_sha256);
            !gate)
            return std::unexpected(gate.error());
    }
    auto version = read_team_artifact_version(database, local_case_id, in.team_artifact_id, in.version_sha256,
                                              in.author_member_id, in.author_device_id);
    if (!version) return std::unexpected(version.error());
    // Covers both a version that is not stored and one whose text is missing under every author.
    if (!*version) return std::unexpected("还没有拉到这个版本的正文，请先打开或对比该版本");

    std::string document_id, workspace_id;
    std::int64_t workspace_revision = 0;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取成果绑定失败: ", conn.error()));
        auto st = (*conn)->query(
            "SELECT local_document_id FROM premium_team_artifact_links WHERE team_id = ?1 AND team_artifact_id = ?2",
            team, in.team_artifact_id);
        if (!st) return std::unexpected(db_text("读取成果绑定失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取成果绑定失败: ", row.error()));
        // With no link row, or a link without a document, there is nothing to write over. The
        // caller is told to join, which creates the document.
        if (!*row || st->column_is_null(0)) return Result{Result::Kind::need_join};
        document_id = st->column_text(0);
        // Only one row is wanted. An SQLite statement left in the middle of its rows keeps its
        // read open, and this connection goes on to run more queries.
        st->reset();

        auto kind = (*conn)->query("SELECT kind FROM workbench_documents WHERE id = ?1", document_id);
        if (!kind) return std::unexpected(db_text("读取成果类型失败: ", kind.error()));
        auto krow = kind->step();
        if (!krow) return std::unexpected(db_text("读取成果类型失败: ", krow.error()));
        // A playbook is refused as a whole because its entries are taken in one at a time. A null
        // kind or a missing document passes this test; the missing document is caught by the
        // workspace lookup that follows.
        if (*krow && kind->column_optional_text(0) == std::optional<std::string>("diligence_playbook"))
            return std::unexpected("团队做法只能逐条记入，不能整份采用");
        if (*krow) kind->reset();

        // Ties the document to the given data space and case, so a link that leads to another
        // case's document ends as "not found". Archived workspaces are not filtered out here; the
        // saver has outcome kinds for archived workspaces and documents.
        auto ws = (*conn)->query(
            "SELECT w.id, w.revision FROM workbench_workspaces w JOIN workbench_documents d ON d.workspace_id = w.id "
            "AND d.data_space_id = w.data_space_id WHERE d.id = ?1 AND w.data_space_id = ?2 AND w.case_id = ?3",
            document_id, data_space_id, local_case_id);
        if (!ws) return std::unexpected(db_text("读取成果工作区失败: ", ws.error()));
        auto wrow = ws->step();
        if (!wrow) return std::unexpected(db_text("读取成果工作区失败: ", wrow.error()));
        if (!*wrow) return std::unexpected("找不到这份成果所属的工作区");
        workspace_id = ws->column_text(0);
        // Read before the busy checks and later handed to the saver together with the document
        // revision the caller expects.
        workspace_revision = ws->column_int64(1);
        ws->reset();

        // An agent run still writing in the workspace, or one that wrote a
        // version of the document and has not finished.
        constexpr std::string_view kOpen = "('completed', 'failed', 'cancelled')";
        // kOpen lists the finished states and is used with NOT IN, so a run in any other state,
        // including one added later, counts as still open. Runs are reached from the workspace
        // through its conversations, their sessions and the session epochs. A run with several
        // epochs may be counted more than once, which does no harm since only zero or not zero
        // matters.
        auto busy_workspace = (*conn)->query(
            "SELECT count(*) FROM workbench_conversations c JOIN workbench_conversation_sessions s ON "
            "s.conversation_id = c.id JOIN agent_run_epochs e ON e.session_id = s.session_id JOIN agent_runs r ON "
            "r.id = e.run_id AND r.data_space_id = c.data_space_id WHERE c.workspace_id = ?1 AND c.data_space_id = "
            "?2 AND r.state NOT IN " + std::string(kOpen),
            workspace_id, data_space_id);
        // Kept apart from the count so that a failed check stops the adoption and is never read as
        // "not busy".
        std::optional<std::string> busy_error;
        std::int64_t busy = 0;
        if (!busy_workspace) {
            busy_error = busy_workspace.error().text();
        } else if (auto r = busy_workspace->step(); !r || !*r) {
            // A count(*) query yields a row even when nothing matches, so a missing row is treated
            // as a failure and not as zero.
            busy_error = (r ? db::DbError::row_not_found() : r.error()).text();
        } else {
            busy = busy_workspace->column_int64(0);
            busy_workspace->reset();
        }
        if (busy_error) {
            base::append_diagnostic_log_line("[team-artifacts] busy workspace query failed: " + *busy_error);
            return std::unexpected("检查成果是否正在写入失败: " + *busy_error);
        }
        // Busy is a result the caller can retry later; nothing has been written at this point.
        if (busy > 0) return Result{Result::Kind::busy};
        // Catches what the workspace check cannot: an unfinished run recorded as the source of one
        // of this document's versions, whichever conversation it belongs to.
        auto busy_document = (*conn)->query(
            "SELECT count(*) FROM workbench_document_versions v JOIN agent_runs r ON r.id = v.source_run_id WHERE "
            "v.document_id = ?1 AND r.state NOT IN " + std::string(kOpen),
            document_id);
        if (!busy_document) {
            busy_error = busy_document.error().text();
        } else if (auto r = busy_document->step(); !r || !*r) {
            busy_error = (r ? db::DbError::row_not_found() : r.error()).text();
        } else {
            busy = busy_document->column_int64(0);
            busy_document->reset();
        }
        if (busy_error) {
            base::append_diagnostic_log_line("[team-artifacts] busy document query failed: " + *busy_error);
            return std::unexpected("检查成果是否正在写入失败: " + *busy_error);
        }
        if (busy > 0) return Result{Result::Kind::busy};
    }

    // Only the pointer is copied under the lock; the save runs without it.
    std::shared_ptr<const ArtifactDocumentSaver> save;
    {
        std::lock_guard lock(saver_mu());
        save = saver();
    }
    if (!save) return std::unexpected(std::string(artifact_write_failure_text(ArtifactDocumentSaveOutcome::Kind::refused)));
    // The workspace revision was read above, but the document revision is the one the caller last
    // saw. An edit made since then can thus come back as stale_conflict instead of being
    // overwritten unnoticed.
    auto saved = (*save)(database.pool(), ArtifactDocumentSave{std::string(data_space_id), workspace_id, document_id,
                                                               in.request_id, (*version)->body, workspace_revision,
                                                               in.expected_revision});
    return answer_saved_version(database, team, in.team_artifact_id, in.version_sha256, document_id, **version,
                                std::move(saved), "记录采用来源失败: ");
}

// --- join ---

std::expected<TeamArtifactAdoptResult, std::string> join_team_artifact(const db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view local_case_id,
                                                                       const JoinArtifactRequest& in,
                                                                       const ArtifactJoinHooks& hooks) {
    using Result = TeamArtifactAdoptResult;
    auto m = load_team_membership(database);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->lifecycle_state != "active") return std::unexpected("尚未加入团队");
    const std::string team = (*m)->team_id;
    std::string team_project_id;
    std::optional<std::string> linked_document;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取成果绑定失败: ", conn.error()));
        auto link = load_team_project_link_for_case(**conn, team, local_case_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::unexpected("这个尽调项目还没有分享到团队");
        team_project_id = (*link)->team_project_id;
        // Checked here as well as in adopt_team_artifact_version, because the path that creates a
        // new document never goes through that function.
        if (auto gate = check_artifact_adopt_gate(**conn, team, team_project_id, in.team_artifact_id,
                                                  in.version_sha256);
            !gate)
            return std::unexpected(gate.error());
        auto st = (*conn)->query(
            "SELECT local_document_id FROM premium_team_artifact_links WHERE team_id = ?1 AND team_artifact_id = ?2",
            team, in.team_artifact_id);
        if (!st) return std::unexpected(db_text("读取成果绑定失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取成果绑定失败: ", row.error()));
        if (*row) {
            // Stays empty when the link row has no document, so that case is handled like no link
            // at all.
            linked_document = st->column_optional_text(0);
            st->reset();
        }
    }
    // Already joined, so this becomes an adoption into the linked document. The request carries no
    // revision, so the current one is read and used as the expected one, which guards only against
    // edits made after this read. The result may then also be busy, or a conflict.
    if (linked_document) {
        auto revision = read_document_revision(database.pool(), *linked_document);
        if (!revision) return std::unexpected(revision.error());
        if (!*revision) return std::unexpected("找不到这份成果的本机版本号");
        return adopt_team_artifact_version(database, data_space_id, local_case_id,
                                           {in.team_artifact_id, in.version_sha256, in.author_member_id,
                                            in.author_device_id, **revision, in.request_id});
    }
    auto version = read_team_artifact_version(database, local_case_id, in.team_artifact_id, in.version_sha256,
                                              in.author_member_id, in.author_device_id);
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected("还没有拉到这个版本的正文，请先打开或对比该版本");

    std::string workspace_id;
    std::int64_t workspace_revision = 0;
    std::string title = (*version)->title;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取尽调工作区失败: ", conn.error()));
        // Picks the oldest unarchived workspace of the case, with the id breaking ties, so
        // repeated joins choose the same one.
        auto st = (*conn)->query(
            "SELECT id, revision FROM workbench_workspaces WHERE data_space_id = ?1 AND case_id = ?2 AND scope_kind = "
            "'case' AND archived_at IS NULL ORDER BY created_at, id LIMIT 1",
            data_space_id, local_case_id);
        if (!st) return std::unexpected(db_text("读取尽调工作区失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取尽调工作区失败: ", row.error()));
        if (!*row) return std::unexpected("找不到这个尽调项目的工作区");
        workspace_id = st->column_text(0);
        workspace_revision = st->column_int64(1);
        st->reset();
        std::vector<std::string> titles;
        // The titles only serve to avoid a clash, so a failure here shortens the list and does not
        // stop the join.
        if (auto t = (*conn)->query(
                "SELECT title FROM workbench_documents WHERE workspace_id = ?1 AND data_space_id = ?2 AND "
                "archived_at IS NULL",
                workspace_id, data_space_id);
            t)
            for (;;) {
                auto r = t->step();
                if (!r || !*r) break;
                titles.push_back(t->column_text(0));
            }
        // If "会议纪要" by 李明 is already taken, the new document becomes "（来自李明）会议纪要". If that is
        // taken too, " · " and the first eight characters of the artifact id are added. The match
        // is exact and looks only at unarchived documents in this workspace.
        if (std::find(titles.begin(), titles.end(), title) != titles.end()) {
            title = "（来自" + (*version)->author_display_name + "）" + title;
            if (std::find(titles.begin(), titles.end(), title) != titles.end())
                title += " · " + in.team_artifact_id.substr(0, 8);
        }
    }
    // Resolved and checked before any write, since the creator needs it for the new document.
    auto principal = db::resolve_host_principal(database.pool(), data_space_id);
    if (!principal) return std::unexpected(principal.error());
    if (!core::parse_uuid(*principal)) return std::unexpected("本机身份标识无效");

    std::shared_ptr<const ArtifactDocumentCreator> create;
    std::shared_ptr<const ArtifactDocumentSaver> save;
    {
        std::lock_guard lock(creator_mu());
        create = creator();
    }
    {
        std::lock_guard lock(saver_mu());
        save = saver();
    }
    // Both are required up front: with a creator but no saver, the join would leave a linked
    // document that never receives its body.
    if (!create || !save)
        return std::unexpected(std::string(artifact_write_failure_text(ArtifactDocumentSaveOutcome::Kind::refused)));

    // Chosen here and not by the creator, because the creation, the link and the later save must
    // all name the same document.
    const std::string document_id = core::new_uuid_v4();
    {
        // Creation and link share one transaction, so a document cannot be committed without its
        // link, nor a link without its document. An immediate transaction takes SQLite's write
        // lock at the start, not at the first write.
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return std::unexpected(db_text("开启加入成果事务失败: ", txn.error()));
        if (!core::parse_uuid(data_space_id)) return std::unexpected("数据空间无效");
        if (!core::parse_uuid(workspace_id)) return std::unexpected("工作区无效");
        if (auto made = (*create)(txn->conn(), {std::string(data_space_id), workspace_id, document_id, title,
                                                 *principal});
            !made)
            return std::unexpected("新建本机成果失败: " + made.error());
        // The hooks are optional and mark the points between steps. This one runs with the
        // transaction still open, so neither the document nor the link is committed yet.
        if (hooks.after_document_created) hooks.after_document_created();
        const std::string now = core::now_rfc3339();
        // A new link starts with sharing off, so joining does not by itself share the local copy
        // back. When a row already exists, only its document and updated_at change; its sharing
        // switch, project and created_at are kept.
        auto bound = txn->conn().execute(
            "INSERT INTO premium_team_artifact_links (team_id, team_artifact_id, team_project_id, local_document_id, "
            "sharing_enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5) ON CONFLICT (team_id, "
            "team_artifact_id) DO UPDATE SET local_document_id = excluded.local_document_id, updated_at = "
            "excluded.updated_at",
            team, in.team_artifact_id, team_project_id, document_id, now);
        if (!bound) return std::unexpected(db_text("绑定本机成果失败: ", bound.error()));
        if (auto done = txn->commit(); !done) return std::unexpected(db_text("提交新建成果失败: ", done.error()));
    }
    if (hooks.after_document_bound) hooks.after_document_bound();
    // Runs after the commit, through the pool. If it fails, the document and link remain, and a
    // repeated join finds the link and continues as an adoption. The final 1 is the revision
    // expected of the newly created document.
    auto saved = (*save)(database.pool(), ArtifactDocumentSave{std::string(data_space_id), workspace_id, document_id,
                                                               in.request_id, (*version)->body, workspace_revision, 1});
    // Called before the outcome is examined, so it also runs after a save that was refused or
    // failed.
    if (hooks.after_body_saved) hooks.after_body_saved();
    return answer_saved_version(database, team, in.team_artifact_id, in.version_sha256, document_id, **version,
                                std::move(saved), "记录加入来源失败: ");
}

}  // namespace qm::collaboration::team
