// The re-read of the law library for every law-database citation a
// conversation was given: does the library still hold the text the agent
// read, under the same identity?
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "law/law_source/config.h"
#include "law/law_source/source.h"
#include "tools/legal_research/ledger_assembly.h"
#include "tools/legal_research/ledger_intake.h"

namespace qm::legal_research {

enum class CitationRecheckKind { Found, NotFound, NotCheckable, OtherSource };
struct CitationRecheckStatus {
    CitationRecheckKind kind = CitationRecheckKind::NotCheckable;
    bool same_text = false;  // Found: the library text hashes as the receipt's
    std::string text;        // Found: the library text; otherwise why it was not confirmed
};

// One status per citation, in order; the source is opened once. Citations
// whose id does not start with "lawdb:" are not checkable.
std::vector<CitationRecheckStatus> recheck_law_db_detail_citations(
    const law_source::LawSourceChoice& choice, const std::vector<LedgerReceipt>& citations,
    const std::function<law_source::LawSourceOpen()>& open = {});

// The statuses merged per target: not found or changed before not
// checkable before unchanged.
LibraryRecheck merge_library_recheck(const std::vector<LedgerReceipt>& citations,
                                     const std::vector<CitationRecheckStatus>& statuses);

}  // namespace qm::legal_research
