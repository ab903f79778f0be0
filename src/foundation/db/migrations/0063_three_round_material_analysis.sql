-- Stage sessions of the three-round material analysis (material map, one
-- material analysis per source view, case steward) and the immutable
-- material maps. The material analysis staging guard is bound to the stage
-- sessions from here on.
CREATE TABLE analysis_job_stage_sessions (
    session_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    assistant_stage TEXT NOT NULL CHECK (assistant_stage IN ('material_map', 'material_analysis', 'case_steward')),
    source_view_id TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (session_id, data_space_id),
    CHECK ((assistant_stage = 'material_analysis') = (source_view_id IS NOT NULL)),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id)
);

-- One material-map and one case-steward session per job.
CREATE UNIQUE INDEX idx_analysis_job_stage_sessions_job_stage
    ON analysis_job_stage_sessions (data_space_id, analysis_job_id, assistant_stage)
    WHERE assistant_stage IN ('material_map', 'case_steward');

-- One material-analysis session per job and source view.
CREATE UNIQUE INDEX idx_analysis_job_stage_sessions_source_view
    ON analysis_job_stage_sessions (data_space_id, analysis_job_id, source_view_id)
    WHERE assistant_stage = 'material_analysis';

CREATE TRIGGER analysis_job_stage_sessions_scope_guard
BEFORE INSERT ON analysis_job_stage_sessions
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN agent_sessions s
      ON s.id = NEW.session_id
     AND s.data_space_id = j.data_space_id
     AND s.state = 'active'
     AND s.conversation_id IS NULL
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND (
            NEW.assistant_stage <> 'material_analysis'
         OR EXISTS (
                SELECT 1
                FROM source_views sv
                JOIN document_links dl
                  ON dl.id = sv.document_link_id
                 AND dl.data_space_id = sv.data_space_id
                 AND dl.case_file_id = j.owner_id
                 AND dl.unlinked_at IS NULL
                JOIN source_view_source_bindings svb
                  ON svb.source_view_id = sv.id
                 AND svb.data_space_id = sv.data_space_id
                 AND svb.material_root_id = j.material_root_id
                WHERE sv.id = NEW.source_view_id
                  AND sv.data_space_id = j.data_space_id
                  AND sv.state = 'active')
      )
)
BEGIN
    SELECT RAISE(ABORT, 'analysis stage session scope/source mismatch');
END;

CREATE TRIGGER analysis_job_stage_sessions_no_update
BEFORE UPDATE ON analysis_job_stage_sessions
BEGIN
    SELECT RAISE(ABORT, 'analysis stage session bindings are immutable');
END;

CREATE TRIGGER analysis_job_stage_sessions_no_delete
BEFORE DELETE ON analysis_job_stage_sessions
WHEN NOT (
    EXISTS (
        SELECT 1 FROM analysis_jobs j
        JOIN case_purge_authorizations a
          ON a.data_space_id = j.data_space_id AND a.case_file_id = j.owner_id
        WHERE j.id = OLD.analysis_job_id AND j.data_space_id = OLD.data_space_id
          AND j.owner_kind = 'case_file')
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.data_space_id = OLD.data_space_id
          AND s.subject_kind = 'session' AND s.subject_id = OLD.session_id)
)
BEGIN
    SELECT RAISE(ABORT, 'analysis stage sessions are immutable outside governed purge');
END;

CREATE TABLE analysis_job_material_maps (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    map_revision INTEGER NOT NULL CHECK (map_revision >= 1),
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    source_manifest_sha256 TEXT NOT NULL CHECK (length(source_manifest_sha256) = 64 AND source_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    source_bindings_json TEXT NOT NULL CHECK (json_valid(source_bindings_json) AND json_type(source_bindings_json) = 'array' AND json_array_length(source_bindings_json) > 0 AND length(source_bindings_json) <= 1048576),
    map_input_json TEXT NOT NULL CHECK (json_valid(map_input_json) AND json_type(map_input_json) = 'object' AND length(map_input_json) <= 4194304),
    map_json TEXT NOT NULL CHECK (json_valid(map_json) AND json_type(map_json) = 'object' AND length(map_json) <= 4194304),
    map_sha256 TEXT NOT NULL CHECK (length(map_sha256) = 64 AND map_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (run_id),
    UNIQUE (data_space_id, analysis_job_id, map_revision),
    UNIQUE (data_space_id, analysis_job_id, source_manifest_sha256),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id)
);

CREATE INDEX idx_analysis_job_material_maps_latest
    ON analysis_job_material_maps (data_space_id, analysis_job_id, map_revision DESC);

CREATE TRIGGER analysis_job_material_maps_no_delete
BEFORE DELETE ON analysis_job_material_maps
WHEN NOT (
    EXISTS (
        SELECT 1 FROM analysis_jobs j
        JOIN case_purge_authorizations a
          ON a.data_space_id = j.data_space_id AND a.case_file_id = j.owner_id
        WHERE j.id = OLD.analysis_job_id AND j.data_space_id = OLD.data_space_id
          AND j.owner_kind = 'case_file')
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.data_space_id = OLD.data_space_id
          AND ((s.subject_kind = 'session' AND s.subject_id = OLD.session_id)
            OR (s.subject_kind = 'run' AND s.subject_id = OLD.run_id)))
)
BEGIN
    SELECT RAISE(ABORT, 'analysis material maps are immutable outside governed purge');
END;

CREATE TRIGGER analysis_job_material_maps_no_update
BEFORE UPDATE ON analysis_job_material_maps
BEGIN
    SELECT RAISE(ABORT, 'analysis material maps are immutable');
END;

-- A material map binds exactly the live sources it was built from, under the
-- job's material-map session and a running background run of that session.
CREATE TRIGGER analysis_job_material_maps_scope_guard
BEFORE INSERT ON analysis_job_material_maps
WHEN EXISTS (
        SELECT 1 FROM json_each(NEW.source_bindings_json) e
        WHERE e.type <> 'object'
           OR json_type(e.value, '$.source_view_id') IS NULL
           OR json_type(e.value, '$.source_view_revision') IS NULL
           OR json_type(e.value, '$.content_version_id') IS NULL
           OR json_type(e.value, '$.extracted_text_sha256') IS NULL)
  OR NOT EXISTS (
        SELECT 1
        FROM analysis_jobs j
        JOIN analysis_job_stage_sessions ss
          ON ss.session_id = NEW.session_id
         AND ss.data_space_id = j.data_space_id
         AND ss.analysis_job_id = j.id
         AND ss.assistant_stage = 'material_map'
         AND ss.source_view_id IS NULL
        JOIN agent_runs ru
          ON ru.id = NEW.run_id
         AND ru.data_space_id = j.data_space_id
         AND ru.session_id = NEW.session_id
         AND ru.capability_snapshot_id = j.capability_snapshot_id
         AND ru.state = 'running'
         AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background'
         AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id
        WHERE j.id = NEW.analysis_job_id
          AND j.data_space_id = NEW.data_space_id
          AND j.owner_kind = 'case_file'
          AND j.state = 'running'
          AND j.publication_fence_state = 'open'
          AND NOT EXISTS (
                SELECT 1 FROM analysis_job_cancel_requests cr
                WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
          AND NOT EXISTS (
                SELECT 1 FROM json_each(NEW.source_bindings_json) e
                WHERE NOT EXISTS (
                    SELECT 1
                    FROM source_views sv
                    JOIN document_links dl
                      ON dl.id = sv.document_link_id
                     AND dl.data_space_id = sv.data_space_id
                     AND dl.case_file_id = j.owner_id
                     AND dl.unlinked_at IS NULL
                    JOIN documents d
                      ON d.id = dl.document_id
                     AND d.data_space_id = dl.data_space_id
                    JOIN source_view_source_bindings svb
                      ON svb.source_view_id = sv.id
                     AND svb.data_space_id = sv.data_space_id
                     AND svb.material_root_id = j.material_root_id
                    WHERE sv.id = json_extract(e.value, '$.source_view_id')
                      AND sv.data_space_id = j.data_space_id
                      AND sv.state = 'active'
                      AND sv.revision = json_extract(e.value, '$.source_view_revision')
                      AND sv.content_version_id = json_extract(e.value, '$.content_version_id')
                      AND d.extracted_text_sha256 = json_extract(e.value, '$.extracted_text_sha256')))
  )
BEGIN
    SELECT RAISE(ABORT, 'material map scope/session/source mismatch');
END;

-- Material analysis staging is written only under the job's material-analysis
-- session for the same source view, by a running background run of it.
DROP TRIGGER IF EXISTS material_analysis_staging_scope_guard;
CREATE TRIGGER material_analysis_staging_scope_guard
BEFORE INSERT ON material_analysis_staging
WHEN EXISTS (
        SELECT 1 FROM json_each(NEW.evidence_refs_json) e
        WHERE e.type <> 'text'
           OR length(e.value) NOT BETWEEN 10 AND 128
           OR substr(e.value, 1, 9) <> 'evidence:'
           OR instr(e.value, '/') > 0
           OR instr(e.value, char(92)) > 0
           OR instr(e.value, '..') > 0)
  OR NOT EXISTS (
        SELECT 1
        FROM analysis_jobs j
        JOIN analysis_job_stage_sessions ss
          ON ss.session_id = NEW.session_id
         AND ss.data_space_id = j.data_space_id
         AND ss.analysis_job_id = j.id
         AND ss.assistant_stage = 'material_analysis'
         AND ss.source_view_id = NEW.source_view_id
        JOIN agent_runs ru
          ON ru.id = NEW.run_id
         AND ru.data_space_id = j.data_space_id
         AND ru.session_id = NEW.session_id
         AND ru.capability_snapshot_id = j.capability_snapshot_id
         AND ru.state = 'running'
         AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background'
         AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id
        JOIN source_views sv
          ON sv.id = NEW.source_view_id
         AND sv.data_space_id = j.data_space_id
         AND sv.state = 'active'
         AND sv.revision = NEW.source_view_revision
         AND sv.content_version_id = NEW.content_version_id
        JOIN document_links dl
          ON dl.id = sv.document_link_id
         AND dl.data_space_id = sv.data_space_id
         AND dl.case_file_id = j.owner_id
         AND dl.unlinked_at IS NULL
        JOIN source_view_source_bindings svb
          ON svb.source_view_id = sv.id
         AND svb.data_space_id = sv.data_space_id
         AND svb.material_root_id = j.material_root_id
        WHERE j.id = NEW.analysis_job_id
          AND j.data_space_id = NEW.data_space_id
          AND j.owner_kind = 'case_file'
          AND j.state = 'running'
          AND j.publication_fence_state = 'open'
          AND NOT EXISTS (
                SELECT 1 FROM analysis_job_cancel_requests cr
                WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
  )
BEGIN
    SELECT RAISE(ABORT, 'material analysis staging scope/session/source mismatch');
END;
