-- The user's acknowledgement of the notice shown at the first launch after an
-- activated import, one per run. It changes neither the run nor its reports.
CREATE TABLE migration_first_launch_receipts (
    migration_run_id TEXT PRIMARY KEY REFERENCES migration_runs(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    acknowledged_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    acknowledged_at TEXT NOT NULL
);

CREATE TRIGGER migration_first_launch_receipt_principal_guard
BEFORE INSERT ON migration_first_launch_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.acknowledged_by_principal_id
      AND p.data_space_id = NEW.data_space_id
      AND p.kind = 'local_user'
)
BEGIN
    SELECT RAISE(ABORT, 'first-launch receipt requires local user');
END;

CREATE TRIGGER migration_first_launch_receipt_run_guard
BEFORE INSERT ON migration_first_launch_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM migration_runs r
    WHERE r.id = NEW.migration_run_id
      AND r.state = 'activated'
      AND r.activated_at IS NOT NULL
)
BEGIN
    SELECT RAISE(ABORT, 'first-launch receipt requires activated migration run');
END;

CREATE TRIGGER migration_first_launch_receipts_no_delete
BEFORE DELETE ON migration_first_launch_receipts
BEGIN
    SELECT RAISE(ABORT, 'first-launch receipts are append-only');
END;

CREATE TRIGGER migration_first_launch_receipts_no_update
BEFORE UPDATE ON migration_first_launch_receipts
BEGIN
    SELECT RAISE(ABORT, 'first-launch receipts are append-only');
END;
