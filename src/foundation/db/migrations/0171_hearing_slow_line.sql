-- Background work for hearings: the versioned preparation packs of a case and
-- the durable slow-line job queue, one row per slot and kind ('case' is the
-- slot of the preparation pack, a session id that of the other kinds).
CREATE TABLE hearing_prep_packs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version >= 1),
    content_md TEXT NOT NULL CHECK (length(content_md) BETWEEN 1 AND 20000),
    source_fingerprint TEXT NOT NULL CHECK (length(source_fingerprint) = 64),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_id, version),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_hearing_prep_packs_case
    ON hearing_prep_packs(data_space_id, case_id, version DESC);

CREATE TABLE hearing_slow_jobs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    slot_key TEXT NOT NULL CHECK (length(trim(slot_key)) > 0 AND length(slot_key) <= 128),
    kind TEXT NOT NULL CHECK (kind IN ('prep_pack', 'evidence_qa', 'rebuttal', 'debate_card')),
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed')),
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
    queued_payload_json TEXT CHECK (queued_payload_json IS NULL OR json_valid(queued_payload_json)),
    input_signature TEXT NOT NULL CHECK (length(input_signature) = 64),
    queued_input_signature TEXT CHECK (queued_input_signature IS NULL OR length(queued_input_signature) = 64),
    run_id TEXT,
    runtime_session_id TEXT,
    conversation_id TEXT,
    active_worker_id TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    recovery_count INTEGER NOT NULL DEFAULT 0 CHECK (recovery_count BETWEEN 0 AND 1),
    tool_call_count INTEGER NOT NULL DEFAULT 0 CHECK (tool_call_count >= 0),
    error_code TEXT CHECK (error_code IS NULL OR (length(error_code) BETWEEN 1 AND 64 AND error_code NOT GLOB '*[^a-z0-9_]*')),
    not_before TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    UNIQUE (data_space_id, case_id, slot_key, kind),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    CHECK ((queued_input_signature IS NULL) = (queued_payload_json IS NULL)),
    CHECK ((active_worker_id IS NOT NULL) = (state = 'running'))
);

CREATE INDEX hearing_slow_jobs_dispatch_idx
    ON hearing_slow_jobs(state, not_before, updated_at, id);
CREATE INDEX hearing_slow_jobs_slot_idx
    ON hearing_slow_jobs(data_space_id, slot_key, kind);
