// Deadlines of enforcement cases: the due dates of execution progress events
// and the deadline rows of the execution work report, with the identity of a
// report row pinned to its report version so that a completion survives a new
// version of the report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::execution_deadlines {

struct ExecutionDeadlineCandidate {
    std::optional<int64_t> source_document_version;
    std::optional<int64_t> preserved_under_version;
    std::string case_file_id, case_title, due_local_date, title, source_ref;
    std::string source_kind;      // "execution_progress" or "execution_report"
    std::string deadline_origin;  // "manual", "report_progress" or "report_next_step"
};

// ---- identities and texts -------------------------------------------------------

// At most 40 characters; "…" appended when the text had more.
std::string truncate_deadline_text(std::string_view text);
// The title a deadline is shown with, in the calendar and in the case's
// execution page alike: one held back for the lawyer to check says so, and
// one kept only from an earlier reminder, with no report version behind
// it, says that it may be gone. Any other deadline keeps `title`.
std::string shown_execution_deadline_title(const ExecutionDeadlineCandidate& candidate, std::string_view title);
bool deadline_texts_match(std::string_view a, std::string_view b);
// document id ":" section ":" index ":sha256-v1:" digest of the trimmed item
std::string report_row_sha256_ref(std::string_view document_id, std::string_view section, size_t index,
                                  std::string_view item);
// … ":version-v2:" version
std::string report_row_version_ref(std::string_view document_id, std::string_view section, size_t index,
                                   std::string_view item, int64_t version);
struct ReportRowVersionRef {
    std::string document_id, section;
    uint64_t index = 0;
    int64_t version = 0;
};
std::optional<ReportRowVersionRef> parse_report_row_version_ref(std::string_view text);

// A report's date cell: the calendar date of a date, date-time or RFC 3339 text.
std::optional<std::string> parse_report_date(std::string_view text);

// ---- the report --------------------------------------------------------------------

struct CurrentExecutionReport {
    std::string document_id;
    int64_t version = 0;
    std::string body, source_run_id;
    std::optional<std::string> source_session_id;
    int64_t current_version = 0;
};
// The case's newest run-written report version when it is the document's
// current version and a receipt accepts it.
db::DbResult<std::optional<CurrentExecutionReport>> load_current_execution_report(db::Connection& conn,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view case_id);

struct ReportSectionRead {
    std::vector<core::Json> rows;
    bool confirmed = false;  // the section is clean and the stored rows say the same
};
db::DbResult<ReportSectionRead> read_execution_report_section(db::Connection& conn, std::string_view data_space_id,
                                                              std::string_view case_id, std::string_view document_id,
                                                              int64_t version, std::string_view body,
                                                              std::string_view section);
bool section_table_is_strict(std::string_view body, std::string_view section);
// The one body line that holds the row at `index` of the section.
std::optional<std::string> locate_row_line(std::string_view body, std::string_view section, size_t index,
                                           const core::Json& row);

// ---- the deadlines --------------------------------------------------------------------

// The deadlines of the data space's enforcement cases (or of one case) due
// today or later, by due date.
db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_execution_deadlines(
    const db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& case_id,
    std::string_view today);

}  // namespace qm::execution_deadlines

namespace qm::execution_deadlines {

// Whether the candidate is still the current source of its deadline (its
// report version is the case's latest accepted one, its progress event is not
// superseded).
db::DbResult<bool> execution_deadline_is_current(db::Connection& conn, std::string_view data_space_id,
                                                 const ExecutionDeadlineCandidate& candidate);
// The same test for every progress event of a case at once: the due date
// ("YYYY-MM-DD") of each event that still stands, by event id. A progress
// candidate is current exactly when its event is listed with its due date.
db::DbResult<std::unordered_map<std::string, std::string>> current_progress_due_dates(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id);

// The completed deadlines of earlier report versions that the current version
// no longer names, kept for the lawyer to check.
db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_preserved_execution_deadlines(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view case_title,
    const std::vector<ExecutionDeadlineCandidate>& current);

// When the same deadline is stored under an older reference of an earlier
// report version, re-keys that row to the candidate's reference and returns
// the older one.
db::DbResult<std::optional<std::string>> carry_over_completed_execution_deadline(
    db::Connection& conn, std::string_view data_space_id, const ExecutionDeadlineCandidate& candidate);

}  // namespace qm::execution_deadlines

namespace qm::execution_deadlines {

struct CompleteExecutionDeadlineInput {
    std::string case_file_id, feed_id, source_kind, source_ref, due_on;
    std::optional<int64_t> source_document_version;
};
// Marks the feed row of a still-current deadline completed; the failure is
// one sentence for the lawyer.
std::expected<void, std::string> complete_execution_deadline(db::V5Database& database,
                                                             const CompleteExecutionDeadlineInput& input,
                                                             core::SystemTime now);

}  // namespace qm::execution_deadlines
