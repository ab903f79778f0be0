-- Failed and cancelled reviews are kept in the history too. Records written
-- before this read as completed; the reason shown to the user carries no paths
-- and no credentials.
ALTER TABLE contract_review_records ADD COLUMN status TEXT NOT NULL DEFAULT 'completed'
    CHECK (status IN ('completed', 'failed', 'cancelled'));
ALTER TABLE contract_review_records ADD COLUMN failure_reason TEXT
    CHECK (failure_reason IS NULL OR length(failure_reason) BETWEEN 1 AND 2000);
