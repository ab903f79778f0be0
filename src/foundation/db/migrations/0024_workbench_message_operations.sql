-- Ledger of workbench messages sent to the agent: each request id is recorded
-- prepared and committed before its turn starts, so a message never reaches
-- the agent twice; the row settles once with the outcome.
CREATE TABLE workbench_message_operations (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    request_id TEXT NOT NULL CHECK (length(request_id) = 36 AND request_id GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'),
    workspace_id TEXT NOT NULL,
    workspace_revision INTEGER NOT NULL CHECK (workspace_revision >= 1),
    session_id TEXT NOT NULL,
    session_revision INTEGER NOT NULL CHECK (session_revision >= 0),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL CHECK (state IN ('prepared', 'accepted', 'unavailable', 'uncertain', 'rejected')),
    outcome_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, request_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    CHECK ((state = 'prepared' AND outcome_code IS NULL)
        OR (state = 'accepted' AND outcome_code = 'accepted')
        OR (state = 'uncertain' AND outcome_code = 'workbench_message_dispatch_uncertain')
        OR (state IN ('unavailable', 'rejected') AND length(outcome_code) > 0))
);

CREATE TRIGGER workbench_message_operations_insert_prepared_only
BEFORE INSERT ON workbench_message_operations
WHEN NEW.state IS NOT 'prepared' OR NEW.outcome_code IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'message operation must start prepared');
END;

CREATE TRIGGER workbench_message_operations_identity_no_update
BEFORE UPDATE OF data_space_id, request_id, workspace_id, workspace_revision, session_id, session_revision, principal_id, payload_sha256, content_sha256, created_at ON workbench_message_operations
BEGIN
    SELECT RAISE(ABORT, 'message operation identity is immutable');
END;

-- A prepared row settles exactly once.
CREATE TRIGGER workbench_message_operations_state_machine
BEFORE UPDATE OF state, outcome_code ON workbench_message_operations
WHEN OLD.state IS NOT 'prepared'
  OR NEW.state NOT IN ('accepted', 'unavailable', 'uncertain', 'rejected')
BEGIN
    SELECT RAISE(ABORT, 'invalid message operation transition');
END;

-- The sender saw the live workspace and the active session of one of its
-- open conversations, at the revisions recorded.
CREATE TRIGGER workbench_message_operations_scope_guard
BEFORE INSERT ON workbench_message_operations
WHEN NOT EXISTS (
    SELECT 1
    FROM workbench_workspaces w
    JOIN workbench_conversations c
      ON c.workspace_id = w.id
     AND c.data_space_id = w.data_space_id
     AND c.archived_at IS NULL
    JOIN workbench_conversation_sessions cs
      ON cs.conversation_id = c.id
     AND cs.session_id = NEW.session_id
    JOIN agent_sessions s
      ON s.id = cs.session_id
     AND s.data_space_id = NEW.data_space_id
     AND s.revision = NEW.session_revision
     AND s.state = 'active'
    WHERE w.id = NEW.workspace_id
      AND w.data_space_id = NEW.data_space_id
      AND w.archived_at IS NULL
      AND w.revision = NEW.workspace_revision
)
BEGIN
    SELECT RAISE(ABORT, 'message operation crosses current scope binding');
END;

-- Nothing may delete these rows yet; the purge of a workspace opens this
-- guard later.
CREATE TRIGGER workbench_message_operations_no_delete
BEFORE DELETE ON workbench_message_operations
BEGIN
    SELECT RAISE(ABORT, 'message operations are durable');
END;
