-- The delete guards of the workbench and agent runtime tables admit exactly
-- the deletions of a governed purge: the purge freezes its subjects in
-- case_purge_workbench_scope (or its tasks in case_purge_task_scope) inside
-- its own transaction, and only rows of those subjects may go. Each guard
-- replaces the earlier guard of the same name.

-- Session-bound runtime rows: a frozen session subject opens them.

DROP TRIGGER IF EXISTS agent_session_compactions_no_delete;
CREATE TRIGGER agent_session_compactions_no_delete
BEFORE DELETE ON agent_session_compactions
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent session compactions are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS agent_session_messages_no_delete;
CREATE TRIGGER agent_session_messages_no_delete
BEFORE DELETE ON agent_session_messages
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent session messages are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS agent_session_snapshots_no_delete;
CREATE TRIGGER agent_session_snapshots_no_delete
BEFORE DELETE ON agent_session_snapshots
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent session snapshots are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS agent_tool_receipts_no_delete;
CREATE TRIGGER agent_tool_receipts_no_delete
BEFORE DELETE ON agent_tool_receipts
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent tool receipts are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS legal_context_checkpoints_no_delete;
CREATE TRIGGER legal_context_checkpoints_no_delete
BEFORE DELETE ON legal_context_checkpoints
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'legal context checkpoints are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS pi_protocol_event_receipts_no_delete;
CREATE TRIGGER pi_protocol_event_receipts_no_delete
BEFORE DELETE ON pi_protocol_event_receipts
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'protocol event receipts are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS pi_session_projections_no_delete;
CREATE TRIGGER pi_session_projections_no_delete
BEFORE DELETE ON pi_session_projections
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'Pi session projections are append-only outside governed purge');
END;

-- Run-bound rows: a frozen run subject opens them.

DROP TRIGGER IF EXISTS agent_run_epochs_no_delete;
CREATE TRIGGER agent_run_epochs_no_delete
BEFORE DELETE ON agent_run_epochs
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent run epochs are immutable outside governed purge');
END;

DROP TRIGGER IF EXISTS agent_run_events_no_delete;
CREATE TRIGGER agent_run_events_no_delete
BEFORE DELETE ON agent_run_events
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent run events are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS run_skill_set_refs_no_delete;
CREATE TRIGGER run_skill_set_refs_no_delete
BEFORE DELETE ON run_skill_set_refs
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'run skill set refs are immutable outside governed purge');
END;

-- Workspace-bound rows: a frozen workspace of the same data space opens them.

DROP TRIGGER IF EXISTS workbench_audit_events_no_delete;
CREATE TRIGGER workbench_audit_events_no_delete
BEFORE DELETE ON workbench_audit_events
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench_audit_events is append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS workbench_control_operations_no_delete;
CREATE TRIGGER workbench_control_operations_no_delete
BEFORE DELETE ON workbench_control_operations
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench control operations are durable outside governed purge');
END;

DROP TRIGGER IF EXISTS workbench_message_operations_no_delete;
CREATE TRIGGER workbench_message_operations_no_delete
BEFORE DELETE ON workbench_message_operations
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench message operations are durable outside governed purge');
END;

DROP TRIGGER IF EXISTS workspace_attachments_no_delete;
CREATE TRIGGER workspace_attachments_no_delete
BEFORE DELETE ON workspace_attachments
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workspace attachments use logical removal outside governed purge');
END;

DROP TRIGGER IF EXISTS workbench_document_conflict_candidates_no_delete;
CREATE TRIGGER workbench_document_conflict_candidates_no_delete
BEFORE DELETE ON workbench_document_conflict_candidates
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench document conflict candidates are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS workbench_document_conflict_resolutions_no_delete;
CREATE TRIGGER workbench_document_conflict_resolutions_no_delete
BEFORE DELETE ON workbench_document_conflict_resolutions
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench document conflict resolutions are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS workbench_document_save_operations_no_delete;
CREATE TRIGGER workbench_document_save_operations_no_delete
BEFORE DELETE ON workbench_document_save_operations
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench document save operations are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS workbench_document_stale_save_operations_no_delete;
CREATE TRIGGER workbench_document_stale_save_operations_no_delete
BEFORE DELETE ON workbench_document_stale_save_operations
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'workspace' AND s.subject_id = OLD.workspace_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench document stale save operations are append-only outside governed purge');
END;

-- Document versions: a frozen document subject opens them.

DROP TRIGGER IF EXISTS workbench_document_versions_no_delete;
CREATE TRIGGER workbench_document_versions_no_delete
BEFORE DELETE ON workbench_document_versions
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'document' AND s.subject_id = OLD.document_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_versions is append-only outside governed purge');
END;

-- Artifact versions: a frozen artifact subject opens them.

DROP TRIGGER IF EXISTS workbench_artifact_versions_no_delete;
CREATE TRIGGER workbench_artifact_versions_no_delete
BEFORE DELETE ON workbench_artifact_versions
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'artifact' AND s.subject_id = OLD.artifact_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'workbench_artifact_versions is append-only outside governed purge');
END;

-- Session artifact references: the session or the artifact opens them.

DROP TRIGGER IF EXISTS agent_session_artifact_refs_no_delete;
CREATE TRIGGER agent_session_artifact_refs_no_delete
BEFORE DELETE ON agent_session_artifact_refs
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
    )
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'artifact' AND s.subject_id = OLD.artifact_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent session artifact refs are append-only outside governed purge');
END;

-- Connector records: the run of their invocation opens them.

DROP TRIGGER IF EXISTS connector_audit_events_no_delete;
CREATE TRIGGER connector_audit_events_no_delete
BEFORE DELETE ON connector_audit_events
WHEN NOT (EXISTS (
        SELECT 1 FROM connector_invocations i
        JOIN case_purge_workbench_scope s
          ON s.subject_kind = 'run' AND s.subject_id = i.run_id
        WHERE i.id = OLD.connector_invocation_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'connector audit events are append-only outside governed purge');
END;

DROP TRIGGER IF EXISTS connector_cost_records_no_delete;
CREATE TRIGGER connector_cost_records_no_delete
BEFORE DELETE ON connector_cost_records
WHEN NOT (EXISTS (
        SELECT 1 FROM connector_invocations i
        JOIN case_purge_workbench_scope s
          ON s.subject_kind = 'run' AND s.subject_id = i.run_id
        WHERE i.id = OLD.connector_invocation_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'connector cost records are append-only outside governed purge');
END;

-- Analysis rows bound to a session: the purge of the job's case, or the
-- frozen session (or run) in the same data space, opens them.

DROP TRIGGER IF EXISTS analysis_job_assistant_sessions_no_delete;
CREATE TRIGGER analysis_job_assistant_sessions_no_delete
BEFORE DELETE ON analysis_job_assistant_sessions
WHEN NOT (EXISTS (
        SELECT 1 FROM analysis_jobs j
        JOIN case_purge_authorizations a
          ON a.data_space_id = j.data_space_id AND a.case_file_id = j.owner_id
        WHERE j.id = OLD.analysis_job_id AND j.data_space_id = OLD.data_space_id
          AND j.owner_kind = 'case_file'
    )
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'analysis assistant sessions are immutable outside governed purge');
END;

DROP TRIGGER IF EXISTS material_analysis_staging_no_delete;
CREATE TRIGGER material_analysis_staging_no_delete
BEFORE DELETE ON material_analysis_staging
WHEN NOT (EXISTS (
        SELECT 1 FROM analysis_jobs j
        JOIN case_purge_authorizations a
          ON a.data_space_id = j.data_space_id AND a.case_file_id = j.owner_id
        WHERE j.id = OLD.analysis_job_id AND j.data_space_id = OLD.data_space_id
          AND j.owner_kind = 'case_file'
    )
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
          AND s.data_space_id = OLD.data_space_id
    )
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'material analysis staging is append-only outside governed purge');
END;

-- Continuation entries: the frozen task of a live authorization, or the
-- frozen session in the same data space, opens them.

DROP TRIGGER IF EXISTS agent_continuation_queue_no_delete;
CREATE TRIGGER agent_continuation_queue_no_delete
BEFORE DELETE ON agent_continuation_queue
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_task_scope t
        JOIN case_purge_authorizations a ON a.authorization_id = t.authorization_id
        WHERE t.data_space_id = OLD.data_space_id AND t.task_id = OLD.task_id
    )
    OR EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'session' AND s.subject_id = OLD.session_id
          AND s.data_space_id = OLD.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent continuation queue is durable outside governed purge');
END;
