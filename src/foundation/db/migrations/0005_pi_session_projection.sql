-- Declared origin of the agent runtime build that a run epoch was bound to.
CREATE TABLE runtime_provenance_snapshots (
    id TEXT PRIMARY KEY,
    runtime_version TEXT NOT NULL,
    pi_sdk_version TEXT NOT NULL,
    runtime_health_protocol_version INTEGER NOT NULL CHECK (runtime_health_protocol_version >= 1),
    projection_schema_version INTEGER NOT NULL CHECK (projection_schema_version >= 1),
    exact_json TEXT NOT NULL CHECK (json_valid(exact_json)),
    content_hash TEXT NOT NULL CHECK (length(content_hash) = 64 AND content_hash NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL
);

-- The binding under which one run talks to one session.
CREATE TABLE agent_run_epochs (
    run_id TEXT NOT NULL REFERENCES agent_runs(id),
    session_id TEXT NOT NULL REFERENCES agent_sessions(id),
    run_epoch INTEGER NOT NULL CHECK (run_epoch >= 1),
    session_protocol_version INTEGER NOT NULL CHECK (session_protocol_version = 4),
    capability_snapshot_id TEXT NOT NULL REFERENCES capability_snapshots(id),
    runtime_provenance_id TEXT NOT NULL REFERENCES runtime_provenance_snapshots(id),
    starting_session_revision INTEGER NOT NULL CHECK (starting_session_revision >= 0),
    scope_revision INTEGER NOT NULL CHECK (scope_revision >= 0),
    workspace_fingerprint TEXT NOT NULL CHECK (length(workspace_fingerprint) = 64 AND workspace_fingerprint NOT GLOB '*[^0-9a-f]*'),
    source_fingerprint TEXT NOT NULL CHECK (length(source_fingerprint) = 64 AND source_fingerprint NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, run_epoch),
    UNIQUE (run_id, run_epoch)
);

-- One receipt per accepted protocol event; its counts fix the shape of the rows it may carry.
-- The projection it commits is written later in the same transaction, hence the deferred key.
CREATE TABLE pi_protocol_event_receipts (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    base_revision INTEGER NOT NULL CHECK (base_revision >= 0),
    event_id TEXT NOT NULL CHECK (length(trim(event_id)) > 0),
    committed_revision INTEGER NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind IN ('projection_delta', 'compaction')),
    expected_message_count INTEGER NOT NULL CHECK (expected_message_count IN (0, 1)),
    expected_tool_receipt_count INTEGER NOT NULL CHECK (expected_tool_receipt_count >= 0),
    expected_artifact_ref_count INTEGER NOT NULL CHECK (expected_artifact_ref_count >= 0),
    expected_compaction_count INTEGER NOT NULL CHECK (expected_compaction_count IN (0, 1)),
    payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64 AND payload_hash NOT GLOB '*[^0-9a-f]*'),
    committed_at TEXT NOT NULL,
    PRIMARY KEY (session_id, run_epoch, base_revision, event_id),
    UNIQUE (session_id, run_epoch, event_id),
    CHECK (committed_revision = base_revision + 1),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, committed_revision) REFERENCES pi_session_projections(session_id, revision) DEFERRABLE INITIALLY DEFERRED
);

CREATE TABLE pi_session_projections (
    session_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision >= 1),
    run_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    session_protocol_version INTEGER NOT NULL CHECK (session_protocol_version = 4),
    projection_schema_version INTEGER NOT NULL CHECK (projection_schema_version = 1),
    capability_snapshot_id TEXT NOT NULL REFERENCES capability_snapshots(id),
    runtime_provenance_id TEXT NOT NULL REFERENCES runtime_provenance_snapshots(id),
    scope_revision INTEGER NOT NULL CHECK (scope_revision >= 0),
    workspace_fingerprint TEXT NOT NULL CHECK (length(workspace_fingerprint) = 64),
    source_fingerprint TEXT NOT NULL CHECK (length(source_fingerprint) = 64),
    cause_base_revision INTEGER NOT NULL,
    cause_event_id TEXT NOT NULL,
    projection_json TEXT NOT NULL,
    projection_hash TEXT NOT NULL CHECK (length(projection_hash) = 64 AND projection_hash NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, revision),
    CHECK (revision = cause_base_revision + 1),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch, cause_base_revision, cause_event_id) REFERENCES pi_protocol_event_receipts(session_id, run_epoch, base_revision, event_id)
);

CREATE TABLE agent_session_messages (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    revision INTEGER NOT NULL CHECK (revision >= 1),
    protocol_base_revision INTEGER NOT NULL,
    event_id TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, run_epoch, revision),
    UNIQUE (session_id, run_epoch, event_id),
    CHECK (revision = protocol_base_revision + 1),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch, protocol_base_revision, event_id) REFERENCES pi_protocol_event_receipts(session_id, run_epoch, base_revision, event_id)
);

CREATE TABLE agent_tool_receipts (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    revision INTEGER NOT NULL CHECK (revision >= 1),
    protocol_base_revision INTEGER NOT NULL,
    event_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    run_event_sequence INTEGER NOT NULL CHECK (run_event_sequence >= 1),
    turn_id TEXT NOT NULL CHECK (length(trim(turn_id)) > 0),
    tool_call_id TEXT NOT NULL CHECK (length(trim(tool_call_id)) > 0),
    tool_name TEXT NOT NULL CHECK (length(trim(tool_name)) > 0),
    outcome TEXT NOT NULL CHECK (outcome IN ('succeeded', 'failed', 'cancelled', 'unknown')),
    result_sha256 TEXT NOT NULL CHECK (length(result_sha256) = 64 AND result_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, run_epoch, revision, tool_call_id),
    CHECK (revision = protocol_base_revision + 1),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch, protocol_base_revision, event_id) REFERENCES pi_protocol_event_receipts(session_id, run_epoch, base_revision, event_id),
    FOREIGN KEY (run_id, run_event_sequence) REFERENCES agent_run_events(run_id, sequence)
);

CREATE TABLE agent_session_artifact_refs (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    revision INTEGER NOT NULL CHECK (revision >= 1),
    protocol_base_revision INTEGER NOT NULL,
    event_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL CHECK (length(trim(artifact_id)) > 0),
    artifact_version INTEGER NOT NULL CHECK (artifact_version >= 1),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, run_epoch, revision, artifact_id, artifact_version),
    CHECK (revision = protocol_base_revision + 1),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch, protocol_base_revision, event_id) REFERENCES pi_protocol_event_receipts(session_id, run_epoch, base_revision, event_id),
    FOREIGN KEY (artifact_id, artifact_version) REFERENCES workbench_artifact_versions(artifact_id, version)
);

CREATE TABLE agent_session_compactions (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    target_revision INTEGER NOT NULL,
    protocol_base_revision INTEGER NOT NULL,
    event_id TEXT NOT NULL,
    summary_schema_version INTEGER NOT NULL CHECK (summary_schema_version = 1),
    summary TEXT NOT NULL,
    summary_sha256 TEXT NOT NULL CHECK (length(summary_sha256) = 64 AND summary_sha256 NOT GLOB '*[^0-9a-f]*'),
    folded_through_revision INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    folded_from_revision INTEGER NOT NULL,
    PRIMARY KEY (session_id, run_epoch, target_revision),
    UNIQUE (session_id, run_epoch, event_id),
    UNIQUE (session_id, run_epoch, folded_through_revision),
    CHECK (target_revision = source_revision + 1),
    CHECK (protocol_base_revision = source_revision),
    CHECK (folded_through_revision BETWEEN 1 AND source_revision),
    CHECK (folded_from_revision BETWEEN 1 AND folded_through_revision),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch, protocol_base_revision, event_id) REFERENCES pi_protocol_event_receipts(session_id, run_epoch, base_revision, event_id)
);

-- Checkpoints carried across a pause, and the head that names a session's newest one.
CREATE TABLE legal_context_checkpoint_heads (
    session_id TEXT PRIMARY KEY REFERENCES agent_sessions(id),
    checkpoint_revision INTEGER NOT NULL CHECK (checkpoint_revision >= 1),
    updated_at TEXT NOT NULL
);

CREATE TABLE legal_context_checkpoints (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    checkpoint_revision INTEGER NOT NULL CHECK (checkpoint_revision >= 1),
    session_revision INTEGER NOT NULL CHECK (session_revision >= 0),
    scope_revision INTEGER NOT NULL CHECK (scope_revision >= 0),
    capability_snapshot_id TEXT NOT NULL REFERENCES capability_snapshots(id),
    runtime_provenance_id TEXT NOT NULL REFERENCES runtime_provenance_snapshots(id),
    workspace_fingerprint TEXT NOT NULL CHECK (length(workspace_fingerprint) = 64),
    source_fingerprint TEXT NOT NULL CHECK (length(source_fingerprint) = 64),
    checkpoint_json TEXT NOT NULL CHECK (json_valid(checkpoint_json)),
    checkpoint_hash TEXT NOT NULL CHECK (length(checkpoint_hash) = 64 AND checkpoint_hash NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, checkpoint_revision),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch)
);

-- The columns must say what the stored provenance says.
CREATE TRIGGER runtime_provenance_snapshots_exact_guard
BEFORE INSERT ON runtime_provenance_snapshots
WHEN json_extract(NEW.exact_json, '$.runtime_version') IS NOT NEW.runtime_version
    OR json_extract(NEW.exact_json, '$.pi_sdk_version') IS NOT NEW.pi_sdk_version
    OR json_extract(NEW.exact_json, '$.protocol_version') IS NOT NEW.runtime_health_protocol_version
    OR json_extract(NEW.exact_json, '$.projection_schema_version') IS NOT NEW.projection_schema_version
BEGIN
    SELECT RAISE(ABORT, 'runtime provenance columns do not match exact json');
END;

CREATE TRIGGER runtime_provenance_snapshots_no_update
BEFORE UPDATE ON runtime_provenance_snapshots
BEGIN
    SELECT RAISE(ABORT, 'runtime provenance snapshot is immutable');
END;

CREATE TRIGGER runtime_provenance_snapshots_no_delete
BEFORE DELETE ON runtime_provenance_snapshots
BEGIN
    SELECT RAISE(ABORT, 'runtime provenance snapshot is immutable');
END;

-- An epoch repeats the session and capability snapshot of its run.
CREATE TRIGGER agent_run_epochs_binding_guard
BEFORE INSERT ON agent_run_epochs
WHEN NOT EXISTS (
    SELECT 1 FROM agent_runs
    WHERE id = NEW.run_id
      AND session_id = NEW.session_id
      AND capability_snapshot_id = NEW.capability_snapshot_id
)
BEGIN
    SELECT RAISE(ABORT, 'run epoch crosses run/session/capability binding');
END;

CREATE TRIGGER agent_run_epochs_no_update
BEFORE UPDATE ON agent_run_epochs
BEGIN
    SELECT RAISE(ABORT, 'run epoch is immutable');
END;

CREATE TRIGGER agent_run_epochs_no_delete
BEFORE DELETE ON agent_run_epochs
BEGIN
    SELECT RAISE(ABORT, 'run epoch is immutable');
END;

CREATE TRIGGER pi_protocol_event_receipts_no_update
BEFORE UPDATE ON pi_protocol_event_receipts
BEGIN
    SELECT RAISE(ABORT, 'protocol event receipt is append-only');
END;

CREATE TRIGGER pi_protocol_event_receipts_no_delete
BEFORE DELETE ON pi_protocol_event_receipts
BEGIN
    SELECT RAISE(ABORT, 'protocol event receipt is append-only');
END;

-- A stored projection repeats its epoch's binding.
CREATE TRIGGER pi_session_projections_binding_guard
BEFORE INSERT ON pi_session_projections
WHEN NOT EXISTS (
    SELECT 1 FROM agent_run_epochs epoch
    WHERE epoch.session_id = NEW.session_id
      AND epoch.run_epoch = NEW.run_epoch
      AND epoch.session_protocol_version = NEW.session_protocol_version
      AND epoch.run_id = NEW.run_id
      AND epoch.capability_snapshot_id = NEW.capability_snapshot_id
      AND epoch.runtime_provenance_id = NEW.runtime_provenance_id
      AND epoch.scope_revision = NEW.scope_revision
      AND epoch.workspace_fingerprint = NEW.workspace_fingerprint
      AND epoch.source_fingerprint = NEW.source_fingerprint
)
BEGIN
    SELECT RAISE(ABORT, 'projection does not match run epoch binding');
END;

-- A projection is written only once every row its receipt announced is there.
CREATE TRIGGER pi_session_projections_source_shape_guard
BEFORE INSERT ON pi_session_projections
WHEN NOT EXISTS (
    SELECT 1 FROM pi_protocol_event_receipts receipt
    WHERE receipt.session_id = NEW.session_id
      AND receipt.run_epoch = NEW.run_epoch
      AND receipt.base_revision = NEW.cause_base_revision
      AND receipt.event_id = NEW.cause_event_id
      AND receipt.expected_message_count = (
          SELECT COUNT(*) FROM agent_session_messages item
          WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
            AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
      AND receipt.expected_tool_receipt_count = (
          SELECT COUNT(*) FROM agent_tool_receipts item
          WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
            AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
      AND receipt.expected_artifact_ref_count = (
          SELECT COUNT(*) FROM agent_session_artifact_refs item
          WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
            AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
      AND receipt.expected_compaction_count = (
          SELECT COUNT(*) FROM agent_session_compactions item
          WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
            AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
)
BEGIN
    SELECT RAISE(ABORT, 'projection source rows do not match immutable receipt shape');
END;

CREATE TRIGGER pi_session_projections_no_update
BEFORE UPDATE ON pi_session_projections
BEGIN
    SELECT RAISE(ABORT, 'Pi session projection is append-only');
END;

CREATE TRIGGER pi_session_projections_no_delete
BEFORE DELETE ON pi_session_projections
BEGIN
    SELECT RAISE(ABORT, 'Pi session projection is append-only');
END;

CREATE TRIGGER agent_session_messages_receipt_shape_guard
BEFORE INSERT ON agent_session_messages
WHEN NOT EXISTS (
    SELECT 1 FROM pi_protocol_event_receipts receipt
    WHERE receipt.session_id = NEW.session_id
      AND receipt.run_epoch = NEW.run_epoch
      AND receipt.base_revision = NEW.protocol_base_revision
      AND receipt.event_id = NEW.event_id
      AND receipt.event_kind = 'projection_delta'
      AND (SELECT COUNT(*) FROM agent_session_messages item
           WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
             AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
          < receipt.expected_message_count
)
BEGIN
    SELECT RAISE(ABORT, 'message exceeds immutable receipt shape');
END;

CREATE TRIGGER agent_session_messages_no_update
BEFORE UPDATE ON agent_session_messages
BEGIN
    SELECT RAISE(ABORT, 'session message is append-only');
END;

CREATE TRIGGER agent_session_messages_no_delete
BEFORE DELETE ON agent_session_messages
BEGIN
    SELECT RAISE(ABORT, 'session message is append-only');
END;

-- A tool receipt points at the durable tool_execution event of the epoch's run.
CREATE TRIGGER agent_tool_receipts_binding_guard
BEFORE INSERT ON agent_tool_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM agent_run_epochs epoch
    JOIN agent_run_events event ON event.run_id = epoch.run_id
    WHERE epoch.session_id = NEW.session_id
      AND epoch.run_epoch = NEW.run_epoch
      AND epoch.run_id = NEW.run_id
      AND event.sequence = NEW.run_event_sequence
      AND event.session_id = NEW.session_id
      AND event.turn_id = NEW.turn_id
      AND event.tool_call_id = NEW.tool_call_id
      AND event.event_type = 'tool_execution'
)
BEGIN
    SELECT RAISE(ABORT, 'tool receipt does not match typed run event');
END;

CREATE TRIGGER agent_tool_receipts_receipt_shape_guard
BEFORE INSERT ON agent_tool_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM pi_protocol_event_receipts receipt
    WHERE receipt.session_id = NEW.session_id
      AND receipt.run_epoch = NEW.run_epoch
      AND receipt.base_revision = NEW.protocol_base_revision
      AND receipt.event_id = NEW.event_id
      AND receipt.event_kind = 'projection_delta'
      AND (SELECT COUNT(*) FROM agent_tool_receipts item
           WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
             AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
          < receipt.expected_tool_receipt_count
)
BEGIN
    SELECT RAISE(ABORT, 'tool receipt exceeds immutable receipt shape');
END;

CREATE TRIGGER agent_tool_receipts_no_update
BEFORE UPDATE ON agent_tool_receipts
BEGIN
    SELECT RAISE(ABORT, 'tool receipt is append-only');
END;

CREATE TRIGGER agent_tool_receipts_no_delete
BEFORE DELETE ON agent_tool_receipts
BEGIN
    SELECT RAISE(ABORT, 'tool receipt is append-only');
END;

-- An artifact reference names a stored version of an artifact in the run's own data space.
CREATE TRIGGER agent_session_artifact_refs_binding_guard
BEFORE INSERT ON agent_session_artifact_refs
WHEN NOT EXISTS (
    SELECT 1 FROM workbench_artifact_versions version
    JOIN workbench_artifacts artifact ON artifact.id = version.artifact_id
    JOIN agent_run_epochs epoch ON epoch.session_id = NEW.session_id AND epoch.run_epoch = NEW.run_epoch
    JOIN agent_runs run ON run.id = epoch.run_id
    WHERE version.artifact_id = NEW.artifact_id
      AND version.version = NEW.artifact_version
      AND version.content_sha256 = NEW.content_sha256
      AND artifact.data_space_id = run.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'artifact reference is not a same-space immutable version');
END;

CREATE TRIGGER agent_session_artifact_refs_receipt_shape_guard
BEFORE INSERT ON agent_session_artifact_refs
WHEN NOT EXISTS (
    SELECT 1 FROM pi_protocol_event_receipts receipt
    WHERE receipt.session_id = NEW.session_id
      AND receipt.run_epoch = NEW.run_epoch
      AND receipt.base_revision = NEW.protocol_base_revision
      AND receipt.event_id = NEW.event_id
      AND receipt.event_kind = 'projection_delta'
      AND (SELECT COUNT(*) FROM agent_session_artifact_refs item
           WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
             AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
          < receipt.expected_artifact_ref_count
)
BEGIN
    SELECT RAISE(ABORT, 'artifact ref exceeds immutable receipt shape');
END;

CREATE TRIGGER agent_session_artifact_refs_no_update
BEFORE UPDATE ON agent_session_artifact_refs
BEGIN
    SELECT RAISE(ABORT, 'artifact reference is append-only');
END;

CREATE TRIGGER agent_session_artifact_refs_no_delete
BEFORE DELETE ON agent_session_artifact_refs
BEGIN
    SELECT RAISE(ABORT, 'artifact reference is append-only');
END;

CREATE TRIGGER agent_session_compactions_receipt_shape_guard
BEFORE INSERT ON agent_session_compactions
WHEN NOT EXISTS (
    SELECT 1 FROM pi_protocol_event_receipts receipt
    WHERE receipt.session_id = NEW.session_id
      AND receipt.run_epoch = NEW.run_epoch
      AND receipt.base_revision = NEW.protocol_base_revision
      AND receipt.event_id = NEW.event_id
      AND receipt.event_kind = 'compaction'
      AND (SELECT COUNT(*) FROM agent_session_compactions item
           WHERE item.session_id = receipt.session_id AND item.run_epoch = receipt.run_epoch
             AND item.protocol_base_revision = receipt.base_revision AND item.event_id = receipt.event_id)
          < receipt.expected_compaction_count
)
BEGIN
    SELECT RAISE(ABORT, 'compaction exceeds immutable receipt shape');
END;

CREATE TRIGGER agent_session_compactions_no_update
BEFORE UPDATE ON agent_session_compactions
BEGIN
    SELECT RAISE(ABORT, 'session compaction is append-only');
END;

CREATE TRIGGER agent_session_compactions_no_delete
BEFORE DELETE ON agent_session_compactions
BEGIN
    SELECT RAISE(ABORT, 'session compaction is append-only');
END;

-- A checkpoint repeats the binding of the epoch it belongs to.
CREATE TRIGGER legal_context_checkpoints_binding_guard
BEFORE INSERT ON legal_context_checkpoints
WHEN NOT EXISTS (
    SELECT 1 FROM agent_run_epochs epoch
    WHERE epoch.session_id = NEW.session_id
      AND epoch.run_epoch = NEW.run_epoch
      AND epoch.scope_revision = NEW.scope_revision
      AND epoch.capability_snapshot_id = NEW.capability_snapshot_id
      AND epoch.runtime_provenance_id = NEW.runtime_provenance_id
      AND epoch.workspace_fingerprint = NEW.workspace_fingerprint
      AND epoch.source_fingerprint = NEW.source_fingerprint
)
BEGIN
    SELECT RAISE(ABORT, 'checkpoint does not match run epoch binding');
END;

CREATE TRIGGER legal_context_checkpoints_no_update
BEFORE UPDATE ON legal_context_checkpoints
BEGIN
    SELECT RAISE(ABORT, 'legal context checkpoint is append-only');
END;

CREATE TRIGGER legal_context_checkpoints_no_delete
BEFORE DELETE ON legal_context_checkpoints
BEGIN
    SELECT RAISE(ABORT, 'legal context checkpoint is append-only');
END;

-- From here on a session's identity and conversation binding are fixed.
CREATE TRIGGER agent_sessions_identity_no_update
BEFORE UPDATE OF id, data_space_id, conversation_id, created_at ON agent_sessions
BEGIN
    SELECT RAISE(ABORT, 'agent session identity is immutable');
END;
