/*
 * Drives the projection store against a test database: deltas and compaction proposals go in
 * through transactions, and the results are read back through the loader and by direct SQL. One
 * fixture seeds a running run with its provenance and first epoch and keeps the matching binding;
 * a derived fixture adds four messages so that compaction has history to fold. Calls name the
 * session revision they build on, so the numbers in a test depend on the calls before it. Delta
 * validation, the tool allowlist and the bounds on resumed history are checked separately.
 */
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

// A native runtime's complete release record.
std::string release_record() {
    // Fillers with the right shape: 40 lowercase hex characters for commits, 64 for SHA-256
    // values. Both commit fields use c40, which agrees with the exact_source_commit relation
    // below.
    const std::string c40(40, 'a'), h64(64, 'b');
    // Members depend on one another: the tag is "v" plus the runtime version, and vendored_js may
    // be empty because bun_version is "native".
    return Json{{"runtime_version", "0.5.0-quillmark.1"}, {"pi_sdk_version", "1.0.0"}, {"bun_version", "native"},
                {"protocol_version", 4}, {"projection_schema_version", 1}, {"minimum_quillmark_version", "0.5.0"},
                {"compatible_quillmark_range", ">=0.5.0 <0.6.0"}, {"adoption_mode", "quillmark_ci_assembled"},
                {"source_repository", std::string(agent_protocol::kExpectedSourceRepository)}, {"source_release_tag", "v0.5.0-quillmark.1"},
                {"source_commit", c40}, {"sidecar_commit", c40}, {"sidecar_commit_relation", "exact_source_commit"},
                {"sidecar_source_tree_sha256", h64}, {"lockfile_sha256", h64},
                {"model_capability_catalog_revision", "r1"},
                {"packages", Json::array({Json{{"name", "quillmark"}, {"version", "0.5.43"}, {"integrity", "sha256-x"},
                                               {"git_head", c40}, {"license", "GPL-3.0-or-later"}}})},
                {"vendored_js", Json::array()}, {"third_party_notices_path", nullptr},
                {"third_party_notices_sha256", h64}, {"unresolved_license_count", 0},
                {"compiled_artifact_target", "linux-x86_64"}, {"compiled_artifact_path", nullptr},
                {"compiled_artifact_sha256", h64}}
        .dump();
}

class SessionProjectionTest : public test_support::StoreTest {
protected:
    // The base set-up runs first because the run and the rows below are written to its database.
    void SetUp() override {
        StoreTest::SetUp();
        m = make_run("running", true);
        // The record is hashed exactly as stored, so content_hash matches exact_json. It is pasted
        // between single quotes in the SQL, so it must not contain one.
        const std::string prov = "prov-" + core::new_uuid_v4(), h(64, 'a'), exact = release_record();
        // The provenance row goes in before the epoch row that names its id. The session starts in
        // epoch 1 at revision 0.
        exec("INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
             "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, created_at) VALUES ('" +
             prov + "', '0.5.0-quillmark.1', '1.0.0', 4, 1, '" + exact + "', '" + core::sha256_hex(exact) +
             "', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES ('" + m.run_id + "', '" + m.session_id +
             "', 1, 4, '" + m.snapshot_id + "', '" + prov + "', 0, 0, '" + h + "', '" + h +
             "', '2026-01-01T00:00:00+00:00')");
        // Repeats the rows just inserted: the same ids, h for both fingerprints, epoch 1 and zero
        // revisions. If the two drift apart, the store refuses the binding.
        binding = ProjectionBinding{m.run_id, m.session_id, m.snapshot_id, prov, h, h, 1, 0, 0};
    }
    // Applies one delta in its own transaction and commits only on success. A refused delta leaves
    // the transaction uncommitted, so a test can go on from the same revision.
    std::expected<ProjectionCommit, PiSessionProjectionError> apply(const ProjectionDelta& d, int64_t base) {
        auto txn = db::begin_immediate_transaction(database());
        auto b = binding;
        // Only the copy gets the base revision; the fixture's binding stays at 0, so callers pass
        // the revision they expect each time.
        b.session_revision = base;
        auto r = apply_projection_delta(txn->conn(), b, d);
        if (r) {
            auto c = txn->commit();
            EXPECT_TRUE(c) << c.error().text();
        }
        return r;
    }
    static ProjectionDelta message(std::string id, std::string text) {
        return ProjectionDelta{std::move(id), DeltaMessage{"user", std::move(text)}, {}, {}};
    }
    Made m;
    ProjectionBinding binding;
};

// Takes the session from revision 0 to 2, with a replay and two refusals in between that must
// leave it at 1.
TEST_F(SessionProjectionTest, EachEventAdvancesTheSessionOnceAndReplaysAreHarmless) {
    auto first = apply(message("evt-1", "你好"), 0);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->replayed);
    EXPECT_EQ(first->committed_revision, 1);
    EXPECT_EQ(scalar("SELECT revision FROM agent_sessions WHERE id = '" + m.session_id + "'"), "1");
    // The base is still 0 although the session is now at 1. A known event with the same content is
    // answered from its first commit instead of failing on the revision.
    auto again = apply(message("evt-1", "你好"), 0);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->replayed);
    EXPECT_EQ(again->committed_revision, 1);
    // The base is stale here too, but the content conflict is what gets reported: a known event id
    // is looked up before revisions are compared.
    auto conflict = apply(message("evt-1", "不同"), 0);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "Pi protocol event 重放内容冲突");
    // A new event id has no earlier commit to fall back on, so the stale base itself is refused.
    // Nothing is recorded, which lets evt-2 be used again below.
    auto behind = apply(message("evt-2", "第二条"), 0);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text(), "Pi session revision 冲突:expected=0,actual=1");

    // A tool the snapshot does not grant is recorded as failed.
    ProjectionDelta tools{"evt-2", std::nullopt,
                          {DeltaToolReceipt{"turn-1", "call-1", "kb.search", "succeeded", std::string(64, 'c'), {}},
                           DeltaToolReceipt{"turn-1", "call-2", "list_case_docs", "succeeded", std::string(64, 'c'), {}}},
                          {}};
    // The delta as a whole succeeds and moves the session to revision 2; an ungranted tool spoils
    // its own receipt, not its neighbour's.
    auto applied = apply(tools, 1);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(scalar("SELECT group_concat(tool_name || ':' || outcome, ',') FROM agent_tool_receipts WHERE session_id = '" +
                     m.session_id + "'"),
              "kb.search:succeeded,list_case_docs:failed");
    auto conn = database().acquire();
    auto b = binding;
    // The loader is asked for the revision that the tool delta produced, not the fixture's 0.
    b.session_revision = 2;
    auto view = load_session_projection(conn->get(), b);
    ASSERT_TRUE(view) << view.error().text();
    // One message remains from four message attempts: the replay and both refusals added nothing.
    EXPECT_EQ((*view)["messages"].size(), 1u);
    EXPECT_EQ((*view)["tool_receipts"][1]["error_summary"], "工具未注册/不可用，可用工具是 case.read/kb.search/web.search");
    EXPECT_TRUE((*view)["tool_receipts"][0]["error_summary"].is_null());
    // The embedded record keeps the key order of its source text. Sorted keys would put
    // adoption_mode first.
    EXPECT_EQ((*view)["runtime_provenance"]["exact"].begin().key(), "runtime_version");
    const std::string stored = scalar("SELECT projection_json FROM pi_session_projections WHERE session_id = '" +
                                      m.session_id + "' AND revision = 2");
    // The loaded view must dump to the stored text byte for byte, since the hash below is taken
    // over that text. A change in key order or formatting would break both checks.
    EXPECT_EQ(stored, view->dump());
    EXPECT_EQ(scalar("SELECT projection_hash FROM pi_session_projections WHERE session_id = '" + m.session_id +
                     "' AND revision = 2"),
              core::sha256_hex(stored));
}

// Validation needs no binding or transaction. Its error names the field and what is wrong with it,
// and for list members also the index.
TEST_F(SessionProjectionTest, DeltaChecks) {
    struct Case {
        ProjectionDelta d;
        std::string error;
    };
    // Ends with an opening bracket that each case closes after its own reason.
    const std::string p = "Pi session projection 输入无效:projection delta 无效或超出资源边界（";
    // Lengths are counted before trimming: " evt-1x" is a space plus six characters, so len=7, and
    // a message of three spaces is empty yet reports chars=3.
    const std::vector<Case> cases = {
        {ProjectionDelta{"evt", std::nullopt, {}, {}}, p + "empty_delta）"},
        {message(" evt-1x", "x"), p + "event_id=padded len=7）"},
        {message("evt/1", "x"), p + "event_id=charset len=5）"},
        {message("evt", "   "), p + "message=empty chars=3）"},
        {ProjectionDelta{"evt", std::nullopt, {DeltaToolReceipt{"t", "c", "kb", "started", std::string(64, 'c'), {}}}, {}},
         p + "receipt[0].outcome=unknown_value）"},
        {ProjectionDelta{"evt", std::nullopt, {}, {DeltaArtifactRef{"a", 0, std::string(64, 'c')}}},
         p + "artifact[0].artifact_version=below_one）"},
    };
    for (const auto& c : cases) {
        auto r = validate_projection_delta(c.d);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    // The limit is inclusive: 32000 characters pass, while 32001 are refused with the actual count
    // in the error.
    EXPECT_TRUE(validate_projection_delta(message("evt", std::string(32000, 'a'))));
    EXPECT_TRUE(validate_projection_delta(message("evt", std::string(32001, 'a'))).error().text().find("32001") !=
                std::string::npos);
}

// Both attempts share a transaction that is never committed, as neither is meant to write
// anything.
TEST_F(SessionProjectionTest, OlderEpochsAndMalformedBindingsAreRefused) {
    auto bad = binding;
    // The length is right, but fingerprints must be lowercase hex, so the binding is refused as
    // malformed.
    bad.workspace_fingerprint = std::string(64, 'A');
    auto txn = db::begin_immediate_transaction(database());
    auto r = apply_projection_delta(txn->conn(), bad, message("evt", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pi session projection 输入无效:projection expectation 无效");
    auto old = binding;
    // Only epoch 1 exists for this run. A binding that claims epoch 2 gets the same stale-epoch
    // error, so the check is not limited to lower numbers.
    old.run_epoch = 2;
    auto stale = apply_projection_delta(txn->conn(), old, message("evt", "x"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "Pi session projection 已失效:event 来自旧 run epoch");
}


// Tests start at revision 4 with message i at revision i, so a fold boundary can be read as a
// message number until a compaction takes a revision of its own.
class CompactionTest : public SessionProjectionTest {
protected:
    void SetUp() override {
        SessionProjectionTest::SetUp();
        for (int i = 1; i <= 4; ++i) {
            // Message i builds on revision i - 1: m-3 goes in at base 2 and becomes revision 3.
            auto r = apply(message("m-" + std::to_string(i), "第" + std::to_string(i) + "条"), i - 1);
            ASSERT_TRUE(r) << r.error().text();
        }
    }
    // Commits on each successful outcome, including a replay or an unchanged boundary. The epoch
    // defaults to the one the fixture seeded.
    std::expected<CommitOutcome, PiSessionProjectionError> compact(const CompactionProposal& p, int64_t base,
                                                                   int64_t epoch = 1) {
        auto txn = db::begin_immediate_transaction(database());
        auto b = binding;
        b.session_revision = base;
        b.run_epoch = epoch;
        auto r = commit_compaction(txn->conn(), b, p);
        if (r) EXPECT_TRUE(txn->commit());
        return r;
    }
    // The table name is pasted into the SQL, so it must be a known name of a table with a
    // session_id column.
    std::string count(const std::string& table) {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE session_id = '" + m.session_id + "'");
    }
};

TEST_F(CompactionTest, CommitsOnceAndRecognisesItsReplay) {
    // Folds through revision 2 with summary schema version 1.
    const CompactionProposal p{"cmp-1", "前两条的摘要", 2, 1};
    auto first = compact(p, 4);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->kind, CommitOutcomeKind::committed);
    // A compaction takes a revision like any event: base 4 gives 5.
    EXPECT_EQ(first->revision, 5);
    // Same proposal and same base, although the session has moved to 5: the first result comes
    // back and nothing new is written.
    auto again = compact(p, 4);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->kind, CommitOutcomeKind::replayed);
    EXPECT_EQ(again->revision, 5);
    auto changed = compact(CompactionProposal{"cmp-1", "另一段摘要", 2, 1}, 4);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "Pi protocol event 重放内容冲突");
    // The base counts towards a replay's identity. Revision 5 is current, but the recorded
    // compaction was made from 4, so this is a conflict and not a replay.
    auto moved_on = compact(p, 5);  // the receipt is found before the revision is compared
    ASSERT_FALSE(moved_on);
    EXPECT_EQ(moved_on.error().text(), "Pi protocol event 重放内容冲突");
    // Boundary 3 would be acceptable in itself, so the stale base is the sole reason for this
    // refusal.
    auto behind = compact(CompactionProposal{"cmp-2", "摘要", 3, 1}, 4);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text(), "Pi session revision 冲突:expected=4,actual=5");
    EXPECT_EQ(count("agent_session_compactions"), "1");
    // Four messages and one compaction; the replay and the refusals left no receipts.
    EXPECT_EQ(count("pi_protocol_event_receipts"), "5");
    EXPECT_EQ(scalar("SELECT payload_json FROM agent_run_events WHERE run_id = '" + m.run_id +
                     "' AND event_type = 'compaction'"),
              R"({"kind":"compaction","source_revision":4,"target_revision":5})");

    // The document at the new revision folds what the summary covers.
    auto conn = database().acquire();
    auto at = binding;
    at.session_revision = 5;
    auto view = load_session_projection(conn->get(), at);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ((*view)["summary"]["body"], "前两条的摘要");
    EXPECT_EQ((*view)["summary"]["folded_from_revision"], 1);
    EXPECT_EQ((*view)["summary"]["folded_through_revision"], 2);
    // Revisions 1 and 2 are folded into the summary, which leaves messages 3 and 4.
    ASSERT_EQ((*view)["messages"].size(), 2u);
    EXPECT_EQ((*view)["messages"][0]["revision"], 3);
    // Compaction does not rewrite history: the document at revision 4 still has its four messages
    // and no summary.
    at.session_revision = 4;
    auto before = load_session_projection(conn->get(), at);
    ASSERT_TRUE(before);
    EXPECT_TRUE((*before)["summary"].is_null());
    EXPECT_EQ((*before)["messages"].size(), 4u);
}

TEST_F(CompactionTest, ProposalBoundsAndBoundaries) {
    const std::string bad = "Pi session projection 输入无效:compaction proposal 无效或超出资源边界";
    struct Case {
        CompactionProposal p;
        std::string error;
    };
    // With base 4, in order: a boundary past the base, one below the first revision, an
    // unsupported schema version, a slash in the event id and a blank summary.
    const std::vector<Case> refused = {
        {{"cmp", "摘要", 5, 1}, bad},
        {{"cmp", "摘要", 0, 1}, bad},
        {{"cmp", "摘要", 2, 2}, bad},
        {{"cmp/1", "摘要", 2, 1}, bad},
        {{"cmp", "   ", 2, 1}, bad},
    };
    for (const auto& c : refused) {
        auto r = compact(c.p, 4);
        ASSERT_FALSE(r) << c.p.event_id;
        EXPECT_EQ(r.error().text(), c.error);
    }
    // The boundary equal to the base is accepted; the next one folds on from it.
    auto first = compact({"cmp-a", "摘要甲", 2, 1}, 4);
    ASSERT_TRUE(first) << first.error().text();
    auto not_a_message = compact({"cmp-b", "摘要乙", 5, 1}, 5);  // revision 5 is the compaction itself
    ASSERT_FALSE(not_a_message);
    EXPECT_EQ(not_a_message.error().text(), "Pi session projection 输入无效:compaction 边界不是一条真实持久消息");
    // Applied on base 5, this message becomes revision 6 and gives the later proposals a real
    // boundary there.
    ASSERT_TRUE(apply(message("m-6", "第六条"), 5));
    // Revision 2 is already folded, so a boundary of 1 would move backwards and is an error.
    auto lower = compact({"cmp-c", "摘要丙", 1, 1}, 6);
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().text(), "同一消息边界已存在 compaction");
    // Repeating the current boundary under a new event id is not an error, but it consumes no
    // revision: the session stays at 6.
    auto same = compact({"cmp-d", "摘要丁", 2, 1}, 6);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->kind, CommitOutcomeKind::boundary_not_advanced);
    EXPECT_EQ(same->revision, 6);
    auto next = compact({"cmp-e", "摘要戊", 6, 1}, 6);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->revision, 7);
    // The fold starts one past the previous boundary, 2 + 1 = 3, not at the revision of the
    // previous compaction.
    EXPECT_EQ(scalar("SELECT folded_from_revision FROM agent_session_compactions WHERE event_id = 'cmp-e'"), "3");

    // A later epoch of the same binding compacts the same boundary anew,
    // folding from where the earlier one did.
    exec("INSERT INTO agent_run_epochs SELECT run_id, session_id, 2, session_protocol_version, capability_snapshot_id, "
         "runtime_provenance_id, 7, scope_revision, workspace_fingerprint, source_fingerprint, created_at "
         "FROM agent_run_epochs WHERE session_id = '" + m.session_id + "' AND run_epoch = 1");
    // In epoch 1 this boundary would count as not advanced. In epoch 2 it is committed as revision
    // 8.
    auto later = compact({"cmp-f", "摘要己", 6, 1}, 7, 2);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->kind, CommitOutcomeKind::committed);
    EXPECT_EQ(scalar("SELECT folded_from_revision FROM agent_session_compactions WHERE event_id = 'cmp-f'"), "3");
    // Base 8 is current, so only the superseded epoch can cause the refusal.
    auto old_epoch = compact({"cmp-g", "摘要庚", 6, 1}, 8, 1);
    ASSERT_FALSE(old_epoch);
    EXPECT_EQ(old_epoch.error().text(), "Pi session projection 已失效:event 来自旧 run epoch");
}

TEST_F(CompactionTest, LongSummaryIsCappedButHashedAsReceived) {
    const CompactionProposal p{"cmp-long", std::string(9000, 'x'), 3, 1};
    auto r = compact(p, 4);
    ASSERT_TRUE(r) << r.error().text();
    const std::string stored = scalar("SELECT summary FROM agent_session_compactions WHERE event_id = 'cmp-long'");
    // The cap covers the notice as well: 7988 characters plus the 12 of the line break and notice
    // make 8000.
    EXPECT_EQ(stored, std::string(7988, 'x') + "\n…（摘要过长，已截断）");
    // This hash is over the capped text that was stored, while the receipt's hash below is that of
    // the proposal as sent.
    EXPECT_EQ(scalar("SELECT summary_sha256 FROM agent_session_compactions WHERE event_id = 'cmp-long'"),
              core::sha256_hex(stored));
    EXPECT_EQ(scalar("SELECT payload_hash FROM pi_protocol_event_receipts WHERE event_id = 'cmp-long'"),
              *compaction_payload_hash(p));
    // Pins the hashed text exactly, with its key order and no spaces. Changing it would make
    // receipts already stored disagree with genuine replays.
    EXPECT_EQ(*compaction_payload_hash(CompactionProposal{"e", "s", 2, 1}),
              core::sha256_hex(R"({"event_id":"e","summary_schema_version":1,"summary":"s","folded_through_revision":2})"));
}

// Unlike compact above, the live session carries its own expected revision from one call to the
// next.
TEST_F(CompactionTest, LiveSessionMovesItsExpectation) {
    auto b = binding;
    b.session_revision = 4;
    LiveProjectionSession live(database(), b);
    auto committed = commit_live_compaction(live, "cmp-live", "摘要", 2);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(*committed, 5u);
    EXPECT_EQ(live.expectation.session_revision, 5);
    // The boundary is already folded, so the call succeeds, returns the current revision and
    // leaves the expectation alone.
    auto unchanged = commit_live_compaction(live, "cmp-live-2", "摘要", 2);
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(*unchanged, 5u);
    auto failed = commit_live_compaction(live, "cmp-live-3", "摘要", 9);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Pi session projection 输入无效:compaction proposal 无效或超出资源边界");
    // 2^63 is one more than int64_t can hold, so it is refused as an overflow before it can turn
    // into a negative boundary.
    EXPECT_EQ(commit_live_compaction(live, "cmp", "摘要", uint64_t{1} << 63).error(), "compaction host revision 溢出");
    EXPECT_EQ(live.expectation.session_revision, 5);

    // With the flag set, nothing is written: the call returns the session's own revision 4, though
    // the database is at 5 and an ordinary commit from 4 would conflict.
    LiveProjectionSession scoped(database(), b, true);
    auto kept = commit_live_compaction(scoped, "cmp-scoped", "摘要", 3);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 4u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pi_protocol_event_receipts WHERE event_id = 'cmp-scoped'"), "0");
}

TEST_F(SessionProjectionTest, ToolAllowlistFromTheSnapshot) {
    struct Case {
        std::string capabilities_json;
        bool readable;
        std::set<std::string> names;
    };
    // The "tool:" prefix is optional. Numbers, empty names, a 49-letter name and a name with a
    // space are dropped one by one, but a value that is not an array makes the whole list
    // unreadable.
    const std::vector<Case> cases = {
        {R"(["tool:read_case_doc","web_search",5,"tool:"])", true, {"read_case_doc", "web_search"}},
        {R"(["tool:)" + std::string(49, 'a') + R"(","bad name"])", true, {}},
        {R"({"tool":"web_search"})", false, {}},
        {"not json", false, {}},
    };
    for (const auto& c : cases) {
        exec_unguarded("capability_snapshots", "UPDATE capability_snapshots SET capabilities_json = '" +
                                                   c.capabilities_json + "' WHERE id = '" + m.snapshot_id + "'");
        auto conn = database().acquire();
        auto caps = load_snapshot_capabilities(conn->get(), m.snapshot_id);
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->readable, c.readable) << c.capabilities_json;
        EXPECT_EQ(caps->names, c.names) << c.capabilities_json;
        // read_legal_skill is granted without being listed, even when no names survive, provided
        // the list could be read.
        EXPECT_EQ(caps->grants("read_legal_skill"), c.readable);
    }
}

TEST(ResumeHistory, Bounds) {
    // These entries hold only 201 characters of text, so it is their number that exceeds the
    // limit.
    std::vector<std::pair<std::string, std::string>> many(201, {"user", "x"});
    EXPECT_EQ(bound_resume_history(many).error(), "resume durable history 超出安全上限,请新开任务");
    // Two texts of 262,144 bytes, 524,288 together, are just accepted; one more byte is refused.
    std::vector<std::pair<std::string, std::string>> big(2, {"user", std::string(262'144, 'a')});
    EXPECT_TRUE(bound_resume_history(big));
    big[1].second += "a";
    EXPECT_FALSE(bound_resume_history(big));
}

}  // namespace
}  // namespace qm::agent_store
