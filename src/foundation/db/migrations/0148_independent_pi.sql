-- Catalogue of stand-alone agent sessions. It records only which sessions
-- exist; the runtime keeps the transcript in its own session file. No foreign
-- keys into the case data: the catalogue stays apart from it.
CREATE TABLE IF NOT EXISTS independent_pi_sessions (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL,
    title TEXT NOT NULL,
    cwd_path TEXT NOT NULL,
    session_file TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- The side bar lists a data space's sessions newest first.
CREATE INDEX IF NOT EXISTS idx_independent_pi_sessions_space
    ON independent_pi_sessions (data_space_id, updated_at DESC);
