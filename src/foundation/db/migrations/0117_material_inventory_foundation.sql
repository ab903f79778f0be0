-- The material inventory: one immutable revision per observation of a case's
-- material root (the scan) with one item per walked file; the lawyer's
-- exact-file overrides of import rules; and the case workflow outbox that
-- carries a registered case through scan, seal and first analysis.
CREATE TABLE material_inventory_scans (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    scan_generation INTEGER NOT NULL CHECK (scan_generation >= 1),
    baseline_generation INTEGER CHECK (baseline_generation IS NULL OR baseline_generation >= 1),
    state TEXT NOT NULL
        CHECK (state IN ('queued', 'scanning', 'complete', 'partial', 'failed', 'legacy_bootstrap')),
    idempotency_key TEXT NOT NULL CHECK (length(trim(idempotency_key)) > 0),
    observed_count INTEGER NOT NULL DEFAULT 0 CHECK (observed_count >= 0),
    processable_count INTEGER NOT NULL DEFAULT 0 CHECK (processable_count >= 0),
    excluded_count INTEGER NOT NULL DEFAULT 0 CHECK (excluded_count >= 0),
    unsupported_count INTEGER NOT NULL DEFAULT 0 CHECK (unsupported_count >= 0),
    failed_count INTEGER NOT NULL DEFAULT 0 CHECK (failed_count >= 0),
    warning_codes_json TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(warning_codes_json) AND json_type(warning_codes_json) = 'array'),
    manifest_sha256 TEXT CHECK (manifest_sha256 IS NULL OR length(manifest_sha256) = 64),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, material_root_id, scan_generation),
    UNIQUE (data_space_id, idempotency_key),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id)
);

CREATE INDEX idx_material_inventory_scans_case_generation
    ON material_inventory_scans (data_space_id, case_file_id, scan_generation DESC);

CREATE TABLE material_inventory_items (
    id TEXT PRIMARY KEY,
    scan_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    source_ref TEXT,
    native_path_codec TEXT NOT NULL CHECK (native_path_codec IN ('unix_bytes', 'windows_utf16le', 'legacy_utf8')),
    native_relative_path BLOB NOT NULL CHECK (length(native_relative_path) > 0),
    display_relative_path TEXT NOT NULL CHECK (length(display_relative_path) > 0),
    display_file_name TEXT NOT NULL CHECK (length(display_file_name) > 0),
    file_identity TEXT,
    source_sha256 TEXT CHECK (source_sha256 IS NULL OR length(source_sha256) = 64),
    byte_size INTEGER CHECK (byte_size IS NULL OR byte_size >= 0),
    modified_at TEXT,
    access_state TEXT NOT NULL
        CHECK (access_state IN ('accessible', 'missing', 'permission_denied', 'read_failed', 'unstable')),
    handling_state TEXT NOT NULL
        CHECK (handling_state IN ('processable', 'rule_excluded', 'unsupported', 'observation_failed')),
    reason_code TEXT,
    observed_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (scan_id, native_path_codec, native_relative_path),
    -- a file that is not processable always says why; a NULL reason must not pass
    CHECK ((handling_state = 'processable' AND reason_code IS NULL)
        OR (handling_state != 'processable' AND COALESCE(length(trim(reason_code)), 0) > 0)),
    FOREIGN KEY (scan_id, data_space_id) REFERENCES material_inventory_scans(id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id)
);

CREATE INDEX idx_material_inventory_items_scan
    ON material_inventory_items (data_space_id, scan_id, display_relative_path);

-- The older pre-link observations become one legacy revision per case-owned
-- root: its newest generation, every observation of it as a processable item
-- whose native path is the UTF-8 bytes of the relative path.
INSERT INTO material_inventory_scans (
    id, data_space_id, case_file_id, material_root_id, scan_generation, baseline_generation, state,
    idempotency_key, observed_count, processable_count, excluded_count, unsupported_count, failed_count,
    warning_codes_json, manifest_sha256, revision, started_at, completed_at, created_at, updated_at)
SELECT 'legacy-bootstrap-scan:' || g.material_root_id,
       g.data_space_id,
       g.case_file_id,
       g.material_root_id,
       g.scan_generation,
       NULL,
       'legacy_bootstrap',
       'legacy-bootstrap:' || g.material_root_id,
       g.item_count,
       g.item_count,
       0, 0, 0,
       '[]',
       NULL,
       0,
       g.first_observed_at,
       g.last_observed_at,
       g.first_observed_at,
       g.last_observed_at
FROM (
    SELECT r.id AS material_root_id,
           r.data_space_id AS data_space_id,
           r.owner_id AS case_file_id,
           latest.scan_generation AS scan_generation,
           (SELECT count(*) FROM prelink_material_observations o
             WHERE o.data_space_id = r.data_space_id AND o.material_root_id = r.id
               AND o.scan_generation = latest.scan_generation) AS item_count,
           (SELECT o.observed_at FROM prelink_material_observations o
             WHERE o.data_space_id = r.data_space_id AND o.material_root_id = r.id
               AND o.scan_generation = latest.scan_generation
             ORDER BY julianday(o.observed_at), o.observed_at LIMIT 1) AS first_observed_at,
           (SELECT o.observed_at FROM prelink_material_observations o
             WHERE o.data_space_id = r.data_space_id AND o.material_root_id = r.id
               AND o.scan_generation = latest.scan_generation
             ORDER BY julianday(o.observed_at) DESC, o.observed_at DESC LIMIT 1) AS last_observed_at
    FROM material_roots r
    JOIN (SELECT data_space_id, material_root_id, max(scan_generation) AS scan_generation
          FROM prelink_material_observations
          GROUP BY data_space_id, material_root_id) latest
      ON latest.material_root_id = r.id AND latest.data_space_id = r.data_space_id
    WHERE r.owner_kind = 'case'
) g;

INSERT INTO material_inventory_items (
    id, scan_id, data_space_id, material_root_id, source_ref, native_path_codec, native_relative_path,
    display_relative_path, display_file_name, file_identity, source_sha256, byte_size, modified_at,
    access_state, handling_state, reason_code, observed_at)
SELECT 'legacy-bootstrap-item:' || o.id,
       s.id,
       o.data_space_id,
       o.material_root_id,
       o.source_ref,
       'legacy_utf8',
       CAST(o.relative_path AS BLOB),
       o.relative_path,
       o.file_name,
       o.file_identity,
       o.source_sha256,
       o.byte_size,
       o.modified_at,
       o.access_state,
       'processable',
       NULL,
       o.observed_at
FROM material_inventory_scans s
JOIN prelink_material_observations o
  ON o.data_space_id = s.data_space_id
 AND o.material_root_id = s.material_root_id
 AND o.scan_generation = s.scan_generation
WHERE s.state = 'legacy_bootstrap';

CREATE TRIGGER material_inventory_scans_scope_guard_insert
BEFORE INSERT ON material_inventory_scans
WHEN NOT EXISTS (
    SELECT 1 FROM material_roots r
    WHERE r.id = NEW.material_root_id
      AND r.data_space_id = NEW.data_space_id
      AND r.owner_kind = 'case'
      AND r.owner_id = NEW.case_file_id)
BEGIN
    SELECT RAISE(ABORT, 'material inventory scan root does not belong to case');
END;

CREATE TRIGGER material_inventory_scans_scope_guard_update
BEFORE UPDATE OF data_space_id, case_file_id, material_root_id ON material_inventory_scans
WHEN NOT EXISTS (
    SELECT 1 FROM material_roots r
    WHERE r.id = NEW.material_root_id
      AND r.data_space_id = NEW.data_space_id
      AND r.owner_kind = 'case'
      AND r.owner_id = NEW.case_file_id)
BEGIN
    SELECT RAISE(ABORT, 'material inventory scan root does not belong to case');
END;

-- A root that inventory scans point at keeps its case owner: moving it to
-- another case, data space or owner kind would orphan those scans.
CREATE TRIGGER material_roots_inventory_scope_guard_update
BEFORE UPDATE OF owner_kind, owner_id, data_space_id ON material_roots
WHEN EXISTS (
    SELECT 1 FROM material_inventory_scans s
    WHERE s.material_root_id = OLD.id
      AND (NEW.owner_kind IS NOT 'case'
           OR s.case_file_id IS NOT NEW.owner_id
           OR s.data_space_id IS NOT NEW.data_space_id))
BEGIN
    SELECT RAISE(ABORT, 'material root ownership conflicts with inventory scans');
END;

CREATE TRIGGER material_inventory_scans_transition_guard
BEFORE UPDATE OF state ON material_inventory_scans
WHEN NEW.state IS NOT OLD.state
  AND NOT ((OLD.state = 'queued' AND NEW.state IN ('scanning', 'complete', 'partial', 'failed'))
        OR (OLD.state = 'scanning' AND NEW.state IN ('complete', 'partial', 'failed')))
BEGIN
    SELECT RAISE(ABORT, 'invalid material inventory scan transition');
END;

CREATE TRIGGER material_inventory_items_scope_guard_insert
BEFORE INSERT ON material_inventory_items
WHEN NOT EXISTS (
    SELECT 1 FROM material_inventory_scans s
    WHERE s.id = NEW.scan_id
      AND s.data_space_id = NEW.data_space_id
      AND s.material_root_id = NEW.material_root_id)
BEGIN
    SELECT RAISE(ABORT, 'material inventory item root does not match scan');
END;

CREATE TRIGGER material_inventory_items_scope_guard_update
BEFORE UPDATE OF scan_id, data_space_id, material_root_id ON material_inventory_items
WHEN NOT EXISTS (
    SELECT 1 FROM material_inventory_scans s
    WHERE s.id = NEW.scan_id
      AND s.data_space_id = NEW.data_space_id
      AND s.material_root_id = NEW.material_root_id)
BEGIN
    SELECT RAISE(ABORT, 'material inventory item root does not match scan');
END;

-- One decision to process one exact file of a root although an import rule
-- would hold it back; matched on codec and native bytes, never on the
-- display path.
CREATE TABLE material_inventory_rule_overrides (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    native_path_codec TEXT NOT NULL CHECK (native_path_codec IN ('unix_bytes', 'windows_utf16le', 'legacy_utf8')),
    native_relative_path BLOB NOT NULL CHECK (length(native_relative_path) > 0),
    decision TEXT NOT NULL CHECK (decision = 'allow_processing'),
    state TEXT NOT NULL CHECK (state IN ('active', 'revoked')),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) > 0),
    created_by_principal_id TEXT NOT NULL,
    revoked_by_principal_id TEXT,
    revoked_at TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (created_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (revoked_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

-- At most one active override per exact file of a root.
CREATE UNIQUE INDEX idx_material_inventory_active_rule_override
    ON material_inventory_rule_overrides (data_space_id, material_root_id, native_path_codec, native_relative_path)
    WHERE state = 'active';

-- One row per workflow event of a case, written in the transaction of the
-- change that makes it necessary and claimed by a worker under a lease.
CREATE TABLE case_workflow_outbox (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind IN (
        'material_inventory_scan_requested', 'material_inventory_updated', 'initial_analysis_requested')),
    subject_ref TEXT NOT NULL CHECK (length(trim(subject_ref)) > 0),
    input_revision TEXT NOT NULL CHECK (length(trim(input_revision)) > 0),
    input_sha256 TEXT CHECK (input_sha256 IS NULL OR length(input_sha256) = 64),
    idempotency_key TEXT NOT NULL CHECK (length(trim(idempotency_key)) > 0),
    correlation_id TEXT NOT NULL,
    causation_id TEXT,
    state TEXT NOT NULL CHECK (state IN ('pending', 'claimed', 'dispatched', 'failed')),
    claimed_by TEXT,
    lease_expires_at TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    next_attempt_at TEXT,
    last_error_code TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, idempotency_key),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_case_workflow_outbox_due
    ON case_workflow_outbox (data_space_id, state, next_attempt_at, created_at);

-- 'dispatched' is final; an update that keeps the state (a lease renewal or
-- the reclaim of an expired lease) passes.
CREATE TRIGGER case_workflow_outbox_transition_guard
BEFORE UPDATE OF state ON case_workflow_outbox
WHEN NEW.state IS NOT OLD.state
  AND NOT ((OLD.state = 'pending' AND NEW.state = 'claimed')
        OR (OLD.state = 'claimed' AND NEW.state IN ('dispatched', 'failed'))
        OR (OLD.state = 'failed' AND NEW.state = 'claimed'))
BEGIN
    SELECT RAISE(ABORT, 'invalid case workflow outbox transition');
END;
