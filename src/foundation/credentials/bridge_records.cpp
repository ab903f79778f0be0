/*
 * Turns rows of the older credential store into typed records, decides which consumer may ask for
 * which credential, and guards the hand-over of a decrypted secret. Row conversion fetches the
 * columns by name first and then validates the texts, so a missing column is a database error and
 * a bad value is corrupt metadata. Lease bindings are built through checking functions and
 * compared field by field when a lease is consumed. Consuming changes the lease: success, expiry
 * and invalid UTF-8 each use it up, while a binding mismatch leaves it intact.
 */
#include "foundation/credentials/bridge_records.h"

#include <array>
#include <utility>

#include "foundation/core/utf8.h"

namespace qm::credentials {

namespace {

using Kind = CredentialBridgeError::Kind;

// Sets only the kind and the text; callers that need the target or the database error fill those
// in themselves.
CredentialBridgeError bridge_error(Kind kind, std::string text) {
    CredentialBridgeError e;
    e.kind = kind;
    e.text_value = std::move(text);
    return e;
}

CredentialBridgeError corrupt(std::string text) { return bridge_error(Kind::MetadataCorrupt, std::move(text)); }

// Covers the C0 range, DEL and the C1 range: a newline (0x0a) and U+0085 are refused, while U+00A0
// passes.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Valid UTF-8 of 1..max bytes without control characters.
bool bounded_text_ok(std::string_view text, std::size_t max_bytes) {
    // The limit counts bytes, not characters: 512 bytes hold at most 170 characters of three bytes
    // each.
    if (text.empty() || text.size() > max_bytes) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        // The zero-length test also guarantees progress, since a step of 0 would keep the loop at
        // the same position for ever.
        if (!step.valid || step.length == 0 || is_control(step.scalar)) return false;
        pos += step.length;
    }
    return true;
}

// Rows must stay in enum order, because bridge_credential_state_text uses the enum value as index:
// valid is 2 and so the third row. Parsing searches by name and would not notice a swap.
constexpr std::array<std::pair<BridgeCredentialState, std::string_view>, 9> kStates = {{
    {BridgeCredentialState::pending_migration, "pending_migration"},
    {BridgeCredentialState::unverified, "unverified"},
    {BridgeCredentialState::valid, "valid"},
    {BridgeCredentialState::expired, "expired"},
    {BridgeCredentialState::revoked, "revoked"},
    {BridgeCredentialState::unreadable, "unreadable"},
    {BridgeCredentialState::legacy_system_pending, "legacy_system_pending"},
    {BridgeCredentialState::legacy_system_declined, "legacy_system_declined"},
    {BridgeCredentialState::legacy_system_failed, "legacy_system_failed"},
}};

// Searched by name, so the order is free. "global" is not listed because it carries no id and is
// handled before the prefix is split off.
constexpr std::array<std::pair<BridgeOwnerScope::Scope, std::string_view>, 6> kScopePrefixes = {{
    {BridgeOwnerScope::Scope::Provider, "provider"},
    {BridgeOwnerScope::Scope::Connector, "connector"},
    {BridgeOwnerScope::Scope::Workspace, "workspace"},
    {BridgeOwnerScope::Scope::Case, "case"},
    {BridgeOwnerScope::Scope::DeviceGroup, "device_group"},
    {BridgeOwnerScope::Scope::Team, "team"},
}};

// Indexed by the enum value, so a new consumer needs its name at the same position:
// feishu_connector is 4 and takes the fifth entry.
constexpr std::array<std::string_view, 10> kConsumerNames = {
    "llm_provider",    "ocr_provider",     "yuandian_connector", "courier_connector", "feishu_connector",
    "mcp_transport",   "pi_provider_auth", "pi_provider_run",    "network_research",  "team_transport",
};

// Column lookup by name over the statement's current row.
class RowReader {
public:
    // Keeps a reference, so the statement must outlive the reader and must not be stepped while a
    // row is being read.
    explicit RowReader(const db::Statement& row) : row_(row) {}

    // The caller picks the type, and with it whether NULL is acceptable: the journal's revision is
    // read as an optional, the other columns as plain values.
    template <typename T>
    CredentialBridgeResult<T> get(std::string_view column) const {
        if (auto i = row_.column_index(column)) {
            auto v = row_.get<T>(*i);
            if (!v) return std::unexpected(database(std::move(v).error()));
            return std::move(*v);
        }
        return std::unexpected(database(db::DbError::other("no such column: " + std::string(column))));
    }

private:
    // Wraps the driver's error whole in the db field, so the cause stays available to whoever
    // reports it.
    static CredentialBridgeError database(db::DbError err) {
        CredentialBridgeError e;
        e.kind = Kind::Database;
        e.db = std::move(err);
        return e;
    }
    const db::Statement& row_;
};

}  // namespace

CredentialBridgeResult<> check_bounded_text(std::string_view text, std::string_view field) {
    // The error carries only the field name, never the rejected text.
    if (!bounded_text_ok(text, kBridgeTextMaxBytes))
        return std::unexpected(bridge_error(Kind::InvalidField, std::string(field)));
    return {};
}

// Applies just the general text rule; a handle need not look like a UUID.
CredentialBridgeResult<> check_bridge_handle(std::string_view text) { return check_bounded_text(text, "handle"); }

CredentialBridgeResult<> check_bridge_consumer_name(std::string_view text) {
    return check_bounded_text(text, "consumer");
}

std::string_view bridge_credential_state_text(BridgeCredentialState state) {
    // No range check, so the value must be one of the declared states.
    return kStates[static_cast<std::size_t>(state)].second;
}

// The match is exact and case-sensitive. An unknown word is quoted in the error: "gone" gives
// "unknown credential state: gone".
CredentialBridgeResult<BridgeCredentialState> parse_bridge_credential_state(std::string_view text) {
    for (const auto& [state, name] : kStates)
        if (name == text) return state;
    return std::unexpected(corrupt("unknown credential state: " + std::string(text)));
}

CredentialBridgeResult<BridgeOwnerScope> parse_bridge_owner_scope(std::string_view text) {
    if (text == "global") return BridgeOwnerScope{};
    // Splits at the first colon, so the id may contain more of them: "team:a:b" becomes scope Team
    // with id "a:b".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(corrupt("invalid owner scope"));
    const std::string_view prefix = text.substr(0, colon);
    const std::string_view id = text.substr(colon + 1);
    for (const auto& [scope, name] : kScopePrefixes) {
        if (name != prefix) continue;
        // An empty id fails here too: "team:" is a known prefix followed by nothing.
        if (!bounded_text_ok(id, kBridgeTextMaxBytes)) return std::unexpected(corrupt("invalid owner scope id"));
        return BridgeOwnerScope{scope, std::string(id)};
    }
    // The whole prefix has to match, so "device:x" ends here although "device_group" is in the
    // table.
    return std::unexpected(corrupt("unknown owner scope"));
}

// Reads the columns before checking their contents, and each QM_TRY leaves with the first error.
// The provider id and the revision are taken as stored, with no text or range check here.
CredentialBridgeResult<BridgeCredentialRecord> bridge_record_from_row(const db::Statement& row) {
    const RowReader r(row);
    BridgeCredentialRecord rec;
    rec.handle = QM_TRY(r.get<std::string>("handle"));
    rec.provider_or_connector_id = QM_TRY(r.get<std::string>("provider_or_connector_id"));
    const std::string kind = QM_TRY(r.get<std::string>("kind"));
    const std::string owner_scope = QM_TRY(r.get<std::string>("owner_scope"));
    const std::string state = QM_TRY(r.get<std::string>("state"));
    rec.revision = QM_TRY(r.get<int64_t>("revision"));
    // Only the value 1 counts as present; any other integer reads as false.
    rec.secret_present = QM_TRY(r.get<int64_t>("secret_present")) == 1;
    rec.created_at_ms = QM_TRY(r.get<int64_t>("created_at_ms"));
    rec.updated_at_ms = QM_TRY(r.get<int64_t>("updated_at_ms"));
    // The InvalidField error is replaced by a corrupt-metadata one, because the bad text came from
    // the store and not from the caller.
    if (!check_bridge_handle(rec.handle)) return std::unexpected(corrupt("invalid handle"));
    rec.kind = QM_TRY(parse_bridge_credential_kind(kind));
    rec.owner_scope = QM_TRY(parse_bridge_owner_scope(owner_scope));
    rec.state = QM_TRY(parse_bridge_credential_state(state));
    return rec;
}

CredentialBridgeResult<PendingMigrationEntry> journal_entry_from_row(const db::Statement& row) {
    const RowReader r(row);
    PendingMigrationEntry entry;
    entry.stable_inventory_id = QM_TRY(r.get<std::string>("stable_inventory_id"));
    entry.handle = QM_TRY(r.get<std::string>("handle"));
    entry.provider_or_connector_id = QM_TRY(r.get<std::string>("provider_or_connector_id"));
    const std::string kind = QM_TRY(r.get<std::string>("kind"));
    const std::string owner_scope = QM_TRY(r.get<std::string>("owner_scope"));
    // A row without a revision still loads, which leaves it to the reader to refuse the credential
    // instead of reporting a damaged row.
    entry.revision = QM_TRY(r.get<std::optional<int64_t>>("revision"));
    entry.authenticated = QM_TRY(r.get<int64_t>("authenticated")) == 1;
    entry.kind = QM_TRY(parse_bridge_credential_kind(kind));
    entry.owner_scope = QM_TRY(parse_bridge_owner_scope(owner_scope));
    if (!check_bridge_handle(entry.handle)) return std::unexpected(corrupt("invalid journal handle"));
    return entry;
}

std::string_view bridge_consumer_name(BridgeConsumer consumer) {
    return kConsumerNames[static_cast<std::size_t>(consumer)];
}

// Both ids have to fit the consumer's rule. Comparisons are case-sensitive, and some rules name
// exact ids while others accept a prefix.
bool bridge_consumer_may_access(BridgeConsumer consumer, std::string_view sid, std::string_view pid) {
    switch (consumer) {
        case BridgeConsumer::llm_provider: return sid.starts_with("settings:") && pid.starts_with("llm.");
        case BridgeConsumer::ocr_provider: return sid.starts_with("settings:") && pid.starts_with("ocr.");
        case BridgeConsumer::yuandian_connector:
            return sid == "settings:yuandian_api_key" && pid == "connector.yuandian";
        case BridgeConsumer::courier_connector:
            return sid == "settings:kuaidi100_key" && pid == "connector.kuaidi100";
        case BridgeConsumer::feishu_connector:
            return (sid == "settings:feishu_webhook_url" || sid == "settings:feishu_app_token") &&
                   pid.starts_with("feishu.");
        case BridgeConsumer::mcp_transport: {
            if (!sid.starts_with("settings:mcp:") || !pid.starts_with("mcp:")) return false;
            // The prefix test above ensures there is a colon to find. For "settings:mcp:files:env"
            // the last part is "env", which is allowed; any ending other than "headers" or "env"
            // is refused.
            const std::string_view last = sid.substr(sid.rfind(':') + 1);
            return last == "headers" || last == "env";
        }
        case BridgeConsumer::pi_provider_auth:
        case BridgeConsumer::pi_provider_run: return sid.starts_with("pi:") && pid.starts_with("pi.");
        case BridgeConsumer::network_research:
            return sid.starts_with("network_research:") && pid.starts_with("research.");
        case BridgeConsumer::team_transport: return sid.starts_with("settings:team:") && pid == "team";
    }
    // A value outside the enum is denied. The switch has no default label, so a compiler can warn
    // when a new consumer lacks a rule.
    return false;
}

CredentialBridgeResult<> check_bridge_consumer_access(BridgeConsumer consumer, std::string_view sid,
                                                      std::string_view pid) {
    if (bridge_consumer_may_access(consumer, sid, pid)) return {};
    // The text holds the consumer's name and the target the provider id, which together form the
    // refusal message; the inventory id is left out.
    CredentialBridgeError e = bridge_error(Kind::ConsumerDenied, std::string(bridge_consumer_name(consumer)));
    e.target = std::string(pid);
    return std::unexpected(std::move(e));
}

// Checks the two ids only. Handle, revision and expiry are passed on as given, so the caller must
// have taken them from a checked source.
CredentialBridgeResult<BridgeLeaseRequest> new_bridge_lease_request(BridgeConsumer consumer,
                                                                    std::string stable_inventory_id,
                                                                    std::string provider_or_connector_id,
                                                                    std::string handle, int64_t revision,
                                                                    core::SteadyTime expires_at) {
    // Inventory ids may be up to 1024 bytes, so this calls the basic check directly;
    // check_bounded_text is fixed at 512.
    if (!bounded_text_ok(stable_inventory_id, kBridgeInventoryIdMaxBytes))
        return std::unexpected(bridge_error(Kind::InvalidField, "stable_inventory_id"));
    QM_TRY(check_bounded_text(provider_or_connector_id, "provider_or_connector_id"));
    return BridgeLeaseRequest{consumer, std::move(stable_inventory_id), std::move(provider_or_connector_id),
                              std::move(handle), revision, expires_at};
}

// The checks run in the order consumer, provider id, revision, handle, and the first failure is
// the one reported. Revisions start at 1, so 0, the struct's default, is refused.
CredentialBridgeResult<BridgeLeaseBinding> new_bridge_lease_binding(std::string consumer,
                                                                    std::string provider_or_connector_id,
                                                                    std::string handle, int64_t revision) {
    QM_TRY(check_bridge_consumer_name(consumer));
    QM_TRY(check_bounded_text(provider_or_connector_id, "provider_or_connector_id"));
    if (revision < 1) return std::unexpected(bridge_error(Kind::InvalidField, "revision must be positive"));
    QM_TRY(check_bridge_handle(handle));
    return BridgeLeaseBinding{std::move(consumer), std::move(provider_or_connector_id), std::move(handle), revision};
}

CredentialBridgeResult<> check_bridge_lease_binding(const BridgeLeaseBinding& actual,
                                                    const BridgeLeaseBinding& expected) {
    // Stays null when all four fields agree. Otherwise the error names the first difference in
    // this order and reveals neither value.
    const char* field = nullptr;
    if (actual.consumer != expected.consumer) {
        field = "consumer";
    } else if (actual.provider_or_connector_id != expected.provider_or_connector_id) {
        field = "provider_or_connector_id";
    } else if (actual.handle != expected.handle) {
        field = "handle";
    } else if (actual.revision != expected.revision) {
        field = "revision";
    }
    if (field) return std::unexpected(bridge_error(Kind::LeaseBinding, field));
    return {};
}

CredentialBridgeResult<std::expected<SecretBytes, std::string>> consume_bridge_lease(
    BridgeSecretLease& lease, const BridgeLeaseBinding& expected, const core::Clock& clock) {
    // Tested before the expiry, so a used lease reports LeaseConsumed even when its time has also
    // run out.
    if (lease.consumed_) return std::unexpected(bridge_error(Kind::LeaseConsumed, {}));
    // The end point itself is already too late: a lease with 30 seconds is refused at exactly 30.
    // The steady clock keeps wall-clock changes from stretching or shortening that time.
    if (clock.steady_now() >= lease.expires_at_) {
        // Expiry uses the lease up and wipes the secret at once, so a second attempt reports
        // LeaseConsumed instead of LeaseExpired.
        lease.consumed_ = true;
        lease.secret_.wipe();
        return std::unexpected(bridge_error(Kind::LeaseExpired, {}));
    }
    // Returns before the lease is marked, so a caller with the wrong binding does not spend it;
    // the right one can still consume it until it expires.
    QM_TRY(check_bridge_lease_binding(lease.binding_, expected));
    lease.consumed_ = true;
    SecretBytes secret = std::move(lease.secret_);
    // Clears whatever the moved-from buffer might still hold, so that a consumed lease keeps no
    // secret bytes.
    lease.secret_.wipe();
    // A view into the secret's own buffer, to be used only until the secret is wiped or moved
    // below.
    const auto bytes = secret.bytes();
    if (!core::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        secret.wipe();
        // Returned as a value inside a successful outer result, since the lease itself was in
        // order. It is spent all the same, so trying again gives LeaseConsumed.
        return std::expected<SecretBytes, std::string>(std::unexpected("credential material 不是有效 UTF-8"));
    }
    std::expected<SecretBytes, std::string> out(std::move(secret));
    return out;
}

}  // namespace qm::credentials
