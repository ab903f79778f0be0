-- Files that appeared during a send of an independent session. Rows of
-- provenance 'scan' are candidates found in the working directory, never proof
-- that a tool created the file.
CREATE TABLE independent_pi_artifact_history (
    session_id TEXT NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    data_space_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    tool_call_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    path TEXT NOT NULL,
    provenance TEXT NOT NULL CHECK (provenance IN ('scan', 'tool')),
    completed INTEGER NOT NULL DEFAULT 0 CHECK (completed IN (0, 1)),
    PRIMARY KEY (session_id, request_id, tool_call_id, path)
);

CREATE INDEX idx_independent_pi_artifact_history_session
    ON independent_pi_artifact_history(data_space_id, session_id, completed);
