-- The progress, lead and next-step table rows of one execution report
-- version, as parsed from its body; the rows of a version are written once
-- and never changed.
CREATE TABLE execution_report_section_rows (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    document_version INTEGER NOT NULL CHECK (document_version >= 1),
    section TEXT NOT NULL CHECK (section IN ('progress', 'lead', 'next_step')),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object' AND length(payload_json) <= 4096),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id, document_id, document_version, section, ordinal),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_execution_report_section_rows_case
    ON execution_report_section_rows (data_space_id, case_file_id, document_id, document_version);

CREATE TRIGGER execution_report_section_rows_no_update
BEFORE UPDATE ON execution_report_section_rows
BEGIN
    SELECT RAISE(ABORT, 'execution report section rows are immutable');
END;
