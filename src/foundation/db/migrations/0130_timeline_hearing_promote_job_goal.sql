-- The hearing-date promotion of the master timeline records its work as a
-- short-lived analysis job of its own goal, which it closes as succeeded.
DROP TRIGGER analysis_jobs_goal_closed_set_insert;
CREATE TRIGGER analysis_jobs_goal_closed_set_insert
BEFORE INSERT ON analysis_jobs
WHEN NEW.goal IS NULL OR NEW.goal NOT IN (
    'initial_case_analysis', 'diligence_material_index_v1', 'diligence_checklist_match_v1',
    'migration_reanalysis', 'full_case_analysis', 'case_overview', 'timeline_hearing_promote')
BEGIN
    SELECT RAISE(ABORT, 'unknown analysis job goal');
END;

DROP TRIGGER analysis_jobs_goal_closed_set_update;
CREATE TRIGGER analysis_jobs_goal_closed_set_update
BEFORE UPDATE OF goal ON analysis_jobs
WHEN NEW.goal IS NULL OR NEW.goal NOT IN (
    'initial_case_analysis', 'diligence_material_index_v1', 'diligence_checklist_match_v1',
    'migration_reanalysis', 'full_case_analysis', 'case_overview', 'timeline_hearing_promote')
BEGIN
    SELECT RAISE(ABORT, 'unknown analysis job goal');
END;

DROP TRIGGER analysis_jobs_success_publication_guard;
CREATE TRIGGER analysis_jobs_success_publication_guard
BEFORE UPDATE OF state, publication_fence_state, publication_fence_revision ON analysis_jobs
WHEN NEW.state = 'succeeded' AND OLD.state IS NOT 'succeeded'
 AND NOT (
        -- refill: a 'partial' job whose fence is already closed (revision
        -- unchanged) and that has no worker, once the case's head is current
        -- and projects a report version of this job
        (OLD.state = 'partial'
     AND OLD.publication_fence_state = 'closed'
     AND NEW.publication_fence_state = 'closed'
     AND NEW.publication_fence_revision = OLD.publication_fence_revision
     AND NEW.active_worker_id IS NULL
     AND EXISTS (
            SELECT 1
            FROM case_overview_report_heads h
            JOIN case_overview_report_versions v
              ON v.id = h.projected_report_version_id
             AND v.data_space_id = h.data_space_id
             AND v.case_file_id = h.case_file_id
            WHERE h.data_space_id = OLD.data_space_id
              AND h.case_file_id = OLD.owner_id
              AND h.projection_state = 'current'
              AND h.freshness_state = 'current'
              AND v.analysis_job_id = OLD.id))
        -- every other success closes the fence (revision + 1) with a published result
     OR (NEW.publication_fence_state = 'closed'
     AND NEW.publication_fence_revision = OLD.publication_fence_revision + 1
     AND (
        -- the job's generated report version, its coverage and receipt, current at its head
        EXISTS (
            SELECT 1
            FROM case_overview_report_versions v
            JOIN case_overview_report_read_coverages rc
              ON rc.report_version_id = v.id
             AND rc.data_space_id = v.data_space_id
             AND rc.case_file_id = v.case_file_id
             AND rc.catalog_id = v.catalog_id
             AND rc.catalog_manifest_sha256 = v.catalog_manifest_sha256
            JOIN case_overview_report_write_receipts wr
              ON wr.report_version_id = v.id
             AND wr.data_space_id = v.data_space_id
             AND wr.case_file_id = v.case_file_id
             AND wr.analysis_job_id = v.analysis_job_id
             AND wr.catalog_id = v.catalog_id
             AND wr.catalog_manifest_sha256 = v.catalog_manifest_sha256
             AND wr.report_head_id = v.report_head_id
             AND wr.workbench_document_id = v.workbench_document_id
             AND wr.workbench_document_version = v.workbench_document_version
             AND wr.body_sha256 = v.body_sha256
             AND wr.writer_run_id = v.writer_run_id
             AND wr.writer_session_id = v.writer_session_id
            JOIN case_overview_report_heads h
              ON h.id = v.report_head_id
             AND h.data_space_id = v.data_space_id
             AND h.case_file_id = v.case_file_id
             AND h.freshness_state = 'current'
             AND h.current_report_version = v.report_version
             AND h.current_catalog_id = v.catalog_id
             AND h.current_catalog_manifest_sha256 = v.catalog_manifest_sha256
            WHERE v.analysis_job_id = OLD.id
              AND v.data_space_id = OLD.data_space_id
              AND v.case_file_id = OLD.owner_id
              AND v.origin_kind = 'generated')
        -- a material index: the term-sheet summary exists and every required
        -- source view is covered and indexed 'ok' at its current revision
     OR (OLD.goal = 'diligence_material_index_v1'
         AND EXISTS (
                SELECT 1 FROM diligence_profile p
                WHERE p.case_id = OLD.owner_id
                  AND p.data_space_id = OLD.data_space_id
                  AND p.ts_summary IS NOT NULL
                  AND length(trim(p.ts_summary)) > 0)
         AND NOT EXISTS (
                SELECT 1 FROM coverage_items ci
                WHERE ci.data_space_id = OLD.data_space_id
                  AND ci.analysis_job_id = OLD.id
                  AND ci.required = 1
                  AND ci.coverage_kind = 'source_view'
                  AND (ci.state <> 'completed'
                       OR NOT EXISTS (
                            SELECT 1
                            FROM source_views sv
                            JOIN diligence_material_index idx
                              ON idx.data_space_id = sv.data_space_id
                             AND idx.case_id = OLD.owner_id
                             AND idx.document_link_id = sv.document_link_id
                             AND idx.source_view_id = sv.id
                             AND idx.source_view_revision = sv.revision
                             AND idx.status = 'ok'
                            WHERE sv.id = ci.source_view_id
                              AND sv.data_space_id = ci.data_space_id))))
        -- a checklist match: its batch succeeded with units, none of them open
     OR (OLD.goal = 'diligence_checklist_match_v1'
         AND EXISTS (
                SELECT 1 FROM diligence_match_batches b
                WHERE b.data_space_id = OLD.data_space_id
                  AND b.analysis_job_id = OLD.id
                  AND b.case_id = OLD.owner_id
                  AND b.state = 'succeeded'
                  AND EXISTS (
                        SELECT 1 FROM diligence_match_ledger l
                        WHERE l.batch_id = b.id AND l.data_space_id = b.data_space_id)
                  AND NOT EXISTS (
                        SELECT 1 FROM diligence_match_ledger l
                        WHERE l.batch_id = b.id
                          AND l.data_space_id = b.data_space_id
                          AND l.state IN ('pending', 'running', 'retryable_failed'))))
        -- a path-only move: a receipt of the job's case, root and generation
        -- restored the head, and the head is still current at that revision
     OR EXISTS (
            SELECT 1
            FROM case_overview_material_equivalence_receipts r
            JOIN case_overview_report_heads h
              ON h.id = r.report_head_id
             AND h.data_space_id = r.data_space_id
             AND h.case_file_id = r.case_file_id
             AND h.freshness_state = 'current'
             AND h.revision = r.restored_head_revision
            WHERE r.data_space_id = OLD.data_space_id
              AND r.case_file_id = OLD.owner_id
              AND r.material_root_id = OLD.material_root_id
              AND r.verified_scan_generation = OLD.scan_generation
              AND r.proof_version = 'path_only_move_v1')
        -- the hearing-date promotion of the master timeline closes its own job
     OR (OLD.goal = 'timeline_hearing_promote' AND OLD.owner_kind = 'case_file')
     ))
 )
BEGIN
    SELECT RAISE(ABORT, 'succeeded analysis job requires complete overview publication or diligence index or checklist match or path-only move receipt or timeline hearing promote');
END;
