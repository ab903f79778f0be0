/*
 * Pins down how runs and their snapshots behave in the store, partly as pure calls and partly
 * against a database. The pure tests check error texts and the canonical JSON behind a capability
 * hash. The `StoreTest` cases then store snapshots, create runs and move their state, reading rows
 * back with SQL to confirm what was written. `SkillSetCheckTest` builds one skill with one
 * revision, freezes it into a set with a chosen hash, digest and count, and runs the skill-set
 * verification on it. Most of its failing cases spoil a single property, so the error text shows
 * which check refused.
 */
#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_test_support.h"
#include "agent/agent_store/tasks.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

using test_support::StoreTest;
namespace cd = case_domain;

// The first argument of `conflict` is the expected revision and the second the actual one;
// swapping them would still compile, so the test uses two different numbers.
TEST(RuntimeRepositoryErrorText, VariantsDisplayTheirTexts) {
    EXPECT_EQ(RuntimeRepositoryError::conflict(3, 4).text(), "optimistic concurrency conflict:expected=3,actual=4");
    EXPECT_EQ(RuntimeRepositoryError::invalid_run_event("x").text(), "run event is invalid:x");
    EXPECT_EQ(RuntimeRepositoryError::of(RuntimeRepositoryError::Kind::NotFound).text(), "runtime object not found");
    EXPECT_EQ(RuntimeRepositoryError::of(RuntimeRepositoryError::Kind::CrossScope).text(),
              "runtime reference crosses data space or session");
}

// The hash covers a JSON array of a leading 1, the data space, the sorted capabilities and the
// model object. Any change to key order, spacing or escaping changes the hash of the same content.
TEST(CapabilitySnapshotBuild, SortsDeduplicatesAndHashesTheCanonicalText) {
    auto s = build_capability_snapshot("id", "ds", {"b", "a", "b"}, StoreTest::model());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->capabilities, (std::vector<std::string>{"a", "b"}));
    // This list is already sorted and free of duplicates, so equal hashes show that the build
    // hashes its normalised list {a, b} and not the {b, a, b} it was given.
    auto same = capability_content_hash("ds", {"a", "b"}, StoreTest::model());
    EXPECT_EQ(s->content_hash, *same);
    // The hashed text, written out by hand.
    const std::string text =
        "[1,\"ds\",[\"a\",\"b\"],{\"provider_id\":\"deepseek\",\"model_id\":\"deepseek-chat\",\"supports_text\":true,"
        "\"supports_images\":false,\"image_capability\":\"unknown\",\"supports_tools\":true,"
        "\"supports_strict_schema\":false,\"context_window_tokens\":64000}]";
    EXPECT_EQ(s->content_hash, core::sha256_hex(text));
    // Control characters and non-ASCII text as standard JSON writes them.
    auto escaped = capability_content_hash("d/s\x01\xe4\xb8\xad", {}, StoreTest::model());
    const std::string escaped_text = "[1,\"d/s\\u0001\xe4\xb8\xad\",[]," + text.substr(text.find("{"));
    EXPECT_EQ(*escaped, core::sha256_hex(escaped_text));
    // A model without any capability is valid; only a blank name inside the list is refused.
    auto empty = build_capability_snapshot("id", "ds", {}, StoreTest::model());
    ASSERT_TRUE(empty);
}

// Each case spoils one input of an otherwise valid snapshot. The id and model cases share one
// error text, while a blank capability name has its own.
TEST(CapabilitySnapshotBuild, RefusesMissingIdentityAndBlankNames) {
    const std::string identity = "runtime snapshot is invalid:capability snapshot 缺少必需身份或文本/上下文能力";
    auto m = StoreTest::model();
    struct Case {
        std::function<void(std::string&, ModelCapabilitySnapshot&)> change;
        std::vector<std::string> caps;
        std::string error;
    };
    // Blank means more than empty: a plain space and the ideographic space U+3000 both count as
    // missing. In the last case the valid name "a" does not save the list from its blank
    // neighbour.
    const std::vector<Case> cases = {
        {[](std::string&, ModelCapabilitySnapshot& x) { x.model_id = " "; }, {}, identity},
        {[](std::string&, ModelCapabilitySnapshot& x) { x.supports_text = false; }, {}, identity},
        {[](std::string&, ModelCapabilitySnapshot& x) { x.context_window_tokens = 0; }, {}, identity},
        {[](std::string& id, ModelCapabilitySnapshot&) { id = "\u3000"; }, {}, identity},
        {[](std::string&, ModelCapabilitySnapshot&) {}, {"a", "   "}, "runtime snapshot is invalid:capability 名称不能为空"},
    };
    for (const auto& c : cases) {
        // Id and model are copied afresh for each case, so one case's change cannot cause the next
        // one's refusal.
        std::string id = "id";
        auto model = m;
        c.change(id, model);
        auto r = build_capability_snapshot(id, "ds", c.caps, model);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST_F(StoreTest, CapabilitySnapshotIsStoredOnceAndNeverRebound) {
    const std::string id = "cap-" + core::new_uuid_v4();
    auto s = *build_capability_snapshot(id, space, {"x"}, model());
    // The second pass offers the same snapshot after the first has been committed. It must succeed
    // without adding a row, which lets several runs share a snapshot.
    for (int i = 0; i < 2; ++i) {
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        auto r = ensure_capability_snapshot(txn->conn(), s);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(txn->commit());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM capability_snapshots WHERE id = '" + id + "'"), "1");
    EXPECT_EQ(scalar("SELECT capabilities_json FROM capability_snapshots WHERE id = '" + id + "'"), "[\"x\"]");

    // Same id, but the capability is "y" instead of "x": the stored row must win and the new
    // content be refused.
    auto other = *build_capability_snapshot(id, space, {"y"}, model());
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    auto conflict = ensure_capability_snapshot(txn->conn(), other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "immutable snapshot id is already bound to different content");
    // Everything but the hash still matches the stored row. The refusal names the hash and not the
    // id conflict, so a caller's `content_hash` is checked against the content and not taken as
    // given.
    auto tampered = s;
    tampered.content_hash = std::string(64, '0');
    auto bad = ensure_capability_snapshot(txn->conn(), tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "runtime snapshot is invalid:capability snapshot content_hash 与规范内容不一致");
}

TEST_F(StoreTest, NewRunHasItsAcceptedEventAndSkillReference) {
    auto m = make_run();
    EXPECT_EQ(run_state(m.run_id), "accepted");
    EXPECT_EQ(scalar("SELECT group_concat(sequence || ':' || event_type || ':' || payload_json) FROM agent_run_events "
                     "WHERE run_id = '" + m.run_id + "'"),
              "1:accepted:{\"kind\":\"accepted\"}");
    // SQL compares the two timestamps and yields 1 when they are equal, so the run and its
    // skill-set reference must carry the same creation time, whatever it is.
    EXPECT_EQ(scalar("SELECT r.created_at = s.created_at FROM agent_runs r JOIN run_skill_set_refs s ON s.run_id = r.id "
                     "WHERE r.id = '" + m.run_id + "'"),
              "1");
}

// Creation is refused for two separate reasons, each reached with a fresh run id in the same open
// transaction.
TEST_F(StoreTest, RunCreationRefusesAMismatchedSnapshotAndAnUnsealedSkillSet) {
    const std::string session = core::new_uuid_v4();
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    ASSERT_TRUE(create_agent_session(txn->conn(), NewAgentSession{session, space, std::nullopt}));
    auto snap = *build_capability_snapshot("cap-a", space, {}, model());
    // The envelope names cap-b while the snapshot passed along is cap-a; the two ids must agree
    // before a run is created.
    auto e = envelope(core::new_uuid_v4(), session, "cap-b", cd::RunInvocation{cd::InteractiveInvocation{conversation}});
    auto r = create_agent_run(txn->conn(), e, snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "runtime snapshot is invalid:capability snapshot 与 validated envelope 不一致");

    const std::string unsealed = "skills-" + core::new_uuid_v4();
    // The row has no `sealed_at`, which is what makes the set unsealed.
    ASSERT_TRUE(txn->conn().execute("INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, "
                                    "created_at) VALUES (?1, ?2, 0, ?3, '2026-01-01T00:00:00+00:00')",
                                    unsealed, space, std::string(64, 'd')));
    // This time the envelope takes its id from the snapshot, so the mismatch above cannot be the
    // cause and the refusal comes from the skill set.
    auto snap2 = *build_capability_snapshot("cap-" + core::new_uuid_v4(), space, {}, model());
    auto e2 = envelope(core::new_uuid_v4(), session, snap2.id, cd::RunInvocation{cd::InteractiveInvocation{conversation}});
    e2.skill_set_snapshot_id = unsealed;
    auto r2 = create_agent_run(txn->conn(), e2, snap2);
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().text().find("run requires a sealed and complete skill_set_snapshot"), std::string::npos)
        << r2.error().text();
}

TEST_F(StoreTest, RunStateMovesOnlyFromTheStateItExpects) {
    auto m = make_run();
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // A state that does not match is a false value and not an error, which is why the result is
    // dereferenced directly. The run is still `accepted`, so a move from `running` changes
    // nothing.
    EXPECT_FALSE(*transition_agent_run(conn->get(), m.run_id, {"running"}, "completed"));
    EXPECT_TRUE(*transition_agent_run(conn->get(), m.run_id, {"accepted"}, "running"));
    // Repeating the move that just succeeded finds the run already `running` and reports false, so
    // of two callers racing for the same move only one sees true.
    EXPECT_FALSE(*transition_agent_run(conn->get(), m.run_id, {"accepted"}, "running"));
    EXPECT_EQ(run_state(m.run_id), "running");
    // The envelope never changes.
    auto r = conn->get().execute("UPDATE agent_runs SET envelope_json = '{}' WHERE id = ?1", m.run_id);
    // The UPDATE is plain SQL and goes through none of the store's functions, so the refusal comes
    // from the database itself.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("agent run identity and envelope are immutable"), std::string::npos);
}

}  // namespace
}  // namespace qm::agent_store

namespace qm::agent_store {
namespace {

// A sealed skill set of one installed skill, as the skill library freezes it.
class SkillSetCheckTest : public test_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The ids are made before the insert because the skill row names its current revision and
        // the revision row names its skill.
        skill = "skill-" + core::new_uuid_v4();
        revision = "rev-" + core::new_uuid_v4();
        set = "set-" + core::new_uuid_v4();
        hash = std::string(64, 'c');
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO skills (id, data_space_id, name, source_kind, removable, current_revision_id, "
             "lifecycle_state, enabled, created_at, updated_at) VALUES ('" + skill + "', '" + space + "', '证据目录', "
             "'local_import', 1, '" + revision + "', 'installed', 1, " + t + ", " + t + ");"
             "INSERT INTO skill_revisions (id, skill_id, data_space_id, source_kind, immutable_revision, content_kind, "
             "content_sha256, content_root, installed_at) VALUES ('" + revision + "', '" + skill + "', '" + space +
             "', 'local_import', 'v1', 'instruction', '" + hash + "', 'r1', " + t + ")");
    }
    // The snapshot with the given entry hash and digest, sealed.
    void freeze(const std::string& entry_hash, const std::string& digest, int64_t count = 1) {
        // The set is written in three steps: the unsealed header, its single entry, then the seal.
        // `count` goes only into the header, so any value but 1 disagrees with the entry stored.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             set + "', '" + space + "', " + std::to_string(count) + ", '" + digest + "', " + t + ")");
        // The entry's hash is the caller's and may differ from the one registered for the
        // revision.
        exec_unguarded("skill_set_snapshot_entries",
                       "INSERT INTO skill_set_snapshot_entries (snapshot_id, data_space_id, position, skill_id, "
                       "revision_id, content_kind, content_sha256) VALUES ('" + set + "', '" + space + "', 1, '" + skill +
                           "', '" + revision + "', 'instruction', '" + entry_hash + "')");
        exec("UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + set + "'");
    }
    // The digest input is one line per entry: position, skill id, revision id and content hash,
    // separated by NUL bytes and ended by a newline. The NULs are built as one-character strings
    // because a "\0" literal would be read as an empty C string and add nothing.
    std::string digest_of(const std::string& entry_hash) const {
        return core::sha256_hex("1" + std::string(1, '\0') + skill + std::string(1, '\0') + revision +
                                std::string(1, '\0') + entry_hash + "\n");
    }
    std::string check() {
        auto conn = database().acquire();
        auto r = verify_sealed_skill_set_snapshot(conn->get(), space, set);
        return r ? "ok" : r.error();
    }
    // `hash` is the content hash registered for the revision, against which entry hashes are
    // compared.
    std::string skill, revision, set, hash;
};

TEST_F(SkillSetCheckTest, AnIntactSnapshotPasses) {
    freeze(hash, digest_of(hash));
    EXPECT_EQ(check(), "ok");
    auto conn = database().acquire();
    // The same set asked for under another data space is reported as not existing, not as corrupt.
    EXPECT_EQ(verify_sealed_skill_set_snapshot(conn->get(), core::new_uuid_v4(), set).error(), "技能库对象不存在");
}

// The digest is computed from the altered hash, so the set is consistent in itself; only the
// comparison with the registered revision can expose it.
TEST_F(SkillSetCheckTest, AnEntryThatNoLongerMatchesItsRevisionIsCorrupt) {
    const std::string other(64, 'e');
    freeze(other, digest_of(other));
    EXPECT_EQ(check(), "技能库数据损坏：run skill_set_snapshot content_digest 与 registry revision 内容不一致");
}

// The entry agrees with its revision and the count is right, leaving the stored digest as the only
// mismatch.
TEST_F(SkillSetCheckTest, AWrongDigestOrCountIsCorrupt) {
    freeze(hash, std::string(64, 'd'));
    EXPECT_EQ(check(), "技能库数据损坏：run skill_set_snapshot content_digest 与 registry 实际内容不一致");
}

// The header claims 2 entries while one is stored; hash and digest are both correct for that one.
TEST_F(SkillSetCheckTest, ACountThatDiffersIsCorrupt) {
    freeze(hash, digest_of(hash), 2);
    EXPECT_EQ(check(), "技能库数据损坏：run 快照条目数与 registry revision 不一致");
}

// Count and digest fit a set without entries, so the missing seal alone causes the refusal.
TEST_F(SkillSetCheckTest, AnUnsealedSnapshotIsRefused) {
    exec("INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" + set +
         "', '" + space + "', 0, '" + std::string(kEmptySkillSetDigest) + "', '2026-01-01T00:00:00+00:00')");
    EXPECT_EQ(check(), "技能库数据损坏：run 引用的技能集快照尚未冻结");
}

}  // namespace
}  // namespace qm::agent_store
