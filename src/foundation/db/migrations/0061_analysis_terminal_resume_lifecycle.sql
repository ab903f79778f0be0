-- A job that ended 'partial' or 'failed' may be reopened to 'running' by a
-- claimed resume or retry control of the same job, taken at the job's current
-- revision by the worker that becomes the job's active worker. The reopen
-- also reopens the publication fence in the same update.

DROP TRIGGER IF EXISTS analysis_jobs_transition_guard;
CREATE TRIGGER analysis_jobs_transition_guard
BEFORE UPDATE OF state ON analysis_jobs
WHEN NEW.state IS NOT OLD.state
 AND NOT (
        (OLD.state = 'queued' AND NEW.state IN ('running', 'paused', 'cancelled'))
     OR (OLD.state = 'running' AND NEW.state IN ('awaiting_provider', 'paused', 'partial', 'succeeded', 'failed', 'cancelled'))
     OR (OLD.state = 'awaiting_provider' AND NEW.state IN ('running', 'paused', 'partial', 'failed', 'cancelled'))
     OR (OLD.state = 'paused' AND NEW.state IN ('running', 'cancelled'))
     OR (OLD.state IN ('partial', 'failed') AND NEW.state = 'running' AND EXISTS (
            SELECT 1 FROM analysis_job_control_operations c
            WHERE c.analysis_job_id = OLD.id
              AND c.data_space_id = OLD.data_space_id
              AND c.action IN ('resume', 'retry_failures')
              AND c.state = 'claimed'
              AND c.expected_job_revision = OLD.revision
              AND c.claimed_by_worker_id = NEW.active_worker_id))
 )
BEGIN
    SELECT RAISE(ABORT, 'invalid analysis job transition');
END;

DROP TRIGGER IF EXISTS analysis_jobs_publication_fence_transition_guard;
CREATE TRIGGER analysis_jobs_publication_fence_transition_guard
BEFORE UPDATE OF publication_fence_state, publication_fence_revision ON analysis_jobs
WHEN (NEW.publication_fence_state IS NOT OLD.publication_fence_state
      OR NEW.publication_fence_revision IS NOT OLD.publication_fence_revision)
 AND NOT (
        NEW.publication_fence_revision = OLD.publication_fence_revision + 1
    AND (
            (OLD.publication_fence_state = 'open' AND NEW.publication_fence_state IN ('cancel_requested', 'closed'))
         OR (OLD.publication_fence_state = 'cancel_requested' AND NEW.publication_fence_state = 'closed')
         OR (OLD.publication_fence_state = 'closed' AND NEW.publication_fence_state = 'open'
             AND OLD.state IN ('partial', 'failed') AND NEW.state = 'running'
             AND EXISTS (
                SELECT 1 FROM analysis_job_control_operations c
                WHERE c.analysis_job_id = OLD.id
                  AND c.data_space_id = OLD.data_space_id
                  AND c.action IN ('resume', 'retry_failures')
                  AND c.state = 'claimed'
                  AND c.expected_job_revision = OLD.revision
                  AND c.claimed_by_worker_id = NEW.active_worker_id))
    )
 )
BEGIN
    SELECT RAISE(ABORT, 'invalid analysis publication fence transition');
END;

-- A control is accepted against the live job, its root, its case and its
-- newest checkpoint; resume and retry are also accepted for a 'partial' or
-- 'failed' job whose fence is closed.
DROP TRIGGER IF EXISTS analysis_job_control_operations_scope_guard;
CREATE TRIGGER analysis_job_control_operations_scope_guard
BEFORE INSERT ON analysis_job_control_operations
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN material_roots r
      ON r.id = j.material_root_id
     AND r.data_space_id = j.data_space_id
     AND r.owner_kind = 'case'
     AND r.owner_id = j.owner_id
    JOIN case_files cf
      ON cf.id = j.owner_id
     AND cf.data_space_id = j.data_space_id
     AND cf.archived_at IS NULL
    JOIN execution_principals p
      ON p.id = NEW.requested_by_principal_id
     AND p.data_space_id = NEW.data_space_id
    JOIN analysis_checkpoints k
      ON k.id = NEW.checkpoint_id
     AND k.data_space_id = j.data_space_id
     AND k.analysis_job_id = j.id
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.agent_task_id = NEW.agent_task_id
      AND j.owner_kind = NEW.owner_kind
      AND j.owner_id = NEW.owner_id
      AND NEW.owner_kind = 'case_file'
      AND j.revision = NEW.expected_job_revision
      AND (
            j.publication_fence_state = 'open'
         OR (NEW.action IN ('resume', 'retry_failures')
             AND j.state IN ('partial', 'failed')
             AND j.publication_fence_state = 'closed')
      )
      AND k.sequence = NEW.checkpoint_sequence
      AND k.sequence = (
            SELECT MAX(k2.sequence) FROM analysis_checkpoints k2
            WHERE k2.data_space_id = j.data_space_id AND k2.analysis_job_id = j.id)
      AND k.job_revision = j.revision
      AND k.capability_snapshot_id = NEW.capability_snapshot_id
      AND k.capability_snapshot_id = j.capability_snapshot_id
)
BEGIN
    SELECT RAISE(ABORT, 'analysis control scope/revision/checkpoint mismatch');
END;
