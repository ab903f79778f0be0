/*
 * Computes SHA-256, SHA-384 and HMAC-SHA-256 through OpenSSL, for bytes held in memory or, with
 * Sha256Hasher, for data arriving in pieces. Hex results come from to_hex and are lower-case, the
 * only case is_sha256_hex accepts. An OpenSSL failure ends the process in evp_failed, which is why
 * no function here returns an error.
 */
#include "foundation/core/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace qm::core {
namespace {

// EVP failures here mean the library is broken or out of memory; nothing a
// caller could recover from, and a wrong digest would be worse than a stop.
[[noreturn]] void evp_failed(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// N must be the digest length of `md`: OpenSSL writes the whole digest into `out` before the
// length is compared.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        evp_failed("EVP_Digest");
    }
    return out;
}

// The high half of a byte comes first and leading zeros stay: 0x0a becomes "0a".
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(N * 2, '\0');
    for (size_t i = 0; i < N; ++i) {
        s[2 * i] = kDigits[d[i] >> 4];
        s[2 * i + 1] = kDigits[d[i] & 0xf];
    }
    return s;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view bytes) { return digest<32>(EVP_sha256(), bytes); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }
std::array<uint8_t, 48> sha384(std::string_view bytes) { return digest<48>(EVP_sha384(), bytes); }
std::string sha384_hex(std::string_view bytes) { return to_hex(sha384(bytes)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    std::array<uint8_t, 32> mac{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), mac.data(), &len) == nullptr ||
        len != mac.size())
        evp_failed("HMAC");
    return to_hex(mac);
}

// Sizes are compared first, so no byte past the shorter text is read. The time taken may show that
// the lengths differ, but not where two equally long texts differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

struct Sha256Hasher::Ctx {
    EVP_MD_CTX* md = nullptr;
    Ctx() : md(EVP_MD_CTX_new()) {
        if (md == nullptr) evp_failed("EVP_MD_CTX_new");
        reset();
    }
    ~Ctx() { EVP_MD_CTX_free(md); }
    void reset() {
        if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) evp_failed("EVP_DigestInit_ex");
    }
};

Sha256Hasher::Sha256Hasher() : ctx_(std::make_unique<Ctx>()) {}
Sha256Hasher::~Sha256Hasher() = default;
// Leaves the source without a context; update() and finish() make a new one when they find none.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

Sha256Hasher& Sha256Hasher::update(const void* data, size_t size) {
    if (!ctx_) ctx_ = std::make_unique<Ctx>();  // reuse after a move-from
    // Zero bytes change nothing in a digest, so the call is skipped and an empty view's null
    // pointer does not reach OpenSSL.
    if (size > 0 && EVP_DigestUpdate(ctx_->md, data, size) != 1) evp_failed("EVP_DigestUpdate");
    total_ += size;
    return *this;
}

Sha256Hasher& Sha256Hasher::update(std::string_view bytes) {
    return update(bytes.data(), bytes.size());
}

std::array<uint8_t, 32> Sha256Hasher::finish() {
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != 32) {
        evp_failed("EVP_DigestFinal_ex");
    }
    // A finalised context takes no more data until it is initialised again; doing it here lets the
    // hasher start on another message. finish() without any update() gives the digest of empty
    // input.
    ctx_->reset();
    total_ = 0;
    return out;
}

std::string Sha256Hasher::finish_hex() { return to_hex(finish()); }

}  // namespace qm::core
