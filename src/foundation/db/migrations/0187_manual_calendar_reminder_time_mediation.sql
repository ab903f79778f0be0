-- Manual calendar entries get an optional time of day and the kind
-- 'mediation'. A CHECK cannot be altered in place, so the table is rebuilt:
-- new table, copy (existing entries stay all-day), drop, rename, index. No
-- other table refers to it, so foreign keys need no switch-off.
CREATE TABLE manual_calendar_reminders_next (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    due_on TEXT NOT NULL CHECK (length(due_on) = 10 AND substr(due_on, 5, 1) = '-' AND substr(due_on, 8, 1) = '-'),
    due_time TEXT CHECK (due_time IS NULL OR (length(due_time) = 5 AND substr(due_time, 3, 1) = ':')),
    kind TEXT NOT NULL CHECK (kind IN ('hearing', 'mediation', 'preservation_renewal', 'repayment', 'reminder')),
    note TEXT,
    status TEXT NOT NULL CHECK (status IN ('open', 'completed', 'deleted')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

INSERT INTO manual_calendar_reminders_next (
    id, data_space_id, case_file_id, title, due_on, due_time, kind, note, status,
    created_at, updated_at)
SELECT
    id, data_space_id, case_file_id, title, due_on, NULL, kind, note, status,
    created_at, updated_at
FROM manual_calendar_reminders;

DROP TABLE manual_calendar_reminders;

ALTER TABLE manual_calendar_reminders_next RENAME TO manual_calendar_reminders;

CREATE INDEX idx_manual_calendar_reminders_open_due
    ON manual_calendar_reminders(data_space_id, status, due_on, id);
