-- The questions a diligence project's own agent session put to the lawyer
-- (case opening, playbook rule, round resolution): pending until answered
-- on the project page, superseded by a newer question of the same tool.
CREATE TABLE diligence_agent_questions (
    request_id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    tool_call_id TEXT NOT NULL,
    tool_name TEXT NOT NULL CHECK (tool_name IN (
        'propose_diligence_profile', 'propose_diligence_round_resolution', 'append_diligence_playbook_rule'
    )),
    questions_json TEXT NOT NULL CHECK (
        json_valid(questions_json)
        AND json_type(questions_json) = 'array'
        AND json_array_length(questions_json) BETWEEN 1 AND 8
    ),
    state TEXT NOT NULL CHECK (state IN ('pending', 'answered', 'superseded')),
    answer_text TEXT,
    answer_sha256 TEXT,
    created_at TEXT NOT NULL,
    answered_at TEXT,
    CHECK (
        (state = 'answered' AND answer_text IS NOT NULL AND answer_sha256 IS NOT NULL AND answered_at IS NOT NULL)
        OR (state <> 'answered' AND answer_text IS NULL AND answer_sha256 IS NULL AND answered_at IS NULL)
    ),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_diligence_agent_questions_case
    ON diligence_agent_questions (data_space_id, case_id, state, created_at);
