-- The replay ledger of to-do writes: one row per committed write with the
-- request's identity and the receipt it was answered with. The to-do itself
-- lives in work_items. Rows go only with their case.
CREATE TABLE case_todo_operations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    request_id TEXT NOT NULL CHECK (length(trim(request_id)) > 0 AND request_id = trim(request_id)),
    request_fingerprint TEXT NOT NULL
        CHECK (length(request_fingerprint) = 64 AND request_fingerprint NOT GLOB '*[^0-9a-f]*'),
    operation_kind TEXT NOT NULL
        CHECK (operation_kind IN ('create_case_todo', 'update_case_todo', 'cancel_case_todo')),
    result_json TEXT NOT NULL CHECK (json_valid(result_json) AND json_type(result_json) = 'object'),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, request_id),
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_case_todo_operations_case
    ON case_todo_operations (data_space_id, case_file_id, created_at);

CREATE TRIGGER case_todo_operations_no_update
BEFORE UPDATE ON case_todo_operations
BEGIN
    SELECT RAISE(ABORT, 'case_todo_operations is immutable');
END;
