-- Append-only log of the lawyer's enforcement work on a case.
CREATE TABLE execution_work_records (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL CHECK (length(trim(occurred_at)) > 0),
    content TEXT NOT NULL CHECK (length(trim(content)) > 0 AND length(content) <= 10000),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_execution_work_records_case_occurred
    ON execution_work_records(data_space_id, case_file_id, occurred_at, id);

CREATE TRIGGER execution_work_records_principal_space_guard
BEFORE INSERT ON execution_work_records
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.created_by_principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution work record principal crosses data space');
END;

CREATE TRIGGER execution_work_records_no_update
BEFORE UPDATE ON execution_work_records
BEGIN
    SELECT RAISE(ABORT, 'execution work records are append-only');
END;

CREATE TRIGGER execution_work_records_no_delete
BEFORE DELETE ON execution_work_records
BEGIN
    SELECT RAISE(ABORT, 'execution work records are append-only');
END;
