// Small pieces both the checklist view and the lawyer's checklist edits use.
#pragma once

#include <expected>
#include <string_view>

#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "case/diligence/diligence.h"

namespace qm::diligence::checklist_detail {

inline constexpr std::string_view kStandardTemplate = "standard_investment_dd";

inline std::unexpected<DiligenceChecklistError> db_failed() {
    return std::unexpected(DiligenceChecklistError::persistence_failed);
}

// An id with no surrounding white space and something in it.
inline bool is_clean_id(std::string_view id) { return !id.empty() && core::trim_unicode_whitespace(id) == id; }

// Calls `f` on each row of the statement; the error of the statement or of
// a step.
template <class F>
db::DbResult<void> each_row(db::DbResult<db::Statement> st, F&& f) {
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        f(*st);
    }
}

// The round joined to its project, which must be a live diligence project.
inline constexpr std::string_view kLiveDiligenceProject =
    "JOIN case_files c ON c.id = x.case_id AND c.data_space_id = x.data_space_id AND c.matter_kind = 'diligence' "
    "AND c.scenario = 'diligence' AND c.archived_at IS NULL";

}  // namespace qm::diligence::checklist_detail
