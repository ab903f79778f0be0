-- A message of the user that never reached the agent runtime (the engine did
-- not start, the run failed before the hand-over, or it was stopped first).
-- It is merged into the replayed session by time with its reason, can be sent
-- again, and is deleted once a re-send is accepted. A message that reached the
-- session file is never recorded here. Only the text and the number of
-- pictures are kept, never the pictures.
CREATE TABLE independent_pi_failed_sends (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    data_space_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    content TEXT NOT NULL,
    image_count INTEGER NOT NULL DEFAULT 0 CHECK (image_count >= 0),
    failure_reason TEXT NOT NULL CHECK (length(failure_reason) BETWEEN 1 AND 2000),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_independent_pi_failed_sends_session
    ON independent_pi_failed_sends(data_space_id, session_id, created_at);
