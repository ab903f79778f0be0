-- Workbench subjects (workspaces, documents, artifacts, conversations,
-- sessions, runs) frozen under one purge authorization. The rows live only
-- inside the purge transaction; the delete guards of the workbench and agent
-- runtime tables consult them.
CREATE TABLE case_purge_workbench_scope (
    authorization_id TEXT NOT NULL REFERENCES case_purge_authorizations(authorization_id),
    data_space_id TEXT NOT NULL,
    subject_kind TEXT NOT NULL CHECK (subject_kind IN ('workspace', 'document', 'artifact', 'conversation', 'session', 'run')),
    subject_id TEXT NOT NULL,
    PRIMARY KEY (authorization_id, subject_kind, subject_id)
);

CREATE INDEX idx_case_purge_workbench_scope_subject
    ON case_purge_workbench_scope (data_space_id, subject_kind, subject_id);

CREATE TRIGGER case_purge_workbench_scope_no_update
BEFORE UPDATE ON case_purge_workbench_scope
BEGIN
    SELECT RAISE(ABORT, 'case purge workbench scope is immutable');
END;

-- A scope row may only name a subject that lies in a workspace of the case
-- that its authorization purges.
CREATE TRIGGER case_purge_workbench_scope_insert_guard
BEFORE INSERT ON case_purge_workbench_scope
WHEN NOT EXISTS (
    SELECT 1
    FROM case_purge_authorizations a
    JOIN workbench_workspaces w
      ON w.data_space_id = a.data_space_id
     AND w.scope_kind = 'case'
     AND w.case_id = a.case_file_id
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
BEGIN
    SELECT RAISE(ABORT, 'case purge workbench scope crosses authorized purge subject');
END;
