/*
 * Tests that drive read_bridge_credential_at against a real store in a temporary directory. The
 * fixture opens the store once to plant rows with raw SQL, and each read then goes through the
 * directory path, as a caller would. The refusal cases change one thing in a good seed and compare
 * the whole error text, so the wording is part of what is tested. The state column afterwards
 * shows how far a read got: a failed authentication leaves it as unreadable, while earlier
 * refusals do not.
 */
#include "foundation/credentials/bridge_read.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "foundation/db/pool.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;

// The pair has to satisfy the feishu_connector rule in bridge_consumer_may_access: one of two
// exact inventory ids, and a provider id starting with "feishu.".
constexpr const char* kSid = "settings:feishu_webhook_url";
constexpr const char* kPid = "feishu.reminder";
constexpr const char* kHandle = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
constexpr const char* kSecret = "https://open.feishu.cn/open-apis/bot/v2/hook/abc";

// Copies by explicit length, so a zero byte inside the secret would not cut the text short.
std::string text_of(const SecretBytes& s) {
    return std::string(reinterpret_cast<const char*>(s.bytes().data()), s.size());
}

class BridgeReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0700);
        // This first opening gives the tests a vault and a pool to seed with; the reads under test
        // are handed only the path.
        auto opened = open_bridge_store_at(dir.path(), clock);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        store.emplace(std::move(*opened));
    }

    // One credential, its envelope, metadata row and journal row.
    void seed(std::string_view secret = kSecret, const std::string& scope = "connector:feishu.reminder") {
        // The envelope is sealed for this identity. Scope, handle, provider id, revision 2 and
        // kind are repeated in the rows below and must stay in step with it, or a plain seed()
        // would no longer be readable.
        const BridgeCredentialIdentity id{scope, kHandle, kPid, 2, "webhook_secret"};
        auto env = store->vault->seal_bridge_secret(
            id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
        ASSERT_TRUE(env.has_value());
        // The handle is bound to ?1 by sql(); the callback supplies ?2 and ?3, which are blobs and
        // cannot be spliced into the text.
        sql("INSERT INTO credential_envelopes VALUES (?, 2, 1, 'xchacha20poly1305', ?, ?, 1)",
            [&](db::Statement& s) {
                (void)s.bind_blob(2, std::span<const std::uint8_t>(env->nonce));
                (void)s.bind_blob(3, std::span<const std::uint8_t>(env->ciphertext));
            });
        sql("INSERT INTO credential_metadata VALUES (?, '" + std::string(kPid) + "', 'webhook_secret', '" + scope +
            "', 2, 'valid', 1, 1, 1)");
        sql("INSERT INTO pending_migration_journal VALUES ('" + std::string(kSid) + "', ?, '" + std::string(kPid) +
            "', 'webhook_secret', '" + scope + "', 2, 1, 1, 1)");
    }

    // Runs `text`, binding the handle to ?1 when it has one.
    void sql(const std::string& text, const std::function<void(db::Statement&)>& more = {}) {
        // ASSERT macros return only from the function they stand in, so a failure here is recorded
        // but the calling test runs on.
        auto conn = store->pool->acquire();
        ASSERT_TRUE(conn.has_value());
        auto stmt = conn->get().prepare_uncached(text);
        ASSERT_TRUE(stmt.has_value()) << text << ": " << stmt.error().text();
        // Statements without parameters, such as the plain UPDATE and DELETE ones, skip the
        // binding.
        if (stmt->parameter_count() > 0) {
            ASSERT_TRUE(stmt->bind_text(1, kHandle).has_value());
        }
        // Runs after the handle is bound and before the statement is executed, so callers number
        // their own parameters from 2.
        if (more) more(*stmt);
        auto r = stmt->run();
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    }

    // Reads the first row without a WHERE clause, so it relies on the table holding just the one
    // seeded credential. Integer columns come back as decimal text.
    std::string metadata_text(const std::string& column) {
        auto conn = store->pool->acquire();
        auto stmt = conn->get().prepare_uncached("SELECT " + column + " FROM credential_metadata");
        EXPECT_TRUE(*stmt->step());
        return stmt->column_text(0);
    }

    std::expected<SecretBytes, std::string> read(BridgeConsumer consumer = BridgeConsumer::feishu_connector,
                                                 std::string pid = kPid) {
        return read_bridge_credential_at(dir.path(), BridgeCredentialRequest{consumer, kSid, std::move(pid)}, clock);
    }

    // Members are destroyed in reverse order, so the store is closed before the clock and the
    // directory go away.
    qm::testing::TempDir dir;
    core::ManualClock clock;
    std::optional<OpenBridgeStore> store;
};

// With no journal row the lookup yields none, which the reader reports as missing, with the
// inventory id and not a handle.
TEST_F(BridgeReadTest, EmptyStoreHasNoJournalEntry) {
    auto r = read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "credential_missing: settings:feishu_webhook_url");
}

TEST_F(BridgeReadTest, MappedCredentialIsReadOnce) {
    seed();
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(text_of(*r), kSecret);
    auto mapping = resolve_pending_mapping(*store, {BridgeConsumer::feishu_connector, kSid, kPid});
    ASSERT_TRUE(mapping.has_value());
    // The first star unwraps the result and the second the optional; revision 2 comes from the
    // seeded journal row.
    EXPECT_EQ(**mapping, (BridgePendingMapping{kHandle, 2}));
}

TEST_F(BridgeReadTest, RefusalsBeforeAnyDecryption) {
    struct Case {
        const char* name;
        std::string change;  // SQL run after seeding
        BridgeConsumer consumer;
        std::string pid;
        std::string error;
    };
    // Some cases differ only in which check stops them. "feishu.other" passes the consumer policy
    // by its prefix and fails against the journal. Scope "connector:feishu.x" parses and then
    // fails the comparison, whereas "device:x" has no known prefix and fails while the row is
    // parsed.
    const std::vector<Case> cases = {
        {"consumer not allowed", "", BridgeConsumer::llm_provider, kPid,
         "凭据消费方 llm_provider 不允许访问 feishu.reminder"},
        {"request for another provider", "", BridgeConsumer::feishu_connector, "feishu.other",
         "pending 凭据映射不匹配: provider_or_connector_id"},
        {"journal without revision", "UPDATE pending_migration_journal SET revision = NULL",
         BridgeConsumer::feishu_connector, kPid, "credential_unreadable: settings:feishu_webhook_url"},
        {"journal not authenticated", "UPDATE pending_migration_journal SET authenticated = 0",
         BridgeConsumer::feishu_connector, kPid, "credential_unreadable: settings:feishu_webhook_url"},
        {"kind differs", "UPDATE pending_migration_journal SET kind = 'app_token'", BridgeConsumer::feishu_connector,
         kPid, "pending 凭据映射不匹配: kind"},
        {"scope differs", "UPDATE pending_migration_journal SET owner_scope = 'connector:feishu.x'",
         BridgeConsumer::feishu_connector, kPid, "pending 凭据映射不匹配: owner_scope"},
        {"state revoked", "UPDATE credential_metadata SET state = 'revoked'", BridgeConsumer::feishu_connector, kPid,
         "credential_unreadable: settings:feishu_webhook_url"},
        {"state unknown", "UPDATE credential_metadata SET state = 'gone'", BridgeConsumer::feishu_connector, kPid,
         "凭据 metadata 损坏: unknown credential state: gone"},
        {"journal scope corrupt", "UPDATE pending_migration_journal SET owner_scope = 'device:x'",
         BridgeConsumer::feishu_connector, kPid, "凭据 metadata 损坏: unknown owner scope"},
    };
    for (const Case& c : cases) {
        // Each case starts from empty tables, so a change made by the one before cannot leak in
        // and metadata_text still sees a single row.
        sql("DELETE FROM pending_migration_journal");
        sql("DELETE FROM credential_metadata");
        sql("DELETE FROM credential_envelopes");
        seed();
        if (!c.change.empty()) sql(c.change);
        auto r = read(c.consumer, c.pid);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // A failed decryption would have set this state, so any other value shows the refusal came
        // before it.
        EXPECT_NE(metadata_text("state"), "unreadable") << c.name;
    }
}

TEST_F(BridgeReadTest, FailedAuthenticationMarksTheCredentialUnreadable) {
    seed("secret", "global");
    // The plaintext "secret" is 6 bytes and the Poly1305 tag 16, so 22 zero bytes keep the length
    // right and only the authentication fails.
    sql("UPDATE credential_envelopes SET ciphertext = zeroblob(22)");
    clock.advance(std::chrono::hours(1));
    auto r = read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("凭据认证解密失败（handle ") + kHandle + ", revision 2）");
    EXPECT_EQ(metadata_text("state"), "unreadable");
    // The manual clock starts at 1700000000000 ms; the hour added above is 3600000 ms, which shows
    // the marking took its time from the injected clock.
    EXPECT_EQ(metadata_text("updated_at_ms"), "1700003600000");
    // The second read meets the unreadable state and stops there, so its error differs from the
    // first.
    auto again = read();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "credential_unreadable: settings:feishu_webhook_url");
}

TEST_F(BridgeReadTest, MalformedEnvelopeRowFailsWithoutMarking) {
    seed();
    // SQLite keeps this setting per connection, so it counts for the UPDATE only when the pool
    // hands out the same connection again.
    sql("PRAGMA ignore_check_constraints = ON");
    // XChaCha20 takes a 24-byte nonce, so 12 bytes make the row malformed before any
    // authentication is tried. The caller sees the same text as for a failed one, but the state
    // stays valid.
    sql("UPDATE credential_envelopes SET nonce = zeroblob(12)");
    auto r = read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("凭据认证解密失败（handle ") + kHandle + ", revision 2）");
    EXPECT_EQ(metadata_text("state"), "valid");
}

TEST_F(BridgeReadTest, SecretThatIsNotUtf8IsRefused) {
    // The byte 0xff occurs nowhere in UTF-8. Sealing and decryption work on raw bytes, so the
    // refusal comes only when the lease is consumed.
    seed("\xff\xfe\xfd");
    auto r = read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "credential material 不是有效 UTF-8");
}

TEST(BridgeReadUnavailable, ForeignOwnedManifestStopsTheOpening) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "chown needs root";
    qm::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    // The first opening creates the manifest whose owner is then changed; the read has to open the
    // store afresh to notice.
    ASSERT_TRUE(open_bridge_store_at(dir.path()).has_value());
    const auto paths = credential_bridge_paths(dir.path());
    ASSERT_EQ(::chown(paths.manifest.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    auto r = read_bridge_credential_at(dir.path(), {BridgeConsumer::feishu_connector, kSid, kPid});
    ASSERT_FALSE(r.has_value());
    // Only the start of the message is compared, because what follows is not fixed by the test.
    EXPECT_EQ(r.error().rfind("凭据桥 owner 不匹配: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace qm::credentials
