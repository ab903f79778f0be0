-- A purge authorization may now also name a standalone workspace or a
-- document of one; case_file_id then holds that workspace or document id.
ALTER TABLE case_purge_authorizations
    ADD COLUMN subject_kind TEXT NOT NULL DEFAULT 'case_file'
    CHECK (subject_kind IN ('case_file', 'workbench_workspace', 'workbench_document'));

-- A scope row may only name a subject inside what its authorization purges:
-- a workspace of the authorised case, the authorised standalone workspace, or
-- (for a document authorization) exactly that document of a standalone
-- workspace.
DROP TRIGGER case_purge_workbench_scope_insert_guard;
CREATE TRIGGER case_purge_workbench_scope_insert_guard
BEFORE INSERT ON case_purge_workbench_scope
WHEN NOT EXISTS (
    SELECT 1
    FROM case_purge_authorizations a
    JOIN workbench_workspaces w
      ON w.data_space_id = a.data_space_id
     AND ((a.subject_kind = 'case_file'
           AND w.scope_kind = 'case'
           AND w.case_id = a.case_file_id)
       OR (a.subject_kind = 'workbench_workspace'
           AND w.id = a.case_file_id
           AND w.scope_kind = 'standalone'
           AND w.case_id IS NULL))
    WHERE a.authorization_id = NEW.authorization_id
      AND a.data_space_id = NEW.data_space_id
      AND (
            (NEW.subject_kind = 'workspace' AND w.id = NEW.subject_id)
         OR (NEW.subject_kind = 'document' AND EXISTS (
                SELECT 1 FROM workbench_documents d
                WHERE d.id = NEW.subject_id AND d.data_space_id = a.data_space_id
                  AND d.workspace_id = w.id))
         OR (NEW.subject_kind = 'artifact' AND EXISTS (
                SELECT 1 FROM workbench_artifacts r
                WHERE r.id = NEW.subject_id AND r.data_space_id = a.data_space_id
                  AND r.workspace_id = w.id))
         OR (NEW.subject_kind = 'conversation' AND EXISTS (
                SELECT 1 FROM workbench_conversations c
                WHERE c.id = NEW.subject_id AND c.data_space_id = a.data_space_id
                  AND c.workspace_id = w.id))
         OR (NEW.subject_kind = 'session' AND EXISTS (
                SELECT 1 FROM agent_sessions s
                JOIN workbench_conversations c
                  ON c.id = s.conversation_id AND c.data_space_id = a.data_space_id
                WHERE s.id = NEW.subject_id AND s.data_space_id = a.data_space_id
                  AND c.workspace_id = w.id))
         OR (NEW.subject_kind = 'run' AND EXISTS (
                SELECT 1 FROM agent_runs ru
                JOIN agent_sessions s
                  ON s.id = ru.session_id AND s.data_space_id = a.data_space_id
                JOIN workbench_conversations c
                  ON c.id = s.conversation_id AND c.data_space_id = a.data_space_id
                WHERE ru.id = NEW.subject_id AND ru.data_space_id = a.data_space_id
                  AND c.workspace_id = w.id))
      )
)
AND NOT EXISTS (
    SELECT 1
    FROM case_purge_authorizations a
    JOIN workbench_documents d
      ON d.id = a.case_file_id
     AND d.data_space_id = a.data_space_id
    JOIN workbench_workspaces w
      ON w.id = d.workspace_id
     AND w.data_space_id = d.data_space_id
    WHERE a.authorization_id = NEW.authorization_id
      AND a.data_space_id = NEW.data_space_id
      AND a.subject_kind = 'workbench_document'
      AND NEW.subject_kind = 'document'
      AND NEW.subject_id = a.case_file_id
      AND w.scope_kind = 'standalone'
      AND w.case_id IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'case purge workbench scope crosses authorized purge subject');
END;
