// What the tools that act on a case material share with the reading tools:
// the state a doc_id is checked and resolved against.
#pragma once

#include "case/case_reads/material_tools.h"

namespace qm::case_doc_tools {

// The reading state of a scope: its layout, data space, case and pool, with
// no frozen catalog and no read ledger.
case_reads::CaseDocToolState case_doc_state_of(const case_reads::ReadOnlyMaterialScope& scope);

}  // namespace qm::case_doc_tools
