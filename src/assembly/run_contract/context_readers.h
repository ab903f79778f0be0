// Facts a turn reads before its run is assembled: the document the lawyer
// is editing, whether a workspace is a research workspace, the head of a
// case's overview report and the side the lawyer represents in an
// enforcement case. Each reads through the pool, scoped by the data space
// the caller resolved, and writes nothing. The evaluation-angle question
// and answer of a diligence conversation are read by
// workbench_messages/answer_rules.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "assembly/run_contract/support_ops_context.h"

namespace qm::run_contract {

struct EditingDocument {
    std::string id, title;
    std::int64_t revision = 0;
    std::string current_body;
};

// What a refused read of the quoted document or the editing target starts with.
inline constexpr std::string_view kQuotedDocumentPrefix = "读取引用选段的当前文稿失败：";
inline constexpr std::string_view kEditingDocumentPrefix = "读取当前编辑文稿失败：";

// The live document of the workspace named by `document_id`; none without
// an id. An id that is not a UUID is "当前编辑文稿身份无效" (nothing is read);
// a document of another workspace or data space, archived or missing is
// "当前编辑文稿不属于当前 workspace/data_space 或已失效"; a failed read
// "读取当前编辑文稿失败:" and the database's text.
std::expected<std::optional<EditingDocument>, std::string> load_editing_document(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& document_id);

// Whether the workspace's kind is exactly "research"; a workspace without a
// kind is not. A failed read is "读取工作区种类失败:" and the database's text.
std::expected<bool, std::string> is_research_workspace(const db::V5Database& database, std::string_view data_space_id,
                                                       std::string_view workspace_id);

struct CaseOverviewHead {
    std::string document_id;
    std::int64_t current_report_version = 0;  // always above 0
    std::string freshness_state;              // as stored: "current", "stale"
    std::optional<std::string> stale_reason;
    std::string current_body;
};
// The case's overview report with a committed version and a live document;
// none when there is no report yet. A failed read is "读取案件总览报告失败:"
// and the database's text.
std::expected<std::optional<CaseOverviewHead>, std::string> load_case_overview_report_head(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id);

// The side the lawyer represents, from the case's active projection: only
// an exactly established set of clients decides it; a case without a
// projection, or whose projection is of another case, is unconfirmed.
// Failures are "读取当前执行代理投影失败:" (the read) and "当前执行代理投影损坏:"
// (the projection text), each with the underlying text.
std::expected<ExecutionRepresentationSide, std::string> load_execution_representation_side(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id);

}  // namespace qm::run_contract
