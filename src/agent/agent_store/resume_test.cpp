/*
 * Checks how a paused workbench run is loaded for resumption and how a live resume request becomes
 * a claimed queue entry. The base fixture seeds provenance, an epoch, one projected message and a
 * checkpoint, then marks run and session paused, so every test starts from a source that can be
 * resumed. The derived fixture adds a task, a key directory and a complete request. The tests then
 * change the identity, the request or the stored rows and compare the exact refusal text. The
 * seeding order matters, because later rows and revisions build on earlier ones.
 */
#include <filesystem>

#include "agent/agent_store/checkpoints.h"
#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/resume.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_test_support.h"
#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

// The returned text is stored as exact_json and also hashed into content_hash, so both must come
// from one call's string. SetUp pastes it unescaped into an SQL literal, so a single quote in any
// value would break the insert. The versions, protocol 4 and projection schema 1 repeat what SetUp
// writes into the row's own columns.
std::string release_record() {
    // 40 and 64 characters are the lengths of a hexadecimal SHA-1 commit id and a SHA-256 digest,
    // and both fill letters are valid hex digits.
    const std::string c40(40, 'a'), h64(64, 'b');
    return Json{{"runtime_version", "0.5.0-quillmark.1"}, {"pi_sdk_version", "1.0.0"}, {"bun_version", "native"},
                {"protocol_version", 4}, {"projection_schema_version", 1}, {"minimum_quillmark_version", "0.5.0"},
                {"compatible_quillmark_range", ">=0.5.0 <0.6.0"}, {"adoption_mode", "quillmark_ci_assembled"},
                {"source_repository", std::string(agent_protocol::kExpectedSourceRepository)},
                {"source_release_tag", "v0.5.0-quillmark.1"}, {"source_commit", c40}, {"sidecar_commit", c40},
                {"sidecar_commit_relation", "exact_source_commit"}, {"sidecar_source_tree_sha256", h64},
                {"lockfile_sha256", h64}, {"model_capability_catalog_revision", "r1"},
                {"packages", Json::array({Json{{"name", "quillmark"}, {"version", "0.5.43"}, {"integrity", "sha256-x"},
                                               {"git_head", c40}, {"license", "GPL-3.0-or-later"}}})},
                {"vendored_js", Json::array()}, {"third_party_notices_path", nullptr},
                {"third_party_notices_sha256", h64}, {"unresolved_license_count", 0},
                {"compiled_artifact_target", "linux-x86_64"}, {"compiled_artifact_path", nullptr},
                {"compiled_artifact_sha256", h64}}
        .dump();
}

// A workbench run paused after one message, with its checkpoint.
class ResumeTest : public test_support::StoreTest {
protected:
    // Runs in dependency order: the run and its ids, provenance and epoch, the message, then the
    // checkpoint with the pause. The identity comes last, since it names ids made on the way.
    void SetUp() override {
        StoreTest::SetUp();
        m = make_run("running", true);
        prov = "prov-" + core::new_uuid_v4();
        // The same fingerprint text goes into the epoch row, the binding and the identity, which
        // keeps the three in agreement.
        const std::string h(64, 'a'), exact = release_record();
        // Two statements run in one call: the provenance row goes in first, then epoch 1, which
        // names it and starts at session revision 0.
        exec("INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
             "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, created_at) VALUES ('" +
             prov + "', '0.5.0-quillmark.1', '1.0.0', 4, 1, '" + exact + "', '" + core::sha256_hex(exact) +
             "', '2026-01-01T00:00:00+00:00');" + epoch_sql(1, 0));
        binding = ProjectionBinding{m.run_id, m.session_id, m.snapshot_id, prov, h, h, 1, 0, 1};
        {
            // The block ends the life of this transaction object before the checkpoint step begins
            // another one.
            auto txn = db::begin_immediate_transaction(database());
            auto r = apply_projection_delta(txn->conn(), binding,
                                            ProjectionDelta{"evt-1", DeltaMessage{"user", "请核对合同第五条"}, {}, {}});
            ASSERT_TRUE(r) << r.error().text();
            ASSERT_TRUE(txn->commit());
        }
        // The committed message moved the session from revision 0 to 1, and the binding has to
        // follow. The "behind" case below shows what a binding left at 0 meets: expected=0,
        // actual=1.
        binding.session_revision = 1;
        {
            LegalContextCheckpoint c;
            c.objective = "用户暂停；等待宿主从当前 projection 安全恢复";
            StableContextRef ref;
            ref.kind = "message";
            ref.id = "evt-1";
            ref.run_epoch = 1;
            // Hashes the same text that evt-1 stored, so the reference matches the message it
            // points to. Change one and the other must change too.
            ref.fingerprint = core::sha256_hex("请核对合同第五条");
            c.confirmed_items = {{"item-1", "合同已签署", {ref}}};
            c.stable_refs = {ref};
            c.scope_revision = 1;
            c.runtime_provenance_id = prov;
            c.capability_snapshot_id = m.snapshot_id;
            auto txn = db::begin_immediate_transaction(database());
            // Starting from 0, this commit yields checkpoint revision 1, the number the first test
            // and the live request rely on.
            auto r = commit_legal_context_checkpoint(txn->conn(), binding, 0, c);
            ASSERT_TRUE(r) << r.error().text();
            // The checkpoint is written while the run is still running; then run and session both
            // turn paused in the same transaction. A source whose run, session and checkpoint
            // disagree is refused, as the last step of the Refusals test shows.
            auto paused = transition_agent_run(txn->conn(), m.run_id, {"running"}, "paused");
            ASSERT_TRUE(paused && *paused);
            ASSERT_TRUE(txn->conn().execute("UPDATE agent_sessions SET state = 'paused' WHERE id = ?1", m.session_id));
            ASSERT_TRUE(txn->commit());
        }
        // Holds the same ids and fingerprints as the stored rows. The flow identifiers must not be
        // blank, and a scope revision of 0 is refused, so each starts with a usable value.
        identity = DurableResumeIdentity{m.session_id, m.run_id, m.snapshot_id, prov, h, h, {"a", "b", "c", "d"}, 1, 1, 1, 1};
    }
    // Reads `m` and `prov`, so both must be set before the call. The text has no closing
    // semicolon, which lets it stand alone or end a longer batch.
    std::string epoch_sql(int64_t epoch, int64_t start) const {
        const std::string h(64, 'a');
        return "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
               "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
               "workspace_fingerprint, source_fingerprint, created_at) VALUES ('" + m.run_id + "', '" + m.session_id +
               "', " + std::to_string(epoch) + ", 4, '" + m.snapshot_id + "', '" + prov + "', " + std::to_string(start) +
               ", 1, '" + h + "', '" + h + "', '2026-01-01T00:00:00+00:00')";
    }
    // Folds success and refusal into one string, so a single comparison also shows when a source
    // loads that should have been refused.
    std::string refusal() {
        auto r = load_workbench_resume_source(database(), identity);
        if (r) return "<resumable>";
        return r.error().text;
    }
    Made m;
    std::string prov;
    // Left at session revision 1 after SetUp and reused as the expectation of the live request.
    ProjectionBinding binding;
    DurableResumeIdentity identity;
};

TEST_F(ResumeTest, WorkbenchSourceOfAPausedRun) {
    auto source = load_workbench_resume_source(database(), identity);
    ASSERT_TRUE(source) << source.error().text;
    EXPECT_EQ(source->checkpoint.checkpoint_revision, 1);
    EXPECT_EQ(source->projection["session_revision"], 1);
    ASSERT_EQ(source->history.size(), 1u);
    EXPECT_EQ(source->history[0], (std::pair<std::string, std::string>{"user", "请核对合同第五条"}));

    // Each change starts from a copy of the valid identity, so the refusal comes from that one
    // field.
    auto incomplete = identity;
    // Blanks alone count as an absent identifier, and one blank entry out of four is enough to
    // refuse.
    incomplete.flow_identifiers[2] = "  ";
    EXPECT_EQ(load_workbench_resume_source(database(), incomplete).error().text, "resume durable identity 不完整");
    incomplete = identity;
    incomplete.scope_revision = 0;
    EXPECT_EQ(load_workbench_resume_source(database(), incomplete).error().text, "resume durable identity 不完整");
}

// The label stored for the run's epoch decides: "general" resumes, while the three others give the
// same sentence and set page_turn.
TEST_F(ResumeTest, ExecutionPageRoundsAreNotResumed) {
    const std::string sentence = "执行页的这轮对话不能暂停后续跑，请在执行页重新发问";
    for (const auto& [label, expected] : std::vector<std::pair<std::string, std::string>>{
             {"general", "<resumable>"}, {"execution", sentence}, {"execution_report", sentence}, {"draft", sentence}}) {
        // Deleting first leaves one label row for the session on each pass. "draft" comes last,
        // and its label is the one looked for in the log below.
        exec_unguarded("agent_run_page_labels", "DELETE FROM agent_run_page_labels WHERE session_id = '" + m.session_id + "';"
             "INSERT INTO agent_run_page_labels (session_id, run_epoch, run_id, history_label, created_at) VALUES ('" +
             m.session_id + "', 1, '" + m.run_id + "', '" + label + "', '2026-01-01T00:00:00+00:00')");
        // One read per label: each refusal writes its log line once.
        const auto r = load_workbench_resume_source(database(), identity);
        EXPECT_EQ(r ? std::string("<resumable>") : r.error().text, expected) << label;
        EXPECT_EQ(!r && r.error().page_turn, label != "general") << label;
    }
    // Other refusals are no page turn.
    auto incomplete = identity;
    // A scope revision of 0 makes the identity incomplete, a refusal with another cause, so
    // page_turn must stay false.
    incomplete.scope_revision = 0;
    EXPECT_FALSE(load_workbench_resume_source(database(), incomplete).error().page_turn);
    const std::string line =
        "[workbench-resume] execution_page_turn_not_resumable session=" + m.session_id + " epoch=1 label=draft";
    // Counts the log lines that contain the text anywhere, so whatever precedes it in a line does
    // not matter. The text names session and label, so the passes with other labels do not add to
    // the count.
    int seen = 0;
    for (const auto& l : base::recent_log_lines()) seen += l.find(line) != std::string::npos;
    EXPECT_EQ(seen, 1);
}

// Breaks the paused source in two ways, and the restored state in between proves that the revision
// alone caused the first refusal.
TEST_F(ResumeTest, APausedSourceMustStillBeConsistent) {
    const std::string inconsistent = "resume requires durable paused run/session/checkpoint";
    // One more commit to the session after the checkpoint.
    exec("UPDATE agent_sessions SET revision = 2 WHERE id = '" + m.session_id + "'");
    // The checkpoint belongs to session revision 1, so a session at revision 2 has moved past it.
    EXPECT_EQ(refusal(), inconsistent);
    exec("UPDATE agent_sessions SET revision = 1 WHERE id = '" + m.session_id + "'");
    EXPECT_EQ(refusal(), "<resumable>");
    // A later epoch of the session.
    exec(epoch_sql(2, 1));
    // The identity still names epoch 1, which is no longer the session's newest.
    EXPECT_EQ(refusal(), inconsistent);
}

// The replacement is valid JSON without the checkpoint's fields, so the refusal comes from its
// content and not from a syntax error.
TEST_F(ResumeTest, DamagedCheckpointOrProvenanceIsStale) {
    exec_unguarded("legal_context_checkpoints", "UPDATE legal_context_checkpoints SET checkpoint_json = '{\"x\":1}' "
                                                "WHERE session_id = '" + m.session_id + "'");
    EXPECT_EQ(refusal(), "resume checkpoint stale:checkpoint 持久内容损坏");
}

// Changes one digit in the package version. The record still parses, but its hash no longer equals
// the stored content_hash.
TEST_F(ResumeTest, AlteredProvenanceIsStale) {
    exec_unguarded("runtime_provenance_snapshots",
                   "UPDATE runtime_provenance_snapshots SET exact_json = replace(exact_json, '0.5.43', '0.5.44') "
                   "WHERE id = '" + prov + "'");
    EXPECT_EQ(refusal(), "resume projection stale:Runtime provenance 无效:stored exact provenance hash 不一致");
}

// Adds what a claim needs beyond the paused source: a task in the same data space, a place for the
// key file and a request that succeeds unchanged.
class LiveResumeTest : public ResumeTest {
protected:
    void SetUp() override {
        ResumeTest::SetUp();
        // The random part gives each test its own directory, so tests running at the same time do
        // not share a key file.
        key_dir = std::filesystem::temp_directory_path() / ("qm-resume-" + core::new_uuid_v4());
        std::filesystem::create_directories(key_dir);
        task_id = core::new_uuid_v4();
        auto conn = database().acquire();
        ASSERT_TRUE(create_agent_task(conn->get(), NewAgentTask{task_id, space, std::nullopt, "起草答辩状"}));
        request.data_space_id = space;
        request.session_id = m.session_id;
        request.task_id = task_id;
        // The envelope carries a new run id but keeps the session and snapshot, so the resumption
        // is a run of its own within the old session.
        request.validated_envelope = envelope(core::new_uuid_v4(), m.session_id, m.snapshot_id,
                                              case_domain::RunInvocation{case_domain::InteractiveInvocation{conversation}});
        request.turn = "继续";
        // Epoch 1 was seeded by the base fixture, so the resumed run is the second.
        request.expected_next_run_epoch = 2;
        request.expectation = binding;
        request.checkpoint_revision = 1;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through `ec` instead of throwing out of
        // the teardown.
        std::filesystem::remove_all(key_dir, ec);
    }
    std::filesystem::path key_dir;
    std::string task_id;
    LiveResumeRequest request;
};

TEST_F(LiveResumeTest, QueuesAndClaimsTheResumption) {
    auto claimed = claim_live_resume(database(), key_dir / "master-key.v1", request);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->kind, ContinuationKind::resume);
    EXPECT_EQ(claimed->content, "继续");
    EXPECT_EQ(claimed->requested_run_id, request.validated_envelope.run_id);
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(claimed->claim_token.size(), 36u);
    // Reads the row back to show that the claim is stored in the queue and not merely returned.
    EXPECT_EQ(scalar("SELECT state || ':' || kind || ':' || task_id FROM agent_continuation_queue WHERE id = '" +
                     claimed->id + "'"),
              "claimed:resume:" + task_id);
}

TEST_F(LiveResumeTest, Refusals) {
    // One row of the table: the change that spoils a valid request and the full error expected for
    // it.
    struct Case {
        const char* name;
        std::function<void(LiveResumeRequest&)> change;
        std::string error;
    };
    // The first case asks for checkpoint revision 2 while 1 is stored; the last expects session
    // revision 0 while the session is at 1.
    const std::vector<Case> cases = {
        {"older checkpoint", [](auto& r) { r.checkpoint_revision = 2; }, "resume checkpoint revision/session 已失效"},
        {"other session", [](auto& r) { r.session_id = "other"; }, "resume checkpoint revision/session 已失效"},
        {"task elsewhere", [](auto& r) { r.data_space_id = core::new_uuid_v4(); }, "resume task 不存在于当前 DataSpace"},
        {"behind", [](auto& r) { r.expectation.session_revision = 0; },
         "checkpoint projection binding error:Pi session revision 冲突:expected=0,actual=1"},
    };
    for (const auto& c : cases) {
        // Works on a copy, so no case inherits the change of the one before.
        auto r = request;
        c.change(r);
        auto claimed = claim_live_resume(database(), key_dir / "master-key.v1", r);
        ASSERT_FALSE(claimed) << c.name;
        EXPECT_EQ(claimed.error(), c.error) << c.name;
    }
    // Comes after the loop because it alters the stored session, which would change the outcome of
    // the cases above. The run itself stays paused, so only the session disagrees.
    exec("UPDATE agent_sessions SET state = 'active' WHERE id = '" + m.session_id + "'");
    EXPECT_EQ(claim_live_resume(database(), key_dir / "master-key.v1", request).error(),
              "resume 只接受 run/session/checkpoint 一致的 paused source");
    // Covers all the refusals above at once: none of them may leave a row in the queue.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_continuation_queue WHERE session_id = '" + m.session_id + "'"), "0");
}

}  // namespace
}  // namespace qm::agent_store
