// Read-only access to one case's materials for readers outside a workbench
// run (outside agents, the independent agent, the bankruptcy workbench):
// the case check in front of the three material tools and the workspace
// documents, and the shaping of the tools' results into one Chinese
// sentence on failure. Nothing here writes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "case/case_reads/material_tools.h"
#include "case/case_reads/read_scope.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}
namespace qm::commands {
class ManagedState;
}

namespace qm::case_reads {

// The read context of one call.
struct CaseDataAccess {
    // Present when built inside the running application; handed on to the
    // tools' context.
    const commands::ManagedState* application = nullptr;
    base::V5Paths paths;
    std::string data_space_id;
    std::shared_ptr<const db::V5Database> database;
    // The bodies of the material tools and workspace reads; null until the
    // document reads are wired in.
    std::shared_ptr<const CaseDocumentTools> documents;

    ReadContext read_context() const { return ReadContext{database, data_space_id}; }
};

// The running application's services these reads take from its managed state.
struct CaseReadApplication {
    const commands::ManagedState* managed_state = nullptr;
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::shared_ptr<const CaseDocumentTools> documents;
};

// What the independent agent's host context gives these reads.
struct IndependentToolHost {
    // Absent when the call does not run inside the running application.
    std::optional<CaseReadApplication> application;
    std::string data_space_id;
};

// The access for the independent agent: needs the application ("案件只读工具
// 需要在应用运行时调用") and a data space that is not blank after trimming
// ("缺少当前数据空间，无法读取案件"); holds the trimmed id.
std::expected<CaseDataAccess, std::string> open_case_data_access(const IndependentToolHost& host);

struct ReadOnlyToolSuccess {
    std::string output;  // the tool's text, unchanged
    // The output is an object whose "document_id_invalid", else
    // "doc_id_invalid", is true; callers treat it as a failure with `output`.
    bool doc_id_invalid = false;
};

// Checks the case, builds the three tools, runs the one named exactly
// `tool_name` with the arguments (less any "case_id" member) and shapes its
// result. A failure is one sentence, with "find_in_case_doc" in place of
// "find_in_document".
std::expected<ReadOnlyToolSuccess, std::string> run_read_only_case_tool(const CaseDataAccess& access,
                                                                       std::string_view tool_name,
                                                                       std::string_view case_id,
                                                                       const core::Json& arguments);

// The case id of an independent agent's call: the "case_id" argument, else
// the session's case; the error names what is missing.
using IndependentCaseIdResolver = std::function<std::expected<std::string, std::string>(const core::Json& arguments)>;

// The independent agent's entry: "read_case_doc" and "list_case_docs" run
// those tools, any other name runs find_in_document. Every failure reads
// "<tool name> 失败：<text>".
std::expected<ReadOnlyToolSuccess, std::string> run_independent_agent_case_tool(
    const IndependentToolHost& host, std::string_view tool_name, const core::Json& arguments,
    const IndependentCaseIdResolver& resolve_case_id);

// An argument error ("参数错误:…") whose text mentions "doc_id", "文档" or "材料".
bool is_doc_id_argument_error(const host_tools::HostToolError& error);

// {"case_id", "total", "documents", "note"} for the case's workspace documents.
std::expected<core::Json, std::string> list_case_workspace_docs(const CaseDataAccess& access,
                                                                std::string_view case_id);

// One workspace document of the case, as the document reads give it.
std::expected<core::Json, std::string> read_case_workspace_doc(const CaseDataAccess& access,
                                                               std::string_view case_id,
                                                               const core::Json& arguments);

}  // namespace qm::case_reads
