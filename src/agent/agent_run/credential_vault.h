// The run's credential: its binding, the vault of a leased credential and
// its audit entries, and the inline form.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/requests.h"
#include "agent/agent_run/agent_run.h"

namespace qm::credentials {
class CredentialBroker;
}

namespace qm::agent_run {

struct CredentialBinding {
    ap::PiCredentialBinding wire;
    std::string storage_provider_or_connector_id;
    std::optional<std::string> owner_scope;
    std::string kind = "pi_credential_bundle";
};

struct CommittedCredential {
    std::string credential_handle;
    std::int64_t revision = 0;
};

struct CredentialAuditEntry {
    std::string action, provider_id, credential_handle;
    std::optional<std::int64_t> previous_revision;
    std::int64_t revision = 0;
    std::string state, run_id;
};

// What the loop needs of the credential vault for a leased credential.
class RunCredentialVault {
 public:
    virtual ~RunCredentialVault() = default;
    // Looks the credential up, checks it against the binding, leases the
    // secret and builds the `credential_deliver` line (without its line
    // feed); the error is the text the run fails with.
    virtual std::expected<std::string, std::string> deliver_frame(const CredentialBinding& binding) = 0;
    // Saves a refreshed secret, compare-and-swap on the binding's revision.
    virtual std::expected<CommittedCredential, std::string> save_writeback(const CredentialBinding& binding,
                                                                           std::string_view secret) = 0;
    virtual std::expected<CommittedCredential, std::string> mark_valid(const CommittedCredential& committed) = 0;
    virtual void audit(const CredentialAuditEntry&) {}
};

// The vault of a leased credential over the credential broker; `audit`
// receives the audit entries (best effort).
std::shared_ptr<RunCredentialVault> broker_run_credential_vault(
    std::shared_ptr<const credentials::CredentialBroker> broker,
    std::function<void(const CredentialAuditEntry&)> audit = nullptr);

struct RunCredential {
    enum class Kind { Leased, Inline };
    Kind kind = Kind::Inline;
    std::optional<std::string> provider_id;
    std::string inline_payload;  // Inline: the PiCredential JSON
    // Leased
    std::shared_ptr<RunCredentialVault> vault;
    std::string credential_handle;
    std::int64_t revision = 0;
    std::string storage_provider_or_connector_id;
    std::optional<std::string> owner_scope;
    std::string credential_kind = "api_key";
};

}  // namespace qm::agent_run
