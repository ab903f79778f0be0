// Small pieces both the checklist view and the lawyer's checklist edits use.
#pragma once

#include <expected>
#include <string_view>

#include "core/utf8.h"
#include "diligence/diligence.h"

namespace qm::diligence::checklist_detail {

inline constexpr std::string_view kStandardTemplate = "standard_investment_dd";

inline std::unexpected<DiligenceChecklistError> db_failed() {
    return std::unexpected(DiligenceChecklistError::persistence_failed);
}

// An id with no surrounding white space and something in it.
inline bool is_clean_id(std::string_view id) { return !id.empty() && core::trim_unicode_whitespace(id) == id; }

}  // namespace qm::diligence::checklist_detail
