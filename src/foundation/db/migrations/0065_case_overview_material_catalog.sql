-- The frozen material catalog of an analysis job (the only source set a case
-- overview reporter may read) and the reporter sessions bound to it.
CREATE TABLE case_overview_material_catalogs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    catalog_revision INTEGER NOT NULL CHECK (catalog_revision >= 1),
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*' AND catalog_manifest_sha256 <> source_manifest_sha256),
    entry_count INTEGER NOT NULL CHECK (entry_count >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, analysis_job_id, catalog_revision),
    UNIQUE (data_space_id, analysis_job_id, catalog_manifest_sha256),
    UNIQUE (id, data_space_id, analysis_job_id, case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256),
    UNIQUE (id, data_space_id, analysis_job_id, case_file_id, catalog_manifest_sha256),
    UNIQUE (id, data_space_id, case_file_id, catalog_manifest_sha256),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id)
);

CREATE INDEX idx_case_overview_material_catalogs_latest
    ON case_overview_material_catalogs (data_space_id, case_file_id, catalog_revision DESC);

CREATE TRIGGER case_overview_material_catalogs_scope_guard
BEFORE INSERT ON case_overview_material_catalogs
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN material_roots r
      ON r.id = j.material_root_id
     AND r.data_space_id = j.data_space_id
     AND r.owner_kind = 'case'
     AND r.owner_id = j.owner_id
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.owner_kind = 'case_file'
      AND j.owner_id = NEW.case_file_id
      AND j.material_root_id = NEW.material_root_id
      AND j.state = 'running'
      AND j.publication_fence_state = 'open'
      AND NOT EXISTS (
            SELECT 1 FROM analysis_job_cancel_requests cr
            WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
)
BEGIN
    SELECT RAISE(ABORT, 'case overview catalog crosses job/case/material-root scope');
END;

CREATE TRIGGER case_overview_material_catalogs_no_update
BEFORE UPDATE ON case_overview_material_catalogs
BEGIN
    SELECT RAISE(ABORT, 'case overview material catalogs are immutable');
END;

CREATE TRIGGER case_overview_material_catalogs_no_delete
BEFORE DELETE ON case_overview_material_catalogs
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview material catalogs are immutable outside governed purge');
END;

CREATE TABLE case_overview_material_catalog_entries (
    catalog_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*' AND catalog_manifest_sha256 <> source_manifest_sha256),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    catalog_item_ref TEXT NOT NULL CHECK (
        length(catalog_item_ref) BETWEEN 46 AND 142
        AND substr(catalog_item_ref, 1, 14) = 'case-material:'
        AND substr(catalog_item_ref, 15) NOT GLOB '*[^A-Za-z0-9_-]*'),
    source_ref TEXT CHECK (
        source_ref IS NULL
        OR (length(source_ref) BETWEEN 44 AND 140
            AND substr(source_ref, 1, 12) = 'case-source:'
            AND substr(source_ref, 13) NOT GLOB '*[^A-Za-z0-9_-]*')),
    source_view_id TEXT,
    source_view_revision INTEGER CHECK (source_view_revision IS NULL OR source_view_revision >= 1),
    content_version_id TEXT,
    file_name TEXT NOT NULL CHECK (
        length(trim(file_name)) BETWEEN 1 AND 512
        AND instr(file_name, '/') = 0
        AND instr(file_name, char(92)) = 0),
    material_type TEXT NOT NULL CHECK (
        length(material_type) BETWEEN 1 AND 64
        AND material_type NOT GLOB '*[^a-z0-9_-]*'),
    controlled_summary TEXT NOT NULL CHECK (length(trim(controlled_summary)) BETWEEN 1 AND 4000),
    processing_status TEXT NOT NULL CHECK (processing_status IN ('ready', 'partial', 'failed', 'excluded')),
    page_count INTEGER NOT NULL CHECK (page_count >= 0),
    token_estimate INTEGER NOT NULL CHECK (token_estimate >= 0),
    created_at TEXT NOT NULL,
    PRIMARY KEY (catalog_id, ordinal),
    UNIQUE (catalog_id, catalog_item_ref),
    UNIQUE (catalog_id, source_ref),
    UNIQUE (catalog_id, source_view_id),
    CHECK (
        (processing_status IN ('ready', 'partial')
         AND source_ref IS NOT NULL AND source_view_id IS NOT NULL
         AND source_view_revision IS NOT NULL AND content_version_id IS NOT NULL)
        OR (processing_status IN ('failed', 'excluded')
         AND source_ref IS NULL AND source_view_id IS NULL
         AND source_view_revision IS NULL AND content_version_id IS NULL)),
    FOREIGN KEY (catalog_id, data_space_id, analysis_job_id, case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256)
        REFERENCES case_overview_material_catalogs(id, data_space_id, analysis_job_id, case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id),
    FOREIGN KEY (content_version_id, data_space_id) REFERENCES document_content_versions(id, data_space_id)
);

CREATE INDEX idx_case_overview_material_catalog_entries_status
    ON case_overview_material_catalog_entries (data_space_id, case_file_id, catalog_id, processing_status, ordinal);

-- Once a reporter is authorised on a catalog no entry may be added; a
-- readable entry must name a view that is live for the catalog's case and root.
CREATE TRIGGER case_overview_material_catalog_entries_scope_guard
BEFORE INSERT ON case_overview_material_catalog_entries
WHEN EXISTS (
        SELECT 1 FROM case_overview_reporter_sessions rs
        WHERE rs.catalog_id = NEW.catalog_id)
  OR NOT EXISTS (
        SELECT 1 FROM case_overview_material_catalogs c
        WHERE c.id = NEW.catalog_id
          AND c.data_space_id = NEW.data_space_id
          AND c.analysis_job_id = NEW.analysis_job_id
          AND c.case_file_id = NEW.case_file_id
          AND c.material_root_id = NEW.material_root_id
          AND c.source_manifest_sha256 = NEW.source_manifest_sha256
          AND c.catalog_manifest_sha256 = NEW.catalog_manifest_sha256)
  OR (NEW.processing_status IN ('ready', 'partial') AND NOT EXISTS (
        SELECT 1
        FROM source_views sv
        JOIN document_links dl
          ON dl.id = sv.document_link_id
         AND dl.data_space_id = sv.data_space_id
         AND dl.case_file_id = NEW.case_file_id
         AND dl.unlinked_at IS NULL
        JOIN source_view_source_bindings svb
          ON svb.source_view_id = sv.id
         AND svb.data_space_id = sv.data_space_id
         AND svb.material_root_id = NEW.material_root_id
        WHERE sv.id = NEW.source_view_id
          AND sv.data_space_id = NEW.data_space_id
          AND sv.state = 'active'
          AND sv.revision = NEW.source_view_revision
          AND sv.content_version_id = NEW.content_version_id))
BEGIN
    SELECT RAISE(ABORT, 'case overview catalog entry crosses scope or catalog is already authorized');
END;

CREATE TRIGGER case_overview_material_catalog_entries_no_update
BEFORE UPDATE ON case_overview_material_catalog_entries
BEGIN
    SELECT RAISE(ABORT, 'case overview material catalog entries are immutable');
END;

CREATE TRIGGER case_overview_material_catalog_entries_no_delete
BEFORE DELETE ON case_overview_material_catalog_entries
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview material catalog entries are immutable outside governed purge');
END;

CREATE TABLE case_overview_reporter_sessions (
    session_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    catalog_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*' AND catalog_manifest_sha256 <> source_manifest_sha256),
    created_at TEXT NOT NULL,
    UNIQUE (session_id, data_space_id),
    UNIQUE (data_space_id, analysis_job_id, catalog_id),
    UNIQUE (session_id, data_space_id, analysis_job_id, catalog_id, case_file_id, catalog_manifest_sha256),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (catalog_id, data_space_id, analysis_job_id, case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256)
        REFERENCES case_overview_material_catalogs(id, data_space_id, analysis_job_id, case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256)
);

CREATE INDEX idx_case_overview_reporter_sessions_catalog
    ON case_overview_reporter_sessions (data_space_id, case_file_id, catalog_id, catalog_manifest_sha256);

-- A reporter session binds a headless active session to a running job with an
-- open fence and to that job's complete frozen catalog.
CREATE TRIGGER case_overview_reporter_sessions_scope_guard
BEFORE INSERT ON case_overview_reporter_sessions
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN agent_sessions s
      ON s.id = NEW.session_id
     AND s.data_space_id = j.data_space_id
     AND s.conversation_id IS NULL
     AND s.state = 'active'
    JOIN case_overview_material_catalogs c
      ON c.id = NEW.catalog_id
     AND c.data_space_id = j.data_space_id
     AND c.analysis_job_id = j.id
     AND c.case_file_id = j.owner_id
     AND c.material_root_id = j.material_root_id
     AND c.source_manifest_sha256 = NEW.source_manifest_sha256
     AND c.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.owner_kind = 'case_file'
      AND j.owner_id = NEW.case_file_id
      AND j.material_root_id = NEW.material_root_id
      AND j.state = 'running'
      AND j.publication_fence_state = 'open'
      AND NOT EXISTS (
            SELECT 1 FROM analysis_job_cancel_requests cr
            WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
      AND c.entry_count = (
            SELECT COUNT(*) FROM case_overview_material_catalog_entries e
            WHERE e.catalog_id = c.id)
      AND c.entry_count = (
            SELECT COALESCE(MAX(e.ordinal), -1) + 1 FROM case_overview_material_catalog_entries e
            WHERE e.catalog_id = c.id)
)
BEGIN
    SELECT RAISE(ABORT, 'case overview reporter session crosses catalog/job scope');
END;

CREATE TRIGGER case_overview_reporter_sessions_no_update
BEFORE UPDATE ON case_overview_reporter_sessions
BEGIN
    SELECT RAISE(ABORT, 'case overview reporter session bindings are immutable');
END;

CREATE TRIGGER case_overview_reporter_sessions_no_delete
BEFORE DELETE ON case_overview_reporter_sessions
WHEN NOT (
    EXISTS (
        SELECT 1 FROM case_purge_authorizations a
        WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id)
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.data_space_id = OLD.data_space_id
          AND s.subject_kind = 'session' AND s.subject_id = OLD.session_id)
)
BEGIN
    SELECT RAISE(ABORT, 'case overview reporter sessions are immutable outside governed purge');
END;
