// The home case projection over the case domain's own rows: one card per
// unarchived case of the data space, built from the case file, its latest
// management state, its active projection and its latest analysis job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "case_reads/case_list.h"

namespace qm::case_reads {

// What the card is built from, as read for one case.
struct HomeCaseRow {
    std::string case_id, title, classification, created_at, updated_at;
    std::optional<std::string> management_source_kind, management_eligibility, management_stage;
    std::optional<std::string> analysis_state;
    std::optional<std::int64_t> analysis_completed, analysis_total;
    std::optional<std::string> projection_json;  // the active projection, as stored
};

// The eligibility the card carries: one of the five texts, "unknown" for anything else.
std::string home_case_eligibility(const std::optional<std::string>& management_eligibility);

// The background state and its label for the latest analysis job's state.
struct HomeBackground {
    std::string state, label;
};
HomeBackground home_background_state(const std::optional<std::string>& analysis_state);

// The card of one row. Without a readable projection the party summary,
// court and case number stay empty; nothing here fails.
HomeCaseCard build_home_case_card(const HomeCaseRow& row);

// The source installed at start-up; reads the rows of the caller's data space.
std::shared_ptr<HomeCaseProjectionSource> database_home_case_projection();

}  // namespace qm::case_reads
