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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis_jobs/workflow_outbox.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/time.h"
#include "db/connection.h"
#include "db/database.h"
#include "materials/inventory_revision.h"
#include "platform/files.h"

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
    std::string detail;     // persistence only: the failing call's error text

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

// Freezes a fresh analysis authority for a data space (built by the analysis
// authority's own module; absent until then).
class DurableAuthorityResolver {
public:
    virtual ~DurableAuthorityResolver() = default;
};

// The wake-up of the analysis worker.
using AnalysisWakeup = std::function<void()>;

struct CaseImportDispatchContext;

// The work of an "initial_analysis_requested" event: create or find the
// case's initial analysis job and hand it to the analysis worker. Registered
// by the module that owns the hand-off; without it such events are retried.
using InitialAnalysisHandoff =
    std::function<std::expected<void, CaseImportError>(const CaseImportDispatchContext&,
                                                       const analysis_jobs::CaseWorkflowEvent&)>;

// What a dispatch of a case-import outbox event receives besides the event.
struct CaseImportDispatchContext {
    std::shared_ptr<db::V5Database> database;
    // The authority frozen by an import command for its inline dispatch
    // (opaque here; the freeze's module gives it its type).
    std::shared_ptr<void> inline_authority;
    std::shared_ptr<DurableAuthorityResolver> durable_authority_resolver;
    AnalysisWakeup analysis_wakeup;
    InitialAnalysisHandoff initial_analysis_handoff;
};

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
    // Ends the loop (after the event it is on) and waits for it.
    void stop();
    bool running() const;
    int64_t passes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::case_import
