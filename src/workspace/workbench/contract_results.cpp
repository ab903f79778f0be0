/*
 * Stores one text as a document version in up to two steps: find or create the target document,
 * then write the version. The two writes run in separate immediate transactions, so a created
 * document is already committed when its first version is attempted, and a failure there is undone
 * by compensation instead of rollback. The revision links the steps: it comes from the caller or
 * from the fresh document, guards the save, and is handed to the compensation.
 */
#include "workspace/workbench/contract_results.h"

#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/compensation.h"
#include "workspace/workbench/documents.h"

namespace qm::workbench {

namespace {

// Replaces the parser's failure with the caller's message, so the answer tells which id was bad.
// The parser's output is returned, not the input text, and the comparisons and writes further on
// use that form.
std::expected<std::string, std::string> uuid_or(std::string_view text, const char* refusal) {
    auto id = core::parse_uuid(text);
    if (!id) return std::unexpected(std::string(refusal));
    return std::move(*id);
}

// A new empty document, committed on its own.
std::expected<WorkbenchDocument, std::string> create_result_document(db::Pool& pool, const std::string& data_space_id,
                                                                     const std::string& workspace_id,
                                                                     const std::string& title,
                                                                     const std::string& principal_id) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始创建合同成果失败:" + txn.error().text());
    auto created = create_workbench_document(txn->conn(), {data_space_id, workspace_id, title, principal_id});
    if (!created) return std::unexpected(created.error().text());
    if (auto done = txn->commit(); !done) return std::unexpected("提交合同成果失败:" + done.error().text());
    return std::move(*created);
}

// The transaction lives inside this function, so it has ended by the time the caller sees a
// failure and starts the compensation on the same pool.
std::expected<WorkbenchDocumentVersion, std::string> save_result_version(db::Pool& pool,
                                                                         const SaveWorkbenchDocumentVersionInput& input) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始保存合同成果版本失败:" + txn.error().text());
    auto saved = save_workbench_document_version(txn->conn(), input);
    if (!saved) return std::unexpected(saved.error().text());
    if (auto done = txn->commit(); !done) return std::unexpected("提交合同成果版本失败:" + done.error().text());
    return std::move(*saved);
}

}  // namespace

std::expected<ContractResultDocument, std::string> save_contract_result_document(
    db::Pool& pool, const ContractResultDocumentInput& input) {
    // The principal is looked up with the id as passed in, before any id is parsed, so trouble
    // with the data space's principal is answered ahead of a malformed workspace id.
    const std::string principal_text = QM_TRY(db::resolve_host_principal(pool, input.data_space_id));
    const std::string data_space_id = QM_TRY(uuid_or(input.data_space_id, "数据空间身份损坏"));
    const std::string workspace_id = QM_TRY(uuid_or(input.workspace_id, "工作区身份损坏"));
    const std::string principal_id = QM_TRY(uuid_or(principal_text, "执行主体身份损坏"));

    std::string document_id;
    int64_t expected_revision = 0;
    bool created_here = false;
    if (input.document_id) {
        document_id = QM_TRY(uuid_or(*input.document_id, "合同成果身份无效"));
        // An id that cannot be found fails here with the repository's own text. A document that
        // loads but sits in another workspace gets the same refresh message as a stale revision.
        auto document = load_workbench_document(pool, data_space_id, document_id);
        if (!document) return std::unexpected(document.error().text());
        // Checked here for a clear answer; the save repeats the revision check
        // under the write lock.
        if (document->workspace_id != workspace_id || document->revision != input.expected_revision)
            return std::unexpected(std::string("合同成果已变化或不属于当前工作区，请刷新后重试"));
        expected_revision = input.expected_revision;
    } else {
        const WorkbenchDocument created =
            QM_TRY(create_result_document(pool, data_space_id, workspace_id, input.title, principal_id));
        document_id = created.id;
        // The caller's expected_revision is ignored on this branch; the store's starting value is
        // used, so the save's revision check matches the fresh row.
        expected_revision = created.revision;
        created_here = true;
    }

    SaveWorkbenchDocumentVersionInput save;
    save.data_space_id = data_space_id;
    save.document_id = document_id;
    save.expected_revision = expected_revision;
    save.body = input.body;
    save.author_principal_id = principal_id;
    save.source_run_id = input.source_run_id;
    save.source_session_id = input.source_session_id;
    auto saved = save_result_version(pool, save);
    if (!saved) {
        // The save's transaction is gone by now; the empty document this call
        // created must not stay behind in the workspace.
        if (created_here)
            compensate_blank_artifact_document(pool, data_space_id, document_id, "save_failed", expected_revision);
        return std::unexpected(std::move(saved.error()));
    }
    // The new revision is computed, not read back: a save moves it by one, so a fresh document at
    // 1 is answered as 2 and its next version as 3.
    return ContractResultDocument{document_id, input.title, input.body, saved->version, expected_revision + 1};
}

}  // namespace qm::workbench
