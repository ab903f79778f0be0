// What the materialisation of a recognised material needs of the worker: the
// case domain's link of a document to its path, the cancel question of the
// running job, and the editable workbench copy of the recognised text.
#include <fmt/format.h>

#include "analysis_worker/worker_internal.h"
#include "case_domain/materials.h"
#include "core/ids.h"
#include "workbench/audit.h"
#include "workbench/document_lifecycle.h"
#include "workbench/documents.h"
#include "workbench/errors.h"
#include "workbench/records.h"

namespace qm::analysis_worker {

using namespace detail;

namespace {

// The copy's reads and rows on the caller's write transaction.
std::expected<void, WorkbenchCopyError> write_workbench_copy_on(db::Connection& txn, const AnalysisJob& job,
                                                               std::string_view source_view_id,
                                                               std::string_view source_sha256,
                                                               std::string_view file_name, std::string_view text);

// Carries a copy's failure over to the materialisation's error type. The database flag alone picks
// the kind: true gives Database, false gives SourcePreparation; the message passes through
// unchanged as the detail. Every WorkbenchCopyError must therefore set the flag deliberately,
// since nothing later corrects it.
materials::InitialAnalysisError copy_failure(const WorkbenchCopyError& e) {
    materials::InitialAnalysisError out;
    out.kind = e.database ? materials::InitialAnalysisError::Kind::Database
                          : materials::InitialAnalysisError::Kind::SourcePreparation;
    out.detail = e.message;
    return out;
}

// Holds no state: the link is made on the caller's transaction, and neither a commit nor a
// rollback happens here.
class CaseDocumentLinks final : public materials::DocumentLinkService {
public:
    std::expected<std::string, materials::LinkFailure> link_document_to_case_path(
        db::Connection& txn, std::string_view document_id, std::string_view data_space_id,
        std::string_view case_file_id, const std::filesystem::path& path) override {
        auto linked = case_domain::link_document_to_case_path(txn, case_file_id, document_id, path);
        if (!linked) {
            materials::LinkFailure f;
            // An archived case is the one refusal the caller is told apart by a flag; any other
            // refusal differs only in its text.
            f.case_archived = linked.error().kind == case_domain::MaterialSourceError::Kind::CaseArchived;
            f.text = linked.error().text();
            return std::unexpected(std::move(f));
        }
        // The case lookup goes by case id alone, so the data space is compared afterwards.
        // Whatever the link call did on txn is not undone here; on this failure the caller must
        // not commit.
        if (linked->data_space_id != data_space_id)
            return std::unexpected(materials::LinkFailure{false, "案件与 Document 不属于同一 DataSpace"});
        return linked->id;
    }
};

// Binds one job, its database and optionally the pipeline manager to the materialisation's
// questions. The cancel question goes to the pool. The workbench copy has two routes: one that
// arranges its own lock and transaction, and one that writes on a transaction the caller already
// holds.
class WorkerMaterialisationServices final : public materials::AnalysisServices {
public:
    WorkerMaterialisationServices(std::shared_ptr<db::V5Database> database, AnalysisJob job,
                                  materials::MaterialPipelineManager* pipeline)
        : database_(std::move(database)), job_(std::move(job)), pipeline_(pipeline) {}

    std::expected<bool, materials::InitialAnalysisError> analysis_job_cancel_requested(std::string_view job_id) override {
        AnalysisJob job = job_;
        // The query takes a whole job, so the bound job is copied and only its id replaced; the
        // remaining fields stay those of the bound job, and job_ itself is untouched.
        job.id = std::string(job_id);
        // The namespace must be spelled out: inside this member the unqualified name would find
        // the member itself and hide the free function.
        auto asked = analysis_worker::analysis_job_cancel_requested(database_->pool(), job);
        if (!asked) return std::unexpected(materials::InitialAnalysisError::source(asked.error().text()));
        return *asked;
    }

    // The route for a caller without a transaction. The interface passes the file name before the
    // hash, while materialise_workbench_copy takes the hash first; all of them are string views,
    // so a swapped pair would still compile.
    std::expected<void, materials::InitialAnalysisError> ensure_material_workspace_document(
        std::string_view source_view_id, std::string_view file_name, std::string_view source_sha256,
        std::string_view text) override {
        // With a pipeline, the write shares its lock and its batches with the pipeline's other
        // users. Without one, the overload without batches runs under this object's own lock.
        auto copied = pipeline_ ? materialise_workbench_copy(database_->pool(), pipeline_->write_lock,
                                                             &pipeline_->write_batches, job_, source_view_id,
                                                             source_sha256, file_name, text)
                                : materialise_workbench_copy(database_->pool(), fallback_lock_, job_, source_view_id,
                                                             source_sha256, file_name, text);
        if (!copied) return std::unexpected(copy_failure(copied.error()));
        return {};
    }

    // The route for a caller already inside a write transaction: it takes no lock and commits
    // nothing, so the copy stands or falls with the caller's other rows. The returned optional is
    // set on success and on failure alike.
    std::optional<std::expected<void, materials::InitialAnalysisError>> write_material_workspace_document(
        db::Connection& txn, std::string_view source_view_id, std::string_view file_name,
        std::string_view source_sha256, std::string_view text) override {
        auto copied = write_workbench_copy_on(txn, job_, source_view_id, source_sha256, file_name, text);
        // The failure is wrapped in an expected first, so that it ends up inside a set optional.
        if (!copied) return std::expected<void, materials::InitialAnalysisError>(std::unexpected(copy_failure(copied.error())));
        return std::expected<void, materials::InitialAnalysisError>();
    }

private:
    std::shared_ptr<db::V5Database> database_;
    AnalysisJob job_;
    // Not owned and may be null; when set, it must outlive this object.
    materials::MaterialPipelineManager* pipeline_;
    // Belongs to this object alone, so it orders only the writes made through it, and only when
    // there is no pipeline.
    core::FifoMutex fallback_lock_;
};

// Checks the form only: 36 characters, dashes at the four fixed places and hex digits elsewhere,
// in either case. Version and variant digits are not looked at.
bool uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses both mismatches at once: a missing dash at position 8, say, and a stray dash at
        // position 9.
        if (dash != (s[i] == '-')) return false;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // of a non-ASCII byte can have.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<materials::DocumentLinkService> make_case_document_link_service() {
    return std::make_unique<CaseDocumentLinks>();
}

// The pipeline pointer may be null and is kept as it is, without ownership; database and job are
// moved in.
std::unique_ptr<materials::AnalysisServices> make_materialisation_analysis_services(
    std::shared_ptr<db::V5Database> database, AnalysisJob job, materials::MaterialPipelineManager* pipeline) {
    return std::make_unique<WorkerMaterialisationServices>(std::move(database), std::move(job), pipeline);
}

// The null batches make the full overload take the write lock itself and commit a transaction of
// its own.
std::expected<void, WorkbenchCopyError> materialise_workbench_copy(db::Pool& pool, core::FifoMutex& write_lock,
                                                                  const AnalysisJob& job,
                                                                  std::string_view source_view_id,
                                                                  std::string_view source_sha256,
                                                                  std::string_view file_name, std::string_view text) {
    return materialise_workbench_copy(pool, write_lock, nullptr, job, source_view_id, source_sha256, file_name, text);
}

namespace {

// The copy's reads: none when the view has its copy already, else the
// case's workspace and the data space's execution principal.
std::expected<std::optional<std::pair<std::string, std::string>>, WorkbenchCopyError> read_copy_scope(
    db::Connection& conn, const AnalysisJob& job, std::string_view source_view_id) {
    auto dbe = [](const db::DbError& e) { return WorkbenchCopyError{true, e.text()}; };
    // Only the presence of a row counts, not its value. The key is the data space and the source
    // view, not the job, so a copy made by another job for the same view also counts.
    auto exists = QM_TRY_MAP(query_int(conn,
                                       "SELECT 1 FROM material_workspace_documents WHERE data_space_id = ? "
                                       "AND source_view_id = ?",
                                       job.data_space_id, source_view_id),
                             dbe);
    // An empty optional inside a successful result means there is nothing to do; callers turn it
    // into success, which makes repeated calls for one view harmless.
    if (exists) return std::optional<std::pair<std::string, std::string>>();
    // Of several open workspaces of the case the most recently updated one wins, and the smaller
    // id breaks a tie, so the choice is the same on each run over the same rows.
    auto ws = QM_TRY_MAP(conn.prepare("SELECT id FROM workbench_workspaces WHERE data_space_id = ? AND "
                                      "scope_kind = 'case' AND case_id = ? AND archived_at IS NULL "
                                      "ORDER BY updated_at DESC, id LIMIT 1"),
                         dbe);
    QM_TRY_MAP(ws.bind(1, job.data_space_id), dbe);
    // The job's owner is used as the case id here.
    QM_TRY_MAP(ws.bind(2, job.owner_id), dbe);
    QM_TRY_MAP(ws.step_row(), dbe);
    std::string workspace_id = ws.column_text(0);
    // The oldest principal of the data space is taken, with the id again breaking ties.
    auto p = QM_TRY_MAP(conn.prepare("SELECT id FROM execution_principals WHERE data_space_id = ? "
                                     "ORDER BY created_at, id LIMIT 1"),
                        dbe);
    QM_TRY_MAP(p.bind(1, job.data_space_id), dbe);
    QM_TRY_MAP(p.step_row(), dbe);
    std::string principal_id = p.column_text(0);
    // Checked before anything is written. The failure is not marked as the database's, so it
    // surfaces as a source preparation error.
    if (!uuid_text(job.data_space_id) || !uuid_text(workspace_id))
        return std::unexpected(WorkbenchCopyError{false, "workbench 作用域 ID 不是有效 UUID"});
    return std::optional<std::pair<std::string, std::string>>(std::pair(std::move(workspace_id), std::move(principal_id)));
}

// The copy's rows (the document, its first version, their audit and the
// mapping) on the caller's write transaction.
std::expected<void, WorkbenchCopyError> write_workbench_copy(db::Connection& txn, const AnalysisJob& job,
                                                            const std::string& workspace_id,
                                                            const std::string& principal_id,
                                                            std::string_view source_view_id,
                                                            std::string_view source_sha256,
                                                            std::string_view file_name, std::string_view text) {
    auto dbe = [](const db::DbError& e) { return WorkbenchCopyError{true, e.text()}; };
    // A failure of the document store is the preparation's, with the store's own text.
    auto store = [](const workbench::WorkbenchRepositoryError& e) { return WorkbenchCopyError{false, e.text()}; };
    // For a file named a.txt the title is a.txt followed by the suffix in full-width brackets; the
    // extension stays.
    const std::string title = fmt::format("{}（识别稿）", file_name);
    // The revision returned here is what the save of the first version has to name, so the two
    // calls must stay in this order.
    const auto created = QM_TRY_MAP(
        workbench::create_workbench_document(txn, {job.data_space_id, workspace_id, title, principal_id}), store);
    const std::string& document_id = created.id;
    // The mapping row comes after the first version, so version 1 is saved as an ordinary document.
    QM_TRY_MAP(workbench::save_workbench_document_version(
                   txn, {job.data_space_id, document_id, created.revision, std::string(text), principal_id,
                         std::nullopt, std::nullopt}),
               store);
    // One reading of the clock, so created_at and updated_at of the new row are equal.
    const std::string now = core::now_rfc3339();
    // This is the row read_copy_scope looks for. It shares the transaction with the document, so
    // neither can be committed without the other.
    QM_TRY_MAP(txn.execute("INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, "
                           "document_id, source_sha256, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           job.data_space_id, job.id, std::string(source_view_id), document_id,
                           std::string(source_sha256), now, now),
               dbe);
    return {};
}

std::expected<void, WorkbenchCopyError> write_workbench_copy_on(db::Connection& txn, const AnalysisJob& job,
                                                               std::string_view source_view_id,
                                                               std::string_view source_sha256,
                                                               std::string_view file_name, std::string_view text) {
    // The reads use the same connection as the writes, so they see rows this transaction has not
    // committed yet: a second call for the same view finds the first one's mapping and writes
    // nothing.
    auto scope = QM_TRY(read_copy_scope(txn, job, source_view_id));
    if (!scope) return {};
    return write_workbench_copy(txn, job, scope->first, scope->second, source_view_id, source_sha256, file_name, text);
}

}  // namespace

// Works in two stages: the scope is read on a pooled connection, then the rows are written either
// as a step of a shared batch or in a transaction of this call's own. A view that already has its
// copy ends the call before any lock is taken.
std::expected<void, WorkbenchCopyError> materialise_workbench_copy(db::Pool& pool, core::FifoMutex& write_lock,
                                                                  materials::MaterialWriteBatches* batches,
                                                                  const AnalysisJob& job,
                                                                  std::string_view source_view_id,
                                                                  std::string_view source_sha256,
                                                                  std::string_view file_name, std::string_view text) {
    auto dbe = [](const db::DbError& e) { return WorkbenchCopyError{true, e.text()}; };
    std::string workspace_id, principal_id;
    {
        // The block ends the connection's life before the lock is awaited, so a waiting writer
        // does not hold a reading connection meanwhile.
        auto conn = QM_TRY_MAP(pool.acquire(), dbe);
        auto scope = QM_TRY(read_copy_scope(conn.get(), job, source_view_id));
        if (!scope) return {};
        workspace_id = scope->first;
        principal_id = scope->second;
    }
    if (batches) {
        // Starts as a failure, so a step that was never called cannot be taken for a finished
        // copy.
        std::expected<void, WorkbenchCopyError> written =
            std::unexpected(WorkbenchCopyError{true, "workbench 副本写入未执行"});
        // The step captures everything by reference, including the string views, and is therefore
        // valid only while this call is running.
        const materials::MaterialWriteBatches::Step step = [&](db::Connection& c) {
            written = write_workbench_copy(c, job, workspace_id, principal_id, source_view_id, source_sha256, file_name,
                                           text);
            // The batch learns only whether the step worked; the error itself stays in written.
            return written.has_value();
        };
        auto answer = batches->run(pool, write_lock, step);
        // A step can succeed and its transaction still not be committed, so the fate is asked
        // before the step's own result is believed.
        if (answer.fate == materials::MaterialWriteBatches::Fate::NotCommitted)
            return std::unexpected(WorkbenchCopyError{true, answer.error});
        return written;
    }
    // The wait for the lock takes no cancel request. The guard is declared before the transaction,
    // so on each way out the transaction is destroyed first and the lock released after it.
    auto guard = write_lock.lock(core::CancelToken::never());
    if (!guard) return std::unexpected(WorkbenchCopyError{false, "材料写锁不可用"});
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), dbe);
    // A failure returns from here before the commit is reached.
    QM_TRY(write_workbench_copy(txn.conn(), job, workspace_id, principal_id, source_view_id, source_sha256, file_name,
                                text));
    QM_TRY_MAP(txn.commit(), dbe);
    return {};
}

}  // namespace qm::analysis_worker
