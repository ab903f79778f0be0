/*
 * Tests the metadata reads against a real SQLite store in a temporary directory, and the views by
 * their exact JSON. The fixture opens the store and gives tests a raw SQL insert, which can leave
 * rows that the typed code would not accept. The tests then read those rows back through the
 * public functions and check the values, the error kinds and the order. The final test needs no
 * store and works on values built in memory.
 */
#include "foundation/credentials/credential_metadata.h"

#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/db/connection.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;

class CredentialMetadataTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the data root is looked up with XDG_DATA_HOME already
    // pointing at the temporary home. A failed ASSERT here keeps the test body from running with a
    // null store.
    void SetUp() override {
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root.has_value()) << root.error().text();
        paths = base::build_v5_paths(*root, base::AppVariant::Stable);
        fs::create_directories(paths.credentials_dir);
        auto opened = open_credential_store(paths, &clock);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        store = opened->metadata;
    }

    // Writes a row straight into the table, as another build might have left it.
    void insert(std::string_view handle, std::string_view scope, std::string_view kind = "api_key",
                std::string_view state = "valid", int secret_present = 0,
                std::string_view updated_at = "2026-01-02T03:04:05+00:00",
                std::optional<std::string> verified_at = std::nullopt) {
        auto conn = store->pool().acquire();
        ASSERT_TRUE(conn.has_value());
        // Provider, revision and origin are fixed and expires_at is NULL; the arguments must
        // follow the order of the placeholders, where verified_at comes before updated_at.
        auto r = (*conn)->execute(
            "INSERT INTO credential_metadata (handle, owner_scope, provider_or_connector_id, kind, revision, state, "
            "secret_present, origin, verified_at, expires_at, updated_at) "
            "VALUES (?, ?, 'connector.kuaidi100', ?, 0, ?, ?, 'user_entered', ?, NULL, ?)",
            std::string(handle), std::string(scope), std::string(kind), std::string(state),
            static_cast<int64_t>(secret_present), verified_at, std::string(updated_at));
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }

    // Dereferences without a check, so it is only for text known to be a valid handle.
    static CredentialHandle h(std::string_view text) { return *CredentialHandle::parse(text); }

    // The order of these members matters: home must exist before data_home takes its path, and
    // destruction runs in reverse, so the store goes before the clock whose address it was opened
    // with.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    core::ManualClock clock;
    base::V5Paths paths;
    std::shared_ptr<CredentialMetadataStore> store;
};

// The handles differ from the second digit on, a before b before c, so their text order is known.
constexpr std::string_view kA = "0aaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "0bbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "0ccccccc-0000-4000-8000-000000000003";

TEST_F(CredentialMetadataTest, GetByHandleReadsTheRowAndItsView) {
    // The time is written with an offset and half a second on purpose: 11:04:05.5 at +08:00 is
    // 03:04:05.5 UTC, which prints with three fraction digits as .500.
    insert(kA, "global", "api_key", "valid", 0, "2026-01-02T11:04:05.5+08:00");
    auto got = get_by_handle(*store, h(kA));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    const auto& m = **got;
    EXPECT_FALSE(m.secret_present);
    EXPECT_EQ(m.state, CredentialState::valid);
    EXPECT_EQ(credential_time_text(m.updated_at), "2026-01-02T03:04:05.500+00:00");

    auto json = credential_metadata_view_json(credential_metadata_view(m));
    // Comparing the whole string also fixes the order of the keys, the nulls for absent times and
    // the lack of a verification key. The number 1767323045500 is the same instant in
    // milliseconds.
    EXPECT_EQ(json.dump(),
              R"({"handle":"0aaaaaaa-0000-4000-8000-000000000001","revision":0,"state":"valid",)"
              R"("secret_present":false,"provider_or_connector_id":"connector.kuaidi100","kind":"api_key",)"
              R"("owner_scope":{"scope":"global"},"origin":"user_entered","created_at_ms":1767323045500,)"
              R"("updated_at_ms":1767323045500,"verified_at":null,"expires_at":null})");

    auto none = get_by_handle(*store, h(kB));
    // An absent row is no error: the outer result holds a value and the inner optional is empty.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST_F(CredentialMetadataTest, DamagedRowsFailTheRead) {
    struct Case {
        std::string_view scope, kind, state, updated_at, error;
    };
    // Each row has one bad column: a scope without its id, a kind in the wrong letter case, a time
    // that is no time. The last expected text stops at the prefix because the rest is the time
    // parser's own message.
    const Case cases[] = {
        {"provider", "api_key", "valid", "2026-01-02T03:04:05Z", "凭据 metadata 损坏：invalid owner scope"},
        {"global", "API_KEY", "valid", "2026-01-02T03:04:05Z", "凭据 metadata 损坏：unknown kind: API_KEY"},
        {"global", "api_key", "valid", "yesterday", "凭据 metadata 损坏："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + " " + std::string(c.kind) + " " + std::string(c.updated_at));
        {
            // The inner block releases this connection before insert asks the same pool for one.
            auto conn = store->pool().acquire();
            ASSERT_TRUE((*conn)->exec("DELETE FROM credential_metadata").has_value());
        }
        insert(kA, c.scope, c.kind, c.state, 0, c.updated_at);
        auto got = get_by_handle(*store, h(kA));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, CredentialError::Kind::MetadataCorrupt);
        // Compares only the beginning, which the shortened text of the time case needs.
        EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
        // A list that meets the damaged row fails as a whole.
        if (c.scope == "global") {
            // The row with the bad scope text is left out because a list of the global scope would
            // not select it and would succeed with no entries.
            EXPECT_FALSE(list_by_owner_scope(*store, CredentialOwnerScope::global()).has_value());
        }
    }
}

TEST_F(CredentialMetadataTest, TableRefusesOtherSecretPresentValues) {
    auto conn = store->pool().acquire();
    auto r = (*conn)->execute(
        "INSERT INTO credential_metadata (handle, owner_scope, provider_or_connector_id, kind, revision, state, "
        "secret_present, origin, updated_at) VALUES (?, 'global', 'x', 'api_key', 0, 'valid', 2, 'user_entered', "
        "'2026-01-02T03:04:05Z')",
        std::string(kA));
    // A stored 2 would be read as no secret, since the reader accepts only 1 as present, so the
    // table itself has to refuse it.
    EXPECT_FALSE(r.has_value());
}

TEST_F(CredentialMetadataTest, ListByScopeOrdersByHandleAndKeepsScopesApart) {
    // C goes in before A, so rows returned in insertion order would fail the test; B belongs to
    // another provider and must not show up.
    insert(kC, "provider:pi.deepseek");
    insert(kA, "provider:pi.deepseek");
    insert(kB, "provider:pi.other");
    auto list = list_by_owner_scope(*store, CredentialOwnerScope::provider("pi.deepseek"));
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].handle.text(), kA);
    EXPECT_EQ((*list)[1].handle.text(), kC);

    auto empty = list_by_owner_scope(*store, CredentialOwnerScope::connector("none"));
    // A scope without rows gives an empty list, not an error.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(credential_metadata_views_json({}).dump(), "[]");
}

TEST(CredentialMetadataViewTest, CourierStatusAndConfigViews) {
    // One record is changed step by step, so each check builds on the values left by the ones
    // before it.
    CredentialMetadata m;
    m.secret_present = true;
    m.state = CredentialState::valid;
    // The record is valid and has its secret, so the blank customer alone causes this answer.
    EXPECT_EQ(courier_credential_status(std::string("  "), m), "missing");
    EXPECT_EQ(courier_credential_status(std::nullopt, m), "missing");
    EXPECT_EQ(courier_credential_status(std::string("c"), std::nullopt), "missing");
    EXPECT_EQ(courier_credential_status(std::string("c"), m), "valid");
    m.state = CredentialState::unverified;
    EXPECT_EQ(courier_credential_status(std::string("c"), m), "saved_unverified");
    for (auto s : {CredentialState::revoked, CredentialState::expired, CredentialState::unreadable,
                   CredentialState::reconnect_required}) {
        m.state = s;
        EXPECT_EQ(courier_credential_status(std::string("c"), m), "reconnect_required");
    }
    // The state is still reconnect_required from the last pass of the loop, yet the absent secret
    // decides the answer.
    m.secret_present = false;
    EXPECT_EQ(courier_credential_status(std::string("c"), m), "missing");

    EXPECT_EQ(kuaidi100_config_view_json({std::nullopt, std::nullopt, "missing"}).dump(),
              R"({"customer":null,"credential":null,"state":"missing"})");
    auto view = credential_metadata_view(m);
    // Set by hand because the conversion from metadata does not fill it; this shows that the key
    // appears once there is a value, even inside an embedding view.
    view.verification = core::Json{{"ok", true}};
    auto json = juhe_express_config_view_json({view, "missing"});
    EXPECT_EQ(json["credential"]["verification"].dump(), R"({"ok":true})");
    // The credential leads here, whereas the kuaidi100 view begins with the customer.
    EXPECT_EQ(json.begin().key(), "credential");
}

}  // namespace
}  // namespace qm::credentials
