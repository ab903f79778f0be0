-- Per-unit accounting of how a coverage unit was settled: by the deterministic rules,
-- or with an intervention of the agent runtime.
ALTER TABLE coverage_items ADD COLUMN rule_processed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE coverage_items ADD COLUMN pi_intervened INTEGER NOT NULL DEFAULT 0;

CREATE INDEX idx_coverage_items_ocr_accounting
    ON coverage_items(data_space_id, analysis_job_id, coverage_kind, rule_processed, pi_intervened, state);
