/*
 * Exercises the credential bridge against the broker that the shared service fixture provides.
 * Tests save credentials under the keys the runtime derives, then resolve, re-check, lease or
 * revoke them and compare handles, states and exact error texts. Many cases come in pairs, one
 * accepted and one that differs in a single field, so that a failure points at one rule. Time
 * limits are tested with clocks that the test controls.
 */
#include "foundation/credentials/agent_runtime_credentials.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_service_test_support.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;

class AgentRuntimeCredentialsTest : public CredentialServiceTest {
protected:
    // Stores under the key and scope that runtime_provider_key gives, the same function the
    // lookups use, so a saved record is found where they search. valid = false leaves the
    // credential unverified.
    CredentialMetadata save_provider(std::string_view provider_id, std::string_view secret, bool valid = true) {
        auto key = runtime_provider_key(provider_id);
        EXPECT_TRUE(key.has_value());
        return save(key->storage_id, secret, valid, key->owner_scope);
    }
    // Copies the metadata as a run would freeze it. The values follow the field order of
    // FrozenRunCredential, so reordering that struct breaks this.
    FrozenRunCredential frozen_of(const CredentialMetadata& m, std::string provider, std::string model) {
        return {m.owner_scope, m.provider_or_connector_id, m.handle, m.revision, m.kind, std::move(provider),
                std::move(model)};
    }
};

TEST_F(AgentRuntimeCredentialsTest, ProfilesResolveUnderTheirRuntimeKeys) {
    const auto def = save_provider("quillmark-custom", "k-default");
    const auto a1 = save_provider("quillmark-custom.a1", "k-a1");
    // The spaces are deliberate: a padded profile id must still reach the default profile's key.
    EXPECT_EQ(resolve_custom_model_credential(*broker, "  default ")->value().handle, def.handle);
    EXPECT_EQ(resolve_custom_model_credential(*broker, "a1")->value().handle, a1.handle);
    // A provider id that names a profile ignores the profile argument.
    EXPECT_EQ(resolve_provider_credential(*broker, "quillmark-custom.a1", "b2")->value().handle, a1.handle);
    EXPECT_EQ(resolve_provider_credential(*broker, "quillmark-custom", "a1")->value().handle, a1.handle);
    // A well-formed provider with nothing stored is a success that holds no value, not an error.
    EXPECT_FALSE(resolve_provider_credential(*broker, "deepseek", "")->has_value());
    // One id that is a character too long and three with characters outside the allowed set.
    // Together with the accepted 100-character id below, this pins the length limit between 100
    // and 101.
    for (const std::string& bad : {std::string(101, 'a'), std::string("has space"), std::string("a/b"), std::string("模型")}) {
        EXPECT_EQ(resolve_provider_credential(*broker, bad, "").error(), "provider_id 格式无效") << bad;
    }
    EXPECT_TRUE(resolve_provider_credential(*broker, std::string(100, 'a'), "").has_value());
}

TEST_F(AgentRuntimeCredentialsTest, FrozenCredentialMustStillBeTheVerifiedRevision) {
    const auto m = save_provider("deepseek", "sk-1");
    EXPECT_TRUE(recheck_frozen_run_credential(*broker, frozen_of(m, "deepseek", "chat"), "deepseek", "chat").has_value());
    EXPECT_EQ(recheck_frozen_run_credential(*broker, frozen_of(m, "deepseek", "chat"), "deepseek", "other").error(),
              "当前运行模型与 Host 冻结的已验证配置不匹配");

    const std::string stale = "Host 冻结的已验证运行凭据已失效或 revision 已变化";
    // Saves a new secret under the same handle, on condition that the revision is still
    // m.revision. The save moves the revision on, so the copy frozen from m goes stale although
    // the credential itself is still verified.
    BrokerSaveRequest next;
    next.owner_scope = m.owner_scope;
    next.provider_or_connector_id = m.provider_or_connector_id;
    next.handle = m.handle;
    next.secret = testing::secret_of("sk-2");
    ASSERT_TRUE(broker->save_verified_credential_cas(std::move(next), m.revision).has_value());
    EXPECT_EQ(recheck_frozen_run_credential(*broker, frozen_of(m, "deepseek", "chat"), "deepseek", "chat").error(), stale);

    // Here the revision matches and only the state is wrong, which gives the same text as a stale
    // revision.
    const auto unverified = save_provider("kimi", "sk-k", false);
    EXPECT_EQ(recheck_frozen_run_credential(*broker, frozen_of(unverified, "kimi", "m"), "kimi", "m").error(), stale);

    // The bare custom provider accepts only custom storage keys.
    const auto custom = save_provider("quillmark-custom.a1", "k");
    EXPECT_TRUE(recheck_frozen_run_credential(*broker, frozen_of(custom, "quillmark-custom", "m"), "quillmark-custom", "m")
                    .has_value());
    // The frozen copy agrees with the store, but its storage key belongs to a built-in provider,
    // so it is refused before the stored record is read.
    const auto builtin = save_provider("glm", "k");
    EXPECT_EQ(recheck_frozen_run_credential(*broker, frozen_of(builtin, "quillmark-custom", "m"), "quillmark-custom", "m")
                  .error(),
              "Host 冻结的已验证运行凭据不属于自建通道");
}

TEST_F(AgentRuntimeCredentialsTest, DeliveryLeasesTheBoundRevisionIntoAFrame) {
    const auto m = save_provider("deepseek", "sk-frame", false);  // unverified passes the binding check
    ProviderCredentialDelivery d;
    d.request.owner_scope = m.owner_scope;
    d.request.storage_provider_or_connector_id = m.provider_or_connector_id;
    d.request.credential_handle = m.handle;
    d.request.revision = m.revision;
    d.request.kind = m.kind;
    d.request.run_id = core::new_uuid_v4();
    d.request.invocation_id = core::new_uuid_v4();
    d.request.session_id = "s";
    d.request.provider_id = "deepseek";
    // The frame's expiry is in wall-clock milliseconds and the lease's is a steady time point.
    // Both are 30 s ahead, but they are separate limits on separate clocks.
    d.request.expires_at_unix_ms = core::unix_millis(core::system_clock_instance().now()) + 30'000;
    d.lease_expires_at = core::system_clock_instance().steady_now() + std::chrono::seconds(30);
    auto frame = check_provider_credential_binding(*broker, d);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    const auto bytes = frame->bytes();
    // The frame's bytes parse whole as one JSON value, so nothing may be added around it without
    // changing this test.
    const core::Json j = core::Json::parse(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(j["credential_handle"], m.handle.text());

    // Zero is reported as invalid, while a non-zero revision that is one too high is reported as a
    // mismatch.
    d.request.revision = 0;
    EXPECT_EQ(check_provider_credential_binding(*broker, d).error().text(), "provider credential binding 无效: revision");
    d.request.revision = m.revision + 1;
    EXPECT_EQ(check_provider_credential_binding(*broker, d).error().text(), "provider credential binding 不匹配: revision");
}

TEST_F(AgentRuntimeCredentialsTest, ProviderSecretLeaseIsOneShotAndExpires) {
    const auto m = save_provider("deepseek", "sk-lease");
    auto secret = lease_provider_secret(*broker, m.handle, m.revision);
    ASSERT_TRUE(secret.has_value()) << secret.error();
    EXPECT_EQ(*secret, "sk-lease");
    // Issued at `base`, consumed 30 s later: the deadline is reached.
    struct Jumping final : core::Clock {
        // steady_now is const, so the counter has to be mutable. The first call gives base, from
        // which the deadline is worked out, and each later call gives base plus 30 s. The test
        // holds only while the default lease lifetime is no longer than that.
        mutable int calls = 0;
        core::SteadyTime base = core::system_clock_instance().steady_now();
        core::SystemTime now() const override { return core::system_clock_instance().now(); }
        core::SteadyTime steady_now() const override { return calls++ == 0 ? base : base + std::chrono::seconds(30); }
    };
    Jumping jumping;
    EXPECT_EQ(lease_provider_secret(*broker, m.handle, m.revision, jumping).error(), "SecretLease 已过期");
    // The handle is newly generated and stored nowhere. Only the start of the message is compared:
    // rfind with position 0 gives 0 exactly when the text begins with the prefix.
    EXPECT_EQ(lease_provider_secret(*broker, CredentialHandle::generate(), 1).error().rfind("凭据不存在：", 0), 0u);
}

TEST_F(AgentRuntimeCredentialsTest, TheLeasedSecretIsTheKeyTextOfWhatWasStored) {
    struct Case {
        std::string stored, text;
    };
    // Typed keys lose the white space around them, and a bundle gives its key or access token. The
    // spaces inside the access value " token " are kept, because trimming applies to the stored
    // text and not to the extracted value. JSON with neither field comes back whole, trimmed.
    const std::vector<Case> cases = {
        {"sk-typed\n", "sk-typed"},
        {"  sk-spaced \t", "sk-spaced"},
        {R"({"type":"api_key","key":"sk-in-bundle","env":{}})", "sk-in-bundle"},
        {R"({"type":"oauth","access":" token ","refresh":"r","expires":1})", " token "},
        {R"( {"type":"oauth"} )", R"({"type":"oauth"})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case gets its own storage id, so no case reads what another one stored.
        const auto m = save("pi.lease-" + std::to_string(i), c.stored);
        auto secret = lease_provider_secret(*broker, m.handle, m.revision);
        ASSERT_TRUE(secret.has_value()) << secret.error();
        EXPECT_EQ(*secret, c.text) << c.stored;
    }
}

TEST_F(AgentRuntimeCredentialsTest, PairingRevocationStopsAtTheFirstBadLocator) {
    // Both pairings share one storage id and differ by device scope, so they are two credentials
    // with their own handles.
    const auto a = save("device.pairing", "p1", true, CredentialOwnerScope{CredentialOwnerScope::Scope::Device, "d1"},
                        CredentialKind::pairing_code);
    const auto b = save("device.pairing", "p2", true, CredentialOwnerScope{CredentialOwnerScope::Scope::Device, "d2"},
                        CredentialKind::pairing_code);
    EXPECT_TRUE(revoke_pairing_credentials(*broker, {}).has_value());
    // The bad locator stands between two good ones, to show that the one before it is revoked and
    // the one after it is not reached.
    const std::vector<std::pair<std::string, int64_t>> locators = {
        {a.handle.text(), a.revision}, {"not-a-uuid", 1}, {b.handle.text(), b.revision}};
    EXPECT_EQ(revoke_pairing_credentials(*broker, locators).error(), "设备同步凭据定位器无效");
    EXPECT_EQ(get(a.handle)->state, CredentialState::revoked);
    EXPECT_EQ(get(b.handle)->state, CredentialState::valid);
    // Already revoked ones are skipped.
    const std::vector<std::pair<std::string, int64_t>> again = {{a.handle.text(), a.revision},
                                                                {b.handle.text(), b.revision}};
    EXPECT_TRUE(revoke_pairing_credentials(*broker, again).has_value());
    EXPECT_EQ(get(b.handle)->state, CredentialState::revoked);
}

// Pins the boundary: a deadline equal to now has passed, one a nanosecond later has not.
TEST(DeadlinePassed, AbsentIsNeverAndNowIsPassed) {
    core::ManualClock clock;
    EXPECT_FALSE(deadline_passed(std::nullopt, clock));
    EXPECT_TRUE(deadline_passed(clock.now(), clock));
    EXPECT_FALSE(deadline_passed(clock.now() + std::chrono::nanoseconds(1), clock));
}

}  // namespace
}  // namespace qm::credentials
