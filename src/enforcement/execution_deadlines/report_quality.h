// What the execution work report's three tables become beyond their rows:
// the quality issues the lawyer is shown for a report, the stored rows of
// each run-made report version, and reading back the rows of the newest one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"

namespace qm::execution_deadlines {

struct ExecutionReportIssue {
    std::string code, section, message;
    bool operator==(const ExecutionReportIssue&) const = default;
};
core::Json execution_report_issue_json(const ExecutionReportIssue& issue);

// Wording that turns "not found" into "has nothing" (at most one issue per
// phrase), then lead rows without a source, or checked leads without a valid
// source date. `parsed` is the parse of the same body.
std::vector<ExecutionReportIssue> check_execution_report_quality(std::string_view body,
                                                                 const ParsedExecutionReport& parsed);

// The row that stands for "no lead the materials support"; checks skip it.
bool is_lead_placeholder_row(const ReportLeadRow& row);

enum class ReportSection { progress, lead, next_step };
std::string_view report_section_key(ReportSection section);

// Stores the rows of one section of a report version on the caller's write
// transaction; rows stored before (or breaking a check of the table) are
// passed over. The number newly stored, or the Chinese failure.
struct ReportRowStoreKey {
    std::string_view data_space_id, case_file_id, document_id;
    int64_t document_version = 0;
    std::string_view created_at;
};
std::expected<size_t, std::string> persist_execution_report_section_rows(db::Connection& txn_conn,
                                                                         const ReportRowStoreKey& key,
                                                                         ReportSection section,
                                                                         const std::vector<ReportProgressRow>& rows);
std::expected<size_t, std::string> persist_execution_report_section_rows(db::Connection& txn_conn,
                                                                         const ReportRowStoreKey& key,
                                                                         ReportSection section,
                                                                         const std::vector<ReportLeadRow>& rows);
std::expected<size_t, std::string> persist_execution_report_section_rows(db::Connection& txn_conn,
                                                                         const ReportRowStoreKey& key,
                                                                         ReportSection section,
                                                                         const std::vector<ReportNextStepRow>& rows);

struct ReportSectionSnapshot {
    std::string document_id;
    int64_t document_version = 0;
    std::string created_at;  // of the first stored row read
    ExecutionReportRows rows;
};
// The stored rows of the case's newest run-made report version; none when
// that version has no rows or a read fails.
std::optional<ReportSectionSnapshot> load_report_section_rows(const db::V5Database& database,
                                                              std::string_view data_space_id,
                                                              std::string_view case_file_id);

}  // namespace qm::execution_deadlines
