-- The questions an agent run asks the lawyer: one durable request per run,
-- answered once through a claimed message operation.
CREATE TABLE workbench_user_input_requests (
    request_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL CHECK (run_epoch >= 1),
    questions_json TEXT NOT NULL CHECK (
        json_valid(questions_json)
        AND json_type(questions_json) = 'array'
        AND json_array_length(questions_json) BETWEEN 1 AND 8
    ),
    questions_sha256 TEXT NOT NULL CHECK (length(questions_sha256) = 64 AND questions_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL CHECK (state IN ('pending', 'claimed', 'answered', 'cancelled', 'superseded')),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    answer_operation_request_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    answered_at TEXT,
    UNIQUE (run_id),
    UNIQUE (request_id, data_space_id),
    CHECK (
        (state = 'pending' AND answer_operation_request_id IS NULL AND answered_at IS NULL)
        OR (state = 'claimed' AND answer_operation_request_id IS NOT NULL AND answered_at IS NULL)
        OR (state = 'answered' AND answer_operation_request_id IS NOT NULL AND answered_at IS NOT NULL)
        OR (state IN ('cancelled', 'superseded') AND answered_at IS NULL)
    ),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE
);

-- At most one open request per session.
CREATE UNIQUE INDEX idx_workbench_user_input_requests_one_open_per_session
    ON workbench_user_input_requests(session_id)
    WHERE state IN ('pending', 'claimed');

CREATE INDEX idx_workbench_user_input_requests_pending
    ON workbench_user_input_requests(data_space_id, state, created_at, request_id);

CREATE TRIGGER workbench_user_input_requests_identity_no_update
BEFORE UPDATE OF request_id, data_space_id, workspace_id, session_id, run_id, run_epoch,
                 questions_json, questions_sha256, created_at
ON workbench_user_input_requests
BEGIN
    SELECT RAISE(ABORT, 'user input request identity is immutable');
END;

-- Claim, release, answer, cancel and supersede are the only moves.
CREATE TRIGGER workbench_user_input_requests_state_machine
BEFORE UPDATE OF state, revision, answer_operation_request_id, answered_at
ON workbench_user_input_requests
WHEN NOT (
    (OLD.state = 'pending' AND NEW.state = 'claimed'
        AND NEW.revision = OLD.revision
        AND NEW.answer_operation_request_id IS NOT NULL
        AND NEW.answered_at IS NULL)
    OR (OLD.state = 'claimed' AND NEW.state = 'pending'
        AND NEW.revision = OLD.revision
        AND NEW.answer_operation_request_id IS NULL
        AND NEW.answered_at IS NULL)
    OR (OLD.state = 'claimed' AND NEW.state = 'answered'
        AND NEW.revision = OLD.revision + 1
        AND NEW.answer_operation_request_id IS OLD.answer_operation_request_id
        AND NEW.answered_at IS NOT NULL)
    OR (OLD.state IN ('pending', 'claimed') AND NEW.state IN ('cancelled', 'superseded')
        AND NEW.revision = OLD.revision + 1
        AND NEW.answered_at IS NULL)
)
BEGIN
    SELECT RAISE(ABORT, 'invalid user input request transition');
END;
