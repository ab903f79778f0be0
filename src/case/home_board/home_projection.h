// The home case board: one card per active litigation case of the data
// space, with its stage, procedure, next hearing (confirmed or AI-found),
// preservation renewals due within 60 days and the state of its material
// analysis. The whole board is read in a fixed number of statements and
// built card by card; cards are pure functions of what was read and `now`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/home_board/hearing_projection.h"

namespace qm::case_reads {
class HomeCaseProjectionSource;
}

namespace qm::home_board {

// ---- what the statements read ----------------------------------------------

struct HomeCaseProjectionRow {
    std::string case_id, title, classification, created_at, updated_at;
    std::optional<std::string> management_source_kind, management_eligibility, management_stage;
    bool has_creation_seed = false;
    std::optional<std::string> procedure_id, procedure_type_id, procedure_label, procedure_filed_at;
    std::optional<int64_t> procedure_sequence;
    std::optional<std::string> analysis_state;
    std::optional<int64_t> analysis_completed, analysis_total;
};

struct HearingScheduleVersion {
    std::string event_id, procedure_id, status, temporal_precision, timezone;
    std::optional<std::string> starts_at_utc, local_date;
    int64_t business_sort_millis = 0, source_revision = 0, trace_evidence_count = 0, total_evidence_count = 0;
};

struct PreservationMeasureVersion {
    std::string measure_id, status, asset_kind, measure_kind, asset_label, started_on, rule_version, renewal_status,
        original_time_text;
    int64_t duration_years = 0, source_revision = 0, trace_evidence_count = 0, total_evidence_count = 0;
};

// ---- the card ----------------------------------------------------------------

struct HomeScheduleTemporal {
    std::string precision;  // "date_time" (value: UTC instant) or "date_only" (value: date key)
    std::string value;
    std::string timezone;
};

struct HomeNextHearing {
    std::string state = "none";  // confirmed_upcoming, ai_upcoming, none, partial, unavailable
    HomeScheduleTemporal schedule;
    std::string event_id;      // confirmed_upcoming
    std::string candidate_id;  // ai_upcoming
    std::string procedure_id;
    int64_t business_sort_millis = 0, source_revision = 0, trace_evidence_count = 0, days_until = 0;
    std::string reason = "never_confirmed";  // none
    std::set<std::string> reason_codes;      // partial
};

struct HomePreservationRenewalItem {
    std::string measure_id, asset_kind, measure_kind, asset_label, started_on, expires_on;
    int64_t duration_years = 0;
    std::string rule_version, renewal_status;
    int64_t days_remaining = 0, source_revision = 0, trace_evidence_count = 0;
};

struct HomePreservationRenewals {
    std::string state = "ready";  // ready, partial, unavailable
    std::vector<HomePreservationRenewalItem> items;
    std::set<std::string> reason_codes;
};

struct HomeAnalysisProgress {
    int64_t completed = 0, total = 0;
};

struct HomeCaseProjectionItem {
    std::optional<std::string> project_procedure_stage;
    std::string case_id, title, classification, eligibility, projection_state;
    std::optional<std::string> party_summary;
    std::optional<int64_t> claim_amount_minor;
    std::optional<std::string> claim_currency, court_label, case_number;
    std::string stage;
    uint16_t stage_rank = 90;
    std::string stage_source;
    std::optional<std::string> current_procedure_id, current_procedure_type_id;
    std::string current_procedure_label;
    std::optional<int64_t> procedure_sequence;
    std::optional<std::string> procedure_filed_at;
    HomeNextHearing next_hearing;
    HomePreservationRenewals preservation_renewals;
    std::string created_at, updated_at, background_state, background_status_label;
    std::optional<HomeAnalysisProgress> progress;
    // Kept for the reminder feed; never written to the front end.
    std::optional<PendingHearingCandidate> pending_hearing_candidate;
    HomeNextHearing confirmed_next_hearing;
    std::set<std::string> hearing_candidate_reason_codes;
};

struct HomeCaseProjectionList {
    uint32_t projection_version = 1;
    std::string evaluated_at_utc;
    std::vector<HomeCaseProjectionItem> cases;
};

struct HomeCaseProjectionError {
    enum class Kind { Database, UnsupportedClassification };
    Kind kind = Kind::Database;
    std::string detail;
    bool busy = false;  // Database: passing contention (db::is_contention)
    // "首页案件投影数据库失败：…" or "首页案件分类不在冻结合同内：…"
    std::string text() const;
};

// ---- the rules ---------------------------------------------------------------

std::optional<std::string> parse_home_case_classification(std::string_view stored);  // none: unsupported
// The stored text of a board classification ("civil-arbitration" is
// "civil_commercial"), for readers that speak the stored vocabulary.
std::string stored_case_classification(std::string_view board);
std::string parse_home_case_eligibility(const std::optional<std::string>& eligibility);
uint16_t home_stage_rank(std::string_view stage);
std::pair<std::string, std::string> derive_home_stage(const HomeCaseProjectionRow& row,
                                                      const HomeNextHearing& confirmed_next_hearing);
std::optional<int64_t> derive_claim_amount_minor(const core::Json& projection);
struct HomeBackgroundState {
    std::string state, label;
    std::optional<HomeAnalysisProgress> progress;
};
HomeBackgroundState derive_background_state(const HomeCaseProjectionRow& row);
std::optional<std::string> summarize_represented_parties(const core::Json& projection);
std::optional<std::string> confirmed_projection_text(const core::Json& projection, std::string_view key);

struct EvaluatedNextHearing {
    HomeNextHearing next_hearing, confirmed_next_hearing;
    std::optional<PendingHearingCandidate> pending_hearing_candidate;
    std::set<std::string> hearing_candidate_reason_codes;
};
EvaluatedNextHearing evaluate_home_next_hearing(const std::vector<HearingScheduleVersion>& versions,
                                                std::vector<PendingHearingCandidateRow> candidates,
                                                core::SystemTime now);
HomePreservationRenewals evaluate_preservation_renewals(const std::vector<PreservationMeasureVersion>& versions,
                                                        core::SystemTime now);

// The card of one row; none when the row is skipped for its classification.
std::expected<std::optional<HomeCaseProjectionItem>, HomeCaseProjectionError> build_home_case_projection_item(
    const HomeCaseProjectionRow& row, const std::optional<core::Json>& projection,
    const std::vector<HearingScheduleVersion>& hearing_versions, std::vector<PendingHearingCandidateRow> candidates,
    core::SystemTime now, const std::vector<PreservationMeasureVersion>& preservation_versions,
    const std::set<std::string>& bankruptcy_case_ids, bool skip_unsupported_classifications, size_t& skipped);

// ---- the board ---------------------------------------------------------------

struct HomeCaseBoard {
    HomeCaseProjectionList list;
    size_t skipped = 0;
};
std::expected<HomeCaseBoard, HomeCaseProjectionError> load_home_case_projections(
    db::Pool& pool, std::string_view data_space_id, core::SystemTime evaluated_at,
    bool skip_unsupported_classifications);

// The JSON the front end draws (cards without the feed's own fields).
core::Json home_next_hearing_json(const HomeNextHearing& h);
core::Json home_preservation_renewals_json(const HomePreservationRenewals& r);
core::Json home_case_projection_item_json(const HomeCaseProjectionItem& item);
core::Json home_case_projection_list_json(const HomeCaseProjectionList& list);

// The managed board the case tools and the linkable-case list read.
std::shared_ptr<case_reads::HomeCaseProjectionSource> database_home_case_projection();

}  // namespace qm::home_board
