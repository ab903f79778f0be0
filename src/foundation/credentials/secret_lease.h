// One-shot, short-lived permits on one revision of one credential's secret.
// The secret leaves a lease exactly once, to the holder that presents the
// same binding before the deadline; every way out wipes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_error.h"

namespace qm::credentials {

enum class LeaseConsumer : std::uint8_t {
    provider_verification = 0,
    model_provider = 1,
    recognition_engine = 2,
    connector = 3,
    credential_check = 4,
    device_sync_pairing = 5,
    device_sync_group = 6,
    reserved = 7,  // no issuer
    team_channel = 8,
};

inline constexpr std::chrono::seconds kDefaultLeaseLifetime{30};

struct SecretLeaseBinding {
    std::string provider_or_connector_id;
    core::SteadyTime deadline{};
    std::string handle;  // canonical UUID text
    int64_t revision = 0;
    std::optional<std::string> run_id;         // canonical UUID text
    std::optional<std::string> invocation_id;  // canonical UUID text
    LeaseConsumer consumer = LeaseConsumer::connector;
};

// A byte buffer that zeroes its whole capacity before it lets go of it.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Zero over the length, length 0, then zero over the whole capacity.
    void wipe();
    // True when the length is 0 and every byte of the capacity is zero.
    bool is_wiped() const;

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class SecretLease;

// Fields compared in order run_id, invocation_id, consumer,
// provider_or_connector_id, handle, revision; the deadline is not compared.
CredentialResult<> check_secret_lease_binding(const SecretLease& lease, const SecretLeaseBinding& presented);

// Hands the secret to `use` where it lies, then wipes it. A consumed lease
// is refused unchanged; an expired one is consumed and wiped; a wrong
// binding leaves the lease live for its rightful holder.
template <class F>
auto consume_secret_lease(SecretLease& lease, const SecretLeaseBinding& presented, F&& use,
                          const core::Clock& clock = core::system_clock_instance())
    -> CredentialResult<decltype(std::declval<F&>()(std::span<const std::uint8_t>{}))>;

class SecretLease {
public:
    SecretLease(SecretLeaseBinding binding, SecretBytes secret)
        : binding_(std::move(binding)), secret_(std::move(secret)) {}
    SecretLease(const SecretLease&) = delete;
    SecretLease& operator=(const SecretLease&) = delete;
    SecretLease(SecretLease&&) noexcept = default;
    SecretLease& operator=(SecretLease&&) noexcept = default;
    ~SecretLease() { retire(); }

    const SecretLeaseBinding& binding() const { return binding_; }
    bool consumed() const { return consumed_; }
    bool secret_wiped() const { return secret_.is_wiped(); }

private:
    template <class F>
    friend auto consume_secret_lease(SecretLease& lease, const SecretLeaseBinding& presented, F&& use,
                                     const core::Clock& clock)
        -> CredentialResult<decltype(std::declval<F&>()(std::span<const std::uint8_t>{}))>;
    void retire() {
        consumed_ = true;
        secret_.wipe();
    }

    SecretLeaseBinding binding_;
    SecretBytes secret_;
    bool consumed_ = false;
};

// What the issuing operations return: the lease and the binding to present.
struct IssuedSecretLease {
    SecretLease lease;
    SecretLeaseBinding binding;
};

// A lease due `lifetime` after the clock's steady now.
IssuedSecretLease issue_secret_lease(SecretLeaseBinding binding, SecretBytes secret,
                                     std::chrono::nanoseconds lifetime = kDefaultLeaseLifetime,
                                     const core::Clock& clock = core::system_clock_instance());

template <class F>
auto consume_secret_lease(SecretLease& lease, const SecretLeaseBinding& presented, F&& use,
                          const core::Clock& clock)
    -> CredentialResult<decltype(std::declval<F&>()(std::span<const std::uint8_t>{}))> {
    if (lease.consumed_) return std::unexpected(CredentialError::lease_consumed());
    if (clock.steady_now() >= lease.binding_.deadline) {
        lease.retire();
        return std::unexpected(CredentialError::lease_expired());
    }
    if (auto ok = check_secret_lease_binding(lease, presented); !ok) return std::unexpected(std::move(ok).error());
    lease.consumed_ = true;
    struct WipeAfter {
        SecretLease& l;
        ~WipeAfter() { l.retire(); }
    } wipe_after{lease};
    if constexpr (std::is_void_v<decltype(use(lease.secret_.bytes()))>) {
        use(lease.secret_.bytes());
        return {};
    } else {
        return use(lease.secret_.bytes());
    }
}

// A secret that is not UTF-8: the copied bytes, which the caller wipes.
struct NonUtf8Secret {
    SecretBytes bytes;
    std::size_t valid_up_to = 0;
};

// Consumes with a copy and decodes it as UTF-8; the lease is consumed either
// way. The text holds the secret: the caller wipes it after use.
CredentialResult<std::expected<std::string, NonUtf8Secret>> validate_secret_lease(
    SecretLease& lease, const SecretLeaseBinding& presented,
    const core::Clock& clock = core::system_clock_instance());

// Zeroes a string that held a secret (length and capacity).
void wipe_secret_string(std::string& text);

// The secret a consumer receives: a sign-in's access token or a typed key's
// text from a JSON payload, else the payload as text, trimmed.
std::string credential_secret_text(std::span<const std::uint8_t> payload);

}  // namespace qm::credentials
