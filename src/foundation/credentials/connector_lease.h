// The lease issuers of the built-in connectors that call paid services with
// a stored key. Each checks that the invocation's credential binding belongs
// to the connector, binds a lease to exactly that run and invocation (due at
// the invocation's own expiry) and asks the broker for it. A refusal is only
// the issuer's code: the vault's reason never reaches the connector.
// Blocking: run them on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::credentials {

// The stored credential a connector was activated with.
struct ConnectorCredentialBinding {
    std::string credential_id;  // must equal the invoking connector's id
    CredentialHandle handle;
    int64_t revision = 0;
};

// One connector invocation as the framework hands it to an issuer.
struct ConnectorInvocation {
    std::string connector_id;   // e.g. "builtin.qcc"
    std::string run_id;         // must read as a UUID
    std::string invocation_id;  // UUID text
    core::SteadyTime lease_expiry{};
    std::optional<ConnectorCredentialBinding> credential_binding;
};

using ConnectorLeaseResult = std::expected<IssuedSecretLease, std::string>;

ConnectorLeaseResult issue_qcc_secret_lease(const CredentialBroker& broker, const ConnectorInvocation& invocation);
// "builtin.exa" and "builtin.firecrawl".
ConnectorLeaseResult issue_network_secret_lease(const CredentialBroker& broker,
                                                const ConnectorInvocation& invocation);

struct CloudBrowserLease {
    IssuedSecretLease issued;
    int64_t revision = 0;
};
std::expected<CloudBrowserLease, std::string> issue_cloud_browser_secret_lease(
    const CredentialBroker& broker, const ConnectorInvocation& invocation);

// The legal-data gateway prepares its binding itself.
ConnectorLeaseResult issue_yuandian_secret_lease(const CredentialBroker& broker, const SecretLeaseBinding& binding);

// The one callable shape in which the connector framework holds an issuer;
// the broker is shared with the issuer.
using ConnectorLeaseIssuer = std::function<ConnectorLeaseResult(const ConnectorInvocation&)>;
ConnectorLeaseIssuer qcc_lease_issuer(std::shared_ptr<const CredentialBroker> broker);
ConnectorLeaseIssuer network_lease_issuer(std::shared_ptr<const CredentialBroker> broker);

}  // namespace qm::credentials
