// The report commit: one reporter write becomes the next version of the
// case's report document, with its read coverage, write receipt, advanced
// head and, for an incremental round, its lineage and coverage proofs. Every
// step runs on the caller's transaction; the schema's guards repeat the same
// conditions.
#include <fmt/format.h>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"

namespace qm::overview_report {

namespace {

// Turns a reporter's markdown into a stored report version inside a transaction that the caller
// owns. commit_case_overview_report first proves that the write is allowed: authorization,
// coverage, catalog scope, then the state of job and run. It next finds or creates the head and
// its document, saves the new body, and inserts the version, coverage and receipt rows before
// advancing the head. The order matters because later rows carry ids and version numbers produced
// by earlier steps. load_catalog_on supplies the frozen catalog, whose entries go into the
// document body. A failed step returns at once and leaves earlier writes in the transaction.
ReportError dbe(const db::DbError& e) { return ReportError::database(e); }

// Runs a statement with bound arguments and turns a database error into a ReportError, so callers
// can use plain QM_TRY on the result. Stepping the statement can fail separately and is mapped
// where it happens.
template <class... A>
ReportResult<db::Statement> query(db::Connection& c, std::string_view sql, const A&... args) {
    return QM_TRY_MAP(c.query(sql, args...), dbe);
}

// The data space's one execution principal, the author of the host's saves.
ReportResult<std::string> host_principal(db::Connection& c, std::string_view data_space_id) {
    // Two rows are enough to tell one principal from several, so the query stops there.
    auto st = QM_TRY(query(c, "SELECT id FROM execution_principals WHERE data_space_id = ? ORDER BY id LIMIT 2",
                           std::string(data_space_id)));
    std::vector<std::string> ids;
    while (QM_TRY_MAP(st.step(), dbe)) ids.push_back(st.column_text(0));
    // Neither case is settled by picking a row: with none there is no author to record, and with
    // two the choice would be arbitrary.
    if (ids.size() != 1)
        return std::unexpected(ReportError::invalid_state(
            ids.empty() ? "DataSpace 没有本地 principal" : "DataSpace 有多于一个本地 principal"));
    return ids.front();
}

// Guards the step from unsigned counts to the signed integers bound to the database.
// 9223372036854775807 passes; one more is refused with the caller's message instead of wrapping to
// a negative number.
ReportResult<int64_t> to_signed(uint64_t v, std::string_view message) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(ReportError::invalid_input(std::string(message)));
    return static_cast<int64_t>(v);
}

}  // namespace

// Reads a catalog and its entries through the given connection, so within a transaction it sees
// that transaction's own state. An unknown id gives an empty optional, while a catalog row without
// entries is an error.
ReportResult<std::optional<JobSourceSet>> load_catalog_on(db::Connection& c, std::string_view data_space_id,
                                                          std::string_view source_set_id) {
    // The data space is part of the key, so a catalog id belonging to another space reads as not
    // found.
    auto st = QM_TRY(query(c,
                           "SELECT id, data_space_id, analysis_job_id, case_file_id, material_root_id, "
                           "catalog_revision, source_manifest_sha256, catalog_manifest_sha256 FROM "
                           "case_overview_material_catalogs WHERE id = ? AND data_space_id = ?",
                           std::string(source_set_id), std::string(data_space_id)));
    if (!QM_TRY_MAP(st.step(), dbe)) return std::optional<JobSourceSet>();
    JobSourceSet set;
    set.source_set_id = st.column_text(0);
    set.data_space_id = st.column_text(1);
    set.analysis_job_id = st.column_text(2);
    set.case_id = st.column_text(3);
    set.material_root_id = st.column_text(4);
    set.catalog_revision = st.column_int64(5);
    set.source_manifest_sha256 = st.column_text(6);
    set.catalog_manifest_sha256 = st.column_text(7);
    // Entries are fetched by the ids just read from the catalog row. The ordering by ordinal fixes
    // their sequence in the set, which is the sequence handed on to the document builder.
    auto es = QM_TRY(query(c,
                           "SELECT ordinal, catalog_item_ref, source_ref, source_view_id, source_view_revision, "
                           "content_version_id, file_name, material_type, controlled_summary, processing_status, "
                           "page_count, token_estimate FROM case_overview_material_catalog_entries WHERE "
                           "catalog_id = ? AND data_space_id = ? ORDER BY ordinal",
                           set.source_set_id, set.data_space_id));
    while (QM_TRY_MAP(es.step(), dbe)) {
        JobSourceSetEntry e;
        e.ordinal = es.column_int64(0);
        e.catalog_item_ref = es.column_text(1);
        // This column and the next three are read as optionals, so that an absent value stays
        // distinct from empty text or zero.
        e.source_ref = es.column_optional_text(2);
        e.source_view_id = es.column_optional_text(3);
        e.source_view_revision = es.column_optional_int64(4);
        e.content_version_id = es.column_optional_text(5);
        e.file_name = es.column_text(6);
        e.material_type = es.column_text(7);
        e.controlled_summary = es.column_text(8);
        e.processing_status = es.column_text(9);
        e.page_count = es.column_int64(10);
        e.token_estimate = es.column_int64(11);
        set.entries.push_back(std::move(e));
    }
    // A catalog row alone is not accepted as an empty catalog: the caller gets an error, not a set
    // with nothing in it.
    if (set.entries.empty()) return std::unexpected(ReportError::invalid_state("案件总览目录条目缺失"));
    return std::optional<JobSourceSet>(std::move(set));
}

// Neither begins nor commits a transaction. On any error the caller has to roll back, because a
// document, version or receipt may already have been written by then. The returned ids likewise
// become durable only when the caller commits.
ReportResult<CommittedReport> commit_case_overview_report(db::Connection& txn, const ReportCommitRequest& r) {
    const JobSourceSetAuthorization& frozen = r.authorization;
    const std::string& space = r.data_space_id;
    const std::string& case_id = frozen.case_id;
    // Steps 1-4: the authorization, proved again inside the transaction.
    JobSourceSetAuthorization current;
    // An authorization the caller has already looked up takes precedence, and the authorizer is
    // then not called. Both paths meet in the same comparison with the frozen one.
    if (r.looked_up) {
        current = *r.looked_up;
    } else {
        if (!r.authorize)
            return std::unexpected(ReportError::invalid_state("Reporter 授权检查未接入，无法落盘案件总览"));
        current = QM_TRY(r.authorize(txn, space, r.binding));
    }
    if (!(current == frozen)) return std::unexpected(ReportError::invalid_input("Reporter write authorization 已漂移"));
    // Step 6: a report rests on at least one deep read, or on inherited proofs.
    if (r.coverage.deep_item_refs.empty()) {
        // Without a deep read in this round, a single inherited item is enough, whether its
        // disposition is deep, summary or unread. An empty deep list with one inherited_summary
        // item passes; the same list without an incremental basis is refused.
        bool inherited = false;
        if (r.incremental)
            for (const auto& item : r.incremental->items)
                inherited |= item.disposition == ItemDisposition::inherited_deep ||
                             item.disposition == ItemDisposition::inherited_summary ||
                             item.disposition == ItemDisposition::inherited_unread;
        if (!inherited) return std::unexpected(ReportError::invalid_input("案件总览写入前必须至少深读一份受治理正文"));
    }
    // Step 7: the frozen catalog.
    auto catalog = QM_TRY(load_catalog_on(txn, space, frozen.source_set_id));
    // The test for a missing catalog must stay first, since the comparisons after it dereference
    // the optional. Both manifest hashes are compared as well as the ids, so a catalog with the
    // right id but other contents is also refused.
    if (!catalog || catalog->analysis_job_id != frozen.analysis_job_id || catalog->case_id != case_id ||
        catalog->material_root_id != frozen.material_root_id ||
        catalog->source_manifest_sha256 != frozen.source_manifest_sha256 ||
        catalog->catalog_manifest_sha256 != frozen.catalog_manifest_sha256)
        return std::unexpected(ReportError::invalid_input("Reporter write catalog scope 已漂移"));
    // Steps 8-9: the document and the coverage columns.
    const ReportReadCoverage coverage = normalize_report_coverage(r.coverage);
    // The body is built from the markdown, the catalog entries and the normalized coverage
    // together, so the stored text is the builder's result and not the markdown as received.
    const std::string body = QM_TRY(build_case_overview_document(r.markdown, catalog->entries, coverage));
    // Hashes the finished body, the same string that is saved below. This one value goes into both
    // the version and the receipt row; find_current_receipt joins on their equality and later
    // hashes the saved body against it.
    const std::string body_sha256 = core::sha256_hex(body);
    // The lists are encoded from the same normalized coverage that gives the counts below.
    // Counting the raw request instead could make deep_count differ from the length of the stored
    // list, and deep_list_valid rejects a receipt in that state.
    const EncodedCoverage encoded = QM_TRY(encode_coverage_lists(coverage));
    const int64_t deep_count = QM_TRY(to_signed(coverage.deep_item_refs.size(), "案件总览 deep coverage 过大"));
    const int64_t summary_count = QM_TRY(to_signed(coverage.summary_item_refs.size(), "案件总览 summary coverage 过大"));
    const int64_t unread_count = QM_TRY(to_signed(coverage.unread_item_refs.size(), "案件总览 unread coverage 过大"));
    const int64_t failed_count = QM_TRY(to_signed(coverage.failed_item_refs.size(), "案件总览 failed coverage 过大"));
    const int64_t tokens = QM_TRY(to_signed(coverage.cumulative_input_tokens, "案件总览累计输入 token 溢出"));
    // These checks come before the first write, so a malformed id is refused while the transaction
    // is still untouched by this function.
    if (!core::is_uuid(space)) return std::unexpected(ReportError::invalid_input("Reporter DataSpace ID 无效"));
    if (!core::is_uuid(frozen.workspace_id))
        return std::unexpected(ReportError::invalid_input("Reporter Workspace ID 无效"));
    // Taken once, so the rows this function inserts itself and the head update carry the same
    // timestamp.
    const std::string now = core::now_rfc3339();
    const std::string& run_id = r.binding.run_id;
    const std::string& session_id = r.binding.session_id;

    // Step 10: the write authority, inside the transaction.
    {
        // Counts the one session row that ties everything together: its catalog, a running job
        // with an open publication fence and the frozen revision, and a running background run of
        // that job and session with the job's capability snapshot. A cancel request for the job
        // removes the row. The job revision and run id are bound first because their placeholders
        // sit in the joins, ahead of the WHERE clause.
        auto st = QM_TRY(query(
            txn,
            "SELECT COUNT(*) FROM case_overview_reporter_sessions rs "
            "JOIN case_overview_material_catalogs c ON c.id = rs.catalog_id AND c.data_space_id = rs.data_space_id "
            " AND c.analysis_job_id = rs.analysis_job_id AND c.case_file_id = rs.case_file_id "
            " AND c.material_root_id = rs.material_root_id AND c.source_manifest_sha256 = rs.source_manifest_sha256 "
            " AND c.catalog_manifest_sha256 = rs.catalog_manifest_sha256 "
            "JOIN analysis_jobs j ON j.id = rs.analysis_job_id AND j.data_space_id = rs.data_space_id "
            " AND j.owner_kind = 'case_file' AND j.owner_id = rs.case_file_id AND j.material_root_id = rs.material_root_id "
            " AND j.state = 'running' AND j.publication_fence_state = 'open' AND j.revision = ? "
            "JOIN agent_runs ru ON ru.id = ? AND ru.data_space_id = rs.data_space_id AND ru.session_id = rs.session_id "
            " AND ru.capability_snapshot_id = j.capability_snapshot_id AND ru.state = 'running' "
            " AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background' "
            " AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id "
            "WHERE rs.session_id = ? AND rs.data_space_id = ? AND rs.analysis_job_id = ? AND rs.catalog_id = ? "
            " AND rs.catalog_manifest_sha256 = ? AND rs.case_file_id = ? AND NOT EXISTS (SELECT 1 FROM "
            " analysis_job_cancel_requests cr WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)",
            frozen.analysis_job_revision, run_id, session_id, space, frozen.analysis_job_id, frozen.source_set_id,
            frozen.catalog_manifest_sha256, case_id));
        // COUNT(*) without grouping yields a row even when nothing matches, so lost authority
        // shows up as 0 and not as a missing row.
        QM_TRY_MAP(st.step_row(), dbe);
        // Every cause gets the same fence_closed error: a finished job, a changed revision, a
        // cancel request and a stopped run are not told apart here.
        if (st.column_int64(0) != 1) return std::unexpected(ReportError::fence_closed());
    }
    // Resolved before the head is touched, because the same principal authors both a newly created
    // document and the saved version.
    const std::string principal = QM_TRY(host_principal(txn, space));

    // Step 11: the head, created with its dedicated document on first write.
    std::string head_id, document_id;
    // The starting values equal what the INSERT below gives a new head, version 0 and revision 1.
    // A first write therefore needs no second read, and its compare-and-set later looks for
    // exactly 0 and 1.
    int64_t expected_version = 0, expected_revision = 1;
    {
        auto st = QM_TRY(query(txn,
                               "SELECT id, workspace_id, document_id, current_report_version, revision FROM "
                               "case_overview_report_heads WHERE data_space_id = ? AND case_file_id = ?",
                               space, case_id));
        if (QM_TRY_MAP(st.step(), dbe)) {
            // A head keeps the workspace it was created with. A write authorized for another
            // workspace stops here instead of moving the document.
            if (st.column_text(1) != frozen.workspace_id)
                return std::unexpected(ReportError::invalid_input("案件总览专用文档已绑定其他 Workspace"));
            head_id = st.column_text(0);
            document_id = st.column_text(2);
            expected_version = st.column_int64(3);
            expected_revision = st.column_int64(4);
        } else {
            // The document has to exist first, because the head row stores its id.
            auto created =
                workbench::create_workbench_document(txn, {space, frozen.workspace_id, "案件总览", principal});
            if (!created)
                return std::unexpected(ReportError::invalid_input("创建案件总览专用文档失败：" + created.error().text()));
            document_id = created->id;
            head_id = core::new_uuid_v4();
            // The head starts as 'empty' at version 0 and becomes 'current' only in the update at
            // the end. It is inserted now because the version, coverage and receipt steps need a
            // head id to refer to.
            QM_TRY_MAP(txn.execute("INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, "
                                   "workspace_id, document_id, current_report_version, freshness_state, "
                                   "projection_state, revision, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, "
                                   "'empty', 'not_projected', 1, ?, ?)",
                                   head_id, space, case_id, frozen.workspace_id, document_id, now, now),
                       dbe);
        }
    }
    // Step 12: the document, locked by its revision.
    int64_t document_revision = 0, document_version = 0;
    {
        // Read back even for a document created a moment ago, so both paths take the revision and
        // version from the table and not from an assumption about new documents. An archived
        // document, or one in another workspace, counts as unavailable.
        auto st = QM_TRY(query(txn,
                               "SELECT revision, current_version FROM workbench_documents WHERE id = ? AND "
                               "data_space_id = ? AND workspace_id = ? AND archived_at IS NULL",
                               document_id, space, frozen.workspace_id));
        if (!QM_TRY_MAP(st.step(), dbe))
            return std::unexpected(ReportError::invalid_input("案件总览专用 Workbench 文档不可用"));
        // The revision goes into the save as the state this write expects; the version is kept to
        // check the result afterwards.
        document_revision = st.column_int64(0);
        document_version = st.column_int64(1);
    }
    if (!core::is_uuid(document_id)) return std::unexpected(ReportError::invalid_input("案件总览专用文档 ID 无效"));
    // Step 13: the document's next version, written by this run.
    auto saved = workbench::save_workbench_document_version(
        txn, {space, document_id, document_revision, body, principal, run_id, session_id});
    if (!saved)
        return std::unexpected(ReportError::invalid_input("写入案件总览 Workbench 版本失败：" + saved.error().text()));
    // A document that stood at version 5 must come back as 6. Any other number means that the save
    // did not directly follow the state read above.
    if (saved->version != document_version + 1)
        return std::unexpected(ReportError::invalid_input("案件总览 Workbench version 未连续前进"));

    // Step 14: the immutable report version.
    CommittedReport out;
    out.report_head_id = head_id;
    out.report_version_id = core::new_uuid_v4();
    // Report versions count on the head and document versions on the document, so the two can
    // differ. A head at 2 whose document stands at 5 yields report version 3 with document version
    // 6.
    out.report_version = expected_version + 1;
    out.workbench_document_id = document_id;
    out.workbench_document_version = saved->version;
    out.body_sha256 = body_sha256;
    // Comes before coverage, receipt and lineage, which all carry its id. The origin 'generated'
    // matters to readers: the receipt query in find_current_receipt accepts no other kind.
    QM_TRY_MAP(txn.execute("INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                           "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                           "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, "
                           "writer_session_id, created_at) VALUES (?, ?, ?, ?, ?, 'generated', ?, ?, ?, ?, ?, ?, ?, "
                           "?, ?)",
                           out.report_version_id, space, case_id, head_id, out.report_version, frozen.source_set_id,
                           frozen.catalog_manifest_sha256, document_id, out.workbench_document_version, body_sha256,
                           frozen.analysis_job_id, run_id, session_id, now),
               dbe);
    // Step 15: the read coverage, then the receipt.
    QM_TRY_MAP(txn.execute("INSERT INTO case_overview_report_read_coverages (report_version_id, data_space_id, "
                           "case_file_id, catalog_id, catalog_manifest_sha256, deep_item_refs_json, "
                           "summary_item_refs_json, unread_item_refs_json, failed_item_refs_json, deep_count, "
                           "summary_count, unread_count, failed_count, cumulative_input_tokens, created_at) VALUES "
                           "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           out.report_version_id, space, case_id, frozen.source_set_id,
                           frozen.catalog_manifest_sha256, encoded.deep, encoded.summary, encoded.unread,
                           encoded.failed, deep_count, summary_count, unread_count, failed_count, tokens, now),
               dbe);
    out.receipt_id = core::new_uuid_v4();
    // Repeats the ids, hashes and document version of the version row instead of only pointing to
    // it. find_current_receipt joins on these columns one by one, so a value that differed between
    // the two rows would make the receipt impossible to find.
    QM_TRY_MAP(txn.execute("INSERT INTO case_overview_report_write_receipts (receipt_id, data_space_id, case_file_id, "
                           "analysis_job_id, catalog_id, catalog_manifest_sha256, report_head_id, report_version_id, "
                           "workbench_document_id, workbench_document_version, body_sha256, writer_run_id, "
                           "writer_session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           out.receipt_id, space, case_id, frozen.analysis_job_id, frozen.source_set_id,
                           frozen.catalog_manifest_sha256, head_id, out.report_version_id, document_id,
                           out.workbench_document_version, body_sha256, run_id, session_id, now),
               dbe);
    // Step 16: the head advances by compare-and-set.
    const int64_t moved = QM_TRY_MAP(
        txn.execute("UPDATE case_overview_report_heads SET current_report_version = ?, freshness_state = 'current', "
                    "current_catalog_id = ?, current_catalog_manifest_sha256 = ?, stale_reason = NULL, stale_at = NULL, "
                    "projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE "
                    "'stale' END, revision = revision + 1, updated_at = ? WHERE id = ? AND data_space_id = ? AND "
                    "case_file_id = ? AND current_report_version = ? AND revision = ?",
                    out.report_version, frozen.source_set_id, frozen.catalog_manifest_sha256, now, head_id, space,
                    case_id, expected_version, expected_revision),
        dbe);
    // The update matches only if both version and revision are still those read earlier. From
    // version 2 and revision 7 the head moves to 3 and 8; a writer still holding 2 and 7 then
    // changes no row and fails here. Its version, coverage and receipt rows are already in the
    // transaction, so this error must lead to a rollback.
    if (moved != 1) return std::unexpected(ReportError::invalid_input("案件总览 report head CAS 失败"));

    // Step 17: the lineage of an incremental round and its per-item proofs.
    if (r.incremental) {
        const IncrementalReportBasis& basis = *r.incremental;
        // A set, so that the stored deep count is the number of distinct catalog refs; the
        // inherited count goes up once per item. Items a, a and b read now plus c inherited give 2
        // and 1.
        std::set<std::string> deep_now;
        int64_t inherited = 0;
        for (const auto& item : basis.items) {
            if (item.disposition == ItemDisposition::current_deep_read) deep_now.insert(item.catalog_item_ref);
            if (item.disposition == ItemDisposition::inherited_deep ||
                item.disposition == ItemDisposition::inherited_summary ||
                item.disposition == ItemDisposition::inherited_unread)
                ++inherited;
        }
        // Lineage exists only for a round that read something deeply itself. If the basis holds
        // inherited items alone, the report is still committed, but no lineage or proof is written
        // and out.lineage_id keeps its initial value.
        if (!deep_now.empty()) {
            const std::string lineage_id = core::new_uuid_v4();
            // Ties the new version to the base version, catalog and change set given in the basis.
            // It has to precede the proofs, since each of them stores lineage_id.
            QM_TRY_MAP(txn.execute("INSERT INTO case_overview_incremental_report_lineages (id, data_space_id, "
                                   "case_file_id, report_head_id, report_version_id, report_version, "
                                   "base_report_version_id, base_report_version, base_body_sha256, base_catalog_id, "
                                   "base_catalog_manifest_sha256, change_set_id, change_set_manifest_sha256, "
                                   "current_deep_read_count, inherited_count, mode_version, created_at) VALUES (?, ?, "
                                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'case_overview_incremental_v1', ?)",
                                   lineage_id, space, case_id, head_id, out.report_version_id, out.report_version,
                                   basis.base.report_version_id, basis.base.report_version, basis.base.body_sha256,
                                   basis.base.catalog_id, basis.base.catalog_manifest_sha256, basis.change_set_id,
                                   basis.change_set_manifest_sha256, static_cast<int64_t>(deep_now.size()), inherited,
                                   now),
                       dbe);
            // Writes one proof per item of the basis, whatever its disposition, so the number of
            // proofs can exceed the two counts in the lineage row. Each holds the item's current
            // and base identity side by side.
            for (const auto& item : basis.items)
                QM_TRY_MAP(txn.execute("INSERT INTO case_overview_incremental_coverage_proofs (id, lineage_id, "
                                       "data_space_id, case_file_id, catalog_item_ref, disposition, "
                                       "base_catalog_item_ref, content_sha256, base_content_sha256, created_at) VALUES "
                                       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                       core::new_uuid_v4(), lineage_id, space, case_id, item.catalog_item_ref,
                                       std::string(disposition_text(item.disposition)), item.base_catalog_item_ref,
                                       item.content_identity, item.base_content_identity, now),
                           dbe);
            // Set only after the last proof has been inserted, so a returned lineage id stands for
            // a complete set of proofs.
            out.lineage_id = lineage_id;
        }
    }
    return out;
}

}  // namespace qm::overview_report
