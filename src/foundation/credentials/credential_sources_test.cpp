/*
 * Checks the credential sources against the fixture's broker: a test saves credentials through
 * that broker, then looks them up, tests readiness or takes leases through a source whose cell
 * hands out the same broker. Readiness and lease deadlines are mostly read from the fixture's
 * clock, so expiry is reached by choosing times or advancing the clock, not by waiting. Failures
 * are compared as whole texts, prefix and id included, so a changed wording breaks these tests.
 * The last two tests call the functions that take a broker directly, without a source.
 */
#include "foundation/credentials/credential_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;
using testing::secret_of;

class CredentialSourceTest : public testing::BrokerFixture {
protected:
    CredentialSource source(std::string id, std::vector<CredentialKind> kinds = {CredentialKind::api_key},
                            CredentialOwnerScope scope = CredentialOwnerScope::global()) {
        CredentialSource s = new_credential_source(std::move(scope), std::move(id), std::move(kinds),
                                                   LeaseConsumer::connector);
        // The opener has to be in place before the first use, while the cell is still empty;
        // otherwise the default one would open the build's own data root. It captures `this` and
        // returns a copy of the fixture's broker, so a source made here must not outlive the test.
        s.broker_cell->set_opener([this]() -> CredentialResult<CredentialBroker> { return *broker; });
        s.clock = &clock;
        return s;
    }

    // Returns the saved record, whose handle and revision the tests compare with what a source
    // finds or leases. `valid` picks the save path, which decides whether the record starts as
    // verified.
    CredentialMetadata save(std::string id, bool valid, std::string_view secret = "sk-source-secret",
                            CredentialKind kind = CredentialKind::api_key,
                            CredentialOwnerScope scope = CredentialOwnerScope::global(),
                            std::optional<core::SystemTime> expires_at = std::nullopt) {
        BrokerSaveRequest r;
        r.owner_scope = std::move(scope);
        r.provider_or_connector_id = std::move(id);
        r.kind = kind;
        r.expires_at = expires_at;
        r.secret = secret_of(secret);
        auto saved = valid ? broker->save_new_verified_credential(std::move(r))
                           : broker->save_unverified_credential(std::move(r));
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success. EXPECT is used because ASSERT needs a function that returns void; after a
        // failed save the test goes on with a default record.
        EXPECT_TRUE(saved.has_value()) << saved.error().text();
        return saved.value_or(CredentialMetadata{});
    }

    // Turns both outcomes into one string, so a single comparison covers the secret as well as a
    // refusal. The bytes are copied out inside the callback. The lease comes in by mutable
    // reference because consuming it changes it: a second call on the same lease gives the error
    // text.
    static std::string consume_text(IssuedSecretLease& issued, const core::Clock& clock) {
        auto text = consume_secret_lease(
            issued.lease, issued.binding,
            [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }, clock);
        return text ? *text : "error: " + text.error().text();
    }
};

// An empty store is an answer, not a failure, for lookup (no value) and readiness (false). Loading
// and leasing need a credential, so for them the same state is an error.
TEST_F(CredentialSourceTest, NothingStoredIsNoneFalseAndMissing) {
    auto s = source("research.exa");
    auto found = lookup_source_credential(s);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
    // This compares the whole expected with false, so an error result fails the check too and
    // cannot pass as "not ready".
    EXPECT_EQ(source_credential_ready(s), false);
    EXPECT_EQ(load_ready_source_credential(s).error(), "credential_missing: research.exa");
    EXPECT_EQ(lease_source_secret(s).error(), "credential_missing: research.exa");
    EXPECT_TRUE(names_no_ready_credential(lease_source_secret(s).error()));
}

TEST_F(CredentialSourceTest, ReadinessNeedsValidSecretAndUnexpired) {
    // The table's times are relative to this reading. An expiry of now + 1ns is ready and an
    // expiry of now is not, so the clock must stand still between here and the checks.
    const auto now = clock.now();
    struct Case {
        const char* name;
        bool valid;
        std::optional<core::SystemTime> expires_at;
        bool ready;
    } cases[] = {
        {"valid, no expiry", true, std::nullopt, true},
        {"valid, expires later", true, now + 1ns, true},
        {"valid, expires this instant", true, now, false},
        {"valid, expired", true, now - 1s, false},
        {"unverified", false, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own id, research.case0 to research.case4, so a credential saved for
        // one case cannot answer the lookup of the next.
        const std::string id = "research.case" + std::to_string(n++);
        save(id, c.valid, "sk", CredentialKind::api_key, CredentialOwnerScope::global(), c.expires_at);
        auto s = source(id);
        EXPECT_EQ(source_credential_ready(s), c.ready) << c.name;
        auto loaded = load_ready_source_credential(s);
        if (c.ready) {
            EXPECT_TRUE(loaded.has_value()) << c.name;
        } else {
            EXPECT_EQ(loaded.error(), "credential_not_ready: " + id) << c.name;
            EXPECT_TRUE(names_no_ready_credential(loaded.error())) << c.name;
        }
    }
}

TEST_F(CredentialSourceTest, PinnedHandleMustBelongToTheSource) {
    // Each of the first three records differs from the source below in one respect: k1 in kind, k2
    // in owner scope, k3 in id. Only k4 matches fully. Because k4 is stored as well, a lookup that
    // dropped a bad pin and searched without it would find k4 and fail these cases.
    auto other_kind = save("connector.yuandian", true, "k1", CredentialKind::password);
    auto other_scope = save("connector.yuandian", true, "k2", CredentialKind::api_key,
                            CredentialOwnerScope::provider("pi.x"));
    auto other_id = save("connector.qcc", true, "k3");
    auto mine = save("connector.yuandian", true, "k4");
    struct Case {
        const char* name;
        CredentialHandle handle;
        bool found;
    } cases[] = {
        {"another kind", other_kind.handle, false},
        {"another owner scope", other_scope.handle, false},
        {"another id", other_id.handle, false},
        {"no such handle", CredentialHandle::generate(), false},
        {"the source's own", mine.handle, true},
    };
    for (const auto& c : cases) {
        auto s = source("connector.yuandian");
        s.pinned_handle = c.handle;
        auto found = lookup_source_credential(s);
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(found->has_value(), c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(lease_source_secret(s).error(), "credential_missing: connector.yuandian") << c.name;
        }
    }
}

TEST_F(CredentialSourceTest, LeaseCarriesTheSecretOnceForThirtySeconds) {
    auto saved = save("research.firecrawl", true, "fc-secret");
    auto s = source("research.firecrawl");
    auto issued = lease_source_secret(s);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    EXPECT_EQ(issued->binding.handle, saved.handle.text());
    EXPECT_EQ(issued->binding.revision, saved.revision);
    EXPECT_EQ(issued->binding.consumer, LeaseConsumer::connector);
    EXPECT_FALSE(issued->binding.run_id.has_value());
    // The caller passes neither a run id nor an invocation id; the first stays empty, while the
    // second is generated for the lease.
    ASSERT_TRUE(issued->binding.invocation_id.has_value());
    EXPECT_TRUE(core::is_uuid_v4(*issued->binding.invocation_id));
    EXPECT_EQ(issued->binding.deadline, clock.steady_now() + 30s);
    EXPECT_EQ(consume_text(*issued, clock), "fc-secret");
    EXPECT_TRUE(issued->lease.secret_wiped());
    // The same lease again: the first use spent it and wiped its secret, so the refusal comes even
    // though the 30 seconds have not passed.
    EXPECT_EQ(consume_text(*issued, clock), "error: SecretLease 已消费");

    auto late = lease_source_secret(s);
    ASSERT_TRUE(late.has_value());
    // The first lease is spent, so expiry needs a fresh one. Advancing by exactly 30 seconds puts
    // the clock on the deadline itself, which already counts as expired.
    clock.advance(30s);
    EXPECT_EQ(consume_text(*late, clock), "error: SecretLease 已过期");
}

TEST_F(CredentialSourceTest, ASaveBetweenLoadAndLeaseIsABindingChange) {
    auto first = save("research.exa", true, "old");
    auto s = source("research.exa");
    auto loaded = load_ready_source_credential(s);
    ASSERT_TRUE(loaded.has_value());
    BrokerSaveRequest again;
    again.provider_or_connector_id = "research.exa";
    // Reusing the first handle makes this a new revision of the same credential, so the snapshot
    // in `loaded` differs from the store in its revision and not in its handle.
    again.handle = first.handle;
    again.secret = secret_of("new");
    ASSERT_TRUE(broker->save_verified_credential_cas(std::move(again), first.revision).has_value());
    // A valid credential is stored at this point, yet the lease is refused: a caller that decided
    // on the old record must not be given the new secret without loading again.
    EXPECT_EQ(issue_source_secret_lease(s, *loaded).error(), "credential_binding_changed: research.exa");
}

TEST_F(CredentialSourceTest, RunIdGoesIntoTheBinding) {
    save("pi.quillmark-custom", true, "k", CredentialKind::api_key,
         CredentialOwnerScope::provider("pi.quillmark-custom"));
    // Two kinds are accepted and only an api_key is stored; one match is enough.
    auto s = source("pi.quillmark-custom", {CredentialKind::api_key, CredentialKind::pi_credential_bundle},
                    CredentialOwnerScope::provider("pi.quillmark-custom"));
    s.consumer = LeaseConsumer::model_provider;
    auto ready = load_ready_source_credential(s);
    ASSERT_TRUE(ready.has_value()) << ready.error();
    const std::string run = core::new_uuid_v4();
    auto issued = issue_source_secret_lease(s, *ready, run);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    EXPECT_EQ(issued->binding.run_id, run);
    EXPECT_EQ(issued->binding.consumer, LeaseConsumer::model_provider);
    // A malformed run id is reported as invalid input, in a text that carries neither the source's
    // id nor one of the source prefixes.
    EXPECT_EQ(issue_source_secret_lease(s, *ready, "not-a-uuid").error(), "凭据输入无效：run_id must be a UUID");
}

TEST_F(CredentialSourceTest, VerificationLeaseOnlyForTheUnverifiedCourierKeyJustSaved) {
    // Each refusal below breaks one condition. The exa key is unverified but no courier key, the
    // first juhe_express attempt uses a courier key that is already valid, and the second pairs an
    // unverified courier key with another courier's source.
    auto exa = save("research.exa", false, "x");
    auto valid_courier = save("connector.juhe_express", true, "j");
    auto kuaidi = save("connector.kuaidi100", false, "kd-key");

    EXPECT_EQ(issue_verification_secret_lease(source("research.exa"), exa).error(),
              "credential_verification_not_eligible");
    EXPECT_EQ(issue_verification_secret_lease(source("connector.juhe_express"), valid_courier).error(),
              "credential_verification_not_eligible");
    EXPECT_EQ(issue_verification_secret_lease(source("connector.juhe_express"), kuaidi).error(),
              "credential_verification_not_eligible");

    auto issued = issue_verification_secret_lease(source("connector.kuaidi100"), kuaidi);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    // The source was made with the connector consumer, but the lease is bound to credential_check,
    // so it is marked for the test and not for ordinary use.
    EXPECT_EQ(issued->binding.consumer, LeaseConsumer::credential_check);
    EXPECT_EQ(consume_text(*issued, clock), "kd-key");

    // Saved again since the snapshot was read.
    BrokerSaveRequest again;
    again.provider_or_connector_id = "connector.kuaidi100";
    again.handle = kuaidi.handle;
    again.secret = secret_of("kd-key-2");
    ASSERT_TRUE(broker->save_unverified_credential_cas(std::move(again), kuaidi.revision).has_value());
    // The old snapshot still describes an unverified courier key, so it is its outdated revision
    // that is refused, with a different error from the cases above.
    EXPECT_EQ(issue_verification_secret_lease(source("connector.kuaidi100"), kuaidi).error(),
              "credential_binding_changed: connector.kuaidi100");
}

TEST_F(CredentialSourceTest, FailedOpeningIsRetriedAndASuccessIsKept) {
    int openings = 0;
    bool fail = true;
    auto s = new_credential_source(CredentialOwnerScope::global(), "research.exa", {CredentialKind::api_key},
                                   LeaseConsumer::connector);
    // The lambda captures the local counter and flag by reference, so the source and its copies
    // must stay within this test.
    s.broker_cell->set_opener([&]() -> CredentialResult<CredentialBroker> {
        ++openings;
        if (fail) return std::unexpected(CredentialError::storage("store offline"));
        return *broker;
    });
    EXPECT_EQ(lookup_source_credential(s).error(), "v5_credential_broker_unavailable: 凭据存储失败：store offline");
    EXPECT_FALSE(s.broker_cell->filled());
    fail = false;
    CredentialSource copy = s;  // shares the cell
    EXPECT_TRUE(lookup_source_credential(copy).has_value());
    EXPECT_TRUE(lookup_source_credential(s).has_value());
    EXPECT_TRUE(source_credential_ready(s).has_value());
    // The first lookup fails and counts 1, the lookup through the copy succeeds and counts 2, and
    // the two later calls through `s` find the shared cell filled.
    EXPECT_EQ(openings, 2);
}

TEST_F(CredentialSourceTest, DefaultOpenerUsesTheDataRootOfTheBuild) {
    // The fixture made the credentials folder of this test's data home.
    auto s = credential_source_for(CredentialOwnerScope::global(), "ocr.local", CredentialKind::api_key,
                                   LeaseConsumer::recognition_engine);
    // No opener was set, so this goes through the default one. Nothing is saved under this id, and
    // the lookup still succeeds, because only the opening is under test.
    auto found = lookup_source_credential(s);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(s.broker_cell->filled());
}

TEST_F(CredentialSourceTest, PiProviderResolvesTheProfileStorageId) {
    auto custom = save("pi.quillmark-custom", true, "k", CredentialKind::api_key,
                       CredentialOwnerScope::provider("pi.quillmark-custom"));
    auto profile = save("pi.quillmark-custom.p1", true, "k", CredentialKind::pi_credential_bundle,
                        CredentialOwnerScope::provider("pi.quillmark-custom.p1"));
    struct Case {
        const char* provider;
        const char* profile;
        std::optional<CredentialHandle> expect;
    } cases[] = {
        {"quillmark-custom", "", custom.handle},
        {"quillmark-custom", " default ", custom.handle},
        {"quillmark-custom", "p1", profile.handle},
        {"deepseek", "p1", std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty profile and " default " with its spaces both lead to the provider's own record,
        // while "p1" leads to the one whose id ends in ".p1". Nothing is saved for deepseek, so
        // its result is empty and not an error.
        auto r = resolve_pi_provider_credential(*broker, c.provider, c.profile);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->has_value(), c.expect.has_value()) << c.provider << "/" << c.profile;
        if (*r && c.expect) {
            EXPECT_EQ((*r)->handle, *c.expect);
        }
    }
    EXPECT_EQ(resolve_pi_provider_credential(*broker, "bad id", "").error(), "provider_id 格式无效");
}

TEST_F(CredentialSourceTest, FrozenRuntimeCredentialIsRechecked) {
    auto custom = save("pi.quillmark-custom.p1", true, "k", CredentialKind::api_key,
                       CredentialOwnerScope::provider("pi.quillmark-custom.p1"));
    FrozenRuntimeCredential frozen{custom, "quillmark-custom", "m1"};
    auto ok = check_frozen_runtime_credential(*broker, frozen, "quillmark-custom", "m1", &clock);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(check_frozen_runtime_credential(*broker, frozen, "quillmark-custom", "m2", &clock).error(),
              "当前运行模型与 Host 冻结的已验证配置不匹配");

    // The id keeps the custom provider's prefix but has nothing after the last dot, and that must
    // not pass as a profile's id.
    FrozenRuntimeCredential bare = frozen;
    bare.credential.provider_or_connector_id = "pi.quillmark-custom.";
    EXPECT_EQ(check_frozen_runtime_credential(*broker, bare, "quillmark-custom", "m1", &clock).error(),
              "Host 冻结的已验证运行凭据不属于自建通道");

    // This comes after the checks that need a usable record. The frozen copy still says valid, so
    // the refusal shows that the stored record is read again.
    ASSERT_TRUE(broker->revoke_credential(custom.handle, custom.revision).has_value());
    EXPECT_EQ(check_frozen_runtime_credential(*broker, frozen, "quillmark-custom", "m1", &clock).error(),
              "Host 冻结的已验证运行凭据已失效或 revision 已变化");

    FrozenRuntimeCredential gone = frozen;
    // A handle that was never stored gives the broker's own not-found text, unlike a record that
    // exists but is no longer usable.
    gone.credential.handle = CredentialHandle::generate();
    EXPECT_EQ(check_frozen_runtime_credential(*broker, gone, "quillmark-custom", "m1", &clock).error(),
              "凭据不存在：" + gone.credential.handle.debug_text());
}

}  // namespace
}  // namespace qm::credentials
