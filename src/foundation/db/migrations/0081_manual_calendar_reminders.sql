-- Entries the lawyer puts on the home calendar, personal or linked to a case.
-- Deleting an entry only sets its status; rows go with a purged case.
CREATE TABLE manual_calendar_reminders (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    due_on TEXT NOT NULL CHECK (length(due_on) = 10 AND substr(due_on, 5, 1) = '-' AND substr(due_on, 8, 1) = '-'),
    kind TEXT NOT NULL CHECK (kind IN ('hearing', 'preservation_renewal', 'repayment', 'reminder')),
    note TEXT,
    status TEXT NOT NULL CHECK (status IN ('open', 'completed', 'deleted')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_manual_calendar_reminders_open_due
    ON manual_calendar_reminders(data_space_id, status, due_on, id);
