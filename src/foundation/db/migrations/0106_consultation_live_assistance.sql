-- 'user': a conversation the lawyer manages in the workbench; 'system': one
-- the system keeps for a channel.
ALTER TABLE workbench_conversations ADD COLUMN purpose TEXT NOT NULL DEFAULT 'user'
    CHECK (purpose IN ('user', 'system'));

-- One durable slow-line job slot per consultation; new input that arrives
-- while the job runs is parked in the queued columns as a whole.
CREATE TABLE consultation_slow_line_jobs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    consultation_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed')),
    "trigger" TEXT NOT NULL
        CHECK ("trigger" IN ('fast_ready', 'new_opposing_party', 'relationship_changed', 'manual_deep')),
    input_signature TEXT NOT NULL CHECK (length(input_signature) = 64),
    frozen_relationship TEXT,
    queued_trigger TEXT CHECK (queued_trigger IS NULL
        OR queued_trigger IN ('fast_ready', 'new_opposing_party', 'relationship_changed', 'manual_deep')),
    queued_input_signature TEXT CHECK (queued_input_signature IS NULL OR length(queued_input_signature) = 64),
    queued_frozen_relationship TEXT,
    run_id TEXT,
    session_id TEXT,
    conversation_id TEXT,
    active_worker_id TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    recovery_count INTEGER NOT NULL DEFAULT 0 CHECK (recovery_count BETWEEN 0 AND 1),
    tool_call_count INTEGER NOT NULL DEFAULT 0 CHECK (tool_call_count >= 0),
    error_code TEXT CHECK (error_code IS NULL
        OR (length(error_code) BETWEEN 1 AND 64 AND error_code NOT GLOB '*[^a-z0-9_]*')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    UNIQUE (data_space_id, consultation_id),
    FOREIGN KEY (consultation_id, data_space_id) REFERENCES case_files(id, data_space_id),
    CHECK ((queued_trigger IS NULL AND queued_input_signature IS NULL AND queued_frozen_relationship IS NULL)
        OR (queued_trigger IS NOT NULL AND queued_input_signature IS NOT NULL)),
    CHECK ((active_worker_id IS NOT NULL) = (state = 'running'))
);

CREATE INDEX consultation_slow_line_jobs_dispatch_idx
    ON consultation_slow_line_jobs (state, updated_at, id);
