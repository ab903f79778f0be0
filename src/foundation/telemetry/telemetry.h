// Usage telemetry: which screens and actions are used (counted only under
// the fixed keys of the embedded tracking plan), a session start, a
// heartbeat every five minutes, and the outcome of application updates,
// posted to the hosted backend's usage_events table. Never case content.
// Sending is fire and forget: failures end in one log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/base/variant.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::core {
class WorkerPool;
}

namespace qm::telemetry {

// The back end's own countable actions, by number.
enum class FeatureKey : std::uint8_t {
    CaseImport,  // action:case_import
    CaseReanalyze,  // action:case_reanalyze
    StandaloneWorkspaceCreate,  // action:standalone_workspace_create
    CaseReportExport,  // action:case_report_export
    WorkbenchDocumentExport,  // action:workbench_document_export
    GlobalSearch,  // action:global_search
    FeedbackUpload,  // action:feedback_upload
    IndependentPiMessage,  // action:independent_pi_message
    DiligenceProjectCreate,  // action:diligence_project_create
    ConsultationCreate,  // action:consultation_create
    ConsultationTurn,  // action:consultation_turn
    HearingCreate,  // action:hearing_create
    HearingTurn,  // action:hearing_turn
    BidRadarRefresh,  // action:bid_radar_refresh
    ConstructionIntelRefresh,  // action:construction_intel_refresh
    ElementDocumentGenerate,  // action:element_document_generate
    CourtSmsDownload,  // action:court_sms_download
    CourierQuery,  // action:courier_query
    LawyerInsightsQuery,  // action:lawyer_insights_query
    FramebookExport,  // action:framebook_export
    KbShare,  // action:kb_share
    AdversarialReview,  // action:adversarial_review
    DiligenceSectionDraftSave,  // action:diligence_section_draft_save
    DiligenceReportAssemble,  // action:diligence_report_assemble
    MobileFileRead,  // action:mobile_file_read
    MobileFileSend,  // action:mobile_file_send
    McpRead,  // action:mcp_read
    McpExportCopy,  // action:mcp_export_copy
    McpAttachCaseFile,  // action:mcp_attach_case_file
    McpImportCase,  // action:mcp_import_case
    McpAnalyzeCase,  // action:mcp_analyze_case
    McpRetryAnalysis,  // action:mcp_retry_analysis
    McpUpdateWorkspaceDoc,  // action:mcp_update_workspace_doc
    WebSearchDeepseek,  // action:web_search_deepseek
    WebSearchExa,  // action:web_search_exa
    WebSearchFirecrawl,  // action:web_search_firecrawl
    WebFetchDeepseek,  // action:web_fetch_deepseek
    WebFetchExa,  // action:web_fetch_exa
    WebFetchFirecrawl,  // action:web_fetch_firecrawl
    AgentExportDocument,  // action:agent_export_document
    AgentOcrExtract,  // action:agent_ocr_extract
    AgentOcrSaveTo,  // action:agent_ocr_save_to
    AgentOcrBesideOriginal,  // action:agent_ocr_beside_original
    AgentXlsxWrite,  // action:agent_xlsx_write
    AgentXlsxFormula,  // action:agent_xlsx_formula
    AgentDocxWrite,  // action:agent_docx_write
    AgentDocxRevise,  // action:agent_docx_revise
    AgentDocxCellFill,  // action:agent_docx_cell_fill
    AgentResidueCheck,  // action:agent_residue_check
    AgentCaseRead,  // action:agent_case_read
    AgentMessageImage,  // action:agent_message_image
    IndependentPiCaseSession,  // action:independent_pi_case_session
    JudgeReferenceEstimate,  // action:judge_reference_estimate
    JudgeReferenceRun,  // action:judge_reference_run
    LawyerPowerScout,  // action:lawyer_power_scout
    DingtalkMinutesList,  // action:dingtalk_minutes_list
    DingtalkMinutesImport,  // action:dingtalk_minutes_import
    DingtalkMinutesLogin,  // action:dingtalk_minutes_login
    CaseMemoryExport,  // action:case_memory_export
    WorkbenchOpenFolder,  // action:workbench_open_folder
    BankruptcyOpenSource,  // action:bankruptcy_open_source
    BankruptcySubmissionPrepare,  // action:bankruptcy_submission_prepare
    BankruptcySubmissionConfirm,  // action:bankruptcy_submission_confirm
    BankruptcySubmissionAbandon,  // action:bankruptcy_submission_abandon
    BankruptcyManagementCreate,  // action:bankruptcy_management_create
    BankruptcyReminderDraft,  // action:bankruptcy_reminder_draft
    BankruptcyAgentBind,  // action:bankruptcy_agent_bind
    BankruptcyLocalProjectCreate,  // action:bankruptcy_local_project_create
    BankruptcyLocalTaskCreate,  // action:bankruptcy_local_task_create
    BankruptcyLocalAgentBind,  // action:bankruptcy_local_agent_bind
    BankruptcyWorkOpen,  // action:bankruptcy_work_open
    BankruptcyProgressRegister,  // action:bankruptcy_progress_register
    BankruptcyProjectLink,  // action:bankruptcy_project_link
    BankruptcyTeamBaseCreate,  // action:bankruptcy_team_base_create
    BankruptcyTeamBasePush,  // action:bankruptcy_team_base_push
    BankruptcyTeamBaseShare,  // action:bankruptcy_team_base_share
};
inline constexpr std::size_t kFeatureKeyCount = 76;
std::string_view feature_key(FeatureKey key);

inline constexpr std::uint32_t kFeatureCountCap = 100000;
using FeatureCounts = std::map<std::string, std::uint32_t, std::less<>>;

// ---------------------------------------------------------------- the plan

std::string_view embedded_feature_usage_contract();
struct FeatureUsageContract {
    std::set<std::string, std::less<>> keys;
    std::optional<std::string> failure;  // why no key is registered
};
// Reads a plan document; on any fault the set is empty and `failure` says why.
FeatureUsageContract parse_feature_usage_contract(std::string_view document);
// The embedded plan's keys, loaded once (a failure is logged once).
const std::set<std::string, std::less<>>& load_feature_usage_contract();
// "view:" or "action:" and 1 to 48 of [a-z0-9_].
bool is_well_formed_feature_key(std::string_view key);

// ---------------------------------------------------------------- counting

// Counts one use of a registered key (capped at 100000); false for any other.
bool count_feature(std::string_view key);
// Empties the counts and answers what they held.
FeatureCounts take_feature_counts();

// ---------------------------------------------------------------- events

enum class AppUpdateStatus { Success, Failure, Partial };
std::optional<AppUpdateStatus> parse_app_update_status(std::string_view text);  // exact, case-sensitive
std::string_view app_update_status_name(AppUpdateStatus status);

enum class PerformanceBucket { Under1s, From1sTo5s, From5sTo30s, Over30s };
PerformanceBucket performance_bucket_for_millis(std::uint64_t ms);
std::string_view performance_bucket_name(PerformanceBucket bucket);

struct TelemetryEvent {
    enum class Kind { SessionStart, Heartbeat, AppUpdate, FeatureUsage };
    Kind kind = Kind::SessionStart;
    AppUpdateStatus status = AppUpdateStatus::Success;
    std::optional<PerformanceBucket> bucket;
    FeatureCounts counts;

    static TelemetryEvent session_start() { return {Kind::SessionStart, {}, {}, {}}; }
    static TelemetryEvent heartbeat() { return {Kind::Heartbeat, {}, {}, {}}; }
    static TelemetryEvent app_update(AppUpdateStatus s, std::optional<PerformanceBucket> b) {
        return {Kind::AppUpdate, s, b, {}};
    }
    static TelemetryEvent feature_usage(FeatureCounts c) { return {Kind::FeatureUsage, {}, {}, std::move(c)}; }
};

inline constexpr std::string_view kTelemetryPlatform = "linux";
inline constexpr std::string_view kTelemetryArchitecture = "x86_64";

struct TelemetryContext {
    base::AppVariant variant = base::AppVariant::Stable;
    std::string installation_id;
    std::string app_version;
    std::string platform{kTelemetryPlatform};
    std::string architecture{kTelemetryArchitecture};
    std::string session_id;
};
TelemetryContext make_telemetry_context(base::AppVariant variant, std::string installation_id);

// The record that is posted; none for another variant than stable or for a
// feature-usage event without counts.
std::optional<core::Json> build_usage_event(base::AppVariant variant, const TelemetryContext& context,
                                            const TelemetryEvent& event, core::SystemTime now);
// "," and at most 200 characters about a refused send; empty for an empty body.
std::string usage_event_failure_detail(std::string_view body);

// ---------------------------------------------------------------- sending

// Where reports go. Both values come from the settings (service_endpoints);
// with either blank, telemetry stays off.
struct TelemetryBackend {
    std::string base_url;
    std::string client_key;
    std::optional<std::string> network_proxy_url;
    std::chrono::milliseconds timeout{5000};
    bool configured() const;
};
// The base URL without trailing "/" and "/rest/v1/usage_events".
std::string usage_events_url(std::string_view base_url);

// One blocking send; every failure is logged and dropped.
void send_event(const TelemetryBackend& backend, const TelemetryContext& context, const TelemetryEvent& event,
                const core::Clock& clock = core::system_clock_instance());

struct TelemetrySchedule {
    std::chrono::milliseconds first_report_delay{60'000};
    std::chrono::milliseconds heartbeat_period{300'000};
};

// The two report tasks and the update-event sends of one run. Dropping it
// stops the tasks and waits for them (the process-wide one is never dropped).
class TelemetryRuntime {
public:
    TelemetryRuntime(TelemetryBackend backend, TelemetryContext context, TelemetrySchedule schedule,
                     core::WorkerPool& pool, std::function<FeatureCounts()> take = take_feature_counts,
                     const core::Clock& clock = core::system_clock_instance());
    ~TelemetryRuntime();
    TelemetryRuntime(const TelemetryRuntime&) = delete;
    TelemetryRuntime& operator=(const TelemetryRuntime&) = delete;

    void start();
    // Sends one event in its own task.
    void record(TelemetryEvent event);
    const TelemetryContext& context() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Called once at the end of start-up: nothing for the dev variant or an
// unconfigured backend; otherwise fixes the context and starts the tasks.
void start_telemetry(base::AppVariant variant, std::string installation_id, TelemetryBackend backend,
                     TelemetrySchedule schedule = {});
bool telemetry_started();
// Dropped when telemetry has not started.
void record_telemetry_event(TelemetryEvent event);
void count_feature_if_started(FeatureKey key);

}  // namespace qm::telemetry
