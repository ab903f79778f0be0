-- Purging a single standalone document must be able to remove its save and
-- conflict history: these four delete guards now also open for a frozen
-- document subject, beside the frozen workspace subject as before.

DROP TRIGGER workbench_document_conflict_candidates_no_delete;
CREATE TRIGGER workbench_document_conflict_candidates_no_delete
BEFORE DELETE ON workbench_document_conflict_candidates
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.data_space_id = OLD.data_space_id
      AND ((s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id)
        OR (s.subject_kind = 'document' AND s.subject_id = OLD.document_id))
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document conflict candidates are append-only outside governed purge');
END;

DROP TRIGGER workbench_document_conflict_resolutions_no_delete;
CREATE TRIGGER workbench_document_conflict_resolutions_no_delete
BEFORE DELETE ON workbench_document_conflict_resolutions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.data_space_id = OLD.data_space_id
      AND ((s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id)
        OR (s.subject_kind = 'document' AND s.subject_id = OLD.document_id))
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document conflict resolutions are append-only outside governed purge');
END;

DROP TRIGGER workbench_document_save_operations_no_delete;
CREATE TRIGGER workbench_document_save_operations_no_delete
BEFORE DELETE ON workbench_document_save_operations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.data_space_id = OLD.data_space_id
      AND ((s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id)
        OR (s.subject_kind = 'document' AND s.subject_id = OLD.document_id))
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document save operations are append-only outside governed purge');
END;

DROP TRIGGER workbench_document_stale_save_operations_no_delete;
CREATE TRIGGER workbench_document_stale_save_operations_no_delete
BEFORE DELETE ON workbench_document_stale_save_operations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.data_space_id = OLD.data_space_id
      AND ((s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id)
        OR (s.subject_kind = 'document' AND s.subject_id = OLD.document_id))
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document stale save operations are append-only outside governed purge');
END;
