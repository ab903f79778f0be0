/*
 * Exercises the storing and reading back of session projections against a real database, plus the
 * input checks and history limits around them. The fixture seeds one run with its provenance and
 * epoch rows and keeps a binding that matches them. Tests then send deltas through a transaction
 * with a chosen base revision and compare the result, the stored rows and the exact error text.
 * Later steps in a test rely on the revision left by earlier ones.
 */
#include "agent_store/store_test_support.h"
#include "core/hash.h"

namespace qm::agent_store {
namespace {

// A native runtime's complete release record.
std::string release_record() {
    // Filler of 40 and 64 lowercase hex characters for the commit and SHA-256 fields.
    const std::string c40(40, 'a'), h64(64, 'b');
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
    void SetUp() override {
        // The base fixture is set up first because the run and the inserts below use it.
        StoreTest::SetUp();
        m = make_run("running", true);
        // The record is spliced into SQL between single quotes, so it must not contain one. The
        // same string is stored and hashed, which keeps content_hash in step with exact_json.
        const std::string prov = "prov-" + core::new_uuid_v4(), h(64, 'a'), exact = release_record();
        // The provenance row goes in before the epoch row that names its id. Its version columns
        // repeat the record's values: protocol 4 and projection schema 1.
        exec("INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
             "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, created_at) VALUES ('" +
             prov + "', '0.5.0-quillmark.1', '1.0.0', 4, 1, '" + exact + "', '" + core::sha256_hex(exact) +
             "', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES ('" + m.run_id + "', '" + m.session_id +
             "', 1, 4, '" + m.snapshot_id + "', '" + prov + "', 0, 0, '" + h + "', '" + h +
             "', '2026-01-01T00:00:00+00:00')");
        // These values must agree with the rows just inserted, down to the closing 1, 0, 0. Tests
        // that need a mismatch change a copy.
        binding = ProjectionBinding{m.run_id, m.session_id, m.snapshot_id, prov, h, h, 1, 0, 0};
    }
    // Runs one delta in its own immediate transaction, with base replacing the session revision in
    // a copy of the binding. Only a successful result is committed, so a refused delta leaves
    // nothing for the next call to see.
    std::expected<ProjectionCommit, PiSessionProjectionError> apply(const ProjectionDelta& d, int64_t base) {
        auto txn = db::begin_immediate_transaction(database());
        auto b = binding;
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

TEST_F(SessionProjectionTest, EachEventAdvancesTheSessionOnceAndReplaysAreHarmless) {
    auto first = apply(message("evt-1", "你好"), 0);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->replayed);
    EXPECT_EQ(first->committed_revision, 1);
    EXPECT_EQ(scalar("SELECT revision FROM agent_sessions WHERE id = '" + m.session_id + "'"), "1");
    // The base is still 0 although the session is now at 1. A replay must therefore be recognised
    // before the revision is compared, and it returns the original revision 1.
    auto again = apply(message("evt-1", "你好"), 0);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->replayed);
    EXPECT_EQ(again->committed_revision, 1);
    // Same event id with other text: the content conflict is reported even though the base is
    // stale too.
    auto conflict = apply(message("evt-1", "不同"), 0);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "Pi protocol event 重放内容冲突");
    // A new id gets no replay treatment, so the stale base is what fails. Nothing is kept for
    // evt-2, which is why the id can be used again below with different content.
    auto behind = apply(message("evt-2", "第二条"), 0);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text(), "Pi session revision 冲突:expected=0,actual=1");

    // A tool the snapshot does not grant is recorded as failed.
    ProjectionDelta tools{"evt-2", std::nullopt,
                          {DeltaToolReceipt{"turn-1", "call-1", "kb.search", "succeeded", std::string(64, 'c'), {}},
                           DeltaToolReceipt{"turn-1", "call-2", "list_case_docs", "succeeded", std::string(64, 'c'), {}}},
                          {}};
    // Both receipts claim success, but the stored outcome of list_case_docs becomes failed. The
    // delta itself still succeeds and moves the session from revision 1 to 2.
    auto applied = apply(tools, 1);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(scalar("SELECT group_concat(tool_name || ':' || outcome, ',') FROM agent_tool_receipts WHERE session_id = '" +
                     m.session_id + "'"),
              "kb.search:succeeded,list_case_docs:failed");
    auto conn = database().acquire();
    auto b = binding;
    // Two deltas were committed; the replay and the two refusals added no revision.
    b.session_revision = 2;
    auto view = load_session_projection(conn->get(), b);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ((*view)["messages"].size(), 1u);
    EXPECT_EQ((*view)["tool_receipts"][1]["error_summary"], "工具未注册/不可用，可用工具是 case.read/kb.search/web.search");
    EXPECT_FALSE((*view)["tool_receipts"][0].contains("error_summary"));
    // Key order must survive storage: sorted keys would put adoption_mode first.
    EXPECT_EQ((*view)["runtime_provenance"]["exact"].begin().key(), "runtime_version");
    const std::string stored = scalar("SELECT projection_json FROM pi_session_projections WHERE session_id = '" +
                                      m.session_id + "' AND revision = 2");
    // The loaded view must serialise to the stored text byte for byte, since the hash is taken
    // over that text.
    EXPECT_EQ(stored, view->dump());
    EXPECT_EQ(scalar("SELECT projection_hash FROM pi_session_projections WHERE session_id = '" + m.session_id +
                     "' AND revision = 2"),
              core::sha256_hex(stored));
}

TEST_F(SessionProjectionTest, DeltaChecks) {
    struct Case {
        ProjectionDelta d;
        std::string error;
    };
    // Shared start of each message; every case adds its reason and the closing full-width bracket.
    const std::string p = "Pi session projection 输入无效:projection delta 无效或超出资源边界（";
    // Each case breaks one rule. The reported length counts the raw input, so " evt-1x" gives 7
    // with its leading space, and three blanks count as an empty message of 3 characters.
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
    // The message limit is inclusive: 32000 characters pass, 32001 fail and the error quotes that
    // count.
    EXPECT_TRUE(validate_projection_delta(message("evt", std::string(32000, 'a'))));
    EXPECT_TRUE(validate_projection_delta(message("evt", std::string(32001, 'a'))).error().text().find("32001") !=
                std::string::npos);
}

TEST_F(SessionProjectionTest, OlderEpochsAndMalformedBindingsAreRefused) {
    auto bad = binding;
    // The length is right and A is a hex digit, so only the upper case makes this fingerprint
    // invalid.
    bad.workspace_fingerprint = std::string(64, 'A');
    auto txn = db::begin_immediate_transaction(database());
    auto r = apply_projection_delta(txn->conn(), bad, message("evt", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pi session projection 输入无效:projection expectation 无效");
    auto old = binding;
    // SetUp stored epoch 1 only, so a well-formed binding that names 2 gets past the format check
    // and fails on the epoch.
    old.run_epoch = 2;
    auto stale = apply_projection_delta(txn->conn(), old, message("evt", "x"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "Pi session projection 已失效:event 来自旧 run epoch");
}

TEST(ResumeHistory, Bounds) {
    // 201 tiny entries hold little text, so the number of entries is what exceeds the bound.
    std::vector<std::pair<std::string, std::string>> many(201, {"user", "x"});
    EXPECT_EQ(bound_resume_history(many).error(), "resume durable history 超出安全上限,请新开任务");
    // Two entries of 262144 bytes make 524288 bytes of text, which is still accepted. One more
    // byte, 524289 in total, is refused.
    std::vector<std::pair<std::string, std::string>> big(2, {"user", std::string(262'144, 'a')});
    EXPECT_TRUE(bound_resume_history(big));
    big[1].second += "a";
    EXPECT_FALSE(bound_resume_history(big));
}

}  // namespace
}  // namespace qm::agent_store
