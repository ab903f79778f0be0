// The second stage of a research ledger build: the collector turned into
// statute, case and knowledge-base rows with their keys, currency, text
// comparison and open issues, the retrieval totals and the list limits.
// Pure: everything it needs is handed in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/legal_research/ledger_intake.h"

namespace qm::legal_research {

// Lower-case hex SHA-256 over the parts, each followed by one NUL byte.
std::string research_digest_hex(const std::vector<std::string>& parts);
std::string statute_identity_digest(const ArticleIdentityKey& identity);

// 0 same hash, 1 equal once white space and a leading article mark are
// dropped, 2 different (or an excerpt that is not the whole text).
int compare_observed_texts(const ObservedText& a, const ObservedText& b);
CrossCheck cross_check_texts(const std::vector<ObservedText>& texts);
std::optional<MarkContentKeys> mark_content_keys(const std::vector<ObservedText>& texts, int library_state);
ValidityView article_currency(const std::vector<ValidityObservation>& observations);
std::string join_article_labels(const std::vector<std::string>& labels);

// Re-check of the law library per "lawdb:" target: 0 unchanged, 1 changed,
// 2 not checkable (with the sentence saying why).
struct LibraryRecheck {
    std::map<std::string, int> states;
    std::map<std::string, std::string> notes;
};

// Fills statutes, cases, kbCases, kbMaterials, openIssues, retrievalLog and
// limits of the ledger.
void assemble_research_ledger_sections(const ResearchCollector& collector, const LibraryRecheck& recheck,
                                       ResearchLedger& ledger);

}  // namespace qm::legal_research
