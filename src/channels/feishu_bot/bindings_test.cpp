/*
 * Runs the binding functions against a test database, so the states and revisions checked are
 * those kept in real rows. space() makes the local identity and returns the data space the
 * bindings are attached to, while exec() plants event and delivery rows directly and count() reads
 * back what a revoke or purge did to them. The cases that create bindings use different user ids,
 * so their rows do not meet even in one database. The last group of checks empties the
 * remote-bridge tables and compares a neighbouring table before and after.
 */
#include "channels/feishu_bot/bindings.h"

#include <gtest/gtest.h>

#include <tuple>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/local_identity.h"

namespace qm::feishu_bot {
namespace {

db::V5Database& database() { return db::testing::shared_business_database(); }

// The installation's data space, made as the first start makes it.
std::string space() {
    // The lookup below takes the installation id from the returned identity, not the uuid passed
    // in here, so it does not depend on whether the identity was new or already there.
    auto identity = db::ensure_local_identity(database().pool(), core::new_uuid_v4());
    EXPECT_TRUE(identity) << identity.error().text();
    auto s = resolve_bridge_data_space(database(), identity->principal.installation_id);
    EXPECT_TRUE(s) << s.error().text();
    // The expectation above has already failed the test by the time an empty id is returned.
    return s ? *s : std::string();
}

std::int64_t count(const std::string& sql) {
    auto conn = database().acquire();
    auto rows = (*conn)->query(sql);
    EXPECT_TRUE(rows);
    EXPECT_TRUE(*rows->step());
    return rows->column_int64(0);
}

// ASSERT_TRUE returns from the function it stands in, so this helper must be void. A statement
// that fails marks the test failed and prints its SQL, but the calling test goes on.
void exec(const std::string& sql) {
    auto conn = database().acquire();
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
}

// Follows one row through its whole life: pending at 1, active at 2, revoked at 3, pending again
// at 4. Every change of state costs one revision.
TEST(RemoteBindings, CreateActivateRevokeRenew) {
    const std::string ds = space();
    auto created = create_or_renew_binding(database(), "feishu", "tenant-1", "ou_1", ds);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->state, "pending");
    EXPECT_EQ(created->binding_revision, 1);
    // Asking again changes nothing.
    auto again = create_or_renew_binding(database(), "feishu", "tenant-1", "ou_1", ds);
    EXPECT_EQ(again->id, created->id);
    EXPECT_EQ(again->binding_revision, 1);

    auto active = activate_binding(database(), created->id, 1);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->state, "active");
    EXPECT_EQ(active->binding_revision, 2);
    // The row now stands at 2, so a caller still holding 1 has lost the race.
    EXPECT_EQ(activate_binding(database(), created->id, 1).error().kind, RemoteBridgeError::Kind::RevisionConflict);

    auto revoked = revoke_binding(database(), created->id, 2);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->state, "revoked");
    EXPECT_EQ(revoked->binding_revision, 3);
    // Revision 3 is the right one here; the state alone refuses. The compare covers both, and
    // either mismatch gives the same conflict.
    EXPECT_EQ(revoke_binding(database(), created->id, 3).error().text(), "远程对象 revision 冲突");
    EXPECT_EQ(activate_binding(database(), created->id, 3).error().kind, RemoteBridgeError::Kind::RevisionConflict);

    // A renewed binding keeps its id, one revision up, pending again.
    auto renewed = create_or_renew_binding(database(), "feishu", "tenant-1", "ou_1", ds);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->id, created->id);
    EXPECT_EQ(renewed->state, "pending");
    EXPECT_EQ(renewed->binding_revision, 4);
}

// The binding is active at revision 2 when the rows are planted, so revision 1 below stands for an
// earlier grant.
TEST(RemoteBindings, RevokeFailsWhatWasMadeUnderTheOldRevisionOnly) {
    const std::string ds = space();
    auto b = create_or_renew_binding(database(), "feishu", "t", "ou_2", ds);
    auto active = activate_binding(database(), b->id, b->binding_revision);
    ASSERT_TRUE(active);
    const std::string id = active->id;
    const std::string rev = std::to_string(active->binding_revision);
    const std::string hash(64, 'a');
    // Two events of the current revision: l1 is still open, l2 already finished.
    exec("INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, state, claimed_at, "
         "completed_at) VALUES ('l1', 'feishu', 'e1', '" + id + "', " + rev + ", 'claimed', 'x', NULL), "
         "('l2', 'feishu', 'e2', '" + id + "', " + rev + ", 'processed', 'x', 'x')");
    // d1 is waiting and d2 already sent with its receipt, both at revision 2; d3 is waiting too,
    // but under revision 1.
    exec("INSERT INTO feishu_delivery_outbox (id, binding_id, binding_revision, delivery_kind, idempotency_key, payload, "
         "payload_hash, state, created_at, updated_at, sent_at, transport_receipt) VALUES "
         "('d1', '" + id + "', " + rev + ", 'send_text', 'k1', x'00', '" + hash + "', 'pending', 'x', 'x', NULL, NULL), "
         "('d2', '" + id + "', " + rev + ", 'send_text', 'k2', x'00', '" + hash + "', 'sent', 'x', 'x', 'x', 'om_1'), "
         "('d3', '" + id + "', 1, 'send_text', 'k3', x'00', '" + hash + "', 'pending', 'x', 'x', NULL, NULL)");
    // Must change exactly the unfinished rows of revision 2, l1 and d1. Finished work keeps its
    // record.
    ASSERT_TRUE(revoke_binding(database(), id, active->binding_revision));
    EXPECT_EQ(count("SELECT count(*) FROM remote_event_ledger WHERE id = 'l1' AND state = 'rejected' AND error_code = 'binding_revoked'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM remote_event_ledger WHERE id = 'l2' AND state = 'processed'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM feishu_delivery_outbox WHERE id = 'd1' AND state = 'failed' AND last_error_code = 'binding_revoked'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM feishu_delivery_outbox WHERE id = 'd2' AND state = 'sent'"), 1);
    // An older revision's row stopped counting long ago and is left alone.
    EXPECT_EQ(count("SELECT count(*) FROM feishu_delivery_outbox WHERE id = 'd3' AND state = 'pending'"), 1);
}

TEST(RemoteBindings, TheDataSpaceIsThatOfThisInstallation) {
    const auto who = db::ensure_local_identity(database().pool(), core::new_uuid_v4());
    ASSERT_TRUE(who);
    // Comparing an expected with a plain value is false when it holds an error, so success needs
    // no check of its own.
    EXPECT_EQ(resolve_bridge_data_space(database(), who->principal.installation_id), who->data_space.id);
    // A principal left by another installation is not this one's.
    EXPECT_EQ(resolve_bridge_data_space(database(), core::new_uuid_v4()).error().kind, RemoteBridgeError::Kind::ScopeViolation);
}

TEST(RemoteBindings, RefusalsAndLookups) {
    // Before the first start made the installation's data space there is none.
    EXPECT_EQ(resolve_bridge_data_space(database(), core::new_uuid_v4()).error().kind, RemoteBridgeError::Kind::ScopeViolation);
    // A tenant of one space is refused as input and does not become a row.
    EXPECT_EQ(create_or_renew_binding(database(), "feishu", " ", "ou", space()).error().kind, RemoteBridgeError::Kind::InvalidInput);
    // An identity made only of white space is refused before any lookup.
    for (const auto& [transport, tenant, user] :
         {std::tuple{"feishu", "\u3000", "ou"}, {" \t", "t", "ou"}, {"feishu", "t", "\u3000 "}, {"feishu", "t", ""}})
        EXPECT_EQ(load_binding_by_identity(database(), transport, tenant, user).error().kind,
                  RemoteBridgeError::Kind::InvalidInput)
            << tenant << user;
    // A well-formed identity without a row is a different failure from a blank one, with its own
    // text.
    EXPECT_EQ(load_binding_by_identity(database(), "feishu", "t", "nobody").error().text(),
              "远程绑定未激活、已撤销或 revision 已失效");
    // An unknown id looks like a stale revision: callers cannot tell a missing row from a changed
    // one by the kind.
    EXPECT_EQ(activate_binding(database(), "no-such-id", 1).error().kind, RemoteBridgeError::Kind::RevisionConflict);
    EXPECT_EQ((RemoteBridgeError{RemoteBridgeError::Kind::Database, "disk I/O error"}).text(), "bridge database failure:disk I/O error");
}

TEST(RemoteBridgeErrors, TextsAndCodes) {
    using K = RemoteBridgeError::Kind;
    // One expectation per kind: the text for people and the code for machines.
    struct Row {
        K kind;
        const char* text;
        const char* code;
    };
    const Row rows[] = {
        {K::ScopeViolation, "远程访问超出冻结范围", "scope_violation"},
        {K::NotFound, "对象不存在", "not_found"},
        {K::Domain, "bridge domain failure:x", "internal"},
        {K::Database, "bridge database failure:x", "internal"},
        // The workbench's own failure keeps its one prefix.
        {K::Workbench, "bridge workbench failure:x", "internal"},
    };
    for (const auto& r : rows) {
        // Every row gets the detail "x", which shows that the kinds with a fixed text leave it out
        // while the others append it after the colon.
        const RemoteBridgeError e{r.kind, "x"};
        EXPECT_EQ(e.text(), r.text);
        EXPECT_EQ(e.code(), r.code);
    }
    // Log names: a variant's own name, "Internal" for the kinds that carry a failure.
    EXPECT_EQ((RemoteBridgeError{K::ScopeViolation, ""}).code_name(), "ScopeViolation");
    // These four share one log name, so only the text tells them apart.
    for (const K k : {K::Domain, K::ManagedContent, K::Database, K::Workbench})
        EXPECT_EQ((RemoteBridgeError{k, "x"}).code_name(), "Internal");
}

TEST(RemoteBindings, PurgeEmptiesEveryRemoteBridgeTableOnly) {
    const std::string ds = space();
    auto b = create_or_renew_binding(database(), "feishu", "t", "ou_purge", ds);
    ASSERT_TRUE(b);
    // A row that refers to the binding, so the purge has a dependent row to remove as well as the
    // binding itself.
    exec("INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, state, claimed_at) "
         "VALUES ('p1', 'feishu', 'e1', '" + b->id + "', 1, 'claimed', 'x')");
    // Compared before and after, not with a fixed number, because other cases may have made data
    // spaces too.
    const auto spaces_before = count("SELECT count(*) FROM data_spaces");
    ASSERT_TRUE(purge_remote_bridge_state(database()));
    EXPECT_EQ(count("SELECT count(*) FROM remote_channel_bindings"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM remote_event_ledger"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM data_spaces"), spaces_before);
    // Foreign keys are enforced again on the pooled connections.
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace qm::feishu_bot
