/*
 * Maps the device-group records to JSON and builds and reads the manual join ticket. The
 * JsonRecord specialisations tie each member to its key; the write and read functions are thin
 * wrappers that let the shared codec work from those tables. A ticket goes through checked_ticket
 * in both directions, so what is built and what is accepted obey the same rules. The key strings
 * and their order are what peers see, while the C++ member names can change freely.
 */
#include "channels/collaboration/wire_records.h"

#include "channels/lan/addresses.h"
#include "channels/lan/json_records.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace c = qm::collaboration;
using qm::core::json_field;

// The table order is the order of writing, and also the order of values when a record arrives as
// an array, so moving a line changes the format. The two options on keyGeneration go together: an
// absent value is not written, and a missing key reads back as absent instead of being refused.
template <>
struct qm::core::JsonRecord<c::EncryptedEnvelope> {
    static constexpr std::string_view name = "EncryptedEnvelope";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::EncryptedEnvelope::protocol_version>("protocolVersion"),
        json_field<&c::EncryptedEnvelope::group_id>("groupId"),
        json_field<&c::EncryptedEnvelope::sender_device_id>("senderDeviceId"),
        json_field<&c::EncryptedEnvelope::receiver_device_id>("receiverDeviceId"),
        json_field<&c::EncryptedEnvelope::endpoint>("endpoint"),
        json_field<&c::EncryptedEnvelope::nonce>("nonce"),
        json_field<&c::EncryptedEnvelope::ciphertext>("ciphertext"),
        json_field<&c::EncryptedEnvelope::key_generation>("keyGeneration", {.use_default = true, .skip_if_none = true}),
    };
};

// pairPublicKey carries the same two options as keyGeneration above, so a request without it has
// just three keys and still reads.
template <>
struct qm::core::JsonRecord<c::JoinRequest> {
    static constexpr std::string_view name = "JoinRequest";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::JoinRequest::device_id>("deviceId"),
        json_field<&c::JoinRequest::device_name>("deviceName"),
        json_field<&c::JoinRequest::platform>("platform"),
        json_field<&c::JoinRequest::pair_public_key>("pairPublicKey", {.use_default = true, .skip_if_none = true}),
    };
};

// The two optional members come last and are independent of each other; a response may carry
// either, both or neither.
template <>
struct qm::core::JsonRecord<c::JoinResponse> {
    static constexpr std::string_view name = "JoinResponse";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::JoinResponse::group_name>("groupName"),
        json_field<&c::JoinResponse::remote_device_id>("remoteDeviceId"),
        json_field<&c::JoinResponse::remote_device_name>("remoteDeviceName"),
        json_field<&c::JoinResponse::transport_material>("transportMaterial"),
        json_field<&c::JoinResponse::pair_public_key>("pairPublicKey", {.use_default = true, .skip_if_none = true}),
        json_field<&c::JoinResponse::key_generation>("keyGeneration", {.use_default = true, .skip_if_none = true}),
    };
};

// Element type of the packets list in SyncExchange, whose encoding goes through this table. All
// five keys are plain, with no default for a missing one.
template <>
struct qm::core::JsonRecord<c::ArtifactPacket> {
    static constexpr std::string_view name = "ArtifactPacket";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::ArtifactPacket::artifact_id>("artifactId"),
        json_field<&c::ArtifactPacket::relative_locator>("relativeLocator"),
        json_field<&c::ArtifactPacket::content_sha256>("contentSha256"),
        json_field<&c::ArtifactPacket::revision>("revision"),
        json_field<&c::ArtifactPacket::content>("content"),
    };
};

// sentAt is optional in the struct but is listed without the two options that pairPublicKey has,
// so its absence is not handled the same way as there.
template <>
struct qm::core::JsonRecord<c::SyncExchange> {
    static constexpr std::string_view name = "SyncExchange";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::SyncExchange::from_device_id>("fromDeviceId"),
        json_field<&c::SyncExchange::from_device_name>("fromDeviceName"),
        json_field<&c::SyncExchange::packets>("packets"),
        json_field<&c::SyncExchange::sent_at>("sentAt"),
    };
};

// All four members are required. The JSON of this record contains the group key in readable form,
// so it belongs inside a sealed envelope.
template <>
struct qm::core::JsonRecord<c::KeyHandoff> {
    static constexpr std::string_view name = "KeyHandoff";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::KeyHandoff::from_device_id>("fromDeviceId"),
        json_field<&c::KeyHandoff::key_generation>("keyGeneration"),
        json_field<&c::KeyHandoff::group_key>("groupKey"),
        json_field<&c::KeyHandoff::sent_at>("sentAt"),
    };
};

// This JSON becomes the Base64 part of a manual ticket, so a changed key here makes tickets from
// other computers unreadable.
template <>
struct qm::core::JsonRecord<c::ManualJoinTicket> {
    static constexpr std::string_view name = "ManualJoinTicket";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::ManualJoinTicket::group_id>("groupId"),
        json_field<&c::ManualJoinTicket::device_id>("deviceId"),
        json_field<&c::ManualJoinTicket::endpoint>("endpoint"),
    };
};

template <>
struct qm::core::JsonRecord<c::PairingCandidate> {
    static constexpr std::string_view name = "PairingCandidate";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&c::PairingCandidate::id>("id"),
        json_field<&c::PairingCandidate::name>("name"),
    };
};

namespace qm::collaboration {

namespace {

// The type cannot be deduced from the argument, so each reader below names its record explicitly.
template <class T>
std::expected<T, std::string> read_record(std::string_view bytes) {
    return lan::read_json_record<T>(bytes);
}

// The dot is not in the URL-safe Base64 alphabet, so the prefix cannot run into the encoded part.
constexpr std::string_view kTicketPrefix = "QM2.";

// The three checks shared by building and reading, in their order; the
// endpoint comes back in its standard form.
std::expected<ManualJoinTicket, std::string> checked_ticket(std::string_view group_id, std::string_view device_id,
                                                            std::string_view endpoint) {
    // The parsed ids are used only as a test; the ticket keeps the caller's spelling of both.
    if (!core::parse_uuid(group_id)) return std::unexpected("手动配对组身份无效");
    if (!core::parse_uuid(device_id)) return std::unexpected("手动配对设备身份无效");
    auto addr = lan::parse_socket_address(endpoint);
    if (!addr) return std::unexpected("手动配对地址无效");
    if (addr->ipv6 || !lan::is_lan_ipv4(addr->ipv4) || addr->port == 0)
        return std::unexpected("手动配对地址必须是局域网 IPv4 地址");
    // The endpoint is put together from the parsed address and port instead of being copied, so
    // building and reading a ticket give the same text for the same address.
    return ManualJoinTicket{std::string(group_id), std::string(device_id),
                            addr->address + ":" + std::to_string(addr->port)};
}

}  // namespace

// The callers that go on to encode or seal a text, seal_json and build_manual_join_ticket, treat
// an empty result as a failed write; a writer added here should keep to that.
std::string write_encrypted_envelope(const EncryptedEnvelope& r) { return core::encode_json_text(r); }
std::string write_join_request(const JoinRequest& r) { return core::encode_json_text(r); }
std::string write_join_response(const JoinResponse& r) { return core::encode_json_text(r); }
std::string write_sync_exchange(const SyncExchange& r) { return core::encode_json_text(r); }
std::string write_key_handoff(const KeyHandoff& r) { return core::encode_json_text(r); }
std::string write_manual_join_ticket_record(const ManualJoinTicket& r) { return core::encode_json_text(r); }
std::string write_pairing_candidates(const std::vector<PairingCandidate>& r) { return core::encode_json_text(r); }

// What the values mean is judged later: open_json checks the version, the Base64 fields and the
// nonce length, each with its own message.
std::expected<EncryptedEnvelope, std::string> read_encrypted_envelope(std::string_view b) {
    return read_record<EncryptedEnvelope>(b);
}
// The four payload readers are passed by name to open_as. Adding an overload with the same name
// would leave the compiler unable to choose one there.
std::expected<JoinRequest, std::string> read_join_request(std::string_view b) { return read_record<JoinRequest>(b); }
std::expected<JoinResponse, std::string> read_join_response(std::string_view b) {
    return read_record<JoinResponse>(b);
}
std::expected<SyncExchange, std::string> read_sync_exchange(std::string_view b) {
    return read_record<SyncExchange>(b);
}
std::expected<KeyHandoff, std::string> read_key_handoff(std::string_view b) { return read_record<KeyHandoff>(b); }
std::expected<ManualJoinTicket, std::string> read_manual_join_ticket_record(std::string_view b) {
    return read_record<ManualJoinTicket>(b);
}

std::expected<std::string, std::string> build_manual_join_ticket(std::string_view group_id, std::string_view device_id,
                                                                 std::string_view endpoint) {
    auto ticket = checked_ticket(group_id, device_id, endpoint);
    if (!ticket) return std::unexpected(ticket.error());
    // Encodes the checked ticket, not the arguments, so the endpoint goes out in its standard
    // form.
    const std::string json = write_manual_join_ticket_record(*ticket);
    if (json.empty()) return std::unexpected("手动配对信息无法生成");
    // URL-safe Base64 keeps the ticket free of "+" and "/", and the matching parser refuses
    // padding, so none may be added here.
    return std::string(kTicketPrefix) + core::base64url_encode(json);
}

// Undoes the building steps in reverse: white space around the copied text is dropped, the prefix
// is matched exactly with its capitals, and the rest is decoded and read. Faults up to that point
// share one format message; from then on checked_ticket names the part that is wrong.
std::expected<ManualJoinTicket, std::string> parse_manual_join_ticket(std::string_view text) {
    const std::string_view t = core::trim(text, core::is_ascii_whitespace);
    // A text shorter than the four-character prefix stops here, so the substr below starts within
    // the text. A bare prefix gets through with an empty remainder and is refused further down, as
    // it holds no record.
    if (t.size() < kTicketPrefix.size() || t.substr(0, kTicketPrefix.size()) != kTicketPrefix)
        return std::unexpected("手动配对信息格式无效");
    auto json = core::base64url_decode(t.substr(kTicketPrefix.size()), core::Base64Padding::Forbidden);
    if (!json) return std::unexpected("手动配对信息格式无效");
    auto record = read_manual_join_ticket_record(*json);
    if (!record) return std::unexpected("手动配对信息格式无效");
    // The text comes from outside, so valid JSON proves nothing about its values: the ids and the
    // address are checked again, and the endpoint returned is the standard form, not the received
    // spelling.
    return checked_ticket(record->group_id, record->device_id, record->endpoint);
}

}  // namespace qm::collaboration
