/*
 * Makes a prepared candidate the active source view of its document link.
 * commit_source_view_activation owns the write transaction and calls
 * activate_source_view_candidate, which checks the files on disk, opens a savepoint and runs
 * activation_steps. Those steps check link, exclusions and scope again inside the transaction,
 * then either reuse an equal active view or insert a new one, retire the old one and activate the
 * new one. The candidate's folder travels beside the rows: it is kept only after a successful
 * commit and otherwise goes with the object that holds it.
 */
#include "case/materials/source_view_activation.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/materials/source_view_revisions.h"

namespace qm::materials {

namespace {

// The three statements must carry the same name, because RELEASE and ROLLBACK TO find the
// savepoint by it. The savepoint nests in the caller's open transaction, so undoing an activation
// leaves the caller's earlier writes in place.
constexpr std::string_view kSavepoint = "SAVEPOINT task10_activate_source_view";
constexpr std::string_view kRelease = "RELEASE SAVEPOINT task10_activate_source_view";
constexpr std::string_view kRollback = "ROLLBACK TO SAVEPOINT task10_activate_source_view";

SourceViewBuildError db_fail(const db::DbError& e) { return SourceViewBuildError::database(e); }

// Keeps a database failure recognisable as one, with its detail, so that callers can tell it from
// a refusal; the other pipeline errors are flattened to their text and reported as an invalid
// candidate.
SourceViewBuildError from_pipeline(const PipelineError& e) {
    if (e.kind == PipelineError::Kind::Database) return {SourceViewBuildError::Kind::Database, e.detail, {}};
    return SourceViewBuildError::invalid(e.text());
}

// Binds the arguments to ?1, ?2 and so on in order and takes the first step. The result is true
// when a row is ready to be read and false when the query gave none; errors of binding and
// stepping both come back as the DbError.
template <typename... Args>
db::DbResult<bool> bind_all(db::Statement& stmt, const Args&... args) {
    QM_TRY(stmt.bind_all(args...));
    return stmt.step();
}

// The steps after the savepoint; any failure rolls the savepoint back.
std::expected<std::pair<SourceView, bool>, SourceViewBuildError> activation_steps(db::Connection& txn,
                                                                                  const SourceViewCandidate& c,
                                                                                  const core::Clock& clock) {
    // Both names refer into the candidate, which the caller keeps alive for the whole call. Each
    // statement below also filters on or writes ds, so that an id from another data space cannot
    // match.
    const auto& v = c.content_version;
    const std::string& ds = c.data_space_id;
    // 3. The link must still be live and bind the document.
    const int64_t touched = QM_TRY_MAP(
        txn.execute("UPDATE document_links SET linked_at = linked_at WHERE id = ?1 AND data_space_id = ?2 "
                    "AND document_id = ?3 AND unlinked_at IS NULL",
                    v.document_link_id, ds, v.document_id),
        db_fail);
    // The update writes linked_at back to itself, so just its row count matters: SQLite counts
    // matched rows even when the value stays the same. A live link gives 1; one that was unlinked,
    // or that belongs to another document, gives 0 and ends the activation before anything is
    // inserted.
    if (touched != 1) return std::unexpected(SourceViewBuildError::invalid("激活前 DocumentLink 已失效"));
    // 4. Exclusions, seen from inside the transaction.
    ExclusionScope scope;
    // prelink_observation_id is left unset, so the lookup goes by root, path, link and source
    // reference, on the same terms as find_material_exclusion, which clears that field.
    scope.data_space_id = ds;
    scope.material_root_id = c.binding.material_root_id;
    scope.relative_path = c.binding.relative_path;
    scope.document_link_id = v.document_link_id;
    scope.source_ref = c.binding.source_ref;
    auto covering = lookup_covering_exclusion(txn, scope);
    if (!covering) return std::unexpected(from_pipeline(covering.error()));
    // Two layers are tested here: the line above handles a lookup that failed, this one a lookup
    // that worked and found an exclusion.
    if (*covering) return std::unexpected(SourceViewBuildError::excluded());
    // 5. Content scope.
    auto scope_stmt = QM_TRY_MAP(txn.prepare(R"SQL(
SELECT count(*) FROM document_content_versions v
JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id
 AND l.document_id = v.document_id AND l.unlinked_at IS NULL
JOIN material_roots r ON r.id = ?6 AND r.data_space_id = v.data_space_id
JOIN material_observations o ON o.id = ?7 AND o.data_space_id = v.data_space_id AND o.material_root_id = r.id
 AND o.document_link_id = l.id AND o.file_identity = l.file_identity AND o.relative_path = ?8
WHERE v.id = ?1 AND v.data_space_id = ?2 AND v.document_id = ?3 AND v.document_link_id = ?4
  AND v.source_sha256 = ?5 AND v.verification_state = 'verified'
  AND ((r.owner_kind = 'case' AND r.owner_id = l.case_file_id)
    OR (r.owner_kind = 'case_series' AND EXISTS (
        SELECT 1 FROM series_material_roots sr
        JOIN series_document_link_bindings b ON b.series_material_root_id = sr.id
         AND b.data_space_id = sr.data_space_id AND b.document_link_id = l.id AND b.unbound_at IS NULL
        WHERE sr.material_root_id = r.id AND sr.data_space_id = r.data_space_id AND sr.unbound_at IS NULL)))
)SQL"),
                                 db_fail);
    // A bare count(*) yields one row even when nothing matches, so the step's true or false says
    // nothing and is dropped; the number in column 0 decides.
    QM_TRY_MAP(bind_all(scope_stmt, v.content_version_id, ds, v.document_id, v.document_link_id, v.source_sha256,
                        c.binding.material_root_id, c.binding.material_observation_id, c.binding.relative_path),
               db_fail);
    // Exactly 1 means that version, live link, root and observation still agree on ids, hash, file
    // identity and path, and that the root belongs to the link's case or to a series bound to the
    // link. The series branch uses EXISTS, so several matching bindings still count as one row. A
    // version that is no longer verified, or an observation at another path, gives 0.
    if (scope_stmt.column_int64(0) != 1) return std::unexpected(SourceViewBuildError::invalid("激活前内容 scope 已失效"));
    // 6. The link's case and the document's identity.
    auto ident = QM_TRY_MAP(txn.prepare("SELECT l.case_file_id AS case_file_id, d.source_sha256 AS source_sha256, "
                                        "d.extracted_text_sha256 AS extracted_text_sha256 FROM document_links l "
                                        "JOIN documents d ON d.id = l.document_id AND d.data_space_id = l.data_space_id "
                                        "WHERE l.id = ?1 AND l.data_space_id = ?2 AND l.document_id = ?3 "
                                        "AND l.unlinked_at IS NULL"),
                            db_fail);
    if (!QM_TRY_MAP(bind_all(ident, v.document_link_id, ds, v.document_id), db_fail)) {
        return std::unexpected(SourceViewBuildError::invalid("激活前无法解析 CaseFile/Document 内容身份"));
    }
    // Case and hashes come from the rows as they stand in this transaction, not from the
    // candidate. The braces fill case file, source hash and extracted text hash in the order of
    // the SELECT, so the two lists must change together.
    LinkedDocumentIdentity identity{QM_TRY_MAP(ident.get<std::string>(0), db_fail),
                                    QM_TRY_MAP(ident.get<std::string>(1), db_fail),
                                    QM_TRY_MAP(ident.get<std::string>(2), db_fail)};
    // 7. An active view that already says the same is reused.
    const bool ocr_origin = c.origin != ProvenanceOrigin::trusted_direct;
    // Equal means same link, content version, quality, backend, text hash and OCR artifact. The
    // artifact is compared with IS because it may be null: with =, null would not match null and a
    // direct text would never be reused. The two OCR origins stand for each other, so a 'new_ocr'
    // candidate can reuse an active 'reused_ocr' view, while a trusted_direct one needs its own
    // origin.
    auto same = QM_TRY_MAP(txn.prepare(R"SQL(
SELECT s.id FROM source_views s
JOIN source_view_provenance p ON p.source_view_id = s.id AND p.data_space_id = s.data_space_id
WHERE s.data_space_id = ?1 AND s.document_link_id = ?2 AND s.content_version_id = ?3 AND s.state = 'active'
  AND s.quality_state = ?4 AND p.extraction_backend = ?5 AND p.text_sha256 = ?6 AND p.ocr_artifact_id IS ?7
  AND (p.origin = ?8 OR (?9 = 1 AND p.origin IN ('new_ocr', 'reused_ocr')))
LIMIT 1)SQL"),
                           db_fail);
    if (QM_TRY_MAP(bind_all(same, ds, v.document_link_id, v.content_version_id, c.quality_state, c.extraction_backend,
                            c.text_sha256, c.ocr_artifact_id, provenance_origin_text(c.origin), ocr_origin ? 1 : 0),
                   db_fail)) {
        // The id is copied into a string before the reset, since the reset gives up the row it is
        // read from.
        const std::string existing = same.column_text(0);
        same.reset();
        SourceView view = QM_TRY(load_active_source_view(txn, existing, ds));
        // The reused view keeps its generation, yet the revision is registered again with the
        // identity just read. Repeating an equal registration is accepted and leaves the stored
        // activated_at alone, so this adds no second generation.
        QM_TRY(register_current_source_view_revision(txn, ds, v.document_id, identity, view.content_generation, clock));
        // False tells the caller that no view was created: the candidate's folder is then not
        // handed on and goes with the candidate.
        return std::pair{std::move(view), false};
    }
    same.reset();
    // 8-9. The new content generation continues every link of the case document
    // (the links first: the data space's views would be read one by one).
    const std::string now = core::now_rfc3339(clock);
    // Takes the larger of the highest registered revision and the highest view revision over all
    // links of this document in this case. Unlinked links are included on purpose of the query,
    // which has no unlinked_at filter: a document moved to a new link with generation 1 on the old
    // one gets 2, not 1. Each coalesce to 0 is needed because SQLite's two-argument max is null if
    // either side is null. CROSS JOIN makes SQLite read the links first.
    auto gen = QM_TRY_MAP(txn.prepare(R"SQL(
SELECT max(
  coalesce((SELECT max(source_view_revision) FROM source_view_revisions
             WHERE data_space_id = ?1 AND case_file_id = ?2 AND document_id = ?3), 0),
  coalesce((SELECT max(s.revision) FROM document_links l
             CROSS JOIN source_views s ON s.document_link_id = l.id AND s.data_space_id = l.data_space_id
            WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.document_id = ?3), 0))
)SQL"),
                          db_fail);
    QM_TRY_MAP(bind_all(gen, ds, identity.case_file_id, v.document_id), db_fail);
    const int64_t largest = gen.column_int64(0);
    gen.reset();
    // Checked before the addition, as adding 1 to INT64_MAX would be signed overflow, which is
    // undefined in C++. With no earlier view largest is 0 and the first generation is 1.
    if (largest == INT64_MAX) return std::unexpected(SourceViewBuildError::invalid("SourceView 内容代际分配溢出"));
    const int64_t generation = largest + 1;
    // 10-14. The view and its immutable rows.
    QM_TRY_MAP(txn.execute("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, "
                           "markdown_ref, quality_state, revision, row_revision, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, 'candidate', ?5, ?6, ?7, 0, ?8)",
                           c.id, ds, v.document_link_id, v.content_version_id, c.markdown_ref, c.quality_state,
                           generation, now),
               db_fail);
    // Backend, artifact, text hash and origin stored here are what step 7 compares when the next
    // candidate for this link arrives.
    QM_TRY_MAP(txn.execute("INSERT INTO source_view_provenance (source_view_id, data_space_id, origin, "
                           "extraction_backend, ocr_artifact_id, text_sha256, structure_json, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           c.id, ds, provenance_origin_text(c.origin), c.extraction_backend, c.ocr_artifact_id,
                           c.text_sha256, c.structure_json, now),
               db_fail);
    // A missing artifact or version and differing hashes count as success inside the transfer, so
    // only a database failure there stops the activation, and it is reported as an OCR failure.
    if (c.ocr_artifact_id) {
        auto handed = transfer_ocr_artifact_ownership(txn, ds, *c.ocr_artifact_id, v.content_version_id);
        if (!handed) return std::unexpected(SourceViewBuildError::ocr_failed(handed.error()));
    }
    QM_TRY_MAP(txn.execute("INSERT INTO source_view_source_bindings (source_view_id, data_space_id, material_root_id, "
                           "material_observation_id, prelink_material_observation_id, source_ref, relative_path, "
                           "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           c.id, ds, c.binding.material_root_id, c.binding.material_observation_id,
                           c.binding.prelink_material_observation_id, c.binding.source_ref, c.binding.relative_path,
                           now),
               db_fail);
    for (const auto& page : c.pages) {
        QM_TRY_MAP(txn.execute("INSERT INTO source_view_pages (source_view_id, data_space_id, page_number, text_ref, "
                               "image_ref, content_sha256, created_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6)",
                               c.id, ds, page.page_number, page.text_ref, page.content_sha256, now),
                   db_fail);
    }
    // Writes the generation into the table that step 8 reads, so the next activation for this case
    // and document counts on from it.
    QM_TRY(register_current_source_view_revision(txn, ds, v.document_id, identity, generation, clock));
    // 16. Retire the link's current view by compare-and-set.
    auto current = QM_TRY_MAP(txn.prepare("SELECT id, row_revision FROM source_views WHERE data_space_id = ?1 "
                                          "AND document_link_id = ?2 AND state = 'active'"),
                              db_fail);
    if (QM_TRY_MAP(bind_all(current, ds, v.document_link_id), db_fail)) {
        // Id and row revision are copied out and the SELECT is reset before the UPDATE changes the
        // row it was reading.
        const std::string old_id = current.column_text(0);
        const int64_t old_revision = current.column_int64(1);
        current.reset();
        const int64_t retired = QM_TRY_MAP(
            txn.execute("UPDATE source_views SET state = 'retired', retired_at = ?3, row_revision = row_revision + 1 "
                        "WHERE id = ?1 AND data_space_id = ?2 AND state = 'active' AND row_revision = ?4",
                        old_id, ds, now, old_revision),
            db_fail);
        // The update matches only while the row is still active at the revision just read. Zero
        // rows means it has changed since, and the error makes the caller roll back the new view's
        // rows too.
        if (retired != 1) return std::unexpected(SourceViewBuildError::invalid("旧 active SourceView 退役 CAS 失败"));
    }
    current.reset();
    // 17. Activate the candidate.
    const int64_t activated = QM_TRY_MAP(
        txn.execute("UPDATE source_views SET state = 'active', activated_at = ?3, row_revision = row_revision + 1 "
                    "WHERE id = ?1 AND data_space_id = ?2 AND state = 'candidate' AND row_revision = 0",
                    c.id, ds, now),
        db_fail);
    // The old view has been retired by now, so the link passes from one active view to none to one
    // and never holds two. Any count but 1 means the row is no longer the untouched candidate
    // inserted above.
    if (activated != 1) return std::unexpected(SourceViewBuildError::invalid("candidate 激活 CAS 失败"));
    // The row as inserted above, now active at row revision 1.
    SourceView view{c.id, ds, v.document_link_id, v.content_version_id, c.markdown_ref, c.quality_state, generation, 1};
    // True marks a newly created view, whose markdown and pages live in the candidate's folder, so
    // the caller must carry that folder on.
    return std::pair{std::move(view), true};
}

}  // namespace

// Works on a pooled connection of its own, outside any activation, so the answer can be out of
// date by the time a view is activated; step 4 therefore asks again inside the transaction. The
// scope is copied to clear its prelink observation without touching the caller's.
std::expected<bool, SourceViewBuildError> find_material_exclusion(db::Pool& pool, const ExclusionScope& scope) {
    auto conn = QM_TRY_MAP(pool.acquire(), db_fail);
    ExclusionScope plain = scope;
    plain.prelink_observation_id.reset();
    auto found = lookup_covering_exclusion(conn.get(), plain);
    if (!found) return std::unexpected(from_pipeline(found.error()));
    return found->has_value();
}

// Finds the view by id and data space, and only while it is active. A retired, candidate or
// unknown id is reported as a row-not-found database error rather than as an empty result.
std::expected<SourceView, SourceViewBuildError> load_active_source_view(db::Connection& conn,
                                                                        std::string_view source_view_id,
                                                                        std::string_view data_space_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT id, data_space_id, document_link_id, content_version_id, markdown_ref, "
                                        "quality_state, revision, row_revision FROM source_views "
                                        "WHERE id = ?1 AND data_space_id = ?2 AND state = 'active'"),
                           db_fail);
    if (!QM_TRY_MAP(bind_all(stmt, source_view_id, data_space_id), db_fail)) {
        return std::unexpected(db_fail(db::DbError::row_not_found()));
    }
    SourceView view;
    view.id = QM_TRY_MAP(stmt.get<std::string>(0), db_fail);
    view.data_space_id = QM_TRY_MAP(stmt.get<std::string>(1), db_fail);
    view.document_link_id = QM_TRY_MAP(stmt.get<std::string>(2), db_fail);
    view.content_version_id = QM_TRY_MAP(stmt.get<std::string>(3), db_fail);
    view.markdown_ref = QM_TRY_MAP(stmt.get<std::string>(4), db_fail);
    view.quality_state = QM_TRY_MAP(stmt.get<std::string>(5), db_fail);
    // The two numbers differ: revision is the content generation, fixed when the view is inserted,
    // while row_revision counts changes of the row and guards the compare-and-set updates, going
    // from 0 at insert to 1 when activated and 2 when retired.
    view.content_generation = QM_TRY_MAP(stmt.get<int64_t>(6), db_fail);
    view.row_revision = QM_TRY_MAP(stmt.get<int64_t>(7), db_fail);
    return view;
}

std::expected<ActivationResult, SourceViewBuildError> activate_source_view_candidate(db::Connection& txn,
                                                                                     SourceViewCandidate candidate,
                                                                                     const core::Clock& clock) {
    // The candidate's folder goes when this returns, unless the new view keeps it.
    if (auto ok = verify_source_file_before_activation(candidate); !ok) {
        return std::unexpected(SourceViewBuildError::invalid(ok.error()));
    }
    // Both file checks come before the savepoint, so a refusal here has nothing to roll back. They
    // compare the disk with what the candidate was built from, which the database steps cannot
    // see.
    if (auto ok = verify_candidate_files_before_activation(candidate); !ok) {
        return std::unexpected(SourceViewBuildError::invalid(ok.error()));
    }
    QM_TRY_MAP(txn.exec(kSavepoint), db_fail);
    auto steps = activation_steps(txn, candidate, clock);
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE must follow to
    // close it. Their results are ignored so that the caller gets the error of the step that
    // failed.
    if (!steps) {
        (void)txn.exec(kRollback);
        (void)txn.exec(kRelease);
        return std::unexpected(std::move(steps).error());
    }
    // A failed release is treated like a failed step: the writes are undone and the release is
    // tried once more, so the caller does not get a view whose savepoint was not closed.
    if (auto released = txn.exec(kRelease); !released) {
        (void)txn.exec(kRollback);
        (void)txn.exec(kRelease);
        return std::unexpected(db_fail(released.error()));
    }
    ActivationResult result{std::move(steps->first), {}};
    // For a new view the folder moves into the result, whose holder must call keep() after the
    // commit. For a reused view cleanup stays empty and the candidate's folder goes when this
    // function's parameter is destroyed.
    if (steps->second) result.cleanup = std::move(candidate.folder);
    return result;
}

std::expected<void, SourceViewBuildError> insert_source_view_edit_origin(db::Connection& txn,
                                                                         std::string_view source_view_id,
                                                                         std::string_view data_space_id,
                                                                         const SourceViewEditOrigin& origin,
                                                                         const core::Clock& clock) {
    std::optional<std::string> evidence;
    // The cut counts Unicode scalars, not bytes, so a multi-byte character is never split: 250
    // three-byte characters, 750 bytes, become 200 characters in 600 bytes. Absent evidence stays
    // absent.
    if (origin.evidence) evidence = std::string(core::prefix_scalars(*origin.evidence, 200));
    QM_TRY_MAP(txn.execute("INSERT INTO source_view_edit_origins (source_view_id, data_space_id, edit_kind, "
                           "based_on_source_view_id, evidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           source_view_id, data_space_id, origin.edit_kind, origin.based_on_source_view_id, evidence,
                           core::now_rfc3339(clock)),
               db_fail);
    return {};
}

// Takes the transaction by value, so each early return destroys it uncommitted along with the
// result that holds the folder. Rows and files of a failed attempt thus go together.
std::expected<SourceView, SourceViewBuildError> commit_source_view_activation(
    db::WriteTxn txn, SourceViewCandidate candidate, std::optional<SourceViewEditOrigin> edit_origin,
    AfterActivationHook hook, const core::Clock& clock) {
    // Copied first, because the candidate is moved away in the next statement while the edit
    // origin still needs its data space.
    const std::string data_space_id = candidate.data_space_id;
    ActivationResult result = QM_TRY(activate_source_view_candidate(txn.conn(), std::move(candidate), clock));
    // This and the hook also run when an existing view was reused, with that view's id. Both come
    // before the commit, so a failure in either undoes the activation as well.
    if (edit_origin) QM_TRY(insert_source_view_edit_origin(txn.conn(), result.view.id, data_space_id, *edit_origin, clock));
    if (hook) QM_TRY(hook(txn.conn(), result.view.id));
    QM_TRY_MAP(txn.commit(), db_fail);
    // Must follow the commit: kept earlier, the folder would outlive a commit that failed and
    // belong to no view.
    result.cleanup.keep();  // the folder is now the committed view's storage
    return std::move(result.view);
}

// Reads the artifact's owner and hash, then the target version's hash, and changes the owner only
// when the hashes agree. Errors are plain strings that name the stage; activation_steps wraps them
// as OCR failures.
std::expected<void, std::string> transfer_ocr_artifact_ownership(db::Connection& txn, std::string_view data_space_id,
                                                                 std::string_view artifact_id,
                                                                 std::string_view content_version_id) {
    auto artifact = txn.prepare("SELECT content_version_id, source_sha256 FROM ocr_artifacts "
                                "WHERE id = ?1 AND data_space_id = ?2");
    if (!artifact) return std::unexpected("读取 OCR artifact 归属失败: " + artifact.error().text());
    auto has = bind_all(*artifact, artifact_id, data_space_id);
    if (!has) return std::unexpected("读取 OCR artifact 归属失败: " + has.error().text());
    if (!*has) {
        base::append_diagnostic_log_line("[ocr-ownership] 跳过归属交接：artifact 行不存在");
        return {};
    }
    const std::string owner = artifact->column_text(0);
    const std::string artifact_sha = artifact->column_text(1);
    artifact->reset();
    // The usual case for an artifact already held by this version: nothing is written and the
    // target is not looked up.
    if (owner == content_version_id) return {};
    auto target = txn.prepare("SELECT source_sha256 FROM document_content_versions WHERE id = ?1 AND data_space_id = ?2");
    if (!target) return std::unexpected("读取 OCR artifact 归属目标失败: " + target.error().text());
    auto found = bind_all(*target, content_version_id, data_space_id);
    if (!found) return std::unexpected("读取 OCR artifact 归属目标失败: " + found.error().text());
    if (!*found) {
        base::append_diagnostic_log_line("[ocr-ownership] 跳过归属交接：目标 content version 不存在");
        return {};
    }
    const std::string target_sha = target->column_text(0);
    target->reset();
    // An artifact read from other bytes must not be credited to this version, so it stays with its
    // present owner. The activation goes on, and the diagnostic log is the only trace of the skip.
    if (target_sha != artifact_sha) {
        base::append_diagnostic_log_line("[ocr-ownership] 跳过归属交接：目标 content version 内容哈希不一致");
        return {};
    }
    auto moved = txn.execute("UPDATE ocr_artifacts SET content_version_id = ?3 WHERE id = ?1 AND data_space_id = ?2",
                             artifact_id, data_space_id, content_version_id);
    if (!moved) return std::unexpected("交接 OCR artifact 归属失败: " + moved.error().text());
    return {};
}

}  // namespace qm::materials
