-- Ledger of control requests (pause, cancel, steer, follow-up, resume) on a
-- workbench run: one row per data space and request id, recorded prepared
-- before anything is dispatched and settled once.
CREATE TABLE workbench_control_operations (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    request_id TEXT NOT NULL CHECK (length(request_id) = 36 AND request_id GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'),
    workspace_id TEXT NOT NULL,
    workspace_revision INTEGER NOT NULL CHECK (workspace_revision >= 1),
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL CHECK (run_epoch >= 1),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    capability_snapshot_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('pause', 'cancel', 'steer', 'follow-up', 'resume')),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL CHECK (state IN ('prepared', 'acknowledged', 'uncertain', 'rejected', 'unavailable')),
    outcome_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, request_id),
    UNIQUE (data_space_id, workspace_id, session_id, run_id, run_epoch, request_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id),
    FOREIGN KEY (run_id, run_epoch) REFERENCES agent_run_epochs(run_id, run_epoch),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id),
    CHECK ((state = 'prepared' AND outcome_code IS NULL)
        OR (state = 'acknowledged' AND outcome_code = 'accepted')
        OR (state = 'uncertain' AND outcome_code = 'workbench_control_dispatch_uncertain')
        OR (state IN ('rejected', 'unavailable') AND length(outcome_code) > 0))
);

CREATE TRIGGER workbench_control_operations_insert_prepared_only
BEFORE INSERT ON workbench_control_operations
WHEN NEW.state IS NOT 'prepared' OR NEW.outcome_code IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'control operation must start prepared');
END;

CREATE TRIGGER workbench_control_operations_identity_no_update
BEFORE UPDATE OF data_space_id, request_id, workspace_id, workspace_revision, session_id, run_id, run_epoch, principal_id, capability_snapshot_id, action, payload_sha256, content_sha256, created_at ON workbench_control_operations
BEGIN
    SELECT RAISE(ABORT, 'control operation identity is immutable');
END;

-- A prepared row settles exactly once.
CREATE TRIGGER workbench_control_operations_state_machine
BEFORE UPDATE OF state, outcome_code ON workbench_control_operations
WHEN OLD.state IS NOT 'prepared'
  OR NEW.state NOT IN ('acknowledged', 'uncertain', 'rejected', 'unavailable')
BEGIN
    SELECT RAISE(ABORT, 'invalid control operation transition');
END;

-- A control names the session's newest epoch, whose run belongs to the same
-- principal and capability and is in the state the action needs: pause,
-- cancel and steer a running run, follow-up a completed one.
CREATE TRIGGER workbench_control_operations_run_binding_guard
BEFORE INSERT ON workbench_control_operations
WHEN NOT EXISTS (
    SELECT 1
    FROM agent_run_epochs epoch
    JOIN agent_runs run
      ON run.id = epoch.run_id
     AND run.session_id = epoch.session_id
    WHERE run.data_space_id = NEW.data_space_id
      AND run.principal_id = NEW.principal_id
      AND run.capability_snapshot_id = NEW.capability_snapshot_id
      AND epoch.run_id = NEW.run_id
      AND epoch.session_id = NEW.session_id
      AND epoch.run_epoch = NEW.run_epoch
      AND epoch.capability_snapshot_id = NEW.capability_snapshot_id
      AND epoch.run_epoch = (
            SELECT MAX(latest.run_epoch) FROM agent_run_epochs latest
            WHERE latest.session_id = NEW.session_id)
      AND ((NEW.action IN ('pause', 'cancel', 'steer') AND run.state = 'running')
           OR (NEW.action = 'follow-up' AND run.state = 'completed'))
)
BEGIN
    SELECT RAISE(ABORT, 'control operation crosses current run binding');
END;

-- Nothing may delete these rows yet; the purge of a workspace opens this
-- guard later.
CREATE TRIGGER workbench_control_operations_no_delete
BEFORE DELETE ON workbench_control_operations
BEGIN
    SELECT RAISE(ABORT, 'workbench control operations are durable');
END;
