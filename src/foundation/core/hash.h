// SHA-2 digests for content hashes, manifests and integrity checks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qm::core {

std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // 64 lower-case hex digits
std::array<uint8_t, 48> sha384(std::string_view bytes);
std::string sha384_hex(std::string_view bytes);  // 96 lower-case hex digits

// HMAC-SHA256 of `message` under `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Whether the two texts are equal, compared in a time that depends only on
// their lengths (for secrets and proofs).
bool equal_in_constant_time(std::string_view a, std::string_view b);

// True for exactly 64 lower-case hex digits (the form sha256_hex writes).
bool is_sha256_hex(std::string_view text);

// Incremental SHA-256 for content that arrives in pieces (files, streams).
// After finish()/finish_hex() the hasher starts over, empty.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    Sha256Hasher& update(std::string_view bytes);
    Sha256Hasher& update(const void* data, size_t size);
    std::array<uint8_t, 32> finish();
    std::string finish_hex();
    uint64_t bytes_hashed() const { return total_; }

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    uint64_t total_ = 0;
};

}  // namespace qm::core
