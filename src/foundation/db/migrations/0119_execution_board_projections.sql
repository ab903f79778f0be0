-- The thirteen facts of an execution work report's cover as structured data,
-- stored once per report version and never changed; a later version gets its
-- own row.
CREATE TABLE execution_board_projections (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    document_version INTEGER NOT NULL CHECK (document_version >= 1),
    payload_json TEXT NOT NULL CHECK (
        json_valid(payload_json)
        AND json_type(payload_json) = 'object'
        AND length(payload_json) <= 8192
    ),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id, document_id, document_version),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_execution_board_projections_case
    ON execution_board_projections (data_space_id, case_file_id, created_at DESC);

CREATE TRIGGER execution_board_projections_no_update
BEFORE UPDATE ON execution_board_projections
BEGIN
    SELECT RAISE(ABORT, 'execution board projections are immutable');
END;
