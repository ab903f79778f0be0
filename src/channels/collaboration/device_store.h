// The device group's durable side store (eight tables of the business
// database): reading the active group, writing the runtime health, leasing a
// device-sync secret back from the vault, this computer's display name, and
// the small summary a feedback report carries. Secrets never enter the
// tables; only vault handles and revisions do.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration {

inline constexpr std::string_view kGroupKeyProvider = "premium.device-sync.group-key";
inline constexpr std::string_view kPairingCodeProvider = "premium.device-sync.pairing-code";
inline constexpr std::string_view kJoinCodeProvider = "premium.device-sync.join-code";

struct ActiveDeviceGroup {
    std::string group_id;
    std::string group_name;
    std::string local_device_id;
    std::string credential_handle;
    std::int64_t credential_revision = 0;
    // Which group key the group is on: 1 for its first, one more at every
    // change after a computer was removed.
    std::int64_t key_generation = 1;
};

// The newest active group; "读取设备组失败：" and the database text on error.
std::expected<std::optional<ActiveDeviceGroup>, std::string> load_active_device_group(const db::V5Database& database);

struct RuntimeIssue {
    std::string category;
    std::optional<std::string> reason;
};

// One statement: writes the group's health document while the group is
// active (a retired or unknown group is a no-op).
std::expected<void, std::string> upsert_device_sync_health(const db::V5Database& database, std::string_view group_id,
                                                           const std::optional<RuntimeIssue>& issue);
// The active group's health without an issue / with the category and
// connection issue of `error_text`. Never fail: a failure is logged.
void clear_device_sync_health(const db::V5Database& database);
void record_device_sync_health(const db::V5Database& database, std::string_view error_text);

// The active group's stored runtime issue, only with a known category.
std::optional<RuntimeIssue> read_device_sync_health(const db::V5Database& database, std::string_view group_id);

// Leases one revision of a device-sync secret and consumes the lease at
// once; the lease is never kept.
std::expected<credentials::SecretBytes, std::string> lease_device_sync_secret(
    const credentials::CredentialBroker& broker, std::string_view handle, std::int64_t revision,
    std::string_view provider_or_connector_id);

// COMPUTERNAME, then HOSTNAME, then the kernel's host name; "Linux 电脑"
// when none is given.
std::string local_device_name();

struct DeviceSyncDiagnostics {
    std::optional<bool> configured;
    std::optional<std::uint64_t> peer_count;
    std::optional<bool> pairing_open;
    std::optional<std::string> runtime_issue_category;
};
// Never fails: each failed read leaves its value unknown.
DeviceSyncDiagnostics collect_device_sync_diagnostics(const db::V5Database& database);
// {"configured":…,"peerCount":…,"pairingOpen":…,"runtimeIssueCategory":…}
std::string device_sync_diagnostics_json(const DeviceSyncDiagnostics& diagnostics);

}  // namespace qm::collaboration
