-- Durable requests to carry a session on with a new run. The body is stored only as
-- ciphertext and the validated envelope only as its digest.
CREATE TABLE agent_continuation_queue (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    session_id TEXT NOT NULL,
    task_id TEXT,
    kind TEXT NOT NULL CHECK (kind IN ('follow_up', 'resume')),
    requested_run_id TEXT NOT NULL UNIQUE,
    validated_envelope_ref TEXT NOT NULL CHECK (length(validated_envelope_ref) = 64),
    expected_session_revision INTEGER NOT NULL CHECK (expected_session_revision >= 0),
    expected_next_run_epoch INTEGER NOT NULL CHECK (expected_next_run_epoch >= 1),
    cipher TEXT NOT NULL CHECK (cipher = 'xchacha20poly1305-v1'),
    nonce BLOB NOT NULL CHECK (length(nonce) = 24),
    encrypted_body BLOB NOT NULL CHECK (length(encrypted_body) > 16),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64),
    state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'claimed', 'applied', 'failed')),
    claim_token TEXT,
    claim_revision INTEGER NOT NULL DEFAULT 0 CHECK (claim_revision >= 0),
    claimed_at TEXT,
    applied_at TEXT,
    failure_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (
        (state = 'queued' AND claim_token IS NULL AND claimed_at IS NULL)
        OR (state = 'claimed' AND claim_token IS NOT NULL AND claimed_at IS NOT NULL)
        OR (state = 'applied' AND claim_token IS NOT NULL AND claimed_at IS NOT NULL AND applied_at IS NOT NULL)
        OR (state = 'failed' AND failure_code IS NOT NULL)
    ),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (task_id, data_space_id) REFERENCES agent_tasks(id, data_space_id)
);

CREATE INDEX idx_agent_continuation_queue_recovery ON agent_continuation_queue(session_id, state, created_at);

-- Only the state, claim and time columns may change.
CREATE TRIGGER agent_continuation_queue_identity_body_no_update
BEFORE UPDATE OF id, data_space_id, session_id, task_id, kind, requested_run_id, validated_envelope_ref,
    expected_session_revision, expected_next_run_epoch, cipher, nonce, encrypted_body, body_sha256, created_at
ON agent_continuation_queue
BEGIN
    SELECT RAISE(ABORT, 'continuation identity and encrypted body are immutable');
END;

CREATE TRIGGER agent_continuation_queue_no_delete
BEFORE DELETE ON agent_continuation_queue
BEGIN
    SELECT RAISE(ABORT, 'agent_continuation_queue is durable');
END;
