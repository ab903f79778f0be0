// The read-only tool `get_case_brief`: everything an agent needs to know
// about one case in one JSON object (case elements, case numbers, the next
// hearing, key deadlines, the overview report, the material folder and the
// case's workspaces). The case detail and the overview report come from the
// subsystems that own them, through the interfaces below. Nothing here writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_reads/case_elements.h"
#include "case/case_reads/case_list.h"
#include "case/case_reads/read_scope.h"

namespace qm::core {
class Clock;
}

namespace qm::case_reads {

struct CaseKeyDeadline {
    std::string id, title, status;
    std::optional<std::string> due_at, timezone;
};

// The detail of an active litigation case, as much of it as the brief uses.
struct CaseDetailForTools {
    std::string case_id, title, classification;
    std::vector<BriefProcedure> procedures;       // active procedures, in their order
    std::vector<CaseKeyDeadline> key_deadlines;   // by due time (else creation time), then id
    std::vector<OverviewProjectionRow> projection_rows;
};

// Reads the case detail. A case that is not an active litigation case of
// the data space fails with a text containing "case_read_scope_not_found".
inline constexpr std::string_view kCaseReadScopeNotFound = "case_read_scope_not_found";
// Whether a case detail read failed for that reason; the one place that asks.
bool is_case_read_scope_not_found(std::string_view error);
class CaseDetailSource {
public:
    virtual ~CaseDetailSource() = default;
    virtual std::expected<CaseDetailForTools, std::string> load_case_detail_for_tools(
        const ReadContext& ctx, std::string_view case_id) const = 0;
};

struct CaseOverviewReportHead {
    std::string document_id;
    std::int64_t current_report_version = 0;
    std::string freshness_state;
    std::optional<std::string> stale_reason;
    std::string body;  // the report document's current body
};

// Reads the case's overview report head (one with a committed version and a
// visible document); nothing when there is none.
class CaseOverviewReportHeadSource {
public:
    virtual ~CaseOverviewReportHeadSource() = default;
    virtual std::expected<std::optional<CaseOverviewReportHead>, std::string> load_case_overview_report_head(
        const ReadContext& ctx, std::string_view case_id) const = 0;
};

// What the brief reads besides the database; a missing one fails the brief
// with a sentence saying so.
struct CaseBriefSources {
    const CaseDetailSource* case_detail = nullptr;
    const CaseOverviewReportHeadSource* report_head = nullptr;
    const HomeCaseProjectionSource* home_projection = nullptr;
};

inline constexpr std::string_view kCaseDetailUnavailable = "案件详情读取尚不可用";
inline constexpr std::string_view kReportHeadUnavailable = "案件总览报告读取尚不可用";

// The brief object as JSON text (members in ascending key order), or the
// first failing step's text.
std::expected<std::string, std::string> get_case_brief(const ReadContext& ctx, std::string_view case_id,
                                                       const CaseBriefSources& sources, const core::Clock& clock);

// The ids of the case's user workspaces that are not archived, most recently
// updated first, then by id.
std::expected<std::vector<std::string>, std::string> list_case_user_workspace_ids(const ReadContext& ctx,
                                                                                 std::string_view case_id);

// The home cards loader for the case list at the clock's current time; an
// empty function (the list then answers kHomeProjectionUnavailable) when
// there is no source.
HomeCardsLoad home_cards_loader(const HomeCaseProjectionSource* source, const ReadContext& ctx,
                                const core::Clock& clock);

}  // namespace qm::case_reads
