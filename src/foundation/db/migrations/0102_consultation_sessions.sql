-- Each visit of the client is a session of its own; a session ends only
-- together with its minutes document. Older turns keep a NULL session.
CREATE TABLE consultation_sessions (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    session_kind TEXT NOT NULL CHECK (session_kind IN ('intake', 'hearing')),
    round_seq INTEGER NOT NULL CHECK (round_seq >= 1),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    started_at TEXT NOT NULL,
    ended_at TEXT,
    summary_artifact_id TEXT,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, case_id, round_seq),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (summary_artifact_id, data_space_id) REFERENCES workbench_documents(id, data_space_id),
    CHECK ((ended_at IS NULL) = (summary_artifact_id IS NULL))
);

CREATE INDEX idx_consultation_sessions_case
    ON consultation_sessions (data_space_id, case_id, round_seq);

ALTER TABLE consultation_turns ADD COLUMN session_id TEXT REFERENCES consultation_sessions(id);

CREATE INDEX idx_consultation_turns_session
    ON consultation_turns (data_space_id, case_id, session_id, turn_seq);
