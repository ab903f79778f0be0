/*
 * Takes queue entries from sealing through claiming to being applied, against a store database.
 * The fixture prepares a completed run and an envelope for the next run of the same session, and
 * each test enqueues through it. The reference time in a context decides whether an existing claim
 * may be taken over, so the tests vary it together with the key.
 */
#include <thread>

#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

class ContinuationTest : public test_support::StoreTest {
protected:
    // The base fixture comes first, because making a run and building the context both use its
    // database.
    void SetUp() override {
        StoreTest::SetUp();
        made = make_run("completed", true);
        next_run = core::new_uuid_v4();
        ctx = context();
    }
    // Builds the context by hand with a key of repeated bytes, so no master key file is needed and
    // another byte gives a wrong key. Each call takes a new reference time.
    ContinuationContext context(uint8_t key_byte = 7) {
        ContinuationContext c;
        c.pool = &database().pool();
        c.key.fill(key_byte);
        c.reference_time = core::now_rfc3339();
        return c;
    }
    // next_run is fixed in SetUp, so repeated calls within a test describe the same run.
    AgentRunEnvelope next_envelope() const {
        return envelope(next_run, made.session_id, made.snapshot_id,
                        case_domain::RunInvocation{case_domain::InteractiveInvocation{conversation}});
    }
    // The padding around the default body lets the tests see that it is trimmed. On failure the
    // empty id lets the calling test go on to its own checks.
    std::string enqueue(std::string_view body = "  请继续起草第二部分  ") {
        auto id = enqueue_continuation(ctx, next_envelope(), body, std::nullopt, 3, 2, ContinuationKind::follow_up);
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or("");
    }
    Made made;
    std::string next_run;
    ContinuationContext ctx;
};

TEST_F(ContinuationTest, EnqueueRefusesBadInputAndSealsTheTrimmedBody) {
    struct Case {
        std::string body;
        int64_t revision, epoch;
        std::string error;
    };
    // Each case breaks one rule: epoch 0, a negative revision, and a body of blanks.
    const std::vector<Case> cases = {
        {"x", 0, 0, "continuation input invalid:正文、session revision 或 next epoch 无效"},
        {"x", -1, 1, "continuation input invalid:正文、session revision 或 next epoch 无效"},
        {"   ", 0, 1, "continuation input invalid:正文、session revision 或 next epoch 无效"},
    };
    for (const auto& c : cases) {
        auto r = enqueue_continuation(ctx, next_envelope(), c.body, std::nullopt, c.revision, c.epoch,
                                      ContinuationKind::follow_up);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    auto no_run = next_envelope();
    no_run.run_id = " ";
    auto r = enqueue_continuation(ctx, no_run, "x", std::nullopt, 0, 1, ContinuationKind::follow_up);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "continuation input invalid:validated envelope 缺少 run id");

    const std::string id = enqueue();
    // Pins the sealed plaintext exactly: compact JSON, one key, body without its padding.
    EXPECT_EQ(scalar("SELECT body_sha256 FROM agent_continuation_queue WHERE id = '" + id + "'"),
              core::sha256_hex("{\"content\":\"请继续起草第二部分\"}"));
    EXPECT_EQ(scalar("SELECT validated_envelope_ref FROM agent_continuation_queue WHERE id = '" + id + "'"),
              core::sha256_hex(run_envelope_to_json(next_envelope())));
    // instr gives 0 when the text does not occur, so the body is not readable in the stored
    // column.
    EXPECT_EQ(scalar("SELECT instr(CAST(encrypted_body AS TEXT), '继续') FROM agent_continuation_queue WHERE id = '" +
                     id + "'"),
              "0");
    // A second entry for the same run is refused by the database, even with another body.
    auto dup = enqueue_continuation(ctx, next_envelope(), "again", std::nullopt, 3, 2, ContinuationKind::follow_up);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().text().starts_with("continuation database error:")) << dup.error().text();
}

TEST_F(ContinuationTest, OneClaimerAtATimeAndAppliedOnce) {
    const std::string id = enqueue();
    auto first = claim_continuation(ctx, id);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->claim_revision, 1);
    EXPECT_EQ(first->claim_token.size(), 36u);
    EXPECT_EQ(first->content, "请继续起草第二部分");
    EXPECT_EQ(first->expected_next_run_epoch, 2);

    // A claimer whose reference time is not later than the claim loses.
    auto early = ctx;
    // Equal to claimed_at, the limit case: the takeover condition is strictly earlier, so this
    // claimer loses.
    early.reference_time = scalar("SELECT claimed_at FROM agent_continuation_queue WHERE id = '" + id + "'");
    auto lost = claim_continuation(early, id);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), "continuation claim lost");

    // A later claimer (the recovery after a crash) takes it over.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto later = context();
    auto second = claim_continuation(later, id);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->claim_revision, 2);
    EXPECT_NE(second->claim_token, first->claim_token);

    auto conn = database().acquire();
    // The first claim still has its old token and revision 1, while the row is now at 2. The
    // second claim works once; after that the entry is no longer in the claimed state.
    EXPECT_FALSE(*mark_continuation_applied(conn->get(), *first));
    EXPECT_TRUE(*mark_continuation_applied(conn->get(), *second));
    EXPECT_FALSE(*mark_continuation_applied(conn->get(), *second));
    conn->release();
    // A fresh reference time does not help, since an applied entry is neither queued nor claimed.
    auto after = claim_continuation(context(), id);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "continuation claim lost");
}

TEST_F(ContinuationTest, AWrongKeyOrAMovedBodyDoesNotOpen) {
    const std::string id = enqueue();
    // The claim is written before the body is opened, so the wrong key still leaves the entry
    // claimed, as the state check below shows.
    auto wrong = claim_continuation(context(9), id);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "continuation encryption failed");
    EXPECT_EQ(scalar("SELECT state FROM agent_continuation_queue WHERE id = '" + id + "'"), "claimed");

    // The sealed columns never change.
    auto conn = database().acquire();
    // The database itself refuses to change the body, which is why the next step inserts a copy
    // instead of editing the row.
    auto upd = conn->get().execute("UPDATE agent_continuation_queue SET encrypted_body = x'00' WHERE id = ?1", id);
    ASSERT_FALSE(upd);
    EXPECT_NE(upd.error().text().find("continuation identity and encrypted body are immutable"), std::string::npos);
    // The same body under another run does not open.
    const std::string copy = core::new_uuid_v4();
    // The copy differs in id, run and queue state, and keeps the nonce, ciphertext and hash. The
    // run id is part of the authenticated data, so the right key is not enough to open it. Being
    // queued, the copy can be claimed with the older ctx.
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO agent_continuation_queue (id, data_space_id, session_id, kind, requested_run_id, "
        "validated_envelope_ref, expected_session_revision, expected_next_run_epoch, cipher, nonce, encrypted_body, "
        "body_sha256, state, claim_revision, created_at, updated_at) SELECT ?1, data_space_id, session_id, kind, ?2, "
        "validated_envelope_ref, expected_session_revision, expected_next_run_epoch, cipher, nonce, encrypted_body, "
        "body_sha256, 'queued', 0, created_at, updated_at FROM agent_continuation_queue WHERE id = ?3",
        copy, core::new_uuid_v4(), id));
    conn->release();
    auto moved = claim_continuation(ctx, copy);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "continuation encryption failed");
}

}  // namespace
}  // namespace qm::agent_store
