// What the materialisation of a recognised material needs of the worker: the
// case domain's link of a document to its path, the cancel question of the
// running job, and the recognition draft: the editable workbench copy of a
// source view's text, titled after the material.
#include <fmt/format.h>

#include "projects/analysis_worker/worker_internal.h"
#include "case/case_domain/materials.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/errors.h"

namespace qm::analysis_worker {

using namespace detail;

namespace {

using Failure = materials::InitialAnalysisError;

Failure db_kind(const db::DbError& e) { return Failure::database(e); }

// A failure of the document store is the preparation's, with the store's own text.
Failure store_kind(const workbench::WorkbenchRepositoryError& e) { return Failure::source(e.text()); }

// What a draft is written with once its reads are done.
struct DraftScope {
    std::string data_space_id, workspace_id;  // parsed
    ExecutionPrincipal principal;
};

std::expected<ExecutionPrincipal, Failure> first_principal_on(db::Connection& conn, std::string_view data_space_id) {
    auto st = QM_TRY_MAP(conn.query("SELECT id, data_space_id, kind, installation_id, created_at FROM "
                                    "execution_principals WHERE data_space_id = ? ORDER BY created_at, id LIMIT 1",
                                    std::string(data_space_id)),
                         db_kind);
    QM_TRY_MAP(st.step_row(), db_kind);
    auto id = core::parse_uuid_detailed(st.column_text(0));
    if (!id) return std::unexpected(Failure::provider(id.error().text()));
    auto space = core::parse_uuid_detailed(st.column_text(1));
    if (!space) return std::unexpected(Failure::provider(space.error().text()));
    auto created = core::parse_rfc3339_detailed(st.column_text(4));
    if (!created) return std::unexpected(Failure::provider(created.error().text()));
    return ExecutionPrincipal{std::move(*id), std::move(*space), st.column_text(2), st.column_text(3), created->utc};
}

// Steps 1 to 4 of the draft: nothing when the view has its draft already,
// else the case's newest live workspace, the data space's first principal
// and the two ids parsed.
std::expected<std::optional<DraftScope>, Failure> read_draft_scope(db::Connection& conn, const AnalysisJob& job,
                                                                   std::string_view source_view_id) {
    auto exists = QM_TRY_MAP(query_int(conn,
                                       "SELECT 1 FROM material_workspace_documents WHERE data_space_id = ? "
                                       "AND source_view_id = ?",
                                       job.data_space_id, std::string(source_view_id)),
                             db_kind);
    if (exists) return std::optional<DraftScope>();
    auto ws = QM_TRY_MAP(conn.query("SELECT id FROM workbench_workspaces WHERE data_space_id = ? AND "
                                    "scope_kind = 'case' AND case_id = ? AND archived_at IS NULL "
                                    "ORDER BY updated_at DESC, id LIMIT 1",
                                    job.data_space_id, job.owner_id),
                         db_kind);
    QM_TRY_MAP(ws.step_row(), db_kind);
    const std::string workspace_id = ws.column_text(0);
    ExecutionPrincipal principal = QM_TRY(first_principal_on(conn, job.data_space_id));
    auto space = core::parse_uuid_detailed(job.data_space_id);
    if (!space) return std::unexpected(Failure::source(space.error().text()));
    auto workspace = core::parse_uuid_detailed(workspace_id);
    if (!workspace) return std::unexpected(Failure::source(workspace.error().text()));
    return std::optional<DraftScope>(DraftScope{std::move(*space), std::move(*workspace), std::move(principal)});
}

// Steps 6 to 9: the draft, its first version (with their audit events) and
// the mapping row, on the caller's write transaction.
std::expected<void, Failure> write_draft(db::Connection& txn, const AnalysisJob& job, const DraftScope& scope,
                                         std::string_view source_view_id, std::string_view source_sha256,
                                         std::string_view file_name, std::string_view text) {
    const std::string title = fmt::format("{}（识别稿）", file_name);
    const auto created = QM_TRY_MAP(
        workbench::create_workbench_document(txn, {scope.data_space_id, scope.workspace_id, title, scope.principal.id}),
        store_kind);
    // The mapping row comes after the first version, so version 1 is saved as an ordinary document.
    QM_TRY_MAP(workbench::save_workbench_document_version(
                   txn, {scope.data_space_id, created.id, created.revision, std::string(text), scope.principal.id,
                         std::nullopt, std::nullopt}),
               store_kind);
    const std::string now = core::now_rfc3339();
    QM_TRY_MAP(txn.execute("INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, "
                           "document_id, source_sha256, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           job.data_space_id, job.id, std::string(source_view_id), created.id,
                           std::string(source_sha256), now, now),
               db_kind);
    return {};
}

class CaseDocumentLinks final : public materials::DocumentLinkService {
public:
    std::expected<std::string, materials::LinkFailure> link_document_to_case_path(
        db::Connection& txn, std::string_view document_id, std::string_view data_space_id,
        std::string_view case_file_id, const std::filesystem::path& path) override {
        auto linked = case_domain::link_document_to_case_path(txn, case_file_id, document_id, path);
        if (!linked) {
            materials::LinkFailure f;
            f.case_archived = linked.error().kind == case_domain::MaterialSourceError::Kind::CaseArchived;
            f.text = linked.error().text();
            return std::unexpected(std::move(f));
        }
        if (linked->data_space_id != data_space_id)
            return std::unexpected(materials::LinkFailure{false, "案件与 Document 不属于同一 DataSpace"});
        return linked->id;
    }
};

class WorkerMaterialisationServices final : public materials::AnalysisServices {
public:
    WorkerMaterialisationServices(std::shared_ptr<db::V5Database> database, AnalysisJob job,
                                  materials::MaterialPipelineManager* pipeline)
        : database_(std::move(database)), job_(std::move(job)), pipeline_(pipeline) {}

    std::expected<bool, materials::InitialAnalysisError> analysis_job_cancel_requested(std::string_view job_id) override {
        AnalysisJob job = job_;
        job.id = std::string(job_id);
        auto asked = analysis_worker::analysis_job_cancel_requested(database_->pool(), job);
        if (!asked) return std::unexpected(materials::InitialAnalysisError::source(asked.error().text()));
        return *asked;
    }

    std::expected<void, materials::InitialAnalysisError> ensure_material_workspace_document(
        std::string_view source_view_id, std::string_view file_name, std::string_view source_sha256,
        std::string_view text) override {
        return analysis_worker::ensure_material_workspace_document(*pipeline_, job_, source_view_id, source_sha256,
                                                                   file_name, text);
    }

    // The same draft inside the transaction that has just made the view
    // active, so that the view and its draft are committed together.
    std::optional<std::expected<void, materials::InitialAnalysisError>> write_material_workspace_document(
        db::Connection& txn, std::string_view source_view_id, std::string_view file_name,
        std::string_view source_sha256, std::string_view text) override {
        using Answer = std::expected<void, materials::InitialAnalysisError>;
        auto scope = read_draft_scope(txn, job_, source_view_id);
        if (!scope) return Answer(std::unexpected(std::move(scope.error())));
        if (!*scope) return Answer();
        return write_draft(txn, job_, **scope, source_view_id, source_sha256, file_name, text);
    }

private:
    std::shared_ptr<db::V5Database> database_;
    AnalysisJob job_;
    materials::MaterialPipelineManager* pipeline_;
};

}  // namespace

std::unique_ptr<materials::DocumentLinkService> make_case_document_link_service() {
    return std::make_unique<CaseDocumentLinks>();
}

std::unique_ptr<materials::AnalysisServices> make_materialisation_analysis_services(
    std::shared_ptr<db::V5Database> database, AnalysisJob job, materials::MaterialPipelineManager* pipeline) {
    return std::make_unique<WorkerMaterialisationServices>(std::move(database), std::move(job), pipeline);
}

std::expected<ExecutionPrincipal, materials::InitialAnalysisError> load_first_execution_principal(
    db::Pool& pool, std::string_view data_space_id) {
    auto conn = QM_TRY_MAP(pool.acquire(), db_kind);
    return first_principal_on(conn.get(), data_space_id);
}

std::expected<void, materials::InitialAnalysisError> ensure_material_workspace_document(
    materials::MaterialPipelineManager& pipeline, const AnalysisJob& job, std::string_view source_view_id,
    std::string_view source_sha256, std::string_view file_name, std::string_view text) {
    DraftScope scope;
    {
        auto conn = QM_TRY_MAP(pipeline.pool->acquire(), db_kind);
        auto read = QM_TRY(read_draft_scope(conn.get(), job, source_view_id));
        if (!read) return {};
        scope = std::move(*read);
    }
    // The write runs in the pipeline's shared write transactions, under its
    // write lock; a failed step leaves nothing of this draft behind.
    std::expected<void, Failure> written = std::unexpected(Failure::source("识别稿写入未执行"));
    const materials::MaterialWriteBatches::Step step = [&](db::Connection& c) {
        written = write_draft(c, job, scope, source_view_id, source_sha256, file_name, text);
        return written.has_value();
    };
    auto answer = pipeline.write_batches.run(*pipeline.pool, pipeline.write_lock, step);
    if (answer.fate == materials::MaterialWriteBatches::Fate::NotCommitted)
        return std::unexpected(Failure{Failure::Kind::Database, answer.error, {}});
    return written;
}

}  // namespace qm::analysis_worker
