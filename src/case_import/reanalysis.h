// 重新分析 and 继续分析 of a case: the rescan before the click takes effect,
// then the decision whether an active analysis job stands for the request,
// the import's first analysis job is still owed, or a new job is queued; and
// the resume of a stopped job, which restarts as a re-analysis when the AI
// configuration frozen for the job no longer matches the current one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "case_import/case_import.h"
#include "core/json.h"
#include "material_actions/analysis_resume.h"

namespace qm::case_import {

inline constexpr std::string_view kReanalysisWorkerId = "worker:case-reanalysis:v1";

struct ReanalysisRescanSummary {
    std::string status;  // rescanned, unchanged, throttled, failed
    std::optional<std::string> scan_completeness;
    std::optional<int64_t> scan_generation;
    uint64_t added_count = 0, missing_count = 0, modified_count = 0, moved_count = 0;
    std::optional<std::string> error_code;
};

struct CaseReanalysisResult {
    std::string status;  // already_running, queued, awaiting_provider
    std::string case_file_id, analysis_job_id;
    std::optional<ReanalysisRescanSummary> rescan;
};
core::Json case_reanalysis_result_json(const CaseReanalysisResult& result);

// The decision alone.
std::expected<CaseReanalysisResult, CaseImportError> reanalyze_case(
    db::V5Database& database, const analysis_jobs::CredentialLookup& broker, std::string_view data_space_id,
    std::string_view principal_id, std::string_view case_file_id, const AnalysisAuthority& authority);

// The rescan (a failed one only shows in the summary), then the decision.
std::expected<CaseReanalysisResult, CaseImportError> reanalyze_case_after_rescan(
    db::V5Database& database, const analysis_jobs::CredentialLookup& broker, std::string_view data_space_id,
    std::string_view principal_id, std::string_view case_file_id, const AnalysisAuthority& authority);

// The command's text for a failed decision.
std::string reanalysis_error_code(db::V5Database& database, std::string_view data_space_id,
                                  std::string_view case_file_id, const CaseImportError& error);
// A re-analysis refused for want of an analysis authority.
std::string authority_unavailable_message(const std::optional<std::string>& reason_code);

struct CurrentAuthoritySummary {
    std::string provider_id, model_id, capability_catalog_revision, capability_catalog_entry_sha256;
};
bool resume_needs_authority_check(const material_actions::AnalysisJobResumeContext& context);
// model_changed, catalog_revision_changed, catalog_entry_changed, authority_unavailable, or none.
std::optional<std::string> resume_redirect_reason(const material_actions::AnalysisJobResumeContext& context,
                                                  const std::optional<CurrentAuthoritySummary>& current);

// 重新分析 as the program's own host asks it (the command, and a request that
// waits for a new round): the answer, or the command's failure text.
std::expected<CaseReanalysisResult, std::string> reanalyze_case_of_host(const CaseImportServices& services,
                                                                        std::string_view case_id);

void register_reanalysis_commands(commands::CommandTable& table);

}  // namespace qm::case_import
