// Whether a procedure party still stands, for the readers that list parties.
#pragma once

#include <string>
#include <string_view>

namespace qm::case_domain {

// An SQL condition over the procedure_parties row named `alias`: true while
// the party's own status stands. A party added to a procedure that already
// stood carries status events of its own and leaves with its undo; a party
// that came inside its procedure has none (the procedure's own status is
// checked by procedure_party_stands_sql).
std::string procedure_party_is_live_sql(std::string_view alias);

// An SQL condition over the procedure_parties row named `alias`: true while
// the party stands and so does its procedure. A procedure that was undone
// takes every party that came inside it along. For the readers that list a
// case's parties; a reader that addresses one procedure it has already found
// live may use procedure_party_is_live_sql alone.
std::string procedure_party_stands_sql(std::string_view alias);

// As procedure_party_stands_sql, but the procedure must also have been
// recorded active by a status event of its own: one that never had one does
// not stand. For the readers that take only recorded procedures' parties.
std::string procedure_party_stands_in_recorded_procedure_sql(std::string_view alias);

}  // namespace qm::case_domain
