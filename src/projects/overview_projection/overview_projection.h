// The overview projection: the committed case overview report turned into
// structured case data by host rules. The report's cover "一、案件要素" (or,
// without one, its section "七、可投影记录") is parsed into a payload of party
// contacts, fees, timeline events and case elements; the payload is sealed in
// the host projection tables bound to one exact report version; the report
// head is acknowledged; the case's classification follows the report's legal
// domain; and the report's material catalogue fills the material metadata the
// lawyer has left empty.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/overview_report/overview_report.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "case/case_domain/material_fragments.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::overview_projection {

using Text = std::optional<std::string>;

// --- payload records ------------------------------------------------------------------

struct PartyContactProjection {
    Text role, name, aliases, phone, email, id_no, address;
    std::optional<bool> is_our_side;
    bool operator==(const PartyContactProjection&) const = default;
};
struct FeeRecordProjection {
    Text item, amount, charged_at, receipt_no, note;
    bool operator==(const FeeRecordProjection&) const = default;
};
struct TimelineProjection {
    Text event, date, note, expires_at;
    bool operator==(const TimelineProjection&) const = default;
};
struct CaseElementsProjection {
    Text cause, trial_case_number, enforcement_case_number, authority, case_type, case_domain, procedure_stage,
        case_status, our_side, client, opponent, claim_amount, filed_at, expected_close_at, handling_judge, note;
    bool operator==(const CaseElementsProjection&) const = default;
};
struct CaseOverviewProjectionPayload {
    std::vector<PartyContactProjection> party_contacts;
    std::vector<FeeRecordProjection> fee_records;
    std::vector<TimelineProjection> case_timeline;
    std::optional<CaseElementsProjection> case_elements;
    uint64_t ignored_case_element_key_count = 0;
    Text zero_reason;
    std::vector<std::string> skipped_rows;
};

// Compact JSON of one record: every member in its fixed order, null when absent.
std::string party_contact_json(const PartyContactProjection& row);
std::string fee_record_json(const FeeRecordProjection& row);
std::string timeline_json(const TimelineProjection& row);
std::string case_elements_json(const CaseElementsProjection& elements);
// The stored form: exactly party_contacts, fee_records, case_timeline, zero_reason.
std::string stored_payload_json(const CaseOverviewProjectionPayload& payload);
// Strict reading of a payload (stored form or full form): unknown, repeated or
// mistyped members fail; the three record arrays are required.
std::expected<CaseOverviewProjectionPayload, std::string> read_payload_json(std::string_view text);

// One stored case_timeline row's payload, read as strictly as a payload's
// records are.
std::expected<TimelineProjection, std::string> parse_timeline_row_payload(std::string_view row_id,
                                                                         std::string_view payload_json);

// The first broken invariant (record limit, zero reason, blank record).
std::expected<void, std::string> validate_projection_payload(const CaseOverviewProjectionPayload& payload);

struct ProjectionRow {
    std::string logical_key, payload_json;
};
struct ProjectionRowGroup {
    std::string table_name;
    std::vector<ProjectionRow> rows;
};
std::expected<std::vector<ProjectionRowGroup>, std::string> projection_row_groups(
    const CaseOverviewProjectionPayload& payload);

// --- report parsers -------------------------------------------------------------------

std::optional<size_t> markdown_heading_level(std::string_view line);
Text normalize_handling_judge(std::string_view text);
std::string trim_trailing_punctuation(std::string_view text);
// A cell without its citations of material files: 张三（见《起诉状.pdf》） → 张三.
std::string clean_table_cell(std::string_view text);
// Trimmed, without enclosing Markdown emphasis.
std::string clean_markdown_cell(std::string_view text);
std::vector<PartyContactProjection> merge_official_contacts(std::vector<PartyContactProjection> contacts);

// The section "## 七、可投影记录" with its fixed tables.
std::expected<CaseOverviewProjectionPayload, std::string> parse_projectable_records_section(std::string_view body);
// The cover "一、案件要素" with the contacts, fee and timeline tables of the report.
std::expected<CaseOverviewProjectionPayload, std::string> parse_case_elements_cover(std::string_view body);
Text normalize_procedure_stage(std::string_view value);
Text normalize_case_status(std::string_view value, const Text& stage);
Text stage_status_class(std::string_view stage);

// --- stance and classification --------------------------------------------------------

enum class ContactSide { ours, theirs, undecided };
std::vector<ContactSide> decide_contact_sides(std::string_view stance,
                                              const std::vector<PartyContactProjection>& contacts);
void apply_confirmed_stance(std::string_view stance, CaseOverviewProjectionPayload& payload);
Text classification_of_case_domain(std::string_view text);

// Rewrites the case's classification from the report's legal domain while
// the case still has the import default and the lawyer never changed it.
// Only writes log lines.
void align_case_classification_from_report(db::V5Database& database, std::string_view data_space_id,
                                           std::string_view case_file_id, const Text& case_domain);

// --- reads and the projection ---------------------------------------------------------

// The one report version of a case that may be projected, its body proven
// against the declared hash and recorded in the version hash ledger.
std::expected<analysis_worker::VerifiedReportVersion, std::string> load_projectable_report(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id);

struct HostProjectionReceipt {
    std::string receipt_id, projection_id, report_head_id;
    int64_t head_revision = 0;
    std::string report_version_id;
    int64_t report_version = 0;
    std::string workbench_document_id;
    int64_t workbench_document_version = 0;
    std::string body_sha256, projection_payload_sha256;
    int64_t row_count = 0;
    std::string status;
    Text zero_reason;
    std::string provenance_kind, rule_version;
};
std::expected<bool, std::string> host_projection_receipt_exists(db::Connection& conn,
                                                                 const analysis_worker::VerifiedReportVersion& report);
std::expected<std::optional<HostProjectionReceipt>, std::string> load_host_projection_receipt(
    db::Connection& conn, const analysis_worker::VerifiedReportVersion& report);

// Seals `payload` as the host projection of `report` (which must still be
// what the database holds) and returns the receipt read back.
std::expected<HostProjectionReceipt, std::string> project_report_payload(
    db::V5Database& database, const analysis_worker::VerifiedReportVersion& report,
    const CaseOverviewProjectionPayload& payload, const core::Clock& clock = core::system_clock_instance());

// Marks the report head as projected at the report's version.
std::expected<void, std::string> ack_host_projection_tx(db::Connection& txn,
                                                        const analysis_worker::VerifiedReportVersion& report,
                                                        const core::Clock& clock = core::system_clock_instance());
// A report with a host receipt is acknowledged through the host road; one
// without, only when an intact projection of the older family seals it.
std::expected<void, std::string> ack_case_overview_projection(db::V5Database& database,
                                                              const analysis_worker::VerifiedReportVersion& report,
                                                              const core::Clock& clock = core::system_clock_instance());

// The payload of a committed body: the cover, else section seven when the
// body carries its heading; the error is the parser's.
std::expected<CaseOverviewProjectionPayload, std::string> payload_from_report_body(std::string_view body);

// The publication's projection step: parse the committed body, project it
// and acknowledge the head.
std::expected<void, std::string> project_case_overview_report(db::V5Database& database,
                                                              const analysis_worker::AnalysisJob& job,
                                                              const analysis_worker::VerifiedReportVersion& version,
                                                              const core::CancelToken& stop, core::Deadline deadline);
bool report_head_projected_at_version(db::V5Database& database, const analysis_worker::VerifiedReportVersion& version);

// --- case facts proposed from the case elements ----------------------------------------

// The case fields the elements propose, by field path, blank values left out.
std::vector<std::pair<std::string, std::string>> proposed_case_fields(const CaseElementsProjection& elements);

// Writes each proposed field as a candidate fact of the case, anchored on the
// first material page where its value stands, through the case domain's
// write gateway. A field the lawyer confirmed, a value already proposed and a
// value found in no material are left alone. Returns the field paths written.
std::expected<std::vector<std::string>, std::string> propose_case_element_facts(
    db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    const CaseElementsProjection& elements, const std::vector<case_domain::RecognisedMaterial>& materials,
    const core::Clock& clock = core::system_clock_instance());

// The same after a projection commits, on the case's recognised materials;
// a failure is only logged.
void propose_case_elements_after_projection(db::V5Database& database, const analysis_worker::VerifiedReportVersion& report,
                                            const std::optional<CaseElementsProjection>& elements);

// --- the parties a report names ------------------------------------------------------

struct OverviewParty {
    std::string name, legal_role;
    bool our_side = false;
    bool operator==(const OverviewParty&) const = default;
};
// The elements' clients (our side) and opposing parties, each with the role
// the report's contacts give it.
std::vector<OverviewParty> overview_parties(const CaseOverviewProjectionPayload& payload);

// The parties the case's current projection names, whether the case already
// shows its parties, and whether they can be confirmed here.
std::expected<core::Json, std::string> load_overview_parties(db::V5Database& database, std::string_view data_space_id,
                                                             std::string_view case_file_id);
// The lawyer's confirmation: a party entity each and the procedure of the
// report's stage carrying them, at `expected_revision`. Refused once the case
// shows parties or has a procedure of its own.
std::expected<core::Json, std::string> confirm_overview_parties(db::V5Database& database, std::string_view data_space_id,
                                                                std::string_view case_file_id, int64_t expected_revision);

// The enforcement procedure an enforcement case's desk offers: the confirmed
// one that stands ("linked" when in focus, "focus" when not), else one made
// from the overview's enforcement case number, court and parties as
// 申请执行人 and 被执行人 ("create"), else "unavailable" with the reason.
std::expected<core::Json, std::string> load_enforcement_procedure_offer(db::V5Database& database,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id);
// The lawyer's confirmation of that offer at `expected_revision`: the
// procedure made (or the standing one) becomes the case's focus.
std::expected<core::Json, std::string> link_enforcement_procedure(db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view case_file_id,
                                                                  int64_t expected_revision);

// --- catalog governance ---------------------------------------------------------------

Text acceptable_display_name(const Text& proposed);
std::string catalog_title_key(std::string_view file_name);
bool mentions_other_material(std::string_view text, std::string_view own_name, const std::vector<std::string>& names);
Text allowed_material_category(const Text& proposed);

// The report store's publication hooks over these steps; each opens its own
// write transaction, so the store calls them after its own has committed.
overview_report::ReportStoreHooks report_store_hooks(std::shared_ptr<db::V5Database> database);
std::vector<std::string> party_sides_of(const Text& proposed);

std::expected<void, std::string> apply_catalog_governance(db::V5Database& database,
                                                          const analysis_worker::VerifiedReportVersion& version,
                                                          const analysis_worker::ReportCatalogTables& tables);

// --- the commands ---------------------------------------------------------------------

// The model-driven refill of a case's projection (the reporter's side runs
// the agent): the payload its agent submitted, the catalogue tables it
// carried and the file names whose originals changed since the analysis.
struct RefillOutcome {
    CaseOverviewProjectionPayload payload;
    analysis_worker::ReportCatalogTables catalog;
    std::vector<std::string> degraded_file_names;
};
// The run stops at `deadline` (the lawyer's refill has none).
using RefillRun = std::function<std::expected<RefillOutcome, std::string>(
    const analysis_worker::AnalysisJob& job, const analysis_worker::VerifiedReportVersion& report,
    core::Deadline deadline)>;

// The refill's outcome from the submission tool's checked JSON: the payload,
// the catalogue rows and exclusion suggestions.
std::expected<RefillOutcome, std::string> refill_outcome_of_submission(const core::Json& submission,
                                                                      std::vector<std::string> degraded_file_names);

struct ProjectionCommandServices {
    std::mutex projection_lock;  // one projection of a current report at a time
    RefillRun refill;            // none: a refill that needs a run refuses
    // Reads the materials' recognised texts; none: a projection proposes no
    // case facts.
    case_domain::SourceViewTextReader read_source_view;
};
// The process's one instance, which the commands use.
ProjectionCommandServices& projection_command_services();

std::string refill_closing_message(const std::vector<std::string>& degraded_file_names);

// Projects and acknowledges the board a refill submitted for the case's
// current report, then applies its catalog governance (a failure of that is
// only logged).
std::expected<void, std::string> project_submitted_overview_projection(db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view case_file_id,
                                                                       const RefillOutcome& outcome);

// The board of the case's current report, reusing a fitting stored
// projection or projecting the report afresh.
std::expected<core::Json, std::string> project_current_case_overview(db::V5Database& database,
                                                                     ProjectionCommandServices& services,
                                                                     std::string_view data_space_id,
                                                                     std::string_view case_file_id);
std::expected<core::Json, std::string> refill_case_overview_projection(db::V5Database& database,
                                                                       ProjectionCommandServices& services,
                                                                       std::string_view data_space_id,
                                                                       std::string_view case_file_id);

void register_overview_projection_commands(commands::CommandTable& table);

}  // namespace qm::overview_projection
