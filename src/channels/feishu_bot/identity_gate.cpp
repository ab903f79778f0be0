/*
 * Decides which Feishu account may use the bot and turns the bot's status into JSON. The caller
 * owns the gate, which is changed in place: a code is issued, a message carrying it makes its
 * sender pending and uses the code up, and a separate confirmation binds an identity. Message
 * checks can change that state, while card clicks only read the bound pair. Incoming ids are
 * trimmed before they are compared with that pair, so it has to be stored trimmed.
 */
#include "channels/feishu_bot/identity_gate.h"

#include <algorithm>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_bot {

using core::Json;

PairingCode new_pairing_code(core::SystemTime now) {
    std::string hex;
    for (char c : core::new_uuid_v4()) {
        if (c != '-') hex.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    }
    PairingCode code;
    // Digits 0 to 11 are used. In a version 4 UUID the fixed version digit is at index 12, so all
    // twelve are random; a longer slice would take in a constant.
    code.code = hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
    code.expires_at = now + kPairingCodeLifetime;
    code.attempts_left = kPairingAttempts;
    return code;
}

void expire_pairing_code(FeishuIdentityGate& gate, core::SystemTime now) {
    if (gate.pairing && gate.pairing->expires_at < now) gate.pairing.reset();
}

void renew_pairing_code(FeishuIdentityGate& gate, core::SystemTime now) {
    if (!gate.bound && !gate.pending) gate.pairing = new_pairing_code(now);
}

void reset_identity_gate(FeishuIdentityGate& gate, core::SystemTime now) {
    gate.bound.reset();
    gate.pending.reset();
    gate.pairing = new_pairing_code(now);
}

// The identity is taken by value, so a caller may pass *gate.pending: the copy exists before
// pending is reset. It is stored as given, without trimming.
void bind_confirmed_identity(FeishuIdentityGate& gate, FeishuIdentity identity) {
    gate.bound = std::move(identity);
    gate.pending.reset();
    gate.pairing.reset();
}

std::optional<FeishuIdentity> trimmed_identity_pair(std::string_view open_id, std::string_view tenant_key) {
    const auto id = core::trim_unicode_whitespace(open_id);
    const auto tenant = core::trim_unicode_whitespace(tenant_key);
    if (id.empty() || tenant.empty()) return std::nullopt;
    return FeishuIdentity{std::string(id), std::string(tenant)};
}

std::optional<FeishuIdentity> pending_identity_pair(const FeishuIdentityGate& gate) {
    if (!gate.pending) return std::nullopt;
    return trimmed_identity_pair(gate.pending->open_id, gate.pending->tenant_key);
}

namespace {

// The last `n` Unicode characters of `text` (all of it when shorter).
std::string last_chars(std::string_view text, std::size_t n) {
    const std::size_t total = core::count_scalars(text);
    if (total <= n) return std::string(text);
    // Counting is by scalar, not byte, so a multi-byte character is not cut. For 8 characters and
    // n = 6 the head is the first 2, and its byte length is where the tail starts.
    const auto head = core::prefix_scalars(text, total - n);
    return std::string(text.substr(head.size()));
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string masked_identity(const FeishuIdentity& identity) {
    return "飞书账号 …" + last_chars(identity.open_id, 6) + " · 租户 …" + last_chars(identity.tenant_key, 6);
}

std::string_view inbound_disposition_name(InboundDisposition d) {
    switch (d) {
        case InboundDisposition::Authorized: return "Authorized";
        case InboundDisposition::PairingPending: return "PairingPending";
        case InboundDisposition::Rejected: return "Rejected";
    }
    return "Rejected";
}

std::optional<std::string> parse_pairing_message(std::string_view text) {
    std::vector<std::string_view> words;
    std::string_view rest = core::trim_unicode_whitespace(text);
    while (!rest.empty()) {
        // A word ends where white space starts.
        std::size_t end = 0;
        while (end < rest.size()) {
            const auto tail = rest.substr(end);
            // Trimming shortens the tail exactly when it starts with white space, which marks the
            // word's end. rest itself never starts with white space here, so each word has at
            // least one character and the outer loop advances.
            if (core::trim_start_unicode_whitespace(tail).size() != tail.size()) break;
            // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so the
            // white-space test above starts at a whole character.
            ++end;
            while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
        }
        words.push_back(rest.substr(0, end));
        rest = core::trim_start_unicode_whitespace(rest.substr(end));
    }
    // The first word must match entirely. The shape of the second is not checked: "绑定 hello"
    // yields "HELLO", which check_inbound_identity then counts as a wrong code if a live code
    // exists.
    if (words.size() != 2 || (words[0] != "绑定" && words[0] != "/绑定")) return std::nullopt;
    std::string code(words[1]);
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return code;
}

namespace {
bool same_identity(const FeishuIdentity& bound, std::string_view open_id, std::string_view tenant_key) {
    return core::trim_unicode_whitespace(open_id) == bound.open_id &&
           core::trim_unicode_whitespace(tenant_key) == bound.tenant_key;
}
}  // namespace

InboundDisposition check_inbound_identity(FeishuIdentityGate& gate, std::string_view chat_type,
                                          std::string_view receive_id, std::string_view sender_open_id,
                                          std::string_view tenant_key, std::string_view text, core::SystemTime now) {
    const auto sender = core::trim_unicode_whitespace(sender_open_id);
    const auto tenant = core::trim_unicode_whitespace(tenant_key);
    // Tested before the gate is touched, so a group message or one with a blank id costs no
    // pairing attempt, even when it carries the right code.
    if (chat_type != "p2p" || sender.empty() || tenant.empty() || core::trim_unicode_whitespace(receive_id) != sender)
        return InboundDisposition::Rejected;
    if (gate.bound) {
        return same_identity(*gate.bound, sender_open_id, tenant_key) ? InboundDisposition::Authorized
                                                                       : InboundDisposition::Rejected;
    }
    // A pending applicant blocks everyone, the applicant included, until bind_confirmed_identity
    // or reset_identity_gate clears it.
    if (gate.pending) return InboundDisposition::Rejected;
    const auto code = parse_pairing_message(text);
    if (!code || !gate.pairing) return InboundDisposition::Rejected;
    // The zero test also protects the decrement below: attempts_left is an unsigned 8-bit value
    // and would wrap from 0 to 255.
    if (gate.pairing->expires_at < now || gate.pairing->attempts_left == 0) {
        gate.pairing.reset();
        return InboundDisposition::Rejected;
    }
    if (*code == gate.pairing->code) {
        // The trimmed pair is stored because same_identity later compares trimmed input with the
        // stored strings. Dropping the code right after makes it good for one use.
        gate.pending = FeishuIdentity{std::string(sender), std::string(tenant)};
        gate.pairing.reset();
        return InboundDisposition::PairingPending;
    }
    // The count belongs to the code, not to the sender, so wrong guesses from different accounts
    // add up. Starting from 5, the fifth one reaches 0 and removes the code.
    if (--gate.pairing->attempts_left == 0) gate.pairing.reset();
    return InboundDisposition::Rejected;
}

bool is_bound_identity(const FeishuIdentityGate& gate, std::string_view sender_open_id, std::string_view tenant_key) {
    if (!gate.bound || core::trim_unicode_whitespace(sender_open_id).empty() ||
        core::trim_unicode_whitespace(tenant_key).empty())
        return false;
    return same_identity(*gate.bound, sender_open_id, tenant_key);
}

bool card_press_admissible(const FeishuIdentityGate& gate, const CardActionValue& value, std::string_view chat_type,
                           std::string_view receive_id, std::string_view sender_open_id, std::string_view tenant_key) {
    // Feishu's click event does not name its chat, so our channel process
    // reports "unknown"; such a click is taken only on a card that the
    // reservation proves was sent into this user's one-to-one chat.
    const bool one_to_one = chat_type == "p2p" || chat_type == "unknown";
    return card_action_value_acceptable(value) && one_to_one && receive_id == sender_open_id &&
           is_bound_identity(gate, sender_open_id, tenant_key);
}

std::optional<std::string> identity_gate_reply(InboundDisposition d) {
    if (d == InboundDisposition::PairingPending)
        return "配对申请已送达卷宗台桌面端。请回到电脑核对账号尾号并确认；确认前不会读取任何案件数据。";
    if (d == InboundDisposition::Rejected)
        return "此机器人仅响应桌面端已确认绑定的本人账号。请在卷宗台的手机联动页面完成配对。";
    return std::nullopt;
}

std::optional<FeishuIdentity> stored_identity_from(std::optional<std::int64_t> binding_version,
                                                   const std::optional<std::string>& chat_type,
                                                   const std::optional<std::string>& receive_id,
                                                   const std::optional<std::string>& tenant_key) {
    // An empty optional compares unequal to a value, so a missing version or chat type is refused
    // too. The receive id can serve as the open id because check_inbound_identity requires the two
    // to be equal in a one-to-one chat.
    if (binding_version != 1 || chat_type != "p2p" || !receive_id || !tenant_key) return std::nullopt;
    return trimmed_identity_pair(*receive_id, *tenant_key);
}

std::string connection_state(bool connected, bool permissions_complete, bool credential_verified,
                             std::string_view registration_state, bool permissions_missing) {
    if (!connected) return "disconnected";
    // Order decides: with complete permissions and a verified credential the registration state is
    // not looked at. "permission_incomplete" needs both that state and the flag; other connected
    // cases fall through to "awaiting_smoke".
    if (permissions_complete && credential_verified) return "connected";
    if (registration_state == "permission_incomplete" && permissions_missing) return "permission_incomplete";
    return "awaiting_smoke";
}

core::Json feishu_bot_status_json(const FeishuBotStatus& s) {
    Json missing = Json::array();
    for (const auto& m : s.permission_missing) missing.push_back(m);
    // Stays null without an error, so the key is present in every status.
    Json error = nullptr;
    if (s.last_outbound_error) {
        const auto& e = *s.last_outbound_error;
        error = Json{{"commandType", e.command_type},
                     {"httpStatus", opt_int(e.http_status)},
                     {"feishuCode", opt_int(e.feishu_code)},
                     {"definitive", e.definitive},
                     {"occurredAt", e.occurred_at}};
    }
    return Json{{"running", s.running},
                {"paired", s.paired},
                {"pairingCode", opt_text(s.pairing_code)},
                {"pairingExpiresAt", opt_text(s.pairing_expires_at)},
                {"pendingIdentity", opt_text(s.pending_identity)},
                {"boundIdentity", opt_text(s.bound_identity)},
                {"appId", opt_text(s.app_id)},
                {"registrationUrl", opt_text(s.registration_url)},
                {"registrationExpiresAt", opt_text(s.registration_expires_at)},
                {"registrationState", s.registration_state},
                {"permissionMissing", missing},
                {"verifiedAt", opt_text(s.verified_at)},
                {"connectionState", s.connection_state},
                {"lastOutboundError", error}};
}

}  // namespace qm::feishu_bot
