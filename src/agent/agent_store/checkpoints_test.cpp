/*
 * Runs the checkpoint writer and reader against a real store and pins their results down to the
 * exact error text. The fixture builds a running session with one stored message, then a binding
 * and a document that agree with it. Tests bend one part of that agreement at a time, commit
 * through a write transaction, and check either the new head revision or the refusal. Reads go
 * through separately acquired connections, so they see what was committed. The last test needs no
 * store and checks the text helpers alone.
 */
#include "agent/agent_store/checkpoints.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

// Holds a matching trio: the run's ids, the binding made from them and the document built by
// doc(). SetUp must finish before doc() or commit() is used, since both read ids that it fills in.
class CheckpointTest : public test_support::StoreTest {
protected:
    // The order matters: the base class prepares the store, make_run supplies the run, session and
    // snapshot ids, add_epoch supplies the provenance id, and the binding then copies all of them.
    void SetUp() override {
        StoreTest::SetUp();
        m = make_run("running", true);
        prov = add_epoch(m);
        binding = ProjectionBinding{m.run_id, m.session_id, m.snapshot_id, prov, std::string(64, 'a'),
                                    std::string(64, 'a'), 1, 0, 0};
        // The event id, epoch 1 and the content, trailing space included, must stay in step with
        // message_ref(), which hashes the same text. Change one side alone and the reference
        // counts as stale.
        exec_unguarded("agent_session_messages",
                       "INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                       "event_id, role, content, created_at) VALUES ('" + m.session_id + "', 1, 1, 0, 'evt-1', 'user', "
                       "'请核对合同第五条 ', '2026-01-01T00:00:00+00:00')");
    }
    // Produces a document that passes every check, so a test that changes one field knows which
    // rule refused it. The scope revision, provenance id and snapshot id repeat the binding's
    // values.
    LegalContextCheckpoint doc() const {
        LegalContextCheckpoint c;
        c.objective = "用户暂停；等待宿主从当前 projection 安全恢复";
        c.confirmed_items = {{"item-1", "合同已签署", {message_ref()}}};
        c.stable_refs = {message_ref()};
        c.scope_revision = 0;
        c.runtime_provenance_id = prov;
        c.capability_snapshot_id = m.snapshot_id;
        return c;
    }
    // Passing other content keeps the event id and epoch but changes the hash, which gives a
    // reference to an existing message with the wrong fingerprint. The run id stays unset because
    // a message reference that carries one is refused.
    static StableContextRef message_ref(std::string content = "请核对合同第五条 ") {
        StableContextRef r;
        r.kind = "message";
        r.id = "evt-1";
        r.run_epoch = 1;
        r.fingerprint = core::sha256_hex(content);
        return r;
    }
    // Commits the transaction only when the writer succeeded; after a refusal txn goes out of
    // scope uncommitted. The fixture's binding is always used, so tests of other bindings call the
    // writer directly.
    std::expected<CommittedCheckpoint, CheckpointError> commit(int64_t expected, const LegalContextCheckpoint& c) {
        auto txn = db::begin_immediate_transaction(database());
        auto r = commit_legal_context_checkpoint(txn->conn(), binding, expected, c);
        if (r) EXPECT_TRUE(txn->commit());
        return r;
    }
    Made m;
    std::string prov;
    ProjectionBinding binding;
};

// The expected revision must equal the current head. The head goes 0, 1, 2 here, while attempts
// with -1, a repeated 0 and a repeated 1 are refused and report the actual head.
TEST_F(CheckpointTest, HeadMovesByCompareAndSet) {
    auto neg = commit(-1, doc());
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().text(), "checkpoint revision 冲突:expected=-1,actual=0");
    auto first = commit(0, doc());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->checkpoint_revision, 1);
    auto stale = commit(0, doc());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "checkpoint revision 冲突:expected=0,actual=1");
    ASSERT_TRUE(commit(1, doc()));
    auto behind = commit(1, doc());
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text(), "checkpoint revision 冲突:expected=1,actual=2");
    // Two rows after five attempts: refused commits leave none, and a new head is added beside the
    // earlier checkpoint instead of replacing it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM legal_context_checkpoints WHERE session_id = '" + m.session_id + "'"), "2");

    auto conn = database().acquire();
    auto loaded = load_latest_legal_context_checkpoint(conn->get(), binding);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->checkpoint_revision, 2);
    EXPECT_EQ(loaded->checkpoint.objective, doc().objective);
}

TEST_F(CheckpointTest, ContentRules) {
    struct Case {
        const char* name;
        std::function<void(LegalContextCheckpoint&)> change;
        std::string error;  // empty: accepted
    };
    // Several different content rules share this one message, so the case name is what tells a
    // reader which limit failed.
    const std::string unsafe = "checkpoint validation error:checkpoint 含不安全或不稳定内容";
    const std::vector<Case> cases = {
        {"schema 2", [](auto& c) { c.schema_version = 2; }, "checkpoint validation error:checkpoint schema version 不受支持"},
        {"scope differs", [](auto& c) { c.scope_revision = 1; },
         "checkpoint validation error:checkpoint 与当前 scope/capability/runtime revision 不一致"},
        {"activity", [](auto& c) { c.pi_activity_event_ref = "plan-1"; },
         "checkpoint validation error:当前 Pi stable 没有可持久化的公开 plan/activity event"},
        {"objective 8000", [](auto& c) { c.objective = std::string(8000, 'a'); }, ""},
        {"objective 8001", [](auto& c) { c.objective = std::string(8001, 'a'); }, unsafe},
        {"objective blank", [](auto& c) { c.objective = "   "; }, unsafe},
        {"id padded", [](auto& c) { c.confirmed_items[0].id = "item-1 "; }, unsafe},
        {"65 items", [](auto& c) { c.unresolved_items.assign(65, {"u", "t", {}}); }, unsafe},
        {"64 items", [](auto& c) { c.unresolved_items.assign(64, {"u", "t", {}}); }, ""},
        {"message ref with run id", [](auto& c) { c.stable_refs[0].run_id = "r"; }, unsafe},
        {"total over 32000",
         [](auto& c) {
             c.objective = std::string(8000, 'a');
             // Three texts of 8000 plus the objective's 8000 make 32000, so the one-character
             // confirmed text tips the total over. Each single text stays at 8000, leaving the sum
             // as the reason for refusal.
             c.unresolved_items.assign(3, {"u", std::string(8000, 'b'), {}});
             c.confirmed_items[0].text = "x";
         },
         unsafe},
        {"stale message", [](auto& c) { c.stable_refs[0] = message_ref("请核对合同第五条"); },
         "checkpoint stable reference 已失效"},
    };
    // Follows the head across cases and grows only on acceptance. The two accepted cases take it
    // from 0 to 2; a refused case must leave the head alone or the next accepted commit would
    // conflict.
    int64_t expected = 0;
    for (const auto& c : cases) {
        auto d = doc();
        c.change(d);
        auto r = commit(expected, d);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            ++expected;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

// Covers an absent checkpoint, a binding from another epoch, a later session base and altered
// stored text.
TEST_F(CheckpointTest, ReadingProvesTheStoredCheckpointIntact) {
    auto conn = database().acquire();
    auto none = load_latest_legal_context_checkpoint(conn->get(), binding);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "checkpoint 不存在");
    conn->release();
    ASSERT_TRUE(commit(0, doc()));
    auto earlier = binding;
    // The checkpoint was committed under epoch 1, so an expectation of epoch 0 is reported as
    // corrupt content, not as missing.
    earlier.run_epoch = 0;
    auto later_base = binding;
    // A base of 5 still loads although the commit was made at 0; the writer, in contrast, demands
    // an equal session revision.
    later_base.session_revision = 5;
    conn = *database().acquire();
    EXPECT_EQ(load_latest_legal_context_checkpoint(conn->get(), earlier).error().text(), "checkpoint 持久内容损坏");
    EXPECT_TRUE(load_latest_legal_context_checkpoint(conn->get(), later_base));
    conn->release();
    // Swaps one character for another of the same byte length, so the JSON still parses and keeps
    // its shape. Only a check on the content itself can notice the change.
    exec_unguarded("legal_context_checkpoints",
                   "UPDATE legal_context_checkpoints SET checkpoint_json = replace(checkpoint_json, '合同已签署', "
                   "'合同未签署') WHERE session_id = '" + m.session_id + "'");
    conn = *database().acquire();
    EXPECT_EQ(load_latest_legal_context_checkpoint(conn->get(), binding).error().text(), "checkpoint 持久内容损坏");
}

// Both attempts pass 1, the correct head after the first commit, so the refusals come from the
// binding and not from the compare-and-set.
TEST_F(CheckpointTest, BindingMustBeTheLatestEpochAtTheSessionRevision) {
    auto other = binding;
    other.source_fingerprint = std::string(64, 'b');
    auto r = commit(0, doc());
    ASSERT_TRUE(r);
    {
        // The inner block ends this write transaction before the next one begins, as two immediate
        // transactions cannot hold the write lock together.
        auto txn = db::begin_immediate_transaction(database());
        auto stale = commit_legal_context_checkpoint(txn->conn(), other, 1, doc());
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().text(),
                  "checkpoint projection binding error:Pi session projection 已失效:runtime/capability/scope/source "
                  "fingerprint 已变化");
    }  // the failed call's transaction is abandoned
    auto txn = db::begin_immediate_transaction(database());
    auto rev = binding;
    // The live session is still at 0 even after a checkpoint was committed, so 3 conflicts.
    rev.session_revision = 3;
    auto conflict = commit_legal_context_checkpoint(txn->conn(), rev, 1, doc());
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "checkpoint projection binding error:Pi session revision 冲突:expected=3,actual=0");
}

TEST(SummaryText, CapAndSafety) {
    EXPECT_EQ(cap_summary_text(std::string(8000, 'a')).size(), 8000u);
    const std::string capped = cap_summary_text(" " + std::string(8001, 'a'));
    // The leading space is trimmed, leaving 8001 characters, one over the cap. The marker takes 12
    // characters with its newline, so 7988 of the text are kept and the sum is 8000.
    EXPECT_TRUE(capped.starts_with(std::string(7988, 'a') + "\n…（摘要过长，已截断）"));
    EXPECT_TRUE(is_safe_identifier(std::string(160, 'a')));
    EXPECT_FALSE(is_safe_identifier(std::string(161, 'a')));
    EXPECT_FALSE(is_safe_identifier("a/b"));
    EXPECT_FALSE(is_safe_identifier(" a"));
}

}  // namespace
}  // namespace qm::agent_store
