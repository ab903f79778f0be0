// The checks before and around a headless run: its turn budget, binding,
// authorization, assistant, receipt, frozen credential, runtime health and
// supervision.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "case/analysis_jobs/job_admission.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/core/channel.h"
#include "foundation/core/time.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_reporter/activity.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/run_request.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter {

// How many materials a round's reporter still has to read: in an
// incremental round the catalog items marked for reading this round;
// otherwise the catalog entries naming a document whose original is
// unchanged and that was neither excluded nor failed.
uint64_t reporter_pending_materials(const overview_report::CaseOverviewFrontDoor& door);
// The turn budget of a reporter run: 4 per pending material plus 16,
// between 64 and 192.
uint32_t reporter_turn_budget(uint64_t pending_materials);
inline constexpr std::string_view kReporterFinalToolNudge =
    "你还没有调用 write_case_overview_report 提交案件总览。请立即用这个工具提交你已经写好的报告（按工具要求的格式），"
    "不要只在对话里输出，也不要重新分析。";
// The run's binding against the host's, field by field and the source-set
// ids in order (400 case_overview_runtime_binding_mismatch).
std::expected<void, ReporterRunError> check_run_binding(const ReporterRuntimeBinding& request,
                                                        const ReporterRuntimeBinding& host);
// The authorization read again against the one read at the start
// (409 case_overview_authorization_drift).
std::expected<void, ReporterRunError> check_authorization_drift(const JobSourceSetAuthorization& now,
                                                                const JobSourceSetAuthorization& at_start);
// The assistant must be one of the built-in agents
// (400 unknown_case_overview_assistant).
std::expected<void, ReporterRunError> check_run_assistant(std::string_view assistant_id);
// An analysis job manager's refusal as the run's error (409).
ReporterRunError map_manager_error(const AnalysisJobManagerError& e);
ReporterRunError map_manager_error(const overview_report::ReportError& e);
// The receipt of the run's write, asked for by the run's request: its
// binding must be the one the round's tools write under (400
// case_overview_receipt_binding_mismatch); the receipt is then verified
// against the database (map_manager_error for its refusals). None: the run
// has no current receipt.
std::expected<std::optional<overview_report::VerifiedReportReceipt>, ReporterRunError> request_case_overview_receipt(
    const overview_report::FrontDoorHostBinding& host, const ReporterRuntimeRequest& request);

// The user-defined endpoint on this machine or the local network (an http or
// https URL whose host is local) takes no credential.
bool custom_endpoint_needs_no_credential(std::string_view provider_id, std::string_view base_url);
// The credential a job was admitted under, as its run holds it: the worker's
// record of the credential (with its handle) and the activation the job's
// latest checkpoint froze (handle and revision).
struct FrozenCredentialAuthority {
    std::optional<case_import::RunCredentialRecord> record;
    std::optional<std::string> activation_handle;
    std::optional<int64_t> activation_revision;
};
// The frozen credential against what the credential store holds for its
// handle now: complete (all present, or none for an endpoint that takes no
// key: 409 frozen_credential_authority_incomplete), still known to the store
// (401 frozen_credential_unavailable) and unchanged: the same authority and
// slot, the same 16-byte handle, the same revision, valid with its secret
// and not expired (409 frozen_credential_authority_changed). Gives the
// store's record; none when the run needs no credential.
std::expected<std::optional<analysis_jobs::CredentialStatus>, ReporterRunError> check_frozen_credential(
    const FrozenCredentialAuthority& frozen, const analysis_jobs::CredentialLookup& store,
    std::string_view provider_id, std::string_view custom_base_url, core::SystemTime now);

// The agent runtime's state just before a run: "available", "missing",
// "unhealthy" or "incompatible", with the launcher's words.
struct ReporterRuntimeHealth {
    std::string status;
    std::optional<std::string> detail;
};
// The health handshake of the runtime a run will start (`program`, else the
// installed one, located); a failed handshake forgets the runtime version
// the catalog cache remembered.
ReporterRuntimeHealth check_reporter_runtime(const std::filesystem::path& program = {});
// Anything but "available" ends the run (503 case_overview_pi_runtime_unavailable).
std::expected<void, ReporterRunError> require_available_runtime(const ReporterRuntimeHealth& health);

// A failed read of where the job's activity continues (a reason code of
// load_activity_start) as the run's error (500).
ReporterRunError activity_load_failure(std::string_view reason_code);
// The run's start code on its supervisor's channel, waiting for room
// (499 case_overview_supervisor_closed once the channel is closed).
std::expected<void, ReporterRunError> send_supervisor_start(const SupervisorSender& supervisor);

// What a run's supervisor saw: the start code, and any progress (every code
// but the start, waiting for the provider or a run's end, and heartbeats).
struct SupervisionRecord {
    bool started = false, progressed = false;
};
// None when the run was seen starting and making progress; else why it
// cannot count.
std::optional<std::string> supervision_failure(const SupervisionRecord& record);
// A run's supervisor: a bounded channel read on a thread of its own into
// the record, so that no sender waits longer than one code's reading.
class ReporterSupervision {
public:
    static constexpr size_t kCapacity = 64;
    explicit ReporterSupervision(size_t capacity = kCapacity);
    ~ReporterSupervision();
    ReporterSupervision(const ReporterSupervision&) = delete;
    ReporterSupervision& operator=(const ReporterSupervision&) = delete;
    const SupervisorSender& sender() const { return sender_; }
    // Closes the channel, reads what is left and gives the record.
    SupervisionRecord finish();

private:
    SupervisorSender sender_;
    core::Receiver<uint8_t> receiver_;
    std::mutex mu_;
    SupervisionRecord record_;
    std::thread reader_;
};

}  // namespace qm::overview_reporter
