-- The text of a steer control, kept only so the conversation can show what
-- the lawyer typed. It is no part of the session projection and never goes
-- back into the model's history; it holds no model output and no case
-- material.
CREATE TABLE workbench_control_messages (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    request_id TEXT NOT NULL CHECK (length(request_id) = 36 AND request_id GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'),
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL CHECK (run_epoch >= 1),
    action TEXT NOT NULL CHECK (action IN ('steer')),
    content TEXT NOT NULL CHECK (length(trim(content)) > 0 AND length(content) <= 20000),
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, request_id),
    FOREIGN KEY (data_space_id, request_id) REFERENCES workbench_control_operations(data_space_id, request_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id)
);

CREATE INDEX idx_workbench_control_messages_session
    ON workbench_control_messages(session_id, run_epoch, created_at);
