/*
 * Lists the material exclusions of a case and revokes one of them, either a linked one or a
 * pre-link one. Both revocations first check that the exclusion is in scope, then resolve the
 * acting principal, then update the row only if its revision and state still match. Revoking a
 * linked exclusion also re-evaluates, in the same transaction, the coverage items that carry its
 * reason text, and marks its requeue event claimed and then completed. Only after that commit are
 * resume requests sent for ended jobs, using the ids and revisions read inside the transaction.
 * The pre-link path changes the exclusion row alone and then reloads its view.
 */
#include "case/material_actions/exclusion_undo.h"

#include <utility>
#include <vector>

#include "case/analysis_jobs/job_controls.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/material_actions/material_actions.h"
#include "case/materials/coverage_units.h"
#include "case/materials/material_classification.h"
#include "case/materials/processing_fences.h"

namespace qm::material_actions {
namespace {

using analysis_jobs::MaterialExclusion;
using core::Json;
using materials::PipelineError;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The pre-link half of the listing: one fixed text, shared with the view of
// a single pre-link exclusion.
constexpr std::string_view kPrelinkHalf =
    "SELECT exclusion.id AS id, exclusion.material_root_id AS material_root_id, 'prelink_source' AS target_kind, "
    "NULL AS document_link_id, "
    "COALESCE((SELECT newest.relative_path FROM prelink_material_observations newest "
    "WHERE newest.data_space_id = exclusion.data_space_id AND newest.material_root_id = exclusion.material_root_id "
    "AND newest.source_ref = exclusion.source_ref ORDER BY newest.scan_generation DESC, newest.observed_at DESC "
    "LIMIT 1), observation.relative_path) AS relative_path, 0 AS recursive, exclusion.source AS source, "
    "exclusion.state AS state, exclusion.reason_code AS reason_code, exclusion.revision AS revision, "
    "exclusion.created_at AS created_at, exclusion.updated_at AS updated_at "
    "FROM prelink_material_exclusions exclusion "
    "JOIN prelink_material_observations observation ON observation.id = exclusion.observation_id "
    "AND observation.data_space_id = exclusion.data_space_id "
    "WHERE exclusion.data_space_id = ?1 AND exclusion.material_root_id = ?2";

// Reads columns by position, so a query passed here must select its twelve columns in exactly this
// order. A missing link or path becomes JSON null. The recursive flag is given only for the
// 'folder' kind, so the constant 0 selected by the pre-link half shows up as null rather than
// false.
db::DbResult<Json> view_of_row(const db::Statement& st) {
    Json j = Json::object();
    const std::string kind = st.column_text(2);
    j["id"] = st.column_text(0);
    j["materialRootId"] = st.column_text(1);
    j["targetKind"] = kind;
    j["documentLinkId"] = st.column_is_null(3) ? Json(nullptr) : Json(st.column_text(3));
    j["relativePath"] = st.column_is_null(4) ? Json(nullptr) : Json(st.column_text(4));
    j["recursive"] = kind == "folder" ? Json(st.column_int64(5) != 0) : Json(nullptr);
    j["source"] = st.column_text(6);
    j["state"] = st.column_text(7);
    j["reasonCode"] = st.column_text(8);
    j["revision"] = st.column_int64(9);
    j["createdAt"] = st.column_text(10);
    j["updatedAt"] = st.column_text(11);
    return j;
}

// Builds the text stored in a coverage item's reason_code, for example "excluded:user:e1" for id
// "e1". The undo finds affected items by comparing this text for equality, so a change of format
// would leave items written earlier unmatched.
std::string coverage_reason(materials::ExclusionSource source, std::string_view id) {
    return std::string("excluded:") + (source == materials::ExclusionSource::import_rule ? "import_rule" : "user") +
           ":" + std::string(id);
}

// One distinct combination of job, source view and source binding. A view with several bindings
// gives several rows, each checked against the remaining exclusions on its own path and source
// reference.
struct BuiltSourceRow {
    std::string job_id, source_view_id, document_link_id;
    std::optional<std::string> prelink_observation_id;
    std::string source_ref, relative_path;
};

// A coverage item that has no source view yet. Its unit_ref is the only pointer to the material,
// and it must be parsed into a path before the source can be looked up.
struct PrelinkCoverageRow {
    std::string coverage_id, job_id, unit_ref;
};

// The coverage values an item takes once the undo has decided.
struct CoverageChange {
    // An empty reason_code is written as SQL NULL, which also removes the old exclusion reason
    // from the item.
    std::string state;
    int required = 0, rule_processed = 1;
    std::optional<std::string> reason_code;
};

// If another exclusion still covers the material, the item stays excluded but its reason now names
// that other exclusion. Otherwise it goes back to pending, required and not yet processed by a
// rule, with no reason.
CoverageChange change_for(const std::optional<materials::CoveringExclusion>& covering) {
    if (covering) return {"excluded", 0, 1, coverage_reason(covering->source, covering->exclusion_id)};
    return {"pending", 1, 0, std::nullopt};
}

// Runs one UPDATE whose first five parameters are the new values, so the caller's WHERE text must
// number its own from ?6, in the order of binds. The result is the number of rows changed, which
// may be zero without being an error.
db::DbResult<int64_t> apply_change(db::Connection& conn, std::string_view sql_where,
                                   const std::vector<std::string>& binds, const CoverageChange& c,
                                   std::string_view now) {
    auto st = QM_TRY(conn.prepare(
        "UPDATE coverage_items SET state = ?1, required = ?2, rule_processed = ?3, reason_code = ?4, updated_at = ?5 " +
        std::string(sql_where)));
    QM_TRY(st.bind(1, std::string_view(c.state)));
    QM_TRY(st.bind(2, int64_t(c.required)));
    QM_TRY(st.bind(3, int64_t(c.rule_processed)));
    if (c.reason_code) QM_TRY(st.bind(4, std::string_view(*c.reason_code)));
    else QM_TRY(st.bind_null(4));
    QM_TRY(st.bind(5, now));
    // Index 0 binds to ?6, index 1 to ?7 and so on, directly after the five fixed parameters.
    for (size_t i = 0; i < binds.size(); ++i) QM_TRY(st.bind(int(i) + 6, std::string_view(binds[i])));
    QM_TRY(st.step());
    return conn.changes();
}

// "revision_conflict" → "RevisionConflict", as the skipped-resume line names kinds.
std::string camel_kind(std::string_view code) {
    std::string out;
    // Starts true so that the first letter is raised as well as each letter that follows an
    // underscore.
    bool upper = true;
    for (char c : code) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Only ASCII a to z is raised. Any other character is copied unchanged, but it still
        // clears the flag, so in "a_1b" the b stays lower case and the result is "A1b".
        out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

// The revision is the one read inside the undo transaction. It is later sent as the expected
// revision, so the resume request refers to the job as the undo saw it.
struct ResumeTarget {
    std::string job_id;
    int64_t revision = 0;
};

}  // namespace

// Resolves the case to its material root, then reads linked and pre-link exclusions with one
// query. There is no filter on state, so revoked exclusions are listed too.
std::expected<Json, std::string> load_case_material_exclusions(db::Pool& pool, std::string_view space,
                                                               std::string_view case_file_id) {
    const std::string root = QM_TRY(find_case_material_root_id(pool, space, case_file_id));
    auto run = [&]() -> db::DbResult<Json> {
        auto conn = QM_TRY(pool.acquire());
        // Both halves use the same ?1 and ?2, so two binds serve the whole statement. UNION ALL
        // matches columns by position, and the final ORDER BY sorts the combined rows: newest
        // first, with id settling equal creation times.
        auto st = QM_TRY(conn.get().prepare(
            "SELECT id, material_root_id, target_kind, document_link_id, relative_path, recursive, source, state, "
            "reason_code, revision, created_at, updated_at FROM material_exclusions "
            "WHERE data_space_id = ?1 AND material_root_id = ?2 UNION ALL " +
            std::string(kPrelinkHalf) + " ORDER BY created_at DESC, id ASC"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, std::string_view(root)));
        // Starting from an array means that a root without exclusions yields [] rather than null.
        Json out = Json::array();
        while (QM_TRY(st.step())) out.push_back(QM_TRY(view_of_row(st)));
        return out;
    };
    auto out = run();
    if (!out) return fail("读取材料排除列表失败:" + out.error().text());
    return std::move(*out);
}

// Carries the linked undo from the scope check to the resume requests. A failure up to and
// including the commit is returned as an error; after the commit, a refused resume is only logged.
std::expected<Json, std::string> revoke_material_exclusion(db::Pool& pool, std::string_view space,
                                                           const analysis_jobs::PrincipalResolver& resolve_principal,
                                                           std::string_view exclusion_id, int64_t expected_revision,
                                                           const core::Clock& clock) {
    // 1. The exclusion belongs to an active case of this data space.
    {
        // The joins require the exclusion's root to be owned by a case, and that case to be in the
        // same data space and not archived. The connection is local to the lambda, so it is given
        // up before the write transaction asks the pool for one.
        auto scoped = [&]() -> db::DbResult<bool> {
            auto conn = QM_TRY(pool.acquire());
            auto st = QM_TRY(conn.get().prepare(
                "SELECT 1 FROM material_exclusions e JOIN material_roots r ON r.id = e.material_root_id "
                "AND r.data_space_id = e.data_space_id AND r.owner_kind = 'case' "
                "JOIN case_files c ON c.id = r.owner_id AND c.data_space_id = r.data_space_id AND c.archived_at IS NULL "
                "WHERE e.id = ?1 AND e.data_space_id = ?2 LIMIT 1"));
            QM_TRY(st.bind(1, exclusion_id));
            QM_TRY(st.bind(2, space));
            return QM_TRY(st.step());
        }();
        if (!scoped) return fail("验证材料排除活动案件归属失败:" + scoped.error().text());
        if (!*scoped) return fail("材料排除不属于当前 DataSpace 的活动案件");
    }
    // Resolved before the transaction opens, so the write lock is not held while the resolver
    // runs.
    const std::string principal = QM_TRY(resolve_principal());
    // An immediate transaction takes the write lock at the start, so no other writer can change
    // exclusions, coverage or jobs between the reads and updates below. Each early return before
    // the commit leaves the work uncommitted.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("开始撤销材料排除事务失败:" + txn.error().text());
    db::Connection& conn = txn->conn();
    const std::string undo_failed = "撤销材料排除失败:";
    if (core::is_blank(principal)) {
        return fail(undo_failed + PipelineError::invalid_input("撤销排除必须记录 principal").text());
    }

    // 5. Revoke under compare-and-set; the table's trigger queues the event.
    const std::string revoked_at = core::now_rfc3339(clock);
    MaterialExclusion exclusion;
    {
        auto revoked = [&]() -> std::expected<std::optional<MaterialExclusion>, PipelineError> {
            // The id, data space, revision and state are all tested within the UPDATE itself, so
            // check and change cannot be separated. No returned row means that at least one of
            // these conditions failed.
            auto st = conn.prepare(
                "UPDATE material_exclusions SET state = 'revoked', revoked_by_principal_id = ?1, revoked_at = ?2, "
                "updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND data_space_id = ?4 AND revision = ?5 "
                "AND state IN ('suggested', 'active') RETURNING *");
            if (!st) return std::unexpected(PipelineError::database(st.error()));
            // All five binds run while the list is being built; the loop then reports the first
            // one that failed.
            for (auto b : {st->bind(1, std::string_view(principal)), st->bind(2, std::string_view(revoked_at)),
                           st->bind(3, exclusion_id), st->bind(4, space), st->bind(5, expected_revision)})
                if (!b) return std::unexpected(PipelineError::database(b.error()));
            auto row = st->step();
            if (!row) return std::unexpected(PipelineError::database(row.error()));
            if (!*row) return std::optional<MaterialExclusion>();
            // Decoded before the statement is stepped again, because the column values belong to
            // the current row only.
            auto decoded = analysis_jobs::decode_material_exclusion_row(*st);
            if (!decoded) return std::unexpected(decoded.error());
            // Finish the statement so its trigger's insert is complete.
            while (true) {
                auto more = st->step();
                if (!more) return std::unexpected(PipelineError::database(more.error()));
                if (!*more) break;
            }
            return std::optional<MaterialExclusion>(std::move(*decoded));
        }();
        if (!revoked) return fail(undo_failed + revoked.error().text());
        // Reloads the row to tell the two refusals apart. With expected revision 3, a stored 4 is
        // reported as a revision conflict carrying both numbers, while a stored 3 means the state
        // was neither 'suggested' nor 'active', so the transition is invalid.
        if (!*revoked) {
            auto current = analysis_jobs::load_material_exclusion(conn, space, exclusion_id);
            if (!current) return fail(undo_failed + current.error().text());
            if (current->revision == expected_revision) return fail(undo_failed + PipelineError::invalid_transition().text());
            PipelineError conflict{PipelineError::Kind::RevisionConflict, {}, expected_revision, current->revision};
            return fail(undo_failed + conflict.text());
        }
        // RETURNING gives the values after the update, so this copy already has the revoked state
        // and the raised revision. The rest of the function and the final result use it without
        // another read.
        exclusion = std::move(**revoked);
    }
    const std::string root = exclusion.material_root_id;

    // 6. The current scan generation of the root.
    const int64_t generation = QM_TRY(read_current_scan_generation(conn, space, root));

    // 7. Claim the one requeue event of this exclusion.
    {
        // Depends on the revoking statement having run to its end, since its trigger inserts the
        // queued row that is claimed here.
        auto claimed = [&]() -> db::DbResult<int64_t> {
            auto st = QM_TRY(conn.prepare(
                "UPDATE material_requeue_events SET queue_state = 'claimed' "
                "WHERE data_space_id = ?1 AND exclusion_id = ?2 AND queue_state = 'queued'"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, exclusion_id));
            QM_TRY(st.step());
            return conn.changes();
        }();
        if (!claimed) return fail("认领材料恢复事件失败:" + claimed.error().text());
        // Zero claimed events or more than one stops the undo before any coverage is touched.
        if (*claimed != 1) return fail("撤销排除没有生成唯一可消费的材料恢复事件");
    }
    const std::string reason = coverage_reason(exclusion.source, exclusion.id);
    const std::string now = core::now_rfc3339(clock);
    // Counts coverage items that return to pending. Items taken over by another exclusion or found
    // not applicable are left out, and a total of zero means no job is asked to resume.
    int64_t restored = 0;

    // 8–9. Coverage items of built source views.
    {
        auto rows = [&]() -> db::DbResult<std::vector<BuiltSourceRow>> {
            // Selects by the exact reason text, so items excluded for another cause are not
            // affected. Jobs that succeeded or were cancelled keep their coverage as it was
            // recorded.
            auto st = QM_TRY(conn.prepare(
                "SELECT DISTINCT ci.analysis_job_id, ci.source_view_id, sv.document_link_id, "
                "b.prelink_material_observation_id, b.source_ref, b.relative_path "
                "FROM coverage_items ci JOIN analysis_jobs j ON j.id = ci.analysis_job_id "
                "AND j.data_space_id = ci.data_space_id "
                "JOIN source_views sv ON sv.id = ci.source_view_id AND sv.data_space_id = ci.data_space_id "
                "JOIN source_view_source_bindings b ON b.source_view_id = sv.id AND b.data_space_id = sv.data_space_id "
                "WHERE ci.data_space_id = ?1 AND ci.reason_code = ?2 AND ci.source_view_id IS NOT NULL "
                "AND j.material_root_id = ?3 AND j.scan_generation = ?4 AND j.state NOT IN ('succeeded', 'cancelled')"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, std::string_view(reason)));
            QM_TRY(st.bind(3, std::string_view(root)));
            QM_TRY(st.bind(4, generation));
            std::vector<BuiltSourceRow> out;
            // Rows are collected in full before any update, because the loop below changes
            // reason_code, which this query filters on.
            while (QM_TRY(st.step())) {
                out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_optional_text(3),
                               st.column_text(4), st.column_text(5)});
            }
            return out;
        }();
        if (!rows) return fail("定位已建 SourceView 恢复来源失败:" + rows.error().text());
        for (const auto& row : *rows) {
            materials::ExclusionScope scope{std::string(space), root, row.relative_path, row.document_link_id,
                                            row.prelink_observation_id, row.source_ref};
            // Runs on the transaction's own connection after the revoke, so it reads the exclusion
            // as already revoked and can only be answered from the state the undo has produced.
            auto covering = materials::lookup_covering_exclusion(conn, scope);
            if (!covering) return fail("复核 SourceView 重叠排除失败:" + covering.error().text());
            const CoverageChange change = change_for(*covering);
            // The reason is tested again in the WHERE clause. Once an item's reason has been
            // replaced, a second row for another binding of the same view no longer matches it, so
            // the item is not counted twice.
            auto changed = apply_change(conn,
                                        "WHERE data_space_id = ?6 AND analysis_job_id = ?7 AND source_view_id = ?8 "
                                        "AND reason_code = ?9",
                                        {std::string(space), row.job_id, row.source_view_id, reason}, change, now);
            if (!changed) return fail("恢复已建 SourceView coverage 失败:" + changed.error().text());
            // Adds the number of rows changed, not one per loop pass, since a single source view
            // can have several coverage items in a job.
            if (!*covering) restored += *changed;
        }
    }

    // 10. Coverage items of pre-link sources.
    {
        auto rows = [&]() -> db::DbResult<std::vector<PrelinkCoverageRow>> {
            // Handles the items the previous step skips: those with a null source_view_id and the
            // 'source_view' coverage kind. The generation and job state limits are the same.
            auto st = QM_TRY(conn.prepare(
                "SELECT ci.id, ci.analysis_job_id, ci.unit_ref FROM coverage_items ci "
                "JOIN analysis_jobs j ON j.id = ci.analysis_job_id AND j.data_space_id = ci.data_space_id "
                "WHERE ci.data_space_id = ?1 AND ci.source_view_id IS NULL AND ci.coverage_kind = 'source_view' "
                "AND ci.reason_code = ?2 AND j.material_root_id = ?3 AND j.scan_generation = ?4 "
                "AND j.state NOT IN ('succeeded', 'cancelled')"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, std::string_view(reason)));
            QM_TRY(st.bind(3, std::string_view(root)));
            QM_TRY(st.bind(4, generation));
            std::vector<PrelinkCoverageRow> out;
            while (QM_TRY(st.step())) out.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
            return out;
        }();
        if (!rows) return fail("定位 prelink 恢复 coverage 失败:" + rows.error().text());
        for (const auto& row : *rows) {
            // There are three outcomes: a parse error, a valid reference that is not a pre-link
            // one, and a path. The first two end the whole undo, so no item is left behind with
            // the reason of a revoked exclusion.
            auto path = materials::parse_prelink_unit_ref(row.unit_ref);
            if (!path) return fail("解析 prelink 恢复引用失败:" + path.error().text());
            if (!*path) return fail("排除恢复遇到非 prelink source_view 引用");
            struct Source {
                std::string observation_id, source_ref, relative_path, file_name;
                std::optional<std::string> document_link_id;
            };
            auto source = [&]() -> db::DbResult<Source> {
                // Root and generation come from the item's own job, so the observation matches the
                // scan that job worked on. The document link is found through a material
                // observation with the same path and generation, and stays empty if there is none.
                auto st = QM_TRY(conn.prepare(
                    "SELECT p.id, p.source_ref, p.relative_path, p.file_name, "
                    "(SELECT m.document_link_id FROM material_observations m WHERE m.data_space_id = p.data_space_id "
                    "AND m.material_root_id = p.material_root_id AND m.scan_generation = p.scan_generation "
                    "AND m.relative_path = p.relative_path LIMIT 1) "
                    "FROM prelink_material_observations p JOIN analysis_jobs j ON j.id = ?1 AND j.data_space_id = p.data_space_id "
                    "WHERE p.data_space_id = ?2 AND p.material_root_id = j.material_root_id "
                    "AND p.scan_generation = j.scan_generation AND p.relative_path = ?3 LIMIT 1"));
                QM_TRY(st.bind(1, std::string_view(row.job_id)));
                QM_TRY(st.bind(2, space));
                QM_TRY(st.bind(3, std::string_view(**path)));
                // A coverage item whose source has no observation is treated as an error, which
                // ends the undo rather than skipping the item.
                if (!QM_TRY(st.step())) return std::unexpected(db::DbError::row_not_found());
                return Source{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                              st.column_optional_text(4)};
            }();
            if (!source) return fail("读取 prelink 恢复来源失败:" + source.error().text());
            materials::ExclusionScope scope{std::string(space), root, source->relative_path, source->document_link_id,
                                            source->observation_id, source->source_ref};
            auto covering = materials::lookup_covering_exclusion(conn, scope);
            if (!covering) return fail("复核 prelink 重叠排除失败:" + covering.error().text());
            CoverageChange change = change_for(*covering);
            // Another covering exclusion takes priority over the file name check. Only uncovered
            // material is tested for a skip reason, and if it has one it becomes not_applicable
            // with that reason: neither required nor pending, and not counted as restored.
            if (!*covering) {
                if (auto skip = materials::material_skip_reason(source->file_name)) {
                    change = {"not_applicable", 0, 1, *skip};
                } else {
                    ++restored;
                }
            }
            auto changed = apply_change(conn, "WHERE id = ?6 AND data_space_id = ?7 AND reason_code = ?8",
                                        {row.coverage_id, std::string(space), reason}, change, now);
            if (!changed) return fail("恢复 prelink coverage 失败:" + changed.error().text());
        }
    }

    // 11. The event is done.
    {
        // Claiming and completing happen in one transaction, so other connections do not see the
        // event as claimed in between.
        auto done = [&]() -> db::DbResult<void> {
            auto st = QM_TRY(conn.prepare(
                "UPDATE material_requeue_events SET queue_state = 'completed' "
                "WHERE data_space_id = ?1 AND exclusion_id = ?2 AND queue_state = 'claimed'"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, exclusion_id));
            QM_TRY(st.step());
            return {};
        }();
        if (!done) return fail("完成材料恢复事件失败:" + done.error().text());
    }

    // 12. Ended jobs of the current generation that should pick the material up.
    std::vector<ResumeTarget> resume;
    {
        const int64_t current = QM_TRY(read_current_scan_generation(conn, space, root));
        // With nothing back in pending there is no new work for an ended job, so the list stays
        // empty and the loop after the commit does nothing.
        if (restored > 0) {
            auto jobs = [&]() -> db::DbResult<std::vector<ResumeTarget>> {
                // Takes each partial or failed job of the root in this generation, oldest first,
                // with id settling ties. Jobs in other states may have had items restored too, but
                // get no resume request.
                auto st = QM_TRY(conn.prepare(
                    "SELECT id, revision FROM analysis_jobs WHERE data_space_id = ?1 AND material_root_id = ?2 "
                    "AND scan_generation = ?3 AND state IN ('partial', 'failed') ORDER BY created_at, id"));
                QM_TRY(st.bind(1, space));
                QM_TRY(st.bind(2, std::string_view(root)));
                QM_TRY(st.bind(3, current));
                std::vector<ResumeTarget> out;
                while (QM_TRY(st.step())) out.push_back({st.column_text(0), st.column_int64(1)});
                return out;
            }();
            if (!jobs) return fail("读取撤销后待恢复作业失败:" + jobs.error().text());
            resume = std::move(*jobs);
        }
    }
    // Must come before the resume requests: they go through the pool, not this connection, and
    // need to see the restored coverage.
    if (auto committed = txn->commit(); !committed) {
        return fail("提交撤销材料排除事务失败:" + committed.error().text());
    }

    // 14. Each resume in its own transaction; a refusal never fails the undo.
    for (const auto& job : resume) {
        analysis_jobs::AnalysisJobControlInput in;
        // A new UUID for each request keeps the ids of different jobs, and of repeated undos,
        // distinct.
        in.request_id = "material-requeue-resume:" + core::new_uuid_v4();
        in.data_space_id = std::string(space);
        in.principal_id = principal;
        in.analysis_job_id = job.job_id;
        // The write lock is gone by now, so the job may have changed since it was read; this value
        // lets the request be checked against the revision the undo saw.
        in.expected_job_revision = job.revision;
        in.action = analysis_jobs::AnalysisJobControlAction::resume;
        auto submitted = analysis_jobs::submit_analysis_job_control_operation(pool, in, clock);
        // The revocation is already committed, so a refusal is logged by its kind only, such as
        // "RevisionConflict", and the loop goes on to the next job.
        if (!submitted) {
            base::append_diagnostic_log_line("[material-exclusion] requeue terminal resume intent skipped: " +
                                             camel_kind(submitted.error().code()));
        }
    }
    return Json::parse(analysis_jobs::material_exclusion_view_json(exclusion));
}

// Needs no explicit transaction because its only write is a single UPDATE. It touches no coverage
// items or requeue events and asks no job to resume.
std::expected<Json, std::string> undo_prelink_material_exclusion(
    db::Pool& pool, std::string_view space, const analysis_jobs::PrincipalResolver& resolve_principal,
    std::string_view case_file_id, std::string_view exclusion_id, int64_t expected_revision,
    const core::Clock& clock) {
    const std::string root = QM_TRY(find_case_material_root_id(pool, space, case_file_id));
    {
        // The root was found from the given case, so matching on it rejects an exclusion that
        // belongs to another case in the same data space.
        auto scoped = [&]() -> db::DbResult<bool> {
            auto conn = QM_TRY(pool.acquire());
            auto st = QM_TRY(conn.get().prepare(
                "SELECT 1 FROM prelink_material_exclusions WHERE id = ?1 AND data_space_id = ?2 "
                "AND material_root_id = ?3"));
            QM_TRY(st.bind(1, exclusion_id));
            QM_TRY(st.bind(2, space));
            QM_TRY(st.bind(3, std::string_view(root)));
            return QM_TRY(st.step());
        }();
        if (!scoped) return fail("验证材料排除活动案件归属失败:" + scoped.error().text());
        if (!*scoped) return fail("材料排除不属于当前 DataSpace 的活动案件");
    }
    const std::string principal = QM_TRY(resolve_principal());
    const std::string undo_failed = "撤销材料排除失败:";
    // Rejects a blank id, a blank principal or a negative revision before any write. Revision 0 is
    // accepted.
    if (core::is_blank(exclusion_id) || core::is_blank(principal) || expected_revision < 0) {
        return fail(undo_failed + materials::SourceViewBuildError::invalid("撤销 pre-link 排除输入无效").text());
    }
    auto revoked = [&]() -> db::DbResult<int64_t> {
        auto conn = QM_TRY(pool.acquire());
        const std::string now = core::now_rfc3339(clock);
        // Tests revision and state in the same statement that changes them, so of two calls with
        // the same expected revision only one can succeed: the first raises the revision and the
        // second matches no row.
        auto st = QM_TRY(conn.get().prepare(
            "UPDATE prelink_material_exclusions SET state = 'revoked', revoked_by_principal_id = ?1, revoked_at = ?2, "
            "updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND data_space_id = ?4 AND revision = ?5 "
            "AND state IN ('suggested', 'active')"));
        QM_TRY(st.bind(1, std::string_view(principal)));
        QM_TRY(st.bind(2, std::string_view(now)));
        QM_TRY(st.bind(3, exclusion_id));
        QM_TRY(st.bind(4, space));
        QM_TRY(st.bind(5, expected_revision));
        QM_TRY(st.step());
        return conn.get().changes();
    }();
    if (!revoked) return fail(undo_failed + materials::SourceViewBuildError::database(revoked.error()).text());
    // A stale revision and a state that cannot be revoked give the same message here, because the
    // row is not read again to tell them apart.
    if (*revoked == 0) {
        return fail(undo_failed + materials::SourceViewBuildError::invalid("pre-link 排除撤销 CAS/状态不匹配").text());
    }
    // The UPDATE returns no row data, so the view is read afresh, after the lambda has given up
    // its connection.
    return load_prelink_exclusion_view(pool, space, root, exclusion_id);
}

}  // namespace qm::material_actions
