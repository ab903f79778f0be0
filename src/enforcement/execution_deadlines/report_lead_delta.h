// How the property leads of the execution work report changed against the
// version a correction run started from: new, dropped, reworded and changed
// leads, matched by debtor and by their content without spacing and
// punctuation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"

namespace qm::execution_deadlines {

// What a version's commit receipt says of the version its run started from.
struct BaselineReceipt {
    std::optional<std::string> baseline_document_id;
    std::optional<int64_t> baseline_document_version;
    std::optional<uint64_t> baseline_lead_limit;
    bool operator==(const BaselineReceipt&) const = default;
};
// From the whole text of a receipt's detail: the three keys among any others
// (each at most once, null as none), or an array of up to three values.
std::expected<BaselineReceipt, core::JsonError> baseline_receipt_from_json(std::string_view detail);
// The receipts of one version must agree; an undecodable or disagreeing one
// is logged and gives none.
db::DbResult<std::optional<BaselineReceipt>> read_baseline_receipt(db::Connection& conn,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_file_id,
                                                                   std::string_view document_id, int64_t version);

struct ReportLeadBaseline {
    std::string document_id;
    int64_t document_version = 0;
    std::string saved_at;
    std::vector<ReportLeadRow> leads;  // placeholders left out, at most the limit
    uint64_t omitted_count = 0;
};
core::Json report_lead_baseline_json(const ReportLeadBaseline& baseline);

// None when the body's lead section does not read.
std::optional<ReportLeadBaseline> build_report_lead_baseline(std::string_view document_id, int64_t version,
                                                             std::string_view saved_at, std::string_view body,
                                                             uint64_t lead_limit);
// None when that version is gone; a failure is the Chinese message.
std::expected<std::optional<ReportLeadBaseline>, std::string> load_report_lead_baseline(
    db::Connection& conn, std::string_view data_space_id,
    std::string_view case_file_id, std::string_view document_id, int64_t version, uint64_t lead_limit);

struct ReportLeadFieldChange {
    std::string field;
    std::optional<std::string> from, to;
};
struct ReportLeadChange {
    ReportLeadRow lead;
    std::vector<ReportLeadFieldChange> fields;
};
struct ReportLeadRewording {
    ReportLeadRow before, after;
};
struct ReportLeadDelta {
    int64_t baseline_version = 0;
    std::string baseline_saved_at;
    std::vector<ReportLeadRow> added;
    std::vector<ReportLeadChange> changed;
    std::vector<ReportLeadRewording> reworded;
    std::vector<ReportLeadRow> removed;
    uint64_t unchanged_count = 0;
};
core::Json report_lead_delta_json(const ReportLeadDelta& delta);

// The matching key of a lead's content: no white space, no punctuation.
std::string normalize_lead_content(std::string_view content);

// None when the current body's lead section does not read.
std::optional<ReportLeadDelta> compute_report_lead_delta(const ReportLeadBaseline& baseline,
                                                         const ParsedExecutionReport& current_parsed,
                                                         const std::vector<ReportLeadRow>& current_leads);

// The delta of the current report version against the baseline its receipt
// names; none without a usable baseline. A failure is the Chinese message.
std::expected<std::optional<ReportLeadDelta>, std::string> load_report_lead_delta(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view document_id, int64_t version, const std::vector<ReportLeadRow>& current_leads);

}  // namespace qm::execution_deadlines

template <>
struct qm::core::JsonRecord<qm::execution_deadlines::BaselineReceipt> {
    static constexpr std::string_view name = "BaselineReceipt";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::execution_deadlines::BaselineReceipt::baseline_document_id>("baselineDocumentId", {.use_default = true}),
        json_field<&qm::execution_deadlines::BaselineReceipt::baseline_document_version>("baselineDocumentVersion", {.use_default = true}),
        json_field<&qm::execution_deadlines::BaselineReceipt::baseline_lead_limit>("baselineLeadLimit", {.use_default = true}),
    };
};
