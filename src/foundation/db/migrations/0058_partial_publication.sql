-- A staged case projection is published only through a committed governed
-- domain operation whose evidence is backed by the row's still valid source
-- bindings. A partly covered job may publish what it has proven: at least one
-- required coverage unit must be completed, no longer every one.
DROP TRIGGER IF EXISTS case_projection_staging_governed_publish_guard;
CREATE TRIGGER case_projection_staging_governed_publish_guard
BEFORE UPDATE OF published_at ON case_projection_staging
WHEN OLD.published_at IS NULL AND NEW.published_at IS NOT NULL
 AND NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN domain_operations op
      ON op.id = NEW.publication_operation_id
     AND op.data_space_id = j.data_space_id
     AND op.case_file_id = j.owner_id
    WHERE NEW.publication_operation_id IS NOT NULL
      AND NEW.published_domain_revision IS NOT NULL
      AND j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.owner_kind = 'case_file'
      AND j.state = 'running'
      AND j.publication_fence_state = 'open'
      AND j.publication_fence_revision = NEW.publication_fence_revision
      AND op.base_revision = NEW.base_domain_revision
      AND op.result_revision = NEW.published_domain_revision
      AND op.operation_kind = 'domain_patch_committed'
      AND EXISTS (
            SELECT 1 FROM active_case_projections acp
            WHERE acp.case_file_id = j.owner_id
              AND acp.data_space_id = j.data_space_id
              AND acp.domain_revision = NEW.published_domain_revision)
      AND EXISTS (
            SELECT 1 FROM domain_write_authority_receipts war
            WHERE war.operation_id = op.id)
      AND EXISTS (
            SELECT 1 FROM domain_audit_events ev
            WHERE ev.operation_id = op.id
              AND ev.data_space_id = j.data_space_id
              AND ev.case_file_id = j.owner_id
              AND ev.event_kind = 'domain_patch_committed')
      AND EXISTS (
            SELECT 1 FROM case_projection_invalidations inv
            WHERE inv.operation_id = op.id
              AND inv.data_space_id = j.data_space_id
              AND inv.case_file_id = j.owner_id
              AND inv.invalidated_revision = op.result_revision
              AND inv.reason = 'domain_change')
      AND EXISTS (
            SELECT 1 FROM domain_operation_evidence doe
            WHERE doe.operation_id = op.id
              AND doe.data_space_id = j.data_space_id
              AND doe.case_file_id = j.owner_id)
      -- every anchor of the operation is backed by one of the row's live bindings
      AND NOT EXISTS (
            SELECT 1
            FROM domain_operation_evidence doe
            JOIN evidence_anchors ea
              ON ea.id = doe.evidence_anchor_id
             AND ea.data_space_id = doe.data_space_id
            WHERE doe.operation_id = op.id
              AND doe.data_space_id = j.data_space_id
              AND doe.case_file_id = j.owner_id
              AND NOT EXISTS (
                    SELECT 1
                    FROM analysis_staging_source_bindings b
                    JOIN source_views sv
                      ON sv.id = b.source_view_id
                     AND sv.data_space_id = b.data_space_id
                     AND sv.state = 'active'
                     AND sv.revision = b.source_view_revision
                     AND sv.content_version_id = b.content_version_id
                    JOIN document_content_versions dcv
                      ON dcv.id = b.content_version_id
                     AND dcv.data_space_id = b.data_space_id
                    JOIN documents d
                      ON d.id = dcv.document_id
                     AND d.data_space_id = dcv.data_space_id
                    JOIN document_links dl
                      ON dl.id = sv.document_link_id
                     AND dl.data_space_id = sv.data_space_id
                     AND dl.case_file_id = j.owner_id
                     AND dl.unlinked_at IS NULL
                    JOIN source_view_source_bindings svb
                      ON svb.source_view_id = sv.id
                     AND svb.data_space_id = sv.data_space_id
                     AND svb.material_root_id = j.material_root_id
                    WHERE b.staging_id = NEW.id
                      AND b.data_space_id = NEW.data_space_id
                      AND dcv.document_id = ea.document_id
                      AND dcv.source_sha256 = ea.source_sha256
                      AND d.extracted_text_sha256 = ea.extracted_text_sha256))
      AND EXISTS (
            SELECT 1 FROM coverage_items ci
            WHERE ci.data_space_id = j.data_space_id
              AND ci.analysis_job_id = j.id
              AND ci.required = 1
              AND ci.state = 'completed')
      AND NOT EXISTS (
            SELECT 1 FROM analysis_job_cancel_requests cr
            WHERE cr.data_space_id = j.data_space_id
              AND cr.analysis_job_id = j.id)
      AND EXISTS (
            SELECT 1 FROM analysis_staging_source_bindings b
            WHERE b.staging_id = NEW.id AND b.data_space_id = NEW.data_space_id)
      -- no binding of the row points at a retired, unlinked or foreign-root view
      AND NOT EXISTS (
            SELECT 1 FROM analysis_staging_source_bindings b
            WHERE b.staging_id = NEW.id
              AND b.data_space_id = NEW.data_space_id
              AND NOT EXISTS (
                    SELECT 1
                    FROM source_views sv
                    JOIN document_links dl
                      ON dl.id = sv.document_link_id
                     AND dl.data_space_id = sv.data_space_id
                     AND dl.case_file_id = j.owner_id
                     AND dl.unlinked_at IS NULL
                    JOIN source_view_source_bindings svb
                      ON svb.source_view_id = sv.id
                     AND svb.data_space_id = sv.data_space_id
                     AND svb.material_root_id = j.material_root_id
                    WHERE sv.id = b.source_view_id
                      AND sv.data_space_id = b.data_space_id
                      AND sv.state = 'active'
                      AND sv.revision = b.source_view_revision
                      AND sv.content_version_id = b.content_version_id))
)
BEGIN
    SELECT RAISE(ABORT, 'projection publication governance mismatch');
END;

-- The publication tuple (time, operation, resulting domain revision) is set
-- all at once or not at all; a partly published row cannot exist.
DROP TRIGGER IF EXISTS case_projection_staging_publication_tuple_guard;
CREATE TRIGGER case_projection_staging_publication_tuple_guard
BEFORE UPDATE ON case_projection_staging
WHEN NOT (
        (NEW.published_at IS NULL AND NEW.publication_operation_id IS NULL AND NEW.published_domain_revision IS NULL)
     OR (NEW.published_at IS NOT NULL AND NEW.publication_operation_id IS NOT NULL AND NEW.published_domain_revision IS NOT NULL)
)
BEGIN
    SELECT RAISE(ABORT, 'projection publication tuple must change atomically');
END;
