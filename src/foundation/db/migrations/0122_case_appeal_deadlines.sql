-- The one appeal-deadline row of a case: the judgment receipt date the lawyer
-- confirmed and the due date computed from it at the last recording.
CREATE TABLE case_appeal_deadlines (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    received_on TEXT NOT NULL CHECK (length(received_on) = 10 AND substr(received_on, 5, 1) = '-' AND substr(received_on, 8, 1) = '-'),
    due_on TEXT NOT NULL CHECK (length(due_on) = 10 AND substr(due_on, 5, 1) = '-' AND substr(due_on, 8, 1) = '-'),
    timezone TEXT NOT NULL CHECK (length(trim(timezone)) > 0),
    status TEXT NOT NULL CHECK (status IN ('open', 'completed')),
    recorded_by TEXT NOT NULL CHECK (recorded_by IN ('user', 'assistant')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_case_appeal_deadlines_open_due
    ON case_appeal_deadlines (data_space_id, status, due_on, id);
