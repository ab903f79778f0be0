-- The one hub of date and deadline reminders of the data space: a projection
-- of the domain sources plus the user's disposition of each reminder. Source
-- kinds and kinds are checked by the program, so a new source needs no new
-- migration.
CREATE TABLE reminder_feed (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_kind TEXT NOT NULL CHECK (length(trim(source_kind)) > 0),
    source_ref TEXT NOT NULL CHECK (length(trim(source_ref)) > 0),
    kind TEXT NOT NULL CHECK (length(trim(kind)) > 0),
    case_file_id TEXT,
    case_title TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    due_local_date TEXT NOT NULL CHECK (length(due_local_date) = 10 AND substr(due_local_date, 5, 1) = '-' AND substr(due_local_date, 8, 1) = '-'),
    due_at_utc TEXT,
    timezone TEXT NOT NULL CHECK (length(trim(timezone)) > 0),
    temporal_precision TEXT NOT NULL CHECK (temporal_precision IN ('date_time', 'date_only')),
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'retired')),
    completed_reason TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, source_kind, source_ref)
);

CREATE INDEX idx_reminder_feed_active_due
    ON reminder_feed (data_space_id, status, due_local_date, id);
