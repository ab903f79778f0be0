-- Rebuilds the two report tables that other tables reference (the report
-- versions and their write receipts) and the reporter activity table, keeping
-- every row. Dropping a referenced table is only possible with foreign keys
-- off, so this migration is applied on its own connection with enforcement
-- off; the rows keep their ids, so every reference still resolves afterwards.
PRAGMA foreign_keys = OFF;

-- Guards of other tables (head transitions, read coverage, projections,
-- equivalence receipts, job success) name the report tables. The renames run
-- with the legacy setting on, so that they neither rewrite nor re-validate
-- those guards while a table is briefly absent; the guards keep their text
-- and resolve to the rebuilt tables by name.
PRAGMA legacy_alter_table = ON;

-- Report versions: new table, copy, drop, rename.

CREATE TABLE case_overview_report_versions_0124 (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    origin_kind TEXT NOT NULL CHECK (origin_kind IN ('generated', 'edited')),
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    analysis_job_id TEXT NOT NULL,
    writer_run_id TEXT,
    writer_session_id TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256),
    UNIQUE (data_space_id, report_head_id, report_version),
    UNIQUE (data_space_id, workbench_document_id, workbench_document_version),
    CHECK (
        (origin_kind = 'generated' AND writer_run_id IS NOT NULL AND writer_session_id IS NOT NULL)
        OR (origin_kind = 'edited'
            AND ((writer_run_id IS NULL AND writer_session_id IS NULL)
              OR (writer_run_id IS NOT NULL AND writer_session_id IS NOT NULL)))),
    FOREIGN KEY (report_head_id, data_space_id, case_file_id) REFERENCES case_overview_report_heads(id, data_space_id, case_file_id),
    FOREIGN KEY (catalog_id, data_space_id, analysis_job_id, case_file_id, catalog_manifest_sha256)
        REFERENCES case_overview_material_catalogs(id, data_space_id, analysis_job_id, case_file_id, catalog_manifest_sha256),
    FOREIGN KEY (workbench_document_id, workbench_document_version) REFERENCES workbench_document_versions(document_id, version),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (writer_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id),
    FOREIGN KEY (writer_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id)
);

INSERT INTO case_overview_report_versions_0124 (
    id, data_space_id, case_file_id, report_head_id, report_version, origin_kind, catalog_id,
    catalog_manifest_sha256, workbench_document_id, workbench_document_version, body_sha256,
    analysis_job_id, writer_run_id, writer_session_id, created_at)
SELECT
    id, data_space_id, case_file_id, report_head_id, report_version, origin_kind, catalog_id,
    catalog_manifest_sha256, workbench_document_id, workbench_document_version, body_sha256,
    analysis_job_id, writer_run_id, writer_session_id, created_at
FROM case_overview_report_versions;

DROP TABLE case_overview_report_versions;

ALTER TABLE case_overview_report_versions_0124 RENAME TO case_overview_report_versions;

-- Write receipts: new table, copy, drop, rename.

CREATE TABLE case_overview_report_write_receipts_0124 (
    receipt_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    report_head_id TEXT NOT NULL,
    report_version_id TEXT NOT NULL,
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    writer_run_id TEXT NOT NULL,
    writer_session_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (receipt_id, data_space_id),
    UNIQUE (report_version_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (writer_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id),
    FOREIGN KEY (writer_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (workbench_document_id, workbench_document_version) REFERENCES workbench_document_versions(document_id, version)
);

INSERT INTO case_overview_report_write_receipts_0124 (
    receipt_id, data_space_id, case_file_id, analysis_job_id, catalog_id,
    catalog_manifest_sha256, report_head_id, report_version_id, workbench_document_id,
    workbench_document_version, body_sha256, writer_run_id, writer_session_id, created_at)
SELECT
    receipt_id, data_space_id, case_file_id, analysis_job_id, catalog_id,
    catalog_manifest_sha256, report_head_id, report_version_id, workbench_document_id,
    workbench_document_version, body_sha256, writer_run_id, writer_session_id, created_at
FROM case_overview_report_write_receipts;

DROP TABLE case_overview_report_write_receipts;

ALTER TABLE case_overview_report_write_receipts_0124 RENAME TO case_overview_report_write_receipts;

-- Reporter activity: the old table is renamed away, the table is created
-- again under its own name, the rows are copied and the old table dropped.

ALTER TABLE case_overview_runtime_activity RENAME TO case_overview_runtime_activity_before_0124;

CREATE TABLE case_overview_runtime_activity (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    event_sequence INTEGER NOT NULL CHECK (event_sequence >= 1),
    kind TEXT NOT NULL CHECK (kind IN ('run', 'turn', 'reasoning', 'tool', 'output')),
    status TEXT NOT NULL CHECK (status IN ('started', 'completed', 'failed', 'cancelled')),
    summary_code TEXT NOT NULL CHECK (summary_code IN ('waiting_provider', 'reasoning', 'reading_catalog', 'listing_material_units', 'reading_material', 'writing_report', 'submitting_projection', 'tool_activity', 'composing_report', 'waiting_input', 'finalizing_report', 'runtime_failed')),
    tool_id TEXT CHECK (tool_id IS NULL OR tool_id IN ('list_case_docs', 'read_case_doc', 'find_in_document', 'write_case_overview_report', 'submit_case_overview_projection', 'read_case_material_catalog', 'list_case_source_units', 'read_case_source_units', 'read_case_source_page')),
    turn INTEGER CHECK (turn IS NULL OR turn >= 1),
    document_link_id TEXT,
    updated_at TEXT NOT NULL,
    read_material_count INTEGER,
    total_material_count INTEGER,
    PRIMARY KEY (data_space_id, analysis_job_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id)
);

INSERT INTO case_overview_runtime_activity (
    data_space_id, analysis_job_id, case_file_id, run_id, event_sequence, kind, status,
    summary_code, tool_id, turn, document_link_id, updated_at, read_material_count,
    total_material_count)
SELECT
    data_space_id, analysis_job_id, case_file_id, run_id, event_sequence, kind, status,
    summary_code, tool_id, turn, document_link_id, updated_at, read_material_count,
    total_material_count
FROM case_overview_runtime_activity_before_0124;

DROP TABLE case_overview_runtime_activity_before_0124;

PRAGMA legacy_alter_table = OFF;

-- Indexes first, then the tables' own guards, last so that they do not
-- reject the copies.

CREATE INDEX idx_case_overview_report_versions_latest
    ON case_overview_report_versions (data_space_id, case_file_id, report_head_id, report_version DESC);

CREATE INDEX idx_case_overview_report_versions_writer_run
    ON case_overview_report_versions (writer_run_id);

CREATE INDEX idx_case_overview_report_write_receipts_attempt
    ON case_overview_report_write_receipts (data_space_id, analysis_job_id, catalog_id, writer_run_id, writer_session_id);

CREATE INDEX idx_case_overview_report_write_receipts_writer_run
    ON case_overview_report_write_receipts (writer_run_id);

CREATE INDEX idx_case_overview_runtime_activity_case
    ON case_overview_runtime_activity (data_space_id, case_file_id, updated_at DESC);

CREATE TRIGGER case_overview_report_versions_scope_guard
BEFORE INSERT ON case_overview_report_versions
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_report_heads h
    JOIN case_overview_material_catalogs c
      ON c.id = NEW.catalog_id
     AND c.data_space_id = h.data_space_id
     AND c.case_file_id = h.case_file_id
     AND c.analysis_job_id = NEW.analysis_job_id
     AND c.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
    JOIN workbench_documents d
      ON d.id = NEW.workbench_document_id
     AND d.data_space_id = h.data_space_id
     AND d.workspace_id = h.workspace_id
     AND d.archived_at IS NULL
     AND d.current_version = NEW.workbench_document_version
    JOIN workbench_document_versions dv
      ON dv.document_id = NEW.workbench_document_id
     AND dv.version = NEW.workbench_document_version
     AND dv.body = d.current_body
    WHERE h.id = NEW.report_head_id
      AND h.data_space_id = NEW.data_space_id
      AND h.case_file_id = NEW.case_file_id
      AND h.document_id = NEW.workbench_document_id
      AND NEW.report_version = h.current_report_version + 1
      AND (
            (NEW.origin_kind = 'generated'
             AND dv.source_run_id = NEW.writer_run_id
             AND dv.source_session_id = NEW.writer_session_id
             AND EXISTS (
                SELECT 1
                FROM case_overview_reporter_sessions rs
                JOIN analysis_jobs j
                  ON j.id = rs.analysis_job_id
                 AND j.data_space_id = rs.data_space_id
                 AND j.owner_kind = 'case_file'
                 AND j.owner_id = rs.case_file_id
                 AND j.material_root_id = rs.material_root_id
                 AND j.state = 'running'
                 AND j.publication_fence_state = 'open'
                JOIN agent_runs ru
                  ON ru.id = NEW.writer_run_id
                 AND ru.data_space_id = rs.data_space_id
                 AND ru.session_id = rs.session_id
                 AND ru.capability_snapshot_id = j.capability_snapshot_id
                 AND ru.state = 'running'
                 AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background'
                 AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id
                WHERE rs.session_id = NEW.writer_session_id
                  AND rs.data_space_id = NEW.data_space_id
                  AND rs.analysis_job_id = NEW.analysis_job_id
                  AND rs.catalog_id = NEW.catalog_id
                  AND rs.case_file_id = NEW.case_file_id
                  AND rs.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
                  AND NOT EXISTS (
                        SELECT 1 FROM analysis_job_cancel_requests cr
                        WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)))
         OR (NEW.origin_kind = 'edited'
             AND NEW.report_version >= 2
             AND EXISTS (
                SELECT 1 FROM case_overview_report_versions p
                WHERE p.data_space_id = NEW.data_space_id
                  AND p.report_head_id = NEW.report_head_id
                  AND p.report_version = NEW.report_version - 1
                  AND p.catalog_id = NEW.catalog_id
                  AND p.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
                  AND ((NEW.writer_run_id IS NULL AND NEW.writer_session_id IS NULL
                        AND dv.source_run_id IS NULL AND dv.source_session_id IS NULL)
                    OR (NEW.writer_run_id = p.writer_run_id
                        AND NEW.writer_session_id = p.writer_session_id
                        AND NEW.writer_run_id = dv.source_run_id
                        AND NEW.writer_session_id = dv.source_session_id))))
      )
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report version scope/origin/provenance mismatch');
END;

CREATE TRIGGER case_overview_report_versions_no_update
BEFORE UPDATE ON case_overview_report_versions
BEGIN
    SELECT RAISE(ABORT, 'case overview report versions are immutable');
END;

CREATE TRIGGER case_overview_report_versions_no_delete
BEFORE DELETE ON case_overview_report_versions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report versions are immutable outside governed purge');
END;

CREATE TRIGGER case_overview_report_write_receipts_scope_guard
BEFORE INSERT ON case_overview_report_write_receipts
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_report_versions v
    JOIN case_overview_report_read_coverages rc
      ON rc.report_version_id = v.id
     AND rc.data_space_id = v.data_space_id
     AND rc.case_file_id = v.case_file_id
     AND rc.catalog_id = v.catalog_id
     AND rc.catalog_manifest_sha256 = v.catalog_manifest_sha256
    JOIN case_overview_reporter_sessions rs
      ON rs.session_id = NEW.writer_session_id
     AND rs.data_space_id = v.data_space_id
     AND rs.analysis_job_id = v.analysis_job_id
     AND rs.catalog_id = v.catalog_id
     AND rs.case_file_id = v.case_file_id
     AND rs.catalog_manifest_sha256 = v.catalog_manifest_sha256
    JOIN agent_runs ru
      ON ru.id = NEW.writer_run_id
     AND ru.data_space_id = v.data_space_id
     AND ru.session_id = NEW.writer_session_id
    WHERE v.id = NEW.report_version_id
      AND v.data_space_id = NEW.data_space_id
      AND v.case_file_id = NEW.case_file_id
      AND v.origin_kind = 'generated'
      AND v.analysis_job_id = NEW.analysis_job_id
      AND v.catalog_id = NEW.catalog_id
      AND v.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
      AND v.report_head_id = NEW.report_head_id
      AND v.workbench_document_id = NEW.workbench_document_id
      AND v.workbench_document_version = NEW.workbench_document_version
      AND v.body_sha256 = NEW.body_sha256
      AND v.writer_run_id = NEW.writer_run_id
      AND v.writer_session_id = NEW.writer_session_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report receipt scope/run/session/version/hash mismatch');
END;

CREATE TRIGGER case_overview_report_write_receipts_no_update
BEFORE UPDATE ON case_overview_report_write_receipts
BEGIN
    SELECT RAISE(ABORT, 'case overview report write receipts are immutable');
END;

CREATE TRIGGER case_overview_report_write_receipts_no_delete
BEFORE DELETE ON case_overview_report_write_receipts
WHEN NOT (
    EXISTS (
        SELECT 1 FROM case_purge_authorizations a
        WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id)
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.data_space_id = OLD.data_space_id
          AND ((s.subject_kind = 'session' AND s.subject_id = OLD.writer_session_id)
            OR (s.subject_kind = 'run' AND s.subject_id = OLD.writer_run_id)))
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report write receipts are immutable outside governed purge');
END;

CREATE TRIGGER case_overview_runtime_activity_insert_scope_guard
BEFORE INSERT ON case_overview_runtime_activity
WHEN NOT (EXISTS (
        SELECT 1
        FROM analysis_jobs j
        JOIN agent_runs ru
          ON ru.id = NEW.run_id
         AND ru.data_space_id = j.data_space_id
         AND ru.capability_snapshot_id = j.capability_snapshot_id
         AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background'
         AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id
        WHERE j.id = NEW.analysis_job_id
          AND j.data_space_id = NEW.data_space_id
          AND j.owner_kind = 'case_file'
          AND j.owner_id = NEW.case_file_id)
    AND (NEW.document_link_id IS NULL OR EXISTS (
        SELECT 1 FROM document_links dl
        WHERE dl.id = NEW.document_link_id
          AND dl.data_space_id = NEW.data_space_id
          AND dl.case_file_id = NEW.case_file_id
          AND dl.unlinked_at IS NULL)))
BEGIN
    SELECT RAISE(ABORT, 'case overview runtime activity crosses run/job/case scope');
END;

CREATE TRIGGER case_overview_runtime_activity_update_scope_guard
BEFORE UPDATE ON case_overview_runtime_activity
WHEN NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.analysis_job_id IS NOT OLD.analysis_job_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.event_sequence <= OLD.event_sequence
  OR NOT (EXISTS (
        SELECT 1
        FROM analysis_jobs j
        JOIN agent_runs ru
          ON ru.id = NEW.run_id
         AND ru.data_space_id = j.data_space_id
         AND ru.capability_snapshot_id = j.capability_snapshot_id
         AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background'
         AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id
        WHERE j.id = NEW.analysis_job_id
          AND j.data_space_id = NEW.data_space_id
          AND j.owner_kind = 'case_file'
          AND j.owner_id = NEW.case_file_id)
    AND (NEW.document_link_id IS NULL OR EXISTS (
        SELECT 1 FROM document_links dl
        WHERE dl.id = NEW.document_link_id
          AND dl.data_space_id = NEW.data_space_id
          AND dl.case_file_id = NEW.case_file_id
          AND dl.unlinked_at IS NULL)))
BEGIN
    SELECT RAISE(ABORT, 'case overview runtime activity update is not exact');
END;

PRAGMA foreign_keys = ON;
