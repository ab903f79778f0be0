// The citations block of a reply or a document, and the check of its quotes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::output_gates {

struct CheckedCitation {
    uint32_t ref = 0;
    std::string type, source;
    std::optional<std::string> quote, court, url, verify_level, tool_call_id;
    bool verified = false;
    std::optional<std::string> quote_status;  // "exact", "paraphrase", "missing"
    bool quote_verified = false;
};
struct SplitCitations {
    std::string body;
    std::optional<std::string> block;
};
// The text before "<CITATIONS>" joined to the text after "</CITATIONS>", and
// the trimmed block between them (the rest of the text when unclosed).
SplitCitations split_citations_block(std::string_view text);
struct CaseDocumentText {
    std::string id;
    std::string text;
};
struct CheckedCitations {
    std::string body;
    std::vector<CheckedCitation> citations;
};
// The body and the block's citations, each quoted case document ("doc")
// graded against the first handed-in document of its id.
CheckedCitations check_reply_doc_citations(std::string_view text, const std::vector<CaseDocumentText>& documents);
// The reply split into its body and its citations block, in the form the
// run's quote check takes.
std::pair<std::string, std::optional<std::string>> split_reply_citations(std::string_view reply);

}  // namespace qm::output_gates
