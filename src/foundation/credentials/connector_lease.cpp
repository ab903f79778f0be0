/*
 * Turns a connector invocation into a secret lease for one stored key. An issuer picks the storage
 * key for the connector id, the shared helpers check the invocation and build the binding, and the
 * broker is asked last, so a refused check costs no broker call. The result pairs the lease with
 * the very binding it was issued for, which a holder needs again to read the secret. The factories
 * at the end wrap two of the issuers as callables that share ownership of the broker.
 */
#include "foundation/credentials/connector_lease.h"

#include <utility>

#include "foundation/core/ids.h"

namespace qm::credentials {
namespace {

// Filled by position at the call sites, so reordering these fields would silently swap the
// reported codes.
struct Codes {
    const char* binding_invalid;
    const char* run_id_invalid;
    const char* issue_failed;
};

// Requires credential_binding to be set, since it is dereferenced without a test; callers run
// binding_names_connector first.
SecretLeaseBinding binding_for(const ConnectorInvocation& invocation, std::string storage_key, std::string run_id) {
    SecretLeaseBinding b;
    b.provider_or_connector_id = std::move(storage_key);
    b.deadline = invocation.lease_expiry;
    b.handle = invocation.credential_binding->handle.text();
    b.revision = invocation.credential_binding->revision;
    b.run_id = std::move(run_id);
    // Unlike the run id, an invocation id that does not parse is no refusal: its text is used as
    // it stands.
    b.invocation_id = core::parse_uuid(invocation.invocation_id).value_or(invocation.invocation_id);
    b.consumer = LeaseConsumer::connector;
    return b;
}

ConnectorLeaseResult open_lease(const CredentialBroker& broker, SecretLeaseBinding binding, const char* failed) {
    // The broker must see the binding before it is moved into the result below.
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected(std::string(failed));
    return IssuedSecretLease{std::move(*lease), std::move(binding)};
}

// A missing binding and one that names another connector give the same answer, and so the same
// code.
bool binding_names_connector(const ConnectorInvocation& invocation) {
    return invocation.credential_binding && invocation.credential_binding->credential_id == invocation.connector_id;
}

// The order of the checks is the codes' order: binding, connector, run id.
ConnectorLeaseResult issue_fixed(const CredentialBroker& broker, const ConnectorInvocation& invocation,
                                 std::optional<std::string> storage_key, const char* connector_invalid,
                                 const Codes& codes) {
    if (!binding_names_connector(invocation)) return std::unexpected(std::string(codes.binding_invalid));
    // An empty storage_key is how the issuers say that the connector id is not one of theirs.
    if (!storage_key) return std::unexpected(std::string(connector_invalid));
    auto run = core::parse_uuid(invocation.run_id);
    if (!run) return std::unexpected(std::string(codes.run_id_invalid));
    return open_lease(broker, binding_for(invocation, std::move(*storage_key), std::move(*run)), codes.issue_failed);
}

}  // namespace

ConnectorLeaseResult issue_qcc_secret_lease(const CredentialBroker& broker, const ConnectorInvocation& invocation) {
    // Stays empty for other ids, so issue_fixed can report a bad binding before a wrong connector.
    std::optional<std::string> key;
    if (invocation.connector_id == "builtin.qcc") key = "connector.qcc";
    return issue_fixed(broker, invocation, std::move(key), "qcc_connector_invalid",
                       {"qcc_credential_binding_invalid", "qcc_run_id_invalid", "qcc_secret_lease_issue_failed"});
}

ConnectorLeaseResult issue_network_secret_lease(const CredentialBroker& broker,
                                                const ConnectorInvocation& invocation) {
    std::optional<std::string> key;
    if (invocation.connector_id == "builtin.firecrawl") key = "research.firecrawl";
    if (invocation.connector_id == "builtin.exa") key = "research.exa";
    return issue_fixed(
        broker, invocation, std::move(key), "network_connector_invalid",
        {"network_credential_binding_invalid", "network_run_id_invalid", "network_secret_lease_issue_failed"});
}

std::expected<CloudBrowserLease, std::string> issue_cloud_browser_secret_lease(
    const CredentialBroker& broker, const ConnectorInvocation& invocation) {
    // The order of the operands matters: the first one proves that the binding exists before its
    // revision is read. Revision 0 passes. The connector id is not compared with a fixed name
    // here.
    if (!binding_names_connector(invocation) || invocation.credential_binding->revision < 0)
        return std::unexpected(std::string("cloud_browser_credential_binding_invalid"));
    auto run = core::parse_uuid(invocation.run_id);
    if (!run) return std::unexpected(std::string("cloud_browser_run_id_invalid"));
    auto issued = open_lease(broker, binding_for(invocation, "browser.cloudflare", std::move(*run)),
                             "cloud_browser_secret_lease_issue_failed");
    if (!issued) return std::unexpected(std::move(issued).error());
    // Read before the next line moves the issued lease away.
    const int64_t revision = issued->binding.revision;
    return CloudBrowserLease{std::move(*issued), revision};
}

ConnectorLeaseResult issue_yuandian_secret_lease(const CredentialBroker& broker, const SecretLeaseBinding& binding) {
    return open_lease(broker, binding, "yuandian_secret_lease_issue_failed");
}

ConnectorLeaseIssuer qcc_lease_issuer(std::shared_ptr<const CredentialBroker> broker) {
    // The closure holds its own shared_ptr, so the broker lives at least as long as the issuer
    // does.
    return [broker = std::move(broker)](const ConnectorInvocation& invocation) {
        return issue_qcc_secret_lease(*broker, invocation);
    };
}

ConnectorLeaseIssuer network_lease_issuer(std::shared_ptr<const CredentialBroker> broker) {
    return [broker = std::move(broker)](const ConnectorInvocation& invocation) {
        return issue_network_secret_lease(*broker, invocation);
    };
}

}  // namespace qm::credentials
