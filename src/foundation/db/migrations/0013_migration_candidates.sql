-- What the import from the previous store proposed: candidate values, reports,
-- case series and material folders, the user's confirmations of folders, the
-- parties' roles as the old store held them, and the one-shot authorities that
-- structural import steps consumed. Every row is kept unchanged.

-- A consumed one-shot authority of a structural import step.
CREATE TABLE migration_structure_authority_receipts (
    authority_id TEXT PRIMARY KEY,
    consumed_at TEXT NOT NULL
);

CREATE TRIGGER migration_structure_authority_receipts_no_delete
BEFORE DELETE ON migration_structure_authority_receipts
BEGIN
    SELECT RAISE(ABORT, 'migration structure authority receipts are append-only');
END;

CREATE TRIGGER migration_structure_authority_receipts_no_update
BEFORE UPDATE ON migration_structure_authority_receipts
BEGIN
    SELECT RAISE(ABORT, 'migration structure authority receipts are append-only');
END;

-- A value a named import rule proposes to carry over; a proposal is never the
-- user's confirmation, so it stays pending for good.
CREATE TABLE legacy_migration_candidates (
    id TEXT PRIMARY KEY CHECK (length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    first_migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    legacy_table TEXT NOT NULL CHECK (length(trim(legacy_table)) > 0),
    legacy_id TEXT NOT NULL CHECK (length(trim(legacy_id)) > 0),
    target_type TEXT NOT NULL CHECK (length(trim(target_type)) > 0),
    target_id TEXT,
    candidate_kind TEXT NOT NULL CHECK (length(trim(candidate_kind)) > 0),
    original_key TEXT,
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) > 0),
    value_json TEXT NOT NULL CHECK (json_valid(value_json)),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state = 'pending'),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'migration_rule'),
    migration_rule TEXT NOT NULL CHECK (length(trim(migration_rule)) > 0),
    created_at TEXT NOT NULL,
    UNIQUE (source_manifest_sha256, migration_rule, legacy_table, legacy_id, candidate_kind, original_key)
);

CREATE INDEX idx_legacy_migration_candidates_pending
    ON legacy_migration_candidates (data_space_id, state, candidate_kind);

CREATE TRIGGER legacy_migration_candidates_manifest_guard
BEFORE INSERT ON legacy_migration_candidates
WHEN NOT EXISTS (
    SELECT 1 FROM migration_runs r
    WHERE r.id = NEW.first_migration_run_id
      AND r.source_manifest_sha256 = NEW.source_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'legacy candidate run/manifest mismatch');
END;

CREATE TRIGGER legacy_migration_candidates_no_delete
BEFORE DELETE ON legacy_migration_candidates
BEGIN
    SELECT RAISE(ABORT, 'legacy migration candidates are append-only');
END;

CREATE TRIGGER legacy_migration_candidates_no_update
BEFORE UPDATE ON legacy_migration_candidates
BEGIN
    SELECT RAISE(ABORT, 'legacy migration candidates are append-only');
END;

-- One report of the import with its payload and the payload's digest.
CREATE TABLE legacy_migration_reports (
    id TEXT PRIMARY KEY CHECK (length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    first_migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    report_kind TEXT NOT NULL CHECK (length(trim(report_kind)) > 0),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'migration_rule'),
    migration_rule TEXT NOT NULL CHECK (length(trim(migration_rule)) > 0),
    created_at TEXT NOT NULL,
    UNIQUE (source_manifest_sha256, migration_rule, report_kind)
);

CREATE TRIGGER legacy_migration_reports_manifest_guard
BEFORE INSERT ON legacy_migration_reports
WHEN NOT EXISTS (
    SELECT 1 FROM migration_runs r
    WHERE r.id = NEW.first_migration_run_id
      AND r.source_manifest_sha256 = NEW.source_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'legacy report run/manifest mismatch');
END;

CREATE TRIGGER legacy_migration_reports_no_delete
BEFORE DELETE ON legacy_migration_reports
BEGIN
    SELECT RAISE(ABORT, 'legacy migration reports are append-only');
END;

CREATE TRIGGER legacy_migration_reports_no_update
BEFORE UPDATE ON legacy_migration_reports
BEGIN
    SELECT RAISE(ABORT, 'legacy migration reports are append-only');
END;

-- A proposed case series; its cases are the member rows below.
CREATE TABLE legacy_case_series_candidates (
    id TEXT PRIMARY KEY CHECK (length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    first_migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state = 'pending'),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'migration_rule'),
    migration_rule TEXT NOT NULL CHECK (length(trim(migration_rule)) > 0),
    authority_id TEXT NOT NULL CHECK (length(trim(authority_id)) > 0),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (source_manifest_sha256, migration_rule, id)
);

CREATE TRIGGER legacy_case_series_candidates_manifest_guard
BEFORE INSERT ON legacy_case_series_candidates
WHEN NOT EXISTS (
    SELECT 1 FROM migration_runs r
    WHERE r.id = NEW.first_migration_run_id
      AND r.source_manifest_sha256 = NEW.source_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'case series candidate run/manifest mismatch');
END;

CREATE TRIGGER legacy_case_series_candidates_no_delete
BEFORE DELETE ON legacy_case_series_candidates
BEGIN
    SELECT RAISE(ABORT, 'legacy case series candidates are append-only');
END;

CREATE TRIGGER legacy_case_series_candidates_no_update
BEFORE UPDATE ON legacy_case_series_candidates
BEGIN
    SELECT RAISE(ABORT, 'legacy case series candidates are append-only');
END;

-- One case of a proposed series, at its position.
CREATE TABLE legacy_case_series_candidate_members (
    case_series_candidate_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    case_file_id TEXT NOT NULL,
    PRIMARY KEY (case_series_candidate_id, ordinal),
    UNIQUE (case_series_candidate_id, case_file_id),
    FOREIGN KEY (case_series_candidate_id, data_space_id) REFERENCES legacy_case_series_candidates(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER legacy_case_series_candidate_members_no_delete
BEFORE DELETE ON legacy_case_series_candidate_members
BEGIN
    SELECT RAISE(ABORT, 'legacy case series candidate members are append-only');
END;

CREATE TRIGGER legacy_case_series_candidate_members_no_update
BEFORE UPDATE ON legacy_case_series_candidate_members
BEGIN
    SELECT RAISE(ABORT, 'legacy case series candidate members are append-only');
END;

-- A material folder proposed for a case, for a proposed series, or for old
-- cases that could not be resolved.
CREATE TABLE legacy_material_root_candidates (
    id TEXT PRIMARY KEY CHECK (length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    first_migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    owner_kind TEXT NOT NULL CHECK (owner_kind IN ('case_file', 'case_series_candidate', 'unresolved_case_set')),
    owner_id TEXT NOT NULL CHECK (length(trim(owner_id)) > 0),
    display_path TEXT NOT NULL CHECK (length(trim(display_path)) > 0),
    canonical_path TEXT,
    file_identity TEXT,
    legacy_case_ids_json TEXT NOT NULL CHECK (json_valid(legacy_case_ids_json)),
    material_count INTEGER NOT NULL DEFAULT 0 CHECK (material_count >= 0),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state = 'pending'),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) > 0),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'migration_rule'),
    migration_rule TEXT NOT NULL CHECK (length(trim(migration_rule)) > 0),
    authority_id TEXT NOT NULL CHECK (length(trim(authority_id)) > 0),
    created_at TEXT NOT NULL,
    UNIQUE (source_manifest_sha256, migration_rule, owner_kind, owner_id, display_path)
);

CREATE INDEX idx_legacy_material_root_candidates_pending
    ON legacy_material_root_candidates (data_space_id, state, owner_kind);

CREATE TRIGGER legacy_material_root_candidate_case_guard
BEFORE INSERT ON legacy_material_root_candidates
WHEN NEW.owner_kind = 'case_file'
 AND NOT EXISTS (
    SELECT 1 FROM case_files c
    WHERE c.id = NEW.owner_id
      AND c.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'material root candidate references invalid case file');
END;

CREATE TRIGGER legacy_material_root_candidate_series_guard
BEFORE INSERT ON legacy_material_root_candidates
WHEN NEW.owner_kind = 'case_series_candidate'
 AND NOT EXISTS (
    SELECT 1 FROM legacy_case_series_candidates s
    WHERE s.id = NEW.owner_id
      AND s.data_space_id = NEW.data_space_id
      AND s.source_manifest_sha256 = NEW.source_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'material root candidate references invalid case series candidate');
END;

CREATE TRIGGER legacy_material_root_candidates_manifest_guard
BEFORE INSERT ON legacy_material_root_candidates
WHEN NOT EXISTS (
    SELECT 1 FROM migration_runs r
    WHERE r.id = NEW.first_migration_run_id
      AND r.source_manifest_sha256 = NEW.source_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'material root candidate run/manifest mismatch');
END;

CREATE TRIGGER legacy_material_root_candidates_no_delete
BEFORE DELETE ON legacy_material_root_candidates
BEGIN
    SELECT RAISE(ABORT, 'legacy material root candidates are append-only');
END;

CREATE TRIGGER legacy_material_root_candidates_no_update
BEFORE UPDATE ON legacy_material_root_candidates
BEGIN
    SELECT RAISE(ABORT, 'legacy material root candidates are append-only');
END;

-- The user's own confirmation of a proposed folder and what it created; the
-- candidate itself stays pending.
CREATE TABLE legacy_material_root_confirmation_receipts (
    candidate_id TEXT PRIMARY KEY REFERENCES legacy_material_root_candidates(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    confirmed_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    confirmation_kind TEXT NOT NULL CHECK (confirmation_kind = 'user_confirmation'),
    material_root_id TEXT NOT NULL CHECK (length(trim(material_root_id)) > 0),
    case_series_id TEXT,
    series_material_root_id TEXT,
    confirmed_at TEXT NOT NULL,
    CHECK ((case_series_id IS NULL AND series_material_root_id IS NULL)
        OR (case_series_id IS NOT NULL AND series_material_root_id IS NOT NULL))
);

CREATE TRIGGER legacy_material_root_confirmation_candidate_guard
BEFORE INSERT ON legacy_material_root_confirmation_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM legacy_material_root_candidates c
    WHERE c.id = NEW.candidate_id
      AND c.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'root confirmation candidate crosses data space');
END;

CREATE TRIGGER legacy_material_root_confirmation_principal_guard
BEFORE INSERT ON legacy_material_root_confirmation_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.confirmed_by_principal_id
      AND p.data_space_id = NEW.data_space_id
      AND p.kind = 'local_user'
)
BEGIN
    SELECT RAISE(ABORT, 'root confirmation is not a local user action');
END;

CREATE TRIGGER legacy_material_root_confirmation_receipts_no_delete
BEFORE DELETE ON legacy_material_root_confirmation_receipts
BEGIN
    SELECT RAISE(ABORT, 'material root confirmation receipts are append-only');
END;

CREATE TRIGGER legacy_material_root_confirmation_receipts_no_update
BEFORE UPDATE ON legacy_material_root_confirmation_receipts
BEGIN
    SELECT RAISE(ABORT, 'material root confirmation receipts are append-only');
END;

-- A party's role in a case as the previous store held it, kept even where no
-- procedure exists.
CREATE TABLE party_case_role_profiles (
    id TEXT PRIMARY KEY CHECK (length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    party_entity_id TEXT NOT NULL,
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    first_migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    scope_kind TEXT NOT NULL CHECK (scope_kind = 'legacy_unassigned'),
    primary_role_raw TEXT NOT NULL CHECK (length(trim(primary_role_raw)) > 0),
    primary_role_source_kind TEXT NOT NULL CHECK (primary_role_source_kind IN ('structured_party', 'aggregated_snapshot')),
    is_our_side INTEGER CHECK (is_our_side IN (0, 1)),
    standpoint_status TEXT NOT NULL CHECK (standpoint_status IN ('asserted', 'unknown', 'conflict')),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'migration_rule'),
    migration_rule TEXT NOT NULL CHECK (length(trim(migration_rule)) > 0),
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (source_manifest_sha256, migration_rule, party_entity_id),
    FOREIGN KEY (party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE TRIGGER party_case_role_profiles_manifest_guard
BEFORE INSERT ON party_case_role_profiles
WHEN NOT EXISTS (
    SELECT 1 FROM migration_runs r
    WHERE r.id = NEW.first_migration_run_id
      AND r.source_manifest_sha256 = NEW.source_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'party profile run/manifest mismatch');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER party_case_role_profiles_no_delete
BEFORE DELETE ON party_case_role_profiles
BEGIN
    SELECT RAISE(ABORT, 'party case role profiles are append-only');
END;

CREATE TRIGGER party_case_role_profiles_no_update
BEFORE UPDATE ON party_case_role_profiles
BEGIN
    SELECT RAISE(ABORT, 'party case role profiles are append-only');
END;

-- A further role of such a party profile, raw and normalised.
CREATE TABLE party_role_alias_rows (
    id TEXT PRIMARY KEY CHECK (length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    profile_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    alias_role_raw TEXT NOT NULL CHECK (length(trim(alias_role_raw)) > 0),
    alias_role_normalized TEXT NOT NULL CHECK (length(trim(alias_role_normalized)) > 0),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('structured_party', 'aggregated_snapshot', 'merged_role')),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'migration_rule'),
    migration_rule TEXT NOT NULL CHECK (length(trim(migration_rule)) > 0),
    created_at TEXT NOT NULL,
    UNIQUE (profile_id, alias_role_normalized),
    FOREIGN KEY (profile_id, data_space_id, case_file_id) REFERENCES party_case_role_profiles(id, data_space_id, case_file_id)
);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER party_role_alias_rows_no_delete
BEFORE DELETE ON party_role_alias_rows
BEGIN
    SELECT RAISE(ABORT, 'party role aliases are append-only');
END;

CREATE TRIGGER party_role_alias_rows_no_update
BEFORE UPDATE ON party_role_alias_rows
BEGIN
    SELECT RAISE(ABORT, 'party role aliases are append-only');
END;
