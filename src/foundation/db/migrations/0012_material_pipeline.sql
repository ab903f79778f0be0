-- Material pipeline: analysis jobs with their coverage, checkpoints and
-- staging; content versions, observations and source views of linked
-- materials; OCR artifacts; exclusions, processing fences and requeue events.

-- Scoped identities that the composite foreign keys below point at.
CREATE UNIQUE INDEX idx_material_roots_scoped_identity ON material_roots (id, data_space_id);
CREATE UNIQUE INDEX idx_document_links_scoped_identity ON document_links (id, data_space_id);
CREATE UNIQUE INDEX idx_document_links_scoped_document_identity ON document_links (id, data_space_id, document_id);

-- Analysis jobs: one durable unit of background work on one case.
CREATE TABLE analysis_jobs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    agent_task_id TEXT NOT NULL,
    owner_kind TEXT NOT NULL CHECK (owner_kind = 'case_file'),
    owner_id TEXT NOT NULL CHECK (length(trim(owner_id)) > 0),
    material_root_id TEXT NOT NULL,
    scan_generation INTEGER NOT NULL CHECK (scan_generation >= 1),
    goal TEXT NOT NULL CHECK (length(trim(goal)) > 0),
    skill_set_snapshot_id TEXT NOT NULL,
    skill_revisions_json TEXT NOT NULL CHECK (json_valid(skill_revisions_json)),
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'awaiting_provider', 'paused', 'partial', 'succeeded', 'failed', 'cancelled')),
    phase TEXT CHECK (phase IS NULL OR phase IN ('observing', 'extracting', 'analyzing')),
    active_worker_id TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    terminal_at TEXT,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (agent_task_id, data_space_id) REFERENCES agent_tasks(id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (skill_set_snapshot_id, data_space_id) REFERENCES skill_set_snapshots(id, data_space_id),
    CHECK ((state = 'running' AND phase IS NOT NULL AND active_worker_id IS NOT NULL)
        OR (state <> 'running' AND phase IS NULL AND active_worker_id IS NULL)),
    CHECK ((state IN ('partial', 'succeeded', 'failed', 'cancelled') AND terminal_at IS NOT NULL)
        OR (state NOT IN ('partial', 'succeeded', 'failed', 'cancelled') AND terminal_at IS NULL))
);

CREATE INDEX idx_analysis_jobs_owner_state ON analysis_jobs (data_space_id, owner_kind, owner_id, state);

CREATE TRIGGER analysis_jobs_snapshot_guard
BEFORE INSERT ON analysis_jobs
WHEN NOT EXISTS (
    SELECT 1 FROM skill_set_snapshots s
    WHERE s.id = NEW.skill_set_snapshot_id
      AND s.data_space_id = NEW.data_space_id
      AND s.sealed_at IS NOT NULL
      AND s.entry_count = (
          SELECT count(*) FROM skill_set_snapshot_entries e
          WHERE e.snapshot_id = s.id AND e.data_space_id = s.data_space_id
      )
)
BEGIN
    SELECT RAISE(ABORT, 'analysis job requires sealed skill snapshot');
END;

-- The pins must be byte-identical to what SQLite's JSON functions build from
-- the snapshot entries in position order.
CREATE TRIGGER analysis_jobs_skill_pins_guard
BEFORE INSERT ON analysis_jobs
WHEN NEW.skill_revisions_json IS NOT (
    SELECT json_group_array(json_object('position', ordered.position, 'skill_id', ordered.skill_id, 'revision_id', ordered.revision_id, 'content_sha256', ordered.content_sha256))
    FROM (
        SELECT e.position, e.skill_id, e.revision_id, e.content_sha256
        FROM skill_set_snapshot_entries e
        WHERE e.snapshot_id = NEW.skill_set_snapshot_id
          AND e.data_space_id = NEW.data_space_id
        ORDER BY e.position
    ) AS ordered
)
BEGIN
    SELECT RAISE(ABORT, 'analysis job skill pins do not match snapshot');
END;

CREATE TRIGGER analysis_jobs_owner_scope_guard
BEFORE INSERT ON analysis_jobs
WHEN NEW.owner_kind IS NOT 'case_file'
  OR NOT EXISTS (
      SELECT 1 FROM material_roots r
      WHERE r.id = NEW.material_root_id
        AND r.data_space_id = NEW.data_space_id
        AND r.owner_kind = 'case'
        AND r.owner_id = NEW.owner_id
  )
BEGIN
    SELECT RAISE(ABORT, 'analysis job owner does not match material root');
END;

CREATE TRIGGER analysis_jobs_goal_closed_set_insert
BEFORE INSERT ON analysis_jobs
WHEN NEW.goal IS NULL OR NEW.goal NOT IN ('initial_case_analysis', 'migration_reanalysis', 'full_case_analysis', 'case_overview')
BEGIN
    SELECT RAISE(ABORT, 'unknown analysis job goal');
END;

CREATE TRIGGER analysis_jobs_goal_closed_set_update
BEFORE UPDATE OF goal ON analysis_jobs
WHEN NEW.goal IS NULL OR NEW.goal NOT IN ('initial_case_analysis', 'migration_reanalysis', 'full_case_analysis', 'case_overview')
BEGIN
    SELECT RAISE(ABORT, 'unknown analysis job goal');
END;

-- Naming any identity column in an UPDATE is refused, even with the same value.
CREATE TRIGGER analysis_jobs_identity_guard
BEFORE UPDATE OF id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, created_at ON analysis_jobs
BEGIN
    SELECT RAISE(ABORT, 'analysis job identity and frozen provenance are immutable');
END;

CREATE TRIGGER analysis_jobs_transition_guard
BEFORE UPDATE OF state ON analysis_jobs
WHEN NEW.state IS NOT OLD.state
  AND NOT (
      (OLD.state = 'queued' AND NEW.state IN ('running', 'paused', 'cancelled'))
      OR (OLD.state = 'running' AND NEW.state IN ('awaiting_provider', 'paused', 'partial', 'succeeded', 'failed', 'cancelled'))
      OR (OLD.state = 'awaiting_provider' AND NEW.state IN ('running', 'paused', 'partial', 'failed', 'cancelled'))
      OR (OLD.state = 'paused' AND NEW.state IN ('running', 'cancelled'))
  )
BEGIN
    SELECT RAISE(ABORT, 'invalid analysis job transition');
END;

CREATE TRIGGER analysis_jobs_active_worker_guard
BEFORE UPDATE OF active_worker_id ON analysis_jobs
WHEN OLD.active_worker_id IS NOT NULL
  AND NEW.active_worker_id IS NOT NULL
  AND NEW.active_worker_id IS NOT OLD.active_worker_id
BEGIN
    SELECT RAISE(ABORT, 'analysis job already has an active worker');
END;

CREATE TRIGGER analysis_jobs_phase_guard
BEFORE UPDATE OF phase ON analysis_jobs
WHEN OLD.state = 'running'
  AND NEW.state = 'running'
  AND NEW.phase IS NOT OLD.phase
  AND NOT (
      (OLD.phase = 'observing' AND NEW.phase = 'extracting')
      OR (OLD.phase = 'extracting' AND NEW.phase = 'analyzing')
  )
BEGIN
    SELECT RAISE(ABORT, 'invalid analysis phase transition');
END;

-- Stable content versions of linked documents.
CREATE TABLE document_content_versions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    document_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
    stable_read_at TEXT NOT NULL,
    verification_state TEXT NOT NULL CHECK (verification_state IN ('verified', 'reused_unverified', 'rejected')),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (id, data_space_id, document_link_id),
    UNIQUE (data_space_id, document_link_id, source_sha256),
    FOREIGN KEY (document_id, data_space_id) REFERENCES documents(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id, document_id) REFERENCES document_links(id, data_space_id, document_id)
);

CREATE INDEX idx_document_content_versions_link ON document_content_versions (data_space_id, document_link_id, created_at);

CREATE TRIGGER document_content_versions_no_update
BEFORE UPDATE ON document_content_versions
BEGIN
    SELECT RAISE(ABORT, 'document content versions are immutable');
END;

-- What an inventory generation saw of one linked material.
CREATE TABLE material_observations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    scan_generation INTEGER NOT NULL CHECK (scan_generation >= 1),
    relative_path TEXT NOT NULL CHECK (length(trim(relative_path)) > 0 AND relative_path NOT LIKE '/%' AND relative_path <> '..' AND relative_path NOT LIKE '../%' AND relative_path NOT LIKE '%/../%' AND relative_path NOT LIKE '%/..'),
    file_name TEXT NOT NULL CHECK (length(trim(file_name)) > 0),
    file_identity TEXT NOT NULL CHECK (length(trim(file_identity)) > 0),
    byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
    modified_at TEXT,
    access_state TEXT NOT NULL CHECK (access_state IN ('accessible', 'missing', 'permission_denied', 'unstable')),
    observed_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, material_root_id, scan_generation, relative_path),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id)
);

CREATE INDEX idx_material_observations_root_generation ON material_observations (data_space_id, material_root_id, scan_generation);

CREATE TRIGGER material_observations_scope_guard
BEFORE INSERT ON material_observations
WHEN NOT EXISTS (
    SELECT 1 FROM material_roots r
    JOIN document_links l ON l.id = NEW.document_link_id AND l.data_space_id = NEW.data_space_id
    WHERE r.id = NEW.material_root_id
      AND r.data_space_id = NEW.data_space_id
      AND r.owner_kind = 'case'
      AND r.owner_id = l.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'observation document does not belong to material root');
END;

CREATE TRIGGER material_observations_no_update
BEFORE UPDATE ON material_observations
BEGIN
    SELECT RAISE(ABORT, 'material observations are immutable');
END;

-- Observations of a scan generation before any document link exists.
CREATE TABLE prelink_material_observations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    source_ref TEXT NOT NULL CHECK (length(trim(source_ref)) > 0),
    scan_generation INTEGER NOT NULL CHECK (scan_generation >= 1),
    relative_path TEXT NOT NULL CHECK (length(trim(relative_path)) > 0 AND relative_path NOT LIKE '/%' AND relative_path <> '..' AND relative_path NOT LIKE '../%' AND relative_path NOT LIKE '%/../%' AND relative_path NOT LIKE '%/..'),
    file_name TEXT NOT NULL CHECK (length(trim(file_name)) > 0),
    file_identity TEXT NOT NULL CHECK (length(trim(file_identity)) > 0),
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
    modified_at TEXT,
    access_state TEXT NOT NULL CHECK (access_state IN ('accessible', 'missing', 'permission_denied', 'unstable')),
    observed_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, material_root_id, scan_generation, relative_path),
    UNIQUE (data_space_id, material_root_id, source_ref, scan_generation),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id)
);

CREATE INDEX idx_prelink_observations_root_generation ON prelink_material_observations (data_space_id, material_root_id, scan_generation);

CREATE TRIGGER prelink_material_observations_no_update
BEFORE UPDATE ON prelink_material_observations
BEGIN
    SELECT RAISE(ABORT, 'pre-link material observations are immutable');
END;

-- Verified OCR text per content and engine compatibility key.
CREATE TABLE ocr_artifacts (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    content_version_id TEXT NOT NULL,
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    engine_id TEXT NOT NULL CHECK (length(trim(engine_id)) > 0),
    model_id TEXT NOT NULL CHECK (length(trim(model_id)) > 0),
    config_sha256 TEXT NOT NULL CHECK (length(config_sha256) = 64),
    schema_version INTEGER NOT NULL CHECK (schema_version >= 1),
    text_sha256 TEXT NOT NULL CHECK (length(text_sha256) = 64),
    text_ref TEXT NOT NULL CHECK (length(trim(text_ref)) > 0 AND text_ref NOT LIKE '/%' AND text_ref NOT LIKE '%\%' AND text_ref NOT GLOB '[A-Za-z]:*' AND text_ref NOT LIKE '%..%'),
    verification_state TEXT NOT NULL CHECK (verification_state IN ('verified', 'rejected')),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, source_sha256, engine_id, model_id, config_sha256, schema_version),
    FOREIGN KEY (content_version_id, data_space_id) REFERENCES document_content_versions(id, data_space_id)
);

CREATE INDEX idx_ocr_artifacts_compatibility ON ocr_artifacts (data_space_id, source_sha256, engine_id, model_id, config_sha256, schema_version, verification_state);

CREATE TRIGGER ocr_artifacts_no_update
BEFORE UPDATE ON ocr_artifacts
BEGIN
    SELECT RAISE(ABORT, 'ocr artifacts are immutable');
END;

-- Source views: the readable text of one content version; the text itself
-- lives in files, the row holds its identity and lifecycle.
CREATE TABLE source_views (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    document_link_id TEXT NOT NULL,
    content_version_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('candidate', 'active', 'retired', 'failed')),
    markdown_ref TEXT NOT NULL CHECK (length(trim(markdown_ref)) > 0 AND markdown_ref NOT LIKE '/%' AND markdown_ref NOT LIKE '%\%' AND markdown_ref NOT GLOB '[A-Za-z]:*' AND markdown_ref NOT LIKE '%..%'),
    quality_state TEXT NOT NULL CHECK (quality_state IN ('pending', 'verified', 'partial', 'failed')),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    row_revision INTEGER NOT NULL DEFAULT 0 CHECK (row_revision >= 0),
    created_at TEXT NOT NULL,
    activated_at TEXT,
    retired_at TEXT,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id),
    FOREIGN KEY (content_version_id, data_space_id, document_link_id) REFERENCES document_content_versions(id, data_space_id, document_link_id),
    CHECK ((state = 'active' AND quality_state IN ('verified', 'partial') AND activated_at IS NOT NULL AND retired_at IS NULL)
        OR (state = 'retired' AND retired_at IS NOT NULL)
        OR state IN ('candidate', 'failed'))
);

CREATE UNIQUE INDEX idx_source_views_one_active_per_link ON source_views (data_space_id, document_link_id) WHERE state = 'active';
CREATE INDEX idx_source_views_candidate ON source_views (data_space_id, document_link_id, state);

-- A content generation is used once per case and document, over all links.
CREATE TRIGGER source_views_content_generation_unique
BEFORE INSERT ON source_views
WHEN NEW.revision > 0
  AND EXISTS (
      SELECT 1 FROM source_views sv
      JOIN document_links l ON l.id = sv.document_link_id AND l.data_space_id = sv.data_space_id
      JOIN document_links nl ON nl.id = NEW.document_link_id AND nl.data_space_id = NEW.data_space_id
      WHERE sv.data_space_id = NEW.data_space_id
        AND l.case_file_id = nl.case_file_id
        AND l.document_id = nl.document_id
        AND sv.revision = NEW.revision
  )
BEGIN
    SELECT RAISE(ABORT, 'duplicate source view content generation');
END;

CREATE TRIGGER source_views_transition_guard
BEFORE UPDATE OF state ON source_views
WHEN NEW.state IS NOT OLD.state
  AND NOT (
      (OLD.state = 'candidate' AND NEW.state IN ('active', 'failed'))
      OR (OLD.state = 'active' AND NEW.state = 'retired')
  )
BEGIN
    SELECT RAISE(ABORT, 'invalid source view transition');
END;

CREATE TRIGGER source_views_transition_revision_guard
BEFORE UPDATE OF state ON source_views
WHEN NEW.state IS NOT OLD.state
  AND NEW.row_revision IS NOT OLD.row_revision + 1
BEGIN
    SELECT RAISE(ABORT, 'source view state transition requires row revision CAS');
END;

CREATE TRIGGER source_views_row_revision_guard
BEFORE UPDATE OF row_revision ON source_views
WHEN NEW.row_revision IS NOT OLD.row_revision
  AND NEW.state IS OLD.state
BEGIN
    SELECT RAISE(ABORT, 'source view row revision may only advance with state');
END;

CREATE TRIGGER source_views_provenance_guard
BEFORE UPDATE OF id, data_space_id, document_link_id, content_version_id, markdown_ref, revision, created_at ON source_views
BEGIN
    SELECT RAISE(ABORT, 'source view provenance is immutable');
END;

-- Where a view's text came from and the hash of the text it hands out.
CREATE TABLE source_view_provenance (
    source_view_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    origin TEXT NOT NULL CHECK (origin IN ('trusted_direct', 'reused_ocr', 'new_ocr')),
    extraction_backend TEXT NOT NULL CHECK (length(trim(extraction_backend)) > 0),
    ocr_artifact_id TEXT,
    text_sha256 TEXT NOT NULL CHECK (length(text_sha256) = 64),
    structure_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(structure_json)),
    created_at TEXT NOT NULL,
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id),
    FOREIGN KEY (ocr_artifact_id, data_space_id) REFERENCES ocr_artifacts(id, data_space_id),
    CHECK ((origin = 'trusted_direct' AND ocr_artifact_id IS NULL)
        OR (origin IN ('reused_ocr', 'new_ocr') AND ocr_artifact_id IS NOT NULL))
);

CREATE TRIGGER source_view_provenance_no_update
BEFORE UPDATE ON source_view_provenance
BEGIN
    SELECT RAISE(ABORT, 'source view provenance is immutable');
END;

CREATE TRIGGER source_view_provenance_ocr_scope_guard
BEFORE INSERT ON source_view_provenance
WHEN NEW.ocr_artifact_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM ocr_artifacts a
      JOIN source_views v ON v.id = NEW.source_view_id AND v.data_space_id = NEW.data_space_id
      JOIN document_content_versions cv ON cv.id = v.content_version_id AND cv.data_space_id = v.data_space_id
      WHERE a.id = NEW.ocr_artifact_id
        AND a.data_space_id = NEW.data_space_id
        AND a.source_sha256 = cv.source_sha256
  )
BEGIN
    SELECT RAISE(ABORT, 'source view OCR provenance crosses content identity');
END;

-- The folder observation a view's text was read from.
CREATE TABLE source_view_source_bindings (
    source_view_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    material_observation_id TEXT NOT NULL,
    prelink_material_observation_id TEXT,
    source_ref TEXT NOT NULL CHECK (length(trim(source_ref)) > 0),
    relative_path TEXT NOT NULL CHECK (length(trim(relative_path)) > 0 AND relative_path NOT LIKE '/%' AND relative_path <> '..' AND relative_path NOT LIKE '../%' AND relative_path NOT LIKE '%/../%' AND relative_path NOT LIKE '%/..'),
    created_at TEXT NOT NULL,
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (material_observation_id, data_space_id) REFERENCES material_observations(id, data_space_id),
    FOREIGN KEY (prelink_material_observation_id, data_space_id) REFERENCES prelink_material_observations(id, data_space_id)
);

CREATE TRIGGER source_view_source_bindings_no_update
BEFORE UPDATE ON source_view_source_bindings
BEGIN
    SELECT RAISE(ABORT, 'source view source binding is immutable');
END;

CREATE TRIGGER source_view_source_bindings_scope_guard
BEFORE INSERT ON source_view_source_bindings
WHEN NOT EXISTS (
    SELECT 1 FROM material_observations mo
    JOIN source_views v ON v.id = NEW.source_view_id AND v.data_space_id = NEW.data_space_id
    WHERE mo.id = NEW.material_observation_id
      AND mo.data_space_id = NEW.data_space_id
      AND mo.material_root_id = NEW.material_root_id
      AND mo.document_link_id = v.document_link_id
      AND mo.relative_path = NEW.relative_path
      AND (
          (NEW.prelink_material_observation_id IS NULL
           AND NEW.source_ref = 'material_observation:' || mo.id)
          OR EXISTS (
              SELECT 1 FROM prelink_material_observations po
              JOIN document_content_versions cv ON cv.id = v.content_version_id AND cv.data_space_id = v.data_space_id
              WHERE po.id = NEW.prelink_material_observation_id
                AND po.data_space_id = NEW.data_space_id
                AND po.material_root_id = NEW.material_root_id
                AND po.relative_path = mo.relative_path
                AND po.file_identity = mo.file_identity
                AND po.source_sha256 = cv.source_sha256
                AND po.source_ref = NEW.source_ref
          )
      )
)
BEGIN
    SELECT RAISE(ABORT, 'source view source binding crosses observation scope');
END;

-- One row per page of a source view.
CREATE TABLE source_view_pages (
    source_view_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    page_number INTEGER NOT NULL CHECK (page_number >= 1),
    text_ref TEXT CHECK (text_ref IS NULL OR (length(text_ref) > 0 AND text_ref NOT LIKE '/%' AND text_ref NOT LIKE '%\%' AND text_ref NOT GLOB '[A-Za-z]:*' AND text_ref NOT LIKE '%..%')),
    image_ref TEXT CHECK (image_ref IS NULL OR (length(image_ref) > 0 AND image_ref NOT LIKE '/%' AND image_ref NOT LIKE '%\%' AND image_ref NOT GLOB '[A-Za-z]:*' AND image_ref NOT LIKE '%..%')),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    created_at TEXT NOT NULL,
    PRIMARY KEY (source_view_id, page_number),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

-- Governed page images of an active source view's pages.
CREATE TABLE source_view_page_images (
    source_view_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    page_number INTEGER NOT NULL CHECK (page_number >= 1),
    image_ref TEXT NOT NULL CHECK (length(trim(image_ref)) > 0 AND image_ref NOT LIKE '/%' AND image_ref NOT LIKE '%\%' AND image_ref NOT GLOB '[A-Za-z]:*' AND image_ref NOT LIKE '%..%'),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    capability_snapshot_id TEXT NOT NULL CHECK (length(trim(capability_snapshot_id)) > 0),
    provider_id TEXT NOT NULL CHECK (length(trim(provider_id)) > 0),
    model_id TEXT NOT NULL CHECK (length(trim(model_id)) > 0),
    created_at TEXT NOT NULL,
    PRIMARY KEY (source_view_id, page_number),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE TRIGGER source_view_page_images_scope_guard
BEFORE INSERT ON source_view_page_images
WHEN NOT EXISTS (
    SELECT 1 FROM source_view_pages p
    JOIN source_views v ON v.id = p.source_view_id AND v.data_space_id = p.data_space_id
    WHERE p.source_view_id = NEW.source_view_id
      AND p.data_space_id = NEW.data_space_id
      AND p.page_number = NEW.page_number
      AND v.state = 'active'
)
BEGIN
    SELECT RAISE(ABORT, 'page image requires an active CurrentSourceView page');
END;

CREATE TRIGGER source_view_page_images_no_update
BEFORE UPDATE ON source_view_page_images
BEGIN
    SELECT RAISE(ABORT, 'source view page images are immutable');
END;

-- Coverage units of a job: one row per path-free unit reference and kind.
CREATE TABLE coverage_items (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    source_view_id TEXT,
    unit_ref TEXT NOT NULL CHECK (length(trim(unit_ref)) > 0 AND unit_ref NOT LIKE '/%' AND unit_ref NOT LIKE '%\%' AND unit_ref NOT GLOB '[A-Za-z]:*' AND unit_ref NOT LIKE '%..%'),
    coverage_kind TEXT NOT NULL CHECK (coverage_kind IN ('source_view', 'classification', 'logical_split', 'text', 'visual')),
    state TEXT NOT NULL CHECK (state IN ('pending', 'completed', 'partial', 'failed', 'skipped', 'cancelled', 'excluded', 'not_applicable', 'awaiting_confirmation')),
    required INTEGER NOT NULL CHECK (required IN (0, 1)),
    reason_code TEXT,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, analysis_job_id, unit_ref, coverage_kind),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE INDEX idx_coverage_items_job_state ON coverage_items (data_space_id, analysis_job_id, state);

CREATE TRIGGER coverage_items_scope_guard_insert
BEFORE INSERT ON coverage_items
WHEN NEW.source_view_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM source_views v
      JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id
      JOIN analysis_jobs j ON j.id = NEW.analysis_job_id AND j.data_space_id = NEW.data_space_id
      JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id
      WHERE v.id = NEW.source_view_id
        AND v.data_space_id = NEW.data_space_id
        AND r.owner_kind = 'case'
        AND r.owner_id = l.case_file_id
  )
BEGIN
    SELECT RAISE(ABORT, 'coverage source view does not belong to analysis job');
END;

CREATE TRIGGER coverage_items_scope_guard_update
BEFORE UPDATE OF analysis_job_id, source_view_id, data_space_id ON coverage_items
WHEN NEW.source_view_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM source_views v
      JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id
      JOIN analysis_jobs j ON j.id = NEW.analysis_job_id AND j.data_space_id = NEW.data_space_id
      JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id
      WHERE v.id = NEW.source_view_id
        AND v.data_space_id = NEW.data_space_id
        AND r.owner_kind = 'case'
        AND r.owner_id = l.case_file_id
  )
BEGIN
    SELECT RAISE(ABORT, 'coverage source view does not belong to analysis job');
END;

-- Append-only checkpoints of a job: stable references and hashes only.
CREATE TABLE analysis_checkpoints (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    job_revision INTEGER NOT NULL CHECK (job_revision >= 0),
    sequence INTEGER NOT NULL CHECK (sequence >= 1),
    skill_set_snapshot_id TEXT NOT NULL,
    skill_revisions_json TEXT NOT NULL CHECK (json_valid(skill_revisions_json)),
    current_unit_ref TEXT,
    completed_unit_refs_json TEXT NOT NULL CHECK (json_valid(completed_unit_refs_json)),
    failed_unit_refs_json TEXT NOT NULL CHECK (json_valid(failed_unit_refs_json)),
    retry_unit_refs_json TEXT NOT NULL CHECK (json_valid(retry_unit_refs_json)),
    pending_confirmation_refs_json TEXT NOT NULL CHECK (json_valid(pending_confirmation_refs_json)),
    capability_snapshot_id TEXT NOT NULL,
    source_revision_refs_json TEXT NOT NULL CHECK (json_valid(source_revision_refs_json)),
    provider_id TEXT NOT NULL CHECK (length(trim(provider_id)) > 0),
    model_id TEXT NOT NULL CHECK (length(trim(model_id)) > 0),
    credential_handle TEXT,
    credential_revision INTEGER,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, analysis_job_id, sequence),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (skill_set_snapshot_id, data_space_id) REFERENCES skill_set_snapshots(id, data_space_id),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id),
    CHECK ((credential_handle IS NULL AND credential_revision IS NULL)
        OR (credential_handle IS NOT NULL AND credential_revision IS NOT NULL AND credential_revision >= 1))
);

CREATE TRIGGER analysis_checkpoints_no_update
BEFORE UPDATE ON analysis_checkpoints
BEGIN
    SELECT RAISE(ABORT, 'analysis checkpoints are append-only');
END;

CREATE TRIGGER analysis_checkpoints_no_delete
BEFORE DELETE ON analysis_checkpoints
BEGIN
    SELECT RAISE(ABORT, 'analysis checkpoints are append-only');
END;

CREATE TRIGGER analysis_checkpoints_job_provenance_guard
BEFORE INSERT ON analysis_checkpoints
WHEN NOT EXISTS (
    SELECT 1 FROM analysis_jobs j
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.revision = NEW.job_revision
      AND j.skill_set_snapshot_id = NEW.skill_set_snapshot_id
      AND j.skill_revisions_json = NEW.skill_revisions_json
)
BEGIN
    SELECT RAISE(ABORT, 'checkpoint provenance does not match analysis job');
END;

-- Checkpoints may hold only short, path-free references: no absolute or
-- drive paths, no parent steps, no material text. Each list is tested for
-- being a JSON array before its elements are read.
CREATE TRIGGER analysis_checkpoints_safe_refs_guard
BEFORE INSERT ON analysis_checkpoints
WHEN NOT (
    (NEW.current_unit_ref IS NULL
     OR (length(NEW.current_unit_ref) BETWEEN 1 AND 512
         AND NEW.current_unit_ref NOT GLOB '*[^A-Za-z0-9_.:@/-]*'
         AND NEW.current_unit_ref NOT GLOB '[A-Za-z]:*'
         AND NEW.current_unit_ref NOT GLOB '/*'
         AND NEW.current_unit_ref NOT GLOB '*../*'
         AND NEW.current_unit_ref GLOB 'unit:?*'))
    AND coalesce(length(NEW.capability_snapshot_id) BETWEEN 1 AND 512
         AND NEW.capability_snapshot_id NOT GLOB '*[^A-Za-z0-9_.:@/-]*'
         AND NEW.capability_snapshot_id NOT GLOB '[A-Za-z]:*'
         AND NEW.capability_snapshot_id NOT GLOB '/*'
         AND NEW.capability_snapshot_id NOT GLOB '*../*', 0)
    AND coalesce(length(NEW.provider_id) BETWEEN 1 AND 512
         AND NEW.provider_id NOT GLOB '*[^A-Za-z0-9_.:@/-]*'
         AND NEW.provider_id NOT GLOB '[A-Za-z]:*'
         AND NEW.provider_id NOT GLOB '/*'
         AND NEW.provider_id NOT GLOB '*../*', 0)
    AND coalesce(length(NEW.model_id) BETWEEN 1 AND 512
         AND NEW.model_id NOT GLOB '*[^A-Za-z0-9_.:@/-]*'
         AND NEW.model_id NOT GLOB '[A-Za-z]:*'
         AND NEW.model_id NOT GLOB '/*'
         AND NEW.model_id NOT GLOB '*../*', 0)
    AND (NEW.credential_handle IS NULL
         OR (length(NEW.credential_handle) = 36
             AND NEW.credential_handle NOT GLOB '*[^0-9A-Fa-f-]*'
             AND substr(NEW.credential_handle, 9, 1) = '-'
             AND substr(NEW.credential_handle, 14, 1) = '-'
             AND substr(NEW.credential_handle, 19, 1) = '-'
             AND substr(NEW.credential_handle, 24, 1) = '-'))
    AND CASE WHEN coalesce(json_valid(NEW.completed_unit_refs_json), 0) = 0 THEN 0
             WHEN json_type(NEW.completed_unit_refs_json) <> 'array' OR length(NEW.completed_unit_refs_json) > 65536 THEN 0
             ELSE NOT EXISTS (
                 SELECT 1 FROM json_each(NEW.completed_unit_refs_json) e
                 WHERE e.type <> 'text'
                    OR length(e.value) NOT BETWEEN 1 AND 512
                    OR e.value GLOB '*[^A-Za-z0-9_.:@-]*'
                    OR e.value GLOB '[A-Za-z]:*'
                    OR e.value NOT GLOB 'unit:?*')
        END
    AND CASE WHEN coalesce(json_valid(NEW.failed_unit_refs_json), 0) = 0 THEN 0
             WHEN json_type(NEW.failed_unit_refs_json) <> 'array' OR length(NEW.failed_unit_refs_json) > 65536 THEN 0
             ELSE NOT EXISTS (
                 SELECT 1 FROM json_each(NEW.failed_unit_refs_json) e
                 WHERE e.type <> 'text'
                    OR length(e.value) NOT BETWEEN 1 AND 512
                    OR e.value GLOB '*[^A-Za-z0-9_.:@-]*'
                    OR e.value GLOB '[A-Za-z]:*'
                    OR e.value NOT GLOB 'unit:?*')
        END
    AND CASE WHEN coalesce(json_valid(NEW.retry_unit_refs_json), 0) = 0 THEN 0
             WHEN json_type(NEW.retry_unit_refs_json) <> 'array' OR length(NEW.retry_unit_refs_json) > 65536 THEN 0
             ELSE NOT EXISTS (
                 SELECT 1 FROM json_each(NEW.retry_unit_refs_json) e
                 WHERE e.type <> 'text'
                    OR length(e.value) NOT BETWEEN 1 AND 512
                    OR e.value GLOB '*[^A-Za-z0-9_.:@-]*'
                    OR e.value GLOB '[A-Za-z]:*'
                    OR e.value NOT GLOB 'unit:?*')
        END
    AND CASE WHEN coalesce(json_valid(NEW.pending_confirmation_refs_json), 0) = 0 THEN 0
             WHEN json_type(NEW.pending_confirmation_refs_json) <> 'array' OR length(NEW.pending_confirmation_refs_json) > 65536 THEN 0
             ELSE NOT EXISTS (
                 SELECT 1 FROM json_each(NEW.pending_confirmation_refs_json) e
                 WHERE e.type <> 'text'
                    OR length(e.value) NOT BETWEEN 1 AND 512
                    OR e.value GLOB '*[^A-Za-z0-9_.:@-]*'
                    OR e.value GLOB '[A-Za-z]:*'
                    OR e.value NOT GLOB 'confirmation:?*')
        END
    AND CASE WHEN coalesce(json_valid(NEW.source_revision_refs_json), 0) = 0 THEN 0
             WHEN json_type(NEW.source_revision_refs_json) <> 'array' OR length(NEW.source_revision_refs_json) > 65536 THEN 0
             ELSE NOT EXISTS (
                 SELECT 1 FROM json_each(NEW.source_revision_refs_json) e
                 WHERE e.type <> 'text'
                    OR length(e.value) NOT BETWEEN 1 AND 512
                    OR e.value GLOB '*[^A-Za-z0-9_.:@-]*'
                    OR e.value GLOB '[A-Za-z]:*'
                    OR e.value NOT GLOB 'source-revision:?*')
        END
)
BEGIN
    SELECT RAISE(ABORT, 'analysis checkpoint contains unsafe stable refs');
END;

-- Staged case projections of a job, validated and published at most once.
CREATE TABLE case_projection_staging (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    base_domain_revision INTEGER NOT NULL CHECK (base_domain_revision >= 1),
    projection_kind TEXT NOT NULL CHECK (length(trim(projection_kind)) > 0),
    projection_ref TEXT NOT NULL CHECK (length(trim(projection_ref)) > 0 AND projection_ref NOT LIKE '/%' AND projection_ref NOT LIKE '%\%' AND projection_ref NOT GLOB '[A-Za-z]:*' AND projection_ref NOT LIKE '%..%'),
    projection_sha256 TEXT NOT NULL CHECK (length(projection_sha256) = 64),
    validation_state TEXT NOT NULL DEFAULT 'pending' CHECK (validation_state IN ('pending', 'validated', 'rejected')),
    validated_at TEXT,
    published_at TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    CHECK ((validation_state = 'validated' AND validated_at IS NOT NULL)
        OR (validation_state <> 'validated' AND validated_at IS NULL)),
    CHECK (published_at IS NULL OR validation_state = 'validated')
);

CREATE INDEX idx_case_projection_staging_job ON case_projection_staging (data_space_id, analysis_job_id, validation_state);

CREATE TRIGGER case_projection_staging_identity_guard
BEFORE UPDATE ON case_projection_staging
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.analysis_job_id IS NOT OLD.analysis_job_id
  OR NEW.base_domain_revision IS NOT OLD.base_domain_revision
  OR NEW.projection_kind IS NOT OLD.projection_kind
  OR NEW.projection_ref IS NOT OLD.projection_ref
  OR NEW.projection_sha256 IS NOT OLD.projection_sha256
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'projection staging identity is immutable');
END;

CREATE TRIGGER case_projection_staging_publish_guard
BEFORE UPDATE OF published_at ON case_projection_staging
WHEN NEW.published_at IS NOT NULL
  AND OLD.validation_state IS NOT 'validated'
BEGIN
    SELECT RAISE(ABORT, 'unvalidated staging cannot be published');
END;

-- Warnings of earlier analysis generations about a material.
CREATE TABLE material_warnings (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    document_link_id TEXT,
    source_view_id TEXT,
    warning_kind TEXT NOT NULL CHECK (length(trim(warning_kind)) > 0),
    severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'blocking')),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) > 0),
    stable_ref TEXT,
    resolved_at TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE INDEX idx_material_warnings_job ON material_warnings (data_space_id, analysis_job_id, severity, resolved_at);

CREATE TRIGGER material_warnings_document_scope_guard
BEFORE INSERT ON material_warnings
WHEN NEW.document_link_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM analysis_jobs j
      JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id
      JOIN document_links l ON l.id = NEW.document_link_id AND l.data_space_id = NEW.data_space_id
      WHERE j.id = NEW.analysis_job_id
        AND j.data_space_id = NEW.data_space_id
        AND r.owner_kind = 'case'
        AND l.case_file_id = r.owner_id
  )
BEGIN
    SELECT RAISE(ABORT, 'warning material does not belong to analysis job');
END;

CREATE TRIGGER material_warnings_scope_guard_update
BEFORE UPDATE OF data_space_id, analysis_job_id, document_link_id, source_view_id ON material_warnings
WHEN NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.analysis_job_id IS NOT OLD.analysis_job_id
  OR NEW.document_link_id IS NOT OLD.document_link_id
  OR NEW.source_view_id IS NOT OLD.source_view_id
BEGIN
    SELECT RAISE(ABORT, 'material warning scope is immutable');
END;

CREATE TRIGGER material_warnings_source_view_scope_guard
BEFORE INSERT ON material_warnings
WHEN NEW.source_view_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM source_views v
      JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id
      JOIN analysis_jobs j ON j.id = NEW.analysis_job_id AND j.data_space_id = NEW.data_space_id
      JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id
      WHERE v.id = NEW.source_view_id
        AND v.data_space_id = NEW.data_space_id
        AND r.owner_kind = 'case'
        AND l.case_file_id = r.owner_id
        AND (NEW.document_link_id IS NULL OR NEW.document_link_id = v.document_link_id)
  )
BEGIN
    SELECT RAISE(ABORT, 'warning material does not belong to analysis job');
END;

-- One fence per engine call on one material: pending until the call begins,
-- consumed while it runs.
CREATE TABLE material_processing_fences (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    source_ref TEXT NOT NULL CHECK (length(trim(source_ref)) > 0),
    relative_path TEXT NOT NULL CHECK (length(trim(relative_path)) > 0 AND relative_path NOT LIKE '/%' AND relative_path <> '..' AND relative_path NOT LIKE '../%' AND relative_path NOT LIKE '%/../%' AND relative_path NOT LIKE '%/..'),
    operation TEXT NOT NULL CHECK (operation IN ('direct_extract', 'ocr', 'page_render')),
    state TEXT NOT NULL CHECK (state IN ('pending', 'consumed', 'completed', 'cancelled')),
    expires_at_ms INTEGER NOT NULL CHECK (expires_at_ms > 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id)
);

CREATE INDEX idx_material_processing_fences_live ON material_processing_fences (data_space_id, material_root_id, document_link_id, state, expires_at_ms);

CREATE TRIGGER material_processing_fences_identity_guard
BEFORE UPDATE OF id, data_space_id, material_root_id, document_link_id, source_ref, relative_path, operation, expires_at_ms, created_at ON material_processing_fences
BEGIN
    SELECT RAISE(ABORT, 'material processing fence identity is immutable');
END;

CREATE TRIGGER material_processing_fences_transition_guard
BEFORE UPDATE OF state ON material_processing_fences
WHEN NEW.state IS NOT OLD.state
  AND NOT (
      (OLD.state = 'pending' AND NEW.state IN ('consumed', 'cancelled'))
      OR (OLD.state = 'consumed' AND NEW.state = 'completed')
  )
BEGIN
    SELECT RAISE(ABORT, 'invalid material processing fence transition');
END;

-- A revoked exclusion leaves one event asking that its material be taken up
-- again.
CREATE TABLE material_requeue_events (
    id TEXT PRIMARY KEY CHECK (length(id) = 32 AND id NOT GLOB '*[^0-9a-f]*'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    exclusion_id TEXT NOT NULL CHECK (length(trim(exclusion_id)) > 0),
    target_kind TEXT NOT NULL CHECK (target_kind IN ('document', 'folder', 'prelink_source')),
    document_link_id TEXT,
    source_ref TEXT,
    queue_state TEXT NOT NULL CHECK (queue_state IN ('queued', 'claimed', 'completed')),
    reason TEXT NOT NULL CHECK (reason = 'exclusion_revoked'),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, target_kind, exclusion_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id)
);

CREATE INDEX idx_material_requeue_events_queue ON material_requeue_events (data_space_id, material_root_id, queue_state, created_at);

-- Exclusions of a linked document or of a folder below the material root.
CREATE TABLE material_exclusions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    target_kind TEXT NOT NULL CHECK (target_kind IN ('document', 'folder')),
    document_link_id TEXT,
    relative_path TEXT,
    recursive INTEGER NOT NULL DEFAULT 0 CHECK (recursive IN (0, 1)),
    source TEXT NOT NULL CHECK (source IN ('user', 'import_rule', 'ai_suggest')),
    state TEXT NOT NULL CHECK (state IN ('suggested', 'active', 'revoked')),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) > 0),
    created_by_principal_id TEXT,
    confirmed_by_principal_id TEXT,
    confirmed_at TEXT,
    revoked_by_principal_id TEXT,
    revoked_at TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id),
    FOREIGN KEY (created_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (confirmed_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (revoked_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    CHECK ((target_kind = 'document' AND document_link_id IS NOT NULL AND relative_path IS NULL AND recursive = 0)
        OR (target_kind = 'folder' AND document_link_id IS NULL AND recursive = 1
            AND relative_path IS NOT NULL
            AND length(trim(relative_path)) > 0
            AND relative_path NOT LIKE '/%'
            AND relative_path <> '..' AND relative_path NOT LIKE '../%' AND relative_path NOT LIKE '%/../%' AND relative_path NOT LIKE '%/..')),
    CHECK (source <> 'ai_suggest'
        OR (state = 'suggested' AND confirmed_by_principal_id IS NULL AND confirmed_at IS NULL)
        OR (state = 'active' AND confirmed_by_principal_id IS NOT NULL AND confirmed_at IS NOT NULL)
        OR state = 'revoked'),
    CHECK (state <> 'suggested' OR source = 'ai_suggest'),
    CHECK ((state = 'revoked' AND revoked_by_principal_id IS NOT NULL AND revoked_at IS NOT NULL)
        OR (state <> 'revoked' AND revoked_by_principal_id IS NULL AND revoked_at IS NULL)),
    CHECK (source <> 'user' OR created_by_principal_id IS NOT NULL)
);

CREATE INDEX idx_material_exclusions_root_state ON material_exclusions (data_space_id, material_root_id, state);
CREATE UNIQUE INDEX idx_material_exclusions_active_document ON material_exclusions (data_space_id, material_root_id, document_link_id) WHERE target_kind = 'document' AND state = 'active';
CREATE UNIQUE INDEX idx_material_exclusions_active_folder ON material_exclusions (data_space_id, material_root_id, relative_path) WHERE target_kind = 'folder' AND state = 'active';

CREATE TRIGGER material_exclusions_identity_guard
BEFORE UPDATE OF id, data_space_id, material_root_id, target_kind, document_link_id, relative_path, recursive, source, reason_code, created_by_principal_id, created_at ON material_exclusions
BEGIN
    SELECT RAISE(ABORT, 'material exclusion identity is immutable');
END;

CREATE TRIGGER material_exclusions_transition_guard
BEFORE UPDATE OF state ON material_exclusions
WHEN NEW.state IS NOT OLD.state
  AND NOT (
      (OLD.state = 'suggested' AND NEW.state IN ('active', 'revoked'))
      OR (OLD.state = 'active' AND NEW.state = 'revoked')
  )
BEGIN
    SELECT RAISE(ABORT, 'invalid material exclusion transition');
END;

CREATE TRIGGER material_exclusions_document_scope_guard
BEFORE INSERT ON material_exclusions
WHEN NEW.target_kind = 'document'
  AND NOT EXISTS (
      SELECT 1 FROM material_roots r
      JOIN document_links l ON l.id = NEW.document_link_id AND l.data_space_id = NEW.data_space_id
      WHERE r.id = NEW.material_root_id
        AND r.data_space_id = NEW.data_space_id
        AND r.owner_kind = 'case'
        AND r.owner_id = l.case_file_id
  )
BEGIN
    SELECT RAISE(ABORT, 'excluded document does not belong to material root');
END;

-- A fence is covered by a document exclusion through its link, by a folder
-- exclusion through its path (the folder itself or below it; LIKE, so ASCII
-- case is ignored on the descendant test).
CREATE TRIGGER material_exclusions_block_consumed_fence_insert
BEFORE INSERT ON material_exclusions
WHEN NEW.state = 'active'
  AND EXISTS (
      SELECT 1 FROM material_processing_fences f
      WHERE f.data_space_id = NEW.data_space_id
        AND f.material_root_id = NEW.material_root_id
        AND f.state = 'consumed'
        AND ((NEW.target_kind = 'document' AND f.document_link_id = NEW.document_link_id)
             OR (NEW.target_kind = 'folder' AND (f.relative_path = NEW.relative_path OR f.relative_path LIKE NEW.relative_path || '/%')))
  )
BEGIN
    SELECT RAISE(ABORT, 'material processing in flight; retry exclusion');
END;

CREATE TRIGGER material_exclusions_cancel_pending_fence_insert
BEFORE INSERT ON material_exclusions
WHEN NEW.state = 'active'
BEGIN
    UPDATE material_processing_fences
    SET state = 'cancelled', updated_at = NEW.created_at
    WHERE data_space_id = NEW.data_space_id
      AND material_root_id = NEW.material_root_id
      AND state = 'pending'
      AND ((NEW.target_kind = 'document' AND document_link_id = NEW.document_link_id)
           OR (NEW.target_kind = 'folder' AND (relative_path = NEW.relative_path OR relative_path LIKE NEW.relative_path || '/%')));
END;

CREATE TRIGGER material_exclusions_block_consumed_fence_activate
BEFORE UPDATE OF state ON material_exclusions
WHEN OLD.state IS NOT 'active'
  AND NEW.state = 'active'
  AND EXISTS (
      SELECT 1 FROM material_processing_fences f
      WHERE f.data_space_id = NEW.data_space_id
        AND f.material_root_id = NEW.material_root_id
        AND f.state = 'consumed'
        AND ((NEW.target_kind = 'document' AND f.document_link_id = NEW.document_link_id)
             OR (NEW.target_kind = 'folder' AND (f.relative_path = NEW.relative_path OR f.relative_path LIKE NEW.relative_path || '/%')))
  )
BEGIN
    SELECT RAISE(ABORT, 'material processing in flight; retry exclusion');
END;

CREATE TRIGGER material_exclusions_cancel_pending_fence_activate
BEFORE UPDATE OF state ON material_exclusions
WHEN OLD.state IS NOT 'active'
  AND NEW.state = 'active'
BEGIN
    UPDATE material_processing_fences
    SET state = 'cancelled', updated_at = NEW.updated_at
    WHERE data_space_id = NEW.data_space_id
      AND material_root_id = NEW.material_root_id
      AND state = 'pending'
      AND ((NEW.target_kind = 'document' AND document_link_id = NEW.document_link_id)
           OR (NEW.target_kind = 'folder' AND (relative_path = NEW.relative_path OR relative_path LIKE NEW.relative_path || '/%')));
END;

CREATE TRIGGER material_exclusions_requeue_after_revoke
AFTER UPDATE OF state ON material_exclusions
WHEN OLD.state IS NOT 'revoked'
  AND NEW.state = 'revoked'
BEGIN
    INSERT INTO material_requeue_events (id, data_space_id, material_root_id, exclusion_id, target_kind, document_link_id, source_ref, queue_state, reason, created_at)
    VALUES (
        lower(hex(randomblob(16))),
        NEW.data_space_id,
        NEW.material_root_id,
        NEW.id,
        NEW.target_kind,
        NEW.document_link_id,
        CASE WHEN NEW.document_link_id IS NOT NULL THEN 'document_link:' || NEW.document_link_id
             ELSE 'relative_path:' || NEW.relative_path END,
        'queued',
        'exclusion_revoked',
        NEW.updated_at
    );
END;

-- Exclusions of a source observed in the folder but not yet linked, keyed by
-- its stable source reference across scans.
CREATE TABLE prelink_material_exclusions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    observation_id TEXT NOT NULL,
    source_ref TEXT NOT NULL CHECK (length(trim(source_ref)) > 0),
    source TEXT NOT NULL CHECK (source IN ('user', 'import_rule', 'ai_suggest')),
    state TEXT NOT NULL CHECK (state IN ('suggested', 'active', 'revoked')),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) > 0),
    created_by_principal_id TEXT,
    confirmed_by_principal_id TEXT,
    confirmed_at TEXT,
    revoked_by_principal_id TEXT,
    revoked_at TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (observation_id, data_space_id) REFERENCES prelink_material_observations(id, data_space_id),
    FOREIGN KEY (created_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (confirmed_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (revoked_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    CHECK (source <> 'ai_suggest'
        OR (state = 'suggested' AND confirmed_by_principal_id IS NULL AND confirmed_at IS NULL)
        OR (state = 'active' AND confirmed_by_principal_id IS NOT NULL AND confirmed_at IS NOT NULL)
        OR state = 'revoked'),
    CHECK (state <> 'suggested' OR source = 'ai_suggest'),
    CHECK ((state = 'revoked' AND revoked_by_principal_id IS NOT NULL AND revoked_at IS NOT NULL)
        OR (state <> 'revoked' AND revoked_by_principal_id IS NULL AND revoked_at IS NULL)),
    CHECK (source <> 'user' OR created_by_principal_id IS NOT NULL)
);

CREATE UNIQUE INDEX idx_prelink_exclusions_one_active_source ON prelink_material_exclusions (data_space_id, material_root_id, source_ref) WHERE state = 'active';

CREATE TRIGGER prelink_material_exclusions_scope_guard
BEFORE INSERT ON prelink_material_exclusions
WHEN NOT EXISTS (
    SELECT 1 FROM prelink_material_observations o
    WHERE o.id = NEW.observation_id
      AND o.data_space_id = NEW.data_space_id
      AND o.material_root_id = NEW.material_root_id
      AND o.source_ref = NEW.source_ref
)
BEGIN
    SELECT RAISE(ABORT, 'pre-link exclusion crosses observation scope');
END;

CREATE TRIGGER prelink_material_exclusions_identity_guard
BEFORE UPDATE OF id, data_space_id, material_root_id, observation_id, source_ref, source, reason_code, created_by_principal_id, created_at ON prelink_material_exclusions
BEGIN
    SELECT RAISE(ABORT, 'pre-link exclusion identity is immutable');
END;

CREATE TRIGGER prelink_material_exclusions_transition_guard
BEFORE UPDATE OF state ON prelink_material_exclusions
WHEN NEW.state IS NOT OLD.state
  AND NOT (
      (OLD.state = 'suggested' AND NEW.state IN ('active', 'revoked'))
      OR (OLD.state = 'active' AND NEW.state = 'revoked')
  )
BEGIN
    SELECT RAISE(ABORT, 'invalid pre-link exclusion transition');
END;

CREATE TRIGGER prelink_exclusions_block_consumed_fence_insert
BEFORE INSERT ON prelink_material_exclusions
WHEN NEW.state = 'active'
  AND EXISTS (
      SELECT 1 FROM material_processing_fences f
      WHERE f.data_space_id = NEW.data_space_id
        AND f.material_root_id = NEW.material_root_id
        AND f.source_ref = NEW.source_ref
        AND f.state = 'consumed'
  )
BEGIN
    SELECT RAISE(ABORT, 'material processing in flight; retry exclusion');
END;

CREATE TRIGGER prelink_exclusions_cancel_pending_fence_insert
BEFORE INSERT ON prelink_material_exclusions
WHEN NEW.state = 'active'
BEGIN
    UPDATE material_processing_fences
    SET state = 'cancelled', updated_at = NEW.created_at
    WHERE data_space_id = NEW.data_space_id
      AND material_root_id = NEW.material_root_id
      AND source_ref = NEW.source_ref
      AND state = 'pending';
END;

CREATE TRIGGER prelink_exclusions_block_consumed_fence_activate
BEFORE UPDATE OF state ON prelink_material_exclusions
WHEN OLD.state IS NOT 'active'
  AND NEW.state = 'active'
  AND EXISTS (
      SELECT 1 FROM material_processing_fences f
      WHERE f.data_space_id = NEW.data_space_id
        AND f.material_root_id = NEW.material_root_id
        AND f.source_ref = NEW.source_ref
        AND f.state = 'consumed'
  )
BEGIN
    SELECT RAISE(ABORT, 'material processing in flight; retry exclusion');
END;

CREATE TRIGGER prelink_exclusions_cancel_pending_fence_activate
BEFORE UPDATE OF state ON prelink_material_exclusions
WHEN OLD.state IS NOT 'active'
  AND NEW.state = 'active'
BEGIN
    UPDATE material_processing_fences
    SET state = 'cancelled', updated_at = NEW.updated_at
    WHERE data_space_id = NEW.data_space_id
      AND material_root_id = NEW.material_root_id
      AND source_ref = NEW.source_ref
      AND state = 'pending';
END;

CREATE TRIGGER prelink_material_exclusions_requeue_after_revoke
AFTER UPDATE OF state ON prelink_material_exclusions
WHEN OLD.state IS NOT 'revoked'
  AND NEW.state = 'revoked'
BEGIN
    INSERT INTO material_requeue_events (id, data_space_id, material_root_id, exclusion_id, target_kind, document_link_id, source_ref, queue_state, reason, created_at)
    VALUES (
        lower(hex(randomblob(16))),
        NEW.data_space_id,
        NEW.material_root_id,
        NEW.id,
        'prelink_source',
        NULL,
        NEW.source_ref,
        'queued',
        'exclusion_revoked',
        NEW.updated_at
    );
END;
