-- The remote bridge: one outside chat identity bound to the local data space,
-- and everything made under a binding revision (scope snapshots, transport
-- conversations, inbound events, opaque references, remote tasks and the
-- delivery outbox). A new binding revision invalidates all of it at once.
CREATE TABLE remote_channel_bindings (
    id TEXT PRIMARY KEY,
    transport TEXT NOT NULL CHECK (length(trim(transport)) > 0),
    tenant_id TEXT NOT NULL CHECK (length(trim(tenant_id)) > 0),
    user_id TEXT NOT NULL CHECK (length(trim(user_id)) > 0),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    binding_revision INTEGER NOT NULL DEFAULT 1 CHECK (binding_revision >= 1),
    state TEXT NOT NULL CHECK (state IN ('pending', 'active', 'revoked')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    revoked_at TEXT,
    UNIQUE (transport, tenant_id, user_id),
    CHECK ((state = 'revoked') = (revoked_at IS NOT NULL))
);

-- What a binding may reach, frozen at one moment; the id is the SHA-256 of the
-- snapshot's own content. Rows are never changed.
CREATE TABLE remote_scope_snapshots (
    snapshot_id TEXT PRIMARY KEY CHECK (length(snapshot_id) = 64),
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('all_active', 'selected')),
    case_ids_json TEXT NOT NULL CHECK (json_valid(case_ids_json)),
    workspace_ids_json TEXT NOT NULL CHECK (json_valid(workspace_ids_json)),
    capabilities_json TEXT NOT NULL CHECK (json_valid(capabilities_json)),
    paid_limit INTEGER CHECK (paid_limit IS NULL OR paid_limit >= 0),
    provider_provenance TEXT,
    model_provenance TEXT,
    runtime_provenance TEXT,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_remote_scope_binding
    ON remote_scope_snapshots (binding_id, binding_revision);

-- A chat of the transport tied to one workbench conversation of one
-- workspace. (The start-up repair widens the unique key to the binding
-- revision.)
CREATE TABLE remote_transport_conversations (
    id TEXT PRIMARY KEY,
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    transport TEXT NOT NULL,
    transport_conversation_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    workbench_conversation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (binding_id, transport, transport_conversation_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (workbench_conversation_id, data_space_id, workspace_id)
        REFERENCES workbench_conversations(id, data_space_id, workspace_id)
);

-- The parent key of that composite reference: a foreign key needs a unique
-- key on exactly the columns it names.
CREATE UNIQUE INDEX idx_workbench_conversations_workspace_identity
    ON workbench_conversations (id, data_space_id, workspace_id);

-- One row per inbound remote event; an event is claimed once and its outcome
-- recorded, so a repeated event is never answered twice.
CREATE TABLE remote_event_ledger (
    id TEXT PRIMARY KEY,
    transport TEXT NOT NULL,
    event_id TEXT NOT NULL,
    binding_id TEXT NOT NULL,
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    state TEXT NOT NULL CHECK (state IN ('claimed', 'processed', 'rejected')),
    result_json TEXT CHECK (result_json IS NULL OR json_valid(result_json)),
    error_code TEXT,
    claimed_at TEXT NOT NULL,
    completed_at TEXT,
    UNIQUE (transport, event_id),
    CHECK ((state = 'claimed') = (completed_at IS NULL))
);

-- The remote side never sees a local id: every entity it may name is handed
-- out as a random reference under one authority.
CREATE TABLE remote_opaque_references (
    opaque_ref TEXT PRIMARY KEY CHECK (length(opaque_ref) >= 32),
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    scope_snapshot_id TEXT NOT NULL REFERENCES remote_scope_snapshots(snapshot_id),
    entity_kind TEXT NOT NULL CHECK (entity_kind IN ('case', 'workspace', 'material', 'citation')),
    entity_id TEXT NOT NULL,
    locator_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(locator_json)),
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_remote_refs_binding
    ON remote_opaque_references (binding_id, expires_at);

-- Work the mobile channel asks the desktop to do, one row per accepted
-- command.
CREATE TABLE remote_task_queue (
    id TEXT PRIMARY KEY,
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    scope_snapshot_id TEXT NOT NULL REFERENCES remote_scope_snapshots(snapshot_id),
    transport_conversation_mapping_id TEXT NOT NULL REFERENCES remote_transport_conversations(id),
    event_id TEXT NOT NULL,
    task_kind TEXT NOT NULL CHECK (length(trim(task_kind)) > 0),
    payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
    approval_state TEXT NOT NULL CHECK (approval_state IN ('not_required', 'pending', 'approved', 'rejected')),
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'completed', 'failed', 'cancelled', 'uncertain')),
    result_ref TEXT,
    error_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    terminal_at TEXT,
    UNIQUE (binding_id, event_id, task_kind),
    CHECK ((state IN ('completed', 'failed', 'cancelled')) = (terminal_at IS NOT NULL))
);

CREATE UNIQUE INDEX idx_remote_task_one_running_per_conversation
    ON remote_task_queue (transport_conversation_mapping_id)
    WHERE state = 'running';

-- Everything sent into the chat leaves through this table, enqueued in the
-- transaction of the work it reports on and claimed before it is handed to
-- the channel, so no row is ever sent twice on the outbox's own account.
CREATE TABLE feishu_delivery_outbox (
    id TEXT PRIMARY KEY,
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    delivery_kind TEXT NOT NULL CHECK (length(trim(delivery_kind)) > 0),
    idempotency_key TEXT NOT NULL UNIQUE,
    payload BLOB NOT NULL,
    payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
    state TEXT NOT NULL CHECK (state IN ('pending', 'sent', 'failed', 'uncertain')),
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    last_error_code TEXT,
    transport_receipt TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    sent_at TEXT,
    CHECK ((state = 'sent') = (sent_at IS NOT NULL)),
    -- a sent row always has a receipt; a missing receipt must not pass as NULL
    CHECK (state != 'sent' OR COALESCE(length(trim(transport_receipt)), 0) > 0)
);

CREATE INDEX idx_feishu_delivery_pending
    ON feishu_delivery_outbox (state, created_at);
