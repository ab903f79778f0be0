// Whether a procedure party still stands, for the readers that list parties.
#pragma once

#include <string>
#include <string_view>

namespace qm::case_domain {

// An SQL condition over the procedure_parties row named `alias`: true while
// the party stands. A party added to a procedure that already stood carries
// status events of its own and leaves with its undo; a party that came
// inside its procedure has none and stands as long as that procedure does
// (the procedure's own status is the reader's to check).
std::string procedure_party_is_live_sql(std::string_view alias);

}  // namespace qm::case_domain
