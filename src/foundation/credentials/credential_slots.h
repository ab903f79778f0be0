// The key slots of the two services that keep several API keys (企查查 and
// 元典): one row per key in the business database (order, label, last four
// characters), the secret and its state in the credential store under the
// key's own handle. The used-up condition of a key lives in memory only.
// All database and broker calls block: run them on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_error.h"
#include "foundation/credentials/credential_sources.h"

namespace qm::db {
class V5Database;
class Connection;
}

namespace qm::credentials {

inline constexpr std::size_t kMaxCredentialSlots = 10;

// Exactly "connector.qcc" and "connector.yuandian".
bool is_multi_key_connector(std::string_view id);
// The last four characters of a key of at least eight (after trimming).
std::string slot_secret_hint(std::string_view secret);
std::expected<std::string, CredentialSlotError> validate_slot_label(std::string_view label);

struct CredentialSlotRow {
    std::string provider_or_connector_id;
    std::string handle;
    int64_t ordinal = 0;
    std::string label;
    std::string secret_hint;
};

enum class SlotStatus { available, exhausted, invalid };
std::string_view slot_status_text(SlotStatus status);

struct CredentialSlotView {
    std::string handle;
    int64_t revision = 0;
    int64_t ordinal = 0;
    std::string label;
    std::string secret_hint;
    CredentialState state = CredentialState::missing;
    bool secret_present = false;
    SlotStatus status = SlotStatus::invalid;
};

template <class T = void>
using SlotResult = std::expected<T, CredentialSlotError>;

SlotResult<> adopt_legacy_slot(const db::V5Database& database, const CredentialBroker& broker, std::string_view id);
SlotResult<std::vector<CredentialSlotView>> list_slots(const db::V5Database& database, const CredentialBroker& broker,
                                                       std::string_view id,
                                                       const core::Clock& clock = core::system_clock_instance());
SlotStatus slot_status(std::string_view id, const std::optional<CredentialMetadata>& metadata,
                       const core::Clock& clock = core::system_clock_instance());
SlotResult<CredentialSlotRow> insert_slot(const db::V5Database& database, std::string_view id,
                                          const CredentialHandle& handle, std::string_view label,
                                          std::string_view hint);
SlotResult<> remove_slot(const db::V5Database& database, std::string_view id, std::string_view handle);
// Inside the caller's transaction.
SlotResult<> write_slot_order(db::Connection& conn, std::string_view id, const std::vector<std::string>& handles);
SlotResult<> reorder_slots(const db::V5Database& database, std::string_view id,
                           const std::vector<std::string>& handles);
SlotResult<> relabel_slot(const db::V5Database& database, std::string_view id, std::string_view handle,
                          std::string_view label);

struct ChosenSlot {
    CredentialMetadata credential;
    int64_t ordinal = 0;
};
struct NoUsableSlot {
    uint64_t total = 0;
    uint64_t invalid = 0;
    uint64_t exhausted = 0;
    uint64_t rejected = 0;
    std::optional<CredentialState> first_unusable_state;
    bool first_unusable_secret_present = false;
};
struct SlotChoice {
    std::optional<ChosenSlot> chosen;  // none: `none` tells why
    NoUsableSlot none;
};
// `tried`: handle text -> rejected (refused as unauthorised) or not (used up).
SlotResult<SlotChoice> select_usable_slot(const db::V5Database& database, const CredentialBroker& broker,
                                          std::string_view id, const std::map<std::string, bool>& tried,
                                          const core::Clock& clock = core::system_clock_instance());
SlotResult<std::optional<CredentialMetadata>> first_valid_slot(const db::V5Database& database,
                                                               const CredentialBroker& broker, std::string_view id);

// The used-up marks, one registry per connector.
bool is_slot_exhausted(std::string_view id, std::string_view handle, int64_t revision,
                       const core::Clock& clock = core::system_clock_instance());
void forget_slot_exhaustion(std::string_view id, std::string_view handle);
// Until the next 00:00 at UTC+8.
core::SystemTime mark_yuandian_slot_exhausted(std::string_view handle, int64_t revision,
                                              const core::Clock& clock = core::system_clock_instance());
// Until the next 02:00 at UTC+8.
core::SystemTime mark_qcc_slot_exhausted(std::string_view handle, int64_t revision,
                                         const core::Clock& clock = core::system_clock_instance());

struct ConnectorKeySave {
    std::string provider_or_connector_id;
    std::optional<std::string> handle;  // none: a new key in a new slot
    std::optional<int64_t> expected_revision;
    std::optional<std::string> label;
    CredentialKind kind = CredentialKind::api_key;
    SecretBytes secret;  // wiped when the save ends
    bool mark_valid = false;
};
// The saved record, or the message to show.
std::expected<CredentialMetadata, std::string> save_connector_key_into_slot(const CredentialBroker& broker,
                                                                            const db::V5Database& database,
                                                                            ConnectorKeySave request);

struct CredentialSlotSummary {
    int64_t total = 0;
    int64_t usable = 0;
    int64_t invalid = 0;
};
struct CredentialStatusSnapshot {
    std::string handle;
    int64_t revision = 0;
    CredentialState state = CredentialState::missing;
    bool secret_present = false;
    std::optional<CredentialSlotSummary> slot_summary;
};

// What the snapshot reads of the settings.
struct CredentialStatusInputs {
    std::optional<std::string> pi_provider_id;
    std::vector<std::string> custom_profile_ids;  // each custom model profile's id
};
// For feedback diagnostics: every global credential, the agent runtime's
// provider credentials, and the slot summaries of the two key lists.
std::map<std::string, CredentialStatusSnapshot> collect_credential_status_snapshots(
    const db::V5Database& database, const CredentialStatusInputs& inputs, const BrokerOpener& open_broker = nullptr,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
