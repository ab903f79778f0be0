-- Why an analysis job failed: one append-only row per failure of a run, with
-- the machine reason and the sentence the lawyer sees.
CREATE TABLE analysis_job_failures (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    job_revision INTEGER NOT NULL CHECK (job_revision >= 0),
    phase TEXT,
    reason_code TEXT NOT NULL CHECK (length(reason_code) BETWEEN 1 AND 128),
    message TEXT NOT NULL CHECK (length(message) BETWEEN 1 AND 2048),
    created_at TEXT NOT NULL,
    FOREIGN KEY (data_space_id, analysis_job_id) REFERENCES analysis_jobs(data_space_id, id)
);

-- The newest failure of a job.
CREATE INDEX idx_analysis_job_failures_latest
    ON analysis_job_failures (data_space_id, analysis_job_id, created_at DESC, id DESC);

CREATE TRIGGER analysis_job_failures_no_update
BEFORE UPDATE ON analysis_job_failures
BEGIN
    SELECT RAISE(ABORT, 'analysis_job_failures are append-only');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER analysis_job_failures_no_delete
BEFORE DELETE ON analysis_job_failures
BEGIN
    SELECT RAISE(ABORT, 'analysis_job_failures are append-only');
END;
