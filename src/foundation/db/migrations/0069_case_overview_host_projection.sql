-- Host projections: what the host's own rule seals from one exact report
-- version (one projection, one row per record, one receipt), bound to the
-- current report, immutable in identity and payload, deletable only under a
-- governed case purge.
CREATE TABLE case_overview_host_projections (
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
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'host_rule'),
    rule_version TEXT NOT NULL CHECK (rule_version = 'case_overview_section_seven_v1'),
    status TEXT NOT NULL CHECK (status IN ('generated_unconfirmed', 'stale', 'superseded')),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object' AND length(payload_json) <= 1048576),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    row_count INTEGER NOT NULL CHECK (row_count BETWEEN 0 AND 1536),
    zero_reason TEXT CHECK (zero_reason IS NULL OR length(trim(zero_reason)) BETWEEN 1 AND 512),
    stale_reason TEXT CHECK (stale_reason IS NULL OR length(trim(stale_reason)) BETWEEN 1 AND 128),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, report_version_id, workbench_document_id, workbench_document_version, body_sha256, rule_version),
    CHECK ((row_count = 0 AND zero_reason IS NOT NULL) OR (row_count > 0 AND zero_reason IS NULL)),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (report_head_id, data_space_id, case_file_id) REFERENCES case_overview_report_heads(id, data_space_id, case_file_id),
    FOREIGN KEY (report_version_id, data_space_id) REFERENCES case_overview_report_versions(id, data_space_id),
    FOREIGN KEY (workbench_document_id, workbench_document_version, body_sha256)
        REFERENCES workbench_document_version_hashes(document_id, version, body_sha256)
);

CREATE INDEX idx_case_overview_host_projections_case
    ON case_overview_host_projections (data_space_id, case_file_id, status, report_version DESC, created_at DESC);

CREATE TABLE case_overview_host_projection_rows (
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
    FOREIGN KEY (projection_id, data_space_id) REFERENCES case_overview_host_projections(id, data_space_id)
);

CREATE INDEX idx_case_overview_host_projection_rows_table
    ON case_overview_host_projection_rows (data_space_id, table_name, status, ordinal);

CREATE TABLE case_overview_host_projection_receipts (
    receipt_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    projection_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    head_revision INTEGER NOT NULL CHECK (head_revision >= 1),
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    projection_payload_sha256 TEXT NOT NULL CHECK (length(projection_payload_sha256) = 64 AND projection_payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    provenance_kind TEXT NOT NULL CHECK (provenance_kind = 'host_rule'),
    rule_version TEXT NOT NULL CHECK (rule_version = 'case_overview_section_seven_v1'),
    created_at TEXT NOT NULL,
    UNIQUE (receipt_id, data_space_id),
    UNIQUE (projection_id),
    FOREIGN KEY (projection_id, data_space_id) REFERENCES case_overview_host_projections(id, data_space_id)
);

-- Host projections whose rows are exactly the elements of their stored
-- payload: as many rows and distinct ordinals as row_count, every row in the
-- projection's status and equal to the payload element at its position
-- (contacts first, then fee records, then timeline entries).
CREATE VIEW case_overview_structurally_complete_host_projections AS
SELECT p.id AS projection_id, p.data_space_id AS data_space_id
FROM case_overview_host_projections p
WHERE (SELECT COUNT(*) FROM case_overview_host_projection_rows r
       WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id) = p.row_count
  AND (SELECT COUNT(DISTINCT r.ordinal) FROM case_overview_host_projection_rows r
       WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id) = p.row_count
  AND NOT EXISTS (
        SELECT 1
        FROM (SELECT r.status AS status,
                     r.payload_json AS payload_json,
                     r.table_name AS table_name,
                     CASE r.table_name
                         WHEN 'party_contacts' THEN r.ordinal
                         WHEN 'fee_records' THEN r.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                         WHEN 'case_timeline' THEN r.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                                                              - json_array_length(p.payload_json, '$.fee_records')
                     END AS position
              FROM case_overview_host_projection_rows r
              WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id) x
        WHERE x.status IS NOT p.status
           OR COALESCE(
                CASE WHEN x.position >= 0 THEN
                    json_extract(p.payload_json, '$.' || x.table_name || '[' || x.position || ']') = json(x.payload_json)
                END,
                0) = 0);

-- A projection binds the head's current report version, its document version
-- digest, a real deep-read coverage and the version's own receipt (generated)
-- or the absence of one (edited); its payload is the four-member stored form.
CREATE TRIGGER case_overview_host_projections_scope_guard
BEFORE INSERT ON case_overview_host_projections
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_report_heads h
    JOIN case_overview_report_versions v
      ON v.id = NEW.report_version_id
     AND v.data_space_id = h.data_space_id
     AND v.case_file_id = h.case_file_id
     AND v.report_head_id = h.id
     AND v.report_version = h.current_report_version
    JOIN case_overview_report_read_coverages rc
      ON rc.report_version_id = v.id
     AND rc.data_space_id = v.data_space_id
     AND rc.case_file_id = v.case_file_id
     AND rc.catalog_id = v.catalog_id
     AND rc.catalog_manifest_sha256 = v.catalog_manifest_sha256
     AND rc.deep_count > 0
     AND rc.deep_count = json_array_length(rc.deep_item_refs_json)
    WHERE h.id = NEW.report_head_id
      AND h.data_space_id = NEW.data_space_id
      AND h.case_file_id = NEW.case_file_id
      AND h.revision = NEW.head_revision
      AND h.freshness_state IN ('current', 'stale')
      AND h.current_catalog_id = NEW.catalog_id
      AND h.current_catalog_manifest_sha256 = NEW.catalog_manifest_sha256
      AND v.report_version = NEW.report_version
      AND v.origin_kind = NEW.origin_kind
      AND v.catalog_id = NEW.catalog_id
      AND v.workbench_document_id = NEW.workbench_document_id
      AND v.workbench_document_version = NEW.workbench_document_version
      AND v.body_sha256 = NEW.body_sha256
      AND EXISTS (
            SELECT 1 FROM workbench_document_version_hashes dh
            WHERE dh.document_id = NEW.workbench_document_id
              AND dh.version = NEW.workbench_document_version
              AND dh.body_sha256 = NEW.body_sha256)
      AND ((v.origin_kind = 'generated' AND EXISTS (
                SELECT 1 FROM case_overview_report_write_receipts wr
                WHERE wr.report_version_id = v.id
                  AND wr.data_space_id = v.data_space_id
                  AND wr.analysis_job_id = v.analysis_job_id
                  AND wr.catalog_id = v.catalog_id
                  AND wr.report_head_id = v.report_head_id
                  AND wr.workbench_document_id = v.workbench_document_id
                  AND wr.body_sha256 = v.body_sha256
                  AND wr.writer_run_id = v.writer_run_id
                  AND wr.writer_session_id = v.writer_session_id))
        OR (v.origin_kind = 'edited' AND NOT EXISTS (
                SELECT 1 FROM case_overview_report_write_receipts wr
                WHERE wr.report_version_id = v.id)))
      AND NEW.provenance_kind = 'host_rule'
      AND NEW.rule_version = 'case_overview_section_seven_v1'
      AND ((h.freshness_state = 'current' AND NEW.status = 'generated_unconfirmed' AND NEW.stale_reason IS NULL)
        OR (h.freshness_state = 'stale' AND NEW.status = 'stale' AND NEW.stale_reason IS NOT NULL))
      AND json_valid(NEW.payload_json)
      AND json_type(NEW.payload_json) = 'object'
      AND (SELECT COUNT(*) FROM json_each(NEW.payload_json)) = 4
      AND json_type(NEW.payload_json, '$.party_contacts') = 'array'
      AND json_type(NEW.payload_json, '$.fee_records') = 'array'
      AND json_type(NEW.payload_json, '$.case_timeline') = 'array'
      AND json_type(NEW.payload_json, '$.zero_reason') IN ('text', 'null')
      AND NEW.row_count = json_array_length(NEW.payload_json, '$.party_contacts')
                        + json_array_length(NEW.payload_json, '$.fee_records')
                        + json_array_length(NEW.payload_json, '$.case_timeline')
      AND NEW.zero_reason IS json_extract(NEW.payload_json, '$.zero_reason')
      AND NEW.payload_sha256 = quillmark_sha256_hex(NEW.payload_json)
)
BEGIN
    SELECT RAISE(ABORT, 'Host projection must bind the exact current report/version/document/hash');
END;

CREATE TRIGGER case_overview_host_projections_identity_guard
BEFORE UPDATE ON case_overview_host_projections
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
  OR NEW.provenance_kind IS NOT OLD.provenance_kind
  OR NEW.rule_version IS NOT OLD.rule_version
  OR NEW.payload_json IS NOT OLD.payload_json
  OR NEW.payload_sha256 IS NOT OLD.payload_sha256
  OR NEW.row_count IS NOT OLD.row_count
  OR NEW.zero_reason IS NOT OLD.zero_reason
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'Host projection identity and payload are immutable');
END;

-- An unconfirmed projection may turn stale or be superseded, always with a
-- stale reason; every other change of status or stale reason is refused.
CREATE TRIGGER case_overview_host_projections_status_guard
BEFORE UPDATE OF status, stale_reason ON case_overview_host_projections
WHEN (NEW.status IS NOT OLD.status OR NEW.stale_reason IS NOT OLD.stale_reason)
 AND NOT (
        OLD.status = 'generated_unconfirmed'
    AND NEW.status IN ('stale', 'superseded')
    AND NEW.stale_reason IS NOT NULL
 )
BEGIN
    SELECT RAISE(ABORT, 'invalid Host projection state transition');
END;

CREATE TRIGGER case_overview_host_projections_no_delete
BEFORE DELETE ON case_overview_host_projections
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'Host projections are immutable outside governed purge');
END;

-- A row is the payload element at its ordinal, with its own digest and
-- logical key, written before the projection's receipt.
CREATE TRIGGER case_overview_host_projection_rows_scope_guard
BEFORE INSERT ON case_overview_host_projection_rows
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_host_projections p
    WHERE p.id = NEW.projection_id
      AND p.data_space_id = NEW.data_space_id
      AND p.status = NEW.status
      AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_host_projection_receipts hr
            WHERE hr.projection_id = p.id)
      AND EXISTS (
            SELECT 1
            FROM (SELECT CASE NEW.table_name
                             WHEN 'party_contacts' THEN NEW.ordinal
                             WHEN 'fee_records' THEN NEW.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                             WHEN 'case_timeline' THEN NEW.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                                                                   - json_array_length(p.payload_json, '$.fee_records')
                         END AS position) x
            WHERE COALESCE(
                    CASE WHEN x.position >= 0 THEN
                        json_extract(p.payload_json, '$.' || NEW.table_name || '[' || x.position || ']') = json(NEW.payload_json)
                    END,
                    0) = 1)
)
  OR NEW.payload_sha256 IS NOT quillmark_sha256_hex(NEW.payload_json)
  OR NEW.logical_key IS NOT quillmark_projection_logical_key(NEW.table_name, NEW.payload_json)
BEGIN
    SELECT RAISE(ABORT, 'Host projection row does not match its canonical parsed source');
END;

CREATE TRIGGER case_overview_host_projection_rows_identity_guard
BEFORE UPDATE ON case_overview_host_projection_rows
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
    SELECT RAISE(ABORT, 'Host projection row payload is immutable');
END;

CREATE TRIGGER case_overview_host_projection_rows_status_guard
BEFORE UPDATE OF status ON case_overview_host_projection_rows
WHEN NEW.status IS NOT OLD.status
 AND NOT (OLD.status = 'generated_unconfirmed' AND NEW.status IN ('stale', 'superseded'))
BEGIN
    SELECT RAISE(ABORT, 'invalid Host projection row state transition');
END;

CREATE TRIGGER case_overview_host_projection_rows_no_delete
BEFORE DELETE ON case_overview_host_projection_rows
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_host_projections p
    JOIN case_purge_authorizations a
      ON a.data_space_id = p.data_space_id AND a.case_file_id = p.case_file_id
    WHERE p.id = OLD.projection_id AND p.data_space_id = OLD.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'Host projection rows are immutable outside governed purge');
END;

-- A receipt seals a structurally complete projection that agrees with it on
-- the whole report identity and whose rows are all canonical.
CREATE TRIGGER case_overview_host_projection_receipts_scope_guard
BEFORE INSERT ON case_overview_host_projection_receipts
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_host_projections p
    JOIN case_overview_structurally_complete_host_projections c
      ON c.projection_id = p.id AND c.data_space_id = p.data_space_id
    WHERE p.id = NEW.projection_id
      AND p.data_space_id = NEW.data_space_id
      AND p.case_file_id = NEW.case_file_id
      AND p.report_head_id = NEW.report_head_id
      AND p.head_revision = NEW.head_revision
      AND p.report_version_id = NEW.report_version_id
      AND p.report_version = NEW.report_version
      AND p.workbench_document_id = NEW.workbench_document_id
      AND p.workbench_document_version = NEW.workbench_document_version
      AND p.body_sha256 = NEW.body_sha256
      AND p.payload_sha256 = NEW.projection_payload_sha256
      AND p.provenance_kind = NEW.provenance_kind
      AND p.rule_version = NEW.rule_version
      AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_host_projection_rows r
            WHERE r.projection_id = p.id
              AND r.data_space_id = p.data_space_id
              AND (r.payload_sha256 IS NOT quillmark_sha256_hex(r.payload_json)
                OR r.logical_key IS NOT quillmark_projection_logical_key(r.table_name, r.payload_json)))
)
BEGIN
    SELECT RAISE(ABORT, 'Host projection receipt requires complete exact provenance');
END;

CREATE TRIGGER case_overview_host_projection_receipts_no_update
BEFORE UPDATE ON case_overview_host_projection_receipts
BEGIN
    SELECT RAISE(ABORT, 'Host projection receipts are immutable');
END;

CREATE TRIGGER case_overview_host_projection_receipts_no_delete
BEFORE DELETE ON case_overview_host_projection_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'Host projection receipts are immutable outside governed purge');
END;

-- A head update that changes the current report version or leaves the head
-- stale makes the head's unconfirmed host projections, and their rows, stale.
CREATE TRIGGER case_overview_host_projections_stale_after_report_head_change
AFTER UPDATE ON case_overview_report_heads
WHEN NEW.current_report_version IS NOT OLD.current_report_version
  OR NEW.freshness_state = 'stale'
BEGIN
    UPDATE case_overview_host_projections
       SET status = 'stale',
           stale_reason = CASE WHEN NEW.current_report_version IS NOT OLD.current_report_version
                               THEN 'report_version_changed' ELSE 'report_materials_stale' END,
           updated_at = NEW.updated_at
     WHERE data_space_id = NEW.data_space_id
       AND report_head_id = NEW.id
       AND status = 'generated_unconfirmed';
    UPDATE case_overview_host_projection_rows
       SET status = 'stale',
           updated_at = NEW.updated_at
     WHERE data_space_id = NEW.data_space_id
       AND status = 'generated_unconfirmed'
       AND projection_id IN (
            SELECT p.id FROM case_overview_host_projections p
            WHERE p.data_space_id = NEW.data_space_id
              AND p.report_head_id = NEW.id
              AND p.status = 'stale');
END;
