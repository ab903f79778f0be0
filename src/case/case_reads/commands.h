// The case pickers in the command table, both asynchronous with the managed
// state `database` and `paths`:
// - `independent_pi_list_linkable_cases` (`input`: {includeEnded}) answers
//   the cases an independent agent session can be linked to;
// - `bankruptcy_list_case_materials` (`projectId`) answers the materials of
//   the case a local bankruptcy project is linked to.
// The home case projection, the overview reads, the document reads and the
// local bankruptcy projects are taken from managed state
// (`case_reads::HomeCaseProjectionSource`, `case_reads::OverviewReads`,
// `case_reads::CaseDocumentTools`, `case_reads::LocalBankruptcyProjects`)
// when their subsystems register them; without one the command answers the
// sentence that says what is unavailable.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::case_reads {

using commands::CommandTable;

void register_case_reads_commands(CommandTable& table);

}  // namespace qm::case_reads
