// The case page's read model: the case detail, the case overview with its
// source documents, the heal of a lagging case projection, the lawyer's
// overview value overrides and the change of a case's classification.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include "foundation/base/coded_error.h"
#include "case/case_domain/domain_patch.h"
#include "case/case_reads/case_brief.h"
#include "case/case_reads/case_elements.h"
#include "case/case_domain/projection.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::case_detail {

// Whether a live project of the local bankruptcy workbench names the case;
// the failure is the text to prefix.
std::expected<bool, std::string> is_bankruptcy_linked_case(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view case_id);

// --- overview scope and heal ---------------------------------------------------

struct CaseOverview {
    case_domain::CaseProjection projection;
    core::Json source_documents = core::Json::object();  // key "<documentId>:<revision>"
};
core::Json case_overview_to_json(const CaseOverview& overview);

// The case's documents and source-view revisions, keyed and ordered by
// "<documentId>:<revision>".
std::expected<core::Json, std::string> load_case_source_documents(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view case_id);
// Never heals; a projection behind the case's revision fails with a text
// holding "case_projection_stale:".
std::expected<CaseOverview, std::string> resolve_case_overview_scope(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view case_id);
// Rebuilds the active projection at the case's current revision; refuses a
// revision that would go backwards.
std::expected<void, std::string> heal_case_projection(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view case_id);
// The overview command after the data space is known: read, heal once, read again.
std::expected<core::Json, std::string> load_case_overview_answer(db::Pool& pool, std::string_view data_space_id,
                                                                 std::string_view case_id);

// The folders a scan could not read, named by its warnings
// ("unreadable_directory:<folder>"), each with why it stays unread now
// ("permission_denied", "missing", "read_failed", or "readable" once the
// next scan can take it in): [{relativePath, reason}].
core::Json unreadable_folders(const std::vector<std::string>& warning_codes, const std::string& root_path);

// The overview board of the case's newest trusted report projection, the
// lawyer's overrides laid over it; null when the case has none.
std::expected<core::Json, std::string> load_case_elements_projection(db::Connection& conn, std::string_view data_space_id,
                                                                     std::string_view case_id,
                                                                     const case_domain::CaseProjection* projection);
// The board's staleWarning for the projection's stale reason (none: no
// reason recorded), and what such a warning says happened: a newer report
// version ("新版本"), changed materials ("材料已变化"), or something else.
// Readers of the board go by the warning, which is all the board carries.
std::string stale_warning(const std::optional<std::string>& reason);
enum class StaleWarningCause { newer_report, materials_changed, other };
StaleWarningCause stale_warning_cause(std::string_view warning);

// One live row of a host projection, its payload with the lawyer's value
// overrides laid over it.
struct ProjectionRowWithOverrides {
    std::string row_id;
    std::string table_name;
    std::string logical_key;
    core::Json payload;
    std::string status;
    std::int64_t report_version = 0;
};
// The rows of host projection `projection_id` that are not superseded, in
// row order (ordinal, then row id). A database failure is logged and
// returned as its text.
std::expected<std::vector<ProjectionRowWithOverrides>, std::string> read_projection_rows_with_overrides(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view projection_id);

// The status rule of an overview projection `p` the case's pages may use:
// unconfirmed output, or stale only because the materials changed while its
// receipt and structure still hold. `status_of` names the table alias whose
// status is checked (a projection row's, say); the rest is always `p`'s. The
// caller adds the current-head rule.
std::string usable_overview_projection_condition(std::string_view status_of = "p");

// --- case detail ---------------------------------------------------------------

// What a case list shows of one case: its active procedures
// (CaseProcedureSummary records, "current" for the one in focus) and the
// summary of its latest analysis job without live progress (null without a
// job). Failures are the Chinese read texts of the case detail.
std::expected<core::Json, std::string> load_active_case_procedures(db::Connection& conn, std::string_view data_space_id,
                                                                   std::string_view case_id);
std::expected<core::Json, std::string> load_case_list_analysis(db::Connection& conn, std::string_view data_space_id,
                                                               std::string_view case_id);

// The whole case page as one JSON record (keys in the page's order), or the
// raw failure text. Never writes.
std::expected<core::Json, std::string> load_case_detail(db::Pool& pool, std::string_view data_space_id,
                                                        std::string_view case_id);
// The same record as JSON text, the very text `core::to_json_text` writes for
// it, written straight from the reads without the JSON tree (a case may list
// ten thousand materials).
std::expected<std::string, std::string> load_case_detail_text(db::Pool& pool, std::string_view data_space_id,
                                                              std::string_view case_id);
// The detail command after the data space is known: heals a stale projection
// once and maps every other failure to the page's answer text.
std::expected<core::Json, std::string> load_case_detail_answer(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view case_id);
// The same answer as JSON text (what the command sends), in ASCII: the text
// of load_case_detail_text as json_text_in_ascii writes it, written in one
// pass.
std::expected<std::string, std::string> load_case_detail_answer_text(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view case_id);
// JSON text with every character beyond ASCII, which stands only inside
// strings, written as a \u escape (a pair for one beyond U+FFFF; invalid
// UTF-8 as U+FFFD): the same value, but the page decodes pure ASCII several
// times faster and keeps it at one byte per character.
std::string json_text_in_ascii(std::string_view json_text);
// "case_overview_report_unavailable: …", "case_overview_projection_pending: …"
// or "case_read_failed_<command>: <sanitised text>" (logged).
std::string map_case_read_error(std::string_view command, std::string_view error, bool direct_log);

// The field slots of the case page, built from the case row and its projection.
struct SchemaProjectionInput {
    std::string case_id;
    int64_t domain_revision = 0;
    std::string title;
    std::string case_type;
    const case_domain::CaseProjection* projection = nullptr;
    std::optional<std::string> current_procedure, lifecycle_state, case_number;
    uint64_t source_count = 0;
    std::optional<std::string> analysis_status;
    std::string coverage_status;
};
core::Json build_case_schema_projection(const SchemaProjectionInput& input);

// One live stage session of the case's running job.
struct LiveStageRow {
    std::string assistant_stage;
    std::optional<std::string> document_link_id;
    int64_t completed_materials = 0, total_materials = 0;
};
// `currentRound` and `currentReading` from the live stage sessions (nulls unless one stage is clear).
std::pair<core::Json, core::Json> current_round_and_reading(const std::vector<LiveStageRow>& rows);

std::string analysis_state_label(std::string_view state);
std::string coverage_state_label(std::string_view state);
std::string procedure_lifecycle_label(std::string_view state);
std::string report_type_label(std::string_view kind);

// --- overview value overrides ----------------------------------------------------

struct UpdateCaseOverviewValueRequest {
    std::string case_file_id, table_name, logical_key, field_name;
    core::Json value;
    int64_t expected_revision = 0;
};

struct OverviewWriteContext {
    std::optional<int64_t> expected_report_version;
    // The confirmation id and the request id of the answer that accepted it.
    std::optional<std::pair<std::string, std::string>> confirmation;
};

enum class OverviewWriter { manual, assistant };

// The response record as JSON (members in the answer's order), or the failure text.
std::expected<core::Json, std::string> write_case_overview_value(db::Pool& pool, std::string_view data_space_id,
                                                                 const UpdateCaseOverviewValueRequest& request,
                                                                 OverviewWriter writer,
                                                                 const std::optional<OverviewWriteContext>& context);
// The same, the failure with its code: "no_writable_projection",
// "report_version_changed", "override_revision_changed",
// "concurrent_write_conflict", "confirmation_state_changed", or
// "write_failed" for any other.
std::expected<core::Json, base::CodedError> write_case_overview_value_coded(
    db::Pool& pool, std::string_view data_space_id, const UpdateCaseOverviewValueRequest& request,
    OverviewWriter writer, const std::optional<OverviewWriteContext>& context);
std::expected<core::Json, std::string> normalize_overview_value(std::string_view field_name, const core::Json& value);

// --- overview confirmations ----------------------------------------------------------

bool is_allowed_overview_candidate(std::string_view field_name, std::string_view candidate);
std::string_view overview_field_log_label(std::string_view field_name);

struct PendingOverviewConfirmation {
    std::string id, case_file_id, field_name, candidate_value_json;
    int64_t expected_report_version = 0, expected_override_revision = 0;
};
// The report version of the case's current writable case elements and the
// field's override revision (0 without one); none without a writable projection.
std::expected<std::optional<std::pair<int64_t, int64_t>>, std::string> load_overview_confirmation_expectations(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_id, std::string_view field_name);
// The binding of an answered question that was not bound when it was asked.
struct OverviewConfirmationRecord {
    std::string case_file_id, workspace_id, session_id, run_id, user_input_request_id;
    int64_t run_epoch = 0, user_input_request_revision = 0;
    std::string field_name, candidate;
    // The question as the ask-user request stores it, and its question text.
    std::string question_json, question_text;
    int64_t expected_report_version = 0, expected_override_revision = 0;
};
// Records one pending confirmation; a request already bound keeps its row.
std::expected<void, std::string> record_overview_confirmation(db::Pool& pool, std::string_view data_space_id,
                                                              const OverviewConfirmationRecord& record);
std::expected<std::optional<PendingOverviewConfirmation>, std::string> load_pending_overview_confirmation(
    db::Pool& pool, std::string_view data_space_id, std::string_view user_input_request_id,
    std::string_view answer_operation_request_id);

struct OverviewConfirmationOutcome {
    bool confirmed = false;  // else invalidated
    std::string case_file_id;
    core::Json response;  // the write's response when confirmed
};
// Never fails: a refusal or a failed write invalidates the confirmation.
OverviewConfirmationOutcome accept_overview_confirmation(db::Pool& pool, std::string_view data_space_id,
                                                         const PendingOverviewConfirmation& pending,
                                                         std::string_view answer_text,
                                                         std::string_view answer_operation_request_id);
std::expected<void, std::string> invalidate_overview_confirmation(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view confirmation_id);

// --- classification ------------------------------------------------------------

// The change record, or "case_classification_<code>".
std::expected<core::Json, std::string> change_case_classification(db::Pool& pool, std::string_view case_file_id,
                                                                   std::string_view primary_classification);
// The same for a data space and principal already resolved.
std::expected<core::Json, std::string> change_case_classification_for(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view principal_id,
                                                                       std::string_view case_file_id,
                                                                       std::string_view primary_classification);

// --- field review ----------------------------------------------------------------

struct FieldReviewRequest {
    std::string request_id, case_file_id;
    case_domain::FieldTarget target;
    int64_t expected_domain_revision = 0;
    case_domain::FieldReadSet read_set;
    bool correct = false;  // else a confirmation of the current value
    core::Json value;      // the corrected value
    std::string reason;    // the correction's reason
};

// The receipt, or "<Kind>: <message>" (the data space's own refusal unchanged).
std::expected<core::Json, std::string> review_case_field(db::Pool& pool, std::string_view data_space_id,
                                                         const FieldReviewRequest& request);
// The request from its JSON form, or the decoding's refusal.
std::expected<FieldReviewRequest, std::string> field_review_request_from_json(const core::Json& value);
// SHA-256 of the value written with sorted keys and no blanks.
std::string canonical_json_sha256(const core::Json& value);

// --- data sources for the read-only case tools ------------------------------------

std::shared_ptr<case_reads::CaseDetailSource> case_detail_source();
std::shared_ptr<case_reads::CaseOverviewReportHeadSource> report_head_source();
case_reads::OverviewReads overview_reads();

void register_case_detail_commands(commands::CommandTable& table);

}  // namespace qm::case_detail
