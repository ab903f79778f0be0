/*
 * Turns ledger rows into the JSON lists the context tool shows, keeping their order and stopping
 * at a fixed number of rows. A lead's source label is built from its kind and reference, while
 * work records share one fixed label.
 */
#include "enforcement/execution_report/execution_tool_rows.h"

#include <algorithm>

#include "foundation/core/utf8.h"

namespace qm::execution_report {

namespace {
constexpr std::size_t kShownRows = 12;
constexpr std::size_t kLabelChars = 240;
}  // namespace

std::string execution_source_label(std::string_view source_kind, const std::optional<std::string>& source_label) {
    // A missing label becomes an empty one, so it takes the same fallback as a blank label.
    std::string label(source_label ? core::trim_unicode_whitespace(*source_label) : std::string_view());
    if (label.empty()) label = "未附稳定引用";
    // Each break is replaced by itself, so "\r\n" gives two spaces. Going byte by byte is sound in
    // UTF-8, where these bytes do not occur inside a longer character.
    std::replace_if(label.begin(), label.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    // Cut before the prefix is added, so the limit covers the label alone.
    label = std::string(core::prefix_scalars(label, kLabelChars));
    if (source_kind == "report") return "已绑定本案报告:" + label;
    if (source_kind == "manual") return "律师手工执行账本:" + label;
    if (source_kind == "material") return "已绑定本案材料:" + label;
    // A kind not listed above is shown as it is.
    return "执行账本来源 " + std::string(source_kind) + ":" + label;
}

core::Json execution_lead_candidate_entries(const std::vector<ExecutionLedgerEntry>& entries) {
    core::Json out = core::Json::array();
    for (std::size_t i = 0; i < entries.size() && i < kShownRows; ++i) {
        const auto& e = entries[i];
        out.push_back(core::Json{{"id", e.id},
                                 {"label", e.label},
                                 {"summary", e.summary},
                                 {"sourceLabel", execution_source_label(e.source_kind, e.source_reference)},
                                 {"verificationState", "pending"}});
    }
    return out;
}

core::Json execution_report_work_records(const std::vector<case_domain::ExecutionWorkRecordRow>& records) {
    core::Json out = core::Json::array();
    for (std::size_t i = 0; i < records.size() && i < kShownRows; ++i) {
        const auto& r = records[i];
        out.push_back(core::Json{{"id", r.id},
                                 {"occurredAt", r.occurred_at},
                                 {"content", r.content},
                                 {"sourceLabel", "同案律师执行工作记录"}});
    }
    return out;
}

}  // namespace qm::execution_report
