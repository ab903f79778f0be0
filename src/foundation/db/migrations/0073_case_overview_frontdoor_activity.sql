-- Rebuilds the reporter activity table for the front-door tools: the old
-- table is renamed away, the table is created again under its own name, every
-- row is copied, the old table is dropped, and the index and the guards are
-- created last so that they do not reject the copy.
ALTER TABLE case_overview_runtime_activity RENAME TO case_overview_runtime_activity_before_frontdoor;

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
    PRIMARY KEY (data_space_id, analysis_job_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id)
);

INSERT INTO case_overview_runtime_activity (data_space_id, analysis_job_id, case_file_id, run_id, event_sequence, kind, status, summary_code, tool_id, turn, document_link_id, updated_at)
SELECT data_space_id, analysis_job_id, case_file_id, run_id, event_sequence, kind, status, summary_code, tool_id, turn, document_link_id, updated_at
FROM case_overview_runtime_activity_before_frontdoor;

DROP TABLE case_overview_runtime_activity_before_frontdoor;

CREATE INDEX idx_case_overview_runtime_activity_case
    ON case_overview_runtime_activity (data_space_id, case_file_id, updated_at DESC);

-- The activity row belongs to a background run of the job itself, and a
-- material it names is a live link of the same case.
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

-- An update keeps the row's identity, strictly advances the event sequence
-- and stays within the same run/job/case scope.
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
