// The running-case list that agents see (same cards as the home page) and the
// pure parts of the case brief. JSON goes in and out as text so this header
// stays light.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_reads/read_scope.h"

namespace qm::case_reads {

// One card of the home case projection, with the fields the case list uses.
struct HomeCaseCard {
    std::string case_id;
    std::string title;
    std::string classification;  // stored text of the classification
    std::string eligibility;     // "active", "ended_closed", "ended_mediated", "ended_other", "unknown"
    std::optional<std::string> party_summary;
    std::optional<std::string> court_label;
    std::optional<std::string> case_number;
    std::string analysis_status_label;
    std::string next_hearing_json = R"({"state":"unavailable"})";
    std::optional<std::string> confirmed_hearing_date;
    std::optional<std::string> ai_hearing_date;
    std::optional<std::string> preservation_renewals_json;
    std::optional<std::string> procedure_stage_label;
};

// The home case projection: one card per active litigation case of the data
// space, as the home page shows them at `now`; the error is the projection's
// own text. Held in the application's managed state by its owner.
class HomeCaseProjectionSource {
public:
    virtual ~HomeCaseProjectionSource() = default;
    virtual std::expected<std::vector<HomeCaseCard>, std::string> load_home_case_projection(
        const ReadContext& ctx, std::chrono::system_clock::time_point now) const = 0;
};

// The answer of a case read that needs the home projection when none is there.
inline constexpr std::string_view kHomeProjectionUnavailable = "首页案件投影不可用";

// What reading a case's elements gave: the payload JSON text, nothing, or a failure text.
using ElementsLoad = std::expected<std::optional<std::string>, std::string>;
using ElementsLoader = std::function<ElementsLoad(const std::string& case_id)>;

// An element member that counts: the elements are an object, the member is a
// string, non-empty after trimming; the trimmed text.
std::optional<std::string> element_text(std::string_view elements_json, std::string_view member);

// The list object (`total`, `includes_ended`, `cases`, `note`) as JSON text.
// A failing element read only marks its item; it never fails the list.
std::string build_case_list(const std::vector<HomeCaseCard>& cards, bool include_ended, const ElementsLoader& load);

extern const std::string_view kCaseListNote;
extern const std::string_view kCaseBriefNote;

// The overview body cut to its first 8000 Unicode scalar values.
struct OverviewCut {
    std::string body;
    bool truncated = false;
    std::size_t total_chars = 0;
};
OverviewCut cut_overview_body(std::string_view body, std::size_t limit = 8000);

// One procedure of the case detail, as the brief's case numbers need it.
struct BriefProcedure {
    std::string procedure_id, label, domain, status;
    std::optional<std::string> case_no;
    bool current = false;
};
// The brief's `case_numbers` array as JSON text: a procedure's own number,
// else the elements' number when exactly one procedure of that kind exists.
std::string brief_case_numbers(const std::vector<BriefProcedure>& procedures,
                               const std::optional<std::string>& elements_json);

}  // namespace qm::case_reads
