-- The case overview report chain: one mutable head per case, immutable report
-- versions, their exact read coverage and the generated-write receipts. The
-- material inventory and source-view triggers at the end mark a current
-- report stale when the case's materials change.
CREATE TABLE case_overview_report_heads (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    current_report_version INTEGER NOT NULL DEFAULT 0 CHECK (current_report_version >= 0),
    freshness_state TEXT NOT NULL DEFAULT 'empty' CHECK (freshness_state IN ('empty', 'current', 'stale')),
    current_catalog_id TEXT,
    current_catalog_manifest_sha256 TEXT CHECK (current_catalog_manifest_sha256 IS NULL OR (length(current_catalog_manifest_sha256) = 64 AND current_catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*')),
    stale_reason TEXT CHECK (stale_reason IS NULL OR length(trim(stale_reason)) BETWEEN 1 AND 128),
    stale_at TEXT,
    projection_state TEXT NOT NULL DEFAULT 'not_projected' CHECK (projection_state IN ('not_projected', 'current', 'stale')),
    projected_report_version_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (data_space_id, case_file_id),
    UNIQUE (data_space_id, document_id),
    CHECK (
        (freshness_state = 'empty' AND current_report_version = 0
         AND current_catalog_id IS NULL AND current_catalog_manifest_sha256 IS NULL
         AND stale_reason IS NULL AND stale_at IS NULL)
        OR (freshness_state = 'current' AND current_report_version >= 1
         AND current_catalog_id IS NOT NULL AND current_catalog_manifest_sha256 IS NOT NULL
         AND stale_reason IS NULL AND stale_at IS NULL)
        OR (freshness_state = 'stale' AND current_report_version >= 1
         AND current_catalog_id IS NOT NULL AND current_catalog_manifest_sha256 IS NOT NULL
         AND stale_reason IS NOT NULL AND stale_at IS NOT NULL)),
    CHECK (
        (projection_state = 'not_projected' AND projected_report_version_id IS NULL)
        OR (projection_state IN ('current', 'stale') AND projected_report_version_id IS NOT NULL)),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (document_id, workspace_id, data_space_id) REFERENCES workbench_documents(id, workspace_id, data_space_id),
    FOREIGN KEY (current_catalog_id, data_space_id, case_file_id, current_catalog_manifest_sha256)
        REFERENCES case_overview_material_catalogs(id, data_space_id, case_file_id, catalog_manifest_sha256)
);

CREATE INDEX idx_case_overview_report_heads_freshness
    ON case_overview_report_heads (data_space_id, freshness_state, projection_state, updated_at);

CREATE TRIGGER case_overview_report_heads_insert_guard
BEFORE INSERT ON case_overview_report_heads
WHEN NOT (
    NEW.freshness_state = 'empty'
    AND NEW.current_report_version = 0
    AND NEW.projection_state = 'not_projected'
    AND NEW.projected_report_version_id IS NULL
    AND EXISTS (
        SELECT 1
        FROM workbench_documents d
        JOIN workbench_workspaces w
          ON w.id = d.workspace_id
         AND w.data_space_id = d.data_space_id
        WHERE d.id = NEW.document_id
          AND d.data_space_id = NEW.data_space_id
          AND d.workspace_id = NEW.workspace_id
          AND d.archived_at IS NULL
          AND w.archived_at IS NULL
          AND w.scope_kind = 'case'
          AND w.case_id = NEW.case_file_id)
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report head requires one active case Workbench document');
END;

CREATE TRIGGER case_overview_report_heads_identity_no_update
BEFORE UPDATE OF id, data_space_id, case_file_id, workspace_id, document_id, created_at ON case_overview_report_heads
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.workspace_id IS NOT OLD.workspace_id
  OR NEW.document_id IS NOT OLD.document_id
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'case overview report head identity is immutable');
END;

CREATE TRIGGER case_overview_report_heads_no_delete
BEFORE DELETE ON case_overview_report_heads
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report heads are immutable outside governed purge');
END;

-- A head moves only by one of three updates, each raising the revision by
-- exactly one: the advance to the next committed version, the invalidation of
-- a current head, and the acknowledgement of a projection of its version.
CREATE TRIGGER case_overview_report_heads_transition_guard
BEFORE UPDATE ON case_overview_report_heads
WHEN NOT (
    NEW.revision = OLD.revision + 1
    AND (
        -- advance
        (NEW.current_report_version = OLD.current_report_version + 1
         AND NEW.freshness_state = 'current'
         AND NEW.current_catalog_id IS NOT NULL
         AND NEW.current_catalog_manifest_sha256 IS NOT NULL
         AND NEW.stale_reason IS NULL
         AND NEW.stale_at IS NULL
         AND ((OLD.projected_report_version_id IS NULL
               AND NEW.projection_state = 'not_projected'
               AND NEW.projected_report_version_id IS NULL)
           OR (OLD.projected_report_version_id IS NOT NULL
               AND NEW.projection_state = 'stale'
               AND NEW.projected_report_version_id = OLD.projected_report_version_id))
         AND EXISTS (
            SELECT 1
            FROM case_overview_report_versions v
            JOIN case_overview_report_read_coverages rc
              ON rc.report_version_id = v.id
             AND rc.data_space_id = v.data_space_id
             AND rc.case_file_id = v.case_file_id
             AND rc.catalog_id = v.catalog_id
             AND rc.catalog_manifest_sha256 = v.catalog_manifest_sha256
            WHERE v.report_head_id = OLD.id
              AND v.data_space_id = OLD.data_space_id
              AND v.case_file_id = OLD.case_file_id
              AND v.report_version = NEW.current_report_version
              AND v.catalog_id = NEW.current_catalog_id
              AND v.catalog_manifest_sha256 = NEW.current_catalog_manifest_sha256
              AND ((v.origin_kind = 'generated' AND EXISTS (
                        SELECT 1 FROM case_overview_report_write_receipts r
                        WHERE r.report_version_id = v.id
                          AND r.data_space_id = v.data_space_id
                          AND r.body_sha256 = v.body_sha256))
                OR (v.origin_kind = 'edited' AND NOT EXISTS (
                        SELECT 1 FROM case_overview_report_write_receipts r
                        WHERE r.report_version_id = v.id)))))
        -- invalidation of a current head
     OR (OLD.freshness_state = 'current'
         AND NEW.freshness_state = 'stale'
         AND NEW.current_report_version = OLD.current_report_version
         AND NEW.current_catalog_id IS OLD.current_catalog_id
         AND NEW.current_catalog_manifest_sha256 IS OLD.current_catalog_manifest_sha256
         AND NEW.stale_reason IS NOT NULL
         AND NEW.stale_at IS NOT NULL
         AND ((OLD.projected_report_version_id IS NULL
               AND NEW.projection_state = 'not_projected'
               AND NEW.projected_report_version_id IS NULL)
           OR (OLD.projected_report_version_id IS NOT NULL
               AND NEW.projection_state = 'stale'
               AND NEW.projected_report_version_id = OLD.projected_report_version_id)))
        -- acknowledgement of a projection of the current version
     OR (NEW.freshness_state = OLD.freshness_state
         AND NEW.current_report_version = OLD.current_report_version
         AND NEW.current_catalog_id IS OLD.current_catalog_id
         AND NEW.current_catalog_manifest_sha256 IS OLD.current_catalog_manifest_sha256
         AND NEW.stale_reason IS OLD.stale_reason
         AND NEW.stale_at IS OLD.stale_at
         AND NEW.projection_state = 'current'
         AND EXISTS (
            SELECT 1 FROM case_overview_report_versions v
            WHERE v.id = NEW.projected_report_version_id
              AND v.report_head_id = OLD.id
              AND v.data_space_id = OLD.data_space_id
              AND v.case_file_id = OLD.case_file_id
              AND v.report_version = OLD.current_report_version))
    )
)
BEGIN
    SELECT RAISE(ABORT, 'invalid case overview report head transition');
END;

CREATE TABLE case_overview_report_versions (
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

CREATE INDEX idx_case_overview_report_versions_latest
    ON case_overview_report_versions (data_space_id, case_file_id, report_head_id, report_version DESC);

CREATE INDEX idx_case_overview_report_versions_writer_run
    ON case_overview_report_versions (writer_run_id);

-- A version is the next one of its head, its document version is the
-- document's current one, and it was either written by the live reporter run
-- of the job ('generated') or saved over the previous version ('edited').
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

CREATE TABLE case_overview_report_read_coverages (
    report_version_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    deep_item_refs_json TEXT NOT NULL CHECK (json_valid(deep_item_refs_json) AND json_type(deep_item_refs_json) = 'array' AND length(deep_item_refs_json) <= 1048576),
    summary_item_refs_json TEXT NOT NULL CHECK (json_valid(summary_item_refs_json) AND json_type(summary_item_refs_json) = 'array' AND length(summary_item_refs_json) <= 1048576),
    unread_item_refs_json TEXT NOT NULL CHECK (json_valid(unread_item_refs_json) AND json_type(unread_item_refs_json) = 'array' AND length(unread_item_refs_json) <= 1048576),
    failed_item_refs_json TEXT NOT NULL CHECK (json_valid(failed_item_refs_json) AND json_type(failed_item_refs_json) = 'array' AND length(failed_item_refs_json) <= 1048576),
    deep_count INTEGER NOT NULL CHECK (deep_count >= 0 AND deep_count = json_array_length(deep_item_refs_json)),
    summary_count INTEGER NOT NULL CHECK (summary_count >= 0 AND summary_count = json_array_length(summary_item_refs_json)),
    unread_count INTEGER NOT NULL CHECK (unread_count >= 0 AND unread_count = json_array_length(unread_item_refs_json)),
    failed_count INTEGER NOT NULL CHECK (failed_count >= 0 AND failed_count = json_array_length(failed_item_refs_json)),
    cumulative_input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (cumulative_input_tokens >= 0),
    created_at TEXT NOT NULL,
    UNIQUE (report_version_id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256),
    FOREIGN KEY (report_version_id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256)
        REFERENCES case_overview_report_versions(id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256)
);

-- Every ref is a catalog item ref, none repeats across the four lists, the
-- lists partition the version's catalog by status, and an edited version
-- copies its predecessor's coverage unchanged.
CREATE TRIGGER case_overview_report_read_coverages_scope_guard
BEFORE INSERT ON case_overview_report_read_coverages
WHEN EXISTS (
        SELECT 1
        FROM (SELECT value, type FROM json_each(NEW.deep_item_refs_json)
              UNION ALL SELECT value, type FROM json_each(NEW.summary_item_refs_json)
              UNION ALL SELECT value, type FROM json_each(NEW.unread_item_refs_json)
              UNION ALL SELECT value, type FROM json_each(NEW.failed_item_refs_json)) r
        WHERE r.type <> 'text'
           OR length(r.value) NOT BETWEEN 46 AND 142
           OR substr(r.value, 1, 14) <> 'case-material:'
           OR substr(r.value, 15) GLOB '*[^A-Za-z0-9_-]*')
  OR EXISTS (
        SELECT r.value
        FROM (SELECT value FROM json_each(NEW.deep_item_refs_json)
              UNION ALL SELECT value FROM json_each(NEW.summary_item_refs_json)
              UNION ALL SELECT value FROM json_each(NEW.unread_item_refs_json)
              UNION ALL SELECT value FROM json_each(NEW.failed_item_refs_json)) r
        GROUP BY r.value
        HAVING COUNT(*) > 1)
  OR NOT EXISTS (
        SELECT 1
        FROM case_overview_report_versions v
        JOIN case_overview_material_catalogs c
          ON c.id = v.catalog_id
         AND c.data_space_id = v.data_space_id
        WHERE v.id = NEW.report_version_id
          AND v.data_space_id = NEW.data_space_id
          AND v.case_file_id = NEW.case_file_id
          AND v.catalog_id = NEW.catalog_id
          AND v.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
          AND c.entry_count = NEW.deep_count + NEW.summary_count + NEW.unread_count + NEW.failed_count
          AND NOT EXISTS (
                SELECT 1
                FROM (SELECT value FROM json_each(NEW.deep_item_refs_json)
                      UNION ALL SELECT value FROM json_each(NEW.summary_item_refs_json)
                      UNION ALL SELECT value FROM json_each(NEW.unread_item_refs_json)) r
                WHERE NOT EXISTS (
                    SELECT 1 FROM case_overview_material_catalog_entries e
                    WHERE e.catalog_id = c.id
                      AND e.catalog_item_ref = r.value
                      AND e.processing_status IN ('ready', 'partial')))
          AND NOT EXISTS (
                SELECT 1 FROM json_each(NEW.failed_item_refs_json) r
                WHERE NOT EXISTS (
                    SELECT 1 FROM case_overview_material_catalog_entries e
                    WHERE e.catalog_id = c.id
                      AND e.catalog_item_ref = r.value
                      AND e.processing_status IN ('failed', 'excluded')))
          AND (v.origin_kind = 'generated'
            OR (v.origin_kind = 'edited' AND EXISTS (
                SELECT 1
                FROM case_overview_report_versions p
                JOIN case_overview_report_read_coverages pc
                  ON pc.report_version_id = p.id
                 AND pc.data_space_id = p.data_space_id
                WHERE p.data_space_id = v.data_space_id
                  AND p.report_head_id = v.report_head_id
                  AND p.report_version = v.report_version - 1
                  AND pc.catalog_id = NEW.catalog_id
                  AND pc.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
                  AND pc.deep_item_refs_json = NEW.deep_item_refs_json
                  AND pc.summary_item_refs_json = NEW.summary_item_refs_json
                  AND pc.unread_item_refs_json = NEW.unread_item_refs_json
                  AND pc.failed_item_refs_json = NEW.failed_item_refs_json
                  AND pc.deep_count = NEW.deep_count
                  AND pc.summary_count = NEW.summary_count
                  AND pc.unread_count = NEW.unread_count
                  AND pc.failed_count = NEW.failed_count
                  AND pc.cumulative_input_tokens = NEW.cumulative_input_tokens)))
  )
BEGIN
    SELECT RAISE(ABORT, 'case overview report read coverage is incomplete or crosses catalog scope');
END;

CREATE TRIGGER case_overview_report_read_coverages_no_update
BEFORE UPDATE ON case_overview_report_read_coverages
BEGIN
    SELECT RAISE(ABORT, 'case overview report read coverage is immutable');
END;

CREATE TRIGGER case_overview_report_read_coverages_no_delete
BEFORE DELETE ON case_overview_report_read_coverages
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview report read coverage is immutable outside governed purge');
END;

CREATE TABLE case_overview_report_write_receipts (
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

CREATE INDEX idx_case_overview_report_write_receipts_attempt
    ON case_overview_report_write_receipts (data_space_id, analysis_job_id, catalog_id, writer_run_id, writer_session_id);

CREATE INDEX idx_case_overview_report_write_receipts_writer_run
    ON case_overview_report_write_receipts (writer_run_id);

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

-- Staleness of the current report. A newly observed linked material that is
-- not backed by a pre-link observation of the same scan and that no earlier
-- observation of the root matches makes the case's current report stale.
CREATE TRIGGER case_overview_reports_stale_after_material_observation
AFTER INSERT ON material_observations
WHEN NOT EXISTS (
        SELECT 1 FROM prelink_material_observations p
        WHERE p.data_space_id = NEW.data_space_id
          AND p.material_root_id = NEW.material_root_id
          AND p.scan_generation = NEW.scan_generation
          AND p.relative_path = NEW.relative_path
          AND p.access_state = NEW.access_state)
 AND NOT EXISTS (
        SELECT 1 FROM material_observations o
        WHERE o.id <> NEW.id
          AND o.data_space_id = NEW.data_space_id
          AND o.material_root_id = NEW.material_root_id
          AND o.relative_path = NEW.relative_path
          AND o.file_name = NEW.file_name
          AND o.file_identity = NEW.file_identity
          AND o.byte_size = NEW.byte_size
          AND o.modified_at IS NEW.modified_at
          AND o.access_state = NEW.access_state)
BEGIN
    UPDATE case_overview_report_heads
       SET freshness_state = 'stale',
           stale_reason = 'material_observation_changed',
           stale_at = NEW.observed_at,
           projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'stale' END,
           revision = revision + 1,
           updated_at = NEW.observed_at
     WHERE data_space_id = NEW.data_space_id
       AND freshness_state = 'current'
       AND case_file_id = (
            SELECT r.owner_id FROM material_roots r
            WHERE r.id = NEW.material_root_id
              AND r.data_space_id = NEW.data_space_id
              AND r.owner_kind = 'case');
END;

-- A pre-link observation that no other observation of the root matches on
-- path, name, file identity, content, size, time and access makes the case's
-- current report stale.
CREATE TRIGGER case_overview_reports_stale_after_prelink_observation
AFTER INSERT ON prelink_material_observations
WHEN NOT EXISTS (
        SELECT 1 FROM prelink_material_observations o
        WHERE o.id <> NEW.id
          AND o.data_space_id = NEW.data_space_id
          AND o.material_root_id = NEW.material_root_id
          AND o.relative_path = NEW.relative_path
          AND o.file_name = NEW.file_name
          AND o.file_identity = NEW.file_identity
          AND o.source_sha256 = NEW.source_sha256
          AND o.byte_size = NEW.byte_size
          AND o.modified_at IS NEW.modified_at
          AND o.access_state = NEW.access_state)
BEGIN
    UPDATE case_overview_report_heads
       SET freshness_state = 'stale',
           stale_reason = 'material_observation_changed',
           stale_at = NEW.observed_at,
           projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'stale' END,
           revision = revision + 1,
           updated_at = NEW.observed_at
     WHERE data_space_id = NEW.data_space_id
       AND freshness_state = 'current'
       AND case_file_id = (
            SELECT r.owner_id FROM material_roots r
            WHERE r.id = NEW.material_root_id
              AND r.data_space_id = NEW.data_space_id
              AND r.owner_kind = 'case');
END;

-- A source view of the case that becomes active, or is retired, makes the
-- case's current report stale.
CREATE TRIGGER case_overview_reports_stale_after_source_insert
AFTER INSERT ON source_views
WHEN NEW.state = 'active'
BEGIN
    UPDATE case_overview_report_heads
       SET freshness_state = 'stale',
           stale_reason = 'source_view_changed',
           stale_at = COALESCE(NEW.activated_at, NEW.created_at),
           projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'stale' END,
           revision = revision + 1,
           updated_at = COALESCE(NEW.activated_at, NEW.created_at)
     WHERE data_space_id = NEW.data_space_id
       AND freshness_state = 'current'
       AND case_file_id = (
            SELECT dl.case_file_id FROM document_links dl
            WHERE dl.id = NEW.document_link_id AND dl.data_space_id = NEW.data_space_id);
END;

CREATE TRIGGER case_overview_reports_stale_after_source_transition
AFTER UPDATE OF state ON source_views
WHEN (OLD.state = 'candidate' AND NEW.state = 'active')
  OR (OLD.state = 'active' AND NEW.state = 'retired')
BEGIN
    UPDATE case_overview_report_heads
       SET freshness_state = 'stale',
           stale_reason = 'source_view_changed',
           stale_at = COALESCE(NEW.retired_at, NEW.activated_at, NEW.created_at),
           projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'stale' END,
           revision = revision + 1,
           updated_at = COALESCE(NEW.retired_at, NEW.activated_at, NEW.created_at)
     WHERE data_space_id = NEW.data_space_id
       AND freshness_state = 'current'
       AND case_file_id = (
            SELECT dl.case_file_id FROM document_links dl
            WHERE dl.id = NEW.document_link_id AND dl.data_space_id = NEW.data_space_id);
END;
