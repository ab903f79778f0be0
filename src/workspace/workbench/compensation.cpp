/*
 * Undoes a document creation whose first version was not saved. The public function passes the ids
 * to an internal helper, which checks them, looks up the one principal of the data space and only
 * then opens a write transaction, with a conditional delete first and archiving as the fallback.
 * The helper answers with a short code for the step that stopped it, or with nothing on success,
 * and the public function turns a code into a log line. The commit comes last, once the document
 * is deleted or archived.
 */
#include "workspace/workbench/compensation.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/connection.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/database.h"
#include "workspace/workbench/document_lifecycle.h"

namespace qm::workbench {

namespace {

// One statement tests and removes, so nothing can refer to the document
// between the test and the delete.
constexpr std::string_view kDeleteUntouched =
    "DELETE FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 AND revision = ?3 AND revision = 1 "
    "AND current_version = 0 AND current_body = '' AND archived_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM workbench_document_versions WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_document_mirrors WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_mirror_repair_jobs WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_document_conflict_candidates WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_document_conflict_resolutions WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_document_save_operations WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_document_stale_save_operations WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM material_workspace_documents WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM case_overview_report_heads WHERE document_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM consultation_sessions WHERE summary_artifact_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM execution_lead_report_receipts WHERE document_id = ?1)";

// Runs the compensation and gives the code of the step that failed.
std::optional<std::string> compensate(db::Pool& pool, std::string_view data_space_id, std::string_view document_id,
                                      int64_t expected_revision) {
    const auto space = core::parse_uuid(data_space_id);
    if (!space) return "data_space_id";
    const auto document = core::parse_uuid(document_id);
    if (!document) return "document_id";
    auto principals = db::read_data_space_principals(pool, data_space_id);
    if (!principals) return "principal_read";
    // Archiving below takes one principal, so zero or two end here, before the transaction opens
    // and even when the document could have been deleted.
    if (principals->size() != 1) return "principal_not_unique";
    const auto principal = core::parse_uuid(principals->front());
    if (!principal) return "principal_id";

    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return "tx_begin";
    // The row's revision must equal both the expected one and 1, so a call holding 2 deletes
    // nothing and goes on to the archive step.
    auto deleted = txn->conn().execute(kDeleteUntouched, *document, *space, expected_revision);
    if (!deleted) {
        // A trigger may refuse the delete; archiving is still possible.
        base::append_diagnostic_log_line(
            "[artifact-save] blank document hard delete rejected reason=hard_delete_rejected document_id=" +
            std::string(document_id));
    }
    // Zero deleted rows is not an error and is not logged: the document may be missing, moved on,
    // filled or referred to, and the archive call tells these apart. A referred document at
    // revision 1 is archived here, while an unknown id ends as not_found.
    if (!deleted || *deleted != 1) {
        auto archived = archive_workbench_document(txn->conn(), *space, *principal, *document, expected_revision);
        if (!archived && archived.error().kind != WorkbenchRepositoryError::Kind::Archived)
            return std::string(repository_error_reason(archived.error()));
    }
    // Also reached when the document was already archived; the transaction then has no change to
    // store.
    if (!txn->commit()) return "tx_commit";
    return std::nullopt;
}

}  // namespace

void compensate_blank_artifact_document(db::Pool& pool, std::string_view data_space_id, std::string_view document_id,
                                        std::string_view reason, int64_t expected_revision) {
    const auto failed = compensate(pool, data_space_id, document_id, expected_revision);
    if (!failed) return;
    base::append_diagnostic_log_line("[artifact-save] blank document compensation failed reason=" + std::string(reason) +
                                     " document_id=" + std::string(document_id) + " compensation=" + *failed);
}

}  // namespace qm::workbench
