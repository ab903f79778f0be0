/*
 * Turns one recognised material into database rows, an active source view and a workbench copy.
 * The rows for document, link, content version and observation come first, because the view is
 * built on their ids. Text that was read directly goes through one shared write step with a
 * savepoint for each later phase. Otherwise the write lock is held from the rows, committed on
 * their own, past the storing of OCR artifacts to the activation. A failure after the rows leaves
 * them in place, so the lookups reuse rows that an earlier attempt already wrote.
 */
#include "case/materials/materialisation.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/source_view_activation.h"
#include "case/materials/source_view_revisions.h"
#include "case/materials/write_batches.h"

namespace qm::materials {
namespace fs = std::filesystem;
using Outcome = MaterializationOutcome;

// Two kinds do not use `detail`: an archived case answers a fixed code instead of a sentence, and
// a pipeline error answers with its own text.
std::string InitialAnalysisError::text() const {
    switch (kind) {
        case Kind::Database: return "初次分析数据库失败：" + detail;
        case Kind::SourcePreparation: return "初次分析来源准备失败：" + detail;
        case Kind::OwnerCaseArchived: return "owner_case_archived";
        case Kind::Pipeline: return pipeline.text();
        case Kind::ProviderAuthority: return "初次分析 Provider authority 失败：" + detail;
    }
    // Reached when `kind` matches none of the cases. The switch has no default, so a compiler can
    // warn when a new kind is not handled.
    return detail;
}

// Records the coverage of an OCR artifact in a small file under `ocr/<artifact_id>/quality`.
// States other than the two accepted ones write nothing, which the reader reports as no mark. A
// failed write is logged and not returned, so it cannot fail the material.
void write_ocr_quality_mark(const fs::path& data_root, std::string_view artifact_id, std::string_view coverage_state) {
    if (coverage_state != "verified" && coverage_state != "partial") return;
    const fs::path folder = data_root / "ocr" / std::string(artifact_id);
    std::error_code ec;
    // A folder that already exists is not an error here, so marking the same artifact again
    // replaces the old mark.
    fs::create_directories(folder, ec);
    if (ec) {
        base::append_diagnostic_log_line(
            "[material-recognition] action=vision_quality_mark outcome=failed reason_code=mkdir");
        return;
    }
    if (!core::atomic_replace_file(folder / "quality", coverage_state)) {
        base::append_diagnostic_log_line(
            "[material-recognition] action=vision_quality_mark outcome=failed reason_code=write");
    }
}

std::optional<std::string> read_ocr_quality_mark(const fs::path& data_root, std::string_view artifact_id) {
    // The id becomes one folder name in the path. An id that is empty, is `.`, holds a slash or
    // backslash or contains `..` anywhere is answered with no mark before a file is touched; this
    // also turns away a name like `a..b`.
    if (artifact_id.empty() || artifact_id == "." || artifact_id.find_first_of("/\\") != std::string_view::npos ||
        artifact_id.find("..") != std::string_view::npos)
        return std::nullopt;
    auto text = core::read_file(data_root / "ocr" / std::string(artifact_id) / "quality");
    if (!text) return std::nullopt;
    // Surrounding whitespace, such as a final newline, does not matter. Any other content counts
    // as no mark, just like a missing file.
    const std::string_view mark = core::trim_unicode_whitespace(*text);
    if (mark == "verified" || mark == "partial") return std::string(mark);
    return std::nullopt;
}

namespace {

Outcome failed(InitialAnalysisError e) { return Outcome{Outcome::Failed{std::move(e)}}; }
Outcome failed_source(std::string t) { return failed(InitialAnalysisError::source(std::move(t))); }

// The ids of the four rows the later phases refer to. Each may belong to a row that was there
// before, not one inserted by this call.
struct FirstCommit {
    std::string document_id;
    std::string link_id;
    std::string version_id;
    std::string observation_id;
};

// For queries whose row must exist by now; a query that may find nothing belongs in
// `optional_text`. Arguments are bound as text, counted from 1 as SQLite does, so a numeric
// comparison needs a cast in the SQL.
std::expected<std::string, db::DbError> single_text(db::Connection& c, std::string_view sql,
                                                    const std::vector<std::string>& args) {
    auto stmt = QM_TRY(c.prepare(sql));
    for (size_t i = 0; i < args.size(); ++i) QM_TRY(stmt.bind(static_cast<int>(i + 1), args[i]));
    QM_TRY(stmt.step_row());
    return stmt.get<std::string>(0);
}

// Keeps "no such row" apart from a database error: the first is a successful empty optional, the
// second the error.
std::expected<std::optional<std::string>, db::DbError> optional_text(db::Connection& c, std::string_view sql,
                                                                     const std::vector<std::string>& args) {
    auto stmt = QM_TRY(c.prepare(sql));
    for (size_t i = 0; i < args.size(); ++i) QM_TRY(stmt.bind(static_cast<int>(i + 1), args[i]));
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
}

// The rows of the first write phase, on the caller's transaction.
std::expected<FirstCommit, InitialAnalysisError> write_material_rows(db::Connection& txn, const MaterializationRequest& r,
                                                                     const DocumentContentIdentity& identity) {
    const auto& ctx = r.context;
    auto dbe = InitialAnalysisError::database;
    FirstCommit out;
    auto doc_fail = [](const db::DbError& e) { return InitialAnalysisError::source("Document 数据库失败: " + e.text()); };
    // Equal source and text hashes within one data space share a document row. On a conflict
    // nothing is inserted and the fresh UUID is dropped, so the id has to be read back by the
    // query that follows.
    QM_TRY_MAP(txn.execute("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5) "
                            "ON CONFLICT (data_space_id, source_sha256, extracted_text_sha256) DO NOTHING",
                            core::new_uuid_v4(), ctx.data_space_id, identity.source_sha256,
                            identity.extracted_text_sha256, core::now_rfc3339()),
               doc_fail);
    out.document_id = QM_TRY_MAP(single_text(txn,
                                             "SELECT id FROM documents WHERE data_space_id = ?1 AND source_sha256 = ?2 "
                                             "AND extracted_text_sha256 = ?3",
                                             {ctx.data_space_id, identity.source_sha256, identity.extracted_text_sha256}),
                                 doc_fail);
    auto link = r.pipeline->links->link_document_to_case_path(txn, out.document_id, ctx.data_space_id,
                                                              ctx.case_file_id, r.material_path);
    if (!link) {
        // An archived case keeps its own error kind so that it can be told from other link
        // failures, which pass on just their text.
        if (link.error().case_archived) return std::unexpected(InitialAnalysisError::archived());
        return std::unexpected(InitialAnalysisError::source(link.error().text));
    }
    out.link_id = std::move(*link);
    // Retires active views whose link to this path is marked as unlinked, so that a former link
    // leaves no active view behind. It runs after the link call and therefore sees the links as
    // that call left them.
    QM_TRY_MAP(txn.execute("UPDATE source_views SET state = 'retired', retired_at = ?4, row_revision = row_revision + 1 "
                            "WHERE data_space_id = ?1 AND state = 'active' AND document_link_id IN ("
                            "SELECT id FROM document_links WHERE data_space_id = ?1 AND case_file_id = ?2 "
                            "AND canonical_path = ?3 AND unlinked_at IS NOT NULL)",
                            ctx.data_space_id, ctx.case_file_id, r.material_path.string(), core::now_rfc3339()),
               dbe);
    // A version belongs to one link and one source hash. Running the same unchanged file again
    // finds its version; changed bytes or another link get a new one.
    auto version = QM_TRY_MAP(optional_text(txn,
                                            "SELECT id FROM document_content_versions WHERE data_space_id = ?1 "
                                            "AND document_link_id = ?2 AND source_sha256 = ?3",
                                            {ctx.data_space_id, out.link_id, r.item.source_sha256}),
                              dbe);
    if (version) {
        out.version_id = std::move(*version);
    } else {
        out.version_id = core::new_uuid_v4();
        // One timestamp serves both the stable read and the creation; ?7 is used twice in the
        // statement.
        const std::string at = core::now_rfc3339();
        QM_TRY_MAP(txn.execute("INSERT INTO document_content_versions (id, data_space_id, document_id, "
                                "document_link_id, source_sha256, byte_size, stable_read_at, verification_state, "
                                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'verified', ?7)",
                                out.version_id, ctx.data_space_id, out.document_id, out.link_id, r.item.source_sha256,
                                r.item.byte_size, at),
                   dbe);
    }
    // Taken from the link row and not worked out again, so the observation records the identity
    // the link holds.
    const std::string file_identity = QM_TRY_MAP(
        single_text(txn, "SELECT file_identity FROM document_links WHERE id = ?1 AND data_space_id = ?2",
                    {out.link_id, ctx.data_space_id}),
        dbe);
    // One observation per root, scan generation and relative path: a retry within a scan reuses it
    // and the next generation adds another. The generation travels as text through the helper,
    // hence the cast.
    auto observation = QM_TRY_MAP(
        optional_text(txn,
                      "SELECT id FROM material_observations WHERE data_space_id = ?1 AND material_root_id = ?2 "
                      "AND scan_generation = CAST(?3 AS INTEGER) AND relative_path = ?4",
                      {ctx.data_space_id, ctx.material_root_id, std::to_string(ctx.scan_generation), r.item.relative_path}),
        dbe);
    if (observation) {
        out.observation_id = std::move(*observation);
    } else {
        out.observation_id = core::new_uuid_v4();
        QM_TRY_MAP(txn.execute("INSERT INTO material_observations (id, data_space_id, material_root_id, "
                                "document_link_id, scan_generation, relative_path, file_name, file_identity, byte_size, "
                                "modified_at, access_state, observed_at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'accessible', ?11)",
                                out.observation_id, ctx.data_space_id, ctx.material_root_id, out.link_id,
                                ctx.scan_generation, r.item.relative_path, r.item.file_name, file_identity,
                                r.item.byte_size, r.item.modified_at, core::now_rfc3339()),
                   dbe);
    }
    return out;
}

// The first write phase in a transaction of its own.
std::expected<FirstCommit, InitialAnalysisError> record_material(const MaterializationRequest& r,
                                                                 const DocumentContentIdentity& identity) {
    auto dbe = InitialAnalysisError::database;
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can slip
    // in between the lookups and the inserts that depend on them.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(*r.pipeline->pool), dbe);
    // A failure here returns before the commit, so none of the rows is kept by halves.
    auto out = QM_TRY(write_material_rows(txn.conn(), r, identity));
    QM_TRY_MAP(txn.commit(), dbe);
    return out;
}

std::expected<std::optional<CoveringExclusion>, PipelineError> lookup_recognition_exclusion(
    const MaterializationRequest& r, const std::string& link_id) {
    // Uses a pooled connection of its own, which sees committed rows only. Both callers' paths
    // reach this after the material's rows were committed.
    auto conn = r.pipeline->pool->acquire();
    if (!conn) return std::unexpected(PipelineError::database(conn.error()));
    ExclusionScope scope;
    scope.data_space_id = r.context.data_space_id;
    scope.material_root_id = r.context.material_root_id;
    scope.relative_path = r.item.relative_path;
    scope.document_link_id = link_id;
    scope.source_ref = r.item.source_ref;
    return lookup_covering_exclusion(conn->get(), scope);
}

// A build error of kind Excluded does not carry the exclusion itself, so it is looked up again for
// the outcome. If it has been lifted in the meantime, the answer is a plain failure. Ignored is an
// outcome of its own and not a failure.
Outcome map_build_error(const MaterializationRequest& r, const std::string& link_id, const SourceViewBuildError& e) {
    if (e.kind == SourceViewBuildError::Kind::Excluded) {
        auto again = lookup_recognition_exclusion(r, link_id);
        if (!again) return failed(InitialAnalysisError::of(again.error()));
        if (*again) return Outcome{Outcome::Excluded{std::move(**again)}};
        return failed_source("材料已排除");
    }
    if (e.kind == SourceViewBuildError::Kind::Ignored) return Outcome{Outcome::Ignored{e.detail}};
    return failed_source(e.text());
}

// A text read before, with no OCR: the candidate's files are made first,
// outside the write lock, and the material's rows, the source view's checks
// and activation and the workbench copy are one write step of the shared
// transactions. Each keeps a savepoint of its own, so what the slower form
// kept when a later phase failed is kept here too: the rows without a view
// when the view is refused, the view without a copy when the copy fails.
Outcome materialize_direct_text(MaterializationRequest& r, const DocumentContentIdentity& identity) {
    MaterialPipelineManager& p = *r.pipeline;
    RefusingOcrPort refusing;
    ProductionRequest production;
    // The observation and version ids are still missing at this point; they are filled in inside
    // the write step, once the rows exist.
    production.identity = trusted_direct_identity(r.item.source_sha256);
    production.pool = p.pool;
    production.source_views_dir = p.source_views_dir;
    production.extraction = p.extraction.get();
    production.ocr = &refusing;
    production.artifacts = p.artifacts;
    production.options = r.options;
    production.direct_read = r.direct_read;
    production.content_version.data_space_id = r.context.data_space_id;
    // A failure here is not returned at once. The write step still runs and stores the rows, and
    // the error is answered afterwards.
    auto files = write_direct_text_candidate_files(production);
    const auto size = material_byte_size(r.item.byte_size);

    // Set just for a forced new reading that started from an earlier view; the last field says
    // that no engine took part.
    std::optional<SourceViewEditOrigin> origin;
    if (r.reocr && r.reocr->based_on_source_view_id)
        origin = SourceViewEditOrigin{"forced_reocr", r.reocr->based_on_source_view_id, std::string("direct-text-no-ocr")};
    // Holds an error from the start, so a write step that never ran cannot look like a success.
    std::expected<FirstCommit, InitialAnalysisError> first =
        std::unexpected(InitialAnalysisError::source("材料管道写入未执行"));
    // Empty means the phase was not reached, an error inside means it was tried and refused. The
    // checks after the write step rely on this difference; the same holds for `copied`.
    std::optional<std::expected<ActivationResult, SourceViewBuildError>> activated;
    std::optional<std::expected<void, InitialAnalysisError>> copied;
    std::string broken;  // a savepoint that could not be opened or released
    // Returning true keeps what was written so far, returning false gives up this material's part.
    // Refusals of the view or the copy therefore return true after undoing their own savepoint.
    auto written = p.write_batches.run(*p.pool, p.write_lock, [&](db::Connection& c) {
        first = write_material_rows(c, r, identity);
        if (!first) return false;
        if (!size || !files) return true;  // the rows stay; the failure is answered after the commit
        production.material_observation_id = first->observation_id;
        production.content_version = {first->version_id, r.context.data_space_id, first->document_id, first->link_id,
                                      r.item.source_sha256, "verified", *size};
        // The savepoint sits inside the shared transaction, so undoing it removes the view's
        // writes and leaves the rows above untouched.
        if (auto sp = c.exec("SAVEPOINT material_source_view"); !sp) {
            broken = sp.error().text();
            return false;
        }
        // Gathers the view's steps in one expression, so that a failure in any of them ends at the
        // single rollback below.
        auto view = [&]() -> std::expected<ActivationResult, SourceViewBuildError> {
            QM_TRY(bind_direct_text_candidate(c, production, *files));
            // The content of `files` is moved out, but the `expected` still holds a value, so the
            // later `!files` check keeps meaning that the files could not be made.
            ActivationResult a = QM_TRY(activate_source_view_candidate(c, std::move(*files)));
            if (origin)
                QM_TRY(insert_source_view_edit_origin(c, a.view.id, r.context.data_space_id, *origin,
                                                      core::system_clock_instance()));
            // The request is settled within the view's savepoint: if the view is undone, the
            // request stays queued or claimed. A request in any other state is left alone, and
            // changing no row is not an error.
            if (r.reocr) {
                auto settled = c.execute("UPDATE material_reocr_requests SET state = 'consumed', settled_at = ?3, "
                                         "failure_reason = NULL WHERE data_space_id = ?1 AND id = ?2 "
                                         "AND state IN ('queued', 'claimed')",
                                         r.reocr->data_space_id, r.reocr->id, core::now_rfc3339());
                if (!settled) return std::unexpected(SourceViewBuildError::database(settled.error()));
            }
            return a;
        }();
        const bool active = view.has_value();
        activated = std::move(view);  // a refused candidate's folder goes with it
        // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow to
        // close it before the shared transaction goes on.
        if (!active) {
            (void)c.exec("ROLLBACK TO material_source_view; RELEASE material_source_view");
            return true;
        }
        // Releasing merely folds the view into the surrounding transaction; it becomes durable
        // with the shared commit.
        if (auto released = c.exec("RELEASE material_source_view"); !released) {
            broken = released.error().text();
            return false;
        }
        if (!p.analysis) return true;
        // A second savepoint, opened after the view's was released, so a failed copy cannot take
        // the view with it.
        if (auto sp = c.exec("SAVEPOINT material_workspace_copy"); !sp) {
            broken = sp.error().text();
            return false;
        }
        // The answer may also be empty, which is neither success nor failure: the copy is then
        // made after the commit by the ensure call further down.
        copied = p.analysis->write_material_workspace_document(c, (*activated)->view.id, r.item.file_name,
                                                               r.item.source_sha256, r.recognised_text);
        if (copied && !*copied) {
            (void)c.exec("ROLLBACK TO material_workspace_copy; RELEASE material_workspace_copy");
            return true;
        }
        if (auto released = c.exec("RELEASE material_workspace_copy"); !released) {
            broken = released.error().text();
            return false;
        }
        return true;
    }, r.write_queued);
    // Asked first, because without a commit the ids held in `first` and `activated` name rows that
    // do not exist. The checks after it follow the order of the phases, so the earliest one that
    // failed decides the outcome.
    if (written.fate == MaterialWriteBatches::Fate::NotCommitted)
        return failed(InitialAnalysisError{InitialAnalysisError::Kind::Database, written.error, {}});
    if (!broken.empty()) return failed(InitialAnalysisError{InitialAnalysisError::Kind::Database, broken, {}});
    if (!first) return failed(std::move(first).error());
    if (!size) return failed_source(size.error());
    // The exclusion lookup behind this call uses another connection and finds the link row because
    // the commit has already happened.
    if (!files) return map_build_error(r, first->link_id, files.error());
    if (!activated) return failed_source("激活未执行");
    if (!*activated) return map_build_error(r, first->link_id, activated->error());
    (*activated)->cleanup.keep();  // the folder is now the committed view's storage
    const std::string view_id = (*activated)->view.id;
    // A failed copy is reported as a failure although the view is committed and stays active.
    if (copied) {
        if (!*copied) return failed(std::move(*copied).error());
    } else if (p.analysis) {
        auto ensured = p.analysis->ensure_material_workspace_document(view_id, r.item.file_name, r.item.source_sha256,
                                                                      r.recognised_text);
        if (!ensured) return failed(std::move(ensured).error());
    }
    return Outcome{Outcome::Activated{view_id}};
}

}  // namespace

// Takes the request by value because a direct read is moved out of it. The early checks pick one
// of two routes; the rest of the body is the locked one, for OCR results and for requests without
// a usable direct text.
MaterializationOutcome materialize_recognized_material(MaterializationRequest r) {
    MaterialPipelineManager& p = *r.pipeline;
    // The identity joins the hash of the source file with that of the recognised text. The same
    // scan read twice with different wording thus gives two documents.
    auto identity = make_content_identity(r.item.source_sha256, core::sha256_hex(r.recognised_text));
    if (!identity) return failed_source(std::string(kContentIdentityInvalid));

    // With the text already read, building the candidate writes no rows,
    // only its own new files, so everything else goes into one write step of
    // the shared transactions (above). The OCR form holds the write lock from
    // the rows to the activation, as it stores the artifact between them.
    if (!r.ocr_result && r.direct_read && r.direct_read->kind == DirectExtractionOutcome::Kind::DirectText)
        return materialize_direct_text(r, *identity);
    // Declared outside the block below so that the lock outlives it. It is released explicitly
    // after the activation, or by leaving the function on any earlier return.
    std::optional<core::FifoMutex::Guard> guard;
    std::expected<FirstCommit, InitialAnalysisError> first =
        std::unexpected(InitialAnalysisError::source("材料管道写入未执行"));
    {
        // The wait for the lock is not tied to a cancellation, so a cancelled job still takes its
        // turn here.
        auto locked = p.write_lock.lock(core::CancelToken::never());
        if (!locked) return failed_source("材料管道写锁不可用");
        guard = std::move(*locked);
        // Commits in its own transaction before anything else happens. The rows therefore survive
        // a later failure, and the lookups below can see them from other connections.
        first = record_material(r, *identity);
    }
    if (!first) return failed(std::move(first).error());
    auto size = material_byte_size(r.item.byte_size);
    if (!size) return failed_source(size.error());
    MaterializedContentVersion version{first->version_id, r.context.data_space_id, first->document_id, first->link_id,
                                       r.item.source_sha256, "verified", *size};

    if (r.ocr_result) {
        // This needs the link id and so comes after the rows, but it comes before the artifact is
        // stored, so that an excluded material leaves no OCR text behind.
        auto excluded = lookup_recognition_exclusion(r, first->link_id);
        if (!excluded) return failed(InitialAnalysisError::of(excluded.error()));
        if (*excluded) return Outcome{Outcome::Excluded{std::move(**excluded)}};
        // A result that does not fit its own expected identity ends the material here, before it
        // can be stored under that identity.
        if (auto ok = check_ocr_result_compatibility(*r.ocr_result, r.ocr_result->expected_identity); !ok) {
            return failed_source(ok.error());
        }
        if (r.ocr_result->store_as_artifact) {
            // For the chosen text a missing artifact service is a failure; for the texts set aside
            // below it just means that they are not kept.
            if (!p.artifacts) return failed_source("OCR artifact 服务不可用");
            auto stored = p.artifacts->store_ocr_artifact(version, *r.ocr_result);
            if (!stored) return failed_source(stored.error());
            // The mark is filed under the artifact's id, which is known only once the artifact has
            // been stored.
            if (r.ocr_result->coverage_state) write_ocr_quality_mark(p.data_root, *stored, *r.ocr_result->coverage_state);
        }
        // Texts weighed and not taken are kept beside it; one that cannot be
        // kept costs a new request next time, not this material.
        for (const auto& other : r.ocr_result->set_aside) {
            if (!other.store_as_artifact || !p.artifacts) continue;
            auto ok = check_ocr_result_compatibility(other, other.expected_identity);
            // An incompatible text is turned into the same error type as a failed store, so that
            // one log branch serves both.
            auto kept = ok ? p.artifacts->store_ocr_artifact(version, other)
                           : std::expected<std::string, std::string>(std::unexpected(ok.error()));
            if (!kept) {
                base::append_diagnostic_log_line("[material-recognition] action=keep_set_aside_ocr engine=" +
                                                 other.identity.engine_id + " outcome=failed reason=" + kept.error());
                continue;
            }
            if (other.coverage_state) write_ocr_quality_mark(p.data_root, *kept, *other.coverage_state);
        }
    }

    RefusingOcrPort refusing;
    ProductionRequest production;
    // With OCR the candidate is produced under the identity the result was checked against,
    // otherwise under the one derived from the source hash.
    production.identity = r.ocr_result ? r.ocr_result->expected_identity : trusted_direct_identity(r.item.source_sha256);
    production.pool = p.pool;
    production.source_views_dir = p.source_views_dir;
    production.material_observation_id = first->observation_id;
    production.extraction = p.extraction.get();
    production.ocr = &refusing;
    production.artifacts = p.artifacts;
    production.options = r.options;
    production.content_version = version;
    production.ocr_text_coverage_state = p.ocr_text_coverage_state;
    // A direct read is handed on just when there is no OCR result to build from. It is moved, so
    // `r.direct_read` must not be used after this line.
    if (!r.ocr_result) production.direct_read = std::move(r.direct_read);
    auto candidate = produce_source_view_candidate(production);
    if (!candidate) return map_build_error(r, first->link_id, candidate.error());
    // Applied before the activation, so the view is committed with the coverage the recognition
    // reported.
    if (r.ocr_result && r.ocr_result->coverage_state) apply_ocr_coverage_state(*candidate, *r.ocr_result->coverage_state);
    std::optional<SourceViewEditOrigin> origin;
    if (r.reocr && r.reocr->based_on_source_view_id) {
        // The origin names what produced the text: engine `e` with model `m` gives `e:m`, and
        // without OCR a fixed text takes its place.
        origin = SourceViewEditOrigin{"forced_reocr", r.reocr->based_on_source_view_id,
                                      r.ocr_result ? r.ocr_result->expected_identity.engine_id + ":" +
                                                         r.ocr_result->expected_identity.model_id
                                                   : std::string("direct-text-no-ocr")};
    }
    AfterActivationHook hook;
    if (r.reocr) {
        // Runs on the activation's transaction, so the request is consumed together with the new
        // view or not at all. The request is captured by copy and the hook does not depend on `r`.
        // Without a request the hook stays empty.
        hook = [reocr = *r.reocr](db::Connection& txn, const std::string&) -> std::expected<void, SourceViewBuildError> {
            auto settled = txn.execute("UPDATE material_reocr_requests SET state = 'consumed', settled_at = ?3, "
                                       "failure_reason = NULL WHERE data_space_id = ?1 AND id = ?2 "
                                       "AND state IN ('queued', 'claimed')",
                                       reocr.data_space_id, reocr.id, core::now_rfc3339());
            if (!settled) return std::unexpected(SourceViewBuildError::database(settled.error()));
            return {};
        };
    }
    std::expected<SourceView, SourceViewBuildError> view =
        std::unexpected(SourceViewBuildError::invalid("激活未执行"));
    {
        auto txn = db::begin_immediate_transaction(*p.pool);
        if (!txn) return failed(InitialAnalysisError::database(txn.error()));  // the candidate is released here
        view = commit_source_view_activation(std::move(*txn), std::move(*candidate), std::move(origin), std::move(hook));
        // The lock ends with the activation. Annotation and the workbench copy below run without
        // it and do not hold up the writes of other materials.
        guard.reset();
    }
    if (!view) return map_build_error(r, first->link_id, view.error());

    // The view id and its text are kept as a pair from here on: annotation replaces both together,
    // so the workbench copy belongs to the view that is active in the end.
    std::string active_id = view->id;
    std::string text = r.recognised_text;
    if (r.ocr_result && r.ocr_result->expected_identity.engine_id != "ai_vision_transcription" &&
        !r.options.audio_to_recognition && p.analysis) {
        // Asked before the annotation starts. A cancelled job skips that extra step but still gets
        // its workbench copy, as its view is already active.
        auto cancelled = p.analysis->analysis_job_cancel_requested(r.context.analysis_job_id);
        if (!cancelled) return failed(std::move(cancelled).error());
        if (!*cancelled && p.vision_pages && p.recognition) {
            AutoAnnotationContext actx{p.pool, p.source_views_dir, p.recognition, p.vision_pages, p.vision_time_limit,
                                       p.vision_gate};
            // When annotation yields nothing, the view and text from the activation stay in use
            // and the material still succeeds.
            if (auto annotated = auto_visual_annotate(actx, r.context.data_space_id, active_id, r.material_path)) {
                active_id = annotated->source_view_id;
                text = std::move(annotated->text);
            }
        }
    }
    if (p.analysis) {
        // An error here is returned although the view is already committed; it stays active
        // without a confirmed copy.
        auto ensured = p.analysis->ensure_material_workspace_document(active_id, r.item.file_name, r.item.source_sha256,
                                                                      text);
        if (!ensured) return failed(std::move(ensured).error());
    }
    return Outcome{Outcome::Activated{std::move(active_id)}};
}

}  // namespace qm::materials
