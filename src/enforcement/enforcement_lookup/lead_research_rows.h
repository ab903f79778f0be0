// The research checklist of one enforcement lead: which public sources were
// checked, with what result, from which source and when, and which sources
// and asset inquiry channels still need manual work. Pure: built from the
// lead's stored results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::enforcement_lookup {

struct LeadResearchRow {
    std::string code;    // "A1"
    std::string label;
    std::string status;  // "not_checked", "verified", "not_public"
    std::uint64_t sample_count = 0;
    std::optional<std::string> source;
    std::optional<std::string> verified_date;  // "YYYY-MM-DD"
    std::optional<std::string> note;
    bool operator==(const LeadResearchRow&) const = default;
};

LeadResearchRow not_checked_row(std::string code, std::string label, std::string note);
// Verified when both the source and a valid date are there; otherwise a
// not-checked row that says what is missing.
LeadResearchRow verified_or_incomplete_row(std::string code, std::string label, std::uint64_t count,
                                           std::optional<std::string> source, std::optional<std::string> date);

struct LeadEnterpriseQueryResult {
    std::string status;  // "succeeded", "no_result", "partial", "failed", ...
    std::uint64_t hit_count = 0;
    std::optional<std::string> source, date, error_text, error_code;
};
struct LeadProcurementCheck {
    std::uint64_t count = 0;
    std::optional<std::string> date;
};
struct LeadExecutionCheckItem {
    std::string key;     // "shixin", "xgl", "zhcx"
    std::string status;  // a page status code
    std::uint64_t count = 0;  // shown capped at the largest signed 64-bit value
};
struct LeadExecutionCheck {
    std::string lead_id;
    std::string subject_kind;  // "enterprise", "natural_person" or "unknown"
    std::optional<std::string> date;
    std::vector<LeadExecutionCheckItem> items;
};
struct LeadFoundAsset {
    std::string category;  // "银行存款", "不动产", ...
    std::optional<std::string> source, date;
};
struct LeadVerification {
    std::optional<std::string> source, date;
};

// The records whose source is not blank and whose date is valid, in order.
std::vector<const LeadVerification*> retain_valid_verifications(const std::vector<const LeadVerification*>& records);

// The rows in checklist order; the execution checks and assets in the order
// they were stored (the last one is the latest).
std::vector<LeadResearchRow> build_lead_research_rows(std::string_view lead_id, std::string_view subject_kind,
                                                      const std::optional<LeadEnterpriseQueryResult>& enterprise_query,
                                                      const std::optional<LeadProcurementCheck>& procurement,
                                                      const std::vector<LeadExecutionCheck>& execution_checks,
                                                      const std::vector<LeadFoundAsset>& assets);

}  // namespace qm::enforcement_lookup
