// Pieces other features find here: the descriptors of the case overview
// reporter's and the courier's host tools, the progress rows of a running
// analysis, the usage-keeping chat hooks, search and exclusion rows, and the
// error kinds of due-diligence projects and their report templates.
//
// The host-tool descriptors are the table-driven form of host_tools; the
// chat-hook interfaces come with the tool dispatcher, until then these are
// plain functions it will wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/db/connection.h"
#include "models/host_tools/host_tools.h"

namespace qm::case_domain {

using HostToolDescriptor = host_tools::HostToolDescriptor;

HostToolDescriptor read_case_overview_change_set_tool();
HostToolDescriptor write_case_overview_report_tool();
HostToolDescriptor query_and_track_courier_tool();

// A stored case overview report as the lawyer reads it, on a page or in a
// file exported from it: the program's coverage line that opens the report
// ("> Host 覆盖口径：…", stored as written) reads "> 材料阅读情况：…"; the
// rest of the text is left as it is.
std::string case_overview_report_for_reading(std::string_view markdown);

struct AnalysisStageProgress {
    std::string assistant_stage;
    std::optional<std::string> document_link_id;
    int64_t completed_materials = 0;
    int64_t total_materials = 0;
};
db::DbResult<AnalysisStageProgress> read_analysis_stage_progress(const db::Statement& row);

struct OverviewActivityStep {
    int64_t sequence = 0;
    std::string occurred_at, kind, status, summary_code;
    std::optional<std::string> tool_id;
    std::optional<int64_t> turn;
    std::optional<std::string> document_link_id;
};
db::DbResult<std::vector<OverviewActivityStep>> list_overview_activity_steps(db::Connection& conn,
                                                                             std::string_view data_space_id,
                                                                             std::string_view analysis_job_id,
                                                                             std::string_view case_file_id);

struct MaterialSearchHit {
    std::string document_link_id, relative_path, file_name, case_file_id;
    std::optional<std::string> case_title;
    std::string case_matter_kind;
};
db::DbResult<MaterialSearchHit> read_material_search_hit(const db::Statement& row);

struct LinkedMaterialExclusion {
    std::string document_link_id, source, reason_code, state;
};
db::DbResult<LinkedMaterialExclusion> read_linked_material_exclusion(const db::Statement& row);

// --- chat hooks -----------------------------------------------------------------------

struct TurnUsage {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
};
struct UsageTotals {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    double cost_estimate = 0.0;
};
// The turn context's running totals, behind a lock shared by the hooks.
using TurnUsageTotals = core::PoisonableMutex<UsageTotals>;

// "cost_estimate": adds the turn's usage to the totals (saturating), and
// the estimate input × 0.000001 + output × 0.000004. A poisoned lock leaves
// the totals as they are.
void cost_estimate_on_turn_summary(const TurnUsage& usage, TurnUsageTotals& totals);
inline constexpr std::string_view kCostEstimateHookName = "cost_estimate";
// "cache_stats" keeps nothing yet; its three hooks do nothing.
inline constexpr std::string_view kCacheStatsHookName = "cache_stats";

// --- diligence errors -------------------------------------------------------------------

struct DiligenceProjectError {
    enum class Kind {
        InvalidInput,
        DirectoryInvalid,
        MaterialRootConflict,
        NotFound,
        StaleRevision,
        StateConflict,
        MatchIndexNotReady,
        MatchNoUsableMaterial,
        MatchRoundEmpty,
        MatchNoCandidatePair,
        Persistence,
        RescanFailed,
        ActiveMaterialJob,
    };
    Kind kind = Kind::Persistence;
    std::string rescan_error;       // RescanFailed: the rescan's text
    std::string rescan_error_debug; // RescanFailed: the rescan's debug form
    std::string text() const;
    std::string debug() const;  // "NotFound", "RescanFailed(…)"
};

struct MaterialRootError;
// A diligence project's folder reservation: a conflict is the project's
// MaterialRootConflict, every other failure Persistence.
DiligenceProjectError diligence_error_from_material_root(const MaterialRootError& e);

struct SectionTemplateError {
    enum class Kind { Template, UnknownKey, Serialize };
    Kind kind = Kind::Serialize;
    std::string payload;        // the engine's error or the key
    std::string debug() const;  // "Template(…)", "UnknownKey(\"k\")", "Serialize"
};

}  // namespace qm::case_domain
