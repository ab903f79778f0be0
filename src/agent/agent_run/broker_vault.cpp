// The leased credential of a run over the credential broker: the secret is
// leased for this run only, read where it lies into the deliver frame, and
// a refreshed secret is saved compare-and-swap on the run's revision.
#include <fmt/format.h>

#include "agent/agent_run/credential_vault.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/runtime_credential_frame.h"

namespace qm::agent_run {
namespace {

namespace cr = credentials;

// Turns a run's credential binding into calls on a shared broker and hands back each failure as
// plain text. Delivery and writeback both begin by converting the binding into one typed request,
// so a malformed field stops them before the broker is called. Delivery then checks the stored
// metadata against that request, takes a lease and builds the frame inside the lease's callback.
// Writeback yields a handle and revision, the pair that mark_valid takes next.
class BrokerRunCredentialVault final : public RunCredentialVault {
 public:
    BrokerRunCredentialVault(std::shared_ptr<const cr::CredentialBroker> broker,
                             std::function<void(const CredentialAuditEntry&)> audit)
        : broker_(std::move(broker)), audit_(std::move(audit)) {}

    std::expected<std::string, std::string> deliver_frame(const CredentialBinding& binding) override {
        auto request = delivery_request(binding);
        if (!request) return std::unexpected(request.error());
        // Two results are nested here: the lookup can fail, or it can succeed and find nothing,
        // which is reported as not found. The metadata is compared before any lease is asked for,
        // so a mismatched binding returns without a secret being leased.
        auto stored = broker_->get_credential_metadata(request->credential_handle);
        if (!stored) return std::unexpected(stored.error().text());
        if (!*stored) return std::unexpected(cr::CredentialError::not_found(request->credential_handle.text()).text());
        if (auto c = cr::compare_credential_binding(*request, **stored); !c) return std::unexpected(c.error().text());

        cr::SecretLeaseBinding lease_binding;
        lease_binding.provider_or_connector_id = binding.storage_provider_or_connector_id;
        // The wall-clock expiry becomes a remaining duration, clamped at zero. With 500 ms left
        // the lease gets 500 ms; a binding that expired 1500 ms ago gives -1500, so 0, and its
        // deadline is the current moment.
        const auto ttl = std::chrono::milliseconds(
            std::max<std::int64_t>(0, binding.wire.expires_at_unix_ms -
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
        // Counting from the steady clock keeps later changes of the system time from moving the
        // deadline.
        lease_binding.deadline = std::chrono::steady_clock::now() + ttl;
        lease_binding.handle = request->credential_handle.text();
        lease_binding.revision = binding.wire.revision;
        lease_binding.run_id = binding.wire.run_id;
        lease_binding.invocation_id = binding.wire.invocation_id;
        lease_binding.consumer = cr::LeaseConsumer::model_provider;
        auto lease = broker_->issue_secret_lease(lease_binding);
        if (!lease) return std::unexpected(lease.error().text());
        // The same lease_binding that issued the lease is presented again to consume it, so it
        // must not change in between. The outer result tells whether the lease was consumed, the
        // inner one whether the frame was built; both are checked before the frame is read.
        auto frame = cr::consume_secret_lease(*lease, lease_binding, [&](std::span<const std::uint8_t> secret) {
            return cr::build_credential_deliver_frame(*request, secret);
        });
        if (!frame) return std::unexpected(frame.error().text());
        if (!*frame) return std::unexpected(frame->error().text());
        auto bytes = (*frame)->bytes();
        // The explicit length keeps zero bytes that a binary frame may contain.
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    std::expected<CommittedCredential, std::string> save_writeback(const CredentialBinding& binding,
                                                                   std::string_view secret) override {
        auto request = delivery_request(binding);
        if (!request) return std::unexpected(request.error());
        std::optional<cr::SecretBytes> bytes(std::in_place, std::span<const std::uint8_t>(
                                                                reinterpret_cast<const std::uint8_t*>(secret.data()),
                                                                secret.size()));
        // The revision passed last is the one the run was bound to, and it is what the swap
        // compares against.
        auto saved = broker_->save_credential_cas(request->owner_scope, binding.storage_provider_or_connector_id,
                                                  std::nullopt, request->credential_handle, request->kind, bytes,
                                                  binding.wire.revision);
        if (!saved) return std::unexpected(saved.error().text());
        // The revision returned is the one the broker reports for the saved secret, not the
        // binding's; marking it valid has to use this one.
        return CommittedCredential{saved->handle.text(), saved->revision};
    }

    std::expected<CommittedCredential, std::string> mark_valid(const CommittedCredential& committed) override {
        auto handle = cr::CredentialHandle::parse(committed.credential_handle);
        if (!handle) return std::unexpected(std::string("provider credential binding 无效: credential_handle"));
        auto marked = broker_->mark_credential_valid(*handle, committed.revision);
        if (!marked) return std::unexpected(marked.error().text());
        return CommittedCredential{marked->handle.text(), marked->revision};
    }

    void audit(const CredentialAuditEntry& entry) override {
        // Calling an empty std::function would throw, so without a callback the entry is dropped.
        if (audit_) audit_(entry);
    }

 private:
    // Handle, owner scope and kind are parsed in that order and the first failure wins; the other
    // fields are copied unchecked. The error names the field but leaves out the rejected value.
    static std::expected<cr::CredentialDeliveryRequest, std::string> delivery_request(const CredentialBinding& b) {
        auto invalid = [](std::string_view field) {
            return std::unexpected(fmt::format("provider credential binding 无效: {}", field));
        };
        cr::CredentialDeliveryRequest r;
        auto handle = cr::CredentialHandle::parse(b.wire.credential_handle);
        if (!handle) return invalid("credential_handle");
        r.credential_handle = *handle;
        // A binding without an owner scope leaves the request's default scope in place and is not
        // an error.
        if (b.owner_scope) {
            auto scope = cr::parse_owner_scope(*b.owner_scope);
            if (!scope) return invalid("owner_scope");
            r.owner_scope = *scope;
        }
        auto kind = cr::parse_credential_kind(b.kind);
        if (!kind) return invalid("kind");
        r.kind = *kind;
        r.storage_provider_or_connector_id = b.storage_provider_or_connector_id;
        r.revision = b.wire.revision;
        r.run_id = b.wire.run_id;
        r.session_id = b.wire.session_id;
        r.provider_id = b.wire.provider_id;
        r.invocation_id = b.wire.invocation_id;
        r.run_epoch = b.wire.run_epoch;
        r.expires_at_unix_ms = b.wire.expires_at_unix_ms;
        return r;
    }

    std::shared_ptr<const cr::CredentialBroker> broker_;
    std::function<void(const CredentialAuditEntry&)> audit_;
};

}  // namespace

std::shared_ptr<RunCredentialVault> broker_run_credential_vault(
    std::shared_ptr<const credentials::CredentialBroker> broker, std::function<void(const CredentialAuditEntry&)> audit) {
    return std::make_shared<BrokerRunCredentialVault>(std::move(broker), std::move(audit));
}

}  // namespace qm::agent_run
