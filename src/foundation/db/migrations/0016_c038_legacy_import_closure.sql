-- Closure of the import from the previous store: the credential import
-- bookkeeping is rebuilt in its final form, legacy work records get their own
-- columns in work_items, and the records that the import took over outside
-- litigation cases (source inventory, provenance, the run's commitment) and
-- the payments received in enforcement cases get their tables.

-- Rebuild of the two credential import tables, rows copied unchanged. The new
-- results table points at the new summaries table from the start, so dropping
-- the old tables never cascades; the renames carry that reference along.
CREATE TABLE credential_import_run_summaries_c038 (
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

INSERT INTO credential_import_run_summaries_c038 (
    migration_run_id, state, imported, reconnect_required, failed, skipped,
    started_at, completed_at, error_code)
SELECT
    migration_run_id, state, imported, reconnect_required, failed, skipped,
    started_at, completed_at, error_code
FROM credential_import_run_summaries;

CREATE TABLE credential_import_item_results_c038 (
    migration_run_id TEXT NOT NULL REFERENCES credential_import_run_summaries_c038(migration_run_id) ON DELETE CASCADE,
    stable_inventory_id TEXT NOT NULL,
    source_family TEXT NOT NULL CHECK (source_family IN ('automatic', 'explicit', 'deferred', 'migration')),
    outcome TEXT NOT NULL CHECK (outcome IN ('imported', 'already_imported', 'reconnect_required', 'failed', 'skipped')),
    reason_code TEXT,
    PRIMARY KEY (migration_run_id, stable_inventory_id)
);

INSERT INTO credential_import_item_results_c038 (
    migration_run_id, stable_inventory_id, source_family, outcome, reason_code)
SELECT
    migration_run_id, stable_inventory_id, source_family, outcome, reason_code
FROM credential_import_item_results;

DROP TABLE credential_import_item_results;
DROP TABLE credential_import_run_summaries;

ALTER TABLE credential_import_run_summaries_c038 RENAME TO credential_import_run_summaries;
ALTER TABLE credential_import_item_results_c038 RENAME TO credential_import_item_results;

-- Legacy work records: when the work happened and where the record came from.
ALTER TABLE work_items ADD COLUMN legacy_occurred_at TEXT;
ALTER TABLE work_items ADD COLUMN legacy_source TEXT;
ALTER TABLE work_items ADD COLUMN legacy_source_document_id TEXT;

-- The closing commitment of a run's non-litigation sources: counts and one
-- canonical digest over the inventory and provenance rows.
CREATE TABLE legacy_non_suit_source_commitments (
    migration_run_id TEXT PRIMARY KEY REFERENCES migration_runs(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    principal_id TEXT NOT NULL,
    inventory_count INTEGER NOT NULL CHECK (inventory_count > 0),
    provenance_count INTEGER NOT NULL CHECK (provenance_count > 0),
    canonical_sha256 TEXT NOT NULL CHECK (length(canonical_sha256) = 64 AND canonical_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (migration_run_id, data_space_id, principal_id),
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE TRIGGER legacy_non_suit_commitments_no_delete
BEFORE DELETE ON legacy_non_suit_source_commitments
BEGIN
    SELECT RAISE(ABORT, 'legacy non-suit source commitments are append-only');
END;

CREATE TRIGGER legacy_non_suit_commitments_no_update
BEFORE UPDATE ON legacy_non_suit_source_commitments
BEGIN
    SELECT RAISE(ABORT, 'legacy non-suit source commitments are append-only');
END;

-- One source item outside litigation cases that a run inventoried: a manifest
-- file of the application data folder or a web view local storage entry.
CREATE TABLE legacy_source_inventory_items (
    migration_run_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    source_inventory_id TEXT NOT NULL CHECK (length(trim(source_inventory_id)) > 0),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('manifest_file', 'webview_local_storage')),
    source_root TEXT NOT NULL CHECK (source_root IN ('app_data', 'webview_local_storage')),
    source_locator TEXT NOT NULL CHECK (length(trim(source_locator)) > 0),
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64 AND source_sha256 NOT GLOB '*[^0-9a-f]*'),
    source_size INTEGER NOT NULL CHECK (source_size >= 0),
    created_at TEXT NOT NULL,
    PRIMARY KEY (migration_run_id, source_inventory_id),
    UNIQUE (migration_run_id, source_inventory_id, data_space_id, principal_id),
    FOREIGN KEY (migration_run_id, data_space_id, principal_id) REFERENCES legacy_non_suit_source_commitments(migration_run_id, data_space_id, principal_id),
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE TRIGGER legacy_source_inventory_no_delete
BEFORE DELETE ON legacy_source_inventory_items
BEGIN
    SELECT RAISE(ABORT, 'legacy source inventory is append-only');
END;

CREATE TRIGGER legacy_source_inventory_no_update
BEFORE UPDATE ON legacy_source_inventory_items
BEGIN
    SELECT RAISE(ABORT, 'legacy source inventory is append-only');
END;

CREATE TRIGGER legacy_source_inventory_principal_space_guard
BEFORE INSERT ON legacy_source_inventory_items
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'legacy source inventory principal crosses data space');
END;

-- The workbench workspace, document or artifact made from such a source item.
CREATE TABLE legacy_source_object_provenance (
    migration_run_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    source_inventory_id TEXT NOT NULL,
    target_type TEXT NOT NULL CHECK (target_type IN ('workbench_workspace', 'workbench_document', 'workbench_artifact')),
    target_id TEXT NOT NULL CHECK (length(trim(target_id)) > 0),
    created_at TEXT NOT NULL,
    PRIMARY KEY (migration_run_id, source_inventory_id, target_type, target_id),
    FOREIGN KEY (migration_run_id, source_inventory_id, data_space_id, principal_id) REFERENCES legacy_source_inventory_items(migration_run_id, source_inventory_id, data_space_id, principal_id),
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE TRIGGER legacy_source_provenance_no_delete
BEFORE DELETE ON legacy_source_object_provenance
BEGIN
    SELECT RAISE(ABORT, 'legacy source provenance is append-only');
END;

CREATE TRIGGER legacy_source_provenance_no_update
BEFORE UPDATE ON legacy_source_object_provenance
BEGIN
    SELECT RAISE(ABORT, 'legacy source provenance is append-only');
END;

CREATE TRIGGER legacy_source_provenance_target_space_guard
BEFORE INSERT ON legacy_source_object_provenance
WHEN NOT (
       (NEW.target_type = 'workbench_workspace' AND EXISTS (
            SELECT 1 FROM workbench_workspaces w
            WHERE w.id = NEW.target_id AND w.data_space_id = NEW.data_space_id))
    OR (NEW.target_type = 'workbench_document' AND EXISTS (
            SELECT 1 FROM workbench_documents d
            WHERE d.id = NEW.target_id AND d.data_space_id = NEW.data_space_id))
    OR (NEW.target_type = 'workbench_artifact' AND EXISTS (
            SELECT 1 FROM workbench_artifacts a
            WHERE a.id = NEW.target_id AND a.data_space_id = NEW.data_space_id))
)
BEGIN
    SELECT RAISE(ABORT, 'legacy source provenance target crosses data space');
END;

-- A payment received in an enforcement case: only that money arrived, never
-- the principal of an obligation.
CREATE TABLE enforcement_receipts (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    amount_minor INTEGER NOT NULL CHECK (amount_minor > 0),
    currency TEXT NOT NULL CHECK (currency = 'CNY'),
    paid_at TEXT NOT NULL CHECK (length(paid_at) = 10 AND substr(paid_at, 5, 1) = '-' AND substr(paid_at, 8, 1) = '-'),
    payer TEXT,
    payment_method TEXT,
    receipt_no TEXT,
    notes TEXT,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_enforcement_receipts_case_paid
    ON enforcement_receipts (data_space_id, case_file_id, paid_at);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER enforcement_receipts_no_delete
BEFORE DELETE ON enforcement_receipts
BEGIN
    SELECT RAISE(ABORT, 'enforcement receipts are append-only');
END;

CREATE TRIGGER enforcement_receipts_no_update
BEFORE UPDATE ON enforcement_receipts
BEGIN
    SELECT RAISE(ABORT, 'enforcement receipts are append-only');
END;
