-- When the worker first started processing a job; set once, never overwritten.
ALTER TABLE analysis_jobs ADD COLUMN processing_started_at TEXT;

-- Pages an OCR engine processed, and whether a cached artifact was reused instead of a call.
ALTER TABLE ocr_execution_attempts ADD COLUMN page_count INTEGER NOT NULL DEFAULT 0 CHECK (page_count >= 0);
ALTER TABLE ocr_execution_attempts ADD COLUMN reused INTEGER NOT NULL DEFAULT 0 CHECK (reused IN (0, 1));
