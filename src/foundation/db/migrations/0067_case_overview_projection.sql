-- Body digests of published workbench document versions, the projector
-- sessions that may read one exact report version, and the agent-written
-- projection family (projections, their rows and their write receipts).

CREATE TABLE workbench_document_version_hashes (
    document_id TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    PRIMARY KEY (document_id, version),
    UNIQUE (document_id, version, body_sha256),
    FOREIGN KEY (document_id, version) REFERENCES workbench_document_versions(document_id, version)
);

CREATE TRIGGER workbench_document_version_hashes_no_update
BEFORE UPDATE ON workbench_document_version_hashes
BEGIN
    SELECT RAISE(ABORT, 'workbench document version hashes are immutable');
END;

CREATE TRIGGER workbench_document_version_hashes_no_delete
BEFORE DELETE ON workbench_document_version_hashes
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.subject_kind = 'document' AND s.subject_id = OLD.document_id
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document version hashes are immutable outside governed purge');
END;

CREATE TABLE case_overview_projector_sessions (
    session_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    head_revision INTEGER NOT NULL CHECK (head_revision >= 1),
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    origin_kind TEXT NOT NULL CHECK (origin_kind IN ('generated', 'edited')),
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    capability_snapshot_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (session_id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (report_head_id, data_space_id, case_file_id) REFERENCES case_overview_report_heads(id, data_space_id, case_file_id),
    FOREIGN KEY (report_version_id, data_space_id) REFERENCES case_overview_report_versions(id, data_space_id),
    FOREIGN KEY (workbench_document_id, workbench_document_version, body_sha256)
        REFERENCES workbench_document_version_hashes(document_id, version, body_sha256),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id)
);

CREATE TRIGGER case_overview_projector_sessions_no_update
BEFORE UPDATE ON case_overview_projector_sessions
BEGIN
    SELECT RAISE(ABORT, 'case overview projector sessions are immutable');
END;

CREATE TRIGGER case_overview_projector_sessions_no_delete
BEFORE DELETE ON case_overview_projector_sessions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview projector sessions are immutable outside governed purge');
END;

-- Agent-written projections of one exact report version: the stored payload
-- (party contacts, fee records, timeline, zero reason), one row per record and
-- a write receipt bound to the writing run and session. The host projector no
-- longer writes them; they stay readable.
CREATE TABLE case_overview_projections (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    head_revision INTEGER NOT NULL CHECK (head_revision >= 1),
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    origin_kind TEXT NOT NULL CHECK (origin_kind IN ('generated', 'edited')),
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    writer_run_id TEXT NOT NULL,
    writer_session_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('generated_unconfirmed', 'stale', 'superseded')),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object' AND length(payload_json) <= 1048576),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    row_count INTEGER NOT NULL CHECK (row_count BETWEEN 0 AND 1536),
    zero_reason TEXT CHECK (zero_reason IS NULL OR length(trim(zero_reason)) BETWEEN 1 AND 512),
    stale_reason TEXT CHECK (stale_reason IS NULL OR length(trim(stale_reason)) BETWEEN 1 AND 128),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    CHECK ((row_count = 0 AND zero_reason IS NOT NULL) OR (row_count > 0 AND zero_reason IS NULL)),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TABLE case_overview_projection_rows (
    projection_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    row_id TEXT NOT NULL,
    table_name TEXT NOT NULL CHECK (table_name IN ('party_contacts', 'fee_records', 'case_timeline')),
    logical_key TEXT NOT NULL CHECK (length(trim(logical_key)) BETWEEN 1 AND 512),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object' AND length(payload_json) <= 65536),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    status TEXT NOT NULL CHECK (status IN ('generated_unconfirmed', 'stale', 'superseded')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (projection_id, row_id),
    UNIQUE (projection_id, table_name, logical_key),
    UNIQUE (projection_id, ordinal),
    FOREIGN KEY (projection_id, data_space_id) REFERENCES case_overview_projections(id, data_space_id)
);

CREATE TABLE case_overview_projection_write_receipts (
    receipt_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    projection_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    head_revision INTEGER NOT NULL CHECK (head_revision >= 1),
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    origin_kind TEXT NOT NULL CHECK (origin_kind IN ('generated', 'edited')),
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    writer_run_id TEXT NOT NULL,
    writer_session_id TEXT NOT NULL,
    projection_payload_sha256 TEXT NOT NULL CHECK (length(projection_payload_sha256) = 64 AND projection_payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (receipt_id, data_space_id),
    UNIQUE (projection_id),
    FOREIGN KEY (projection_id, data_space_id) REFERENCES case_overview_projections(id, data_space_id)
);

CREATE TRIGGER case_overview_projections_identity_guard
BEFORE UPDATE ON case_overview_projections
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.report_head_id IS NOT OLD.report_head_id
  OR NEW.head_revision IS NOT OLD.head_revision
  OR NEW.report_version_id IS NOT OLD.report_version_id
  OR NEW.report_version IS NOT OLD.report_version
  OR NEW.origin_kind IS NOT OLD.origin_kind
  OR NEW.catalog_id IS NOT OLD.catalog_id
  OR NEW.catalog_manifest_sha256 IS NOT OLD.catalog_manifest_sha256
  OR NEW.workbench_document_id IS NOT OLD.workbench_document_id
  OR NEW.workbench_document_version IS NOT OLD.workbench_document_version
  OR NEW.body_sha256 IS NOT OLD.body_sha256
  OR NEW.writer_run_id IS NOT OLD.writer_run_id
  OR NEW.writer_session_id IS NOT OLD.writer_session_id
  OR NEW.payload_json IS NOT OLD.payload_json
  OR NEW.payload_sha256 IS NOT OLD.payload_sha256
  OR NEW.row_count IS NOT OLD.row_count
  OR NEW.zero_reason IS NOT OLD.zero_reason
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'case overview projection identity and payload are immutable');
END;

CREATE TRIGGER case_overview_projections_no_delete
BEFORE DELETE ON case_overview_projections
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview projections are immutable outside governed purge');
END;

CREATE TRIGGER case_overview_projection_rows_identity_guard
BEFORE UPDATE ON case_overview_projection_rows
WHEN NEW.projection_id IS NOT OLD.projection_id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.row_id IS NOT OLD.row_id
  OR NEW.table_name IS NOT OLD.table_name
  OR NEW.logical_key IS NOT OLD.logical_key
  OR NEW.ordinal IS NOT OLD.ordinal
  OR NEW.payload_json IS NOT OLD.payload_json
  OR NEW.payload_sha256 IS NOT OLD.payload_sha256
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'case overview projection row payload is immutable');
END;

CREATE TRIGGER case_overview_projection_rows_no_delete
BEFORE DELETE ON case_overview_projection_rows
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_projections p
    JOIN case_purge_authorizations a
      ON a.data_space_id = p.data_space_id AND a.case_file_id = p.case_file_id
    WHERE p.id = OLD.projection_id AND p.data_space_id = OLD.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview projection rows are immutable outside governed purge');
END;

CREATE TRIGGER case_overview_projection_write_receipts_no_update
BEFORE UPDATE ON case_overview_projection_write_receipts
BEGIN
    SELECT RAISE(ABORT, 'case overview projection write receipts are immutable');
END;

CREATE TRIGGER case_overview_projection_write_receipts_no_delete
BEFORE DELETE ON case_overview_projection_write_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview projection write receipts are immutable outside governed purge');
END;

-- A head update that changes the current report version or leaves the head
-- stale makes the head's unconfirmed projections, and their rows, stale.
CREATE TRIGGER case_overview_projections_stale_after_report_head_change
AFTER UPDATE ON case_overview_report_heads
WHEN NEW.current_report_version IS NOT OLD.current_report_version
  OR NEW.freshness_state = 'stale'
BEGIN
    UPDATE case_overview_projections
       SET status = 'stale',
           stale_reason = CASE WHEN NEW.current_report_version IS NOT OLD.current_report_version
                               THEN 'report_version_changed' ELSE 'report_materials_stale' END,
           updated_at = NEW.updated_at
     WHERE data_space_id = NEW.data_space_id
       AND report_head_id = NEW.id
       AND status = 'generated_unconfirmed';
    UPDATE case_overview_projection_rows
       SET status = 'stale',
           updated_at = NEW.updated_at
     WHERE data_space_id = NEW.data_space_id
       AND status = 'generated_unconfirmed'
       AND projection_id IN (
            SELECT p.id FROM case_overview_projections p
            WHERE p.data_space_id = NEW.data_space_id
              AND p.report_head_id = NEW.id
              AND p.status = 'stale');
END;
