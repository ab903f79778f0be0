/*
 * Turns a secret into a storable envelope and back with libsodium's XChaCha20-Poly1305. Sealing
 * and opening each rebuild the associated data from the caller's context, so a secret opens again
 * just when both calls are given the same context values and the same key. A stored row goes
 * through check_envelope_row first, which yields the envelope that open_envelope takes. The
 * functions keep no state between calls, and failures come back as error values.
 */
#include "foundation/credentials/envelope.h"

#include <sodium.h>

#include <cstring>
#include <optional>

namespace qm::credentials {

namespace {

// Names this envelope format and its version; every stored envelope depends
// on it, so it never changes.
constexpr std::string_view kAssociatedDataLabel = "quillmark.credential-envelope.v1";
static_assert(kAssociatedDataLabel.size() == 32);

// Returns -1 for a character that is not a hex digit, which uuid_bytes tests for; 'f' and 'F' both
// give 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of an 8-4-4-4-12 UUID text, in UUID byte order.
std::optional<std::array<std::uint8_t, 16>> uuid_bytes(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t k = 0;
    // Hyphens are stepped over singly and digits taken in pairs. The groups have even lengths, so
    // a pair never straddles a hyphen, and the last pair is at 34 and 35, which keeps text[i + 1]
    // in range and k below 16.
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Most significant byte first: 32 becomes 0, 0, 0, 32.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    // The length prefix keeps neighbouring fields apart: "ab" then "c" encodes differently from
    // "a" then "bc". The cast keeps 32 bits, so a text of unbounded length has to pass field_fits
    // first.
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_field(std::vector<std::uint8_t>& out, std::string_view text) {
    put_field(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool field_fits(std::string_view text) { return text.size() <= 0xffffffffull; }

// The cipher works on its own copy of the key, zeroed on every way out.
struct KeyCopy {
    std::array<std::uint8_t, kMasterKeyBytes> bytes;
    explicit KeyCopy(const MasterKey& key) : bytes(key.bytes()) {}
    // sodium_memzero is used because a plain memset before destruction may be optimised away.
    ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

CredentialResult<std::vector<std::uint8_t>> build_associated_data(const EnvelopeContext& context) {
    const auto handle = uuid_bytes(context.handle);
    if (!handle) return std::unexpected(CredentialError::invalid_input("credential handle 必须是 UUID"));
    if (!field_fits(context.owner_scope) || !field_fits(context.provider_or_connector_id) || !field_fits(context.kind))
        return std::unexpected(CredentialError::invalid_input("credential AAD field length is bounded"));
    std::vector<std::uint8_t> out;
    out.reserve(256);
    // The order and widths from here on are part of the stored format. Changing either makes
    // existing envelopes fail authentication.
    put_field(out, kAssociatedDataLabel);
    put_field(out, base::app_variant_name(context.variant));
    put_field(out, context.owner_scope);
    put_field(out, std::span<const std::uint8_t>(*handle));
    // A fixed width of eight bytes needs no length prefix. The cast keeps the bit pattern of a
    // negative revision.
    const auto rev = static_cast<std::uint64_t>(context.revision);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(rev >> s));
    put_field(out, context.provider_or_connector_id);
    put_field(out, context.kind);
    return out;
}

CredentialResult<CredentialEnvelope> seal_envelope(const MasterKey& key, const EnvelopeContext& context,
                                                   std::span<const std::uint8_t> secret) {
    KeyCopy k(key);
    // sodium_init returns 1 when the library is already initialised, so just a negative result is
    // a failure.
    if (sodium_init() < 0) return std::unexpected(CredentialError::encrypt());
    auto aad = build_associated_data(context);
    if (!aad) return std::unexpected(CredentialError::encrypt());
    CredentialEnvelope env;
    env.handle = context.handle;
    env.revision = context.revision;
    env.version = kEnvelopeVersion;
    // A nonce must not repeat under one key. At 24 bytes a random one is long enough that no
    // counter has to be stored.
    randombytes_buf(env.nonce.data(), env.nonce.size());
    // Leaves room for the tag behind the ciphertext: an 11-byte secret needs 27 bytes.
    env.ciphertext.resize(secret.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(env.ciphertext.data(), &written, secret.data(), secret.size(),
                                                   aad->data(), aad->size(), nullptr, env.nonce.data(),
                                                   k.bytes.data()) != 0)
        return std::unexpected(CredentialError::encrypt());
    env.ciphertext.resize(written);
    return env;
}

CredentialResult<CredentialEnvelope> check_envelope_row(const std::string& handle, int64_t revision,
                                                        int64_t row_version, std::string_view row_algorithm,
                                                        std::span<const std::uint8_t> row_nonce,
                                                        std::vector<std::uint8_t> row_ciphertext) {
    // The ciphertext's length is not looked at here; open_envelope checks it. The nonce size must
    // be settled before the memcpy below.
    if (row_version != kEnvelopeVersion || row_algorithm != kEnvelopeAlgorithm ||
        row_nonce.size() != kEnvelopeNonceBytes)
        return std::unexpected(CredentialError::authenticated_decrypt(handle, revision));
    CredentialEnvelope env;
    env.handle = handle;
    env.revision = revision;
    env.version = kEnvelopeVersion;
    std::memcpy(env.nonce.data(), row_nonce.data(), kEnvelopeNonceBytes);
    env.ciphertext = std::move(row_ciphertext);
    return env;
}

CredentialResult<SecretBytes> open_envelope(const MasterKey& key, const EnvelopeContext& context,
                                            const CredentialEnvelope& envelope) {
    KeyCopy k(key);
    const auto refused = [&] { return std::unexpected(CredentialError::authenticated_decrypt(context.handle, context.revision)); };
    // The handle is compared as text, so a different letter case is refused although uuid_bytes
    // would give the same bytes. The size test keeps the subtraction for plain_len from wrapping
    // around.
    if (envelope.version != kEnvelopeVersion || envelope.handle != context.handle ||
        envelope.revision != context.revision || envelope.ciphertext.size() < kEnvelopeTagBytes)
        return refused();
    if (sodium_init() < 0) return refused();
    auto aad = build_associated_data(context);
    if (!aad) return refused();
    // A 16-byte ciphertext is a sealed empty secret, giving length 0. The buffer then still gets
    // one byte, so that data() points at real storage.
    const std::size_t plain_len = envelope.ciphertext.size() - kEnvelopeTagBytes;
    // The scratch buffer is zeroed once the plaintext is in its wiping holder.
    std::vector<std::uint8_t> scratch(plain_len == 0 ? 1 : plain_len);
    unsigned long long out_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        scratch.data(), &out_len, nullptr, envelope.ciphertext.data(), envelope.ciphertext.size(), aad->data(),
        aad->size(), envelope.nonce.data(), k.bytes.data());
    if (rc != 0) {
        sodium_memzero(scratch.data(), scratch.size());
        return refused();
    }
    // Takes its length from out_len, not from scratch, which is one byte too long for an empty
    // secret.
    SecretBytes secret(std::span<const std::uint8_t>(scratch.data(), static_cast<std::size_t>(out_len)));
    sodium_memzero(scratch.data(), scratch.size());
    return secret;
}

}  // namespace qm::credentials
