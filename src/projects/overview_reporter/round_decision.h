// The round decision: whether a round reads everything, only what changed,
// or nothing at all, and the reporter's tools of each kind of round.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "projects/overview_reporter/catalog.h"

namespace qm::overview_reporter {

inline constexpr std::string_view kReporterAssistant = "quillmark.case-overview-reporter.v1";
inline constexpr std::string_view kCriminalReporterAssistant = "quillmark.case-overview-criminal-reporter.v1";
inline constexpr std::string_view kProjectionRefillAssistant = "quillmark.case-overview-projection-refill.v1";
inline constexpr std::string_view kProjectorAssistant = "quillmark.case-overview-projector.v1";

std::string_view case_overview_reporter_identity(const std::optional<std::string>& primary_classification);
std::string case_overview_material_identity(const std::optional<std::string>& source_view_id,
                                            std::optional<int64_t> source_view_revision,
                                            const std::optional<std::string>& content_version_id);

struct ChangeItem {
    std::string kind;
    std::optional<std::string> source_ref, relative_path, previous_relative_path;
};
struct MaterialChangeSummary {
    std::set<std::string> changed_source_refs, changed_relative_paths;
    bool has_missing = false;
};
MaterialChangeSummary summarize_material_changes(const std::vector<ChangeItem>& items);

struct ConsumableBaseReport {
    std::string report_head_id, report_version_id;
    int64_t report_version = 0;
    std::string body, body_sha256, catalog_id, catalog_manifest_sha256, created_at;
};

enum class Disposition { current_deep_read, inherited_deep, inherited_summary, inherited_unread, failed };
std::string_view to_text(Disposition d);

struct CatalogItemDisposition {
    std::string catalog_item_ref, file_name, content_identity;
    std::optional<std::string> source_ref, base_catalog_item_ref, base_content_identity;
    Disposition disposition = Disposition::current_deep_read;
};

struct IncrementalRoundPlan {
    ConsumableBaseReport base;
    std::string change_set_id, change_set_manifest_sha256;
    int64_t change_set_scan_generation = 0;
    std::vector<ChangeItem> change_items;
    std::vector<CatalogItemDisposition> dispositions;
};

struct OverviewRoundDecision {
    enum class Kind { Full, Incremental, NoModelCall };
    Kind kind = Kind::Full;
    std::string reason_code;  // none for an incremental round
    std::optional<IncrementalRoundPlan> plan;
};

// The base report's catalog and read coverage, as the decision compares them.
struct BaseReadCoverage {
    std::map<std::string, std::string> item_ref_by_identity;  // content identity -> base item ref
    std::set<std::string> deep, summary, unread;
};
// The per-entry part of the decision; an incremental result carries only
// the dispositions.
OverviewRoundDecision decide_dispositions(const JobSourceSet& current, const MaterialChangeSummary& changes,
                                          const BaseReadCoverage& base);
// Reads only; a failed read makes the round full (or skips the stance check).
OverviewRoundDecision decide_case_overview_round(db::Pool& pool, std::string_view data_space_id,
                                                 std::string_view case_id, const JobSourceSet& current);
// The reporter's tools: four in a full round, six in an incremental one.
std::vector<std::string> round_tool_grant(bool incremental);

}  // namespace qm::overview_reporter
