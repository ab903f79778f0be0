// The review marks of a Word file in a session's working folder, for the
// annotation panel and the agent: the file is resolved inside the folder,
// read once through one handle (at most 20 MiB), handed to the Word
// annotation reader on a pool thread, and checked against the hash the
// caller last saw, so an edit placed from a stale view is refused.
// - `independent_pi_inspect_docx_annotations` ({sessionId, path,
//   expectedFileHash}) answers {resolvedPath, fileHash, bodyParagraphs,
//   bodyInlineObjects, comments, revisions}.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "models/agent_protocol/requests.h"
#include "documents/word_review/annotations.h"
#include "models/host_tools/review_bindings.h"
#include "models/host_tools/tool_arm.h"

namespace qm::commands {
class CommandTable;
}
namespace qm::db {
class V5Database;
}

namespace qm::independent_pi {

inline constexpr std::string_view kStaleInspection = "文件已变化，请刷新文档后重新定位";
// The codes of a failed inspection: the file no longer has the hash the
// caller saw (kStaleInspection), or any other refusal.
inline constexpr std::string_view kStaleInspectionCode = "stale_snapshot";
inline constexpr std::string_view kInspectionRejectedCode = "inspection_rejected";

struct DocxAnnotationInspection {
    std::string resolved_path;
    word_review::DocxAnnotationReport report;
};

std::expected<DocxAnnotationInspection, base::CodedError> inspect_independent_docx_annotations_coded(
    const db::V5Database& database, std::string_view session_id, std::string_view path,
    const std::optional<std::string>& expected_file_hash);
// The same with the failure's sentence.
std::expected<DocxAnnotationInspection, std::string> inspect_independent_docx_annotations(
    const db::V5Database& database, std::string_view session_id, std::string_view path,
    const std::optional<std::string>& expected_file_hash);

// {"resolvedPath", then the report's keys}.
core::Json docx_annotation_inspection_json(const DocxAnnotationInspection& inspection);

void register_annotation_commands(commands::CommandTable& table);

// The agent's `docx_inspect_annotations`: the same inspection for a file of
// its session, answered as that JSON.
IndependentToolOutcome docx_inspect_annotations_arm(const core::Json& args, const IndependentToolContext& context);
agent_protocol::PiToolDefinition docx_inspect_annotations_definition();

// The referenced files of a message checked against the session's working
// folder: each one inspected (a readable .docx that still has its hash), at
// the very path given, duplicates of the same version dropped. The accepted
// bindings carry canonical paths.
std::expected<std::vector<ReviewBinding>, std::string> accept_review_bindings(const db::V5Database& database,
                                                                              std::string_view session_id,
                                                                              const std::vector<ReviewBinding>& bindings);

}  // namespace qm::independent_pi
