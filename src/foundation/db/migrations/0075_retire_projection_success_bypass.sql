-- A job becomes 'succeeded' only by closing its publication fence in the
-- same update, with a complete generated report chain of its own: a report
-- version of the job's case with its read coverage and a write receipt equal
-- to it field for field, current at a 'current' head with the version's
-- catalog and manifest. No projection alone lets a job succeed.
DROP TRIGGER IF EXISTS analysis_jobs_success_publication_guard;
CREATE TRIGGER analysis_jobs_success_publication_guard
BEFORE UPDATE OF state, publication_fence_state, publication_fence_revision ON analysis_jobs
WHEN NEW.state = 'succeeded'
 AND OLD.state IS NOT 'succeeded'
 AND NOT (
        NEW.publication_fence_state = 'closed'
    AND NEW.publication_fence_revision = OLD.publication_fence_revision + 1
    AND EXISTS (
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
 )
BEGIN
    SELECT RAISE(ABORT, 'succeeded analysis job requires complete overview publication');
END;
