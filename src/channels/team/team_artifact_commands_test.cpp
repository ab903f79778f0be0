/*
 * Exercises sharing, listing, adopting and joining of team artifacts against a real database, and
 * checks the outcome both in the returned values and in rows read back with SQL. SharedCase sets
 * up one case that is shared with the team, and the tests add documents and feed in versions as if
 * a teammate had sent them. FencedSaver and PlainCreator install the process-wide save and create
 * functions, so one of them must be alive while the code under test needs its function. The last
 * group kills a child process at fixed stops of a join and then repeats the join on the same
 * database.
 */
#include "channels/team/team_artifact_commands.h"

#include "channels/team/team_artifact_adoption.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_projects.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

// L's diligence case "case-1", shared with the team, its workspace holding
// the documents the test adds.
struct SharedCase {
    Publisher p;
    // The teammate whose versions the tests ingest; it is in the stored roster, unlike the former
    // member made up in the version list test.
    Author m1{"member-M1", "device-M1"};
    std::string space = core::new_uuid_v4();
    std::string workspace = core::new_uuid_v4();
    std::string team_project_id;

    SharedCase() {
        p.store_roster({&p.me, &m1});
        p.in.exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                  "', 'personal', '2026-01-01T00:00:00+00:00')");
        // The adoption test selects from this table to get a principal id for its agent runs.
        p.in.exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                  core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', 't')");
        // Scope 'case' and case_id 'case-1' are what the sharing switch joins on; a document in
        // this workspace is found only through them.
        p.in.exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                  "updated_at) VALUES ('" + workspace + "', '" + space +
                  "', 'case', 'case-1', '工作区', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        // A constructor cannot use the fatal ASSERT macros, so a failed share is reported with
        // EXPECT and value_or leaves an empty project id instead of reading a missing value.
        auto shared = share_team_project(p.pool(), "case-1", "甲公司尽调");
        EXPECT_TRUE(shared) << shared.error();
        team_project_id = shared.value_or(TeamProjectLinkRow{}).team_project_id;
    }
    // The arguments are pasted into the SQL. Title and body get their quotes here, so they must
    // not contain one; kind is inserted as it stands, which allows NULL and means that a caller
    // with a text has to bring the quotes along.
    std::string document(const std::string& title, const std::string& body, const std::string& kind = "NULL") {
        const std::string id = core::new_uuid_v4();
        p.in.exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                  "current_body, kind, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + workspace +
                  "', '" + title + "', 1, '" + body + "', " + kind + ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        return id;
    }
    std::expected<TeamArtifactShareStatus, std::string> share(const std::string& doc, bool on, std::string project = "case-1") {
        return set_team_artifact_sharing(p.in.db(), project, doc, on);
    }
    std::string q(const std::string& sql) { return p.q(sql); }
};

template <class T>
std::string err(const std::expected<T, std::string>& r) {
    // Gives an empty text for a success, so a comparison with an expected sentence fails visibly
    // instead of reading the error of a result that has none.
    return r ? std::string() : r.error();
}

// Follows one document through on, off and on again, then a blank one. The artifact id and the
// version count must survive the switch.
TEST(TeamArtifactSharing, TurningOnPublishesOffKeepsTheVersions) {
    SharedCase c;
    const std::string doc = c.document("尽调报告", "第一版正文");
    auto on = c.share(doc, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->sharing_enabled);
    EXPECT_EQ(on->version_count, 1);
    EXPECT_EQ(on->title, "尽调报告");
    // The document was inserted with a NULL kind, so this is the default that the switch fills in
    // for the publish.
    EXPECT_EQ(on->kind, "workbench_document");
    EXPECT_EQ(on->local_revision, 1);
    EXPECT_EQ(on->latest_author_member_id, "member-L");
    EXPECT_EQ(on->team_project_id, c.team_project_id);
    // The version is L's, signed, in the team project of the case.
    EXPECT_EQ(c.q("SELECT team_project_id || ':' || origin || ':' || artifact_seq FROM premium_team_artifact_versions"),
              c.team_project_id + ":local:1");

    auto off = c.share(doc, false);
    ASSERT_TRUE(off) << off.error();
    // Turning off touches the link only: the count and the artifact id are those of the first
    // call.
    EXPECT_FALSE(off->sharing_enabled);
    EXPECT_EQ(off->version_count, 1);
    EXPECT_EQ(off->team_artifact_id, on->team_artifact_id);
    // On again with the same body: the same artifact, no second version.
    EXPECT_EQ(c.share(doc, true).value().version_count, 1);

    // A blank document gets its link, no version.
    const std::string blank = c.document("空白", "  \n ");
    auto empty = c.share(blank, true);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->sharing_enabled);
    EXPECT_EQ(empty->version_count, 0);
}

// Each refusal has its own sentence, and the counts at the end show how far each call got before
// it stopped.
TEST(TeamArtifactSharing, Refusals) {
    SharedCase c;
    const std::string doc = c.document("尽调报告", "正文");
    const std::string material = c.document("材料", "原件");
    // Foreign keys are switched off for this insert because the job and the view it names have no
    // rows of their own here.
    c.p.in.exec("PRAGMA foreign_keys = OFF; INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, "
                "source_view_id, document_id, source_sha256, created_at, updated_at) VALUES ('" + c.space +
                "', 'job', 'view', '" + material + "', 'x', 't', 't'); PRAGMA foreign_keys = ON;");
    // One byte over the limit, as each 'x' is a single byte, so the size check is met exactly at
    // its edge.
    const std::string large = c.document("大文件", std::string(static_cast<std::size_t>(kArtifactBodyMaxBytes) + 1, 'x'));
    struct Case {
        std::string project, doc, error;
    } cases[] = {
        {"case-1", material, "材料原件不能分享到团队"},
        {"case-1", "no-such-document", "找不到这份成果"},
        {"case-2", doc, "这个尽调项目还没有分享到团队"},
        {"case-1", large, std::string(kArtifactTooLargeToShare)},
    };
    for (const auto& k : cases) EXPECT_EQ(err(c.share(k.doc, true, k.project)), k.error) << k.error;
    // The refused publish leaves the switch on and no version.
    EXPECT_EQ(c.q("SELECT sharing_enabled FROM premium_team_artifact_links WHERE local_document_id = '" + large + "'"),
              "1");
    // No version came from any of the four calls. The single link belongs to the large document:
    // the other three calls are refused before the link is written, the large one only when its
    // body is to be published.
    EXPECT_EQ(c.q("SELECT count(*) FROM premium_team_artifact_versions"), "0");
    EXPECT_EQ(c.q("SELECT count(*) FROM premium_team_artifact_links"), "1");

    // A second installation that was never put into a team; the membership check comes first, so
    // the ids passed here are not looked at.
    testing::Installation outsider;
    EXPECT_EQ(err(set_team_artifact_sharing(outsider.db(), "case-1", doc, true)), "尚未加入团队");
}

// Builds a small version tree with two children of one parent and one version whose parent is
// unknown, then reads the derived marks and finally switches the review mode.
TEST(TeamArtifactVersionList, AuthorsParentsForksAndTheReviewGate) {
    SharedCase c;
    const std::string doc = c.document("尽调报告", "L 的第一版");
    const std::string artifact = c.share(doc, true).value().team_artifact_id;
    // A version's hash is the SHA-256 of its body, so the parent of the edits can be computed here
    // without reading it from the database.
    const std::string first = core::sha256_hex("L 的第一版");
    Author gone{"member-X", "device-X"};
    // M1 and a former member each edited L's version; M1's second names a
    // parent not held here.
    TeamRoster with_gone = roster_of({&c.p.me, &c.m1, &gone});
    auto edit = [&](const Author& a, const std::string& body, std::int64_t seq, std::optional<std::string> parent,
                    const std::string& received_at) {
        ArtifactVersionHeader h = a.header(body, seq, seq - 1, [&](ArtifactVersionHeader& x) {
            x.team_project_id = c.team_project_id;
            x.team_artifact_id = artifact;
            x.parent_sha256 = parent;
        });
        // The body is left out, which is why has_body is false for these rows. ASSERT works here
        // because the lambda returns nothing; it leaves the lambda, not the test.
        ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), with_gone, a.device_id, h, std::nullopt),
                  ArtifactIngestOutcome::stored);
        // Fixed receipt times make the list order known, and with it the index of each row checked
        // below.
        c.p.in.exec("UPDATE premium_team_artifact_versions SET received_at = '" + received_at +
                    "' WHERE version_sha256 = '" + h.version_sha256 + "'");
    };
    edit(c.m1, "M1 的改稿，长一些", 1, first, "2030-01-01T00:00:00Z");
    edit(gone, "X", 1, first, "2030-01-02T00:00:00Z");
    // Sixty-four characters have the length of a real hash, but no stored version carries this
    // one. The sequence number 2 continues M1's own count, while the former member started at 1.
    edit(c.m1, "另起", 2, std::string(64, 'd'), "2030-01-03T00:00:00Z");
    // The same artifact id under another team project.
    c.p.in.exec("INSERT INTO premium_team_artifact_versions SELECT team_id, '" + kProject +
                "', team_artifact_id, version_sha256, parent_sha256, title, kind, body, byte_size, 'member-Z', "
                "'device-Z', authored_at, received_at, signature_hex, origin, artifact_seq, prev_artifact_seq FROM "
                "premium_team_artifact_versions WHERE origin = 'local'");

    auto list = list_team_artifact_versions(c.p.in.db(), "case-1", artifact);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->review_mode, "self");
    EXPECT_TRUE(list->can_review);
    // Five rows are stored, but the copy under the other team project is filtered out by its
    // project id.
    ASSERT_EQ(list->versions.size(), 4u);
    const auto& l = list->versions[0];
    const auto& m = list->versions[1];
    const auto& x = list->versions[2];
    const auto& orphan = list->versions[3];
    EXPECT_EQ(l.origin, "local");
    EXPECT_TRUE(l.has_body);
    // The first row has no predecessor, so there is no difference, as opposed to a difference of
    // 0.
    EXPECT_EQ(l.char_delta, std::nullopt);
    // L's version is the parent of two others, yet the mark belongs to the children.
    EXPECT_FALSE(l.forked);
    EXPECT_EQ(m.author_display_name, "member-M1");
    EXPECT_TRUE(m.based_on_mine);
    EXPECT_TRUE(m.forked);
    EXPECT_FALSE(m.has_body);
    EXPECT_EQ(m.char_delta, m.byte_size - l.byte_size);
    EXPECT_TRUE(x.forked);
    // The body "X" is shorter than the one received before it, so the difference is negative
    // although both edits have the same parent.
    EXPECT_LT(*x.char_delta, 0);
    EXPECT_TRUE(orphan.parent_cleared);
    EXPECT_FALSE(orphan.based_on_mine);
    // The version has no body here and still may be adopted as far as this flag goes, since it
    // reflects the review gate alone.
    EXPECT_TRUE(orphan.can_adopt);

    // The roster stored here does not know X: shown as removed.
    EXPECT_TRUE(x.author_removed);
    EXPECT_EQ(x.author_display_name, "已移出的成员");
    EXPECT_EQ(x.author_color, "#6B7280");

    // In "peer" mode only an approved version may be adopted.
    c.p.in.exec("UPDATE premium_team_project_review_modes SET review_mode = 'peer'");
    // The values are given by position, so they follow the column order of the table; the last one
    // is the note that is checked below.
    c.p.in.exec("INSERT INTO premium_team_artifact_reviews VALUES ('" + std::string(kTeam) + "', '" + c.team_project_id +
                "', '" + artifact + "', '" + m.version_sha256 + "', 'approved', 'member-L', 't', 1, 'device-L', 1, '可以')");
    auto gated = list_team_artifact_versions(c.p.in.db(), "case-1", artifact).value();
    // The gate covers L's own version too, as it has no review either.
    EXPECT_EQ(gated.versions[0].adopt_block_reason, "这一版还没经项目负责人复核");
    EXPECT_FALSE(gated.versions[0].can_adopt);
    EXPECT_TRUE(gated.versions[1].can_adopt);
    EXPECT_EQ(gated.versions[1].review_state, "approved");
    EXPECT_EQ(gated.versions[1].review_note, "可以");
}

// Checks that the publish after a save reads the current body and obeys the switch, with a clock
// that the test moves itself.
TEST(TeamArtifactSavedDocument, ASharedDocumentIsPublishedWhenItsSavesPause) {
    SharedCase c;
    const std::string shared = c.document("尽调报告", "初稿");
    const std::string other = c.document("备忘", "不分享");
    ASSERT_TRUE(c.share(shared, true));
    // Switching off a document that was never shared gives it a link with the switch at 0, so the
    // later call finds a link but must not publish.
    ASSERT_TRUE(c.share(other, false));
    TestTimer timer;
    const core::SteadyTime start = timer.clock.steady_now();
    // The wait is handed in as a function, so the publisher waits for the test's timer and the
    // test needs no real pause.
    CoalescedArtifactPublisher publisher(timer.clock, [&](core::SteadyTime due) { timer.wait_until(due); });
    // There is no WHERE, so both documents change. Only the switch can keep the second one from
    // being published.
    c.p.in.exec("UPDATE workbench_documents SET current_body = '改稿'");
    schedule_publish_of_saved_document(c.p.in.db(), c.space, shared, publisher);
    schedule_publish_of_saved_document(c.p.in.db(), c.space, other, publisher);
    timer.advance_to(std::chrono::seconds(60), start);
    // Ensures that the publish is finished before the rows are read; without it the query could
    // run too early.
    publisher.wait_idle();
    // The first body comes from turning sharing on, the second from the scheduled save. A publish
    // of the other document would add a third entry.
    EXPECT_EQ(c.q("SELECT group_concat(body, ',') FROM (SELECT body FROM premium_team_artifact_versions ORDER BY "
                  "artifact_seq)"),
              "初稿,改稿");
}

// --- share list and adoption ---

// The document save as the program runs it, reduced to its revision fence.
struct FencedSaver {
    // The condition on revision in the UPDATE is the fence. With revision 1 stored, an expected 1
    // changes one row and gives revision 2, while an expected 7 changes none and is reported as a
    // stale conflict.
    FencedSaver() {
        install_artifact_document_saver([](db::Pool& pool, const ArtifactDocumentSave& in)
                                            -> std::expected<ArtifactDocumentSaveOutcome, std::string> {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(conn.error().text());
            auto changed = (*conn)->execute(
                "UPDATE workbench_documents SET current_body = ?1, revision = revision + 1, current_version = "
                "current_version + 1 WHERE id = ?2 AND revision = ?3",
                in.body, in.document_id, in.expected_revision);
            if (!changed) return std::unexpected(changed.error().text());
            // Read in both cases, so a conflict reports the revision that is really stored and a
            // save reports the new one.
            auto st = (*conn)->query("SELECT current_version, revision FROM workbench_documents WHERE id = ?1",
                                     in.document_id);
            if (!st || !st->step().value_or(false)) return std::unexpected(std::string("no document"));
            ArtifactDocumentSaveOutcome out;
            out.kind = *changed == 1 ? ArtifactDocumentSaveOutcome::Kind::saved
                                     : ArtifactDocumentSaveOutcome::Kind::stale_conflict;
            out.version = st->column_int64(0);
            out.revision = st->column_int64(1);
            out.expected_revision = in.expected_revision;
            out.actual_revision = out.revision;
            st->reset();
            return out;
        });
    }
    // The saver is process-wide, so it is taken out again to keep it from reaching the next test.
    ~FencedSaver() { install_artifact_document_saver(nullptr); }
};

// Of the four local documents only two may appear, as one is archived and one is an original
// material. The teammate's artifact adds two entries, one for each of its titles, which makes
// four.
TEST(TeamArtifactShareList, LocalDocumentsThenWhatOnlyPeersHold) {
    SharedCase c;
    const std::string plain = c.document("备忘", "正文");
    const std::string shared = c.document("尽调报告", "L 的正文");
    const std::string archived = c.document("旧稿", "x");
    c.p.in.exec("UPDATE workbench_documents SET archived_at = 't' WHERE id = '" + archived + "'");
    const std::string material = c.document("材料", "原件");
    c.p.in.exec("PRAGMA foreign_keys = OFF; INSERT INTO material_workspace_documents VALUES ('" + c.space +
                "', 'job', 'view', '" + material + "', 'x', 't', 't'); PRAGMA foreign_keys = ON;");
    const std::string artifact = c.share(shared, true).value().team_artifact_id;
    // M1 shared a document of its own that no one here holds, under two titles.
    const std::string theirs = core::new_uuid_v4();
    TeamRoster roster = roster_of({&c.p.me, &c.m1});
    for (int seq : {1, 2}) {
        auto h = c.m1.header("M1 的" + std::to_string(seq), seq, seq - 1, [&](ArtifactVersionHeader& x) {
            x.team_project_id = c.team_project_id;
            x.team_artifact_id = theirs;
            x.title = seq == 1 ? "核查清单" : "核查清单（二）";
        });
        ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, std::nullopt),
                  ArtifactIngestOutcome::stored);
    }

    auto list = list_team_artifact_shares(c.p.in.db(), "case-1");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    // The pointers refer into the list, which must stay unchanged while they are used.
    std::map<std::string, const TeamArtifactShareStatus*> by_title;
    for (const auto& e : *list) by_title[e.title] = &e;
    // The index operator of a map adds a null pointer for an unknown title, so presence is
    // asserted before anything is dereferenced.
    ASSERT_TRUE(by_title.contains("备忘") && by_title.contains("尽调报告"));
    EXPECT_EQ(by_title["备忘"]->team_artifact_id, "");
    EXPECT_EQ(by_title["备忘"]->local_document_id, plain);
    EXPECT_FALSE(by_title["备忘"]->sharing_enabled);
    EXPECT_EQ(by_title["尽调报告"]->team_artifact_id, artifact);
    EXPECT_EQ(by_title["尽调报告"]->latest_author_display_name, "member-L");
    EXPECT_EQ(by_title["尽调报告"]->version_count, 1);
    // The peers' artifact comes last, once per title, without local fields.
    for (const auto* e : {&(*list)[2], &(*list)[3]}) {
        EXPECT_EQ(e->team_artifact_id, theirs);
        EXPECT_EQ(e->local_document_id, std::nullopt);
        EXPECT_EQ(e->version_count, 0);
    }
    // A case that is not shared and a computer outside the team give an empty list here, where the
    // resolver checked below reports an error for the same two situations.
    EXPECT_EQ(list_team_artifact_shares(c.p.in.db(), "case-9").value().size(), 0u);
    testing::Installation outsider;
    EXPECT_EQ(list_team_artifact_shares(outsider.db(), "case-1").value().size(), 0u);
    // The guard's refusals carry their code beside the sentence the page shows.
    auto unshared = resolve_case_team_project_coded(c.p.in.db(), "case-9");
    ASSERT_FALSE(unshared);
    EXPECT_EQ(unshared.error().code, kTeamProjectNotShared);
    EXPECT_EQ(unshared.error().message, "这个尽调项目还没有分享到团队");
    EXPECT_EQ(resolve_case_team_project(c.p.in.db(), "case-9").error(), "这个尽调项目还没有分享到团队");
    auto stranger = resolve_case_team_project_coded(outsider.db(), "case-1");
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().code, kTeamNotJoined);
    EXPECT_EQ(stranger.error().message, "尚未加入团队");
}

// Walks one version past every obstacle in turn: no body, no approval, a run that is still active,
// a wrong revision. The document must stay untouched until the last call.
TEST(TeamArtifactAdoption, AReceivedVersionBecomesTheNextLocalVersion) {
    SharedCase c;
    FencedSaver saver;
    const std::string doc = c.document("尽调报告", "L 的正文");
    const std::string artifact = c.share(doc, true).value().team_artifact_id;
    TeamRoster roster = roster_of({&c.p.me, &c.m1});
    const std::string body = "M1 改过的正文";
    const auto h = c.m1.header(body, 1, 0, [&](ArtifactVersionHeader& x) {
        x.team_project_id = c.team_project_id;
        x.team_artifact_id = artifact;
    });
    // Only the header arrives at first, which is the state in which a version is listed but cannot
    // be adopted.
    ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, std::nullopt),
              ArtifactIngestOutcome::stored);
    auto adopt = [&](std::int64_t expected, const std::string& request_id) {
        return adopt_team_artifact_version(c.p.in.db(), c.space, "case-1",
                                           {artifact, h.version_sha256, "member-M1", "device-M1", expected, request_id});
    };
    EXPECT_EQ(err(adopt(1, "r1")), "还没有拉到这个版本的正文，请先打开或对比该版本");
    // The same header again, now with its body, completes the stored version and is answered with
    // the same outcome.
    ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, body), ArtifactIngestOutcome::stored);

    // The owner reviews first in "peer" mode.
    c.p.in.exec("UPDATE premium_team_project_review_modes SET review_mode = 'peer'");
    EXPECT_EQ(err(adopt(1, "r1")), "这一版还没经项目负责人复核");
    c.p.in.exec("UPDATE premium_team_project_review_modes SET review_mode = 'self'");

    // An agent run that wrote a version of the document and has not
    // finished: nothing is written.
    c.p.in.exec("PRAGMA foreign_keys = OFF; "
                "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                "envelope_json, state, created_at, updated_at) SELECT 'run', '" + c.space +
                "', id, 'sess', 'cap', '{}', 'running', 't', 't' FROM execution_principals; "
                "INSERT INTO workbench_document_versions SELECT '" + doc + "', 99, 'x', id, 'run', 'sess', 't' FROM "
                "execution_principals; "
                "PRAGMA foreign_keys = ON;");
    auto busy = adopt(1, "r1");
    ASSERT_TRUE(busy) << busy.error();
    // A busy answer carries its kind and nothing else: no document, version or revision.
    EXPECT_EQ(team_artifact_adopt_result_json(*busy), "{\"kind\":\"busy\"}");
    // Ends the first run, so that the next refusal can only come from the second one.
    c.p.in.exec("UPDATE agent_runs SET state = 'completed'");
    // A run of a conversation in the document's workspace that has not
    // finished, though it wrote nothing of this document yet.
    c.p.in.exec("PRAGMA foreign_keys = OFF; "
                "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                "envelope_json, state, created_at, updated_at) SELECT 'run-2', '" + c.space +
                "', id, 'sess-2', 'cap', '{}', 'running', 't', 't' FROM execution_principals; "
                "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
                "SELECT 'conv', data_space_id, workspace_id, '对话', 't', 't' FROM workbench_documents WHERE id = '" +
                doc + "'; INSERT INTO workbench_conversation_sessions VALUES ('conv', 'sess-2', 1, 't'); "
                "INSERT INTO agent_run_epochs VALUES ('run-2', 'sess-2', 1, 4, 'cap', 'prov', 0, 0, "
                "printf('%064d', 0), printf('%064d', 0), 't'); "
                "PRAGMA foreign_keys = ON;");
    auto running = adopt(1, "r1");
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(running->kind, TeamArtifactAdoptResult::Kind::busy);
    // The document still has its first revision after all the refusals, which is also why the
    // expected revision 1 works further down.
    EXPECT_EQ(c.p.in.scalar("SELECT revision FROM workbench_documents WHERE id = '" + doc + "'"), "1");
    // Hits both runs. Together with 'completed' above it shows that either final state lets the
    // adoption go ahead.
    c.p.in.exec("UPDATE agent_runs SET state = 'cancelled'");

    // Revision 7 is expected where 1 is stored. The conflict is a normal answer with the actual
    // revision, not an error.
    auto stale = adopt(7, "r1");
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_EQ(stale->kind, TeamArtifactAdoptResult::Kind::stale_conflict);
    EXPECT_EQ(stale->actual_revision, 1);

    auto saved = adopt(1, "r2");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->kind, TeamArtifactAdoptResult::Kind::saved);
    // The document started at version 1 and the save made it 2; the note ends with the first eight
    // characters of the source hash.
    EXPECT_EQ(saved->note, "本机 v2 采自 member-M1 的 " + h.version_sha256.substr(0, 8));
    EXPECT_EQ(team_artifact_adopt_result_json(*saved),
              "{\"kind\":\"saved\",\"documentId\":\"" + doc + "\",\"version\":2,\"revision\":2,\"note\":\"" +
                  saved->note + "\"}");
    EXPECT_EQ(c.q("SELECT current_body FROM workbench_documents WHERE id = '" + doc + "'"), body);
    EXPECT_EQ(c.q("SELECT local_version || ':' || source_member_id FROM premium_team_artifact_adoptions"),
              "2:member-M1");
    // L's next version names the adopted one as its parent.
    auto next = publish_local_artifact_version(c.p.pool(), {std::string(kTeam), c.team_project_id, artifact,
                                                            "尽调报告", "", "L 再改"});
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->parent_sha256, h.version_sha256);
}

// Two versions have bodies and still are not adopted: one belongs to a playbook, the other to an
// artifact without a local document.
TEST(TeamArtifactAdoption, WhereAVersionCannotGo) {
    SharedCase c;
    FencedSaver saver;
    TeamRoster roster = roster_of({&c.p.me, &c.m1});
    const std::string playbook = c.document("团队做法", "做法", "'diligence_playbook'");
    const std::string playbook_artifact = c.share(playbook, true).value().team_artifact_id;
    const std::string unjoined = core::new_uuid_v4();
    struct Case {
        std::string artifact;
        std::string error;  // empty: answered "need_join"
    } cases[] = {
        {playbook_artifact, "团队做法只能逐条记入，不能整份采用"},
        {unjoined, ""},
    };
    for (const auto& k : cases) {
        const std::string body = "M1 的正文 " + k.artifact;
        // M1's sequence runs on across both artifacts, so the second version has number 2 and
        // names 1 as its predecessor.
        const auto h = c.m1.header(body, k.artifact == unjoined ? 2 : 1, k.artifact == unjoined ? 1 : 0,
                                   [&](ArtifactVersionHeader& x) {
                                       x.team_project_id = c.team_project_id;
                                       x.team_artifact_id = k.artifact;
                                   });
        ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, body),
                  ArtifactIngestOutcome::stored);
        auto adopted = adopt_team_artifact_version(c.p.in.db(), c.space, "case-1",
                                                   {k.artifact, h.version_sha256, "member-M1", "device-M1", 1, "r"});
        if (k.error.empty()) {
            ASSERT_TRUE(adopted) << adopted.error();
            EXPECT_EQ(team_artifact_adopt_result_json(*adopted), "{\"kind\":\"need_join\"}");
        } else {
            EXPECT_EQ(err(adopted), k.error);
        }
    }
    // Neither answer may leave an adoption behind, the refusal no more than the request to join
    // first.
    EXPECT_EQ(c.q("SELECT count(*) FROM premium_team_artifact_adoptions"), "0");
}

// New documents of a join, as the workbench creates them.
struct PlainCreator {
    // Writes on the connection it is given and does not commit, because the join puts the document
    // and its binding into one transaction.
    PlainCreator() {
        install_artifact_document_creator([](db::Connection& txn, const NewArtifactDocument& in)
                                              -> std::expected<void, std::string> {
            auto done = txn.execute(
                "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, 't', 't')",
                in.document_id, in.data_space_id, in.workspace_id, in.title);
            if (!done) return std::unexpected(done.error().text());
            return {};
        });
    }
    ~PlainCreator() { install_artifact_document_creator(nullptr); }
};

// The first attempt fails in the save, the second succeeds, and a later version is joined on top.
// All three must use one single document.
TEST(TeamArtifactJoin, ANewDocumentOnceThenAdoptionIntoIt) {
    SharedCase c;
    PlainCreator creator;
    TeamRoster roster = roster_of({&c.p.me, &c.m1});
    // L already has a document titled like M1's, and one titled like the renamed copy.
    c.document("尽调报告", "L 自己的");
    const std::string theirs = core::new_uuid_v4();
    // EXPECT is used because the lambda returns a value, which rules out the fatal ASSERT macros.
    auto version = [&](const std::string& body, std::int64_t seq) {
        auto h = c.m1.header(body, seq, seq - 1, [&](ArtifactVersionHeader& x) {
            x.team_project_id = c.team_project_id;
            x.team_artifact_id = theirs;
        });
        EXPECT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, body),
                  ArtifactIngestOutcome::stored);
        return h;
    };
    auto join = [&](const ArtifactVersionHeader& h, const std::string& request_id) {
        return join_team_artifact(c.p.in.db(), c.space, "case-1",
                                  {theirs, h.version_sha256, "member-M1", "device-M1", request_id});
    };
    const auto v1 = version("M1 的第一版", 1);

    {
        // The save fails after the document was made: the document is
        // already bound, so the retry adopts into it.
        install_artifact_document_saver([](db::Pool&, const ArtifactDocumentSave&)
                                            -> std::expected<ArtifactDocumentSaveOutcome, std::string> {
            return std::unexpected(std::string("磁盘已满"));
        });
        EXPECT_EQ(err(join(v1, "r1")), "磁盘已满");
    }
    FencedSaver saver;
    auto first = join(v1, "r2");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->kind, TeamArtifactAdoptResult::Kind::saved);
    // Exactly one document with the renamed title after two attempts shows that the retry did not
    // create a second one.
    EXPECT_EQ(c.q("SELECT count(*) FROM workbench_documents WHERE title = '（来自member-M1）尽调报告'"), "1");
    // The binding leads to the returned document, and its switch is off: joining a teammate's
    // artifact does not share the local copy.
    EXPECT_EQ(c.q("SELECT local_document_id = '" + first->document_id +
                  "' AND sharing_enabled = 0 FROM premium_team_artifact_links WHERE team_artifact_id = '" + theirs + "'"),
              "1");
    EXPECT_EQ(c.q("SELECT current_body FROM workbench_documents WHERE id = '" + first->document_id + "'"),
              "M1 的第一版");

    const auto v2 = version("M1 的第二版", 2);
    auto again = join(v2, "r3");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->document_id, first->document_id);
    EXPECT_EQ(c.q("SELECT count(*) FROM workbench_documents WHERE title LIKE '（来自%'"), "1");
    // Compares with the versions returned by the two joins, so the test does not depend on the
    // number a new document starts from.
    EXPECT_EQ(c.q("SELECT group_concat(local_version) FROM premium_team_artifact_adoptions"),
              std::to_string(first->version) + "," + std::to_string(again->version));
}

// The program is killed at each stop of a join. After the restart no
// document of the join is left unbound, and the retry leaves exactly one
// bound document holding the version's body, its adoption recorded.
TEST(TeamArtifactJoin, AKillDuringTheJoinLeavesAWholeStateAndTheRetryOneBoundDocument) {
    struct Case {
        std::string stop;
        std::string after_restart;  // joined documents | bound to one of them | its body | adoptions
    };
    // The fields are separated by bars. "0|0||0" means that the open transaction left nothing
    // behind; "1|1||0" has document and binding with an empty body; in the last one the body is
    // there and only the adoption is not recorded.
    const Case cases[] = {
        {"document created", "0|0||0"},
        {"document bound", "1|1||0"},
        {"body saved", "1|1|M1 的正文|0"},
    };
    for (const Case& k : cases) {
        SharedCase c;
        PlainCreator creator;
        // Creator and saver are installed before the fork, so the child has them in its copy of
        // the memory.
        FencedSaver saver;
        TeamRoster roster = roster_of({&c.p.me, &c.m1});
        const std::string theirs = core::new_uuid_v4();
        auto h = c.m1.header("M1 的正文", 1, 0, [&](ArtifactVersionHeader& x) {
            x.team_project_id = c.team_project_id;
            x.team_artifact_id = theirs;
        });
        ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, "M1 的正文"),
                  ArtifactIngestOutcome::stored);
        const JoinArtifactRequest request{theirs, h.version_sha256, "member-M1", "device-M1", "r1"};
        // The body goes through coalesce because joining a NULL with || would turn the whole text
        // into NULL. An unreadable result becomes "unread", which matches none of the expected
        // states.
        const auto state = [&](db::V5Database& database) {
            auto conn = database.acquire();
            auto st = (*conn)->query(
                "SELECT (SELECT count(*) FROM workbench_documents WHERE title = '尽调报告') || '|' || (SELECT count(*) "
                "FROM premium_team_artifact_links l JOIN workbench_documents d ON d.id = l.local_document_id WHERE "
                "l.team_artifact_id = ?1 AND d.title = '尽调报告') || '|' || coalesce((SELECT d.current_body FROM "
                "premium_team_artifact_links l JOIN workbench_documents d ON d.id = l.local_document_id WHERE "
                "l.team_artifact_id = ?1), '') || '|' || (SELECT count(*) FROM premium_team_artifact_adoptions)",
                theirs);
            return st && st->step().value_or(false) ? st->column_text(0) : std::string("unread");
        };

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Connections of its own: none of the parent's crosses the fork.
            auto own = db::open_v5_pool(c.p.in.paths);
            // The child always leaves with _exit, so it runs no destructors of the parent's
            // objects and no test reporting. The codes tell the failures apart: 2 for the
            // database, 3 for a join that succeeded and 4 for one that returned an error.
            if (!own) ::_exit(2);
            // SIGKILL cannot be caught, so no cleanup runs and the database is left as it is at
            // that moment.
            const auto kill = [] { ::raise(SIGKILL); };
            ArtifactJoinHooks hooks;
            if (k.stop == "document created") hooks.after_document_created = kill;
            if (k.stop == "document bound") hooks.after_document_bound = kill;
            if (k.stop == "body saved") hooks.after_body_saved = kill;
            // This call returns only if the stop was never reached, which the check on the signal
            // below then reports.
            auto joined = join_team_artifact(*own, c.space, "case-1", request, hooks);
            ::_exit(joined ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died from the signal at its stop; any normal exit means the case did
        // not test what it names.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << k.stop << ": status " << status;

        // A fresh pool on the same files stands for the restarted program and sees only what was
        // committed.
        auto restarted = db::open_v5_pool(c.p.in.paths);
        ASSERT_TRUE(restarted);
        EXPECT_EQ(state(*restarted), k.after_restart) << k.stop;
        // Repeats the same request with the same request id and without hooks, as a user would
        // after the restart.
        auto retry = join_team_artifact(*restarted, c.space, "case-1", request);
        ASSERT_TRUE(retry) << k.stop << ": " << retry.error();
        EXPECT_EQ(retry->kind, TeamArtifactAdoptResult::Kind::saved) << k.stop;
        // All three stops end in the same state: one document, bound, with the body and one
        // adoption.
        EXPECT_EQ(state(*restarted), "1|1|M1 的正文|1") << k.stop;
    }
}

// Both the plain title and the renamed one are taken, so the join has to go one step further;
// before that, a version without a body must create nothing.
TEST(TeamArtifactJoin, ATakenRenamedTitleGetsTheArtifactsMarkAndABodylessVersionMakesNothing) {
    SharedCase c;
    PlainCreator creator;
    FencedSaver saver;
    TeamRoster roster = roster_of({&c.p.me, &c.m1});
    c.document("尽调报告", "一");
    c.document("（来自member-M1）尽调报告", "二");
    const std::string theirs = core::new_uuid_v4();
    auto h = c.m1.header("M1 的正文", 1, 0, [&](ArtifactVersionHeader& x) {
        x.team_project_id = c.team_project_id;
        x.team_artifact_id = theirs;
    });
    ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, std::nullopt),
              ArtifactIngestOutcome::stored);
    auto join = [&] {
        return join_team_artifact(c.p.in.db(), c.space, "case-1",
                                  {theirs, h.version_sha256, "member-M1", "device-M1", "r1"});
    };
    EXPECT_EQ(err(join()), "还没有拉到这个版本的正文，请先打开或对比该版本");
    // Still the two documents made above, so the body is checked before a document is created.
    EXPECT_EQ(c.q("SELECT count(*) FROM workbench_documents"), "2");
    ASSERT_EQ(ingest_remote_artifact_version(c.p.pool(), roster, "device-M1", h, "M1 的正文"),
              ArtifactIngestOutcome::stored);
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    // The renamed title gets the first eight characters of the artifact id added after a dot,
    // which tells it from the document that already has that title.
    EXPECT_EQ(c.q("SELECT title FROM workbench_documents WHERE id = '" + joined->document_id + "'"),
              "（来自member-M1）尽调报告 · " + theirs.substr(0, 8));
}

}  // namespace
}  // namespace qm::collaboration::team
