// The rows the execution page's context tool shows of the case's execution
// ledger: lead entries awaiting verification on the leads tab, the lawyer's
// work records on the report tab, each with where it came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/records.h"
#include "foundation/core/json.h"

namespace qm::execution_report {

// Where a ledger entry came from, for the agent: its own label trimmed (a
// missing or blank one is "未附稳定引用"), line breaks as spaces, at most 240
// characters, after the kind's prefix ("已绑定本案报告:", "律师手工执行账本:",
// "已绑定本案材料:", or "执行账本来源 <kind>:").
std::string execution_source_label(std::string_view source_kind, const std::optional<std::string>& source_label);

// One progress entry of the ledger as the leads tab lists it.
struct ExecutionLedgerEntry {
    std::string id, label, summary, source_kind;
    std::optional<std::string> source_reference;
};

// The first twelve entries, in the order given, as lead entries awaiting
// verification: {"id", "label", "summary", "sourceLabel",
// "verificationState": "pending"}.
core::Json execution_lead_candidate_entries(const std::vector<ExecutionLedgerEntry>& entries);
// The first twelve work records, in the order given: {"id", "occurredAt",
// "content", "sourceLabel": "同案律师执行工作记录"}.
core::Json execution_report_work_records(const std::vector<case_domain::ExecutionWorkRecordRow>& records);

}  // namespace qm::execution_report
