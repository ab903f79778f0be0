// The knowledge-base quick search's half by meaning: the saved address
// reduced to a port, the service's knowledge-base checks against the
// configured root, and each term's passages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "law/local_kb/quick_search.h"

namespace qm::law_semantic {

inline constexpr unsigned kKbQuickSemanticPerTerm = 20;

// A refused address or a failed exchange as `unavailable`; a service that
// did not answer within its limit as `timed_out`.
local_kb::KbSemanticOutcome search_kb_quick_semantic(std::string_view address, const std::filesystem::path& root,
                                                     const std::vector<std::string>& terms);

}  // namespace qm::law_semantic
