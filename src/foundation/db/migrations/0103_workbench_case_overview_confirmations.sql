-- A trusted proposal, carried by an ask-user question, to set one case
-- overview value. The row binds the answer to the question, the proposed
-- value, the report version and the override revision that held when it was
-- bound; it keeps no user wording, only the fixed candidate, ids and digests.
CREATE TABLE workbench_case_overview_confirmations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL CHECK (run_epoch >= 1),
    user_input_request_id TEXT NOT NULL UNIQUE
        REFERENCES workbench_user_input_requests(request_id) ON DELETE CASCADE,
    user_input_request_revision INTEGER NOT NULL CHECK (user_input_request_revision >= 1),
    field_name TEXT NOT NULL CHECK (field_name IN ('our_side', 'procedure_stage', 'case_status')),
    candidate_value_json TEXT NOT NULL CHECK (
        json_valid(candidate_value_json)
        AND json_type(candidate_value_json) = 'text'
        AND length(candidate_value_json) <= 128
    ),
    candidate_value_sha256 TEXT NOT NULL
        CHECK (length(candidate_value_sha256) = 64 AND candidate_value_sha256 NOT GLOB '*[^0-9a-f]*'),
    question_sha256 TEXT NOT NULL
        CHECK (length(question_sha256) = 64 AND question_sha256 NOT GLOB '*[^0-9a-f]*'),
    selected_answer_sha256 TEXT NOT NULL
        CHECK (length(selected_answer_sha256) = 64 AND selected_answer_sha256 NOT GLOB '*[^0-9a-f]*'),
    expected_report_version INTEGER NOT NULL CHECK (expected_report_version >= 1),
    expected_override_revision INTEGER NOT NULL CHECK (expected_override_revision >= 0),
    state TEXT NOT NULL CHECK (state IN ('pending', 'confirmed', 'invalidated')),
    confirmation_operation_request_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    confirmed_at TEXT,
    UNIQUE (id, data_space_id),
    CHECK (
        (state IN ('pending', 'invalidated')
            AND confirmation_operation_request_id IS NULL AND confirmed_at IS NULL)
        OR (state = 'confirmed'
            AND confirmation_operation_request_id IS NOT NULL AND confirmed_at IS NOT NULL)
    ),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_workbench_case_overview_confirmations_pending
    ON workbench_case_overview_confirmations (data_space_id, state, case_file_id);

-- Only the state, its two confirmation columns and updated_at ever change.
CREATE TRIGGER workbench_case_overview_confirmations_identity_no_update
BEFORE UPDATE OF id, data_space_id, case_file_id, workspace_id, session_id, run_id, run_epoch,
                 user_input_request_id, user_input_request_revision, field_name,
                 candidate_value_json, candidate_value_sha256, question_sha256,
                 selected_answer_sha256, expected_report_version, expected_override_revision,
                 created_at
ON workbench_case_overview_confirmations
BEGIN
    SELECT RAISE(ABORT, 'workbench case overview confirmation identity is immutable');
END;

-- A pending confirmation is confirmed (with its operation and time) or
-- invalidated (without them), once.
CREATE TRIGGER workbench_case_overview_confirmations_transition_guard
BEFORE UPDATE OF state, confirmation_operation_request_id, confirmed_at
ON workbench_case_overview_confirmations
WHEN NOT (
    (OLD.state = 'pending' AND NEW.state = 'confirmed'
        AND NEW.confirmation_operation_request_id IS NOT NULL
        AND NEW.confirmed_at IS NOT NULL)
    OR (OLD.state = 'pending' AND NEW.state = 'invalidated'
        AND NEW.confirmation_operation_request_id IS NULL
        AND NEW.confirmed_at IS NULL)
)
BEGIN
    SELECT RAISE(ABORT, 'invalid workbench case overview confirmation transition');
END;
