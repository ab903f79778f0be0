/*
 * Runs the team store's calls against a real database and credential broker and checks both what
 * they return and what they leave behind. Each test builds its own Installation, so rows, counters
 * and vault entries start fresh and no order between tests matters. Within a test the order does
 * matter: a later step relies on the rows written by earlier ones. Results are read back through
 * the store's own loaders or, where those hide a column such as created_at, through raw SQL.
 * Chinese error texts are compared literally, so rewording one in the store breaks the test that
 * names it.
 */
#include "channels/team/team_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/credentials/credential_broker.h"
#include "channels/team/team_test_support.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;

// The vault tests need a team id for the owner scope; the membership and purge tests pass short
// ids such as t1 instead.
constexpr std::string_view kTeam = "3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091";

TEST(TeamVault, StoreLoadAndDelete) {
    Installation in;
    auto empty = store_team_secret(*in.broker, kTeam, kGroupKeyKind, "", credentials::CredentialKind::sync_key);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "凭据输入无效：secret must not be empty");

    // Thirty-two unprintable bytes: the load below must return them unchanged, with no text
    // handling on the way.
    const std::string key(32, '\x07');
    auto a = store_team_secret(*in.broker, kTeam, kGroupKeyKind, key, credentials::CredentialKind::sync_key);
    // Storing the same bytes twice must give two entries with separate handles. Sharing one entry
    // would let the deletion of a further down destroy b as well.
    auto b = store_team_secret(*in.broker, kTeam, kGroupKeyKind, key, credentials::CredentialKind::sync_key);
    // The message is evaluated only when the assertion fails, so one of the two does hold an
    // error: a's if a failed, otherwise b's. Calling error() on a result that holds a value would
    // be undefined.
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    EXPECT_NE(a->handle, b->handle);
    // 32 hex digits and 4 hyphens make 36.
    EXPECT_EQ(a->handle.size(), 36u);
    EXPECT_TRUE(core::parse_uuid(a->handle));
    auto loaded = load_team_secret(*in.broker, a->handle, a->revision, kGroupKeyKind);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, key);
    // Every read leases afresh; a stale revision or another kind is refused.
    EXPECT_TRUE(load_team_secret(*in.broker, a->handle, a->revision, kGroupKeyKind));
    EXPECT_FALSE(load_team_secret(*in.broker, a->handle, a->revision + 1, kGroupKeyKind));
    // The kind has to match at load time too, so a group key's handle cannot be used to fetch it
    // as a pairwise key.
    EXPECT_FALSE(load_team_secret(*in.broker, a->handle, a->revision, kPairwiseKeyKind));
    auto bad = load_team_secret(*in.broker, "not-a-handle", 1, kGroupKeyKind);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "团队凭据定位器无效");

    // Deletion returns nothing, so its effect can only be seen from the outside: first by a
    // refused load, then in the vault's metadata.
    delete_team_secret(*in.broker, a->handle, a->revision);
    EXPECT_FALSE(load_team_secret(*in.broker, a->handle, a->revision, kGroupKeyKind));
    // The entry and its sealed secret leave the vault, not only its use.
    auto gone = in.broker->get_credential_metadata(*credentials::CredentialHandle::parse(a->handle));
    // Two layers: the query itself succeeds, and the empty optional inside says that no such entry
    // exists.
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
    // Of three store calls the empty secret was refused and a was deleted, which leaves b alone. A
    // count of 2 would mean that one of those left an entry behind.
    EXPECT_EQ(in.broker->list_credential_metadata({credentials::CredentialOwnerScope::Scope::Team, std::string(kTeam)})
                  ->size(),
              1u);
    delete_team_secret(*in.broker, a->handle, a->revision);  // already gone
    delete_team_secret(*in.broker, "garbage", 1);
    // The two deletions above must do nothing; the untouched b shows that they did not reach a
    // neighbouring entry.
    EXPECT_TRUE(load_team_secret(*in.broker, b->handle, b->revision, kGroupKeyKind));
}

TEST(TeamVault, PairwiseReferenceReplacesAndRemovesTheOldSecret) {
    Installation in;
    auto first = store_team_secret(*in.broker, kTeam, kPairwiseKeyKind, "k1", credentials::CredentialKind::sync_key);
    auto second = store_team_secret(*in.broker, kTeam, kPairwiseKeyKind, "k2", credentials::CredentialKind::sync_key);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(save_team_pairwise_key_ref(in.db(), *in.broker, kTeam, "peer", *first));
    // Taken before the replacement, to show later that the row is updated in place and keeps its
    // first write time. No WHERE is needed while the table holds a single row.
    const auto created = in.scalar("SELECT created_at FROM premium_team_pairwise");
    // The same handle again leaves the vault entry alone.
    ASSERT_TRUE(save_team_pairwise_key_ref(in.db(), *in.broker, kTeam, "peer", *first));
    // Here the replaced reference and the new one are the same. Removing the old entry without
    // comparing them would destroy the key the row still points to.
    EXPECT_TRUE(load_team_secret(*in.broker, first->handle, first->revision, kPairwiseKeyKind));
    ASSERT_TRUE(save_team_pairwise_key_ref(in.db(), *in.broker, kTeam, "peer", *second));
    auto ref = load_team_pairwise_key_ref(in.db(), kTeam, "peer");
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ(**ref, *second);
    EXPECT_EQ(in.scalar("SELECT created_at FROM premium_team_pairwise"), created);
    EXPECT_FALSE(load_team_secret(*in.broker, first->handle, first->revision, kPairwiseKeyKind));
    EXPECT_EQ(*in.broker->get_credential_metadata(*credentials::CredentialHandle::parse(first->handle)), std::nullopt);
    EXPECT_EQ(*load_team_secret(*in.broker, second->handle, second->revision, kPairwiseKeyKind), "k2");
    // An unknown peer is a successful answer with nothing in it, not an error.
    EXPECT_EQ(*load_team_pairwise_key_ref(in.db(), kTeam, "other"), std::nullopt);
}

TEST(TeamReplayGuard, AcceptsOnlyNewNumbersWithinTheWindow) {
    Installation in;
    // Flattens the result to one string, so that the table below can state acceptance and each
    // refusal text in the same column.
    auto accept = [&](std::string_view sender, std::string_view domain, std::int64_t seq) {
        auto r = accept_team_inbound_seq(in.db(), kTeam, sender, domain, seq);
        return r ? std::string("ok") : r.error().text;
    };
    const std::string replay(kReplayRefused);
    struct Step {
        std::string_view sender, domain;
        std::int64_t seq;
        std::string expected;
    };
    // The steps run in order on one database. For sender a in g:1 the last number goes 1, 5, 6, so
    // 3 is refused after 5. A sender with no row counts from 0: 1,048,577 exceeds the window of
    // 1,048,576, and since a refusal records nothing, 1,048,576 still passes afterwards. For d the
    // last number is 10, so the highest accepted is 10 + 1,048,576 = 1,048,586.
    const Step steps[] = {
        {"a", "g:1", 1, "ok"},
        {"a", "g:1", 1, replay},
        {"a", "g:1", 5, "ok"},
        {"a", "g:1", 3, replay},
        {"a", "g:1", 6, "ok"},
        {"b", "g:1", 6, "ok"},  // another sender
        {"a", "g:2", 6, "ok"},  // another key domain
        {"a", "g:1", 0, "团队通道序号无效"},
        {"a", "g:1", -4, "团队通道序号无效"},
        {"c", "g:1", 1'048'577, "团队通道序号跳跃过大"},
        {"c", "g:1", 1'048'576, "ok"},
        {"d", "g:1", 10, "ok"},
        {"d", "g:1", 1'048'587, "团队通道序号跳跃过大"},
        {"d", "g:1", 1'048'586, "ok"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(accept(s.sender, s.domain, s.seq), s.expected) << s.sender << " " << s.domain << " " << s.seq;
    // Still 6 after the refused 0 and -4, and untouched by sender b and domain g:2, which have
    // rows of their own.
    EXPECT_EQ(in.scalar("SELECT last_seq FROM premium_team_seen_seq WHERE sender_device_id = 'a' AND key_domain = 'g:1'"),
              "6");
    // The lambda above drops the status, so it is checked here on a direct call: 2 lies below the
    // recorded 6.
    auto refused = accept_team_inbound_seq(in.db(), kTeam, "a", "g:1", 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
}

TEST(TeamReplayGuard, ConcurrentDeliveriesOfOneNumberAcceptOnce) {
    Installation in;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // Four threads deliver number 3 at once. If the store read the last number and wrote it in
    // separate steps, two threads could both see it below 3 and both be accepted.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (accept_team_inbound_seq(in.db(), kTeam, "a", "p:x", 3)) ++accepted;
        });
    // The threads use locals by reference, so they must finish before the count is read and before
    // those locals go. Destroying a thread that is still joinable would also end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
}

TEST(TeamReplayGuard, OutboundNumbersStartAtOneAndRestartAfterClearing) {
    Installation in;
    EXPECT_EQ(*next_team_outbound_seq(in.db(), kTeam, "g:1"), 1u);
    EXPECT_EQ(*next_team_outbound_seq(in.db(), kTeam, "g:1"), 2u);
    EXPECT_EQ(*next_team_outbound_seq(in.db(), kTeam, "p:peer"), 1u);
    // The column holds the number to hand out next, not the last one used: after 1 and 2 it reads
    // 3.
    EXPECT_EQ(in.scalar("SELECT next_seq FROM premium_team_outbound_seq WHERE key_domain = 'g:1'"), "3");
    // Raises the inbound side to 9, so that accepting 1 after the clearing proves that both
    // directions were reset, not only the outbound counter.
    ASSERT_TRUE(accept_team_inbound_seq(in.db(), kTeam, "a", "g:1", 9));
    ASSERT_TRUE(clear_team_key_domain_seqs(in.db(), kTeam, "g:1"));
    EXPECT_EQ(*next_team_outbound_seq(in.db(), kTeam, "g:1"), 1u);
    EXPECT_TRUE(accept_team_inbound_seq(in.db(), kTeam, "a", "g:1", 1));
    // The pairwise domain was not cleared and goes on from its first number to 2.
    EXPECT_EQ(*next_team_outbound_seq(in.db(), kTeam, "p:peer"), 2u);
}

TEST(TeamReplayGuard, InvalidatingPairwiseKeysKeepsTheGroupCounters) {
    Installation in;
    for (std::string_view peer : {"A", "B"}) {
        auto s = store_team_secret(*in.broker, kTeam, kPairwiseKeyKind, "k", credentials::CredentialKind::sync_key);
        ASSERT_TRUE(s);
        ASSERT_TRUE(save_team_pairwise_key_ref(in.db(), *in.broker, kTeam, peer, *s));
        // Each peer gets a counter in both directions, since invalidation has to clear the
        // outbound and the inbound table alike.
        ASSERT_TRUE(next_team_outbound_seq(in.db(), kTeam, pairwise_key_domain(peer)));
        ASSERT_TRUE(accept_team_inbound_seq(in.db(), kTeam, peer, pairwise_key_domain(peer), 1));
    }
    ASSERT_TRUE(next_team_outbound_seq(in.db(), kTeam, group_key_domain(1)));
    ASSERT_TRUE(accept_team_inbound_seq(in.db(), kTeam, "A", group_key_domain(1), 1));
    ASSERT_TRUE(invalidate_team_pairwise_keys(in.db(), kTeam));
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_pairwise"), "0");
    // group_concat joins the domains of all rows, so a bare g:1 shows in one comparison that p:A
    // and p:B are gone and the group counter remains. The inbound row kept below belongs to peer
    // A, whose pairwise key was dropped.
    EXPECT_EQ(in.scalar("SELECT group_concat(key_domain) FROM premium_team_outbound_seq"), "g:1");
    EXPECT_EQ(in.scalar("SELECT group_concat(key_domain) FROM premium_team_seen_seq"), "g:1");
}

// Builds a complete membership with fixed values, so that a loaded row can be compared as a whole.
// Revisions and the group epoch keep their default of 1, h1 and h2 refer to no vault entry, and a
// role text other than "leader" gives a member.
TeamMembership membership(std::string team_id, std::string state, std::string role = "leader") {
    TeamMembership m;
    m.team_id = std::move(team_id);
    m.team_name = "尽调一组";
    m.local_member_id = "member-1";
    m.local_device_id = "device-1";
    m.role = role == "leader" ? TeamRole::leader : TeamRole::member;
    m.display_name = "王律师";
    m.color = "#336699";
    m.leader_pubkey_hex = std::string(64, 'a');
    m.identity_handle = "h1";
    m.identity_pubkey_hex = std::string(64, 'b');
    m.group_key_handle = "h2";
    m.lifecycle_state = std::move(state);
    return m;
}

TEST(TeamMembershipStore, CurrentMembershipIsActiveOrLeavePending) {
    Installation in;
    EXPECT_EQ(*load_team_membership(in.db()), std::nullopt);
    // The row is stored but a "left" team is not current, so the load still answers none.
    ASSERT_TRUE(save_team_membership(in.db(), membership("t-left", "left")));
    EXPECT_EQ(*load_team_membership(in.db()), std::nullopt);
    ASSERT_TRUE(save_team_membership(in.db(), membership("t1", "active")));
    // Moves t1 back to a fixed time, so that the t2 row saved next is the newer one even if both
    // writes fell on the same clock reading.
    in.exec("UPDATE premium_team_membership SET updated_at = '2026-01-01T00:00:00+00:00' WHERE team_id = 't1'");
    auto m = load_team_membership(in.db());
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, membership("t1", "active"));
    // A newer leave_pending row is the current one.
    ASSERT_TRUE(save_team_membership(in.db(), membership("t2", "leave_pending")));
    EXPECT_EQ((*load_team_membership(in.db()))->team_id, "t2");
    // At most one active membership.
    EXPECT_FALSE(save_team_membership(in.db(), membership("t3", "active")));
    // Saving again keeps the first write time.
    const auto created = in.scalar("SELECT created_at FROM premium_team_membership WHERE team_id = 't1'");
    // Saving t1 as active again does not break the limit of one active team, because it updates
    // its own row.
    auto changed = membership("t1", "active");
    changed.group_epoch = 2;
    ASSERT_TRUE(save_team_membership(in.db(), changed));
    EXPECT_EQ(in.scalar("SELECT created_at FROM premium_team_membership WHERE team_id = 't1'"), created);
    EXPECT_EQ(in.scalar("SELECT group_epoch FROM premium_team_membership WHERE team_id = 't1'"), "2");
}

TEST(TeamMembershipStore, StoredRoleIsReadExactly) {
    Installation in;
    ASSERT_TRUE(save_team_membership(in.db(), membership("t1", "active")));
    // Written by raw SQL because the enum cannot express a wrong role. The load must fail rather
    // than fall back to member, the struct's default.
    in.exec("UPDATE premium_team_membership SET role = 'leaders'");
    auto m = load_team_membership(in.db());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "团队角色无效");
    // Wrong case, a leading space, an unknown word and an empty text: the parser neither trims nor
    // folds case.
    for (std::string_view bad : {"Leader", " member", "admin", ""}) {
        auto r = parse_team_role(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "团队角色无效");
    }
    EXPECT_EQ(*parse_team_role("member"), TeamRole::member);
}

TEST(TeamTicketsStore, FailuresRevokeAtTheLimitAndConsumeOnce) {
    Installation in;
    // Two tickets, one to be used up by failures and one to be consumed. They share a secret
    // handle and fingerprint, so only the ticket id tells them apart.
    for (std::string_view id : {"t-a", "t-b"})
        ASSERT_TRUE(insert_join_ticket(in.db(), {std::string(id), std::string(kTeam), {"h", 1}, std::string(64, 'c'),
                                                 "2099-01-01T00:00:00+00:00"}));
    for (int i = 1; i <= 4; ++i) {
        auto r = record_join_ticket_failure(in.db(), "t-a", 5);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->failed_attempts, i);
        EXPECT_EQ(r->ticket_state, "pending");
    }
    // With a limit of 5, failures 1 to 4 leave the ticket pending; the fifth returns the count 5
    // and the revoked state together.
    auto fifth = record_join_ticket_failure(in.db(), "t-a", 5);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->failed_attempts, 5);
    EXPECT_EQ(fifth->ticket_state, "revoked");
    // A revoked ticket is no longer pending, so a further failure is an error and not a sixth
    // count.
    auto after = record_join_ticket_failure(in.db(), "t-a", 5);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "入队票已使用或已作废");

    auto conn = in.db().acquire();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(consume_join_ticket(**conn, "t-a"));
    ASSERT_TRUE(consume_join_ticket(**conn, "t-b"));
    auto twice = consume_join_ticket(**conn, "t-b");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "入队票已使用或已作废");
    conn->release();
    // Consuming must stamp both columns with the same time; SQLite gives 1 for a true comparison.
    EXPECT_EQ(in.scalar("SELECT consumed_at = updated_at FROM premium_team_join_tickets WHERE ticket_id = 't-b'"), "1");
    EXPECT_FALSE(record_join_ticket_failure(in.db(), "t-b", 5));
}

TEST(TeamRuntimeStore, RuntimeErrorAndListenPort) {
    Installation in;
    // 5000 characters go in and 4096 are kept: a long message is cut, not refused.
    ASSERT_TRUE(record_team_runtime_error(in.db(), kTeam, "bind", std::string(5000, 'x')));
    EXPECT_EQ(in.scalar("SELECT length(last_error_message) FROM premium_team_runtime_state"), "4096");
    // Recording an error creates the row without a port. The loader reports that null as no port,
    // not as 0.
    EXPECT_EQ(in.scalar("SELECT listen_port FROM premium_team_runtime_state"), std::nullopt);
    EXPECT_EQ(*load_team_listen_port(in.db(), kTeam), std::nullopt);
    ASSERT_TRUE(record_team_listen_port(in.db(), kTeam, 48213));
    // Each of the two writers must leave the other's column alone: the port survives a new error.
    // The missing message clears the old text instead of keeping it beside the new kind.
    ASSERT_TRUE(record_team_runtime_error(in.db(), kTeam, "network", std::nullopt));
    EXPECT_EQ(*load_team_listen_port(in.db(), kTeam), 48213);
    EXPECT_EQ(in.scalar("SELECT last_error_kind FROM premium_team_runtime_state"), "network");
    EXPECT_EQ(in.scalar("SELECT last_error_message FROM premium_team_runtime_state"), std::nullopt);
    // Characters, not bytes, are counted.
    std::string wide;
    // This character takes 3 bytes in UTF-8, so the text is 12,300 bytes long. A limit of 4096
    // bytes would keep about 1365 characters, while the expected length is 4096 characters.
    for (int i = 0; i < 4100; ++i) wide += "队";
    ASSERT_TRUE(record_team_runtime_error(in.db(), kTeam, "data", wide));
    EXPECT_EQ(in.scalar("SELECT length(last_error_message) FROM premium_team_runtime_state"), "4096");
    auto bad_kind = record_team_runtime_error(in.db(), kTeam, "bad kind", std::nullopt);
    ASSERT_FALSE(bad_kind);
    EXPECT_TRUE(bad_kind.error().starts_with("写入团队运行状态失败: "));
}

TEST(TeamRuntimeStore, AListenerThatStartedClearsTheRecordedIssue) {
    Installation in;
    ASSERT_TRUE(record_team_listen_port(in.db(), kTeam, 48213));
    ASSERT_TRUE(record_team_runtime_error(in.db(), kTeam, "permission", std::string("没有可用的局域网地址")));
    EXPECT_EQ(in.scalar("SELECT last_error_kind FROM premium_team_runtime_state"), "permission");
    // A new port alone is no started listener: the issue stays until the
    // start has gone all the way.
    ASSERT_TRUE(record_team_listen_port(in.db(), kTeam, 48214));
    // Joins kind and port into one value, so a single comparison shows the new port stored and the
    // old issue still there.
    EXPECT_EQ(in.scalar("SELECT last_error_kind || listen_port FROM premium_team_runtime_state"), "permission48214");
    ASSERT_TRUE(clear_team_runtime_error(in.db(), kTeam));
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_runtime_state WHERE last_error_kind IS NULL AND "
                        "last_error_message IS NULL AND listen_port = 48214"),
              "1");
}

TEST(TeamRuntimeStore, PresenceAndEndpointsAreUpserted) {
    Installation in;
    ASSERT_TRUE(touch_team_presence(in.db(), kTeam, "m1", "d1", "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE(touch_team_presence(in.db(), kTeam, "m1", "d1", "2026-01-02T00:00:00+00:00"));
    // The count 1 stands directly before the timestamp, hence "12026-01-02": one row, carrying the
    // later time.
    EXPECT_EQ(in.scalar("SELECT count(*) || last_seen_at FROM premium_team_presence"), "12026-01-02T00:00:00+00:00");
    ASSERT_TRUE(save_team_peer_endpoint(in.db(), kTeam, "d1", "10.77.0.2", 4000));
    ASSERT_TRUE(save_team_peer_endpoint(in.db(), kTeam, "d1", "10.77.0.3", 4001));
    auto list = list_team_peer_endpoints(in.db(), kTeam);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // Address and port are both replaced for the same device; no second endpoint is added.
    EXPECT_EQ(list->front(), (TeamPeerEndpoint{"d1", "10.77.0.3", 4001}));
    // Port 0 names no port a peer could be reached at, and the save refuses it.
    EXPECT_FALSE(save_team_peer_endpoint(in.db(), kTeam, "d2", "10.77.0.4", 0));
}

TEST(TeamPurge, RemovesTheTeamInOneTransactionAndKeepsTheIdentity) {
    Installation in;
    ASSERT_TRUE(save_team_device_identity(in.db(), "device-1", std::string(64, 'b'), {"h1", 1}));
    for (std::string_view team : {"t1", "t2"}) {
        // Only one team may be active, so the second is saved as left.
        ASSERT_TRUE(save_team_membership(in.db(), membership(std::string(team), team == "t1" ? "active" : "left")));
        ASSERT_TRUE(next_team_outbound_seq(in.db(), team, "g:1"));
        ASSERT_TRUE(touch_team_presence(in.db(), team, "m", "d", "2026-01-01T00:00:00+00:00"));
    }
    // A statement that fails midway leaves every row in place.
    in.exec("CREATE TRIGGER refuse_purge BEFORE DELETE ON premium_team_presence "
            "BEGIN SELECT RAISE(ABORT, 'stop'); END");
    // The trigger aborts the purge at the presence table. Rows of other tables must then still be
    // there, including any whose deletion had already run in the same transaction.
    auto failed = purge_team_local_state(in.db(), "t1");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("清理团队本机状态失败: "));
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_outbound_seq WHERE team_id = 't1'"), "1");
    // The membership row is deleted last, so its survival alone would not prove a rollback; the
    // counter checked above adds to that.
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_membership WHERE team_id = 't1'"), "1");
}

TEST(TeamPurge, PurgeClearsOnlyTheTeam) {
    Installation in;
    ASSERT_TRUE(save_team_device_identity(in.db(), "device-1", std::string(64, 'b'), {"h1", 1}));
    for (std::string_view team : {"t1", "t2"}) {
        ASSERT_TRUE(save_team_membership(in.db(), membership(std::string(team), team == "t1" ? "active" : "left")));
        ASSERT_TRUE(next_team_outbound_seq(in.db(), team, "g:1"));
        ASSERT_TRUE(touch_team_presence(in.db(), team, "m", "d", "2026-01-01T00:00:00+00:00"));
    }
    ASSERT_TRUE(purge_team_local_state(in.db(), "t1"));
    // Joined over the whole table, so "t2" shows both that t1 is gone and that the other team's
    // row was spared.
    EXPECT_EQ(in.scalar("SELECT group_concat(team_id) FROM premium_team_membership"), "t2");
    EXPECT_EQ(in.scalar("SELECT group_concat(team_id) FROM premium_team_outbound_seq"), "t2");
    EXPECT_EQ(in.scalar("SELECT group_concat(team_id) FROM premium_team_presence"), "t2");
    // The identity belongs to the device, not to a team, and must outlive the purge.
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_device_identity"), "1");
}

}  // namespace
}  // namespace qm::collaboration::team
