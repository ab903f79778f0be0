-- The lawyer's controls of an analysis job (pause, resume, retry failures,
-- exclude failures): a ledger written once per control and moved only by the
-- worker's lease steps, and an append-only audit row per step.
CREATE TABLE analysis_job_control_operations (
    id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL CHECK (length(trim(request_id)) BETWEEN 1 AND 128 AND instr(request_id, '/') = 0 AND instr(request_id, char(92)) = 0 AND instr(request_id, '..') = 0),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    agent_task_id TEXT NOT NULL,
    owner_kind TEXT NOT NULL CHECK (owner_kind = 'case_file'),
    owner_id TEXT NOT NULL CHECK (length(trim(owner_id)) > 0),
    expected_job_revision INTEGER NOT NULL CHECK (expected_job_revision >= 0),
    requested_by_principal_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('pause', 'resume', 'retry_failures', 'exclude_failures')),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    checkpoint_id TEXT NOT NULL,
    checkpoint_sequence INTEGER NOT NULL CHECK (checkpoint_sequence >= 1),
    capability_snapshot_id TEXT NOT NULL,
    reason_code TEXT CHECK (reason_code IS NULL OR (length(reason_code) BETWEEN 1 AND 64 AND reason_code NOT GLOB '*[^a-z0-9_.:-]*')),
    unit_refs_json TEXT NOT NULL CHECK (json_valid(unit_refs_json) AND json_type(unit_refs_json) = 'array' AND length(unit_refs_json) <= 65536 AND json_array_length(unit_refs_json) <= 256),
    state TEXT NOT NULL CHECK (state IN ('requested', 'claimed', 'applied', 'rejected')),
    claimed_by_worker_id TEXT,
    claim_token TEXT CHECK (claim_token IS NULL OR (length(claim_token) BETWEEN 1 AND 128 AND claim_token NOT GLOB '*[^A-Za-z0-9_.:-]*')),
    lease_expires_at TEXT,
    dispatch_started_at TEXT,
    dispatch_attempt INTEGER NOT NULL DEFAULT 0 CHECK (dispatch_attempt >= 0),
    outcome_code TEXT CHECK (outcome_code IS NULL OR (length(outcome_code) BETWEEN 1 AND 64 AND outcome_code NOT GLOB '*[^a-z0-9_.:-]*')),
    operation_revision INTEGER NOT NULL DEFAULT 0 CHECK (operation_revision >= 0),
    requested_at TEXT NOT NULL,
    claimed_at TEXT,
    completed_at TEXT,
    UNIQUE (data_space_id, request_id),
    UNIQUE (id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (agent_task_id, data_space_id) REFERENCES agent_tasks(id, data_space_id),
    FOREIGN KEY (requested_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (checkpoint_id, data_space_id) REFERENCES analysis_checkpoints(id, data_space_id),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id),
    -- pause and resume carry no reason and no units; retry and exclusion carry both
    CHECK ((action IN ('pause', 'resume')
            AND reason_code IS NULL
            AND (CASE WHEN json_valid(unit_refs_json) AND json_type(unit_refs_json) = 'array' THEN json_array_length(unit_refs_json) END) = 0)
        OR (action IN ('retry_failures', 'exclude_failures')
            AND reason_code IS NOT NULL
            AND (CASE WHEN json_valid(unit_refs_json) AND json_type(unit_refs_json) = 'array' THEN json_array_length(unit_refs_json) END) BETWEEN 1 AND 256)),
    CHECK ((state = 'requested'
            AND claimed_by_worker_id IS NULL AND claim_token IS NULL AND lease_expires_at IS NULL
            AND dispatch_started_at IS NULL AND claimed_at IS NULL AND completed_at IS NULL AND outcome_code IS NULL)
        OR (state = 'claimed'
            AND claimed_by_worker_id IS NOT NULL AND claim_token IS NOT NULL AND lease_expires_at IS NOT NULL
            AND claimed_at IS NOT NULL AND completed_at IS NULL AND outcome_code IS NULL)
        OR (state IN ('applied', 'rejected')
            AND claimed_by_worker_id IS NULL AND claim_token IS NULL AND lease_expires_at IS NULL
            AND completed_at IS NOT NULL AND outcome_code IS NOT NULL))
);

CREATE INDEX idx_analysis_job_control_pending
    ON analysis_job_control_operations (data_space_id, analysis_job_id, state, action, requested_at);

-- A control is accepted against the live job with an open fence, its root,
-- its unarchived case and its newest checkpoint at the job's revision.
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
      AND j.publication_fence_state = 'open'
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

-- Unit refs are canonical: safe "unit:" refs, sorted ascending, no duplicates.
CREATE TRIGGER analysis_job_control_operations_unit_refs_guard
BEFORE INSERT ON analysis_job_control_operations
WHEN CASE WHEN json_valid(NEW.unit_refs_json) AND json_type(NEW.unit_refs_json) = 'array'
          THEN EXISTS (
                SELECT 1 FROM json_each(NEW.unit_refs_json) e
                WHERE e.type <> 'text'
                   OR length(e.value) NOT BETWEEN 1 AND 512
                   OR e.value GLOB '*[^A-Za-z0-9_.:@-]*'
                   OR e.value GLOB '[A-Za-z]:*'
                   OR substr(e.value, 1, 5) <> 'unit:'
                   OR length(e.value) < 6)
            OR EXISTS (
                SELECT 1
                FROM json_each(NEW.unit_refs_json) a
                JOIN json_each(NEW.unit_refs_json) b ON b.key = a.key + 1
                WHERE NOT (b.value > a.value))
          ELSE 1 END
BEGIN
    SELECT RAISE(ABORT, 'analysis control unit refs must be canonical safe refs');
END;

-- The frozen request never changes; each update advances operation_revision
-- by one and is a claim, the reclaim of an ended lease, the start of the
-- dispatch, or the completion.
CREATE TRIGGER analysis_job_control_operations_transition_guard
BEFORE UPDATE ON analysis_job_control_operations
WHEN NOT (
        NEW.id IS OLD.id
    AND NEW.request_id IS OLD.request_id
    AND NEW.data_space_id IS OLD.data_space_id
    AND NEW.analysis_job_id IS OLD.analysis_job_id
    AND NEW.agent_task_id IS OLD.agent_task_id
    AND NEW.owner_kind IS OLD.owner_kind
    AND NEW.owner_id IS OLD.owner_id
    AND NEW.expected_job_revision IS OLD.expected_job_revision
    AND NEW.requested_by_principal_id IS OLD.requested_by_principal_id
    AND NEW.action IS OLD.action
    AND NEW.payload_sha256 IS OLD.payload_sha256
    AND NEW.checkpoint_id IS OLD.checkpoint_id
    AND NEW.checkpoint_sequence IS OLD.checkpoint_sequence
    AND NEW.capability_snapshot_id IS OLD.capability_snapshot_id
    AND NEW.reason_code IS OLD.reason_code
    AND NEW.unit_refs_json IS OLD.unit_refs_json
    AND NEW.requested_at IS OLD.requested_at
    AND NEW.operation_revision = OLD.operation_revision + 1
    AND (
            -- claim
            (OLD.state = 'requested' AND NEW.state = 'claimed'
             AND OLD.claimed_by_worker_id IS NULL AND OLD.claim_token IS NULL
             AND OLD.lease_expires_at IS NULL AND OLD.claimed_at IS NULL
             AND NEW.dispatch_started_at IS OLD.dispatch_started_at
             AND NEW.dispatch_attempt IS OLD.dispatch_attempt
             AND NEW.outcome_code IS OLD.outcome_code
             AND NEW.completed_at IS OLD.completed_at)
            -- reclaim of a claim whose lease has ended
         OR (OLD.state = 'claimed' AND NEW.state = 'requested'
             AND julianday(OLD.lease_expires_at) <= julianday('now')
             AND NEW.dispatch_started_at IS NULL
             AND NEW.dispatch_attempt IS OLD.dispatch_attempt
             AND NEW.outcome_code IS OLD.outcome_code
             AND NEW.completed_at IS OLD.completed_at)
            -- dispatch start under the same claim
         OR (OLD.state = 'claimed' AND NEW.state = 'claimed'
             AND NEW.claimed_by_worker_id IS OLD.claimed_by_worker_id
             AND NEW.claim_token IS OLD.claim_token
             AND NEW.lease_expires_at IS OLD.lease_expires_at
             AND NEW.claimed_at IS OLD.claimed_at
             AND OLD.dispatch_started_at IS NULL
             AND NEW.dispatch_started_at IS NOT NULL
             AND NEW.dispatch_attempt = OLD.dispatch_attempt + 1
             AND NEW.outcome_code IS OLD.outcome_code
             AND NEW.completed_at IS OLD.completed_at)
            -- completion
         OR (OLD.state = 'claimed' AND NEW.state IN ('applied', 'rejected')
             AND NEW.claimed_at IS OLD.claimed_at
             AND NEW.dispatch_started_at IS OLD.dispatch_started_at
             AND NEW.dispatch_attempt IS OLD.dispatch_attempt)
    )
)
BEGIN
    SELECT RAISE(ABORT, 'invalid analysis control operation transition');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER analysis_job_control_operations_no_delete
BEFORE DELETE ON analysis_job_control_operations
BEGIN
    SELECT RAISE(ABORT, 'analysis control operations are append-only');
END;

-- One row per step of a control: submit, claim, reclaim, dispatch start, completion.
CREATE TABLE analysis_job_control_audit_events (
    id TEXT PRIMARY KEY,
    operation_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('pause', 'resume', 'retry_failures', 'exclude_failures')),
    outcome TEXT NOT NULL CHECK (outcome IN ('requested', 'claimed', 'reclaimed', 'dispatch_started', 'applied', 'rejected')),
    reason_code TEXT,
    actor_kind TEXT NOT NULL CHECK (actor_kind IN ('principal', 'worker')),
    actor_ref TEXT NOT NULL CHECK (length(trim(actor_ref)) BETWEEN 1 AND 512),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id) REFERENCES analysis_job_control_operations(id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id)
);

CREATE INDEX idx_analysis_job_control_audit_operation
    ON analysis_job_control_audit_events (data_space_id, operation_id, created_at);

CREATE TRIGGER analysis_job_control_audit_no_update
BEFORE UPDATE ON analysis_job_control_audit_events
BEGIN
    SELECT RAISE(ABORT, 'analysis control audit is append-only');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER analysis_job_control_audit_no_delete
BEFORE DELETE ON analysis_job_control_audit_events
BEGIN
    SELECT RAISE(ABORT, 'analysis control audit is append-only');
END;
