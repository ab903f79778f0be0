/*
 * Runs the lease issuers against a real broker from the fixture, with a clock the tests move by
 * hand. A typical test saves a key, builds an invocation that points at the saved record, asks an
 * issuer for a lease and then either compares the refusal code or reads the secret back through
 * the lease. Reading it back shows that the returned binding fits the returned lease.
 */
#include "foundation/credentials/connector_lease.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;
using testing::secret_of;

// Adds the steps these tests share: storing a key, describing an invocation, and opening a lease
// as comparable text.
class ConnectorLeaseTest : public testing::BrokerFixture {
protected:
    CredentialMetadata save(std::string id, std::string_view secret) {
        BrokerSaveRequest r;
        r.provider_or_connector_id = std::move(id);
        r.secret = secret_of(secret);
        auto saved = broker->save_new_verified_credential(std::move(r));
        EXPECT_TRUE(saved.has_value()) << saved.error().text();
        // After a failed save the test goes on with empty metadata instead of reading a value that
        // is not there.
        return saved.value_or(CredentialMetadata{});
    }

    // The connector id and the id the binding names are separate arguments, so that a test can
    // make them disagree; no bound_to means no binding at all. Both UUIDs are new on each call,
    // and the lease falls due five seconds from the fixture's current time.
    ConnectorInvocation invocation(std::string connector, std::optional<std::string> bound_to,
                                   const CredentialMetadata& m) {
        ConnectorInvocation inv;
        inv.connector_id = std::move(connector);
        inv.run_id = core::new_uuid_v4();
        inv.invocation_id = core::new_uuid_v4();
        inv.lease_expiry = clock.steady_now() + 5s;
        if (bound_to) inv.credential_binding = ConnectorCredentialBinding{*bound_to, m.handle, m.revision};
        return inv;
    }

    // Failures come back as text with the prefix "error: ", so a single EXPECT_EQ can check either
    // outcome.
    std::string secret_of_lease(IssuedSecretLease& issued) {
        auto text = validate_secret_lease(issued.lease, issued.binding, clock);
        // Two layers are unwrapped: the outer one fails if the lease is refused, the inner one is
        // empty if the secret is not UTF-8.
        if (!text) return "error: " + text.error().text();
        if (!*text) return "error: not utf-8";
        std::string out = **text;
        wipe_secret_string(**text);
        return out;
    }
};

TEST_F(ConnectorLeaseTest, QccChecksBindingThenConnectorThenRunId) {
    auto key = save("connector.qcc", "qcc-key");
    auto bad_run = invocation("builtin.qcc", "builtin.qcc", key);
    bad_run.run_id = "run-1";
    // This invocation breaks two rules at once. Getting the binding code shows that the binding is
    // checked before the run id.
    auto no_binding = invocation("builtin.qcc", std::nullopt, key);
    no_binding.run_id = "run-1";
    struct Case {
        const char* name;
        ConnectorInvocation inv;
        const char* code;
    } cases[] = {
        {"binding of another connector", invocation("builtin.exa", "builtin.qcc", key),
         "qcc_credential_binding_invalid"},
        {"no binding, bad run id too", no_binding, "qcc_credential_binding_invalid"},
        {"both name another connector", invocation("builtin.exa", "builtin.exa", key), "qcc_connector_invalid"},
        {"run id no UUID", bad_run, "qcc_run_id_invalid"},
    };
    // In the third row the binding matches its connector, so only the connector check can refuse
    // it.
    for (const auto& c : cases) EXPECT_EQ(issue_qcc_secret_lease(*broker, c.inv).error(), c.code) << c.name;

    auto good = invocation("builtin.qcc", "builtin.qcc", key);
    auto issued = issue_qcc_secret_lease(*broker, good);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    EXPECT_EQ(issued->binding.provider_or_connector_id, "connector.qcc");
    EXPECT_EQ(issued->binding.run_id, good.run_id);
    EXPECT_EQ(issued->binding.invocation_id, good.invocation_id);
    EXPECT_EQ(issued->binding.deadline, good.lease_expiry);
    EXPECT_EQ(issued->binding.consumer, LeaseConsumer::connector);
    EXPECT_EQ(secret_of_lease(*issued), "qcc-key");
}

// Uses the same invocation twice, first before and then after its expiry.
TEST_F(ConnectorLeaseTest, LeaseDueAtTheInvocationExpiry) {
    auto key = save("connector.qcc", "qcc-key");
    auto inv = invocation("builtin.qcc", "builtin.qcc", key);
    auto issued = issue_qcc_secret_lease(*broker, inv);
    ASSERT_TRUE(issued.has_value());
    // Moves the clock exactly to the deadline, not past it: a lease is already expired at the
    // instant it falls due.
    clock.advance(5s);
    EXPECT_EQ(secret_of_lease(*issued), "error: SecretLease 已过期");
    // Already past the expiry: the vault refuses, the connector sees its code.
    EXPECT_EQ(issue_qcc_secret_lease(*broker, inv).error(), "qcc_secret_lease_issue_failed");
}

TEST_F(ConnectorLeaseTest, NetworkMapsConnectorsToTheirStorageKeys) {
    auto exa = save("research.exa", "exa-key");
    auto fire = save("research.firecrawl", "fc-key");
    auto a = issue_network_secret_lease(*broker, invocation("builtin.exa", "builtin.exa", exa));
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->binding.provider_or_connector_id, "research.exa");
    EXPECT_EQ(secret_of_lease(*a), "exa-key");
    auto f = issue_network_secret_lease(*broker, invocation("builtin.firecrawl", "builtin.firecrawl", fire));
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->binding.provider_or_connector_id, "research.firecrawl");

    // One extra character is enough for a refusal, so ids are matched whole and not by prefix.
    EXPECT_EQ(issue_network_secret_lease(*broker, invocation("builtin.firecrawl2", "builtin.firecrawl2", fire)).error(),
              "network_connector_invalid");
    // The key of one service under the other's connector: the vault refuses.
    EXPECT_EQ(issue_network_secret_lease(*broker, invocation("builtin.exa", "builtin.exa", fire)).error(),
              "network_secret_lease_issue_failed");
}

// Walks through the checks in order by repairing one fault at a time.
TEST_F(ConnectorLeaseTest, CloudBrowserRefusesNegativeRevisionOnly) {
    auto key = save("browser.cloudflare", "cf-key");
    auto negative = invocation("browser.remote", "browser.remote", key);
    negative.credential_binding->revision = -1;
    EXPECT_EQ(issue_cloud_browser_secret_lease(*broker, negative).error(), "cloud_browser_credential_binding_invalid");
    auto zero = invocation("browser.remote", "browser.remote", key);
    // Revision 0 gets past the binding check, so the bad run id is what gets reported. Once that
    // is repaired, the broker refuses, because 0 is not the revision of the saved key.
    zero.credential_binding->revision = 0;
    zero.run_id = "nope";
    EXPECT_EQ(issue_cloud_browser_secret_lease(*broker, zero).error(), "cloud_browser_run_id_invalid");
    zero.run_id = core::new_uuid_v4();
    EXPECT_EQ(issue_cloud_browser_secret_lease(*broker, zero).error(), "cloud_browser_secret_lease_issue_failed");

    // The connector name is arbitrary; it only has to equal the one in its binding.
    auto ok = issue_cloud_browser_secret_lease(*broker, invocation("any.connector", "any.connector", key));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->revision, key.revision);
    EXPECT_EQ(ok->issued.binding.provider_or_connector_id, "browser.cloudflare");
}

TEST_F(ConnectorLeaseTest, YuandianUsesThePreparedBindingAndTheCommonIssuerShape) {
    auto key = save("connector.yuandian", "yd-key");
    // run_id and consumer keep their default values, and the issuer still succeeds: it hands the
    // binding on without the checks made for an invocation.
    SecretLeaseBinding b;
    b.provider_or_connector_id = "connector.yuandian";
    b.deadline = clock.steady_now() + 10s;
    b.handle = key.handle.text();
    b.revision = key.revision;
    b.invocation_id = core::new_uuid_v4();
    auto issued = issue_yuandian_secret_lease(*broker, b);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    EXPECT_EQ(secret_of_lease(*issued), "yd-key");
    // A binding one revision ahead of the stored key is refused.
    b.revision += 1;
    EXPECT_EQ(issue_yuandian_secret_lease(*broker, b).error(), "yuandian_secret_lease_issue_failed");

    auto qcc = save("connector.qcc", "q");
    // The issuer gets a shared copy of the fixture's broker, and that copy must still find the key
    // saved through the original.
    ConnectorLeaseIssuer issuer = qcc_lease_issuer(std::make_shared<const CredentialBroker>(*broker));
    EXPECT_TRUE(issuer(invocation("builtin.qcc", "builtin.qcc", qcc)).has_value());
}

}  // namespace
}  // namespace qm::credentials
