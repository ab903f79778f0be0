/*
 * Takes one whole-body replacement from input checks to a governed save. The case is checked
 * first, then its user workspaces are searched for the document, its edit policy is applied, and
 * the save is tried at most twice. Each try reads the workspace revision anew, while the document
 * revision stays the one the caller gave. Once the case is confirmed, refusals go through one
 * audit helper, which ties the returned error code to the recorded reason.
 */
#include "tools/workspace_tools/workspace_doc_update.h"

#include "agent/agent_tools/shaping.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/mcp_write_audit.h"
#include "workspace/workbench/saves.h"

namespace qm::workspace_tools {

using core::Json;
using Kind = workbench::SaveWorkbenchDocumentVersionOutcome::Kind;

namespace {

constexpr size_t kMaxEncodedBytes = 1'032'192;  // 1008 KiB
constexpr size_t kMaxRawBytes = 20'971'520;     // 20 MiB
constexpr std::string_view kOp = "update_case_workspace_doc";

std::unexpected<McpWriteError> refuse(std::string code, std::string message) {
    return std::unexpected(McpWriteError{std::move(code), std::move(message)});
}

// One row of the MCP write audit; a failed insert is only logged.
struct Audit {
    // References and a view, not copies: the case id, the body and the bridge state must outlive
    // this object. Here they belong to the running call or to its arguments.
    const McpWriteBridgeState& state;
    const std::string& case_id;
    std::string_view body;

    void write(std::string_view outcome, std::optional<std::string_view> reason, bool after_save) const {
        db::McpWriteAuditRow row;
        row.data_space_id = state.data_space_id;
        row.case_file_id = case_id;
        row.op = std::string(kOp);
        // Size and hash are recorded only once a save has been tried, so a row for an earlier
        // refusal, such as an unknown document, carries neither.
        if (after_save) {
            row.bytes = static_cast<int64_t>(body.size());
            row.sha256 = core::sha256_hex(body);
        }
        row.outcome = std::string(outcome);
        if (reason) row.reason_code = std::string(*reason);
        db::record_mcp_write_audit(*state.database, row);
    }
    std::unexpected<McpWriteError> refused(McpWriteError error, bool after_save) const {
        // The row is written before the error is moved out, because the reason is a view into its
        // code.
        write("refused", error.code, after_save);
        return std::unexpected(std::move(error));
    }
};

// Keeps the workspace beside the row, since the scope check and the save both need to know which
// of the case's workspaces held the document.
struct FoundDocument {
    std::string workspace_id;
    WorkspaceDocumentRow row;
};

}  // namespace

std::optional<std::string> check_mcp_doc_body(std::string_view body) {
    if (core::is_blank(body)) return "body 不能为空（要清空文稿请让用户在卷宗台里操作）";
    std::string encoded;
    if (core::is_valid_utf8(body)) core::append_json_string(encoded, body);
    // The encoded form is measured apart from the raw bytes because escaping makes text grow:
    // 600,000 double quotes are far below 20 MiB, but become at least 1,200,000 bytes when escaped
    // and pass the 1,032,192 limit. The encoded text also stays empty when the UTF-8 test fails,
    // and such a body is refused here too.
    if (encoded.empty() || encoded.size() > kMaxEncodedBytes || body.size() > kMaxRawBytes)
        return "正文太大：经 MCP 一次最多写约 1008 KiB（含换行 / 引号转义后）。请拆成几篇，或让用户在卷宗台里编辑";
    return std::nullopt;
}

McpWriteError mcp_not_editable_error(DocumentEditPolicy policy) {
    return {"document_not_editable", "这份文稿不能通过 MCP 修改。" + std::string(mcp_edit_policy_text(policy))};
}

McpWriteError mcp_save_rejection_error(Kind kind) {
    switch (kind) {
        case Kind::BodyTooLargeRejected: return {"body_too_large", "正文超过卷宗台能保存的上限，没有写入"};
        case Kind::ConflictCandidateLimitRejected:
            return {"conflict_limit", "这份文稿积压的冲突稿已满，这次提交没有保存。请让用户先在卷宗台里处理冲突稿"};
        // Outcomes without a code of their own share document_unavailable, with the message taken
        // from the workbench's wording for that kind.
        default: return {"document_unavailable", workbench::save_conflict_message(kind, "修改")};
    }
}

std::expected<Json, McpWriteError> update_case_workspace_doc(const CaseWorkspaceDocUpdate& request,
                                                             const McpWriteBridgeState& state,
                                                             const CaseWorkspaceDocUpdateSeams& seams) {
    const std::string case_id(core::trim_unicode_whitespace(request.case_id));
    const std::string document_id(core::trim_unicode_whitespace(request.document_id));
    if (case_id.empty()) return refuse("case_id_required", "case_id 必填");
    if (document_id.empty()) return refuse("document_id_required", "document_id 必填");
    if (request.expected_revision < 1) {
        return refuse("bad_request",
                      "expected_revision 必须是 ≥1 的整数（取 read_case_workspace_doc / list_case_workspace_docs 返回的 "
                      "revision）");
    }
    if (auto body_refusal = check_mcp_doc_body(request.body)) return refuse("body_too_large", std::move(*body_refusal));

    // A failed read and a missing case are kept apart: the first is an internal error, the second
    // tells the agent to fetch a valid id. Neither is audited, as the audit helper is built only
    // after this check.
    auto exists = db::require_active_case(*state.database, state.data_space_id, case_id);
    if (!exists) return refuse("internal", "读取案件失败");
    if (!*exists) {
        return refuse("case_not_found",
                      "找不到案件“" + case_id + "”：它不存在或已归档。请先用 list_cases 取 case_id");
    }
    const Audit audit{state, case_id, request.body};
    const McpWriteError not_found{
        "document_not_found",
        "找不到这份文稿：它不属于本案的工作区，或已归档。请先用 list_case_workspace_docs 取 document_id"};
    const workbench::ExpectedWorkspaceScope scope = case_workspace_scope(case_id);

    std::optional<FoundDocument> found;
    // An id of the wrong form skips the database search and ends in the same audited
    // document_not_found as an id that no workspace holds.
    if (acceptable_document_id(document_id)) {
        auto workspaces = list_case_user_workspaces(state.database, state.data_space_id, case_id);
        if (!workspaces) return refuse("internal", std::move(workspaces.error()));
        for (const auto& workspace : *workspaces) {
            auto context = new_workspace_tool_context(state.database, state.data_space_id, workspace, scope, std::nullopt);
            auto row = find_workspace_document(*context, document_id);
            if (row) {
                found = FoundDocument{workspace, std::move(*row)};
                break;
            }
            // InvalidArguments means that this workspace does not hold the document, so the search
            // moves on. Another kind, such as a database error or a workspace archived since the
            // listing, ends the search, because going on could report a document as missing when
            // it was merely unreadable.
            if (row.error().kind != host_tools::HostToolError::Kind::InvalidArguments)
                return refuse("internal", "读取工作区文稿失败");
        }
    }
    if (!found) return audit.refused(not_found, false);
    if (const DocumentEditPolicy policy = classify_document_edit_policy(found->row); policy != DocumentEditPolicy::editable)
        return audit.refused(mcp_not_editable_error(policy), false);

    // Two passes at most. Each loads the scope again, so the second works with the workspace
    // revision left by whatever caused the first conflict, and each has its own request id.
    for (int attempt = 1;; ++attempt) {
        auto gate = workbench::load_workspace_scope(state.database->pool(), state.data_space_id, found->workspace_id,
                                                    scope, "修改");
        if (!gate) {
            if (gate.error().code == "workspace_read_failed") return refuse("internal", "读取工作台状态失败，请稍后再试");
            return audit.refused({"workspace_unavailable", gate.error().message}, false);
        }
        const std::string request_id = "mcp-edit-" + core::new_uuid_v4();
        if (seams.before_save) seams.before_save(attempt);
        workbench::DocumentSaveRequest save;
        save.data_space_id = state.data_space_id;
        save.workspace_id = found->workspace_id;
        save.document_id = found->row.id;
        save.request_id = request_id;
        save.body = request.body;
        save.expected_workspace_revision = *gate;
        // Stays the caller's number on both passes. Reading the current revision here instead
        // would let a stale body replace newer text without a conflict.
        save.expected_revision = request.expected_revision;
        auto outcome = workbench::save_artifact_document_version(state.database->pool(), nullptr, save);
        if (!outcome) {
            // A save call that returns an error is audited as failed, with size and hash, unlike
            // the internal errors above, which return before a save is tried.
            audit.write("failed", "save_failed", true);
            return refuse("save_failed", "修改没有保存成功，请稍后再试；详情见卷宗台诊断日志");
        }
        switch (outcome->kind) {
            case Kind::Saved:
                audit.write("succeeded", std::nullopt, true);
                return agent_tools::sorted_json(Json{
                    {"bytes", request.body.size()},
                    {"case_id", case_id},
                    {"document_id", document_id},
                    {"note", "已保存为新版本；revision 是保存后的新版本号，再改请用它做 expected_revision。"},
                    {"revision", outcome->revision},
                    {"saved", true}});
            // Not retried: the caller's revision is out of date, so a second try would meet the
            // same conflict. The message gives the current revision for the next read.
            case Kind::StaleConflict:
                return audit.refused(
                    {"revision_conflict",
                     "文稿已被改过（当前版本 " + std::to_string(outcome->actual_revision) +
                         "），请先用 read_case_workspace_doc 重读再改。你这次提交的内容已作为冲突稿保留，用户在卷宗台里打开这份文稿能看到。"},
                    true);
            case Kind::WorkspaceRevisionConflict:
                // Continues the enclosing loop, not the switch. Only a moved workspace revision
                // earns a second pass; on attempt 2 the same outcome becomes workspace_busy.
                if (attempt < 2) continue;
                return audit.refused({"workspace_busy", "工作区刚被其他操作改动，重试一次仍冲突。请稍后再试"}, true);
            default: return audit.refused(mcp_save_rejection_error(outcome->kind), true);
        }
    }
}

}  // namespace qm::workspace_tools
