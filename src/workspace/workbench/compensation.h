// Removing the empty document a two-step creation leaves behind when its
// first version could not be saved. Best effort: nothing is returned to the
// caller, whose own failure is what the lawyer sees; every failure of the
// compensation is one "[artifact-save]" line in the diagnostic log.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/db/pool.h"

namespace qm::workbench {

// Deletes the document outright while it is provably untouched (revision
// `expected_revision` and 1, version 0, empty body, live, referred to by no
// row anywhere), otherwise archives it at that revision with its audit
// event, both in one "BEGIN IMMEDIATE" transaction. A document already in
// the recycle bin counts as done; one whose revision moved is left as it
// is. Must not be called while the thread holds a write transaction.
void compensate_blank_artifact_document(db::Pool& pool, std::string_view data_space_id, std::string_view document_id,
                                        std::string_view reason, int64_t expected_revision);

}  // namespace qm::workbench
