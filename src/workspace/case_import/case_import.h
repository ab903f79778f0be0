// Case import: the records and errors every import step shares, the safe
// helpers that write into the lawyer's own case folder, and the background
// drain of the case workflow outbox that carries an import forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/analysis_jobs/analysis_job.h"
#include "case/analysis_jobs/job_admission.h"
#include "case/analysis_jobs/workflow_outbox.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "case/material_actions/analysis_resume.h"
#include "case/material_actions/reocr_request.h"
#include "case/materials/inventory_revision.h"
#include "foundation/platform/files.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::case_import {

// --- records and errors ------------------------------------------------------------

// The answer of an import (new, or a folder registered before).
struct CaseImportResult {
    std::string case_id;
    std::string material_root_id;
    bool existing = false;
    std::string registration_status = "registered";
    std::string inventory_scan_id;
    std::string scan_completeness;  // "complete", "partial", "failed", "legacy_unknown"
    int64_t observed_count = 0;
    int64_t processable_count = 0;
    int64_t excluded_count = 0;
    int64_t unsupported_count = 0;
    int64_t failed_count = 0;
    std::string analysis_handoff_status;  // "queued", "awaiting_provider", "unavailable", "failed"
    std::vector<std::string> warning_codes;
};

// The JSON answer: keys in their fixed order, negative counts as 0, warning
// codes sorted by bytes and each once.
core::Json case_import_result_json(const CaseImportResult& result);

// The failure of one import step.
struct CaseImportError {
    enum class Kind {
        scope_invalid,
        directory_invalid,
        not_directory,
        classification_invalid,
        material_root_conflict,
        persistence_failed,
        analysis_authority_unavailable,
        analysis_inventory_unavailable,
    };
    Kind kind = Kind::persistence_failed;
    std::string operation;  // persistence only: the step that failed
    std::string detail;     // persistence: the failing call's error text; a refusal: its own sentence

    // The snake_case code ("scope_invalid", ...).
    std::string_view code() const;
    // The Chinese sentence shown where the error is displayed as text.
    std::string_view text() const;

    static CaseImportError of(Kind k) { return {k, {}, {}}; }
};

// The error answer of the import commands.
struct CaseImportErrorCode {
    std::string code;                              // "case_import_" + the variant's code
    std::optional<std::string> technical_detail;  // persistence only, redacted
    std::optional<std::string> message;           // a refusal's own sentence, where it has one
    bool retryable = false;
};

CaseImportErrorCode case_import_error_code(const CaseImportError& error);
core::Json case_import_error_code_json(const CaseImportErrorCode& code);

// Builds the persistence failure of `operation` and logs it, once, here:
// "[case-import] operation=… status=failed reason_code=persistence_failed error=…".
CaseImportError report_case_import_persistence_failure(std::string_view operation, std::string_view error_text);
CaseImportError report_case_import_persistence_failure(std::string_view operation, const db::DbError& error);
CaseImportError report_case_import_persistence_failure(std::string_view operation,
                                                       const analysis_jobs::CaseWorkflowOutboxError& error);
CaseImportError report_case_import_persistence_failure(std::string_view operation,
                                                       const materials::InventoryError& error);

// --- the analysis authority ----------------------------------------------------------

// What the credential step answers for the selected provider.
struct RunCredentialRecord {
    std::string handle;  // UUID of the stored credential
    int64_t revision = 0;
    bool verified = false;
    std::optional<core::SystemTime> expires_at;
    analysis_jobs::CredentialAuthority authority;
    std::string authority_ref;
};
struct RunCredentialAnswer {
    std::optional<RunCredentialRecord> record;
    bool needs_no_key = false;  // only a custom endpoint that takes no key
};

// The agent model the AI settings choose.
struct AgentModelChoice {
    std::string provider_id;              // empty: nothing chosen
    std::optional<std::string> model_id;  // none: the custom profile is to supply it
    // The direct custom profile, frozen (none when no frozen model can be
    // built from it), and its model id.
    std::optional<analysis_jobs::FrozenPiCatalogModel> custom_profile_model;
    std::optional<std::string> custom_profile_model_id;
    std::optional<std::string> active_custom_profile_id;
};

inline constexpr std::string_view kCustomProviderId = "quillmark-custom";

// The agent runtime as the freeze sees it: the settings' model choice, the
// runtime's presence, catalog and provenance, and the run credential. The
// runtime's launcher provides the real one.
class AnalysisRuntimeAccess {
public:
    virtual ~AnalysisRuntimeAccess() = default;
    virtual std::expected<AgentModelChoice, std::string> read_model_choice() = 0;
    virtual bool runtime_installed() = 0;
    virtual std::expected<std::vector<analysis_jobs::FrozenPiCatalogModel>, std::string> fetch_catalog() = 0;
    virtual std::expected<std::string, std::string> runtime_provenance() = 0;
    virtual std::expected<RunCredentialAnswer, std::string> resolve_run_credential(
        std::string_view provider_id, const std::optional<std::string>& active_custom_profile_id) = 0;
    // What admission asks about a stored credential.
    virtual analysis_jobs::CredentialLookup credential_broker() = 0;
};

// Where the launcher registers the runtime access once it exists; empty
// until then (every freeze is then unavailable).
class AnalysisRuntimeRegistry {
public:
    void set(std::shared_ptr<AnalysisRuntimeAccess> access);
    std::shared_ptr<AnalysisRuntimeAccess> get() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<AnalysisRuntimeAccess> access_;
};

struct FrozenAnalysisAuthority {
    std::string provider_id, model_id;
    analysis_jobs::FrozenPiCatalogModel model;
    std::string catalog_entry_sha256;
    std::vector<std::string> capability_names;
    std::string capability_snapshot_id;
    std::string skill_set_snapshot_id;
    std::optional<RunCredentialRecord> credential;  // frozen with credential binding
    bool provider_ready = false;
};

struct AnalysisAuthority {
    std::optional<FrozenAnalysisAuthority> frozen;
    std::string reason_code;  // when unavailable
    bool available() const { return frozen.has_value(); }
    static AnalysisAuthority unavailable(std::string code) { return {std::nullopt, std::move(code)}; }
};

// The Linux form of the missing-runtime text.
extern const std::string_view kRuntimeMissingText;

// Freezes the AI configuration an analysis runs under; never fails: every
// failure is an unavailable authority with its reason code (and one log line).
AnalysisAuthority freeze_analysis_authority(AnalysisRuntimeAccess* access, db::V5Database& database,
                                            std::string_view data_space_id,
                                            const core::Clock& clock = core::system_clock_instance());

// Freezes a fresh analysis authority for a data space.
class DurableAuthorityResolver {
public:
    virtual ~DurableAuthorityResolver() = default;
    virtual AnalysisAuthority freeze(std::string_view data_space_id) = 0;
    virtual analysis_jobs::CredentialLookup credential_broker() = 0;
};

// The resolver of the outbox worker: freezes through whatever runtime access
// is registered at the time.
std::shared_ptr<DurableAuthorityResolver> make_durable_authority_resolver(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<AnalysisRuntimeRegistry> runtime);

// The wake-up of the analysis worker.
using AnalysisWakeup = std::function<void()>;

struct CaseImportDispatchContext;

// The work of an "initial_analysis_requested" event: create or find the
// case's initial analysis job and hand it to the analysis worker.
using InitialAnalysisHandoff =
    std::function<std::expected<void, CaseImportError>(const CaseImportDispatchContext&,
                                                       const analysis_jobs::CaseWorkflowEvent&)>;

// What a dispatch of a case-import outbox event receives besides the event.
struct CaseImportDispatchContext {
    std::shared_ptr<db::V5Database> database;
    // The authority frozen by an import command for its inline dispatch, and
    // the command's credential broker.
    std::shared_ptr<const AnalysisAuthority> inline_authority;
    analysis_jobs::CredentialLookup inline_broker;
    std::shared_ptr<DurableAuthorityResolver> durable_authority_resolver;
    AnalysisWakeup analysis_wakeup;
    InitialAnalysisHandoff initial_analysis_handoff;
};

// --- the initial analysis --------------------------------------------------------------

struct CaseImportIds {
    std::string task_id, job_id;
};
// "case-import-task-" / "case-import-job-" + SHA-256 of space NUL case NUL scan.
CaseImportIds derive_case_import_ids(std::string_view data_space_id, std::string_view case_file_id,
                                     std::string_view scan_id);

inline constexpr std::string_view kCaseImportWorkerId = "worker:case-import:v1";

std::expected<void, db::DbError> insert_deferred_coverage_items(db::Connection& txn, std::string_view data_space_id,
                                                                std::string_view job_id,
                                                                const std::vector<std::string>& unit_refs);

std::expected<void, CaseImportError> create_initial_analysis_job(db::Connection& txn, const CaseImportIds& ids,
                                                                 std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view case_title,
                                                                 const materials::InventoryRevision& scan,
                                                                 const FrozenAnalysisAuthority& authority);

// "queued" without a call when the provider is ready; else asks admission.
std::expected<std::string, CaseImportError> schedule_imported_analysis_job(
    db::Pool& pool, const analysis_jobs::CredentialLookup& broker, const FrozenAnalysisAuthority& authority,
    const analysis_jobs::AnalysisJob& job, std::string_view worker_id);

// The body of an "initial_analysis_requested" event.
std::expected<void, CaseImportError> hand_off_initial_analysis(const CaseImportDispatchContext& context,
                                                               const analysis_jobs::CaseWorkflowEvent& event);

// --- the import ------------------------------------------------------------------------

struct StableCaseImportInput {
    std::string path;  // the folder as supplied: native bytes, not trimmed
    std::string primary_classification;
};

// The command's handles on the analysis pipeline.
struct AnalysisPipelineHandles {
    analysis_jobs::CredentialLookup broker;
    AnalysisWakeup analysis_wakeup;
};

struct CaseImportRegistrationOptions {
    // The program's data home: a folder that is it, holds it or lies in it is refused.
    std::optional<std::filesystem::path> data_home;
    std::chrono::milliseconds lease_ttl{60'000};
    std::chrono::milliseconds heartbeat_period{15'000};
};

inline constexpr std::string_view kRelativeFolderText = "案件文件夹必须是完整的绝对路径（以 / 开头）";
inline constexpr std::string_view kDataHomeFolderText =
    "案件文件夹不能是程序的数据目录，也不能包含数据目录或位于其中";

// The refusal of a folder on such a file system, its name in brackets.
std::string pseudo_file_system_folder_text(std::string_view name);
// The system folder (such as "/etc") that a canonical path is or lies in;
// none for the user's own folders. Its refusal names it.
std::optional<std::string> system_folder_of(std::string_view canonical_path);
std::string system_folder_text(std::string_view folder);

// Registers the folder as a case in one transaction, then runs its first
// outbox events at once; a folder registered before answers its case.
std::expected<CaseImportResult, CaseImportError> register_case_import(
    const std::shared_ptr<db::V5Database>& database, const AnalysisPipelineHandles& handles,
    std::string_view data_space_id, std::string_view principal_id, const StableCaseImportInput& input,
    const std::optional<std::string>& our_side, std::shared_ptr<const AnalysisAuthority> authority,
    const CaseImportRegistrationOptions& options = {});

// The folder checks of an import (absolute, a real folder and no link to
// one, not the data home, listable, with a title), without writing or logging.
std::expected<void, CaseImportError> check_case_import_folder(std::string_view path,
                                                              const CaseImportRegistrationOptions& options = {});

// "case-import-recovery-scan-" + SHA-256 of space NUL root NUL generation.
std::string recovery_scan_id(std::string_view data_space_id, std::string_view material_root_id, int64_t generation);

// What the import command takes from the managed state besides the database.
struct CaseImportServices {
    std::shared_ptr<db::V5Database> database;
    std::shared_ptr<AnalysisRuntimeRegistry> runtime;
    std::function<void()> wake_outbox;
    AnalysisWakeup analysis_wakeup;
    CaseImportRegistrationOptions options;
};

// The header the window's own route adds to every call it forwards; a call
// that carries it imports only a folder granted in the folder chooser.
inline constexpr std::string_view kWindowHostHeader = "x-quillmark-host";
inline constexpr std::string_view kFolderNotGrantedText = "这个文件夹不是在选择文件夹对话框里选定的，未导入";

void register_case_import_commands(commands::CommandTable& table);

// A new analysis round of the case (rescan, then the re-analysis decision),
// as 重新分析 starts it: what the command answers, or its failure text.
std::expected<core::Json, std::string> start_case_reanalysis_of_host(const CaseImportServices& services,
                                                                     std::string_view case_id);
// The round a waiting re-recognition request needs, started as 重新分析
// starts one (the rescan, then the decision; the worker woken on success),
// in the data space the request was made in.
material_actions::ReocrRoundStart start_reocr_round_of_host(const CaseImportServices& services,
                                                            std::string_view data_space_id, std::string_view case_id);

// --- 重新分析 and 继续分析 ------------------------------------------------------

inline constexpr std::string_view kReanalysisWorkerId = "worker:case-reanalysis:v1";

struct ReanalysisRescanSummary {
    std::string status;  // rescanned, unchanged, throttled, failed
    std::optional<std::string> scan_completeness;
    std::optional<int64_t> scan_generation;
    uint64_t added_count = 0, missing_count = 0, modified_count = 0, moved_count = 0;
    std::optional<std::string> error_code;
};

struct CaseReanalysisResult {
    std::string status;  // already_running, queued, awaiting_provider
    std::string case_file_id, analysis_job_id;
    std::optional<ReanalysisRescanSummary> rescan;
};
core::Json case_reanalysis_result_json(const CaseReanalysisResult& result);

// The decision alone.
std::expected<CaseReanalysisResult, CaseImportError> reanalyze_case(
    db::V5Database& database, const analysis_jobs::CredentialLookup& broker, std::string_view data_space_id,
    std::string_view principal_id, std::string_view case_file_id, const AnalysisAuthority& authority);

// The rescan (a failed one only shows in the summary), then the decision.
std::expected<CaseReanalysisResult, CaseImportError> reanalyze_case_after_rescan(
    db::V5Database& database, const analysis_jobs::CredentialLookup& broker, std::string_view data_space_id,
    std::string_view principal_id, std::string_view case_file_id, const AnalysisAuthority& authority);

// The command's text for a failed decision.
std::string reanalysis_error_code(db::V5Database& database, std::string_view data_space_id,
                                  std::string_view case_file_id, const CaseImportError& error);
// The sentence for an analysis configuration that cannot be frozen, with
// its code in brackets: "{message}（{code}）".
std::string analysis_authority_message(std::string_view code);
// A re-analysis refused for want of an analysis authority: the message of
// the code (a general one without a code), then
// "（case_reanalysis_analysis_authority_unavailable）".
std::string reanalysis_authority_error(const std::optional<std::string>& reason_code);

struct CurrentAuthoritySummary {
    std::string provider_id, model_id, capability_catalog_revision, capability_catalog_entry_sha256;
};
bool resume_needs_authority_check(const material_actions::AnalysisJobResumeContext& context);
// model_changed, catalog_revision_changed, catalog_entry_changed, authority_unavailable, or none.
std::optional<std::string> resume_redirect_reason(const material_actions::AnalysisJobResumeContext& context,
                                                  const std::optional<CurrentAuthoritySummary>& current);

// 重新分析 as the program's own host asks it (the command, and a request that
// waits for a new round): the answer, or the command's failure text.
std::expected<CaseReanalysisResult, std::string> reanalyze_case_of_host(const CaseImportServices& services,
                                                                        std::string_view case_id);

// --- the lawyer's case folder ----------------------------------------------------

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (before the first ".", any ASCII case).
bool is_reserved_device_name(std::string_view name);

// A sub-folder of the case folder, held open: writes go through `dir` (with
// openat), so a link swapped in after the check cannot redirect them.
struct CaseSubfolder {
    std::filesystem::path path;
    platform::UniqueFd dir;
};

// Finds or creates the named sub-folder of the case folder, one level deep,
// created from the case folder's own descriptor. Refuses a relative path, a
// case folder or sub-folder that is a symbolic link or not a folder, a bad
// name, and (when `data_home` is given) a case folder that is the program's
// data home, holds it or lies inside it. The error is a Chinese sentence.
std::expected<CaseSubfolder, std::string> resolve_case_subfolder(
    const std::filesystem::path& case_folder, std::string_view name, std::string_view label,
    const std::optional<std::filesystem::path>& data_home = std::nullopt);

// A path in `folder` for stem.extension that names no existing entry; when
// taken (or the stem is reserved) stem_xxxxxxxx.extension with 8 random hex
// digits. Cannot fail; a caller that must not overwrite uses the function below.
std::filesystem::path unique_file_path_in_folder(const std::filesystem::path& folder, std::string_view stem,
                                                 std::string_view extension);

struct CreatedCaseFile {
    std::filesystem::path path;
    platform::UniqueFd file;  // open for writing, new and empty
};

// Creates stem.extension in the opened folder with O_CREAT|O_EXCL|O_NOFOLLOW;
// when that name is taken (or reserved), stem_xxxxxxxx.extension the same way.
// Never opens an existing file or follows a link.
std::expected<CreatedCaseFile, std::string> create_unique_file_in_folder(const CaseSubfolder& folder,
                                                                         std::string_view stem,
                                                                         std::string_view extension);

// --- outbox events ---------------------------------------------------------------

// What one claimed event does; the event row itself is the caller's.
std::expected<void, CaseImportError> dispatch_case_import_outbox_event(const CaseImportDispatchContext& context,
                                                                       const analysis_jobs::CaseWorkflowEvent& event);

// The background drain of every data space's due events.
struct CaseImportOutboxWorkerOptions {
    std::chrono::milliseconds lease_ttl{60'000};
    std::chrono::milliseconds heartbeat_period{15'000};
    std::chrono::milliseconds pass_interval{30'000};
    int claims_per_space = 16;
    const core::Clock* clock = &core::system_clock_instance();
};

class CaseImportOutboxWorker {
public:
    // The body defaults to dispatch_case_import_outbox_event over `context`.
    using Body = std::function<std::expected<void, CaseImportError>(const analysis_jobs::CaseWorkflowEvent&)>;

    CaseImportOutboxWorker(CaseImportDispatchContext context, CaseImportOutboxWorkerOptions options = {},
                           Body body = nullptr);
    ~CaseImportOutboxWorker();
    CaseImportOutboxWorker(const CaseImportOutboxWorker&) = delete;
    CaseImportOutboxWorker& operator=(const CaseImportOutboxWorker&) = delete;

    // "workflow-outbox-worker:case-import:<uuid>", fresh per worker.
    const std::string& worker_id() const;

    // One pass: up to `claims_per_space` events of each data space in id
    // order; the first failure ends the pass (logged by the drain loop).
    std::expected<void, CaseImportError> drain_once();

    // Starts the drain loop on its own thread: a pass at once, then one per
    // interval or wake-up, until `stop` or a cancellation of `cancel`.
    std::expected<void, std::string> start(const core::CancelToken& cancel);
    // A pass soon; a wake-up during a pass is kept for the next one.
    void wake();
    // An AI service has just become usable: the analysis hand-offs that
    // failed for want of one are due at once, and a pass follows.
    void analysis_service_enabled();
    // Ends the loop (after the event it is on) and waits for it.
    void stop();
    bool running() const;
    int64_t passes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::case_import
