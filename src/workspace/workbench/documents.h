// The workbench document store: the one road by which documents are created
// and their numbered, immutable versions stored, and the reader of one
// document. Writes run inside the caller's "BEGIN IMMEDIATE" transaction,
// record their audit event there, and leave committing to the caller, who
// must not commit after an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/errors.h"

namespace qm::workbench {

// A `workbench_documents` row exactly as stored (its ten columns).
struct WorkbenchDocumentRow {
    std::string id, data_space_id, workspace_id, title;
    int64_t current_version = 0;
    std::string current_body;
    int64_t revision = 1;
    std::optional<std::string> archived_at;
    std::string created_at, updated_at;
};

struct WorkbenchDocument {
    std::string id, data_space_id, workspace_id, title;
    int64_t current_version = 0;
    std::string current_body;
    int64_t revision = 1;
    std::optional<core::SystemTime> archived_at;
    core::SystemTime created_at, updated_at;
};

struct WorkbenchDocumentVersion {
    std::string document_id;
    int64_t version = 0;
    std::string body;
    std::string author_principal_id;
    std::optional<std::string> source_run_id, source_session_id;
    core::SystemTime created_at;
};

struct CreateWorkbenchDocumentInput {
    std::string data_space_id, workspace_id, title, principal_id;
};

struct SaveWorkbenchDocumentVersionInput {
    std::string data_space_id, document_id;
    int64_t expected_revision = 0;
    std::string body;
    std::string author_principal_id;
    std::optional<std::string> source_run_id, source_session_id;
};

// A new live document at version 0 with an empty body and revision 1, in a
// live workspace of the data space; the title is stored as given but may
// not be blank.
WorkbenchResult<WorkbenchDocument> create_workbench_document(db::Connection& txn,
                                                             const CreateWorkbenchDocumentInput& input);
// The same under an id the caller minted (lower-case hyphenated).
WorkbenchResult<WorkbenchDocument> create_workbench_document_with_id(db::Connection& txn, std::string_view id,
                                                                     const CreateWorkbenchDocumentInput& input);

// Stores the body as the next version when the document is still at the
// expected revision, and raises the revision by one. Unchanged bodies are
// saved all the same; no size limit applies here.
WorkbenchResult<WorkbenchDocumentVersion> save_workbench_document_version(
    db::Connection& txn, const SaveWorkbenchDocumentVersionInput& input);
// The same save, for a caller that needs only the new version's number: the
// body is bound from the caller's buffer and never copied. Gives the version.
WorkbenchResult<int64_t> save_workbench_document_body(db::Connection& txn, std::string_view data_space_id,
                                                      std::string_view document_id, int64_t expected_revision,
                                                      std::string_view body, std::string_view author_principal_id,
                                                      const std::optional<std::string>& source_run_id = std::nullopt,
                                                      const std::optional<std::string>& source_session_id = std::nullopt);

// The committed document (archived or not) of the data space.
WorkbenchResult<WorkbenchDocument> load_workbench_document(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view document_id);
// The same on the caller's connection (inside its transaction).
WorkbenchResult<WorkbenchDocument> load_workbench_document(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view document_id);

// The row by id alone, on the caller's connection, for code that checks the
// scope itself inside its own transaction.
WorkbenchResult<std::optional<WorkbenchDocumentRow>> load_workbench_document_row(db::Connection& conn,
                                                                                 std::string_view document_id);

WorkbenchResult<WorkbenchDocument> document_from_row(const WorkbenchDocumentRow& row);

// The gate of the commands that change a workspace's documents: both ids
// parse, the workspace is of the data space and not in the recycle bin.
// Gives the two ids, or the text the command answers.
struct WritableWorkspace {
    std::string data_space_id, workspace_id;
};
std::expected<WritableWorkspace, std::string> require_writable_workspace(db::Pool& pool,
                                                                         std::string_view data_space_id,
                                                                         std::string_view workspace_id);

// The committed document of this data space and workspace, archived or
// not (callers decide), or the text the command answers.
std::expected<WorkbenchDocument, std::string> load_workspace_document(db::Pool& pool, std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id);
// The same on the caller's connection (inside its transaction).
std::expected<WorkbenchDocument, std::string> load_workspace_document(db::Connection& conn,
                                                                      std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id);

}  // namespace qm::workbench
