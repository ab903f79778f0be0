// Admission of an analysis job run: run it under a worker and a provider
// activation, leave it awaiting the provider, cancel it when the host asked,
// or say why it was left alone. At most one migration re-analysis runs at a
// time; no other goal is limited here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/job_claim_checkpoint.h"

namespace qm::analysis_jobs {

struct CredentialAuthority {
    std::string kind;
    std::optional<std::string> id;  // for kinds that carry one
    bool operator==(const CredentialAuthority&) const = default;
};

struct ScheduleActivation {
    std::string provider_id;
    std::string model_id;
    std::string capability_snapshot_id;
    int64_t activation_revision = 0;
    bool provider_ready = false;
    std::optional<CredentialAuthority> credential_authority;
    std::optional<std::string> credential_authority_ref;
    std::optional<std::string> credential_handle;
    std::optional<int64_t> credential_revision;
};

struct AnalysisJobScheduleRequest {
    std::string job_id;
    std::string data_space_id;
    std::string worker_id;
    int64_t expected_job_revision = 0;
    bool resume_allowed = false;
    ScheduleActivation activation;
};

enum class AdmissionDisposition { started, awaiting_provider, deferred, paused, cancelled };

struct AdmissionOutcome {
    AnalysisJob job;
    std::optional<AnalysisCheckpoint> checkpoint;
    AdmissionDisposition disposition = AdmissionDisposition::started;
};

// What admission needs of a stored credential.
struct CredentialStatus {
    int64_t revision = 0;
    bool ready = false;
    bool available = false;
    std::optional<core::SystemTime> expires_at;
    CredentialAuthority authority;
    std::string authority_ref;
};
// Lookup by handle: none when the store does not know it, an error text when
// the store fails.
using CredentialLookup =
    std::function<std::expected<std::optional<CredentialStatus>, std::string>(std::string_view handle)>;

struct AnalysisJobScheduleError {
    std::optional<PipelineError> pipeline;
    std::string store_message;  // when the credential store failed
    std::string text() const;
};

std::expected<void, PipelineError> validate_schedule_request(const AnalysisJobScheduleRequest& request);
std::expected<void, PipelineError> validate_schedule_activation(const ScheduleActivation& activation);
CheckpointCapability checkpoint_capability_from_activation(const ScheduleActivation& activation);
std::expected<void, PipelineError> check_activation_matches_frozen_capability(db::Pool& pool, std::string_view job_id,
                                                                              std::string_view data_space_id,
                                                                              const ScheduleActivation& activation);

std::expected<AdmissionOutcome, AnalysisJobScheduleError> admit_analysis_job_run(
    const AnalysisJobScheduleRequest& request, db::Pool& pool, const CredentialLookup& credentials,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::analysis_jobs
