// The hearing screen's case list: the home board's cases (criminal and
// execution cases left out) with their next hearing and the number of
// hearing cards kept, soonest upcoming hearing first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/sessions.h"

namespace qm::hearing {

struct HearingCaseListItem {
    std::string case_id, title;
    std::optional<std::string> case_number, next_hearing_date;
    core::Json next_hearing;
    std::int64_t hearing_session_count = 0;
    std::string updated_at;
    std::optional<std::int64_t> sort_key;  // not written
};

HearingResult<std::vector<HearingCaseListItem>> list_hearing_cases(const HearingContext& ctx);
// Upcoming first by sort key, equal keys and the rest by updatedAt descending.
void sort_hearing_case_list(std::vector<HearingCaseListItem>& items);

}  // namespace qm::hearing

template <>
struct qm::core::JsonRecord<qm::hearing::HearingCaseListItem> {
    using T = qm::hearing::HearingCaseListItem;
    static constexpr std::string_view name = "HearingCaseListItem";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_id>("caseId"),
        json_field<&T::title>("title"),
        json_field<&T::case_number>("caseNumber"),
        json_field<&T::next_hearing_date>("nextHearingDate"),
        json_field<&T::next_hearing>("nextHearing"),
        json_field<&T::hearing_session_count>("hearingSessionCount"),
        json_field<&T::updated_at>("updatedAt"),
    };
};
