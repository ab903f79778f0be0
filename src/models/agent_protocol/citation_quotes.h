// Grading a reply's quotes against the documents it cites, and the citations
// block of a checked reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::agent_protocol {

std::string normalize_for_quote_match(std::string_view text);
// "exact", "paraphrase" or "missing".
std::string_view grade_quote(std::string_view document, std::string_view quote);
// With a second try on the document as the model saw it (`compact`: the
// text with empty table cells removed).
std::string_view grade_quote_against_document(std::string_view document, std::string_view quote,
                                              std::string (*compact)(std::string_view) = nullptr);

struct Citation {
    std::uint32_t ref = 0;
    std::string type, source;
    std::optional<std::string> url, quote, verify_level, court, tool_call_id;
    bool verified = true;
};
std::vector<Citation> parse_citations_array(std::string_view block);
struct SourceDocument {
    std::string id;
    std::string text_path;  // a UTF-8 text file with the document's text
};
struct CheckedReply {
    std::string body;
    std::vector<Citation> citations;
};
// `split` cuts a reply into its body and its citations block (none when it
// has none).
using CitationSplitter = std::pair<std::string, std::optional<std::string>> (*)(std::string_view reply);
CheckedReply check_reply_doc_quotes(std::string_view reply, const std::vector<SourceDocument>& documents,
                                    CitationSplitter split, std::string (*compact)(std::string_view) = nullptr);

}  // namespace qm::agent_protocol
