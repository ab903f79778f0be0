/*
 * Runs the store functions against a real business database and a real credential broker in a
 * temporary home. Health is written through the public functions and then checked with plain SQL
 * as well as the reader, so the stored document's form is tested too. The tests expect to start
 * without any device group.
 */
#include "channels/collaboration/device_store.h"

#include <gtest/gtest.h>

#include "channels/collaboration/device_sync_test_support.h"
#include "foundation/credentials/credential_broker.h"
#include "fs_test_support.h"

namespace qm::collaboration {
namespace {

using namespace qm::collaboration::testing;

// Returns the first column of the first row as text, so numbers compare as strings such as "0". A
// failed query, no row and SQL NULL all give nullopt.
std::optional<std::string> scalar(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    auto st = (*conn)->query(sql);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || st->column_is_null(0)) return std::nullopt;
    return st->column_text(0);
}

TEST(DeviceStore, ActiveGroupIsTheNewestActiveOne) {
    auto& database = db::testing::shared_business_database();
    // The outer result must hold a value here: no group is an empty optional, not an error.
    EXPECT_EQ(*load_active_device_group(database), std::nullopt);
    // The final `false` inserts the group as not active, so it must not be chosen.
    insert_group(database, "old", "me", "2026-01-01T00:00:00+00:00", false);
    insert_group(database, "g1", "me", "2026-02-01T00:00:00+00:00");
    auto group = load_active_device_group(database);
    ASSERT_TRUE(group && *group);
    EXPECT_EQ((*group)->group_id, "g1");
    EXPECT_EQ((*group)->group_name, "我的设备组");
    EXPECT_EQ((*group)->credential_revision, 1);
    // A second active group is refused by the database itself.
    auto conn = database.acquire();
    EXPECT_FALSE((*conn)->exec("INSERT INTO premium_device_groups VALUES ('g2', 'x', 'me', 'h', 1, 1, 'active', NULL, "
                               "'2026-03-01T00:00:00+00:00', '2026-03-01T00:00:00+00:00')"));
}

TEST(DeviceStore, HealthUpsertsOneDocumentAndKeepsOnlyKnownCodes) {
    auto& database = db::testing::shared_business_database();
    // Without a group nothing is written.
    record_device_sync_health(database, "连接设备失败：连接超时");
    // Recording without a group succeeds quietly, and the insert's SELECT is never reached.
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM premium_device_runtime_state"), "0");

    insert_group(database, "g1", "me");
    record_device_sync_health(database, "连接设备失败：连接超时");
    EXPECT_EQ(scalar(database, "SELECT json_extract(state_value_json, '$.runtimeIssue.category') || '/' || "
                               "json_extract(state_value_json, '$.runtimeIssue.reason') FROM premium_device_runtime_state"),
              "network/connectTimeout");
    auto issue = read_device_sync_health(database, "g1");
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->reason, "connectTimeout");

    // This text has a category but no connection code, so the reason is stored as JSON null. The
    // row is updated, not added: the revision goes from 1 to 2 under the same id.
    record_device_sync_health(database, "设备同步正在另一个应用实例中运行");
    EXPECT_EQ(scalar(database, "SELECT state_revision || ' ' || runtime_state_id || ' ' || "
                               "json_type(state_value_json, '$.runtimeIssue.reason') FROM premium_device_runtime_state"),
              "2 runtime-health-g1 null");
    // Clearing is a write as well, so the revision becomes 3. The query joins it to the JSON type
    // of `runtimeIssue`, giving "3null".
    clear_device_sync_health(database);
    EXPECT_EQ(scalar(database, "SELECT state_revision || json_type(state_value_json, '$.runtimeIssue') "
                               "FROM premium_device_runtime_state"),
              "3null");
    EXPECT_FALSE(read_device_sync_health(database, "g1"));

    // A stored code that is not one of ours reads as none.
    exec_ok(database, "UPDATE premium_device_runtime_state SET state_value_json = "
                      "'{\"runtimeIssue\":{\"category\":\"strange\",\"reason\":null}}'");
    EXPECT_FALSE(read_device_sync_health(database, "g1"));
    EXPECT_EQ(collect_device_sync_diagnostics(database).runtime_issue_category, std::nullopt);

    // A retired group is left alone.
    auto done = upsert_device_sync_health(database, "gone", RuntimeIssue{"data", std::nullopt});
    EXPECT_TRUE(done);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM premium_device_runtime_state"), "1");
}

TEST(DeviceStore, Diagnostics) {
    auto& database = db::testing::shared_business_database();
    EXPECT_EQ(device_sync_diagnostics_json(collect_device_sync_diagnostics(database)),
              R"({"configured":false,"peerCount":0,"pairingOpen":false,"runtimeIssueCategory":null})");
    insert_group(database, "g1", "me");
    // Of these three peers only `other` counts: `me` is the local device and `left` is inserted as
    // not active.
    insert_peer(database, "g1", "me", "本机");
    insert_peer(database, "g1", "other", "书房");
    insert_peer(database, "g1", "left", "旧电脑", false);
    // This session expired in 2020, so pairing is still closed; the one ending in 2999 below opens
    // it.
    insert_session(database, "g1", "s-old", "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(device_sync_diagnostics_json(collect_device_sync_diagnostics(database)),
              R"({"configured":true,"peerCount":1,"pairingOpen":false,"runtimeIssueCategory":null})");
    insert_session(database, "g1", "s-new", "2999-01-01T00:00:00+00:00");
    record_device_sync_health(database, "mDNS 启动失败：Daemon not running");
    EXPECT_EQ(device_sync_diagnostics_json(collect_device_sync_diagnostics(database)),
              R"({"configured":true,"peerCount":1,"pairingOpen":true,"runtimeIssueCategory":"listen"})");
}

// The first case shows that COMPUTERNAME wins over HOSTNAME and that its outer spaces are kept.
// The second leaves COMPUTERNAME without a value, so HOSTNAME is used.
TEST(DeviceStore, LocalDeviceName) {
    struct Case {
        std::optional<std::string> computer, host;
        std::string expected;
    };
    const Case cases[] = {
        {"  办公室  ", "ignored", "  办公室  "},
        {std::nullopt, "laptop", "laptop"},
    };
    for (const Case& c : cases) {
        qm::testing::ScopedEnv a("COMPUTERNAME", c.computer);
        qm::testing::ScopedEnv b("HOSTNAME", c.host);
        EXPECT_EQ(local_device_name(), c.expected);
    }
    // Blank: the kernel's name is not asked once a variable was given.
    qm::testing::ScopedEnv a("COMPUTERNAME", std::string("   "));
    qm::testing::ScopedEnv b("HOSTNAME", std::string("laptop"));
    EXPECT_EQ(local_device_name(), "Linux 电脑");
}

TEST(DeviceStore, LeaseGivesTheSecretOnce) {
    qm::testing::TempDir home;
    // Set before the layout and the broker are made, so that a data path taken from the
    // environment leads into the temporary home.
    qm::testing::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
    auto paths = db::testing::fresh_layout(home);
    std::filesystem::create_directories(paths.credentials_dir);
    auto broker = credentials::open_credential_broker(paths);
    ASSERT_TRUE(broker) << broker.error().text();
    credentials::BrokerSaveRequest save;
    // The credential is saved for group `g1` under the same provider that the lease below names.
    save.owner_scope = {credentials::CredentialOwnerScope::Scope::DeviceGroup, "g1"};
    save.provider_or_connector_id = std::string(kGroupKeyProvider);
    save.kind = credentials::CredentialKind::sync_key;
    // 32 equal bytes, compared in full after the lease to show that the secret comes back
    // unchanged.
    const std::string key(32, '\x07');
    save.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    auto saved = broker->save_broker_credential(std::move(save));
    ASSERT_TRUE(saved) << saved.error().text();
    auto secret = lease_device_sync_secret(*broker, saved->handle.text(), saved->revision, kGroupKeyProvider);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret->bytes().data()), secret->size()), key);
    // Fails while the handle is parsed, so the fixed message is returned and not a broker error.
    auto bad = lease_device_sync_secret(*broker, "not-a-handle", 1, kGroupKeyProvider);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "设备同步凭据定位器无效");
    // The handle is valid, but this revision was not saved. A lease is bound to one exact revision
    // and does not fall back to the stored one.
    EXPECT_FALSE(lease_device_sync_secret(*broker, saved->handle.text(), saved->revision + 1, kGroupKeyProvider));
}

}  // namespace
}  // namespace qm::collaboration
