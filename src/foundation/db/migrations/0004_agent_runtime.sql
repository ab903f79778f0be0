-- Frozen, content-hashed capability sets that runs and analyses refer to.
CREATE TABLE capability_snapshots (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    schema_version INTEGER NOT NULL CHECK (schema_version = 1),
    capabilities_json TEXT NOT NULL,
    model_capability_json TEXT NOT NULL,
    content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id)
);

-- Durable units of work; a parent task always lies in the same data space.
CREATE TABLE agent_tasks (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    parent_task_id TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (parent_task_id, data_space_id) REFERENCES agent_tasks(id, data_space_id)
);

CREATE TABLE agent_sessions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    conversation_id TEXT,
    state TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'paused', 'compacted', 'closed')),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (conversation_id, data_space_id) REFERENCES workbench_conversations(id, data_space_id)
);

CREATE TABLE agent_session_snapshots (
    session_id TEXT NOT NULL REFERENCES agent_sessions(id),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    projection_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, revision)
);

-- One row per run; identity and envelope never change, the state moves by compare-and-set.
CREATE TABLE agent_runs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    session_id TEXT NOT NULL,
    capability_snapshot_id TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'accepted' CHECK (state IN ('accepted', 'running', 'completed', 'failed', 'cancelled')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id)
);

-- Append-only, gap-free event log of each run.
CREATE TABLE agent_run_events (
    run_id TEXT NOT NULL REFERENCES agent_runs(id),
    sequence INTEGER NOT NULL CHECK (sequence >= 1),
    event_type TEXT NOT NULL CHECK (event_type IN ('accepted', 'reasoning', 'retry', 'heartbeat', 'turn', 'agent_step', 'compaction', 'control_ack', 'tool_execution')),
    schema_version INTEGER NOT NULL CHECK (schema_version = 1),
    persistence TEXT NOT NULL CHECK (persistence IN ('durable', 'diagnostic')),
    session_id TEXT NOT NULL REFERENCES agent_sessions(id),
    turn_id TEXT,
    tool_call_id TEXT,
    payload_json TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    PRIMARY KEY (run_id, sequence),
    CHECK (event_type != 'accepted' OR sequence = 1),
    CHECK (
        event_type != 'tool_execution'
        OR (length(session_id) > 0
            AND turn_id IS NOT NULL AND length(turn_id) > 0
            AND tool_call_id IS NOT NULL AND length(tool_call_id) > 0)
    )
);

CREATE INDEX idx_agent_run_events_activity ON agent_run_events(run_id, sequence, event_type);

-- Connector calls of runs, their append-only audit trail and credit records.
CREATE TABLE connector_invocations (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES agent_runs(id),
    session_id TEXT NOT NULL REFERENCES agent_sessions(id),
    turn_id TEXT NOT NULL,
    tool_call_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('proposed', 'authorized', 'running', 'succeeded', 'failed', 'unknown')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (run_id, session_id, turn_id, tool_call_id)
);

CREATE TABLE connector_cost_records (
    id TEXT PRIMARY KEY,
    connector_invocation_id TEXT NOT NULL REFERENCES connector_invocations(id),
    metering_kind TEXT NOT NULL CHECK (metering_kind IN ('free', 'subscription', 'usage_estimate', 'discrete_credit')),
    reserved_units INTEGER CHECK (reserved_units IS NULL OR reserved_units >= 0),
    actual_units INTEGER CHECK (actual_units IS NULL OR actual_units >= 0),
    recorded_at TEXT NOT NULL
);

CREATE TABLE connector_audit_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connector_invocation_id TEXT NOT NULL REFERENCES connector_invocations(id),
    event_type TEXT NOT NULL,
    schema_version INTEGER NOT NULL CHECK (schema_version >= 1),
    detail_json TEXT NOT NULL,
    occurred_at TEXT NOT NULL
);

CREATE TRIGGER capability_snapshots_no_update
BEFORE UPDATE ON capability_snapshots
BEGIN
    SELECT RAISE(ABORT, 'capability_snapshots is immutable');
END;

CREATE TRIGGER capability_snapshots_no_delete
BEFORE DELETE ON capability_snapshots
BEGIN
    SELECT RAISE(ABORT, 'capability_snapshots is immutable');
END;

-- A finished task stays finished.
CREATE TRIGGER agent_tasks_terminal_state_guard
BEFORE UPDATE OF state ON agent_tasks
WHEN OLD.state IN ('completed', 'failed', 'cancelled') AND NEW.state IS NOT OLD.state
BEGIN
    SELECT RAISE(ABORT, 'terminal task state is immutable');
END;

CREATE TRIGGER agent_session_snapshots_no_update
BEFORE UPDATE ON agent_session_snapshots
BEGIN
    SELECT RAISE(ABORT, 'agent_session_snapshots is append-only');
END;

CREATE TRIGGER agent_session_snapshots_no_delete
BEFORE DELETE ON agent_session_snapshots
BEGIN
    SELECT RAISE(ABORT, 'agent_session_snapshots is append-only');
END;

-- A run acts for a principal of its own data space.
CREATE TRIGGER agent_runs_principal_space_guard
BEFORE INSERT ON agent_runs
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'run principal crosses data space');
END;

CREATE TRIGGER agent_runs_identity_no_update
BEFORE UPDATE OF id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, created_at ON agent_runs
BEGIN
    SELECT RAISE(ABORT, 'agent run identity and envelope are immutable');
END;

-- An event belongs to the session of its run.
CREATE TRIGGER agent_run_events_session_guard
BEFORE INSERT ON agent_run_events
WHEN NOT EXISTS (
    SELECT 1 FROM agent_runs
    WHERE id = NEW.run_id AND session_id = NEW.session_id
)
BEGIN
    SELECT RAISE(ABORT, 'run event session does not match run');
END;

CREATE TRIGGER agent_run_events_no_update
BEFORE UPDATE ON agent_run_events
BEGIN
    SELECT RAISE(ABORT, 'agent_run_events is append-only');
END;

CREATE TRIGGER agent_run_events_no_delete
BEFORE DELETE ON agent_run_events
BEGIN
    SELECT RAISE(ABORT, 'agent_run_events is append-only');
END;

CREATE TRIGGER connector_invocations_session_guard
BEFORE INSERT ON connector_invocations
WHEN NOT EXISTS (
    SELECT 1 FROM agent_runs
    WHERE id = NEW.run_id AND session_id = NEW.session_id
)
BEGIN
    SELECT RAISE(ABORT, 'connector invocation session does not match run');
END;

CREATE TRIGGER connector_invocations_identity_no_update
BEFORE UPDATE OF id, run_id, session_id, turn_id, tool_call_id, connector_id, created_at ON connector_invocations
BEGIN
    SELECT RAISE(ABORT, 'connector invocation identity is immutable');
END;

CREATE TRIGGER connector_cost_records_no_update
BEFORE UPDATE ON connector_cost_records
BEGIN
    SELECT RAISE(ABORT, 'connector_cost_records is append-only');
END;

CREATE TRIGGER connector_cost_records_no_delete
BEFORE DELETE ON connector_cost_records
BEGIN
    SELECT RAISE(ABORT, 'connector_cost_records is append-only');
END;

CREATE TRIGGER connector_audit_events_no_update
BEFORE UPDATE ON connector_audit_events
BEGIN
    SELECT RAISE(ABORT, 'connector_audit_events is append-only');
END;

CREATE TRIGGER connector_audit_events_no_delete
BEFORE DELETE ON connector_audit_events
BEGIN
    SELECT RAISE(ABORT, 'connector_audit_events is append-only');
END;
