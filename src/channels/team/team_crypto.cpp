/*
 * Does the cryptography of the team channel: it seals and opens envelopes, signs and checks device
 * messages, proves knowledge of a ticket secret, and generates and derives keys. Data to be
 * authenticated is first laid out as bytes, mostly as length-prefixed fields under a label for its
 * use, and both ends must build it alike. A join runs from ephemeral keys through X25519 and HKDF
 * to a session key and a pairwise key; the session key seals the join grant. No state is kept
 * between calls beyond the one-time start of libsodium.
 */
#include "channels/team/team_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <limits>
#include <memory>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"

namespace qm::collaboration::team {

namespace {

// Fixed texts that keep the uses of one primitive apart; never sent.
constexpr std::string_view kChannelLabel = "quillmark-team-channel-v1";
// Changing a label breaks agreement with devices that still use the old text, since both ends must
// feed the same bytes to the signature, MAC or key derivation.
constexpr std::string_view kDeviceMessageLabel = "quillmark-team-device-message-v1";
constexpr std::string_view kJoinProofLabel = "quillmark-team-join-proof-v1";
static_assert(kJoinProofLabel.size() == 28);
constexpr std::string_view kJoinTranscriptLabel = "quillmark-team-join-transcript-v1";
constexpr std::string_view kJoinSaltLabel = "quillmark-team-join-salt-v1";
constexpr std::string_view kRekeySaltLabel = "quillmark-team-rekey-salt-v1";
constexpr std::string_view kSessionInfoLabel = "quillmark-team-join-session-key-v1";
constexpr std::string_view kPairwiseInfoLabel = "quillmark-team-join-pairwise-key-v1";

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);

constexpr std::string_view kFieldTooLong = "团队认证字段过长";

// Wipes the key on each way out of a function, early returns included. sodium_memzero is used
// because a plain memset of a dying object may be optimised away.
struct WipedKey {
    Key32 bytes{};
    ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// sodium_init gives 0 on the first success, 1 when already started and -1 on failure, hence the >=
// 0. The static runs it once, even with several threads, and a failure is not tried again.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// RFC 8410's version-2 document of an Ed25519 key: the seed and the public
// key. The library reads only version 1, so this exact form is taken apart
// here; a public key that does not belong to the seed refuses the document.
Pkey parse_pkcs8_v2(std::string_view der) {
    // Fixed DER up to the seed: a sequence of 0x51 = 81 bytes, version byte 1 (which means version
    // 2), the Ed25519 identifier and two nested octet strings, the inner one 0x20 = 32 bytes long.
    static constexpr std::string_view head("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    // Context tag 1 with 0x21 = 33 bytes: one byte for zero unused bits, then the 32-byte public
    // key.
    static constexpr std::string_view pub_head("\x81\x21\x00", 3);
    // The whole must be 16 + 32 + 3 + 32 = 83 bytes. The length test stands first, so the substr
    // calls stay in range.
    if (der.size() != head.size() + 32 + pub_head.size() + 32 || !der.starts_with(head) ||
        der.substr(head.size() + 32, pub_head.size()) != pub_head)
        return nullptr;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(der.substr(head.size(), 32)), 32));
    if (!key) return nullptr;
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) <= 0 || len != sizeof pub ||
        CRYPTO_memcmp(pub, der.data() + der.size() - 32, 32) != 0)
        return nullptr;
    return key;
}

// Tries the version-2 form first, then the library's reader. Ed25519 is the only key type let
// through, so callers may rely on a 32-byte public key and a 64-byte signature.
Pkey parse_pkcs8(std::string_view der) {
    if (Pkey v2 = parse_pkcs8_v2(der)) return v2;
    const unsigned char* p = u8(der);
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) return nullptr;
    Pkey key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

// HKDF-SHA256 extract-and-expand to 32 bytes.
bool hkdf32(std::string_view salt, std::string_view ikm, std::string_view info, Key32& out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    if (ctx == nullptr) return false;
    std::size_t len = out.size();
    const bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, u8(salt), static_cast<int>(salt.size())) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, u8(ikm), static_cast<int>(ikm.size())) > 0 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, u8(info), static_cast<int>(info.size())) > 0 &&
                    EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

std::string join_lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (auto p : parts) {
        if (!first) out += '\n';
        out += p;
        first = false;
    }
    return out;
}

}  // namespace

// Writes a big-endian 4-byte length and then the bytes: "ab" becomes 00 00 00 02 61 62. The
// lengths mark where fields end, so "ab" + "c" and "a" + "bc" give different bytes. A part that is
// too long is refused before out is touched.
std::expected<void, std::string> append_length_prefixed(std::string& out, std::string_view part) {
    if (part.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(kFieldTooLong));
    const auto n = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(part);
    return {};
}

// Big-endian and prefixed like a text field: 0x1234 becomes 00 00 00 02 12 34. The result can be
// dropped, as two bytes cannot exceed the length limit.
void append_u16_field(std::string& out, std::uint16_t value) {
    const char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
    (void)append_length_prefixed(out, std::string_view(bytes, 2));
}

void append_u64_field(std::string& out, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xff);
    (void)append_length_prefixed(out, std::string_view(bytes, 8));
}

// Brings a key to 32 bytes: exactly 32 bytes are taken as they are, and any other length but zero
// is hashed with SHA-256, so 31 or 33 bytes both work. Both ends must pass the same original key.
std::expected<Key32, std::string> normalize_team_channel_key(std::string_view key) {
    if (key.empty()) return std::unexpected("团队通道密钥不能为空");
    Key32 out{};
    if (key.size() == out.size()) {
        std::copy(key.begin(), key.end(), reinterpret_cast<char*>(out.data()));
        return out;
    }
    return core::sha256(key);
}

std::expected<void, std::string> check_team_envelope_header(std::string_view team_id, std::string_view sender,
                                                            std::string_view receiver, std::string_view endpoint) {
    const std::pair<std::string_view, std::string_view> fields[] = {
        {team_id, "团队"}, {sender, "发送设备"}, {receiver, "接收设备"}, {endpoint, "端点"}};
    for (const auto& [value, name] : fields)
        if (value.empty()) return std::unexpected("团队通道" + std::string(name) + "不能为空");
    return {};
}

// This data is sent in the open but covered by the tag, so an envelope whose team, devices,
// endpoint or seq were altered no longer opens. Sealing and opening both build it here and so
// agree on the order.
std::expected<std::string, std::string> team_channel_aad(std::string_view team_id, std::string_view sender,
                                                         std::string_view receiver, std::string_view endpoint,
                                                         std::uint64_t seq) {
    std::string out;
    for (auto part : {kChannelLabel, team_id, sender, receiver, endpoint})
        if (!append_length_prefixed(out, part)) return std::unexpected("团队通道认证上下文过长");
    append_u64_field(out, seq);
    return out;
}

std::expected<TeamEnvelope, std::string> seal_team_envelope(std::string_view key, const TeamRoute& route,
                                                            std::uint64_t seq, std::string_view payload_json) {
    if (auto r = check_team_envelope_header(route.team_id, route.sender_device_id, route.receiver_device_id,
                                            route.endpoint);
        !r)
        return std::unexpected(r.error());
    if (seq == 0) return std::unexpected("团队通道序号必须从 1 开始");
    if (payload_json.empty()) return std::unexpected("团队通道载荷无法编码");
    WipedKey k;
    {
        // The returned value is a second copy of the key, so it is wiped by hand in this block; k
        // wipes itself on return.
        auto normalized = normalize_team_channel_key(key);
        if (!normalized) return std::unexpected(normalized.error());
        k.bytes = *normalized;
        sodium_memzero(normalized->data(), normalized->size());
    }
    auto aad = team_channel_aad(route.team_id, route.sender_device_id, route.receiver_device_id, route.endpoint, seq);
    if (!aad) return std::unexpected(aad.error());
    if (!sodium_ready()) return std::unexpected("团队通道加密失败");
    std::array<unsigned char, kNonceBytes> nonce{};
    // A new random nonce for each call, sent along in the envelope because the receiver cannot
    // work it out. The same key and nonce must never seal two payloads; 24 random bytes make a
    // repeat practically impossible.
    randombytes_buf(nonce.data(), nonce.size());
    std::string sealed(payload_json.size() + kTagBytes, '\0');
    unsigned long long sealed_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &sealed_len,
                                                   u8(payload_json), payload_json.size(), u8(*aad), aad->size(),
                                                   nullptr, nonce.data(), k.bytes.data()) != 0)
        return std::unexpected("团队通道加密失败");
    sealed.resize(static_cast<std::size_t>(sealed_len));
    TeamEnvelope out;
    out.protocol_version = kTeamProtocolVersion;
    out.team_id = route.team_id;
    out.sender_device_id = route.sender_device_id;
    out.receiver_device_id = route.receiver_device_id;
    out.endpoint = route.endpoint;
    out.seq = seq;
    out.nonce = core::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    out.ciphertext = core::base64_encode(sealed);
    return out;
}

// Undoes seal_team_envelope, using the header fields of the envelope itself. A bad version, nonce
// or Base64 text has its own error, while a wrong key, an altered header field and a damaged
// ciphertext all give kTeamAuthenticationFailed.
std::expected<std::string, std::string> open_team_envelope(std::string_view key, const TeamEnvelope& envelope) {
    if (envelope.protocol_version != kTeamProtocolVersion) return std::unexpected("团队通道协议版本不受支持");
    auto nonce = core::base64_decode(envelope.nonce, core::Base64Padding::Required);
    if (!nonce) return std::unexpected("团队通道消息 nonce 不是有效 Base64");
    // The decrypt call takes a bare pointer and reads 24 bytes, so a shorter nonce must be stopped
    // here.
    if (nonce->size() != kNonceBytes) return std::unexpected("团队通道消息 nonce 长度无效");
    auto sealed = core::base64_decode(envelope.ciphertext, core::Base64Padding::Required);
    if (!sealed) return std::unexpected("团队通道消息正文不是有效 Base64");
    WipedKey k;
    {
        auto normalized = normalize_team_channel_key(key);
        if (!normalized) return std::unexpected(normalized.error());
        k.bytes = *normalized;
        sodium_memzero(normalized->data(), normalized->size());
    }
    auto aad = team_channel_aad(envelope.team_id, envelope.sender_device_id, envelope.receiver_device_id,
                                envelope.endpoint, envelope.seq);
    if (!aad) return std::unexpected(aad.error());
    // Anything shorter than the 16-byte tag would make the subtraction below wrap round to a huge
    // size.
    if (!sodium_ready() || sealed->size() < kTagBytes) return std::unexpected(std::string(kTeamAuthenticationFailed));
    std::string plain(sealed->size() - kTagBytes, '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                   nullptr, u8(*sealed), sealed->size(), u8(*aad), aad->size(),
                                                   u8(*nonce), k.bytes.data()) != 0)
        return std::unexpected(std::string(kTeamAuthenticationFailed));
    plain.resize(static_cast<std::size_t>(plain_len));
    return plain;
}

std::expected<TeamEnvelope, std::string> seal_join_grant(std::string_view session_key, const TeamRoute& route,
                                                         std::uint64_t seq, const JoinGrant& grant) {
    // The header and seq are checked before the payload is encoded.
    if (auto r = check_team_envelope_header(route.team_id, route.sender_device_id, route.receiver_device_id,
                                            route.endpoint);
        !r)
        return std::unexpected(r.error());
    if (seq == 0) return std::unexpected("团队通道序号必须从 1 开始");
    return seal_team_envelope(session_key, route, seq, write_join_grant(grant));
}

std::expected<JoinGrant, std::string> open_join_grant(std::string_view session_key, const TeamEnvelope& envelope) {
    auto plain = open_team_envelope(session_key, envelope);
    if (!plain) return std::unexpected(plain.error());
    auto grant = read_join_grant(*plain);
    // Wiped before the result is tested, so the plain text of the grant is cleared whether or not
    // it could be read.
    sodium_memzero(plain->data(), plain->size());
    if (!grant) return std::unexpected("团队通道载荷无法解析");
    return std::move(*grant);
}

// The byte string a device signs: label, team, sender, receiver, epoch, seq, endpoint, kind, text.
// Signer and verifier both come through here, so a field added or moved changes the signature for
// both.
std::expected<std::string, std::string> device_message_bytes(const DeviceMessageFields& f) {
    std::string out;
    for (auto part : {kDeviceMessageLabel, f.team_id, f.sender_device_id, f.receiver_device_id})
        if (!append_length_prefixed(out, part)) return std::unexpected(std::string(kFieldTooLong));
    append_u64_field(out, f.group_epoch);
    append_u64_field(out, f.seq);
    for (auto part : {f.endpoint, f.kind, f.signed_text})
        if (!append_length_prefixed(out, part)) return std::unexpected(std::string(kFieldTooLong));
    return out;
}

std::expected<std::string, std::string> sign_device_message(std::string_view identity_pkcs8,
                                                            const DeviceMessageFields& fields) {
    auto bytes = device_message_bytes(fields);
    if (!bytes) return std::unexpected(bytes.error());
    auto sig = sign_with_team_identity_key(identity_pkcs8, *bytes);
    if (!sig) return std::unexpected(sig.error());
    return core::hex_encode(*sig);
}

// Rebuilds the bytes from the given fields and checks the signature, 64 bytes written as 128 hex
// digits. The error of verify_team_ed25519 speaks of rosters, so it is replaced by one for device
// messages.
std::expected<void, std::string> verify_device_message(std::string_view device_pubkey,
                                                       const DeviceMessageFields& fields,
                                                       std::string_view signature_hex) {
    auto bytes = device_message_bytes(fields);
    if (!bytes) return std::unexpected(bytes.error());
    auto sig = decode_team_hex(signature_hex, 64);
    if (!sig) return std::unexpected(sig.error());
    if (!verify_team_ed25519(device_pubkey, *bytes, *sig)) return std::unexpected("设备消息签名校验失败");
    return {};
}

// Nothing is hashed here: the result is the four values as text, one per line. It contains the
// group key as given and must be kept as secret as the key.
std::string rotation_digest(std::string_view group_key_b64, const Ed25519SignedRoster& roster,
                            std::int64_t group_epoch) {
    const std::string epoch = std::to_string(group_epoch);
    return join_lines({group_key_b64, roster.roster_json, roster.signature_hex, epoch});
}

std::string profile_patch_digest(std::string_view member_id, std::string_view display_name, std::string_view color) {
    return join_lines({member_id, display_name, color});
}

std::string rotation_receipt_digest(std::string_view team_id, std::uint64_t group_epoch, std::uint64_t roster_seq,
                                    std::string_view receiver_device_id) {
    const std::string epoch = std::to_string(group_epoch);
    const std::string seq = std::to_string(roster_seq);
    return join_lines({team_id, epoch, seq, receiver_device_id});
}

// What the joiner claims, from protocol version to listen port, as bytes. The ephemeral public key
// is part of it, so a proof made for one key does not fit another.
std::expected<std::string, std::string> join_proof_transcript(const JoinHello& h, std::string_view joiner_eph_pub) {
    std::string out;
    if (!append_length_prefixed(out, kJoinProofLabel)) return std::unexpected(std::string(kFieldTooLong));
    append_u16_field(out, h.protocol_version);
    for (std::string_view part : {std::string_view(h.team_id), std::string_view(h.secret_fingerprint),
                                  std::string_view(h.joiner_member_id), std::string_view(h.joiner_device_id),
                                  std::string_view(h.display_name), std::string_view(h.color),
                                  std::string_view(h.identity_pubkey_hex), joiner_eph_pub})
        if (!append_length_prefixed(out, part)) return std::unexpected(std::string(kFieldTooLong));
    append_u16_field(out, h.listen_port);
    return out;
}

// HMAC-SHA256 keyed with the ticket secret, over the 28-byte label and the 32-byte hash of the
// transcript: 60 bytes however long the names are. The result is 64 hex digits.
std::string join_proof_hex(std::string_view ticket_secret, std::string_view transcript) {
    const auto digest = core::sha256(transcript);
    std::string input(kJoinProofLabel);
    input.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), ticket_secret.data(), static_cast<int>(ticket_secret.size()), u8(input), input.size(), mac,
         &mac_len);
    return core::hex_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::expected<void, std::string> verify_join_proof(std::string_view ticket_secret, std::string_view transcript,
                                                   std::string_view proof_hex) {
    auto expected = decode_team_hex(join_proof_hex(ticket_secret, transcript), 32);
    if (!expected) return std::unexpected(expected.error());
    std::string lowered(proof_hex);
    for (char& ch : lowered)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Text that is not 64 hex digits becomes an empty string. Its size differs, so diff starts at
    // 1 and the proof is refused with the same error as a wrong one.
    std::string presented = decode_team_hex(lowered, 32).value_or(std::string());
    // Every byte is compared: where the proofs differ stays hidden.
    unsigned char diff = presented.size() == expected->size() ? 0 : 1;
    const std::size_t n = std::min(presented.size(), expected->size());
    // XOR gives 0 for equal bytes and OR keeps each difference, so diff ends at 0 just when the
    // sizes and all 32 bytes agree. Past the end of a short proof, 0 stands in.
    for (std::size_t i = 0; i < expected->size(); ++i)
        diff |= static_cast<unsigned char>((*expected)[i] ^ (i < n ? presented[i] : 0));
    if (diff != 0) return std::unexpected(std::string(kJoinSecretWrong));
    return {};
}

// Binds both sides of a join into one byte string: the joiner's details, both ephemeral keys, the
// secret's fingerprint and the leader's identity key. Both ends must fill the fields alike, or
// their transcripts differ.
std::expected<std::string, std::string> join_transcript(const JoinTranscriptFields& f) {
    std::string out;
    if (!append_length_prefixed(out, kJoinTranscriptLabel)) return std::unexpected(std::string(kFieldTooLong));
    append_u16_field(out, f.protocol_version);
    for (auto part : {f.team_id, f.joiner_member_id, f.joiner_device_id, f.joiner_display_name, f.joiner_color,
                      f.joiner_identity_pubkey_hex, f.joiner_eph_pub, f.leader_eph_pub, f.secret_fingerprint})
        if (!append_length_prefixed(out, part)) return std::unexpected(std::string(kFieldTooLong));
    append_u16_field(out, f.listen_port);
    if (!append_length_prefixed(out, f.leader_identity_pubkey_hex)) return std::unexpected(std::string(kFieldTooLong));
    return out;
}

// Both secrets go into the input, the shared one first, so neither alone gives the keys. The two
// info labels draw two independent keys from the same input. A ticket secret of 15 bytes is
// refused, 16 is enough.
std::expected<JoinKeys, std::string> derive_join_keys(std::string_view shared_secret, std::string_view ticket_secret) {
    if (shared_secret.empty() || ticket_secret.size() < 16) return std::unexpected("团队入队密钥材料不足");
    std::string ikm(shared_secret);
    ikm.append(ticket_secret);
    JoinKeys keys;
    const bool session = hkdf32(kJoinSaltLabel, ikm, kSessionInfoLabel, keys.session_key);
    const bool pairwise = session && hkdf32(kJoinSaltLabel, ikm, kPairwiseInfoLabel, keys.pairwise_key);
    sodium_memzero(ikm.data(), ikm.size());
    if (!session) return std::unexpected("团队会话密钥派生失败");
    if (!pairwise) return std::unexpected("团队成对密钥派生失败");
    return keys;
}

std::expected<Key32, std::string> derive_rekey_key(std::string_view shared_secret, std::string_view team_id,
                                                   std::string_view device_a, std::string_view device_b) {
    if (shared_secret.empty() || team_id.empty() || device_a.empty() || device_b.empty())
        return std::unexpected("团队重协商密钥材料不足");
    // Byte-wise order, a prefix first: both ends derive the same key.
    if (device_b < device_a) std::swap(device_a, device_b);
    // The sorted device ids and the team go into info, so (a, b) and (b, a) give one key, while
    // another team or pair gives a different one.
    std::string info;
    for (auto part : {team_id, device_a, device_b})
        if (!append_length_prefixed(info, part)) return std::unexpected("团队成对密钥重协商失败");
    Key32 out{};
    if (!hkdf32(kRekeySaltLabel, shared_secret, info, out)) return std::unexpected("团队成对密钥重协商失败");
    return out;
}

// Any 32 random bytes will do as the private key: libsodium's X25519 functions set the bits that
// must be fixed when they use it.
std::expected<EphemeralKey, std::string> generate_team_ephemeral_key() {
    if (!sodium_ready()) return std::unexpected("团队临时密钥生成失败");
    EphemeralKey key;
    randombytes_buf(key.private_key.data(), key.private_key.size());
    if (crypto_scalarmult_base(key.public_key.data(), key.private_key.data()) != 0)
        return std::unexpected("团队临时公钥计算失败");
    return key;
}

// Gives the raw X25519 result, which agree_join_keys passes through HKDF before use. A peer key of
// other than 32 bytes is refused before the library reads it.
std::expected<Key32, std::string> team_x25519(const Key32& own_private, std::string_view peer_public) {
    if (peer_public.size() != crypto_scalarmult_BYTES || !sodium_ready()) return std::unexpected("团队密钥协商失败");
    Key32 shared{};
    // Refuses a low-order peer key (an all-zero result).
    if (crypto_scalarmult(shared.data(), own_private.data(), u8(peer_public)) != 0)
        return std::unexpected("团队密钥协商失败");
    return shared;
}

std::expected<JoinKeys, std::string> agree_join_keys(const Key32& own_private, std::string_view peer_public,
                                                     std::string_view ticket_secret) {
    auto shared = team_x25519(own_private, peer_public);
    if (!shared) return std::unexpected(shared.error());
    auto keys = derive_join_keys(key_view(*shared), ticket_secret);
    sodium_memzero(shared->data(), shared->size());
    return keys;
}

// Generates a key, writes it as PKCS#8 and reads the public key back from that document, so a
// document that parse_pkcs8 cannot read is never handed out.
std::expected<IdentityKey, std::string> generate_team_identity_key() {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool generated = ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_keygen(ctx, &raw) > 0;
    EVP_PKEY_CTX_free(ctx);
    Pkey key(raw);
    if (!generated || !key) return std::unexpected("团队身份密钥生成失败");
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    if (info == nullptr) return std::unexpected("团队身份密钥生成失败");
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (len <= 0) return std::unexpected("团队身份密钥生成失败");
    IdentityKey out;
    out.pkcs8.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    // OpenSSL allocated this buffer, so its own call frees it and also clears the private key in
    // it.
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    auto pub = team_identity_public_key(out.pkcs8);
    if (!pub) {
        sodium_memzero(out.pkcs8.data(), out.pkcs8.size());
        return std::unexpected("团队身份密钥解析失败");
    }
    out.public_key = *pub;
    return out;
}

std::expected<Key32, std::string> team_identity_public_key(std::string_view pkcs8) {
    Pkey key = parse_pkcs8(pkcs8);
    Key32 pub{};
    std::size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) <= 0 || len != pub.size())
        return std::unexpected("团队身份密钥解析失败");
    return pub;
}

// Ed25519 hashes the message itself, so no digest is named and the whole message goes in with one
// call. The document is parsed afresh for each signature.
std::expected<std::string, std::string> sign_with_team_identity_key(std::string_view pkcs8, std::string_view message) {
    Pkey key = parse_pkcs8(pkcs8);
    if (!key) return std::unexpected("团队身份密钥不可用");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    const bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get()) > 0 &&
                    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, u8(message),
                                   message.size()) > 0 &&
                    len == 64;
    EVP_MD_CTX_free(md);
    if (!ok) return std::unexpected("团队身份密钥不可用");
    return sig;
}

// The sizes are tested first because the library takes bare pointers and would read 32 and 64
// bytes regardless.
std::expected<void, std::string> verify_team_ed25519(std::string_view public_key, std::string_view message,
                                                     std::string_view signature) {
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES || !sodium_ready() ||
        crypto_sign_verify_detached(u8(signature), u8(message), message.size(), u8(public_key)) != 0)
        return std::unexpected("团队名册签名校验失败");
    return {};
}

std::expected<std::string, std::string> decode_team_base64(std::string_view text) {
    auto bytes = core::base64_decode(text, core::Base64Padding::Required);
    if (!bytes) return std::unexpected("团队 Base64 编码无效");
    return std::move(*bytes);
}

// The caller fixes the length: a 32-byte key must come as 64 digits, and 63 or 65 are refused
// before decoding.
std::expected<std::string, std::string> decode_team_hex(std::string_view text, std::size_t bytes) {
    if (text.size() != 2 * bytes) return std::unexpected("团队十六进制编码无效");
    auto out = core::hex_decode(text);
    if (!out || out->size() != bytes) return std::unexpected("团队十六进制编码无效");
    return std::move(*out);
}

std::string team_sha256_hex(std::string_view bytes) { return core::sha256_hex(bytes); }

// A count of 0 gives an empty string, not an error.
std::expected<std::string, std::string> team_random_bytes(std::size_t count) {
    if (!sodium_ready()) return std::unexpected("团队随机数生成失败");
    std::string out(count, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

}  // namespace qm::collaboration::team
