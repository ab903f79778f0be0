/*
 * Turns a stored address and a list of terms into knowledge-base passages for the quick search. A
 * failure at any step comes back inside the outcome, as a text or as the timeout flag, and then
 * without hits.
 */
#include "law/law_semantic/kb_quick_semantic.h"

#include "law/law_semantic/client.h"
#include "law/law_semantic/searches.h"
#include "law/local_kb/layout.h"

namespace qm::law_semantic {

local_kb::KbSemanticOutcome search_kb_quick_semantic(std::string_view address, const std::filesystem::path& root,
                                                     const std::vector<std::string>& terms) {
    local_kb::KbSemanticOutcome out;
    const auto port = parse_local_semantic_endpoint(address);
    if (!port) {
        out.unavailable = port.error();
        return out;
    }
    KbTermsResult found = search_kb_semantic_terms(*port, local_kb::kb_root_hash(root), terms, kKbQuickSemanticPerTerm);
    // The failure arrives only as text, so a timeout is told apart by comparing with the text its
    // own error kind produces.
    if (found.text) {
        if (*found.text == LawSemanticError::of(LawSemanticErrorKind::timeout).text()) out.timed_out = true;
        else out.unavailable = std::move(found.text);
        return out;
    }
    for (auto& list : found.lists) {
        std::vector<local_kb::KbQuickSemanticHit> hits;
        hits.reserve(list.size());
        // A term without passages still adds an empty list, which keeps the positions in step with
        // the service's lists.
        for (auto& h : list) hits.push_back({std::move(h.path), std::move(h.file_hash), h.start, h.end});
        out.hits_per_term.push_back(std::move(hits));
    }
    return out;
}

}  // namespace qm::law_semantic
