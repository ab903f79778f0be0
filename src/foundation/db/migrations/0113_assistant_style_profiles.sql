-- The lawyer's learned writing style, one profile per data space with five
-- fixed dimensions. The lawyer's own instructions are not kept here, and
-- typesetting is not part of the profile.
CREATE TABLE assistant_style_profiles (
    data_space_id TEXT PRIMARY KEY REFERENCES data_spaces(id) ON DELETE CASCADE,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    observation_started_at TEXT NOT NULL,
    last_document_checkpoint INTEGER NOT NULL DEFAULT 0 CHECK (last_document_checkpoint >= 0),
    last_adoption_checkpoint INTEGER NOT NULL DEFAULT 0 CHECK (last_adoption_checkpoint >= 0),
    last_evidence_count INTEGER NOT NULL DEFAULT 0 CHECK (last_evidence_count >= 0),
    last_diff_json TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(last_diff_json) AND json_type(last_diff_json) = 'array'),
    last_learned_at TEXT,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- A statement the lawyer wrote is always locked; a learned one never is.
CREATE TABLE assistant_style_profile_dimensions (
    data_space_id TEXT NOT NULL REFERENCES assistant_style_profiles(data_space_id) ON DELETE CASCADE,
    dimension TEXT NOT NULL
        CHECK (dimension IN ('detail', 'conclusion_position', 'analysis_path', 'structure', 'tone')),
    value TEXT,
    statement TEXT NOT NULL CHECK (trim(statement) <> ''),
    origin TEXT NOT NULL CHECK (origin IN ('learned', 'user')),
    user_locked INTEGER NOT NULL DEFAULT 0 CHECK (user_locked IN (0, 1)),
    evidence_count INTEGER NOT NULL DEFAULT 0 CHECK (evidence_count >= 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, dimension),
    CHECK ((origin = 'user') = (user_locked = 1))
);

-- At most one learning job per data space; input that arrives while it runs
-- is parked in the row as a whole and taken up afterwards.
CREATE TABLE assistant_style_profile_jobs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL UNIQUE REFERENCES data_spaces(id) ON DELETE CASCADE,
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed')),
    "trigger" TEXT NOT NULL CHECK ("trigger" IN ('saved_documents', 'accepted_outputs', 'manual_relearn')),
    input_signature TEXT NOT NULL
        CHECK (length(input_signature) = 64 AND input_signature NOT GLOB '*[^0-9a-f]*'),
    evidence_refs_json TEXT NOT NULL
        CHECK (json_valid(evidence_refs_json) AND json_type(evidence_refs_json) = 'array'),
    document_count INTEGER NOT NULL CHECK (document_count >= 0),
    adoption_count INTEGER NOT NULL CHECK (adoption_count >= 0),
    queued_trigger TEXT
        CHECK (queued_trigger IS NULL OR queued_trigger IN ('saved_documents', 'accepted_outputs', 'manual_relearn')),
    queued_input_signature TEXT CHECK (queued_input_signature IS NULL
        OR (length(queued_input_signature) = 64 AND queued_input_signature NOT GLOB '*[^0-9a-f]*')),
    queued_evidence_refs_json TEXT CHECK (queued_evidence_refs_json IS NULL
        OR (json_valid(queued_evidence_refs_json) AND json_type(queued_evidence_refs_json) = 'array')),
    queued_document_count INTEGER CHECK (queued_document_count IS NULL OR queued_document_count >= 0),
    queued_adoption_count INTEGER CHECK (queued_adoption_count IS NULL OR queued_adoption_count >= 0),
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    recovery_count INTEGER NOT NULL DEFAULT 0 CHECK (recovery_count IN (0, 1)),
    active_worker_id TEXT,
    error_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    CHECK (
        (queued_trigger IS NULL AND queued_input_signature IS NULL AND queued_evidence_refs_json IS NULL
            AND queued_document_count IS NULL AND queued_adoption_count IS NULL)
        OR (state = 'running' AND queued_trigger IS NOT NULL AND queued_input_signature IS NOT NULL
            AND queued_evidence_refs_json IS NOT NULL AND queued_document_count IS NOT NULL
            AND queued_adoption_count IS NOT NULL)
    ),
    CHECK ((state = 'running') = (active_worker_id IS NOT NULL))
);

CREATE INDEX idx_assistant_style_profile_jobs_dispatch
    ON assistant_style_profile_jobs (state, updated_at, id);
