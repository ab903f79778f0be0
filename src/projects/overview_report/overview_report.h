// The case overview report store: how a reporter run's Markdown becomes a
// committed report version (document, read coverage, write receipt, head
// advance, incremental lineage), how a receipt is verified again later, the
// reporter's write and projection tools with the per-run front-door state
// they share, the page-image check, and the analysis worker's ReportStore.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::overview_report {

// --- errors --------------------------------------------------------------------------

// The reporter manager's error, with the display texts the agent and the
// job's failure show.
struct ReportError {
    // JobInterrupted: the reporter's job was interrupted under it; its
    // message is the answer the agent alone is given (kInterruptedJobAnswer).
    enum class Kind {
        Database,
        MissingCatalogProvenance,
        InvalidInput,
        Message,
        InvalidState,
        PublicationFenceClosed,
        JobInterrupted,
    };
    Kind kind = Kind::Database;
    std::string message;  // the database text or the message

    static ReportError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static ReportError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static ReportError invalid_state(std::string m) { return {Kind::InvalidState, std::move(m)}; }
    static ReportError plain(std::string m) { return {Kind::Message, std::move(m)}; }
    static ReportError fence_closed() { return {Kind::PublicationFenceClosed, {}}; }
    std::string text() const;
};

template <class T>
using ReportResult = std::expected<T, ReportError>;

// The fixed answer for a job interrupted under a running reporter; the write
// tool passes it to the agent alone.
inline constexpr std::string_view kInterruptedJobAnswer = "这次分析已经中断，请点重新分析。不要再次调用本工具。";

// --- the reporter's identity and authorization ----------------------------------------

// What a reporter run presents.
struct ReporterRuntimeBinding {
    std::string run_id, session_id, assistant_id, material_job_id, target_document_id, capability_snapshot_id,
        provider_id, model_id;
    std::vector<std::string> source_set_ids;
    bool operator==(const ReporterRuntimeBinding&) const = default;
};

// The reporter's proven entitlement to one frozen catalog.
struct JobSourceSetAuthorization {
    std::string analysis_job_id, case_id, workspace_id, material_root_id, source_set_id, source_manifest_sha256,
        catalog_manifest_sha256, capability_snapshot_id, provider_id, model_id;
    bool supports_text_input = false, supports_image_input = false, supports_tool_calls = false,
         supports_strict_tool_sampling = false;
    std::string skill_set_snapshot_id;
    int64_t analysis_job_revision = 0;
    uint64_t context_window_tokens = 0, max_output_tokens = 0;
    std::string catalog_revision, catalog_entry_sha256, input_tokenizer_id, input_tokenizer_version,
        input_tokenizer_sha256, input_token_safety_strategy, data_space_id, session_id;
    bool operator==(const JobSourceSetAuthorization&) const = default;
};

// The reporter authorization check, run on the caller's connection (inside
// the commit's transaction). The reporter subsystem supplies it.
using ReporterAuthorizer = std::function<ReportResult<JobSourceSetAuthorization>(
    db::Connection& conn, std::string_view data_space_id, const ReporterRuntimeBinding& binding)>;

// --- the frozen catalog --------------------------------------------------------------------

struct JobSourceSetEntry {
    int64_t ordinal = 0;
    std::string catalog_item_ref;
    std::optional<std::string> source_ref, source_view_id;
    std::optional<int64_t> source_view_revision;
    std::optional<std::string> content_version_id;
    std::string file_name, material_type, controlled_summary, processing_status;
    int64_t page_count = 0, token_estimate = 0;
    bool operator==(const JobSourceSetEntry&) const = default;
};

struct JobSourceSet {
    std::string source_set_id, data_space_id, analysis_job_id, case_id, material_root_id;
    int64_t catalog_revision = 0;
    std::string source_manifest_sha256, catalog_manifest_sha256;
    std::vector<JobSourceSetEntry> entries;
};

// The catalog `source_set_id` with its entries in ordinal order, on the
// caller's connection; none when no catalog row matches.
ReportResult<std::optional<JobSourceSet>> load_catalog_on(db::Connection& conn, std::string_view data_space_id,
                                                          std::string_view source_set_id);

// --- read coverage and the document ------------------------------------------------------

struct ReportReadCoverage {
    std::vector<std::string> deep_item_refs, summary_item_refs, unread_item_refs, failed_item_refs,
        original_changed_item_refs, too_large_item_refs;
    uint64_t cumulative_input_tokens = 0;
    bool operator==(const ReportReadCoverage&) const = default;
};

// Each list sorted byte-wise; duplicates kept.
ReportReadCoverage normalize_report_coverage(ReportReadCoverage coverage);
// The host's coverage header, a separator and the trimmed Markdown.
ReportResult<std::string> build_case_overview_document(std::string_view markdown,
                                                       const std::vector<JobSourceSetEntry>& entries,
                                                       const ReportReadCoverage& normalized);
std::string join_catalog_file_names(const std::vector<JobSourceSetEntry>& entries,
                                    const std::vector<std::string>& refs);
ReportResult<std::string> encode_item_refs_json(const std::vector<std::string>& refs);

struct EncodedCoverage {
    std::string deep, summary, unread, failed;
};
ReportResult<EncodedCoverage> encode_coverage_lists(const ReportReadCoverage& normalized);

// SHA-256 over a fixed label, the four stored JSON texts (each preceded by
// its byte length, big-endian) and the token count.
std::string case_overview_report_coverage_sha256(std::string_view deep, std::string_view summary,
                                                 std::string_view unread, std::string_view failed,
                                                 uint64_t cumulative_input_tokens);

// --- incremental rounds --------------------------------------------------------------------

enum class ItemDisposition { current_deep_read, inherited_deep, inherited_summary, inherited_unread, failed };
std::string_view disposition_text(ItemDisposition d);

struct CatalogItemDisposition {
    std::string catalog_item_ref, content_identity;
    std::optional<std::string> base_catalog_item_ref, base_content_identity;
    ItemDisposition disposition = ItemDisposition::current_deep_read;
};

struct ConsumableBaseReport {
    std::string report_version_id;
    int64_t report_version = 0;
    std::string body_sha256, catalog_id, catalog_manifest_sha256;
    std::string markdown;  // the previous report's body, as the agent reads it
};

struct MaterialChange {
    std::string kind, source_ref, file_name;
    std::optional<std::string> relative_path, previous_relative_path;
};

struct IncrementalReportBasis {
    ConsumableBaseReport base;
    std::string change_set_id, change_set_manifest_sha256;
    std::vector<CatalogItemDisposition> items;  // one per catalog entry, in catalog order
    std::vector<MaterialChange> changes;
    int64_t merged_change_set_count = 1;
};

// --- the commit ----------------------------------------------------------------------------

struct ReportCommitRequest {
    std::string data_space_id;
    JobSourceSetAuthorization authorization;  // frozen when the tools were built
    ReporterRuntimeBinding binding;
    std::string markdown;
    ReportReadCoverage coverage;
    std::optional<IncrementalReportBasis> incremental;
    // The write tool's road: the authorization check run again in the
    // transaction. Unset with `looked_up` set: the exit gate's road, whose
    // caller has just run the check itself.
    ReporterAuthorizer authorize;
    std::optional<JobSourceSetAuthorization> looked_up;
};

struct CommittedReport {
    std::string report_head_id, report_version_id, receipt_id, workbench_document_id;
    int64_t report_version = 0, workbench_document_version = 0;
    std::string body_sha256;
    std::optional<std::string> lineage_id;
};

// Runs inside the caller's open write transaction; the caller commits only
// on success (a failure leaves the transaction to be dropped).
ReportResult<CommittedReport> commit_case_overview_report(db::Connection& txn, const ReportCommitRequest& request);

// --- receipts ----------------------------------------------------------------------------

struct VerifiedReportReceipt {
    std::string receipt_id, analysis_job_id, writer_run_id, writer_session_id, source_set_id,
        catalog_manifest_sha256, report_head_id, report_version_id;
    int64_t report_version = 0;
    std::string workbench_document_id;
    int64_t workbench_document_version = 0;
    std::string body_sha256, coverage_sha256;
};

// The writer run's current receipt, re-proved: the report must still be the
// head's current version and the document's current body. None when the run
// has no current receipt.
ReportResult<std::optional<VerifiedReportReceipt>> verify_case_overview_receipt(
    const db::V5Database& database, std::string_view data_space_id, const JobSourceSetAuthorization& authorization,
    const ReporterRuntimeBinding& binding, const ReporterAuthorizer& authorize);

// The receipt lookup alone (no authorization re-check), on the caller's
// connection.
ReportResult<std::optional<VerifiedReportReceipt>> find_current_receipt(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view analysis_job_id, std::string_view catalog_id, std::string_view catalog_manifest_sha256,
    std::string_view writer_run_id, std::string_view writer_session_id);

// --- the front door ------------------------------------------------------------------------

// One current readable material as the case-document tools list it.
struct FrontDoorMaterial {
    std::string doc_id, file_name, material_type, brief_summary, quality_state;
    bool excluded = false;
    std::optional<std::string> excluded_by, exclude_reason;
    std::optional<bool> exclusion_confirmed_by_lawyer;
};

struct ReadRecord {
    std::string doc_id, label;
    uint64_t characters = 0;
    bool deep = false;
};

struct ReadRefusal {
    std::string message, reason_code;
};

// What durable writes of a run need.
struct FrontDoorHostBinding {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id;
    JobSourceSetAuthorization authorization;
    ReporterRuntimeBinding binding;
    ReporterAuthorizer authorize;
};

struct CatalogViewRow {
    std::string catalog_item_ref, processing_status;
    std::optional<std::string> doc_id;
};

struct StagedReport {
    std::string markdown;
    ReportReadCoverage coverage;
};

// The per-run state every reporter tool of the run shares.
class CaseOverviewFrontDoor {
public:
    struct Setup {
        std::optional<uint64_t> read_budget;
        std::optional<FrontDoorHostBinding> host_binding;
        std::vector<FrontDoorMaterial> current_materials;
        JobSourceSet catalog;
        std::set<std::string> original_changed;            // doc_ids
        std::set<std::string> too_large;                   // doc_ids among original_changed left out for size
        std::optional<IncrementalReportBasis> incremental;  // present in an incremental round
        bool refill = false;
        std::vector<std::string> unavailable_file_names;  // refill: originals changed after the scan
    };
    explicit CaseOverviewFrontDoor(Setup setup);

    // The read observer of the case-document tools.
    std::optional<ReadRefusal> before_read(std::string_view doc_id);
    void on_read(const ReadRecord& record);

    // What the two incremental tools answer; an error outside an
    // incremental round.
    std::expected<core::Json, std::string> read_previous_report();
    std::expected<core::Json, std::string> read_change_set();

    bool incremental() const { return setup_.incremental.has_value(); }
    const Setup& setup() const { return setup_; }
    const std::vector<CatalogViewRow>& catalog_view() const { return catalog_view_; }
    std::optional<std::string> catalog_ref_of(std::string_view doc_id) const;

    std::set<std::string> deep_read_set() const;
    uint64_t deep_read_characters() const;
    uint64_t read_characters() const;
    // How many reads of the material labelled `label` (its document id) were
    // recorded; a refused or empty read is none.
    uint64_t recorded_reads_of(std::string_view label) const;
    bool previous_report_read() const;
    bool change_set_read() const;
    // Must-read items neither deep-read nor original-changed.
    uint64_t unread_must_read_count() const;
    // An incremental round whose change set has been read and names nothing
    // to read (a round of deletions only): its report rests on what it
    // inherits, so no new deep read is asked of it.
    bool change_set_read_with_nothing_to_read() const;

    std::optional<StagedReport> staged_report() const;
    void stage_report(StagedReport report);

    // The projection slots.
    std::optional<core::Json> staged_projection() const;
    void stage_projection(core::Json submission);
    std::optional<core::Json> take_staged_projection();
    std::optional<std::string> last_projection_rejection() const;
    void set_last_projection_rejection(std::optional<std::string> text);
    std::set<std::string> host_file_names() const;

private:
    bool is_must_read(std::string_view catalog_item_ref) const;

    Setup setup_;
    std::vector<CatalogViewRow> catalog_view_;
    std::vector<std::pair<std::string, std::string>> doc_to_ref_;  // sorted by doc_id
    mutable std::mutex deep_mutex_, counters_mutex_, label_mutex_, staged_mutex_, progress_mutex_, projection_mutex_,
        rejection_mutex_;
    std::set<std::string> deep_read_;
    uint64_t deep_chars_ = 0, read_chars_ = 0;
    std::map<std::string, uint64_t, std::less<>> reads_by_label_;
    std::optional<StagedReport> staged_;
    bool previous_read_ = false, change_set_read_ = false;
    std::set<std::string> verified_unchanged_;
    std::optional<core::Json> staged_projection_;
    std::optional<std::string> last_rejection_;
};

// The chapter headings of a Markdown text: trimmed lines beginning "## "
// whose rest, trimmed, is not empty.
std::vector<std::string> chapter_headings(std::string_view markdown);

// `write_case_overview_report`, bound to a run's front door.
std::unique_ptr<host_tools::HostTool> make_write_case_overview_report_tool(
    std::shared_ptr<CaseOverviewFrontDoor> front_door);
// `read_previous_case_overview_report` and `read_case_overview_change_set`.
std::unique_ptr<host_tools::HostTool> make_read_previous_report_tool(std::shared_ptr<CaseOverviewFrontDoor> front_door);
std::unique_ptr<host_tools::HostTool> make_read_change_set_tool(std::shared_ptr<CaseOverviewFrontDoor> front_door);

// The lawyer's declared representation of the case.
struct LawyerRepresentation {
    std::string our_side;
    std::optional<std::string> client;
};
// The opening brief of a Full or Incremental round (compact JSON, members in
// byte order of their names).
std::string compose_opening_brief(const CaseOverviewFrontDoor& door,
                                  const std::vector<std::string>& original_changed_file_names,
                                  const std::optional<LawyerRepresentation>& representation);
// The session record's summary of a brief: at most 8000 characters, the
// preview shortened in steps of 512 until it fits.
std::expected<std::string, std::string> summarize_reporter_opening_brief(uint64_t material_count,
                                                                          std::string_view brief);

// The case-document tools with the front door as their read observer: a
// gated read answers the refusal as an ordinary result; a read that returned
// text, and every search, is recorded; a listing clears the read label.
host_tools::ToolSet attach_front_door(host_tools::ToolSet case_doc_tools, std::shared_ptr<CaseOverviewFrontDoor> door);

// The closed tool set of a round's mode.
enum class ReporterToolMode { Full, Incremental, ProjectionRefill };
std::string_view mode_name(ReporterToolMode mode);
std::vector<std::string> reporter_tool_names(ReporterToolMode mode);
std::expected<void, std::string> check_reporter_tool_grant(const std::set<std::string>& granted, ReporterToolMode mode);
// The round's tools in the mode's order: the three case-document tools (built
// by the caller with this front door as their read observer), then the
// reporter's own; refused unless the set equals the grant exactly.
std::expected<host_tools::ToolSet, std::string> build_reporter_tool_set(ReporterToolMode mode,
                                                                        std::shared_ptr<CaseOverviewFrontDoor> front_door,
                                                                        host_tools::ToolSet case_doc_tools,
                                                                        const std::set<std::string>& granted);

// What the case-document access found for a round: the current readable
// materials matched to the catalog, and those whose original changed or
// moved after the scan.
struct ChangedOriginal {
    std::string doc_id, file_name;
    bool too_large = false;  // left out because its text is too large, not because the original changed
};
struct FrontDoorMaterials {
    std::vector<FrontDoorMaterial> current;
    std::vector<ChangedOriginal> original_changed;
};

struct FrontDoorOpening {
    std::optional<uint64_t> read_budget;
    std::optional<FrontDoorHostBinding> host_binding;
    JobSourceSet catalog;
    std::set<std::string> granted;
    std::optional<IncrementalReportBasis> incremental;  // present: an incremental round
    FrontDoorMaterials materials;
    // list_case_docs, read_case_doc, find_in_document for the case scope;
    // the front door is attached to them here.
    host_tools::ToolSet case_doc_tools;
    // The lawyer's declared representation (none when undeclared) or the
    // error of reading it, which is logged and treated as undeclared.
    std::expected<std::optional<LawyerRepresentation>, std::string> representation{std::nullopt};
};

struct OpenedFrontDoor {
    host_tools::ToolSet tools;
    std::shared_ptr<CaseOverviewFrontDoor> front_door;
    std::string brief, brief_summary;
};

std::expected<OpenedFrontDoor, std::string> open_case_overview_front_door(FrontDoorOpening opening);
std::expected<OpenedFrontDoor, std::string> open_case_overview_refill_front_door(
    const std::set<std::string>& granted, std::string report_markdown, JobSourceSet catalog,
    FrontDoorMaterials materials);

// `submit_case_overview_projection`: the refill round's board JSON. Its
// answer to a refusal is an ordinary result that names table, row and field.
std::unique_ptr<host_tools::HostTool> make_submit_case_overview_projection_tool(
    std::shared_ptr<CaseOverviewFrontDoor> front_door);
// The checked submission (see projection_tool.cpp for its shape), or the
// first rule it breaks.
std::expected<core::Json, std::string> validate_case_overview_projection_args(const core::Json& arguments,
                                                                              const std::set<std::string>& host_list);

// --- the durable gate of a reporter run -------------------------------------------------

enum class SupervisionSignal { Started, Progress, NoProgress };

struct ReporterRunOutcome {
    bool completed = false;                         // the runtime's completed terminal state
    std::vector<std::string> successful_tool_calls;  // tool names, one per successful call
};

struct ReceiptAnswer {
    VerifiedReportReceipt receipt;
    bool reused = false;  // a historical or colliding write, not this run's own
};

// What the gate needs of the reporter host: the run, with its supervision
// signals delivered as they arrive, and the receipt of the run's write.
class RequiredWriteHost {
public:
    virtual ~RequiredWriteHost() = default;
    virtual std::expected<ReporterRunOutcome, std::string> run(const ReporterRuntimeBinding& request,
                                                               const std::function<void(SupervisionSignal)>& signal) = 0;
    virtual std::expected<std::optional<ReceiptAnswer>, std::string> request_receipt(
        const ReporterRuntimeBinding& request) = 0;
};

// The required write tool of a built-in assistant, by its id; none for an
// id that names no built-in assistant.
using BuiltinRequiredTool = std::function<std::optional<std::string>(std::string_view assistant_id)>;

// `builtin` none: the system's built-in agents.
std::expected<VerifiedReportReceipt, std::string> verify_reporter_required_write(
    RequiredWriteHost& host, const ReporterRuntimeBinding& request, const BuiltinRequiredTool& builtin = {});

// --- the page image check ------------------------------------------------------------------

// --- the analysis worker's report store ----------------------------------------------------

struct ReportStoreHooks {
    std::function<std::expected<void, std::string>(const db::V5Database&, const analysis_worker::AnalysisJob&,
                                                   const analysis_worker::VerifiedReportVersion&,
                                                   const core::CancelToken&, core::Deadline)>
        project_report;
    std::function<bool(const db::V5Database&, const analysis_worker::VerifiedReportVersion&)>
        report_head_projected_at_version;
    std::function<std::expected<void, std::string>(const db::V5Database&,
                                                   const analysis_worker::VerifiedReportVersion&,
                                                   const analysis_worker::ReportCatalogTables&)>
        apply_catalog_governance;
};

std::shared_ptr<analysis_worker::ReportStore> make_report_store(std::shared_ptr<const db::V5Database> database,
                                                                ReportStoreHooks hooks);

}  // namespace qm::overview_report
