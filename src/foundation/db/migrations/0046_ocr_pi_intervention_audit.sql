-- Append-only record of each time the agent runtime was asked to look at an OCR
-- anomaly that the rule pass did not resolve.
CREATE TABLE ocr_pi_interventions (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    source_sha256 TEXT NOT NULL,
    signal_code TEXT NOT NULL CHECK (length(signal_code) BETWEEN 1 AND 128),
    action TEXT NOT NULL CHECK (length(action) BETWEEN 1 AND 512),
    effect TEXT NOT NULL CHECK (length(effect) BETWEEN 1 AND 2048),
    created_at TEXT NOT NULL,
    FOREIGN KEY (data_space_id, analysis_job_id) REFERENCES analysis_jobs(data_space_id, id)
);

CREATE INDEX idx_ocr_pi_interventions_job
    ON ocr_pi_interventions(data_space_id, analysis_job_id, created_at, id);

CREATE TRIGGER ocr_pi_interventions_no_update
BEFORE UPDATE ON ocr_pi_interventions
BEGIN
    SELECT RAISE(ABORT, 'ocr_pi_interventions are append-only');
END;

CREATE TRIGGER ocr_pi_interventions_no_delete
BEFORE DELETE ON ocr_pi_interventions
BEGIN
    SELECT RAISE(ABORT, 'ocr_pi_interventions are append-only');
END;
