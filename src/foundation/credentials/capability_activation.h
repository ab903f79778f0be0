// Capability activations: the durable proof that a capability (model access
// through the agent runtime, or the cloud OCR engines) was really verified
// with one provider and one exact credential revision. The fingerprint that
// ties an activation to its configuration, the comparison with the current
// configuration, the one row per (data space, capability, provider), the
// resolver every consumer asks before it spends a credential, and the record
// written after a successful verification. All calls block: run them on a
// pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_error.h"
#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/credential_model.h"

namespace qm::db {
class V5Database;
}

namespace qm::credentials {

class CredentialBroker;

// ---------------------------------------------------------------- the record

enum class CapabilityKind : std::uint8_t { pi, ocr };
enum class ActivationStatus : std::uint8_t { needs_verification, verified, verification_failed, reconnect_required };
enum class VerificationMethod : std::uint8_t { real_minimal, bridge_import };

std::string_view capability_kind_text(CapabilityKind kind);
std::string_view activation_status_text(ActivationStatus status);
std::string_view verification_method_text(VerificationMethod method);
std::optional<CapabilityKind> parse_capability_kind(std::string_view text);
std::optional<ActivationStatus> parse_activation_status(std::string_view text);
std::optional<VerificationMethod> parse_verification_method(std::string_view text);

struct CredentialBinding {
    CredentialHandle handle;
    int64_t revision = 0;
    friend bool operator==(const CredentialBinding&, const CredentialBinding&) = default;
};

// The configuration an activation proves.
struct ValidatedCapabilityConfig {
    std::optional<CredentialBinding> credential;
    std::string provider_id;
    std::string config_fingerprint;  // 64 lower-case hex characters
    std::optional<std::string> model_id;
    CapabilityKind capability = CapabilityKind::pi;
};

// One row. `created_at` and `updated_at` live only in the table.
struct CapabilityActivation {
    std::optional<CredentialBinding> credential;
    std::string provider_id;
    std::string config_fingerprint;
    std::optional<std::string> model_id;
    CapabilityKind capability = CapabilityKind::pi;
    std::string data_space_id;
    std::string verification_receipt_id;
    core::SystemTime verified_at{};
    VerificationMethod verification_method = VerificationMethod::real_minimal;
    ActivationStatus status = ActivationStatus::verified;

    // A new activation is always a verified one.
    static CapabilityActivation verified(std::string data_space_id, ValidatedCapabilityConfig config,
                                         VerificationMethod method, std::string receipt_id,
                                         core::SystemTime verified_at);
};

struct CapabilityActivationError {
    enum class Kind { Verification, Corrupt, InvalidInput, Database, Credential };
    Kind kind = Kind::Database;
    std::string detail;  // the credential error's own text for Credential

    // "能力验证失败", "能力激活数据损坏", "能力激活输入无效", "能力激活数据库失败", "凭据元数据读取失败".
    std::string display_text() const;

    static CapabilityActivationError verification(std::string detail) { return {Kind::Verification, std::move(detail)}; }
    static CapabilityActivationError corrupt(std::string detail) { return {Kind::Corrupt, std::move(detail)}; }
    static CapabilityActivationError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
    static CapabilityActivationError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
    static CapabilityActivationError credential(const CredentialError& error) { return {Kind::Credential, error.text()}; }
};

// What the user is shown: the display text, the message itself for
// InvalidInput, the redacted detail for Verification.
std::string capability_activation_error_text(const CapabilityActivationError& error);

template <class T>
using ActivationResult = std::expected<T, CapabilityActivationError>;

// ---------------------------------------------------------------- configuration

// v3 (with an endpoint descriptor, which only the user's own model providers
// have; the model is then left out) or v1. The descriptor is not kept.
ValidatedCapabilityConfig capability_config_fingerprint(CapabilityKind capability, std::string_view provider_id,
                                                        const std::optional<std::string>& model_id,
                                                        const std::optional<std::string>& endpoint_descriptor,
                                                        const CredentialBinding& binding);

// Whether a stored activation still proves the current configuration: the
// same capability, provider and binding; with a descriptor also the current
// fingerprint, or the older v2 one over the stored fields and the descriptor.
// Without a descriptor the model is not compared: a built-in provider's
// activation belongs to its credential revision, not to the model chosen.
bool capability_config_matches(const CapabilityActivation& stored, const ValidatedCapabilityConfig& current,
                               const std::optional<std::string>& endpoint_descriptor);

// ---------------------------------------------------------------- repository

ActivationResult<void> validate_capability_activation(const CapabilityActivation& activation);
ActivationResult<std::optional<CapabilityActivation>> load_capability_activation(const db::V5Database& pool,
                                                                                std::string_view data_space_id,
                                                                                CapabilityKind capability,
                                                                                std::string_view provider_id);
// Inserts the row, or replaces every column but `created_at`.
ActivationResult<void> save_capability_activation(const db::V5Database& pool, const CapabilityActivation& activation,
                                                  const core::Clock& clock = core::system_clock_instance());

// The one data space's id, or its Chinese refusal.
std::expected<std::string, std::string> resolve_capability_activation_data_space(const db::V5Database& pool);

// ---------------------------------------------------------------- resolving and recording

struct CapabilityActivationRequest {
    std::string data_space_id;
    std::string provider_id;  // a custom provider by its profile's provider id
    std::optional<std::string> model_id;
    std::optional<std::string> endpoint_descriptor;
    CredentialBinding credential;  // the credential about to be used
    CapabilityKind capability = CapabilityKind::pi;
};

// Where a rebinding writes when the reading pool is read-only; empty: the
// reading pool itself.
using ActivationWriterOpener = std::function<std::expected<db::V5Database, std::string>()>;

// The usable activation for exactly this credential revision (and endpoint),
// none when the capability is not verified for it. A Pi sign-in renewed by
// OAuth refresh carries its activation over to the new revision once.
ActivationResult<std::optional<CapabilityActivation>> resolve_capability_activation(
    const db::V5Database& pool, const CredentialBroker& broker, const CapabilityActivationRequest& request,
    const ActivationWriterOpener& open_writer = {}, const core::Clock& clock = core::system_clock_instance());

// One kind per capability: a receipt proves only the capability it was made for.
enum class VerificationReceiptKind : std::uint8_t { pi_minimal, ocr_minimal };
VerificationReceiptKind receipt_kind_for(CapabilityKind capability);

struct CapabilityVerificationReceipt {
    std::string receipt_id;
    core::SystemTime verified_at{};
    VerificationReceiptKind kind = VerificationReceiptKind::pi_minimal;
    // "pi-minimal-" or "ocr-minimal-" and a new UUID, verified now.
    static CapabilityVerificationReceipt fresh(CapabilityKind capability,
                                               const core::Clock& clock = core::system_clock_instance());
};

struct VerifiedActivationInput {
    std::string data_space_id;
    CapabilityKind capability = CapabilityKind::pi;
    std::string provider_id;
    std::optional<std::string> model_id;
    std::optional<std::string> endpoint_descriptor;
    CredentialBinding credential;
    CapabilityVerificationReceipt receipt;
};

ActivationResult<CapabilityActivation> record_verified_activation(
    const db::V5Database& pool, const CredentialBroker& broker, const VerifiedActivationInput& input,
    const core::Clock& clock = core::system_clock_instance());

// ---------------------------------------------------------------- freezing a run's capabilities

// A credential a run may be frozen with: the wanted provider and kind (by
// its name), valid with its secret, and not expired at `now`.
bool is_usable_credential_candidate(std::string_view provider_or_connector_id, std::string_view kind_name,
                                    core::SystemTime now, const CredentialMetadata& candidate);

struct CredentialRevisionEntry {
    std::string provider_or_connector_id;
    CredentialHandle handle;
    int64_t revision = 0;
    friend bool operator==(const CredentialRevisionEntry&, const CredentialRevisionEntry&) = default;
};
bool contains_credential_revision(std::span<const CredentialRevisionEntry> entries, const CredentialRevisionEntry& entry);

// ---------------------------------------------------------------- the front end's view

// capability, providerId (a custom provider reference as "quillmark-custom"),
// modelId, configFingerprint, credential, status, method,
// verificationReceiptId, verifiedAt.
nlohmann::ordered_json capability_activation_view(const CapabilityActivation& activation);

// The command `load_v5_capability_activation`: the usable activation's view,
// null when not verified, or the one refusal text.
struct LoadActivationArgs {
    CapabilityKind capability = CapabilityKind::pi;
    std::string provider_id;
    std::optional<std::string> model_id;
    std::string credential_handle;
    int64_t credential_revision = 0;
};
std::expected<nlohmann::ordered_json, std::string> load_v5_capability_activation(const db::V5Database& pool,
                                                                                const CredentialBroker& broker,
                                                                                const LoadActivationArgs& args);

}  // namespace qm::credentials
