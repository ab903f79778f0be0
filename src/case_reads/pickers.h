// Picker lists built on the agent-facing case reads, and the shaping of
// read-only material tool results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::case_reads {

// One entry of the linkable-case picker.
struct LinkableCase {
    std::string case_id;
    std::string title;
    std::optional<std::string> case_number, court, status, party_summary;
    bool ended = false;
};

// From the JSON answer of the case list; anything malformed gives fewer
// entries, never an error.
std::vector<LinkableCase> to_linkable_cases(std::string_view case_list_json);
// The picker's JSON array (keys caseId, title, caseNumber, court, status, partySummary, ended).
std::string linkable_cases_json(const std::vector<LinkableCase>& cases);

// A tool output flags an invalid document id: an object whose
// "document_id_invalid", else "doc_id_invalid", is the boolean true.
bool output_flags_doc_id_invalid(std::string_view output);

// An argument error whose text is about a document id.
bool is_doc_id_argument_error(bool is_argument_error, std::string_view text);

// The failure text handed back: the list hint for document-id argument
// errors, and the tool's public name in place of its internal one.
std::string shape_tool_failure(std::string_view text, bool doc_id_argument_error);

// The agent's arguments without a "case_id" member (the case comes from the
// caller); non-object JSON is passed on unchanged.
std::string strip_case_id_argument(std::string_view arguments_json);

}  // namespace qm::case_reads
