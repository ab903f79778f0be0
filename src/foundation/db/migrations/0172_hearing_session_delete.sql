-- A hearing card can be moved to the recycle bin and restored; revision is
-- the compare-and-set guard of restore and permanent deletion there.
ALTER TABLE hearing_sessions ADD COLUMN deleted_at TEXT;
ALTER TABLE hearing_sessions ADD COLUMN revision INTEGER NOT NULL DEFAULT 1
    CHECK (revision >= 1);

CREATE INDEX idx_hearing_sessions_deleted
    ON hearing_sessions(data_space_id, deleted_at)
    WHERE deleted_at IS NOT NULL;
