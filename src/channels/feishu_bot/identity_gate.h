// Who the Feishu bot serves: the one bound user, a user waiting for the
// lawyer's confirmation, and the short-lived pairing code a stranger sends to
// ask for a binding. Also the status record the settings page reads and the
// channel process's diagnostic lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

struct FeishuIdentity {
    std::string open_id;
    std::string tenant_key;
    friend bool operator==(const FeishuIdentity&, const FeishuIdentity&) = default;
};

inline constexpr auto kPairingCodeLifetime = std::chrono::seconds(600);
inline constexpr std::uint8_t kPairingAttempts = 5;

struct PairingCode {
    std::string code;  // "3F9A-0C71-B2D4"
    core::SystemTime expires_at;
    std::uint8_t attempts_left = kPairingAttempts;
};

struct FeishuIdentityGate {
    std::optional<FeishuIdentity> bound;
    std::optional<FeishuIdentity> pending;
    std::optional<PairingCode> pairing;
};

// The first 12 hex digits of a random UUID, upper-case, in three groups of
// four; valid for 600 s from `now`, 5 attempts.
PairingCode new_pairing_code(core::SystemTime now);
// Drops the code when it expired strictly before `now`.
void expire_pairing_code(FeishuIdentityGate& gate, core::SystemTime now);
// A new code, only while nobody is bound or pending.
void renew_pairing_code(FeishuIdentityGate& gate, core::SystemTime now);
// Nobody bound or pending, and a new code.
void reset_identity_gate(FeishuIdentityGate& gate, core::SystemTime now);
void bind_confirmed_identity(FeishuIdentityGate& gate, FeishuIdentity identity);
std::optional<FeishuIdentity> trimmed_identity_pair(std::string_view open_id, std::string_view tenant_key);
std::optional<FeishuIdentity> pending_identity_pair(const FeishuIdentityGate& gate);
// "飞书账号 …<last 6 of the open id> · 租户 …<last 6 of the tenant key>".
std::string masked_identity(const FeishuIdentity& identity);

// The verdict of the gate on one chat message.
enum class InboundDisposition { Authorized, PairingPending, Rejected };
std::string_view inbound_disposition_name(InboundDisposition d);

// "绑定 <code>" or "/绑定 <code>" (two words split at white space): the code
// with its ASCII letters in capitals.
std::optional<std::string> parse_pairing_message(std::string_view text);
// Who may talk to the bot: the bound account passes; with nobody bound or
// pending, the right pairing code makes the sender pending; five wrong codes
// (or an expired one) drop the code.
InboundDisposition check_inbound_identity(FeishuIdentityGate& gate, std::string_view chat_type,
                                          std::string_view receive_id, std::string_view sender_open_id,
                                          std::string_view tenant_key, std::string_view text, core::SystemTime now);
bool is_bound_identity(const FeishuIdentityGate& gate, std::string_view sender_open_id, std::string_view tenant_key);
// Whether a card click may be acted on: a value that may be acted on at all,
// clicked in the one-to-one chat of its sender (or in a chat the channel
// could not name), by the bound identity.
bool card_press_admissible(const FeishuIdentityGate& gate, const CardActionValue& value, std::string_view chat_type,
                           std::string_view receive_id, std::string_view sender_open_id, std::string_view tenant_key);
// The fixed reply for a pending or refused sender; none for an authorized one.
std::optional<std::string> identity_gate_reply(InboundDisposition d);

// The stored binding of the settings: only version 1 of a one-to-one chat
// with both ids present.
std::optional<FeishuIdentity> stored_identity_from(std::optional<std::int64_t> binding_version,
                                                   const std::optional<std::string>& chat_type,
                                                   const std::optional<std::string>& receive_id,
                                                   const std::optional<std::string>& tenant_key);

// The last failure of an outbound command the channel reported.
struct FeishuOutboundError {
    std::string command_type;
    std::optional<std::int64_t> http_status;
    std::optional<std::int64_t> feishu_code;
    std::string occurred_at;
    bool definitive = false;
};

// What the settings page shows about the bot.
struct FeishuBotStatus {
    bool running = false;
    bool paired = false;
    std::optional<std::string> pairing_code;
    std::optional<std::string> pairing_expires_at;
    std::optional<std::string> pending_identity;
    std::optional<std::string> bound_identity;
    std::optional<std::string> app_id;
    std::optional<std::string> registration_url;
    std::optional<std::string> registration_expires_at;
    std::string registration_state = "idle";
    std::vector<std::string> permission_missing;
    std::optional<std::string> verified_at;
    std::string connection_state = "disconnected";
    std::optional<FeishuOutboundError> last_outbound_error;
};
core::Json feishu_bot_status_json(const FeishuBotStatus& status);

// "connected", "permission_incomplete", "awaiting_smoke" or "disconnected".
std::string connection_state(bool connected, bool permissions_complete, bool credential_verified,
                             std::string_view registration_state, bool permissions_missing);

}  // namespace qm::feishu_bot
