// What the bridge broker reads from the older credential store: the typed
// metadata and journal rows, the text rules of the store's identifiers, the
// fixed consumer access policy and the one-shot lease a secret leaves by.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_error.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/connection.h"

namespace qm::credentials {

inline constexpr std::size_t kBridgeTextMaxBytes = 512;
inline constexpr std::size_t kBridgeInventoryIdMaxBytes = 1024;

// 1 to 512 bytes of UTF-8 without control characters (U+0000–U+001F,
// U+007F–U+009F); else InvalidField naming `field`.
CredentialBridgeResult<> check_bounded_text(std::string_view text, std::string_view field);
CredentialBridgeResult<> check_bridge_handle(std::string_view text);
CredentialBridgeResult<> check_bridge_consumer_name(std::string_view text);

enum class BridgeCredentialState : std::uint8_t {
    pending_migration,
    unverified,
    valid,
    expired,
    revoked,
    unreadable,
    legacy_system_pending,
    legacy_system_declined,
    legacy_system_failed,
};
std::string_view bridge_credential_state_text(BridgeCredentialState state);
CredentialBridgeResult<BridgeCredentialState> parse_bridge_credential_state(std::string_view text);

// "global" or "<scope>:<id>"; failures are corrupt metadata.
CredentialBridgeResult<BridgeOwnerScope> parse_bridge_owner_scope(std::string_view text);

// A row of credential_metadata.
struct BridgeCredentialRecord {
    BridgeOwnerScope owner_scope;
    std::string handle;
    std::string provider_or_connector_id;
    int64_t revision = 0;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
    bool secret_present = false;
    BridgeCredentialState state = BridgeCredentialState::unverified;
    BridgeCredentialKind kind = BridgeCredentialKind::api_key;
};
// Reads the current row of `row` by column name.
CredentialBridgeResult<BridgeCredentialRecord> bridge_record_from_row(const db::Statement& row);

// A row of pending_migration_journal.
struct PendingMigrationEntry {
    std::string stable_inventory_id;
    std::string handle;
    std::string provider_or_connector_id;
    BridgeCredentialKind kind = BridgeCredentialKind::api_key;
    BridgeOwnerScope owner_scope;
    std::optional<int64_t> revision;
    bool authenticated = false;
};
CredentialBridgeResult<PendingMigrationEntry> journal_entry_from_row(const db::Statement& row);

enum class BridgeConsumer : std::uint8_t {
    llm_provider,
    ocr_provider,
    yuandian_connector,
    courier_connector,
    feishu_connector,
    mcp_transport,
    pi_provider_auth,
    pi_provider_run,
    network_research,
    team_transport,
};
std::string_view bridge_consumer_name(BridgeConsumer consumer);
bool bridge_consumer_may_access(BridgeConsumer consumer, std::string_view stable_inventory_id,
                                std::string_view provider_or_connector_id);
// The policy as a result: ConsumerDenied when the pair is not allowed.
CredentialBridgeResult<> check_bridge_consumer_access(BridgeConsumer consumer, std::string_view stable_inventory_id,
                                                      std::string_view provider_or_connector_id);

struct BridgeLeaseRequest {
    BridgeConsumer consumer = BridgeConsumer::feishu_connector;
    std::string stable_inventory_id;
    std::string provider_or_connector_id;
    std::string handle;  // as the journal maps the inventory id
    int64_t revision = 0;
    core::SteadyTime expires_at{};
};
CredentialBridgeResult<BridgeLeaseRequest> new_bridge_lease_request(BridgeConsumer consumer,
                                                                    std::string stable_inventory_id,
                                                                    std::string provider_or_connector_id,
                                                                    std::string handle, int64_t revision,
                                                                    core::SteadyTime expires_at);

struct BridgeLeaseBinding {
    std::string consumer;
    std::string provider_or_connector_id;
    std::string handle;
    int64_t revision = 0;
    bool operator==(const BridgeLeaseBinding&) const = default;
};
CredentialBridgeResult<BridgeLeaseBinding> new_bridge_lease_binding(std::string consumer,
                                                                    std::string provider_or_connector_id,
                                                                    std::string handle, int64_t revision);
// LeaseBinding naming the first differing field.
CredentialBridgeResult<> check_bridge_lease_binding(const BridgeLeaseBinding& actual,
                                                    const BridgeLeaseBinding& expected);

// Hands its secret out once; a consumed lease holds no secret bytes.
class BridgeSecretLease {
public:
    BridgeSecretLease(BridgeLeaseBinding binding, core::SteadyTime expires_at, SecretBytes secret)
        : binding_(std::move(binding)), expires_at_(expires_at), secret_(std::move(secret)) {}

    const BridgeLeaseBinding& binding() const { return binding_; }
    core::SteadyTime expires_at() const { return expires_at_; }
    bool consumed() const { return consumed_; }
    std::size_t secret_size() const { return secret_.size(); }

private:
    friend CredentialBridgeResult<std::expected<SecretBytes, std::string>> consume_bridge_lease(
        BridgeSecretLease& lease, const BridgeLeaseBinding& expected, const core::Clock& clock);

    BridgeLeaseBinding binding_;
    core::SteadyTime expires_at_;
    SecretBytes secret_;
    bool consumed_ = false;
};

// Outer error: consumed, expired or a binding mismatch. Inner: the secret
// text (valid UTF-8) in a buffer that wipes itself, or
// "credential material 不是有效 UTF-8" for the caller to report.
CredentialBridgeResult<std::expected<SecretBytes, std::string>> consume_bridge_lease(
    BridgeSecretLease& lease, const BridgeLeaseBinding& expected,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
