-- A work log entry is never changed; a wrong entry is taken out of view by a
-- deletion marker while the entry itself stays for audit. The marker names a
-- case_work_logs row or a legacy work_items row, so it has no foreign key to
-- either.
CREATE TABLE case_work_log_deletions (
    work_log_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    deleted_by_principal_id TEXT NOT NULL,
    deleted_at TEXT NOT NULL,
    PRIMARY KEY (work_log_id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (deleted_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE INDEX idx_case_work_log_deletions_case
    ON case_work_log_deletions (data_space_id, case_file_id);

CREATE TRIGGER case_work_log_deletions_no_update
BEFORE UPDATE ON case_work_log_deletions
BEGIN
    SELECT RAISE(ABORT, 'case_work_log_deletions is append-only');
END;
