/*
 * Builds the coverage report of one analysis job: counters, units and failures.
 * load_analysis_coverage first makes sure the job exists in the data space, then reads its
 * coverage rows and the exclusions on files without a source view, and hands both to
 * summarize_analysis_coverage, which touches no database. There rows and exclusions become units,
 * and one pass puts each unit into a single group: excluded, missing, modified or its plain state.
 * The sort order of the exclusion query matters, since the first exclusion read for a path is the
 * one kept.
 */
#include "case/materials/coverage_summary.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"

namespace qm::materials {

namespace {

// The order of the selected columns is tied to the column numbers used in load_analysis_coverage.
// Left joins keep an item whose source view or version is gone, with nulls in those columns. The
// subquery picks one exclusion: a user's before an import rule's before the rest, then the oldest.
// Folder matching compares up to and including the slash, so folder a/b covers a/b/c.txt but not
// a/bc.txt.
constexpr std::string_view kCoverageRowsSql = R"SQL(
SELECT c.id, c.unit_ref, c.source_view_id, c.coverage_kind, c.state, c.required, c.reason_code,
       v.document_id, v.id, s.revision, s.state, b.relative_path, ex.source, ex.reason_code
  FROM coverage_items c
  JOIN analysis_jobs j ON j.id = c.analysis_job_id AND j.data_space_id = c.data_space_id
  LEFT JOIN source_views s ON s.id = c.source_view_id AND s.data_space_id = c.data_space_id
  LEFT JOIN document_content_versions v ON v.id = s.content_version_id AND v.data_space_id = s.data_space_id
  LEFT JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id
   AND b.material_root_id = j.material_root_id
  LEFT JOIN material_exclusions ex ON ex.id = (
        SELECT e.id FROM material_exclusions e
         WHERE s.id IS NOT NULL AND e.data_space_id = c.data_space_id AND e.material_root_id = j.material_root_id
           AND e.state IN ('active', 'suggested')
           AND ((e.target_kind = 'document' AND e.document_link_id = s.document_link_id)
             OR (e.target_kind = 'folder' AND b.relative_path IS NOT NULL
                 AND (b.relative_path = e.relative_path
                      OR substr(b.relative_path, 1, length(e.relative_path) + 1) = e.relative_path || '/')))
         ORDER BY CASE e.source WHEN 'user' THEN 0 WHEN 'import_rule' THEN 1 ELSE 2 END, e.created_at
         LIMIT 1)
 WHERE c.analysis_job_id = ?1 AND c.data_space_id = ?2
 ORDER BY coalesce(b.relative_path, c.unit_ref), c.coverage_kind, c.unit_ref)SQL";

// Takes observations from the job's own scan generation that no source view is bound to. The order
// is part of the result: of two exclusions on one path the user's comes first, then ai_suggest,
// then others, and the summary keeps the first.
constexpr std::string_view kPrelinkExclusionsSql = R"SQL(
SELECT x.id, x.source_ref, x.source, x.reason_code, o.relative_path
  FROM analysis_jobs j
  JOIN prelink_material_observations o ON o.data_space_id = j.data_space_id
   AND o.material_root_id = j.material_root_id AND o.scan_generation = j.scan_generation
  JOIN prelink_material_exclusions x ON x.data_space_id = o.data_space_id AND x.material_root_id = o.material_root_id
   AND x.source_ref = o.source_ref AND x.state IN ('active', 'suggested')
 WHERE j.id = ?1 AND j.data_space_id = ?2
   AND NOT EXISTS (SELECT 1 FROM source_view_source_bindings b
                    WHERE b.data_space_id = o.data_space_id AND b.material_root_id = o.material_root_id
                      AND b.prelink_material_observation_id = o.id)
 ORDER BY o.relative_path, CASE x.source WHEN 'user' THEN 0 WHEN 'ai_suggest' THEN 1 ELSE 2 END, x.created_at, x.id)SQL";

// The return after the switch is reached only by a value outside the listed states; a reference
// must be returned there too, so it falls to pending.
uint64_t& state_count(AnalysisCoverageSummary& s, CoverageState state) {
    switch (state) {
        case CoverageState::pending: return s.pending_count;
        case CoverageState::completed: return s.completed_count;
        case CoverageState::partial: return s.partial_count;
        case CoverageState::failed: return s.failed_count;
        case CoverageState::skipped: return s.skipped_count;
        case CoverageState::cancelled: return s.cancelled_count;
        case CoverageState::not_applicable: return s.not_applicable_count;
        case CoverageState::awaiting_confirmation: return s.awaiting_confirmation_count;
        case CoverageState::excluded: return s.excluded_count;
    }
    return s.pending_count;
}

}  // namespace

std::expected<AnalysisCoverageSummary, PipelineError> summarize_analysis_coverage(
    std::string analysis_job_id, std::vector<CoverageRow> rows, const std::vector<PrelinkExclusionRow>& prelink) {
    PrelinkExclusionMap map;
    for (const auto& p : prelink) map.emplace(p.workspace_relative_path, p);  // the first per path wins

    AnalysisCoverageSummary s;
    s.analysis_job_id = std::move(analysis_job_id);
    for (auto& row : rows) {
        // The match is tried for every row, but its exclusion replaces the row's own only when the
        // row failed. This has to come before the conversion below, which moves the row away.
        if (auto taken = match_prelink_exclusion(row, map); taken && row.state == "failed") {
            row.active_exclusion_source = taken->source;
            row.active_exclusion_reason = taken->reason_code;
        }
        s.units.push_back(QM_TRY(coverage_unit_from_row(std::move(row))));
    }
    // Each exclusion now in the map becomes a unit, so files held back before linking show up in
    // the counts. Its key is not set here, and a source that does not parse ends the whole summary
    // with an error.
    for (auto& [path, ex] : map) {
        CoverageUnit unit;
        unit.id = ex.id;
        unit.unit_ref = "excluded:" + core::sha256_hex(ex.source_ref);
        unit.reason = ex.reason_code;
        unit.workspace_relative_path = ex.workspace_relative_path;
        unit.exclusion_source = QM_TRY(parse_active_exclusion_source(ex.source));
        unit.kind = CoverageKind::source_view;
        unit.state = CoverageState::excluded;
        s.units.push_back(std::move(unit));
    }
    // Filled in a pass of its own, because a modified unit may stand before the fresh one that
    // replaces it.
    std::set<std::pair<std::string, CoverageKind>> current;
    for (const auto& u : s.units) {
        if (u.key && u.stale == CoverageStaleReason::none) current.emplace(u.key->document_id, u.key->analysis_dimension);
    }
    for (const auto& u : s.units) {
        // Exclusion is tested first, so an excluded unit is not counted as required and cannot
        // block completion, even if it is stale. Any source but import_rule lands in the user
        // count.
        if (u.state == CoverageState::excluded) {
            ++s.excluded_count;
            if (u.exclusion_source == CoverageExclusionSource::import_rule) {
                ++s.import_rule_excluded_count;
            } else {
                ++s.user_excluded_count;
            }
            continue;
        }
        if (u.stale == CoverageStaleReason::missing) {
            ++s.stale_missing_count;
            if (u.required) {
                ++s.required_count;
                s.all_required_completed = false;
            }
            continue;
        }
        if (u.stale == CoverageStaleReason::modified) {
            ++s.stale_modified_count;
            // A required unit whose source changed stops counting as required once a fresh unit
            // covers the same document and dimension. With one old and one fresh required unit for
            // a document, stale_modified_count is 1 and required_count is 1. A missing unit gets
            // no such relief.
            const bool superseded = u.key && current.contains({u.key->document_id, u.key->analysis_dimension});
            if (u.required && !superseded) {
                ++s.required_count;
                s.all_required_completed = false;
            }
            continue;
        }
        ++state_count(s, u.state);
        // Any state but completed blocks, skipped and not_applicable included, and nothing in this
        // pass sets the flag back to true.
        if (u.required) {
            ++s.required_count;
            if (u.state != CoverageState::completed) s.all_required_completed = false;
        }
        if (u.state == CoverageState::failed) {
            // Failures that are excluded or stale do not get this far. One without a path or
            // reason makes the whole summary an error, since the failure list stores both as plain
            // values.
            if (!u.workspace_relative_path) return std::unexpected(PipelineError::corrupt("failed coverage 缺少工作区相对路径"));
            if (!u.reason) return std::unexpected(PipelineError::corrupt("failed coverage 缺少 reason_code"));
            s.failures.push_back({u.unit_ref, *u.workspace_relative_path, *u.reason, u.kind});
        }
    }
    // The path decides first, then the unit reference; units equal in both keep the order they
    // were read in.
    std::stable_sort(s.failures.begin(), s.failures.end(), [](const CoverageFailure& a, const CoverageFailure& b) {
        return std::tie(a.workspace_relative_path, a.unit_ref) < std::tie(b.workspace_relative_path, b.unit_ref);
    });
    return s;
}

std::expected<AnalysisCoverageSummary, PipelineError> load_analysis_coverage(db::Connection& conn,
                                                                             std::string_view data_space_id,
                                                                             std::string_view analysis_job_id) {
    auto dbf = PipelineError::database;
    {
        // Without this check an unknown job, or one of another data space, would give an empty
        // summary, because both queries below would simply return no rows.
        auto count = QM_TRY_MAP(conn.prepare("SELECT count(*) FROM analysis_jobs WHERE id = ?1 AND data_space_id = ?2"), dbf);
        QM_TRY_MAP(count.bind(1, analysis_job_id), dbf);
        QM_TRY_MAP(count.bind(2, data_space_id), dbf);
        QM_TRY_MAP(count.step_row(), dbf);
        if (count.column_int64(0) != 1) return std::unexpected(PipelineError::not_found());
    }
    std::vector<CoverageRow> rows;
    {
        auto stmt = QM_TRY_MAP(conn.prepare(kCoverageRowsSql), dbf);
        QM_TRY_MAP(stmt.bind(1, analysis_job_id), dbf);
        QM_TRY_MAP(stmt.bind(2, data_space_id), dbf);
        while (QM_TRY_MAP(stmt.step(), dbf)) {
            CoverageRow r;
            r.id = QM_TRY_MAP(stmt.get<std::string>(0), dbf);
            r.unit_ref = QM_TRY_MAP(stmt.get<std::string>(1), dbf);
            r.source_view_id = QM_TRY_MAP(stmt.get<std::optional<std::string>>(2), dbf);
            r.coverage_kind = QM_TRY_MAP(stmt.get<std::string>(3), dbf);
            r.state = QM_TRY_MAP(stmt.get<std::string>(4), dbf);
            r.required = QM_TRY_MAP(stmt.get<int64_t>(5), dbf);
            r.reason_code = QM_TRY_MAP(stmt.get<std::optional<std::string>>(6), dbf);
            r.document_id = QM_TRY_MAP(stmt.get<std::optional<std::string>>(7), dbf);
            r.content_version = QM_TRY_MAP(stmt.get<std::optional<std::string>>(8), dbf);
            r.current_source_view_revision = QM_TRY_MAP(stmt.get<std::optional<int64_t>>(9), dbf);
            r.source_view_state = QM_TRY_MAP(stmt.get<std::optional<std::string>>(10), dbf);
            r.workspace_relative_path = QM_TRY_MAP(stmt.get<std::optional<std::string>>(11), dbf);
            r.active_exclusion_source = QM_TRY_MAP(stmt.get<std::optional<std::string>>(12), dbf);
            r.active_exclusion_reason = QM_TRY_MAP(stmt.get<std::optional<std::string>>(13), dbf);
            rows.push_back(std::move(r));
        }
    }
    std::vector<PrelinkExclusionRow> prelink;
    {
        auto stmt = QM_TRY_MAP(conn.prepare(kPrelinkExclusionsSql), dbf);
        QM_TRY_MAP(stmt.bind(1, analysis_job_id), dbf);
        QM_TRY_MAP(stmt.bind(2, data_space_id), dbf);
        while (QM_TRY_MAP(stmt.step(), dbf)) {
            PrelinkExclusionRow p;
            p.id = QM_TRY_MAP(stmt.get<std::string>(0), dbf);
            p.source_ref = QM_TRY_MAP(stmt.get<std::string>(1), dbf);
            p.source = QM_TRY_MAP(stmt.get<std::string>(2), dbf);
            p.reason_code = QM_TRY_MAP(stmt.get<std::string>(3), dbf);
            p.workspace_relative_path = QM_TRY_MAP(stmt.get<std::string>(4), dbf);
            prelink.push_back(std::move(p));
        }
    }
    return summarize_analysis_coverage(std::string(analysis_job_id), std::move(rows), prelink);
}

}  // namespace qm::materials
