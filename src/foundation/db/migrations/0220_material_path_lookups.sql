-- Look-ups made once per material while a case folder is recognised, which
-- otherwise read every row of the case or of its material root, so that the
-- cost of each material grew with the size of the folder:
-- a material's latest observation and its pre-link observation by its place
-- in the root, the unlinked links of a path, a job's coverage rows of one
-- source view, and the check that a new source view's content generation is
-- not taken, which now starts from the links of the view's own document.
-- What each of them finds is unchanged.

CREATE INDEX idx_material_observations_root_path
    ON material_observations (data_space_id, material_root_id, relative_path);

CREATE INDEX idx_prelink_observations_root_path
    ON prelink_material_observations (data_space_id, material_root_id, relative_path);

CREATE INDEX idx_coverage_items_job_source_view
    ON coverage_items (data_space_id, analysis_job_id, source_view_id);

CREATE INDEX idx_document_links_unlinked_path
    ON document_links (data_space_id, case_file_id, canonical_path)
    WHERE unlinked_at IS NOT NULL;

DROP TRIGGER source_views_content_generation_unique;

CREATE TRIGGER source_views_content_generation_unique
BEFORE INSERT ON source_views
WHEN NEW.revision > 0
  AND EXISTS (
      SELECT 1 FROM document_links nl
      CROSS JOIN document_links l ON l.data_space_id = nl.data_space_id
        AND l.document_id = nl.document_id
        AND +l.case_file_id = nl.case_file_id
      CROSS JOIN source_views sv ON sv.document_link_id = l.id
        AND sv.data_space_id = l.data_space_id
        AND sv.revision = NEW.revision
      WHERE nl.id = NEW.document_link_id
        AND nl.data_space_id = NEW.data_space_id
  )
BEGIN
    SELECT RAISE(ABORT, 'duplicate source view content generation');
END;
