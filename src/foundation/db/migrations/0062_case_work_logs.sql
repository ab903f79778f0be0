-- Work log entries of a case: append-only; a governed write whose request id,
-- fingerprint and base revision form its own replay ledger.
CREATE TABLE case_work_logs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    request_id TEXT NOT NULL CHECK (length(trim(request_id)) > 0 AND request_id = trim(request_id)),
    request_fingerprint TEXT NOT NULL CHECK (length(request_fingerprint) = 64 AND request_fingerprint NOT GLOB '*[^0-9a-f]*'),
    occurred_at TEXT NOT NULL CHECK (length(occurred_at) = 16 AND occurred_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]'),
    content TEXT NOT NULL CHECK (length(trim(content)) > 0 AND length(content) <= 10000),
    source TEXT NOT NULL CHECK (source IN ('manual', 'ai')),
    source_document_id TEXT,
    created_by_principal_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    base_revision INTEGER NOT NULL CHECK (base_revision >= 1),
    result_revision INTEGER NOT NULL CHECK (result_revision = base_revision + 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (data_space_id, request_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_case_work_logs_case_occurred
    ON case_work_logs (data_space_id, case_file_id, occurred_at DESC, created_at DESC, id DESC);

CREATE TRIGGER case_work_logs_no_update
BEFORE UPDATE ON case_work_logs
BEGIN
    SELECT RAISE(ABORT, 'case_work_logs is append-only');
END;

CREATE TRIGGER case_work_logs_no_delete
BEFORE DELETE ON case_work_logs
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_work_logs is append-only outside governed purge');
END;
