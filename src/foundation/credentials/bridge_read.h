// Reading one secret from the older credential bridge store: the journal
// maps a stable inventory id to a credential, metadata and journal must
// agree, and the decrypted secret leaves through a 30-second, take-once
// lease. Every failure leaves as one text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/core/time.h"
#include "foundation/credentials/bridge_records.h"
#include "foundation/credentials/bridge_store.h"

namespace qm::credentials {

inline constexpr std::chrono::seconds kBridgeLeaseLifetime{30};

struct BridgeCredentialRequest {
    BridgeConsumer consumer = BridgeConsumer::feishu_connector;
    std::string stable_inventory_id;
    std::string provider_or_connector_id;
};

// The credential revision a request resolves to.
struct BridgePendingMapping {
    std::string handle;
    int64_t revision = 0;
    bool operator==(const BridgePendingMapping&) const = default;
};

// None when the journal has no row for the inventory id.
CredentialBridgeResult<std::optional<BridgePendingMapping>> resolve_pending_mapping(
    const OpenBridgeStore& store, const BridgeCredentialRequest& request);
// None when the handle has no metadata row.
CredentialBridgeResult<std::optional<BridgeCredentialRecord>> load_bridge_metadata(const OpenBridgeStore& store,
                                                                                   std::string_view handle);

// The secret text (valid UTF-8, wiped on release) or the failure text.
std::expected<SecretBytes, std::string> read_bridge_credential(
    const BridgeCredentialRequest& request, const core::Clock& clock = core::system_clock_instance());
// The same against an explicit data root.
std::expected<SecretBytes, std::string> read_bridge_credential_at(
    const std::filesystem::path& data_root, const BridgeCredentialRequest& request,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
