-- The one data space of this database and the local user who acts in it.
CREATE TABLE data_spaces (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind = 'personal'),
    created_at TEXT NOT NULL
);

CREATE TABLE execution_principals (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    kind TEXT NOT NULL CHECK (kind = 'local_user'),
    installation_id TEXT NOT NULL,
    created_at TEXT NOT NULL
);

-- Runs of the import from the previous store, and what each imported row became.
CREATE TABLE migration_runs (
    id TEXT PRIMARY KEY,
    source_manifest_sha256 TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('started', 'no_legacy_data', 'activated')),
    started_at TEXT NOT NULL,
    activated_at TEXT
);

CREATE TABLE legacy_object_map (
    migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    legacy_table TEXT NOT NULL,
    legacy_id TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    PRIMARY KEY (migration_run_id, legacy_table, legacy_id, target_type)
);
