-- Append-only ledger of every OCR attempt made or refused for a material of a job.
-- It holds hashes, engine identifiers, outcomes and redacted errors only.
CREATE TABLE ocr_execution_attempts (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    source_sha256 TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    engine_id TEXT NOT NULL,
    attempt_index INTEGER NOT NULL CHECK (attempt_index >= 0),
    attempted INTEGER NOT NULL CHECK (attempted IN (0, 1)),
    outcome TEXT NOT NULL CHECK (length(outcome) BETWEEN 1 AND 64),
    timeout_seconds INTEGER NOT NULL CHECK (timeout_seconds > 0),
    elapsed_ms INTEGER NOT NULL CHECK (elapsed_ms >= 0),
    error_code TEXT,
    error_message TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (data_space_id, analysis_job_id) REFERENCES analysis_jobs(data_space_id, id)
);

CREATE INDEX idx_ocr_execution_attempts_job
    ON ocr_execution_attempts(data_space_id, analysis_job_id, created_at, id);

CREATE TRIGGER ocr_execution_attempts_no_update
BEFORE UPDATE ON ocr_execution_attempts
BEGIN
    SELECT RAISE(ABORT, 'ocr_execution_attempts are append-only');
END;

CREATE TRIGGER ocr_execution_attempts_no_delete
BEFORE DELETE ON ocr_execution_attempts
BEGIN
    SELECT RAISE(ABORT, 'ocr_execution_attempts are append-only');
END;
