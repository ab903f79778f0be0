-- One row for every write an outside agent causes through the bridge: the
-- operation, the case, the path relative to the case folder, size, digest
-- and outcome. Never a document body, an absolute path or the bridge token.
-- No guard triggers: a purged case takes its rows with it, since a relative
-- path may hold the names of parties.
CREATE TABLE mcp_write_audit_events (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    op TEXT NOT NULL CHECK (length(trim(op)) BETWEEN 1 AND 64),
    relative_path TEXT,
    bytes INTEGER CHECK (bytes IS NULL OR bytes >= 0),
    sha256 TEXT CHECK (sha256 IS NULL OR (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*')),
    outcome TEXT NOT NULL CHECK (outcome IN ('succeeded', 'refused', 'failed')),
    reason_code TEXT CHECK (reason_code IS NULL OR length(trim(reason_code)) BETWEEN 1 AND 64),
    created_at TEXT NOT NULL,
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_mcp_write_audit_events_case
    ON mcp_write_audit_events(data_space_id, case_file_id, created_at);
