-- Last liveness beat of the worker that runs a job; older jobs have none.
ALTER TABLE analysis_jobs ADD COLUMN heartbeat_at TEXT;
