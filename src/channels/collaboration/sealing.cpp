/*
 * Turns a payload record into an encrypted envelope and back, with both directions meeting in one
 * helper each. Sealing runs from the record's JSON writer into seal_json, which checks the route,
 * derives the key, builds the associated data and encrypts under a fresh nonce. Opening runs
 * through open_as into open_json, which repeats the same derivation from the envelope's own
 * fields, and only then hands the plaintext to the record's reader. Both sides must produce the
 * same key and the same associated bytes, so a change to either derivation stops existing peers
 * from understanding each other.
 */
#include "channels/collaboration/sealing.h"

#include <sodium.h>

#include <limits>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"

namespace qm::collaboration {

namespace {

// Names this protocol and its version; differs from every other sealed
// format of the system.
constexpr std::string_view kProtocolLabel = "quillmark-device-sync-v2";
// The label is part of the authenticated bytes, so changing even one character makes envelopes
// from the other side fail authentication.
static_assert(kProtocolLabel.size() == 24);

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Pins the sizes the wire format relies on: 24 nonce bytes travel as 32 Base64 characters, and a
// sealed text is 16 bytes longer than its JSON.
static_assert(kNonceBytes == 24 && kTagBytes == 16);

// Holds the key for one call and clears it on every way out, early returns included.
// sodium_memzero is used because a plain memset before destruction may be optimised away.
struct WipedKey {
    std::array<std::uint8_t, 32> bytes{};
    ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Writes the length high byte first, then the bytes: a size of 300 becomes 0, 0, 1, 44. The cast
// to 32 bits loses nothing only because build_device_sync_aad has already refused longer elements.
void append_element(std::vector<std::uint8_t>& out, std::string_view element) {
    const auto n = static_cast<std::uint32_t>(element.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), element.begin(), element.end());
}

// sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, so
// anything from 0 up counts as ready. The static runs it once, even with several threads arriving
// together, and a failure is remembered as well.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::expected<EncryptedEnvelope, std::string> seal_json(Secret secret, const EnvelopeRoute& route,
                                                        const std::string& json) {
    // The route is checked before the secret, so when both are empty the caller gets the routing
    // message.
    if (auto r = check_envelope_routing_fields(route.group_id, route.sender_device_id, route.receiver_device_id,
                                               route.endpoint);
        !r)
        return std::unexpected(r.error());
    // A written record has at least its brackets, so an empty text is taken as a failed encoding.
    if (json.empty()) return std::unexpected("设备同步载荷无法编码");
    WipedKey key;
    {
        auto derived = derive_device_sync_key(secret);
        if (!derived) return std::unexpected(derived.error());
        key.bytes = *derived;
        // Assigning to key.bytes copied the key, so the copy inside the expected has to be cleared
        // separately; WipedKey looks after its own bytes only.
        sodium_memzero(derived->data(), derived->size());
    }
    auto aad = build_device_sync_aad(route.group_id, route.sender_device_id, route.receiver_device_id, route.endpoint);
    if (!aad) return std::unexpected(aad.error());
    // Must come before randombytes_buf and the cipher, which need an initialised library.
    if (!sodium_ready()) return std::unexpected("设备同步加密失败");
    std::array<std::uint8_t, kNonceBytes> nonce{};
    // A nonce must not repeat under one key. At 24 random bytes a repeat is negligible, so no
    // counter has to be kept between calls.
    randombytes_buf(nonce.data(), nonce.size());
    // The cipher writes the tag straight after the ciphertext, so 100 bytes of JSON need room for
    // 116. The nonce is not part of this buffer; it travels in its own field.
    std::string sealed(json.size() + kTagBytes, '\0');
    unsigned long long sealed_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &sealed_len,
                                                   reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                                                   aad->data(), aad->size(), nullptr, nonce.data(),
                                                   key.bytes.data()) != 0)
        return std::unexpected("设备同步加密失败");
    sealed.resize(static_cast<std::size_t>(sealed_len));
    EncryptedEnvelope out;
    out.protocol_version = kDeviceSyncProtocolVersion;
    out.group_id = route.group_id;
    out.sender_device_id = route.sender_device_id;
    out.receiver_device_id = route.receiver_device_id;
    out.endpoint = route.endpoint;
    out.nonce = core::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    out.ciphertext = core::base64_encode(sealed);
    return out;
}

// The authenticated plaintext, or the one message of the failed step.
std::expected<std::string, std::string> open_json(Secret secret, const EncryptedEnvelope& envelope) {
    // Checked ahead of everything else, so a peer with another version gets this message even if
    // the rest of its envelope is unreadable here.
    if (envelope.protocol_version != kDeviceSyncProtocolVersion) return std::unexpected("设备同步协议版本不受支持");
    auto nonce = core::base64_decode(envelope.nonce, core::Base64Padding::Required);
    if (!nonce) return std::unexpected("设备同步消息 nonce 不是有效 Base64");
    // The decrypt call takes the nonce as a bare pointer and reads 24 bytes from it, so the length
    // has to be settled first.
    if (nonce->size() != kNonceBytes) return std::unexpected("设备同步消息 nonce 长度无效");
    auto sealed = core::base64_decode(envelope.ciphertext, core::Base64Padding::Required);
    if (!sealed) return std::unexpected("设备同步消息正文不是有效 Base64");
    WipedKey key;
    {
        auto derived = derive_device_sync_key(secret);
        if (!derived) return std::unexpected(derived.error());
        key.bytes = *derived;
        sodium_memzero(derived->data(), derived->size());
    }
    // Rebuilt from the fields as received: if one of them differs from what the sender sealed, the
    // tag no longer matches.
    auto aad = build_device_sync_aad(envelope.group_id, envelope.sender_device_id, envelope.receiver_device_id,
                                     envelope.endpoint);
    if (!aad) return std::unexpected(aad.error());
    // Without the length test the subtraction below would wrap around: 5 bytes minus 16 becomes a
    // huge unsigned size. Exactly 16 bytes pass and stand for an empty plaintext.
    if (!sodium_ready() || sealed->size() < kTagBytes) return std::unexpected(std::string(kAuthenticationFailed));
    std::string plain(sealed->size() - kTagBytes, '\0');
    unsigned long long plain_len = 0;
    // A nonzero result means the tag did not match. A wrong key, a changed route and damaged data
    // cannot be told apart here, so they share one message.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
            reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), aad->data(), aad->size(),
            reinterpret_cast<const unsigned char*>(nonce->data()), key.bytes.data()) != 0)
        return std::unexpected(std::string(kAuthenticationFailed));
    plain.resize(static_cast<std::size_t>(plain_len));
    return plain;
}

// Opens the envelope and parses it with the given reader. The plaintext is cleared before the
// result is examined, so that happens for unparsable payloads too; the record owns its strings and
// does not point into the cleared text. The reader's own error text is dropped for a fixed
// message.
template <class T, class Read>
std::expected<T, std::string> open_as(Secret secret, const EncryptedEnvelope& envelope, Read read) {
    auto plain = open_json(secret, envelope);
    if (!plain) return std::unexpected(plain.error());
    auto record = read(*plain);
    sodium_memzero(plain->data(), plain->size());
    if (!record) return std::unexpected("设备同步载荷无法解析");
    return std::move(*record);
}

}  // namespace

// Hashing brings a secret of any length to the 32 bytes the cipher takes. SHA-256 would accept
// empty input as well, so without the check a missing secret would still yield a working key.
std::expected<std::array<std::uint8_t, 32>, std::string> derive_device_sync_key(Secret secret) {
    if (secret.empty()) return std::unexpected("设备同步密钥不能为空");
    return core::sha256(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> build_device_sync_aad(std::string_view group_id,
                                                                            std::string_view sender_device_id,
                                                                            std::string_view receiver_device_id,
                                                                            std::string_view endpoint) {
    // Each length has to fit its four-byte prefix; a truncated one would make the encoding
    // ambiguous.
    for (std::string_view e : {group_id, sender_device_id, receiver_device_id, endpoint})
        if (e.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("设备同步认证上下文过长");
    std::vector<std::uint8_t> out;
    out.reserve(4 * 5 + kProtocolLabel.size() + group_id.size() + sender_device_id.size() +
                receiver_device_id.size() + endpoint.size());
    // The order is part of the format. The prefixes keep neighbours apart: "ab" followed by "c"
    // and "a" followed by "bc" would otherwise give the same bytes.
    for (std::string_view e : {kProtocolLabel, group_id, sender_device_id, receiver_device_id, endpoint})
        append_element(out, e);
    return out;
}

// Only emptiness is refused; a field holding a single space passes, and no format is checked here.
std::expected<void, std::string> check_envelope_routing_fields(std::string_view group_id,
                                                               std::string_view sender_device_id,
                                                               std::string_view receiver_device_id,
                                                               std::string_view endpoint) {
    if (group_id.empty()) return std::unexpected("设备同步设备组不能为空");
    if (sender_device_id.empty()) return std::unexpected("设备同步发送设备不能为空");
    if (receiver_device_id.empty()) return std::unexpected("设备同步接收设备不能为空");
    if (endpoint.empty()) return std::unexpected("设备同步同步端点不能为空");
    return {};
}

std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret s, const EnvelopeRoute& r,
                                                                        const JoinRequest& p) {
    return seal_json(s, r, write_join_request(p));
}
std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret s, const EnvelopeRoute& r,
                                                                        const JoinResponse& p) {
    return seal_json(s, r, write_join_response(p));
}
std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret s, const EnvelopeRoute& r,
                                                                        const SyncExchange& p) {
    return seal_json(s, r, write_sync_exchange(p));
}
std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret s, const EnvelopeRoute& r,
                                                                        const KeyHandoff& p) {
    // The JSON contains the group key, so it is kept in a named string that can be cleared after
    // sealing, whether sealing succeeded or not.
    std::string json = write_key_handoff(p);
    auto sealed = seal_json(s, r, json);
    sodium_memzero(json.data(), json.size());
    return sealed;
}

// The envelope does not say which record it holds; the caller picks the type by picking the
// function, and a payload of another shape ends in the parse message.
std::expected<JoinRequest, std::string> open_join_request(Secret s, const EncryptedEnvelope& e) {
    return open_as<JoinRequest>(s, e, read_join_request);
}
std::expected<JoinResponse, std::string> open_join_response(Secret s, const EncryptedEnvelope& e) {
    return open_as<JoinResponse>(s, e, read_join_response);
}
std::expected<SyncExchange, std::string> open_sync_exchange(Secret s, const EncryptedEnvelope& e) {
    return open_as<SyncExchange>(s, e, read_sync_exchange);
}
std::expected<KeyHandoff, std::string> open_key_handoff(Secret s, const EncryptedEnvelope& e) {
    return open_as<KeyHandoff>(s, e, read_key_handoff);
}

}  // namespace qm::collaboration
