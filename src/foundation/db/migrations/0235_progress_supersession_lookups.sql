-- Whether a progress entry has been corrected is asked by the entry that
-- names it. No index started with that column, so the deadline collection and
-- its re-check read every entry of the case once per entry.

CREATE INDEX idx_execution_progress_supersedes
    ON execution_progress_events (supersedes_event_id, data_space_id, case_file_id)
    WHERE supersedes_event_id IS NOT NULL;
