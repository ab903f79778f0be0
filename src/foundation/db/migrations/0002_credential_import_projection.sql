-- Counters and state of one credential import from the previous store; the secrets
-- themselves live in the credential vault, never here.
CREATE TABLE credential_import_run_summaries (
    migration_run_id TEXT PRIMARY KEY,
    state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'restart_required', 'completed', 'failed')),
    imported INTEGER NOT NULL CHECK (imported >= 0),
    reconnect_required INTEGER NOT NULL CHECK (reconnect_required >= 0),
    failed INTEGER NOT NULL CHECK (failed >= 0),
    skipped INTEGER NOT NULL CHECK (skipped >= 0),
    started_at TEXT NOT NULL,
    completed_at TEXT,
    error_code TEXT
);

-- Outcome of each credential item of such a run.
CREATE TABLE credential_import_item_results (
    migration_run_id TEXT NOT NULL REFERENCES credential_import_run_summaries(migration_run_id) ON DELETE CASCADE,
    stable_inventory_id TEXT NOT NULL,
    source_family TEXT NOT NULL CHECK (source_family IN ('automatic', 'explicit', 'deferred', 'migration')),
    outcome TEXT NOT NULL CHECK (outcome IN ('imported', 'already_imported', 'reconnect_required', 'failed', 'skipped')),
    reason_code TEXT,
    PRIMARY KEY (migration_run_id, stable_inventory_id)
);
