/*
 * Runs the courier key commands, the Kuaidi100 customer id and the law-service token against the
 * broker held by the base fixture. The courier key tests seed credentials with the fixture's save,
 * run a command, then check the JSON answer or the refusal text and read the record again to see
 * whether anything was written. The customer tests also go through the flat and the typed
 * settings, because the id lives in both. The token format test needs no fixture and calls the
 * validator directly.
 */
#include "foundation/credentials/courier_keys.h"

#include <gtest/gtest.h>

#include "foundation/core/json.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/settings/courier_migration.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;

// Both helpers turn a command's result into a plain value that a test can compare in one
// expression. They use EXPECT because gtest's ASSERT macros return without a value and cannot
// stand in a function that returns one.
class CourierKeysTest : public CredentialServiceTest {
protected:
    // On an unexpected refusal the error text goes into the failure message and a null document
    // comes back, so the test runs on.
    core::Json ok(ServiceResult r) {
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r.value_or(core::Json());
    }
    // An unexpected success gives the empty string, which equals none of the refusal texts
    // compared below.
    std::string err(ServiceResult r) {
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error();
    }
};

// The state depends on two places: the key in the vault and the customer id in the settings. A
// valid key alone gives missing, key and id together give valid, and clearing the id leads back to
// missing although the key was not touched.
TEST_F(CourierKeysTest, Kuaidi100StateNeedsBothCustomerAndKey) {
    const auto key = save(kKuaidi100ConnectorId, "kd-key");
    core::Json config = ok(load_kuaidi100_config(*broker));
    EXPECT_TRUE(config["customer"].is_null());
    EXPECT_EQ(config["state"], "missing");
    EXPECT_EQ(config["credential"]["handle"], key.handle.text());  // the view is there all the same

    config = ok(save_kuaidi100_customer_config(*broker, std::string("  CUST-1 ")));
    EXPECT_EQ(config["customer"], "CUST-1");
    EXPECT_EQ(config["state"], "valid");
    // Both settings files carry the id.
    auto flat = settings::read_settings_file();
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->kuaidi100_customer, std::optional<std::string>("CUST-1"));

    config = ok(save_kuaidi100_customer_config(*broker, std::string("  ")));
    EXPECT_TRUE(config["customer"].is_null());
    EXPECT_EQ(config["state"], "missing");
}

TEST_F(CourierKeysTest, CustomerOnlyInTheFlatFileIsCopiedIntoTheTypedSettings) {
    auto flat = settings::read_settings_file();
    ASSERT_TRUE(flat.has_value());
    flat->kuaidi100_customer = " LEGACY-7 ";
    ASSERT_TRUE(settings::save_settings_file(*flat).has_value());
    auto customer = load_courier_settings();
    ASSERT_TRUE(customer.has_value()) << customer.error();
    EXPECT_EQ(*customer, std::optional<std::string>("LEGACY-7"));
    // The typed home of the id is the one the delivery tracking and the
    // settings save use as well.
    auto typed = settings::load_typed_v5_settings_with_variant();
    ASSERT_TRUE(typed.has_value());
    ASSERT_TRUE(typed->settings.migrated.has_value());
    EXPECT_EQ(typed->settings.migrated->tools.kuaidi100_customer, std::optional<std::string>("LEGACY-7"));
    // The copy fills the migrated part of the typed settings and leaves integrations unset.
    EXPECT_FALSE(typed->settings.integrations.has_value());
}

TEST_F(CourierKeysTest, TheTypedCustomerWinsOverTheFlatFile) {
    // An id the settings screen saved into the typed document is answered
    // as it is; the older file's different id is not copied over it.
    auto typed = settings::load_typed_v5_settings_with_variant();
    ASSERT_TRUE(typed.has_value());
    settings::set_kuaidi100_customer(typed->settings, std::string("TYPED-1"));
    ASSERT_TRUE(settings::update_v5_settings(typed->paths, typed->variant, typed->settings).has_value());
    auto flat = settings::read_settings_file();
    ASSERT_TRUE(flat.has_value());
    flat->kuaidi100_customer = "OLD-2";
    ASSERT_TRUE(settings::save_settings_file(*flat).has_value());

    // The third argument saves the key unverified, so even with an id present the state is not
    // valid.
    save(kKuaidi100ConnectorId, "kd-key", false);
    core::Json config = ok(load_kuaidi100_config(*broker));
    EXPECT_EQ(config["customer"], "TYPED-1");
    EXPECT_EQ(config["state"], "saved_unverified");
}

// With no handle given, the command finds the service's stored key by itself and replaces it: same
// handle, revision one higher. The expected revision may then be absent too, whereas a given
// handle demands one.
TEST_F(CourierKeysTest, SaveWithoutHandleBecomesTheNextRevisionUnverified) {
    const auto first = save(kJuheExpressConnectorId, "juhe-1");
    core::Json view = ok(save_courier_key(*broker, CourierService::JuheExpress, std::nullopt, "juhe-2", std::nullopt));
    EXPECT_EQ(view["handle"], first.handle.text());
    EXPECT_EQ(view["revision"], first.revision + 1);
    EXPECT_EQ(view["state"], "unverified");
    // The credential view says unverified where the configuration says saved_unverified, for the
    // same key.
    EXPECT_EQ(ok(load_juhe_express_config(*broker))["state"], "saved_unverified");
}

// Each seeded credential breaks one of the guard's conditions for Kuaidi100: the first the service
// id, the second the global scope, the third the api_key kind.
TEST_F(CourierKeysTest, GuardsKeepEachCommandOnItsOwnCredential) {
    const auto juhe = save(kJuheExpressConnectorId, "juhe-1");
    const auto kd_workspace = save(kKuaidi100ConnectorId, "kd", true, CredentialOwnerScope{CredentialOwnerScope::Scope::Workspace, "w1"});
    const auto kd_password = save(kKuaidi100ConnectorId, "kd", true, CredentialOwnerScope::global(), CredentialKind::password);
    for (const auto& other : {juhe, kd_workspace, kd_password}) {
        // The credential's real revision is passed, so the refusal cannot come from a stale one.
        EXPECT_EQ(err(save_courier_key(*broker, CourierService::Kuaidi100, other.handle.text(), "new", other.revision)),
                  "快递100 Key 只能操作当前快递100凭据");
        EXPECT_EQ(get(other.handle)->revision, other.revision);  // nothing written
    }
    EXPECT_EQ(err(revoke_courier_key(*broker, CourierService::JuheExpress, kd_workspace.handle.text(), 1)),
              "聚合数据 Key 只能操作当前聚合数据凭据");
}

TEST_F(CourierKeysTest, HandleArgumentsAreCheckedBeforeAnyWrite) {
    const auto kd = save(kKuaidi100ConnectorId, "kd-1");
    struct Case {
        std::optional<std::string> handle;
        std::optional<int64_t> expected;
        std::string message;
    };
    // Each row fails one check: the handle does not parse, it names no record, it comes without a
    // revision, or its revision is not the stored one.
    const Case cases[] = {
        {"not-a-uuid", 1, "v5 凭据 handle 无效"},
        {CredentialHandle::generate().text(), 1, "v5 凭据不存在"},
        {kd.handle.text(), std::nullopt, "缺少当前快递100凭据 revision，请刷新后重试"},
        {kd.handle.text(), kd.revision + 5, "凭据已在其他操作中更新，请刷新后重新填写"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err(save_courier_key(*broker, CourierService::Kuaidi100, c.handle, "x", c.expected)), c.message);
    }
    EXPECT_EQ(get(kd.handle)->revision, kd.revision);
}

// The save moves the key from revision n to n + 1, so a revoke that still names n is refused and
// the state stays as the save left it. The same call with n + 1 goes through.
TEST_F(CourierKeysTest, RevokeNeedsTheCurrentRevision) {
    const auto juhe = save(kJuheExpressConnectorId, "j1");
    ok(save_courier_key(*broker, CourierService::JuheExpress, juhe.handle.text(), "j2", juhe.revision));
    EXPECT_EQ(err(revoke_courier_key(*broker, CourierService::JuheExpress, juhe.handle.text(), juhe.revision)),
              "凭据已在其他操作中更新，请刷新后重新填写");
    EXPECT_EQ(get(juhe.handle)->state, CredentialState::unverified);
    core::Json revoked = ok(revoke_courier_key(*broker, CourierService::JuheExpress, juhe.handle.text(), juhe.revision + 1));
    EXPECT_EQ(revoked["state"], "revoked");
}

TEST(NasTokenFormat, AcceptsOnlyQmkAndSixtyFourLowerHexDigits) {
    const std::string hex(64, 'a');
    const std::string bad_hex = "令牌格式不对：qmk_ 后面应是 64 位十六进制字符，请核对是否复制完整、没有多余的空格或换行";
    const std::string bad_prefix = "令牌格式不对：卷宗台 NAS 服务签发的访问令牌以 qmk_ 开头";
    struct Case {
        std::string token;
        std::optional<std::string> accepted;
        std::string message;
    };
    // Blanks are cut only at the ends. In the row with an inner blank, 30 + 1 + 33 makes 64
    // characters after the prefix, so the length alone would pass and the blank itself has to be
    // refused. The rows with 63 and 65 digits sit on either side of the required length.
    const Case cases[] = {
        {"  qmk_" + hex + "\n", "qmk_" + hex, ""},
        {"\u3000qmk_" + hex + "\u00a0", "qmk_" + hex, ""},  // full-width and no-break blanks
        {"qmk_" + std::string(64, 'A'), std::nullopt, bad_hex},
        {"qmk_" + std::string(63, 'a'), std::nullopt, bad_hex},
        {"qmk_" + std::string(65, 'a'), std::nullopt, bad_hex},
        {"qmk_" + std::string(30, 'a') + " " + std::string(33, 'a'), std::nullopt, bad_hex},
        {"abc_" + hex, std::nullopt, bad_prefix},
        {"   ", std::nullopt, "请填写访问令牌"},
    };
    for (const auto& c : cases) {
        auto r = validate_nas_token(c.token);
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << c.token;
            EXPECT_EQ(*r, *c.accepted);
        } else {
            ASSERT_FALSE(r.has_value()) << c.token;
            EXPECT_EQ(r.error(), c.message);
        }
    }
}

TEST_F(CourierKeysTest, LawTokenIsStoredValidOnOneHandleAndClearedByRevocation) {
    const std::string token = "qmk_" + std::string(64, '3');
    core::Json status = ok(save_law_nas_token(*broker, " " + token + " ", default_law_source_status_service()));
    EXPECT_EQ(status["nas_token_saved"], true);
    // Saving an equal token again still makes a new revision, hence the 2 below. The copy is
    // needed because the command takes its token as an rvalue.
    status = ok(save_law_nas_token(*broker, std::string(token), default_law_source_status_service()));
    const CredentialKind kinds[] = {CredentialKind::api_key};
    auto stored = broker->resolve_canonical_credential(CredentialOwnerScope::global(), kLawNasProviderId, kinds);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->revision, 2);
    EXPECT_EQ((*stored)->state, CredentialState::valid);

    status = ok(clear_law_nas_token(*broker, default_law_source_status_service()));
    EXPECT_EQ(status["nas_token_saved"], false);
    // Clearing revokes the record without deleting it, so it can still be read by its handle.
    EXPECT_EQ(get((*stored)->handle)->state, CredentialState::revoked);
}

TEST_F(CourierKeysTest, LawTokenRefusalsAreLoggedAndWriteNothing) {
    EXPECT_EQ(err(save_law_nas_token(*broker, "qmk_123", default_law_source_status_service())),
              "令牌格式不对：qmk_ 后面应是 64 位十六进制字符，请核对是否复制完整、没有多余的空格或换行");
    EXPECT_TRUE(logged("[law-source] save token rejected"));
    // Clearing with nothing stored succeeds.
    EXPECT_EQ(ok(clear_law_nas_token(*broker, default_law_source_status_service()))["nas_token_saved"], false);
}

}  // namespace
}  // namespace qm::credentials
