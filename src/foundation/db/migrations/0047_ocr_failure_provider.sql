-- The AI or OCR provider actually used when a job failed, where the writer knows it.
ALTER TABLE analysis_job_failures ADD COLUMN provider_id TEXT;
