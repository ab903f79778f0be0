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

// One material of the case a local bankruptcy project is linked to, as the
// case's material list gives it to an agent.
struct ProjectCaseMaterial {
    std::string doc_id;
    std::optional<std::string> display_name, relative_path, organized_category, importance, party_side,
        evidence_attitude, submission_stage, quality_state;
    bool excluded = false;
};

// The output text of `list_case_docs` as project materials, in its order;
// elements without a text "doc_id" are skipped. Nothing when the text is
// not a JSON array.
std::optional<std::vector<ProjectCaseMaterial>> to_project_case_materials(std::string_view list_output);
// The front end's JSON array (keys docId, displayName, relativePath,
// organizedCategory, importance, partySide, evidenceAttitude,
// submissionStage, qualityState, excluded).
std::string project_case_materials_json(const std::vector<ProjectCaseMaterial>& materials);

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
