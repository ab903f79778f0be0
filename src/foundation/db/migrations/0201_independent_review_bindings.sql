-- Session-scoped review versions; pending outputs remain blocked after interruption.
CREATE TABLE independent_pi_review_bindings (
    session_id TEXT NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    data_space_id TEXT NOT NULL,
    path TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('ready', 'pending')),
    parent_path TEXT,
    PRIMARY KEY (session_id, data_space_id, path)
);
