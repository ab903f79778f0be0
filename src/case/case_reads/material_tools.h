// The three read-only material tools of one case as offered to an agent:
// `list_case_docs`, `read_case_doc` and `find_in_document`, over opaque doc
// ids (document link ids) that are checked against the bound case on every
// call, with the aliases an id keeps after a rescan. The tools also come in
// a form whose bodies are supplied from outside (`CaseDocumentTools`), for
// hosts that stand between the agent and the case reads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "case/case_reads/catalog_material_text.h"
#include "case/case_domain/feature_records.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::case_reads {

// What each of the three tools owns: its own copy of the layout, the data
// space and the case, a reference to the pool and, for tools built for an
// agent run, a reference to that run (opaque here; the bodies may use it).
struct ReadOnlyMaterialScope {
    base::V5Paths paths;
    std::string data_space_id;
    std::string case_file_id;
    std::shared_ptr<const db::V5Database> database;
    std::shared_ptr<const void> run;
};

// The bodies of the material tools and the workspace-document reads of a
// case. Implemented by the document reads; absent until they are wired in.
class CaseDocumentTools {
public:
    virtual ~CaseDocumentTools() = default;

    virtual host_tools::ToolResult<host_tools::ToolOutput> list_case_docs(
        const ReadOnlyMaterialScope& scope, const core::Json& arguments,
        const host_tools::ToolCallContext& context) const = 0;
    virtual host_tools::ToolResult<host_tools::ToolOutput> read_case_doc(
        const ReadOnlyMaterialScope& scope, const core::Json& arguments,
        const host_tools::ToolCallContext& context) const = 0;
    virtual host_tools::ToolResult<host_tools::ToolOutput> find_in_document(
        const ReadOnlyMaterialScope& scope, const core::Json& arguments,
        const host_tools::ToolCallContext& context) const = 0;
    // The document named by the `doc_id` argument, for the activity label of
    // read_case_doc and find_in_document.
    virtual std::optional<std::string> document_label(const ReadOnlyMaterialScope& scope,
                                                      const core::Json& arguments,
                                                      const host_tools::ToolCallContext& context) const = 0;

    // The documents of the case's workspaces, one JSON object each.
    virtual std::expected<std::vector<core::Json>, std::string> load_case_workspace_doc_list(
        const db::V5Database& database, std::string_view data_space_id, std::string_view case_id) const = 0;
    // One workspace document of the case, as the `document_id` argument names it.
    virtual std::expected<core::Json, std::string> read_case_workspace_doc(const db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_id,
                                                                           const core::Json& arguments) const = 0;
};

// The call error of a material tool whose bodies are not wired in.
inline constexpr std::string_view kMaterialReadsUnavailable = "案件材料读取尚未接入";

// Exactly three, in the order list_case_docs, read_case_doc, find_in_document.
std::vector<case_domain::HostToolDescriptor> read_only_material_tool_descriptors();

// ---------------------------------------------------------------- document identity

// The doc_id argument: a string of at most 1024 bytes, not blank once
// trimmed, else the invalid-argument error "缺少有效 doc_id". The untrimmed
// string is given back.
host_tools::ToolResult<std::string> require_doc_id(const core::Json& arguments);

// The last "/"-separated component of a relative path when it is a name:
// repeated and trailing separators and "." components are skipped; "..", a
// bare root or an empty path have none.
std::optional<std::string> case_doc_file_name(std::string_view relative_path);

// The one record an id names: by doc id, source view id, relative path or
// its file name, display name, then (ids over 7 bytes) a doc id prefix;
// each test counts only when exactly one record passes it.
const CaseDocRecord* match_case_doc(const std::vector<CaseDocRecord>& records, std::string_view id);
std::optional<CaseDocRecord> lookup_case_doc_strict(const CaseDocToolState& state, std::string_view id);

// Logs the id's shape (never the id) and gives the doc_id_invalid answer.
std::string doc_id_invalid_payload(const std::vector<CaseDocRecord>& records, std::string_view id);
// {"doc_id", <kind>: true, "message"} with sorted keys.
std::string tool_refusal_payload(std::string_view doc_id, std::string_view kind, std::string_view message);

// The record, or the doc_id_invalid answer the tool gives in its place.
struct CaseDocResolution {
    std::optional<CaseDocRecord> record;
    std::string invalid_payload;
};
// Matches among the case's documents, then through the aliases an id keeps
// after a rescan (a retired source view, an unlinked document link).
host_tools::ToolResult<CaseDocResolution> resolve_case_doc_for_tool(const CaseDocToolState& state,
                                                                    std::string_view id);

// The display name when not blank, else the relative path; at most 512 characters.
std::string case_doc_title(const CaseDocRecord& record);
// The label of a call naming a document by its doc_id argument.
std::optional<std::string> case_doc_activity_label(const CaseDocToolState& state, const core::Json& arguments);
// The first 160 characters; none when blank.
std::optional<std::string> activity_label_text(std::string_view text);

// ---------------------------------------------------------------- searching

// Every position where the query's characters follow one another in the
// text, the ASCII letters A to Z compared as lower case and nothing else
// folded; overlapping matches count. The first `max_results` are kept.
// In a valid UTF-8 text and query, white space between two CJK characters
// or between two digits is looked past on both sides (a drawn PDF's
// "民 事 起 诉 状" is found by "民事起诉状"); the text itself is not changed.
struct TextMatches {
    uint64_t total = 0;
    std::vector<uint64_t> starts;     // character offsets
    std::vector<size_t> byte_starts;  // the same as byte offsets
    std::vector<size_t> byte_ends;    // where each kept match ends in the text (byte search)
    size_t query_bytes = 0, query_chars = 0;
    bool byte_search = false;  // searched as bytes (a valid UTF-8 text)
};
// `text_is_valid_utf8`: the caller vouches for the text, which is then not checked again.
TextMatches find_text_matches(std::string_view text, std::string_view query, size_t max_results,
                              bool text_is_valid_utf8 = false);
// The characters from `window` before the kept match `index` up to `window` after its end.
std::string match_context(std::string_view text, const TextMatches& matches, size_t index, size_t window);

// ---------------------------------------------------------------- the tools

// The three tools for one case, in the order list_case_docs, read_case_doc,
// find_in_document; each holds its own copy of one state.
host_tools::ToolSet read_only_material_tool_for_case(std::shared_ptr<const db::V5Database> database,
                                                     const base::V5Paths& paths, std::string_view data_space_id,
                                                     std::string_view case_id,
                                                     std::shared_ptr<MaterialReadLedger> read_ledger = nullptr);

// The same three tools with their bodies supplied by `documents`; each gets
// its own copy of the scope. Without `documents` every call fails with an
// internal error.
host_tools::ToolSet read_only_material_tool_for_case(std::shared_ptr<const db::V5Database> database,
                                                     const base::V5Paths& paths, std::string_view data_space_id,
                                                     std::string_view case_id,
                                                     std::shared_ptr<const void> run,
                                                     std::shared_ptr<const CaseDocumentTools> documents);

}  // namespace qm::case_reads
