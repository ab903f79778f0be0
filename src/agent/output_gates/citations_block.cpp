// The machine-readable source list at the end of a reply or a document, and
// the check of every case-document quotation against that document's text.
#include "models/agent_protocol/citation_quotes.h"
#include "agent/output_gates/citations_block.h"
#include "foundation/core/utf8.h"
#include "case/material_access/material_access.h"

namespace qm::output_gates {

namespace {

constexpr std::string_view kOpen = "<CITATIONS>";
constexpr std::string_view kClose = "</CITATIONS>";

// The quote grader gets this function as an argument, so the table-cell compression is bound to it
// here and nowhere else in this file.
std::string compact_document(std::string_view text) { return material_access::compress_empty_table_cells(text); }

}  // namespace

// Works from the first opening marker and the first closing marker after it. With no opening
// marker the text is copied whole, trailing whitespace included, and the block stays unset; an
// empty but present block is an empty string instead.
SplitCitations split_citations_block(std::string_view text) {
    SplitCitations out;
    const size_t open = text.find(kOpen);
    if (open == std::string_view::npos) {
        out.body = std::string(text);
        return out;
    }
    const std::string_view head = core::trim_end_unicode_whitespace(text.substr(0, open));
    const std::string_view rest = text.substr(open + kOpen.size());
    const size_t close = rest.find(kClose);
    if (close == std::string_view::npos) {
        out.block = std::string(core::trim_unicode_whitespace(rest));
        out.body = std::string(head);
        return out;
    }
    out.block = std::string(core::trim_unicode_whitespace(rest.substr(0, close)));
    // Only line breaks right after the closing marker are dropped, and the head has already lost
    // its trailing whitespace. "正文\n\n\n<CITATIONS>[]</CITATIONS>\n\n结语  " therefore joins to
    // "正文结语" with no separator.
    std::string_view tail = rest.substr(close + kClose.size());
    while (!tail.empty() && (tail.front() == '\n' || tail.front() == '\r')) tail.remove_prefix(1);
    std::string joined = std::string(head) + std::string(tail);
    out.body = std::string(core::trim_end_unicode_whitespace(joined));
    return out;
}

std::pair<std::string, std::optional<std::string>> split_reply_citations(std::string_view reply) {
    SplitCitations split = split_citations_block(reply);
    return {std::move(split.body), std::move(split.block)};
}

CheckedCitations check_reply_doc_citations(std::string_view text, const std::vector<CaseDocumentText>& documents) {
    CheckedCitations out;
    SplitCitations split = split_citations_block(text);
    out.body = std::move(split.body);
    if (!split.block) return out;
    for (auto& c : agent_protocol::parse_citations_array(*split.block)) {
        CheckedCitation item;
        item.ref = c.ref;
        item.type = std::move(c.type);
        item.source = std::move(c.source);
        item.quote = std::move(c.quote);
        item.court = std::move(c.court);
        item.url = std::move(c.url);
        item.verify_level = std::move(c.verify_level);
        item.tool_call_id = std::move(c.tool_call_id);
        item.verified = c.verified;
        // Citations of another type, or with a blank quote, keep an unset status, which is
        // distinct from "missing".
        if (item.type == "doc" && item.quote && !core::is_blank(*item.quote)) {
            const std::string_view quote = core::trim_unicode_whitespace(*item.quote);
            // Set before the search, so a source that matches no document's id ends as "missing".
            item.quote_status = "missing";
            for (const auto& d : documents) {
                if (d.id != item.source) continue;
                item.quote_status = std::string(agent_protocol::grade_quote_against_document(d.text, quote, compact_document));
                // The first document with the id decides; a later one with the same id is not
                // read.
                break;
            }
            // A "paraphrase" grade leaves this false. It is separate from `verified`, which is
            // copied from the parsed block unchanged.
            item.quote_verified = item.quote_status == "exact";
        }
        out.citations.push_back(std::move(item));
    }
    return out;
}

}  // namespace qm::output_gates
