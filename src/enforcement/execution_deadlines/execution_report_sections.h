// The machine-readable tables of the execution work report: "三、执行进程"
// (progress), "四、财产线索" (property leads) and "五、下一步" (next steps),
// read from the Markdown body, and the stored rows of a report version.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::execution_deadlines {

struct ReportProgressRow {
    std::optional<std::string> occurred_on;
    std::string segment, item;
    std::optional<std::string> status, next_action, due_on, source;
    bool operator==(const ReportProgressRow&) const = default;
};

struct ReportLeadRow {
    std::optional<std::string> debtor;
    std::string lead_kind, content;
    std::optional<std::string> source, source_date, status, executability, suggested_action;
    bool operator==(const ReportLeadRow&) const = default;
};

// The lead kind a property checklist item looks for in the report's lead
// table ("C1" bank deposits, "C2" real estate, "C3" vehicles, "C8" provident
// fund and wages); none for any other item.
std::optional<std::string_view> checklist_lead_kind(std::string_view item_code);
// A row that shows the item's kind as already controlled or disposed of for
// this debtor: same debtor, same kind, status exactly "已查控" or "已处置".
bool is_controlled_lead_row(std::string_view debtor, std::optional<std::string_view> lead_kind,
                            const ReportLeadRow& row);

struct ReportNextStepRow {
    std::string item, kind;
    std::optional<std::string> suggested_deadline, basis;
    bool operator==(const ReportNextStepRow&) const = default;
};

struct ParsedExecutionReport {
    std::vector<ReportProgressRow> progress;
    std::vector<ReportLeadRow> leads;
    std::vector<ReportNextStepRow> next_steps;
    std::map<std::string, uint32_t> counts;          // normalisation code → occurrences
    std::map<std::string, std::string> section_errors;  // section key → message
    bool has_source_date = false;
};

// Never fails: every defect is a section error, a count or an absent value.
ParsedExecutionReport parse_execution_report_sections(std::string_view body);

// The cells of one Markdown table line; none when it is no table line.
std::optional<std::vector<std::string>> split_report_table_row(std::string_view line);
// Whether a line is a heading of level 1 or 2 holding both word groups.
bool is_section_heading(std::string_view line, std::string_view first_words, std::string_view second_words);

// Row records as JSON objects (every key, absent values null) and back; a
// required key missing or a value of another type does not read.
core::Json report_row_json(const ReportProgressRow& row);
core::Json report_row_json(const ReportLeadRow& row);
core::Json report_row_json(const ReportNextStepRow& row);
std::optional<ReportProgressRow> read_progress_row(const core::Json& value);
std::optional<ReportLeadRow> read_lead_row(const core::Json& value);
std::optional<ReportNextStepRow> read_next_step_row(const core::Json& value);

struct ExecutionReportRows {
    std::vector<ReportProgressRow> progress;
    std::vector<ReportLeadRow> leads;
    std::vector<ReportNextStepRow> next_steps;
};
// The stored rows of one report version, by section and ordinal; payloads
// that do not read are left out.
db::DbResult<ExecutionReportRows> load_execution_report_rows(db::Connection& conn, std::string_view data_space_id,
                                                             std::string_view case_id, std::string_view document_id,
                                                             int64_t version);

}  // namespace qm::execution_deadlines
