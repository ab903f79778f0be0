-- The date a local task was actually completed, given only when the entry
-- marks the task completed, and the business time the lawyer states for the
-- report, RFC 3339 with its own offset. Earlier entries keep NULL.
ALTER TABLE bankruptcy_task_progress ADD COLUMN actual_completion_date TEXT;
ALTER TABLE bankruptcy_task_progress ADD COLUMN reported_at TEXT;

-- Host-owned, device/session/scoped drafts; never persist submission confirmations.
CREATE TABLE bankruptcy_work_drafts (
    installation_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    scope_key TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision > 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, session_id, scope_key)
);
