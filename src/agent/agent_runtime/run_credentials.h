// A run's credential: the binding of a provider credential, resolving the
// run's credential, and the audit trail of credential frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/requests.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::agent_runtime {

inline constexpr std::string_view kLocalRuntimePlaceholderCredential =
    R"({"type":"api_key","key":"cnqukddym-qqsxr-keijvog"})";

// Ties one credential handle at one revision to a single run, session and invocation. The sign-in
// exchange has no run of its own, so it passes its session id as both run_id and session_id.
struct ProviderCredentialBinding {
    std::string run_id, session_id, provider_id, storage_provider_or_connector_id;
    std::string invocation_id;      // lower-case UUID
    std::string credential_handle;  // lower-case UUID
    std::uint64_t run_epoch = 0;
    // Zero stands for a handle minted for this sign-in. The sign-in then saves without an expected
    // revision, while a value above zero is passed as the one to compare.
    std::int64_t revision = 0;
    std::int64_t expires_at_unix_ms = 0;
    // Deadline on the monotonic clock, so a change of the system time does not move it. Such a
    // time point means nothing as a calendar time, which expires_at_unix_ms gives.
    std::chrono::steady_clock::time_point deadline{};
    agent_protocol::PiCredentialBinding wire() const;
};

// "provider credential binding 无效: <field>" on the first bad field.
std::expected<ProviderCredentialBinding, std::string> new_provider_credential_binding(
    std::string_view run_id, std::string_view session_id, std::string_view invocation_id, std::uint64_t run_epoch,
    std::string_view provider_id, std::string_view storage_owner, std::string_view credential_handle,
    std::int64_t revision, std::chrono::nanoseconds lifetime);

// An empty credential is not a failure in itself, because failures travel as the error text of the
// resolving function.
struct PiRunCredential {
    std::string storage_key;
    std::optional<credentials::CredentialMetadata> credential;
    bool no_key_needed = false;
};
// Has three outcomes: an error text, success without a credential, and success with its metadata.
// Test the outer result before the inner one.
std::expected<std::optional<credentials::CredentialMetadata>, std::string> resolve_pi_provider_credential(
    const credentials::CredentialBroker& broker, std::string_view provider_id, std::string_view custom_profile_id);
std::expected<PiRunCredential, std::string> resolve_pi_run_credential(const credentials::CredentialBroker& broker,
                                                                      std::string_view provider_id,
                                                                      std::string_view custom_endpoint,
                                                                      std::string_view custom_profile_id);
bool is_deepseek_official_endpoint(std::string_view url);

enum class PiCredentialAuditAction { deliver, writeback, mark_valid, auth_writeback };
// Names the credential by handle and revision and has no field for the secret itself. Keep it so,
// since records are appended to a file.
struct PiCredentialAuditRecord {
    PiCredentialAuditAction action = PiCredentialAuditAction::deliver;
    std::string provider_id, credential_handle;
    // Empty and 0 are different values here; a sign-in writeback records 0.
    std::optional<std::int64_t> previous_revision;
    std::int64_t revision = 0;
    std::string state, run_id;
};
// Equals 2 MiB, 2 × 1024 × 1024. The append function takes its limit as a parameter, so a caller
// can pass a smaller one.
inline constexpr std::uint64_t kCredentialAuditLimitBytes = 2'097'152;
std::expected<void, std::string> append_pi_credential_audit_line(const std::filesystem::path& folder,
                                                                 const PiCredentialAuditRecord& record,
                                                                 std::uint64_t limit);
// Into diagnostics/ of the v5 layout; a failure is only logged.
void record_pi_credential_audit(const PiCredentialAuditRecord& record);

}  // namespace qm::agent_runtime
