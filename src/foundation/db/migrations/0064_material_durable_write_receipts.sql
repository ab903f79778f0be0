-- Proof that one case-steward run produced exactly the proposal payload that
-- was later read back, by its digest.
CREATE TABLE material_steward_write_receipts (
    receipt_id TEXT PRIMARY KEY,
    writer_run_id TEXT NOT NULL,
    writer_session_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    final_staging_id TEXT NOT NULL,
    proposal_payload_sha256 TEXT NOT NULL CHECK (length(proposal_payload_sha256) = 64 AND proposal_payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (receipt_id, data_space_id),
    UNIQUE (writer_run_id),
    UNIQUE (final_staging_id),
    FOREIGN KEY (writer_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id),
    FOREIGN KEY (writer_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (final_staging_id, data_space_id) REFERENCES case_projection_staging(id, data_space_id)
);

CREATE INDEX idx_material_steward_write_receipts_attempt
    ON material_steward_write_receipts (data_space_id, analysis_job_id, writer_run_id, writer_session_id);

CREATE TRIGGER material_steward_write_receipts_no_delete
BEFORE DELETE ON material_steward_write_receipts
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
          AND ((s.subject_kind = 'session' AND s.subject_id = OLD.writer_session_id)
            OR (s.subject_kind = 'run' AND s.subject_id = OLD.writer_run_id)))
)
BEGIN
    SELECT RAISE(ABORT, 'material steward write receipts are immutable outside governed purge');
END;

CREATE TRIGGER material_steward_write_receipts_no_update
BEFORE UPDATE ON material_steward_write_receipts
BEGIN
    SELECT RAISE(ABORT, 'material steward write receipts are immutable');
END;

CREATE TRIGGER material_steward_write_receipts_scope_guard
BEFORE INSERT ON material_steward_write_receipts
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN analysis_job_stage_sessions ss
      ON ss.session_id = NEW.writer_session_id
     AND ss.data_space_id = j.data_space_id
     AND ss.analysis_job_id = j.id
     AND ss.assistant_stage = 'case_steward'
     AND ss.source_view_id IS NULL
    JOIN agent_runs ru
      ON ru.id = NEW.writer_run_id
     AND ru.data_space_id = j.data_space_id
     AND ru.session_id = NEW.writer_session_id
     AND ru.capability_snapshot_id = j.capability_snapshot_id
     AND ru.state = 'running'
     AND json_extract(ru.envelope_json, '$.invocation.kind') = 'material_background'
     AND json_extract(ru.envelope_json, '$.invocation.material_job_id') = j.id
    JOIN case_projection_staging st
      ON st.id = NEW.final_staging_id
     AND st.data_space_id = j.data_space_id
     AND st.analysis_job_id = j.id
     AND st.published_at IS NULL
     AND st.projection_kind = 'case_steward_domain_patch'
    JOIN case_projection_staging_payloads pl
      ON pl.staging_id = st.id
     AND pl.data_space_id = st.data_space_id
     AND pl.payload_sha256 = NEW.proposal_payload_sha256
    JOIN material_steward_recovery_records rr
      ON rr.staging_id = st.id
     AND rr.data_space_id = st.data_space_id
     AND rr.candidate_payload_ref = pl.payload_ref
     AND rr.recovery_status = 'host_bound_candidate'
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
    SELECT RAISE(ABORT, 'material steward receipt scope/run/session/payload mismatch');
END;
