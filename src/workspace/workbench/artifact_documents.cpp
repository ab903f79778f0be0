/*
 * Files a finished text as a new document in two stages. Scope and principal are checked first,
 * then a blank document is committed in a transaction of its own, and the body is saved as a
 * version on top of it. Since the blank document is already committed when the save starts, no
 * rollback can remove it, and the later failure paths call the compensation before they return.
 * The caller gets either the id and saved revision or one sentence to show.
 */
#include "workspace/workbench/artifact_documents.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/compensation.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/saves.h"

namespace qm::workbench {

namespace {

using Kind = SaveWorkbenchDocumentVersionOutcome::Kind;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<CreatedArtifactDocument, std::string> create_artifact_document(db::Pool& pool, commands::EventHub* app,
                                                                             const ArtifactDocumentRequest& request) {
    const std::string& space = request.data_space_id;
    const std::string& workspace = request.workspace_id;
    // Checked before anything is written, so a wrong or archived workspace needs no clean-up. The
    // revision it yields is not kept; the one used for the save is read again later.
    if (auto scope = load_workspace_scope(pool, space, workspace, request.expected_scope, request.subject_label); !scope)
        return refuse(std::move(scope.error().message));
    if (!core::parse_uuid(space)) return refuse("工作台 DataSpace 身份损坏");
    if (!core::parse_uuid(workspace)) return refuse("工作台身份损坏");

    auto principals = db::read_data_space_principals(pool, space);
    if (!principals) return refuse("读取工作台执行主体失败，请稍后再试。（principal_read_failed）");
    // The document is created in the name of the single principal, so with none or several there
    // is no right one to pick.
    if (principals->size() != 1) return refuse("当前 DataSpace principal 不唯一或缺失，拒绝创建文稿");
    const std::string& principal = principals->front();
    if (!core::parse_uuid(principal)) return refuse("工作台执行主体身份损坏");

    std::string document_id;
    {
        // The inner block ends this transaction's lifetime before the save below begins.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return refuse("开启文稿创建事务失败，请稍后再试。（tx_begin_failed）");
        auto created = create_workbench_document(txn->conn(), {space, workspace, request.title, principal});
        if (!created) {
            // The workspace can be archived between the scope check and this transaction, so this
            // case gets the archive message instead of the general one.
            if (created.error().kind == WorkbenchRepositoryError::Kind::Archived)
                return refuse(save_conflict_message(Kind::WorkspaceArchivedRejected, request.subject_label));
            base::append_diagnostic_log_line("[artifact-save] create document failed reason=" +
                                             std::string(created.error().code()));
            return refuse("创建工作台文稿失败，请稍后再试。（create_document_failed）");
        }
        if (auto done = txn->commit(); !done) return refuse("提交文稿创建失败，请稍后再试。（tx_commit_failed）");
        document_id = created->id;
    }

    // From here on the blank document exists; every way out but a saved
    // first version takes it away again.
    auto compensate = [&](std::string_view reason) {
        compensate_blank_artifact_document(pool, space, document_id, reason, 1);
    };
    // Time has passed since the first check, so scope is tested again, and the save is tied to the
    // workspace revision found now.
    auto revision = load_workspace_scope(pool, space, workspace, request.expected_scope, request.subject_label);
    if (!revision) {
        // A failed read gets a reason of its own for the compensation; a rejected scope passes its
        // code on. The caller's sentence is the same either way.
        const bool read_failed = revision.error().code == "workspace_read_failed";
        compensate(read_failed ? "workspace_reread" : revision.error().code);
        return refuse(std::move(revision.error().message));
    }
    // Fresh on every call, so filing the same text twice makes two separate save requests.
    const std::string request_id = request.request_id_prefix + "-" + core::new_uuid_v4();
    DocumentSaveRequest save;
    save.data_space_id = space;
    save.workspace_id = workspace;
    save.document_id = document_id;
    save.request_id = request_id;
    save.body = request.body;
    save.expected_workspace_revision = *revision;
    // The blank document stands at revision 1, and a successful save moves it to 2.
    save.expected_revision = 1;
    save.source_run_id = request.source_run_id;
    save.source_session_id = request.source_session_id;
    auto outcome = save_artifact_document_version(pool, app, save);
    // No outcome at all means the save itself failed; a refusal by the rules arrives below as an
    // outcome of another kind.
    if (!outcome) {
        base::append_diagnostic_log_line("[artifact-save] version save failed reason=save_failed document_id=" +
                                         document_id);
        compensate("save_failed");
        return refuse(request.subject_label + "没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_failed）");
    }
    if (outcome->kind != Kind::Saved) {
        compensate(describe_save_rejection(request.subject_label, outcome->kind).code);
        return refuse(save_conflict_message(outcome->kind, request.subject_label));
    }
    return CreatedArtifactDocument{document_id, outcome->revision};
}

}  // namespace qm::workbench
