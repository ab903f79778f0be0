// The JSON form of the service home's status, for the .cpp files that answer
// it (include only in .cpp files: it pulls in the JSON library).
#pragma once

#include "foundation/core/json.h"
#include "law/law_semantic/law_semantic_package.h"

namespace qm::diagnostics {

core::Json encode_law_semantic_home_status(const LawSemanticHomeStatus& status);

}  // namespace qm::diagnostics
